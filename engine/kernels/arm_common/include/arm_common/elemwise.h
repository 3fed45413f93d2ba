#pragma once
// The elementwise operator of the CPU handle: NEON algorithms for the
// operand forms and dtypes they serve, the portable operator for the rest.
#include <cstddef>
#include <cstdint>

#include "arm_common/elemwise_helper.h"
#include "fallback/elemwise.h"

namespace dnn {
namespace arm_common {

// What every algorithm receives; lives for one exec call.
struct ElemwiseAlgoParam {
    BroadcastForm form = BroadcastForm::Unclassified;
    Elemwise::Mode mode = Elemwise::Mode::RELU;
    const TensorRef* dst = nullptr;
    Handle* handle = nullptr;
    ElemwiseKernelArgs<3> ternary;
    ElemwiseKernelArgs<2> binary;
    ElemwiseKernelArgs<1> unary;
};

class ElemwiseAlgoBase {
public:
    virtual ~ElemwiseAlgoBase() = default;
    virtual const char* name() const = 0;
    // True only for cases that have a kernel.
    virtual bool accepts(const ElemwiseAlgoParam& p) const = 0;
    // Dispatches one task.
    virtual void exec(const ElemwiseAlgoParam& p) const = 0;
};

class ElemwiseImpl : public fallback::ElemwiseImpl {
public:
    explicit ElemwiseImpl(Handle* handle) : fallback::ElemwiseImpl(handle) {}

    void exec(const TensorNDArray& src, const TensorRef& dst) override;

    // The algorithms in choice order; built once per process.
    static const ElemwiseAlgoBase* const* algos(size_t& count);

    // The form exec would classify the call as (checks run as in exec);
    // Unclassified also for the calls exec hands to the portable level.
    BroadcastForm classify(const TensorNDArray& src, const TensorRef& dst) const;
    // The algorithm exec would run, or null for the portable level.
    const ElemwiseAlgoBase* choose(const TensorNDArray& src, const TensorRef& dst) const;

private:
    // False when the call goes to the portable level before classification.
    bool fill_param(const TensorNDArray& src, const TensorRef& dst, ElemwiseAlgoParam& p) const;
};

// Registers the creator of the type-AARCH64 Elemwise slot.
void register_elemwise_creator();

}  // namespace arm_common
}  // namespace dnn
