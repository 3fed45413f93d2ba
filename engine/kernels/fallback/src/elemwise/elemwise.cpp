/*
 * Runs elementwise operators on the CPU by choosing a kernel from the number of sources, the mode,
 * the data type and the broadcast layouts. exec sends a call to the float, integer or generic
 * path; the float paths use fixed-stride loops for simple layouts and hand the rest to
 * exec_generic. Modes, types and layouts are checked first, and only then is a task holding its
 * own copies of the arguments given to the handle's dispatcher. Combinations that are recognised
 * but have no kernel end in raise_elemwise_not_built, while those that make no sense for the
 * operands throw a "bad ..." error.
 */
#include <cmath>
#include <memory>
#include <utility>

#include "dnn/errors.h"
#include "dnn/handle.h"
#include "dnn/tensor_iter.h"
#include "fallback/elemwise.h"
#include "fallback/elemwise_kernels.h"

namespace dnn {
namespace fallback {

namespace {

using Mode = Elemwise::Mode;

// The cast itself checks nothing. Callers run check_args_access for the same T before a kernel
// reads through the pointer.
template <typename T>
const T* cptr(const TensorRef& t) {
    return static_cast<const T*>(t.raw_ptr);
}

// ---- Float32 fast kernels: fixed strides, no iterators ----

struct UnaryAxisRecord {
    size_t n;
    float* dst;
    const float* src;
    // Counted in elements, since it indexes a float pointer. A stride of 0 reads the same source
    // value for every output.
    ptrdiff_t stride;
};

// Each source has its own stride, so one may be a repeated single value while the other advances.
// dst has none because it is written densely.
struct BinaryAxisRecord {
    size_t n;
    float* dst;
    const float* p0;
    ptrdiff_t s0;
    const float* p1;
    ptrdiff_t s1;
};

// The one-axis operand is vec; mat has rows x cols with strides rs, cs.
struct VecMatRecord {
    size_t rows, cols;
    float* dst;
    const float* vec;
    // Applied to the running element number over the whole matrix, not to the row or the column.
    ptrdiff_t vs;
    const float* mat;
    ptrdiff_t rs, cs;
};

// The index is made signed before the multiplication so that it is not mixed with size_t
// arithmetic. With n = 0 nothing is read or written.
template <typename F>
void run_unary_axis(const UnaryAxisRecord& r, F f) {
    for (size_t i = 0; i < r.n; ++i) r.dst[i] = f(r.src[ptrdiff_t(i) * r.stride]);
}

template <typename Op>
void run_binary_axis(const BinaryAxisRecord& r) {
    for (size_t i = 0; i < r.n; ++i)
        r.dst[i] = Op::apply(r.p0[ptrdiff_t(i) * r.s0], r.p1[ptrdiff_t(i) * r.s1]);
}

// vec_first: the one-axis operand is the first source.
template <typename Op, bool vec_first>
void run_vec_mat(const VecMatRecord& r) {
    // With 2 rows and 3 columns, row 1 and column 2 give e = 5: the vector is read at 5 * vs, the
    // matrix at rs + 2 * cs, and the result goes to dst[5].
    for (size_t row = 0; row < r.rows; ++row) {
        for (size_t col = 0; col < r.cols; ++col) {
            size_t e = row * r.cols + col;
            float v = r.vec[ptrdiff_t(e) * r.vs];
            float m = r.mat[ptrdiff_t(row) * r.rs + ptrdiff_t(col) * r.cs];
            // The operands keep their source order, which matters for operators such as OpSub.
            // vec_first is a template argument, so the choice is fixed for each instantiation.
            r.dst[e] = vec_first ? Op::apply(v, m) : Op::apply(m, v);
        }
    }
}

// ---- generic kernels: one iterator per walked operand ----

template <typename T>
TensorIterator<const T> iter(const TensorRef& t) {
    return TensorIterator<const T>::make_iter(cptr<T>(t), t.layout, 0);
}

// Both iterators advance once per output, so each source follows its own layout while dst fills in
// dense order. E::load and E::store convert between the storage type and the type Op computes in.
template <typename T, typename Op>
void generic_binary(T* dst, const ElemwiseKernelArgs<2>& a) {
    using E = ElemTraits<T>;
    auto i0 = iter<T>(a.param[0]);
    auto i1 = iter<T>(a.param[1]);
    for (size_t i = 0; i < a.size; ++i, ++i0, ++i1)
        dst[i] = E::store(Op::apply(E::load(*i0), E::load(*i1)));
}

// Only the two factors have iterators. A c that is not a single value is read at the offset of i0,
// which is right only because build_kernel_args has made the layouts of param[0] and param[2]
// equal.
template <typename T>
void generic_fma3(T* dst, const ElemwiseKernelArgs<3>& a, bool c_is_scalar) {
    using E = ElemTraits<T>;
    auto i0 = iter<T>(a.param[0]);
    auto i1 = iter<T>(a.param[1]);
    const T* c = cptr<T>(a.param[2]);
    if (c_is_scalar) {
        // A single-value c is loaded once, outside the loop, so its layout need not match that of
        // either factor.
        auto cv = E::load(c[0]);
        for (size_t i = 0; i < a.size; ++i, ++i0, ++i1)
            dst[i] = E::store(fma3(E::load(*i0), E::load(*i1), cv));
        return;
    }
    for (size_t i = 0; i < a.size; ++i, ++i0, ++i1)
        dst[i] = E::store(fma3(E::load(*i0), E::load(*i1), E::load(c[i0.offset_elem()])));
}

// Two iterators serve four operands: c is read at the offset of i0 and d at that of i1. This
// relies on the pairing that build_fma4_kernel_args asserts, param[0] with param[2] and param[1]
// with param[3].
template <typename T>
void generic_fma4(T* dst, const ElemwiseKernelArgs<4>& a) {
    using E = ElemTraits<T>;
    auto i0 = iter<T>(a.param[0]);
    auto i1 = iter<T>(a.param[1]);
    const T* c = cptr<T>(a.param[2]);
    const T* d = cptr<T>(a.param[3]);
    for (size_t i = 0; i < a.size; ++i, ++i0, ++i1) {
        dst[i] = E::store(fma4(E::load(*i0), E::load(*i1), E::load(c[i0.offset_elem()]),
                               E::load(d[i1.offset_elem()])));
    }
}

// Checks the destination as well as all N sources, because the kernels use one storage type T for
// every operand.
template <int N, typename T>
void check_args_access(const ElemwiseKernelArgs<N>& a, const TensorRef& dst) {
    for (int i = 0; i < N; ++i) check_access<T>(a.param[i].layout.dtype);
    check_access<T>(dst.layout.dtype);
}

// Bool belongs neither here nor in is_int_dtype, so exec_generic tests for it separately.
bool is_float_dtype(DTypeEnum e) {
    return e == DTypeEnum::Float32 || e == DTypeEnum::Float16 || e == DTypeEnum::BFloat16;
}

bool is_int_dtype(DTypeEnum e) {
    return e == DTypeEnum::Int32 || e == DTypeEnum::Int16 || e == DTypeEnum::Int8 ||
           e == DTypeEnum::Uint8;
}

// Calls f with a null pointer of the storage type of one of the seven
// dtypes of the generic kernels; "bad dtype" for any other.
template <typename F>
void by_generic_dtype(DType dtype, F&& f) {
    // An invalid dtype is never asked for its enum value. It is treated as Byte, which has no case
    // below and so reaches "bad dtype".
    switch (dtype.valid() ? dtype.enumv() : DTypeEnum::Byte) {
        // The null pointer only carries a type. Callers recover T from it with remove_pointer_t
        // and never dereference it.
        case DTypeEnum::Float32: return f(static_cast<float*>(nullptr));
        case DTypeEnum::Float16: return f(static_cast<Half*>(nullptr));
        case DTypeEnum::BFloat16: return f(static_cast<BFloat16*>(nullptr));
        case DTypeEnum::Int32: return f(static_cast<int32_t*>(nullptr));
        case DTypeEnum::Int16: return f(static_cast<int16_t*>(nullptr));
        case DTypeEnum::Int8: return f(static_cast<int8_t*>(nullptr));
        case DTypeEnum::Uint8: return f(static_cast<uint8_t*>(nullptr));
        default: dnn_throw("bad dtype");
    }
}

bool is_unary_mode(Mode m) { return Elemwise::ModeTrait::from_mode(m).arity == 1; }

}  // namespace

// Being noreturn, this can end a switch case without a break, and code after such a switch can
// count on the rejected modes being gone. The form text tells which path refused the call.
[[noreturn]] void raise_elemwise_not_built(Elemwise::Mode mode, DType dtype, const char* form) {
    dnn_throw(ssprintf("Elemwise: mode %s on %s (%s) is not built in this system",
                       Elemwise::ModeTrait::from_mode(mode).name, dtype.name(), form));
}

// The task should own what it needs, as it may not rely on the caller's stack frame. The callers
// therefore capture their records, arguments and raw pointers by value; the tensor memory itself
// is not copied.
void ElemwiseImpl::dispatch(CpuDispatcher::Task&& task) const {
    auto* cpu = static_cast<CpuHandle*>(handle());
    cpu->dispatcher()->dispatch(std::move(task));
}

// The kernels write the destination densely: a destination whose format
// pads its rows (image2d row pitch) would be written out of place.
static void refuse_padded_destination(Elemwise::Mode mode, const TensorLayout& dst) {
    // A destination that is not contiguous even logically passes this test; it catches only the
    // case where the two notions of contiguity differ.
    if (dst.is_contiguous() && !dst.is_physical_contiguous())
        raise_elemwise_not_built(mode, dst.dtype, "padded destination");
}

// The destination alone decides the path: its contiguity first, then its dtype category together
// with the number of sources. Float calls with three or more sources, and dtypes that are neither
// FLOAT nor INT, end up in exec_generic.
void ElemwiseImpl::exec(const TensorNDArray& src, const TensorRef& dst) {
    if (!dst.layout.is_contiguous()) return exec_generic(src, dst);
    refuse_padded_destination(param().mode, dst.layout);
    // The category is asked only of a valid dtype; an invalid one counts as OTHER and is left to
    // the generic path.
    DTypeCategory cat = dst.layout.dtype.valid() ? dst.layout.dtype.category()
                                                 : DTypeCategory::OTHER;
    if (cat == DTypeCategory::FLOAT && src.size() == 1) return exec_float_unary(src, dst);
    if (cat == DTypeCategory::FLOAT && src.size() == 2) return exec_float_binary(src, dst);
    if (cat == DTypeCategory::INT && (src.size() == 1 || src.size() == 2))
        return exec_int(src, dst);
    exec_generic(src, dst);
}

// The mode is judged before layouts and dtype, so an unsuitable mode is reported even if the
// tensors are wrong too. Only CEIL and NEGATE get past the switch.
void ElemwiseImpl::exec_float_unary(const TensorNDArray& src, const TensorRef& dst) {
    Mode mode = param().mode;
    switch (mode) {
        case Mode::CEIL:
        case Mode::NEGATE:
            break;
        case Mode::RELU: case Mode::ABS: case Mode::ACOS: case Mode::ASIN: case Mode::COS:
        case Mode::EXP: case Mode::EXPM1: case Mode::FLOOR: case Mode::LOG: case Mode::LOG1P:
        case Mode::SIGMOID: case Mode::SIN: case Mode::TANH: case Mode::FAST_TANH:
        case Mode::ROUND: case Mode::ERF: case Mode::ERFINV: case Mode::ERFC:
        case Mode::ERFCINV: case Mode::H_SWISH:
            raise_elemwise_not_built(mode, dst.layout.dtype, "unary");
        default:
            dnn_throw("bad mode");
    }
    auto args = make_elemwise_op_param_unary(this, elemwise_layout_check, src, dst);
    DTypeEnum e = dst.layout.dtype.enumv();
    // Half-precision types are recognised but have no kernel in this function, so they get the
    // "not built" error and not "bad dtype".
    if (e == DTypeEnum::Float16 || e == DTypeEnum::BFloat16)
        raise_elemwise_not_built(mode, dst.layout.dtype, "unary");
    if (e != DTypeEnum::Float32) dnn_throw("bad dtype");
    check_args_access<1, float>(args, dst);
    // The fast loop handles a single stride. Other layouts go to exec_generic, which validates a
    // one-source call but has no unary kernel and ends in an error.
    if (args.max_ndim != 1) return exec_generic(src, dst);
    UnaryAxisRecord r{args.size, static_cast<float*>(dst.raw_ptr), cptr<float>(args.param[0]),
                      args.param[0].layout.stride[0]};
    // The switch above has left only two modes, so the else branch can take NEGATE for granted.
    if (mode == Mode::CEIL) {
        dispatch([r] { run_unary_axis(r, [](float x) { return std::ceil(x); }); });
    } else {
        dispatch([r] { run_unary_axis(r, [](float x) { return -x; }); });
    }
}

// Picks a loop from the axis counts in args. Passing the mode switch does not mean a kernel exists
// for each layout: TRUE_DIV, for example, has one only in exec_generic, so its one-axis and
// vector-with-matrix forms are refused further down.
void ElemwiseImpl::exec_float_binary(const TensorNDArray& src, const TensorRef& dst) {
    Mode mode = param().mode;
    switch (mode) {
        case Mode::ADD: case Mode::MUL: case Mode::SUB: case Mode::TRUE_DIV:
        case Mode::FUSE_ADD_RELU: case Mode::FUSE_ADD_SIGMOID:
            break;
        case Mode::ABS_GRAD: case Mode::FLOOR_DIV: case Mode::MAX: case Mode::MIN:
        case Mode::MOD: case Mode::POW: case Mode::SIGMOID_GRAD: case Mode::SWITCH_GT0:
        case Mode::TANH_GRAD: case Mode::LOG_SUM_EXP: case Mode::LT: case Mode::LEQ:
        case Mode::EQ: case Mode::FUSE_ADD_TANH: case Mode::FAST_TANH_GRAD: case Mode::ATAN2:
        case Mode::H_SWISH_GRAD: case Mode::FUSE_ADD_H_SWISH:
            raise_elemwise_not_built(mode, dst.layout.dtype, "binary");
        default:
            dnn_throw("bad mode");
    }
    auto args = make_elemwise_op_param_binary(this, elemwise_layout_check, src, dst);
    DTypeEnum e = dst.layout.dtype.enumv();
    if (e == DTypeEnum::Float16 || e == DTypeEnum::BFloat16)
        raise_elemwise_not_built(mode, dst.layout.dtype, "binary");
    if (e != DTypeEnum::Float32) dnn_throw("bad dtype");
    check_args_access<2, float>(args, dst);

    const TensorLayout& l0 = args.param[0].layout;
    const TensorLayout& l1 = args.param[1].layout;
    float* d = static_cast<float*>(dst.raw_ptr);
    // With one axis for both sources, a pair of strides describes the whole walk. Only MUL and
    // FUSE_ADD_SIGMOID have a kernel in this form; the other accepted modes are reported as not
    // built.
    if (args.max_ndim == 1) {
        BinaryAxisRecord r{args.size, d, cptr<float>(args.param[0]), l0.stride[0],
                           cptr<float>(args.param[1]), l1.stride[0]};
        switch (mode) {
            case Mode::MUL: return dispatch([r] { run_binary_axis<OpMul>(r); });
            case Mode::FUSE_ADD_SIGMOID:
                return dispatch([r] { run_binary_axis<OpFuseAddSigmoid>(r); });
            default: raise_elemwise_not_built(mode, dst.layout.dtype, "one axis");
        }
    }
    // Past this line at least one source has fewer than two axes, which the code below uses to
    // tell the vector from the larger operand.
    if (l0.ndim >= 2 && l1.ndim >= 2) return exec_generic(src, dst);
    if (args.max_ndim == 3) {
        const TensorLayout& three = l0.ndim == 3 ? l0 : l1;
        const TensorLayout& one = l0.ndim == 3 ? l1 : l0;
        // Zero strides on the outer and inner axes mean that the value changes only along the
        // middle one. With shape {2, 4, 6} and strides {0, 1, 0}, four values are each repeated
        // over 6 inner elements, and the whole pattern twice. This form is refused, while other
        // three-axis layouts go to the generic kernels.
        if (one.ndim == 1 && three.ndim == 3 && three.stride[0] == 0 && three.stride[2] == 0)
            raise_elemwise_not_built(mode, dst.layout.dtype, "channel broadcast");
        return exec_generic(src, dst);
    }
    if (args.max_ndim != 2) return exec_generic(src, dst);
    // Here max_ndim is 2 and the sources do not both have two axes. If the first is not the
    // vector, the second must be, and the assertion confirms that before its stride is read.
    bool vec_first = l0.ndim == 1;
    if (!vec_first) dnn_assert_expr("param[1].layout.ndim == 1", l1.ndim == 1);
    const TensorRef& vec = vec_first ? args.param[0] : args.param[1];
    const TensorRef& mat = vec_first ? args.param[1] : args.param[0];
    // Shape and both strides come from the matrix operand; the vector supplies only one stride,
    // which run_vec_mat applies across rows * cols elements.
    VecMatRecord r{mat.layout.shape[0], mat.layout.shape[1], d,
                   cptr<float>(vec), vec.layout.stride[0],
                   cptr<float>(mat), mat.layout.stride[0], mat.layout.stride[1]};
    // The supported modes depend on the operand order: ADD and MUL exist both ways, SUB only with
    // the vector first, FUSE_ADD_RELU only with the matrix first. The operands are not exchanged
    // to reach a kernel, since that would change the result of SUB.
    if (vec_first) {
        switch (mode) {
            case Mode::ADD: return dispatch([r] { run_vec_mat<OpAdd, true>(r); });
            case Mode::MUL: return dispatch([r] { run_vec_mat<OpMul, true>(r); });
            case Mode::SUB: return dispatch([r] { run_vec_mat<OpSub, true>(r); });
            default: raise_elemwise_not_built(mode, dst.layout.dtype, "vector with matrix");
        }
    }
    switch (mode) {
        case Mode::ADD: return dispatch([r] { run_vec_mat<OpAdd, false>(r); });
        case Mode::MUL: return dispatch([r] { run_vec_mat<OpMul, false>(r); });
        case Mode::FUSE_ADD_RELU: return dispatch([r] { run_vec_mat<OpFuseAddRelu, false>(r); });
        default: raise_elemwise_not_built(mode, dst.layout.dtype, "matrix with vector");
    }
}

// Every path throws. A mode listed for the given number of sources is reported as not built, any
// other as "bad mode". The second switch assumes one source, which holds because exec calls this
// with one or two.
void ElemwiseImpl::exec_int(const TensorNDArray& src, const TensorRef& dst) {
    Mode mode = param().mode;
    if (src.size() == 2) {
        switch (mode) {
            case Mode::ABS_GRAD: case Mode::ADD: case Mode::FLOOR_DIV: case Mode::MAX:
            case Mode::MIN: case Mode::MOD: case Mode::MUL: case Mode::SIGMOID_GRAD:
            case Mode::SUB: case Mode::SWITCH_GT0: case Mode::TANH_GRAD: case Mode::LT:
            case Mode::LEQ: case Mode::EQ: case Mode::SHL: case Mode::SHR:
            case Mode::FUSE_ADD_RELU: case Mode::RMULH:
                raise_elemwise_not_built(mode, dst.layout.dtype, "binary");
            default:
                dnn_throw("bad mode");
        }
    }
    switch (mode) {
        case Mode::RELU: case Mode::ABS: case Mode::NEGATE:
            raise_elemwise_not_built(mode, dst.layout.dtype, "unary");
        default:
            dnn_throw("bad mode");
    }
}

// The two multiply-add modes are picked by mode before the number of sources is looked at;
// everything else is sorted by source count. For two sources there are kernels for ADD, SUB, MUL
// and TRUE_DIV, while one or three sources are only validated and then rejected.
void ElemwiseImpl::exec_generic(const TensorNDArray& src, const TensorRef& dst) {
    Mode mode = param().mode;
    refuse_padded_destination(mode, dst.layout);
    DType dtype = dst.layout.dtype;
    void* d = dst.raw_ptr;
    if (mode == Mode::FUSE_MUL_ADD4) {
        auto args = build_fma4_kernel_args(src, dst);
        // This lambda is called at once, inside by_generic_dtype, so it can capture by reference.
        // The inner one is handed to dispatch and therefore copies args and d.
        return by_generic_dtype(dtype, [&](auto* tag) {
            using T = std::remove_pointer_t<decltype(tag)>;
            check_args_access<4, T>(args, dst);
            dispatch([args, d] { generic_fma4(static_cast<T*>(d), args); });
        });
    }
    if (mode == Mode::FUSE_MUL_ADD3) {
        ElemwiseKernelArgs<3> args;
        bool c_is_scalar = false;
        // This must come before the task is created: it may exchange the two factors in args, and
        // it sets c_is_scalar, which selects the loop in generic_fma3.
        build_kernel_args(src, dst, args, c_is_scalar);
        return by_generic_dtype(dtype, [&](auto* tag) {
            using T = std::remove_pointer_t<decltype(tag)>;
            check_args_access<3, T>(args, dst);
            dispatch([args, d, c_is_scalar] {
                generic_fma3(static_cast<T*>(d), args, c_is_scalar);
            });
        });
    }
    if (src.size() == 2) {
        // Layouts are checked before the mode here, the reverse of exec_float_binary, so a call
        // with both faults reports a different error on the two paths.
        auto args = make_elemwise_op_param_binary(this, elemwise_layout_check, src, dst);
        DTypeEnum e = dtype.enumv();
        bool fl = is_float_dtype(e), in = is_int_dtype(e);
        if (!fl && !in) {
            // For Bool, comparisons and logical modes are recognised but not built; an arithmetic
            // mode such as ADD is a "bad mode".
            if (e == DTypeEnum::Bool) {
                switch (mode) {
                    case Mode::LT: case Mode::LEQ: case Mode::EQ: case Mode::AND:
                    case Mode::OR: case Mode::XOR:
                        raise_elemwise_not_built(mode, dtype, "generic");
                    default: dnn_throw("bad mode");
                }
            }
            dnn_throw("bad dtype");
        }
        // Only modes with a kernel leave this switch by break. The others are split by whether the
        // mode suits the dtype: POW on Float32 is "not built", but on Int32 it is "bad mode", and
        // SHL is the other way round.
        switch (mode) {
            case Mode::ADD: case Mode::MUL: case Mode::SUB:
                break;
            case Mode::TRUE_DIV:
                if (fl) break;
                dnn_throw("bad mode");
            case Mode::ABS_GRAD: case Mode::FLOOR_DIV: case Mode::MAX: case Mode::MIN:
            case Mode::MOD: case Mode::SIGMOID_GRAD: case Mode::SWITCH_GT0:
            case Mode::TANH_GRAD: case Mode::LT: case Mode::LEQ: case Mode::EQ:
            case Mode::FUSE_ADD_RELU:
                raise_elemwise_not_built(mode, dtype, "generic");
            case Mode::POW: case Mode::LOG_SUM_EXP: case Mode::FUSE_ADD_SIGMOID:
            case Mode::FUSE_ADD_TANH: case Mode::FAST_TANH_GRAD: case Mode::ATAN2:
            case Mode::H_SWISH_GRAD: case Mode::FUSE_ADD_H_SWISH:
                if (fl) raise_elemwise_not_built(mode, dtype, "generic");
                dnn_throw("bad mode");
            case Mode::SHL: case Mode::SHR: case Mode::RMULH:
                if (in) raise_elemwise_not_built(mode, dtype, "generic");
                dnn_throw("bad mode");
            default:
                dnn_throw("bad mode");
        }
        return by_generic_dtype(dtype, [&](auto* tag) {
            using T = std::remove_pointer_t<decltype(tag)>;
            check_args_access<2, T>(args, dst);
            T* out = static_cast<T*>(d);
            switch (mode) {
                case Mode::ADD: return dispatch([args, out] { generic_binary<T, OpAdd>(out, args); });
                case Mode::SUB: return dispatch([args, out] { generic_binary<T, OpSub>(out, args); });
                case Mode::MUL: return dispatch([args, out] { generic_binary<T, OpMul>(out, args); });
                default:
                    // The test is made at compile time so that OpTrueDiv is instantiated only for
                    // types that compute in float. An integer dtype cannot arrive with TRUE_DIV at
                    // run time, because the switch above has already thrown.
                    if constexpr (std::is_same<typename ElemTraits<T>::C, float>::value) {
                        return dispatch(
                                [args, out] { generic_binary<T, OpTrueDiv>(out, args); });
                    }
                    dnn_throw("bad mode");
            }
        });
    }
    if (src.size() == 3) {
        // Called only for its checks; the result is dropped, since each path below throws.
        make_elemwise_op_param_ternary(this, elemwise_layout_check, src, dst);
        DTypeEnum e = dtype.enumv();
        if (!is_float_dtype(e) && !is_int_dtype(e)) dnn_throw("bad dtype");
        if (mode == Mode::COND_LEQ_MOV) raise_elemwise_not_built(mode, dtype, "generic");
        dnn_throw("bad mode");
    }
    if (src.size() == 1) {
        // Again only the validation matters. What follows chooses between "not built" and "bad
        // mode" by asking whether the mode is a unary one for this dtype family.
        make_elemwise_op_param_unary(this, elemwise_layout_check, src, dst);
        DTypeEnum e = dtype.enumv();
        if (is_float_dtype(e)) {
            if (is_unary_mode(mode)) raise_elemwise_not_built(mode, dtype, "generic");
            dnn_throw("bad mode");
        }
        if (is_int_dtype(e)) {
            if (mode == Mode::RELU || mode == Mode::ABS || mode == Mode::NEGATE)
                raise_elemwise_not_built(mode, dtype, "generic");
            dnn_throw("bad mode");
        }
        if (e == DTypeEnum::Bool) {
            if (mode == Mode::NOT) raise_elemwise_not_built(mode, dtype, "generic");
            dnn_throw("bad mode");
        }
        dnn_throw("bad dtype");
    }
    // Reached with no sources or with more than three, unless the mode was one of the multiply-add
    // modes handled at the top.
    dnn_throw("bad size of input tensors");
}

// Prepares operands for generic_fma3 and orders the factors so that the first one shares its
// layout with a c that has more than one value. A caller that must know whether the factors were
// exchanged passes factors_swapped; it may be null.
void ElemwiseImpl::build_kernel_args(const TensorNDArray& src, const TensorRef& dst,
                                     ElemwiseKernelArgs<3>& args, bool& c_is_scalar,
                                     bool* factors_swapped) const {
    // Judged on the layout the caller passed in, before args is built.
    c_is_scalar = is_single_value(src.at(2).layout);
    args = make_elemwise_op_param_ternary(this, elemwise_layout_check, src, dst);
    const TensorLayout& l0 = args.param[0].layout;
    const TensorLayout& l1 = args.param[1].layout;
    const TensorLayout& l2 = args.param[2].layout;
    bool swap = false;
    if (!c_is_scalar) {
        // If c already matches factor 0, nothing moves. Otherwise it must match factor 1, which is
        // then moved to the front; a c that matches neither fails the assertion, as generic_fma3
        // would have no iterator with the right offsets for it.
        if (!l2.eq_layout(l0)) {
            dnn_assert_expr("param[2].layout.eq_layout(param[1].layout)", l2.eq_layout(l1),
                            "%s is %s, %s is %s.", "param[2].layout", l2.to_string().c_str(),
                            "param[1].layout", l1.to_string().c_str());
            swap = true;
        }
    } else {
        // For a single-value c the rule is reversed: factor 0 goes second when its layout equals
        // that of c. Correct reading does not depend on this, because generic_fma3 then takes
        // c[0].
        swap = l2.eq_layout(l0);
    }
    // l0 and l1 are references into args.param, so after the exchange they name the other operand.
    // The decision has to be complete before this line.
    if (swap) std::swap(args.param[0], args.param[1]);
    if (factors_swapped) *factors_swapped = swap;
}

// Only the first two operands can change places; param[2] and param[3] stay put. Layouts A, B, B,
// A become B, A, B, A and pass, whereas A, B, A, C needs no exchange and fails the second
// assertion.
ElemwiseKernelArgs<4> ElemwiseImpl::build_fma4_kernel_args(const TensorNDArray& src,
                                                           const TensorRef& dst) const {
    auto args = make_elemwise_op_param_quaternary(this, src, dst);
    // One mismatch is enough to try the other order. Whether that order really fits is settled by
    // the two assertions below, which check both pairs after the exchange.
    if (!args.param[0].layout.eq_layout(args.param[2].layout))
        std::swap(args.param[0], args.param[1]);
    const TensorLayout* l = nullptr;
    l = &args.param[0].layout;
    dnn_assert_expr("param[0].layout.eq_layout(param[2].layout)",
                    l->eq_layout(args.param[2].layout),
               "%s is %s, %s is %s.", "param[0].layout", l->to_string().c_str(),
               "param[2].layout", args.param[2].layout.to_string().c_str());
    l = &args.param[1].layout;
    dnn_assert_expr("param[1].layout.eq_layout(param[3].layout)",
                    l->eq_layout(args.param[3].layout),
               "%s is %s, %s is %s.", "param[1].layout", l->to_string().c_str(),
               "param[3].layout", args.param[3].layout.to_string().c_str());
    return args;
}

}  // namespace fallback
}  // namespace dnn

namespace dnn {
namespace fallback {

// Nothing registers itself when the program loads: this function has to be called for the creator
// to be known. The creator builds a new ElemwiseImpl for the given handle and passes ownership to
// its caller.
void register_elemwise_creator() {
    register_creator(OprKind::Elemwise, [](Handle* handle) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<ElemwiseImpl>(handle);
    });
}

}  // namespace fallback
}  // namespace dnn
