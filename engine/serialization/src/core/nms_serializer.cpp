// NMSKeep has no make: its own loader builds the node. It is registered by
// its own initializer, before the dynamic record and the main sequence.
#include "opr/nms.h"
#include "serialization/opr_context.h"
#include "serialization/opr_registry.h"

namespace engine {
namespace serialization {

namespace {

void dump_nms_keep(OprDumpContext& ctx, OperatorNodeBase& opr) {
    ctx.write_param(opr.cast_final_safe<opr::NMSKeep>().param());
}

OperatorNodeBase* load_nms_keep(OprLoadContext& ctx, const VarNodeArray& inputs,
                                const OprPlacementConfig& config) {
    constexpr size_t arity = 1;
    engine_assert_expr("inputs.size() == arity", inputs.size() == arity);
    auto param = ctx.read_param<opr::NMSKeep::Param>();
    return opr::NMSKeep::load(inputs, param, config)->owner_opr();
}

}  // namespace

void register_nms_keep_serialization() {
    OprRegistry r;
    r.type = opr::NMSKeep::typeinfo();
    r.persist_type_id = 0xfbccf30716e3403eULL;
    r.unversioned_type_id = 0x95a96ba3fd7ca75cULL;
    r.dumper = dump_nms_keep;
    r.loader = load_nms_keep;
    OprRegistry::add(r);
}

}  // namespace serialization
}  // namespace engine
