/*
 * Runs elementwise operations whose inputs and output differ in type: integer and float
 * multiply-add, rounding shifts with saturation, and add, high multiply, shift and clamp in one
 * step. exec() validates the mode, builds the collapsed argument pack and hands it to a handler,
 * which checks dtypes and picks a fast loop or an iterator loop. The loop is then queued on the
 * CPU dispatcher, so tasks capture pointers and argument packs by value. Both loop kinds share
 * their element arithmetic or mirror it, and must keep giving identical results. Modes without a
 * handler here are mapped to a plain Elemwise mode and passed to the quantized handlers.
 */
#include "fallback/elemwise_multi_type.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <cstring>
#include <utility>

#include "dnn/errors.h"
#include "dnn/handle.h"
#include "dnn/tensor_iter.h"
#include "fallback/elemwise_kernels.h"

namespace dnn {
namespace fallback {

namespace {

using MMode = ElemwiseMultiType::Mode;

template <typename T>
const T* cptr(const TensorRef& t) {
    return static_cast<const T*>(t.raw_ptr);
}

template <typename T>
TensorIterator<const T> iter(const TensorRef& t) {
    // The iterator yields elements in logical order whatever the strides, which lets the generic
    // loops pair it with a plain dst[i].
    return TensorIterator<const T>::make_iter(cptr<T>(t), t.layout, 0);
}

// One dense axis (or a contiguous non-default format without row padding).
bool is_dense(const TensorLayout& l) {
    // The single-axis test below relies on collapsed layouts, where a contiguous default-format
    // tensor of any rank has become one axis.
    if (!l.format.is_default()) return l.is_contiguous() && l.is_physical_contiguous();
    return l.ndim == 1 && l.stride[0] == 1;
}

int8_t sat8(int64_t v) { return static_cast<int8_t>(std::min<int64_t>(127, std::max<int64_t>(-128, v))); }
int16_t sat16(int64_t v) {
    return static_cast<int16_t>(std::min<int64_t>(32767, std::max<int64_t>(-32768, v)));
}

// Keeps a shift count within 0..bits-1, as shifting by a negative amount or by the full width is
// undefined. With bits = 32, -3 becomes 0 and 40 becomes 31.
int clamp_shift(int k, int bits) { return std::min(std::max(k, 0), bits - 1); }

// A per-channel operand whose extents cover every element of the operation
// (those of the image2d forms cover one row only).
bool is_channel_operand(const TensorLayout& l, size_t size, ChannelBroadcastExtents& e) {
    // e may be filled in even when the product test fails, so callers must use it only after a
    // true result.
    return detect_channel_broadcast(l, e) && e.x * e.y * e.z == size;
}

template <typename T>
void check_dt(DType dtype) {
    check_access<T>(dtype);
}

// Mode 0 channel kernel and the generic form.
struct Fma3I16Record {
    const int16_t* a;
    const int32_t* b;
    const int32_t* c;
    int32_t* dst;
    ChannelBroadcastExtents ext;
};

// b and c hold one value per channel and are reread from the start for each outer block, while a
// and dst are walked densely.
void fma3_i16_channel(const Fma3I16Record& r) {
    for (size_t o = 0; o < r.ext.x; ++o) {
        for (size_t ch = 0; ch < r.ext.y; ++ch) {
            // The arithmetic is done in uint32_t so that overflow wraps modulo 2^32 instead of
            // being undefined.
            uint32_t p = static_cast<uint32_t>(r.b[ch]), q = static_cast<uint32_t>(r.c[ch]);
            // Start of one channel's run: with extents {2,3,4}, o = 1 and ch = 2 give (1*3+2)*4 =
            // 20.
            size_t base = (o * r.ext.y + ch) * r.ext.z;
            for (size_t s = 0; s < r.ext.z; ++s) {
                // Widening to int32_t first sign-extends the value. For a = -1, p = 5 and q = 7,
                // the wrapped result is then 2.
                uint32_t a = static_cast<uint32_t>(static_cast<int32_t>(r.a[base + s]));
                r.dst[base + s] = static_cast<int32_t>(a * p + q);
            }
        }
    }
}

template <typename S>
int8_t quant_i8(S a, float scale, float bias) {
    // fma rounds once, after the addition. Splitting it into a multiply and an add could change
    // results close to a tie.
    float v = std::fma(static_cast<float>(a), scale, bias);
    // Ties decide the output here: a = 3, scale = 0.5 and bias = 1 give 2.5, which becomes 2.
    v = std::nearbyint(v);  // ties to even in the default rounding mode
    v = std::fmin(v, 127.0f);  // a NaN becomes 127
    // Both limits must be applied before the cast, because converting an out-of-range float to
    // int8_t is undefined.
    v = std::fmax(v, -128.0f);
    return static_cast<int8_t>(v);
}

// Handles any layout of source and shift, reading a separate shift count per element. to16 selects
// the output pointer; the other one may be null.
template <typename S>
void round_shr_kernel_generic(const ElemwiseKernelArgs<2>& a, int8_t* dst, bool to16,
                              int16_t* dst16) {
    auto ix = iter<S>(a.param[0]);
    auto ik = iter<int8_t>(a.param[1]);
    constexpr int bits = sizeof(S) * 8;
    for (size_t i = 0; i < a.size; ++i, ++ix, ++ik) {
        int64_t r;
        // The shift helper is chosen by source type, since the unsigned one limits the count to
        // 0..7 and has no negative case.
        if (std::is_same<S, uint8_t>::value) {
            r = round_shr_unsigned(*ix, *ik);
        } else {
            r = round_shr(static_cast<int32_t>(*ix), *ik, bits);
        }
        if (to16) {
            dst16[i] = sat16(r);
        } else {
            // An unsigned result cannot be below 0, so only the upper bound needs clamping: 200
            // with shift 0 is stored as 127.
            dst[i] = std::is_same<S, uint8_t>::value ? static_cast<int8_t>(std::min<int64_t>(r, 127))
                                                     : sat8(r);
        }
    }
}

// Counterpart of the generic kernel for a dense source and one shift count. A non-null dst16
// selects 16-bit output, so exactly one destination should be passed.
template <typename S>
void round_shr_kernel_dense(const S* x, int8_t k, size_t n, int8_t* dst, int16_t* dst16) {
    constexpr int bits = sizeof(S) * 8;
    for (size_t i = 0; i < n; ++i) {
        int64_t r = std::is_same<S, uint8_t>::value ? int64_t(round_shr_unsigned(x[i], k))
                                                    : int64_t(round_shr(x[i], k, bits));
        if (dst16) {
            dst16[i] = sat16(r);
        } else {
            dst[i] = std::is_same<S, uint8_t>::value ? static_cast<int8_t>(std::min<int64_t>(r, 127))
                                                     : sat8(r);
        }
    }
}

// Calls f with a null pointer of the source storage type.
template <typename F>
bool by_int_src(DType dtype, bool allow8, F&& f) {
    // The null pointer passed to f carries only a type and must not be dereferenced. An invalid
    // dtype is mapped to Byte, which falls through to the default case and returns false. f is
    // compiled for all four types even when allow8 is false.
    switch (dtype.valid() ? dtype.enumv() : DTypeEnum::Byte) {
        case DTypeEnum::Int32: f(static_cast<int32_t*>(nullptr)); return true;
        case DTypeEnum::Int16: f(static_cast<int16_t*>(nullptr)); return true;
        case DTypeEnum::Int8:
            if (!allow8) return false;
            f(static_cast<int8_t*>(nullptr));
            return true;
        case DTypeEnum::Uint8:
            if (!allow8) return false;
            f(static_cast<uint8_t*>(nullptr));
            return true;
        default: return false;
    }
}

// Computes one element as a wrapping add, a rounding high multiply, a rounding right shift and
// then the clamps. Both the channel and the generic loop call it, which keeps their results equal.
template <typename T, typename Wide, int kBits>
T fuse_add_rmulh_elem(T x, T bias, T m, int8_t k, int8_t minv, int8_t maxv) {
    // Adding as unsigned makes the sum wrap rather than saturate: for int16_t, 32767 + 1 becomes
    // -32768.
    T t = static_cast<T>(static_cast<Wide>(static_cast<std::make_unsigned_t<T>>(x) +
                                           static_cast<std::make_unsigned_t<T>>(bias)));
    int64_t r = kBits == 16 ? int64_t(rmulh16(static_cast<int16_t>(t), static_cast<int16_t>(m)))
                            : int64_t(rmulh32(static_cast<int32_t>(t), static_cast<int32_t>(m)));
    // round_shr limits k itself, but round_shr64 does not, so the 32-bit path clamps it to 0..31
    // first.
    int64_t s = kBits == 16 ? round_shr(static_cast<int32_t>(r), k, 16)
                            : round_shr64(r, clamp_shift(k, 32));
    // The order of the clamps matters: minv is applied last and wins if the bounds cross. With
    // minv = 5 and maxv = 3 the result is 5.
    s = std::min<int64_t>(127, std::max<int64_t>(-128, s));
    s = std::min<int64_t>(s, maxv);
    s = std::max<int64_t>(s, minv);
    return static_cast<T>(s);
}

// Holds the whole argument pack by value, so a queued task does not depend on the caller's copy.
template <typename T, int kBits>
struct FuseAddRmulhRecord {
    ElemwiseKernelArgs<6> args;
    int8_t* dst;
    ChannelBroadcastExtents ext;
};

template <typename T, int kBits>
void fuse_add_rmulh_channel(const FuseAddRmulhRecord<T, kBits>& r) {
    using Wide = int64_t;
    const T* x = cptr<T>(r.args.param[0]);
    const T* bias = cptr<T>(r.args.param[1]);
    // The multiplier, shift and bounds are read once from index 0, which is valid only because the
    // caller has tested each with is_single_value. Reading them here, within the task, picks up
    // their contents at run time rather than at dispatch.
    T m = cptr<T>(r.args.param[2])[0];
    int8_t k = cptr<int8_t>(r.args.param[3])[0];
    int8_t minv = cptr<int8_t>(r.args.param[4])[0];
    int8_t maxv = cptr<int8_t>(r.args.param[5])[0];
    for (size_t o = 0; o < r.ext.x; ++o) {
        for (size_t ch = 0; ch < r.ext.y; ++ch) {
            T b = bias[ch];
            size_t base = (o * r.ext.y + ch) * r.ext.z;
            for (size_t s = 0; s < r.ext.z; ++s) {
                r.dst[base + s] = static_cast<int8_t>(
                        fuse_add_rmulh_elem<T, Wide, kBits>(x[base + s], b, m, k, minv, maxv));
            }
        }
    }
}

// Fallback for any other broadcast pattern. All six iterators must advance together, as each may
// have its own strides.
template <typename T, int kBits>
void fuse_add_rmulh_generic(const ElemwiseKernelArgs<6>& a, int8_t* dst) {
    auto ix = iter<T>(a.param[0]);
    auto ib = iter<T>(a.param[1]);
    auto im = iter<T>(a.param[2]);
    auto ik = iter<int8_t>(a.param[3]);
    auto imin = iter<int8_t>(a.param[4]);
    auto imax = iter<int8_t>(a.param[5]);
    for (size_t i = 0; i < a.size; ++i, ++ix, ++ib, ++im, ++ik, ++imin, ++imax) {
        dst[i] = static_cast<int8_t>(
                fuse_add_rmulh_elem<T, int64_t, kBits>(*ix, *ib, *im, *ik, *imin, *imax));
    }
}

}  // namespace

// Shifts right and rounds to nearest, with ties going away from zero. The count is first limited
// to 0..bits-1, so a negative k leaves x unchanged.
int32_t round_shr(int32_t x, int k, int bits) {
    k = clamp_shift(k, bits);
    int64_t mask = (int64_t(1) << k) - 1;
    // The right shift floors, so the remainder decides whether to add 1; negative values need a
    // larger one. With k = 2, x = 6 has remainder 2 > 1 and gives 2, while x = -6 has remainder 2,
    // not above 2, and stays at -2.
    int64_t threshold = (mask >> 1) + (x < 0 ? 1 : 0);
    int64_t r = (int64_t(x) >> k) + ((int64_t(x) & mask) > threshold ? 1 : 0);
    return static_cast<int32_t>(r);
}

// Same rounding as round_shr for a 64-bit value, but k is used as given: the caller must pass a
// valid count.
int64_t round_shr64(int64_t x, int k) {
    int64_t mask = (int64_t(1) << k) - 1;
    int64_t threshold = (mask >> 1) + (x < 0 ? 1 : 0);
    return (x >> k) + ((x & mask) > threshold ? 1 : 0);
}

uint32_t round_shr_unsigned(uint32_t x, int k) {
    // The count is limited to 7, matching an 8-bit source even though x is passed as 32 bits.
    k = clamp_shift(k, 8);
    uint32_t mask = (1u << k) - 1;
    // Half of the mask, so ties round up: x = 5 with k = 1 has remainder 1 > 0 and gives 3.
    uint32_t threshold = mask >> 1;
    return (x >> k) + ((x & mask) > threshold ? 1u : 0u);
}

int16_t rmulh16(int16_t t, int16_t m) {
    // The one product that does not fit: 2^30 >> 15 is 32768, one above INT16_MAX.
    if (t == INT16_MIN && m == INT16_MIN) return INT16_MAX;
    int32_t p = int32_t(t) * int32_t(m);
    // Adding bit 14, the highest bit shifted out, rounds to nearest with ties upward. 16384 * 3 =
    // 49152 gives 1 + 1 = 2, and -49152 gives -2 + 1 = -1.
    return static_cast<int16_t>((p >> 15) + ((p >> 14) & 1));
}

int32_t rmulh32(int32_t t, int32_t m) {
    // Same exception as in rmulh16: 2^62 >> 31 is 2^31, which int32_t cannot hold.
    if (t == INT32_MIN && m == INT32_MIN) return INT32_MAX;
    int64_t p = int64_t(t) * int64_t(m);
    return static_cast<int32_t>((p >> 31) + ((p >> 30) & 1));
}

// Skips the first letter of the name and searches the Elemwise modes for the rest, so the mapping
// depends on both name tables staying in step. It throws when nothing matches.
Elemwise::Mode ElemwiseMultiTypeImpl::quantized_elemwise_mode(Mode mode) {
    // name of the quantized mode = "Q" + name of the Elemwise mode
    const char* qname = ModeTrait::from_mode(mode).name;
    for (uint32_t m = 0; m < param::Elemwise::NR_MODES; ++m) {
        auto em = static_cast<Elemwise::Mode>(m);
        if (std::strcmp(Elemwise::ModeTrait::from_mode(em).name, qname + 1) == 0) return em;
    }
    dnn_throw("invalid mode");
}

void ElemwiseMultiTypeImpl::dispatch(CpuDispatcher::Task&& task) const {
    static_cast<CpuHandle*>(handle())->dispatcher()->dispatch(std::move(task));
}

void ElemwiseMultiTypeImpl::exec(const TensorNDArray& src, const TensorRef& dst) {
    uint32_t mv = static_cast<uint32_t>(param().mode);
    // The range test comes first because the trait and name lookups that follow need a valid mode.
    if (mv >= param::ElemwiseMultiType::NR_MODES) dnn_throw("invalid mode");
    MMode mode = param().mode;
    // the kernels write the destination densely: a format that pads its
    // rows (image2d row pitch) would be written out of place
    if (dst.layout.is_contiguous() && !dst.layout.is_physical_contiguous())
        dnn_throw(ssprintf("ElemwiseMultiType: a padded %s destination is not built in this system",
                           dst.layout.dtype.name()));
    // Used only for the quantized modes below; the cases in the switch fix their own operand
    // count.
    uint32_t arity = mode_trait().arity;
    auto check = elemwise_multi_type_layout_check;
    switch (mode) {
        case MMode::FUSE_MUL_ADD3_INT16x32x32x32: {
            auto args = make_elemwise_op_param_ternary(this, check, src, dst);
            return on_fuse_mul_add3_int16x32x32x32(args, dst.ptr<int32_t>());
        }
        case MMode::FUSE_MUL_ADD3_IXxF32xF32xI8: {
            auto args = make_elemwise_op_param_ternary(this, check, src, dst);
            return on_fuse_mul_add3_ixxf32xf32xi8(args, dst.ptr<int8_t>());
        }
        case MMode::ROUND_SHR_SATURATE_IXxI8xI8: {
            auto args = make_elemwise_op_param_binary(this, check, src, dst);
            return on_round_shr_saturate(args, dst.ptr<int8_t>());
        }
        case MMode::FUSE_ADD_RMULH_ROUND_SHR_SATURATE_INT16x16x16x8: {
            auto args = make_elemwise_op_param_senary(this, check, src, dst);
            return on_fuse_add_rmulh_round_shr_saturate_int16x16x16x8(args, dst.ptr<int8_t>());
        }
        case MMode::FUSE_ADD_RMULH_ROUND_SHR_SATURATE_INT32x32x32x8: {
            auto args = make_elemwise_op_param_senary(this, check, src, dst);
            return on_fuse_add_rmulh_round_shr_saturate_int32x32x32x8(args, dst.ptr<int8_t>());
        }
        case MMode::ROUND_SHR_SATURATE_IXxI8xI16: {
            auto args = make_elemwise_op_param_binary(this, check, src, dst);
            return on_round_shr_saturate_ixxi8xi16(args, dst.ptr<int16_t>());
        }
        default:
            break;
    }
    // Reached only by modes without a case above. Such a mode needs a matching Elemwise name, or
    // the lookup throws.
    Elemwise::Mode emode = quantized_elemwise_mode(mode);
    if (arity == 1)
        return on_quantized_unary_mode(make_elemwise_op_param_unary(this, check, src, dst), dst,
                                       emode);
    if (arity == 2)
        return on_quantized_binary_mode(make_elemwise_op_param_binary(this, check, src, dst),
                                        dst, emode);
    on_quantized_ternary_mode(make_elemwise_op_param_ternary(this, check, src, dst), dst, emode);
}

void ElemwiseMultiTypeImpl::on_fuse_mul_add3_int16x32x32x32(const ElemwiseKernelArgs<3>& a,
                                                            int32_t* dst) {
    check_dt<int16_t>(a.param[0].layout.dtype);
    check_dt<int32_t>(a.param[1].layout.dtype);
    check_dt<int32_t>(a.param[2].layout.dtype);
    ChannelBroadcastExtents eb, ec;
    // The channel loop uses a single set of extents for both operands, so equal element counts are
    // not enough: {2,3,4} and {1,6,4} both cover 24 elements but index channels differently.
    if (is_dense(a.param[0].layout) && is_channel_operand(a.param[1].layout, a.size, eb) &&
        is_channel_operand(a.param[2].layout, a.size, ec) && eb.x == ec.x && eb.y == ec.y &&
        eb.z == ec.z) {
        // Only raw pointers and extents are captured, so the tensors' memory must stay alive until
        // the task has run.
        Fma3I16Record r{cptr<int16_t>(a.param[0]), cptr<int32_t>(a.param[1]),
                        cptr<int32_t>(a.param[2]), dst, eb};
        return dispatch([r] { fma3_i16_channel(r); });
    }
    dispatch([a, dst] {
        auto i0 = iter<int16_t>(a.param[0]);
        auto i1 = iter<int32_t>(a.param[1]);
        auto i2 = iter<int32_t>(a.param[2]);
        for (size_t i = 0; i < a.size; ++i, ++i0, ++i1, ++i2) {
            // Same sign extension and wrapping arithmetic as the channel kernel, so the choice of
            // path does not alter results.
            uint32_t x = static_cast<uint32_t>(static_cast<int32_t>(*i0));
            dst[i] = static_cast<int32_t>(x * static_cast<uint32_t>(*i1) +
                                          static_cast<uint32_t>(*i2));
        }
    });
}

void ElemwiseMultiTypeImpl::on_fuse_mul_add3_ixxf32xf32xi8(const ElemwiseKernelArgs<3>& a,
                                                           int8_t* dst) {
    check_dt<float>(a.param[1].layout.dtype);
    check_dt<float>(a.param[2].layout.dtype);
    // scale and bias: one dense axis (one row) or (rows, cols) with strides (0, 1)
    auto row_form = [](const TensorLayout& l, size_t& rows, size_t& cols) {
        if (!l.format.is_default()) return false;
        if (l.ndim == 1 && l.stride[0] == 1) {
            rows = 1;
            cols = l.shape[0];
            return true;
        }
        if (l.ndim == 2 && l.stride[0] == 0 && l.stride[1] == 1) {
            rows = l.shape[0];
            cols = l.shape[1];
            return true;
        }
        return false;
    };
    size_t rs = 0, cs = 0, rb = 0, cb = 0;
    // Rows and columns must agree between scale and bias, as 3x4 and 2x6 have the same size but
    // repeat differently. No product test is needed, since init() has already made the operand
    // sizes equal.
    bool fast = is_dense(a.param[0].layout) && row_form(a.param[1].layout, rs, cs) &&
                row_form(a.param[2].layout, rb, cb) && rs == rb && cs == cb;
    // The outer lambda may capture by reference because by_int_src calls it before returning. The
    // tasks inside it capture by value, as they may run later.
    bool ok = by_int_src(a.param[0].layout.dtype, true, [&](auto* tag) {
        using S = std::remove_pointer_t<decltype(tag)>;
        if (fast) {
            const S* x = cptr<S>(a.param[0]);
            const float* sc = cptr<float>(a.param[1]);
            const float* bi = cptr<float>(a.param[2]);
            // Local copies let the task capture the extents by value. sc and bi hold cols entries
            // and are reused for each row.
            size_t rows = rs, cols = cs;
            return dispatch([x, sc, bi, dst, rows, cols] {
                for (size_t r = 0; r < rows; ++r)
                    for (size_t j = 0; j < cols; ++j)
                        dst[r * cols + j] = quant_i8(x[r * cols + j], sc[j], bi[j]);
            });
        }
        dispatch([a, dst] {
            auto i0 = iter<S>(a.param[0]);
            auto i1 = iter<float>(a.param[1]);
            auto i2 = iter<float>(a.param[2]);
            for (size_t i = 0; i < a.size; ++i, ++i0, ++i1, ++i2) dst[i] = quant_i8(*i0, *i1, *i2);
        });
    });
    if (!ok) dnn_throw("unsupported src dtype");
}

void ElemwiseMultiTypeImpl::on_round_shr_saturate(const ElemwiseKernelArgs<2>& a, int8_t* dst) {
    check_dt<int8_t>(a.param[1].layout.dtype);
    // A single shift count allows the dense loop; a shift that varies by element takes the
    // iterator loop.
    bool fast = is_dense(a.param[0].layout) && is_single_value(a.param[1].layout);
    bool ok = by_int_src(a.param[0].layout.dtype, true, [&](auto* tag) {
        using S = std::remove_pointer_t<decltype(tag)>;
        if (fast) {
            const S* x = cptr<S>(a.param[0]);
            const int8_t* kp = cptr<int8_t>(a.param[1]);
            size_t n = a.size;
            return dispatch([x, kp, n, dst] {
                // kp is dereferenced inside the task, so the shift count is the one stored when
                // the task runs, not when it was queued.
                round_shr_kernel_dense<S>(x, kp[0], n, dst, nullptr);
            });
        }
        dispatch([a, dst] { round_shr_kernel_generic<S>(a, dst, false, nullptr); });
    });
    // by_int_src returns false without calling the lambda, so nothing has been queued when this
    // throws.
    if (!ok) {
        if (fast) dnn_throw("ElemwiseMultiType: unsupported src dtype for ROUND_SHR_SATURATE");
        dnn_throw("unsupported src dtype");
    }
}

void ElemwiseMultiTypeImpl::on_round_shr_saturate_ixxi8xi16(const ElemwiseKernelArgs<2>& a,
                                                            int16_t* dst) {
    check_dt<int8_t>(a.param[1].layout.dtype);
    bool fast = is_dense(a.param[0].layout) && is_single_value(a.param[1].layout);
    // Passing false rejects 8-bit sources, so only int16_t and int32_t reach the 16-bit output.
    bool ok = by_int_src(a.param[0].layout.dtype, false, [&](auto* tag) {
        using S = std::remove_pointer_t<decltype(tag)>;
        if (fast) {
            const S* x = cptr<S>(a.param[0]);
            const int8_t* kp = cptr<int8_t>(a.param[1]);
            size_t n = a.size;
            return dispatch([x, kp, n, dst] {
                // The null int8_t destination goes with the non-null dst16, which makes the dense
                // kernel write 16-bit values.
                round_shr_kernel_dense<S>(x, kp[0], n, nullptr, dst);
            });
        }
        dispatch([a, dst] { round_shr_kernel_generic<S>(a, nullptr, true, dst); });
    });
    if (!ok) {
        if (fast) dnn_throw("ElemwiseMultiType: unsupported src dtype for ROUND_SHR_SATURATE");
        dnn_throw("unsupported src dtype");
    }
}

namespace {

// Shared by the 16-bit and 32-bit modes. As a free function it cannot call the operator's dispatch
// member, so the caller passes that in as a callable.
template <typename T, int kBits, typename Dispatch>
void run_fuse_add_rmulh(const ElemwiseKernelArgs<6>& a, int8_t* dst, Dispatch&& dispatch) {
    // Operands 0 to 2 (value, bias, multiplier) have type T; operands 3 to 5 (shift, lower bound,
    // upper bound) are int8_t.
    for (int i = 0; i < 3; ++i) check_dt<T>(a.param[i].layout.dtype);
    for (int i = 3; i < 6; ++i) check_dt<int8_t>(a.param[i].layout.dtype);
    ChannelBroadcastExtents ext;
    // Only the bias may vary by channel on the fast path. is_channel_operand comes last and fills
    // ext, which is therefore meaningful only when fast is true.
    bool fast = is_dense(a.param[0].layout) && is_single_value(a.param[2].layout) &&
                is_single_value(a.param[3].layout) && is_single_value(a.param[4].layout) &&
                is_single_value(a.param[5].layout) &&
                is_channel_operand(a.param[1].layout, a.size, ext);
    if (fast) {
        FuseAddRmulhRecord<T, kBits> r{a, dst, ext};
        return dispatch([r] { fuse_add_rmulh_channel<T, kBits>(r); });
    }
    dispatch([a, dst] { fuse_add_rmulh_generic<T, kBits>(a, dst); });
}

}  // namespace

void ElemwiseMultiTypeImpl::on_fuse_add_rmulh_round_shr_saturate_int16x16x16x8(
        const ElemwiseKernelArgs<6>& a, int8_t* dst) {
    // The wrapper uses this only while the call is running; the queued task itself holds just the
    // arguments and dst.
    run_fuse_add_rmulh<int16_t, 16>(a, dst, [this](CpuDispatcher::Task&& t) { dispatch(std::move(t)); });
}

void ElemwiseMultiTypeImpl::on_fuse_add_rmulh_round_shr_saturate_int32x32x32x8(
        const ElemwiseKernelArgs<6>& a, int8_t* dst) {
    run_fuse_add_rmulh<int32_t, 32>(a, dst, [this](CpuDispatcher::Task&& t) { dispatch(std::move(t)); });
}

// The quantized modes are in quantized.cpp.

void register_elemwise_multi_type_creator() {
    // The creator is stored under the operator kind and returns a new, caller-owned instance bound
    // to the given handle on each call.
    register_creator(OprKind::ElemwiseMultiType, [](Handle* handle) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<ElemwiseMultiTypeImpl>(handle);
    });
}

}  // namespace fallback
}  // namespace dnn
