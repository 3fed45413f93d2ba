/*
 * Maps an elementwise call onto one dense kernel and hands that kernel to the CPU dispatcher.
 * fill_param checks the layouts and names the broadcast form, an Algo entry with that form looks
 * up the kernel and its extents, and decide packs both with the operand order into a Decision.
 * exec keeps the last Decision in a memo guarded by a flag, so a repeated call with the same mode
 * and layouts only has to fetch new data pointers. A Decision without a kernel sends the call to
 * the fallback implementation.
 */
#include "arm_common/elemwise.h"

#include <memory>
#include <string>
#include <utility>

#include "dnn/errors.h"
#include "dnn/handle.h"
#include "kernels.h"

namespace dnn {
namespace arm_common {

namespace {

using Mode = Elemwise::Mode;
using F = BroadcastForm;

// Only the yes or no matters here; the extents found are dropped, and fill_call runs the same
// detection again when it needs them.
bool is_channel(const TensorLayout& l) {
    ChannelExtents e;
    return detect_channel_broadcast(l, e);
}

bool is_nchw44(const TensorLayout& l) {
    ChannelExtents e;
    return is_channel_broadcast_nchw44(l, e);
}

// The order of the tests decides ties. A layout of shape {1} and stride 1 is both a plain vector
// and a scalar broadcast, so two of them become VecVec, not VecScalar. Except in VecVec, exactly
// one side must be a plain vector; two broadcast operands stay Unclassified.
BroadcastForm classify_binary(const ElemwiseKernelArgs<2>& args) {
    const TensorLayout& a = args.param[0].layout;
    const TensorLayout& b = args.param[1].layout;
    bool va = is_plain_vector(a), vb = is_plain_vector(b);
    if (va && vb) return F::VecVec;
    if (va && is_scalar_broadcast(b)) return F::VecScalar;
    if (vb && is_scalar_broadcast(a)) return F::ScalarVec;
    if (va && is_channel(b)) return F::VecBcast101;
    if (vb && is_channel(a)) return F::Bcast101Vec;
    if (va && is_nchw44(b)) return F::VecBcast101x4;
    if (vb && is_nchw44(a)) return F::Bcast101x4Vec;
    return F::Unclassified;
}

// c_is_scalar is worked out by build_kernel_args and passed in, while the other shapes are read
// from the layouts here. The forms with a broadcast a also need c to have the same layout, because
// the kernel gets one set of extents and uses one channel index for both.
BroadcastForm classify_ternary(const ElemwiseKernelArgs<3>& args, bool c_is_scalar) {
    const TensorLayout& a = args.param[0].layout;
    const TensorLayout& b = args.param[1].layout;
    const TensorLayout& c = args.param[2].layout;
    bool va = is_plain_vector(a), vb = is_plain_vector(b), vc = is_plain_vector(c);
    bool a_eq_c = a.eq_layout(c);
    if (va && vb && vc) return F::VecVecVec;
    if (va && vb && c_is_scalar) return F::VecVecScalar;
    if (vb && is_channel(a) && a_eq_c) return F::Bcast101VecBcast101;
    if (vb && is_nchw44(a) && a_eq_c) return F::Bcast101x4VecBcast101x4;
    if (va && a_eq_c && is_channel(b)) return F::VecBcast101Vec;
    if (va && a_eq_c && is_nchw44(b)) return F::VecBcast101x4Vec;
    if (va && vc && is_scalar_broadcast(b)) return F::VecScalarVec;
    if (va && is_scalar_broadcast(b) && is_scalar_broadcast(c)) return F::VecScalarScalar;
    return F::Unclassified;
}

// Types that carry parameters are refused before the enum is compared, so a match means the plain
// element type.
bool is_dtype(DType dt, DTypeEnum e) { return dt.valid() && !dt.has_param() && dt.enumv() == e; }

bool is_neon_int(DType dt) {
    return is_dtype(dt, DTypeEnum::Int32) || is_dtype(dt, DTypeEnum::Int16) ||
           is_dtype(dt, DTypeEnum::Int8);
}

// The modes the algorithms admit before a kernel is looked up.
bool unary_mode_admitted(const ElemwiseAlgoParam& p) {
    // The first switch refuses modes by the destination's type, the second admits them by the
    // source's type. Admission is wider than the kernel table: Float32 TANH passes here, but
    // float_kernel returns null for it and accepts then refuses the call.
    const TensorRef& dst = *p.dst;
    if (dst.layout.dtype.category() == DTypeCategory::FLOAT) {
        if (p.mode == Mode::NEGATE) return false;
    } else {
        switch (p.mode) {
            case Mode::EXP: case Mode::NEGATE: case Mode::SIGMOID: case Mode::TANH:
            case Mode::FAST_TANH: case Mode::H_SWISH:
                return false;
            default:
                break;
        }
    }
    // Contiguity is asked first and is a plain refusal; the rank is asserted only after it, so a
    // source with gaps does not reach the assertion.
    const TensorLayout& l = p.unary.param[0].layout;
    if (!l.is_contiguous()) return false;
    dnn_assert_expr("elparam[0].layout.ndim == 1", l.ndim == 1);
    DType dt = l.dtype;
    if (is_dtype(dt, DTypeEnum::Float32)) {
        switch (p.mode) {
            case Mode::RELU: case Mode::ABS: case Mode::EXP: case Mode::SIGMOID:
            case Mode::TANH: case Mode::FAST_TANH: case Mode::H_SWISH:
                return true;
            default:
                return false;
        }
    }
    return is_neon_int(dt) && (p.mode == Mode::RELU || p.mode == Mode::ABS);
}

// Judged by the type of operand 0 alone. Passing is not enough for a kernel: POW on Float32 and
// RMULH on Int32 are admitted here, but find_kernel returns null for both.
bool binary_mode_admitted(const ElemwiseAlgoParam& p) {
    DType dt = p.binary.param[0].layout.dtype;
    if (is_dtype(dt, DTypeEnum::Float32)) {
        switch (p.mode) {
            case Mode::ADD: case Mode::MAX: case Mode::MIN: case Mode::MUL: case Mode::POW:
            case Mode::SUB: case Mode::TRUE_DIV: case Mode::FUSE_ADD_RELU:
            case Mode::FUSE_ADD_H_SWISH:
                return true;
            default:
                return false;
        }
    }
    if (!is_neon_int(dt)) return false;
    switch (p.mode) {
        case Mode::ADD: case Mode::MAX: case Mode::MIN: case Mode::MUL: case Mode::SUB:
        case Mode::FUSE_ADD_RELU: case Mode::RMULH:
            return true;
        default:
            return false;
    }
}

bool ternary_mode_admitted(const ElemwiseAlgoParam& p) {
    DType dt = p.ternary.param[0].layout.dtype;
    return (is_dtype(dt, DTypeEnum::Float32) || is_neon_int(dt)) &&
           p.mode == Mode::FUSE_MUL_ADD3;
}

// Tells Algo which member of ElemwiseAlgoParam to read: unary, binary or ternary. It has to agree
// with the entry's forms, since fill_param fills only the member that fits the number of sources.
enum class Arity { One, Two, Three };

using Decision = ElemwiseImpl::Decision;

// The record of one call's task: the kernel with its pointers and extents.
struct KernelTask : RecycledTaskRecord<KernelTask> {
    KernelFn fn;
    // Held by value, so the record does not refer back to the caller's KernelCall. The buffers it
    // points to must still exist when the task runs.
    KernelCall call;
    void operator()() const { fn(call); }
};

void dispatch_kernel(Handle* handle, KernelFn fn, const KernelCall& call) {
    // The empty braces initialize the RecycledTaskRecord base. The cast is unchecked, so the
    // handle must really be a CpuHandle.
    static_cast<CpuHandle*>(handle)->dispatcher()->dispatch(KernelTask{{}, fn, call});
}

// The same layout, stride for stride.
bool same_layout(const TensorLayout& a, const TensorLayout& b) {
    // Comparing ndim first keeps the loop to the axes both layouts use. Strides count as much as
    // shapes: shape {8} with stride 1 is a vector, with stride 0 a scalar broadcast, and the two
    // need different kernels.
    if (a.ndim != b.ndim || a.dtype != b.dtype || a.format != b.format) return false;
    for (size_t i = 0; i < a.ndim; ++i) {
        if (a.shape[i] != b.shape[i] || a.stride[i] != b.stride[i]) return false;
    }
    return true;
}

// One entry serves a form and, where given, its mirror image, such as VecScalar and ScalarVec. No
// form is listed under two entries, so at most one entry accepts a call and the order of the list
// does not change the choice.
class Algo final : public ElemwiseAlgoBase {
public:
    Algo(const char* name, Arity arity, BroadcastForm f0, BroadcastForm f1 = F::Unclassified)
            : m_name(name), m_arity(arity), m_f0(f0), m_f1(f1) {}

    const char* name() const override { return m_name; }

    bool accepts(const ElemwiseAlgoParam& p) const override {
        // Unclassified has to be refused on its own: it is also the default of m_f1, so the
        // comparison alone would let it match entries with a single form.
        if (p.form == F::Unclassified || (p.form != m_f0 && p.form != m_f1)) return false;
        bool admitted = m_arity == Arity::One   ? unary_mode_admitted(p)
                        : m_arity == Arity::Two ? binary_mode_admitted(p)
                                                : ternary_mode_admitted(p);
        // cases without a kernel go on to the portable level
        if (!admitted || kernel(p) == nullptr) return false;
        // so do channel operands whose extents do not cover the destination
        // (the image2d forms of the recognizer)
        KernelCall call;
        return fill_call(p, call);
    }

    // Entry point for running a chosen algorithm through the base interface. ElemwiseImpl::exec
    // does not come this way; it dispatches the kernel from its Decision.
    void exec(const ElemwiseAlgoParam& p) const override {
        KernelCall call;
        KernelFn fn = prepare(p, call);
        dispatch_kernel(p.handle, fn, call);
    }

    // The kernel of an accepted call, with its extents, for operands in
    // the record's order.
    Decision decision(const ElemwiseAlgoParam& p) const {
        Decision d;
        KernelCall call;
        d.fn = prepare(p, call);
        // Only the extents are kept from the call. Its data pointers belong to this one call,
        // while the Decision may be reused for other buffers with the same layouts.
        d.ext = call.ext;
        d.nr_operands = m_arity == Arity::One ? 1 : m_arity == Arity::Two ? 2 : 3;
        return d;
    }

private:
    KernelFn prepare(const ElemwiseAlgoParam& p, KernelCall& call) const {
        KernelFn fn = kernel(p);
        // accepts has already seen a kernel when decide gets here, so this stops only a caller
        // that skipped accepts.
        if (!fn) dnn_throw(ssprintf("No avaiable algo find for: %d", static_cast<int>(p.mode)));
        if (m_arity == Arity::One)
            dnn_assert_expr("elparam[0].layout.ndim == 1", p.unary.param[0].layout.ndim == 1);
        fill_call(p, call);
        return fn;
    }

    // Pointers and extents of the kernel; false when the channel operand's
    // extents cover fewer elements than the operation.
    bool fill_call(const ElemwiseAlgoParam& p, KernelCall& call) const {
        call.dst = p.dst->raw_ptr;
        size_t size = 0;
        switch (m_arity) {
            case Arity::One:
                call.src[0] = p.unary.param[0].raw_ptr;
                size = p.unary.size;
                // One row of size elements is the starting point. Only the forms with a Bcast101
                // operand replace it, with the extents detected from that operand's layout.
                call.ext = {1, 1, size};
                break;
            case Arity::Two:
                for (int i = 0; i < 2; ++i) call.src[i] = p.binary.param[i].raw_ptr;
                size = p.binary.size;
                call.ext = {1, 1, size};
                if (p.form == F::VecBcast101) detect_channel_broadcast(p.binary.param[1].layout, call.ext);
                if (p.form == F::Bcast101Vec) detect_channel_broadcast(p.binary.param[0].layout, call.ext);
                break;
            case Arity::Three:
                for (int i = 0; i < 3; ++i) call.src[i] = p.ternary.param[i].raw_ptr;
                size = p.ternary.size;
                call.ext = {1, 1, size};
                if (p.form == F::Bcast101VecBcast101)
                    detect_channel_broadcast(p.ternary.param[0].layout, call.ext);
                if (p.form == F::VecBcast101Vec)
                    detect_channel_broadcast(p.ternary.param[1].layout, call.ext);
                break;
        }
        // For extents (2, 3, 4) the walk writes 24 elements, so the call is taken only if the
        // operation has size 24. With fewer, the end of the destination would stay unwritten.
        return call.ext.x * call.ext.y * call.ext.z == size;
    }

    // Looks the kernel up by the type of operand 0. The kernel then reads the other operands and
    // writes the destination as that same type.
    KernelFn kernel(const ElemwiseAlgoParam& p) const {
        DType dt = m_arity == Arity::One   ? p.unary.param[0].layout.dtype
                   : m_arity == Arity::Two ? p.binary.param[0].layout.dtype
                                           : p.ternary.param[0].layout.dtype;
        if (!dt.valid() || dt.has_param()) return nullptr;
        return find_kernel(p.form, dt.enumv(), p.mode);
    }

    const char* m_name;
    Arity m_arity;
    BroadcastForm m_f0, m_f1;
};

// Built once, read-only afterwards.
struct ElemwiseAlgoSet {
    // Both arrays hold the same objects in the same order. owned keeps the concrete type, because
    // decide needs Algo::decision; list gives out the base pointers that algos returns.
    std::unique_ptr<Algo> owned[13];
    const ElemwiseAlgoBase* list[13];

    ElemwiseAlgoSet() {
        size_t i = 0;
        // i is not checked against the array size, so the number of add calls must stay equal to
        // the 13 used for both arrays and for the count in algos.
        auto add = [&](Algo* a) {
            owned[i].reset(a);
            list[i] = a;
            ++i;
        };
        add(new Algo("Elemwise::AlgoUnary", Arity::One, F::Unary));
        add(new Algo("Elemwise::AlgoBinaryCaseVecVec", Arity::Two, F::VecVec));
        add(new Algo("Elemwise::AlgoBinaryCaseVecScalar", Arity::Two, F::VecScalar, F::ScalarVec));
        add(new Algo("Elemwise::AlgoBinaryCaseVecBcast101", Arity::Two, F::VecBcast101,
                     F::Bcast101Vec));
        add(new Algo("Elemwise::AlgoBinaryCaseVecBcast101x4", Arity::Two, F::VecBcast101x4,
                     F::Bcast101x4Vec));
        add(new Algo("Elemwise::AlgoTernaryFma3VecVecVec", Arity::Three, F::VecVecVec));
        add(new Algo("Elemwise::AlgoTernaryFma3VecVecScalar", Arity::Three, F::VecVecScalar));
        add(new Algo("Elemwise::AlgoTernaryFma3Bcast101VecBcast101", Arity::Three,
                     F::Bcast101VecBcast101));
        add(new Algo("Elemwise::AlgoTernaryFma3Bcast101x4VecBcast101x4", Arity::Three,
                     F::Bcast101x4VecBcast101x4));
        add(new Algo("Elemwise::AlgoTernaryFma3VecBcast101Vec", Arity::Three, F::VecBcast101Vec));
        add(new Algo("Elemwise::AlgoTernaryFma3VecBcast101x4Vec", Arity::Three,
                     F::VecBcast101x4Vec));
        add(new Algo("Elemwise::AlgoTernaryFma3VecScalarVec", Arity::Three, F::VecScalarVec));
        add(new Algo("Elemwise::AlgoTernaryFma3VecScalarScalar", Arity::Three,
                     F::VecScalarScalar));
    }
};

const ElemwiseAlgoSet& algo_set() {
    // A local static is constructed on first use, and the language makes concurrent first calls
    // wait until that is done.
    static const ElemwiseAlgoSet set;
    return set;
}

}  // namespace

bool is_plain_vector(const TensorLayout& layout) {
    if (layout.format.is_default()) return layout.ndim == 1 && layout.stride[0] == 1;
    // the kernels walk the elements densely: a format that pads its rows
    // (image2d row pitch) is not taken
    return layout.is_contiguous() && layout.is_physical_contiguous();
}

// True when every index lands on element 0: each axis has either a single entry or stride 0. Shape
// {2, 8} with strides {0, 0} qualifies, and so does a layout without axes.
bool is_scalar_broadcast(const TensorLayout& layout) {
    if (!layout.format.is_default()) return false;
    for (size_t i = 0; i < layout.ndim; ++i) {
        if (layout.shape[i] != 1 && layout.stride[i] != 0) return false;
    }
    return true;
}

bool is_channel_broadcast_nchw44(const TensorLayout& layout, ChannelExtents& extents) {
    if (!layout.format.is_default()) return false;
    // With strides (0, 4, 0, 1) the first and third axes repeat, and the element at channel block
    // 2, lane 3 lies at 2 * 4 + 3 = 11. The three-axis case is the same without the leading axis.
    // extents is written only when the answer is true.
    const ptrdiff_t* s = layout.stride;
    if (layout.ndim == 4 && s[0] == 0 && s[1] == 4 && s[2] == 0 && s[3] == 1) {
        extents = {layout.shape[1], layout.shape[2], layout.shape[3]};
        return true;
    }
    if (layout.ndim == 3 && s[0] == 4 && s[1] == 0 && s[2] == 1) {
        extents = {layout.shape[0], layout.shape[1], layout.shape[2]};
        return true;
    }
    return false;
}

const ElemwiseAlgoBase* const* ElemwiseImpl::algos(size_t& count) {
    count = 13;
    return algo_set().list;
}

// Returns false when no kernel of this directory can apply, which the callers turn into
// Unclassified, null or an empty Decision. On success p keeps the address of dst, so it must not
// outlive that reference.
bool ElemwiseImpl::fill_param(const TensorNDArray& src, const TensorRef& dst,
                              ElemwiseAlgoParam& p, bool* factors_swapped) const {
    // the kernels write the destination densely
    if (!dst.layout.is_contiguous() || !dst.layout.is_physical_contiguous()) return false;
    // Float16 passes this test although find_kernel has no entry for it: classify can still name
    // its form, and exec ends in the fallback.
    DType dt = dst.layout.dtype;
    if (!(is_dtype(dt, DTypeEnum::Int8) || is_dtype(dt, DTypeEnum::Int16) ||
          is_dtype(dt, DTypeEnum::Int32) || is_dtype(dt, DTypeEnum::Float32) ||
          is_dtype(dt, DTypeEnum::Float16)))
        return false;
    p.mode = param().mode;
    p.handle = handle();
    p.dst = &dst;
    if (src.size() == 1) {
        p.form = F::Unary;
        // The layout check is given the copy inside p, not src[0], so the check and the later init
        // work on the same layout.
        p.unary.param[0] = src[0];
        TensorLayoutPtrArray layouts;
        layouts.push_back(&p.unary.param[0].layout);
        check_layouts_for_exec(layouts, dst.layout);
        p.unary.init();
    } else if (src.size() == 2) {
        p.binary = make_elemwise_op_param_binary(this, elemwise_layout_check, src, dst);
        p.form = classify_binary(p.binary);
    } else if (src.size() == 3 && p.mode == Mode::FUSE_MUL_ADD3) {
        bool c_is_scalar = false;
        // Reports through factors_swapped that the two factors changed places in p.ternary. decide
        // needs this to map kernel operands back to the caller's sources.
        build_kernel_args(src, dst, p.ternary, c_is_scalar, factors_swapped);
        p.form = classify_ternary(p.ternary, c_is_scalar);
    }
    return true;
}

BroadcastForm ElemwiseImpl::classify(const TensorNDArray& src, const TensorRef& dst) const {
    ElemwiseAlgoParam p;
    if (!fill_param(src, dst, p)) return F::Unclassified;
    return p.form;
}

// Returns the entry that accepts the call, or null if none does. The entry belongs to the static
// set, so the caller must not delete it.
const ElemwiseAlgoBase* ElemwiseImpl::choose(const TensorNDArray& src,
                                             const TensorRef& dst) const {
    ElemwiseAlgoParam p;
    if (!fill_param(src, dst, p)) return nullptr;
    for (const ElemwiseAlgoBase* a : algo_set().list) {
        if (a->accepts(p)) return a;
    }
    return nullptr;
}

Decision ElemwiseImpl::decide(const TensorNDArray& src, const TensorRef& dst) const {
    // per-call state lives here, not in the operator: exec may run on
    // several threads at once
    ElemwiseAlgoParam p;
    bool swapped = false;
    if (!fill_param(src, dst, p, &swapped)) return {};
    for (const auto& a : algo_set().owned) {
        if (!a->accepts(p)) continue;
        Decision d = a->decision(p);
        // The kernel was chosen for the swapped factors, so exec must fetch them in that order
        // too. The addend keeps its place, and a * b + c does not depend on the order of a and b.
        if (swapped) std::swap(d.order[0], d.order[1]);
        return d;
    }
    return {};
}

bool ElemwiseImpl::recall(const TensorNDArray& src, const TensorRef& dst, Decision& d) {
    // A try-lock: if another thread holds the memo, this call reports a miss and decides afresh
    // instead of waiting. The acquire here pairs with the release in clear, so a reader sees a
    // fully written memo.
    if (m_memo_busy.test_and_set(std::memory_order_acquire)) return false;
    // Data pointers are not compared, because a Decision does not depend on them. The source count
    // is checked before the loop, so only layouts that remember stored are read.
    bool hit = m_memo.valid && m_memo.mode == param().mode && m_memo.nr_src == src.size() &&
               same_layout(m_memo.dst, dst.layout);
    for (size_t i = 0; hit && i < src.size(); ++i) hit = same_layout(m_memo.src[i], src[i].layout);
    if (hit) d = m_memo.decision;
    m_memo_busy.clear(std::memory_order_release);
    return hit;
}

void ElemwiseImpl::remember(const TensorNDArray& src, const TensorRef& dst, const Decision& d) {
    // A call with more than three sources is not stored, so recall cannot match it either. If the
    // memo is busy the result is simply dropped, and a later call will decide again.
    if (src.size() > 3 || m_memo_busy.test_and_set(std::memory_order_acquire)) return;
    m_memo.valid = true;
    m_memo.mode = param().mode;
    m_memo.nr_src = src.size();
    for (size_t i = 0; i < src.size(); ++i) m_memo.src[i] = src[i].layout;
    m_memo.dst = dst.layout;
    // A Decision without a kernel is stored as well, so repeated calls that end in the fallback
    // also skip the classification.
    m_memo.decision = d;
    m_memo_busy.clear(std::memory_order_release);
}

void ElemwiseImpl::exec(const TensorNDArray& src, const TensorRef& dst) {
    // the checks and the classification are those of the last call with the
    // same mode and layouts (which passed them), or made now
    Decision d;
    if (!recall(src, dst, d)) {
        d = decide(src, dst);
        remember(src, dst, d);
    }
    if (!d.fn) return fallback::ElemwiseImpl::exec(src, dst);
    KernelCall call;
    call.dst = dst.raw_ptr;
    call.ext = d.ext;
    // Kernel operand i comes from the source that order names. The pointers are taken from this
    // call's tensors every time, whether the Decision was recalled or new.
    for (size_t i = 0; i < d.nr_operands; ++i) call.src[i] = src[d.order[i]].raw_ptr;
    dispatch_kernel(handle(), d.fn, call);
}

void register_elemwise_creator() {
    register_creator(OprKind::Elemwise, [](Handle* handle) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<ElemwiseImpl>(handle);
    });
}

}  // namespace arm_common
}  // namespace dnn
