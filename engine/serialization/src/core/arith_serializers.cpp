// Serializers of the arithmetic, reduction, type-conversion and matrix
// operators and their older stored forms.
#include "opr/basic_arith.h"
#include "registration.h"
#include "serialization/opr_context.h"

namespace engine {
namespace serialization {

namespace {

using namespace opr;

void dump_elemwise(OprDumpContext& ctx, OperatorNodeBase& opr) {
    ctx.write_param(opr.cast_final_safe<Elemwise>().param());
}

OperatorNodeBase* load_elemwise(OprLoadContext& ctx, const VarNodeArray& inputs,
                                const OprPlacementConfig& config) {
    auto param = ctx.read_param<Elemwise::Param>();
    return Elemwise::make(inputs, param, config)->owner_opr();
}

}  // namespace

void register_steps_3_4() {
    add_typed(Elemwise::typeinfo(), 0xebb39bdd9278b6daULL, 0xd6c488c11172ec08ULL, dump_elemwise,
              load_elemwise);
}

void register_steps_7_21() {}

}  // namespace serialization
}  // namespace engine
