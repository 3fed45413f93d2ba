#pragma once
// What the serializers of the operator families share.
#include <cstddef>

#include "engine/error.h"
#include "graph/type_info.h"
#include "dnn/param/conv_like.h"
#include "opr/reduce.h"
#include "registration.h"
#include "serialization/param_records.h"

namespace engine {
namespace serialization {
namespace detail {

inline void check_arity(const VarNodeArray& inputs, size_t arity) {
    engine_assert_expr("inputs.size() == arity", inputs.size() == arity);
}
// The loaders that use the first n inputs and ignore the rest.
inline void check_at_least(const VarNodeArray& inputs, size_t n) {
    engine_assert_expr("inputs.size() == arity", inputs.size() >= n);
}
// No make form of a type accepts this count.
[[noreturn]] inline void fail_no_form() {
    assertion_failed(kNoLocation, __LINE__, nullptr, "ret");
}

// The type record of an operator type whose make never yields a node in
// this system (no graph class of its own): one per Key.
template <class Key>
const TypeInfo* stand_in_type() {
    static const TypeInfo info{""};
    return &info;
}

// Its dumper: no operator has the type, so the type test always fails.
inline OprRegistry::Dumper stand_in_dumper(const TypeInfo* type) {
    return [type](OprDumpContext&, OperatorNodeBase& opr) { opr.check_downcast(type); };
}

// Reduce from its record and one input (axis -7..6) or two (target shape).
OperatorNodeBase* make_reduce(const dnn::param::Reduce& param, const VarNodeArray& inputs,
                              const OprPlacementConfig& config);

// The make forms of the algorithm-choosing dnn types, chosen by input count
// ("ret" when none takes it); shared with the older forms.
template <class P>
using PolicyMaker = OperatorNodeBase* (*)(const VarNodeArray& inputs, const P& param,
                                          const ExecutionPolicy& policy,
                                          const OprPlacementConfig& config);
namespace makers {
using Conv = dnn::param::Convolution;
OperatorNodeBase* convolution(const VarNodeArray&, const Conv&, const ExecutionPolicy&,
                              const OprPlacementConfig&);
OperatorNodeBase* conv_bwd_data(const VarNodeArray&, const Conv&, const ExecutionPolicy&,
                                const OprPlacementConfig&);
OperatorNodeBase* conv_bwd_filter(const VarNodeArray&, const Conv&, const ExecutionPolicy&,
                                  const OprPlacementConfig&);
OperatorNodeBase* conv_bias(const VarNodeArray&, const dnn::param::ConvBias&,
                            const ExecutionPolicy&, const OprPlacementConfig&);
OperatorNodeBase* local_share(const VarNodeArray&, const dnn::param::LocalShare&,
                              const ExecutionPolicy&, const OprPlacementConfig&);
OperatorNodeBase* local_share_bwd_data(const VarNodeArray&, const dnn::param::LocalShare&,
                                       const ExecutionPolicy&, const OprPlacementConfig&);
OperatorNodeBase* local_share_bwd_filter(const VarNodeArray&, const dnn::param::LocalShare&,
                                         const ExecutionPolicy&, const OprPlacementConfig&);
OperatorNodeBase* deformable_conv(const VarNodeArray&, const Conv&, const ExecutionPolicy&,
                                  const OprPlacementConfig&);
OperatorNodeBase* deformable_conv_bwd_data(const VarNodeArray&, const Conv&,
                                           const ExecutionPolicy&, const OprPlacementConfig&);
OperatorNodeBase* deformable_conv_bwd_filter(const VarNodeArray&, const Conv&,
                                             const ExecutionPolicy&, const OprPlacementConfig&);
OperatorNodeBase* batch_conv_bias(const VarNodeArray&, const dnn::param::BatchConvBias&,
                                  const ExecutionPolicy&, const OprPlacementConfig&);
}  // namespace makers

// Legacy loaders of steps 67-102, called from the dnn block.
void register_steps_67_102();

}  // namespace detail
}  // namespace serialization
}  // namespace engine
