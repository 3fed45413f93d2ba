#pragma once
// The elementwise operator of the CPU handle: NEON algorithms for the
// operand forms and dtypes they serve, the portable operator for the rest.
#include <atomic>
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

// Pointers and extents of one kernel call (arm_common/src/elemwise).
struct KernelCall;
using KernelFn = void (*)(const KernelCall&);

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

    // What the mode and the layouts of a call decide: the kernel, its
    // extents and the source of each kernel operand, or the portable level
    // (fn null). Pointers play no part, so a call with the same mode and
    // layouts as an earlier one takes that one's decision.
    struct Decision {
        KernelFn fn = nullptr;
        ChannelExtents ext;
        uint8_t nr_operands = 0;
        uint8_t order[3] = {0, 1, 2};
    };

private:
    // False when the call goes to the portable level before classification;
    // factors_swapped as fallback::ElemwiseImpl::build_kernel_args reports it.
    bool fill_param(const TensorNDArray& src, const TensorRef& dst, ElemwiseAlgoParam& p,
                    bool* factors_swapped = nullptr) const;
    // Checks, classification and the walk over the algorithms.
    Decision decide(const TensorNDArray& src, const TensorRef& dst) const;
    // The last decision, when it was made for this mode and these layouts.
    bool recall(const TensorNDArray& src, const TensorRef& dst, Decision& d);
    void remember(const TensorNDArray& src, const TensorRef& dst, const Decision& d);

    // The last call of up to three sources that passed its checks. Guarded
    // by m_memo_busy; a thread that finds it busy decides on its own.
    struct Memo {
        bool valid = false;
        Elemwise::Mode mode = Elemwise::Mode::RELU;
        size_t nr_src = 0;
        TensorLayout src[3];
        TensorLayout dst;
        Decision decision;
    };
    std::atomic_flag m_memo_busy = ATOMIC_FLAG_INIT;
    Memo m_memo;
};

// Registers the creator of the type-AARCH64 Elemwise slot.
void register_elemwise_creator();

}  // namespace arm_common
}  // namespace dnn
