/*
 * Narrows int8, int16 and int32 data to int8 with NEON, by a rounding right shift alone or by
 * adding a bias, multiplying, shifting and clamping. The member functions check layouts and dtypes
 * first, then read the scalar operands and pack them with the data pointers into a task struct.
 * The handle's dispatcher receives a lambda holding a copy of that struct, and the lambda calls
 * the kernel for the dtype. Layouts that the kernels do not cover go to the fallback base class.
 * Each vector loop leaves its remainder to an element formula that must give the same bytes, so
 * the two have to change together.
 */
#include "arm_common/elemwise_multi_type.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "arm_common/elemwise_helper.h"
#include "dnn/errors.h"
#include "dnn/handle.h"
#include "fallback/elemwise_kernels.h"
#include "arm_common/neon.h"

namespace dnn {
namespace arm_common {

namespace {

// Shared by the dtype test at call time and by the Uint8 task, so both report the same text.
constexpr const char* kRoundShrUnsupported =
        "ElemwiseMultiType (mode=ROUND_SHR_SATURATE) only supports int8, int16 and int32 on ARM";

template <typename T>
const T* cptr(const TensorRef& t) {
    // The cast does not look at the dtype. Callers run check_access or switch on the dtype before
    // they read through the pointer.
    return static_cast<const T*>(t.raw_ptr);
}

// Takes int64_t so that a wide shift result is clamped before it is narrowed: 300 gives 127, where
// a plain cast would give 44.
int8_t sat8(int64_t v) {
    return static_cast<int8_t>(std::min<int64_t>(127, std::max<int64_t>(-128, v)));
}

// The element formula the vector steps reproduce.
template <typename T>
int8_t round_shr_elem(T x, int k) {
    // The width of T is passed along because x is widened to int32_t, which hides the source type
    // from round_shr.
    return sat8(fallback::round_shr(static_cast<int32_t>(x), k, int(sizeof(T) * 8)));
}

// Negative lanes take -1 (saturating) before the rounding shift, which
// rounds halves up: together halves go away from zero. k = 0 is a no-op.
inline int32x4_t rshr_away(int32x4_t v, int32x4_t neg_k, bool adjust) {
    // With k = 2, -6 (that is -1.5) becomes -7 and (-7 + 2) >> 2 = -2, while 6 gives (6 + 2) >> 2
    // = 2. Without the step -6 would give -1. The add saturates so that the lowest value cannot
    // wrap to a positive one; it is a multiple of every 2^k used here, so its result needs no
    // adjustment.
    if (adjust) v = vqaddq_s32(v, vshrq_n_s32(v, 31));
    // vrshlq shifts left for positive counts and right for negative ones, hence the negated k.
    return vrshlq_s32(v, neg_k);
}
inline int16x8_t rshr_away(int16x8_t v, int16x8_t neg_k, bool adjust) {
    if (adjust) v = vqaddq_s16(v, vshrq_n_s16(v, 15));
    return vrshlq_s16(v, neg_k);
}
inline int8x16_t rshr_away(int8x16_t v, int8x16_t neg_k, bool adjust) {
    if (adjust) v = vqaddq_s8(v, vshrq_n_s8(v, 7));
    return vrshlq_s8(v, neg_k);
}

// Limits the shift to 0 .. bits - 1: for int16, -3 becomes 0 and 20 becomes 15. The kernels hand
// the clamped k to their tails too, so vector and scalar elements shift alike.
int clamp_k(int k, int bits) { return std::min(std::max(k, 0), bits - 1); }

// Holds the shift by value but the buffers by pointer, so src and dst must stay valid until the
// task has run. src is untyped because the dtype switch picks the kernel that casts it back.
struct RoundShrSaturateTask {
    const void* src;
    int8_t shift;
    size_t count;
    int8_t* dst;
};

template <typename T>
struct FuseAddRmulhTask {
    // x is the outer count, y the number of bias values, z the run length that shares one bias
    // value.
    ChannelExtents extents;
    const T* src;
    // One value per channel, y in all, used again for each outer step.
    const T* bias;
    T multiplier;
    int8_t shift;
    int8_t lower;
    int8_t upper;
    int8_t* dst;
};

// Scalar counterpart of the two kernels below, used for their tails. Its order (wrapping add,
// rounding high multiply, rounding shift, saturation, clamp) has to stay that of the vector steps.
template <typename T>
int8_t fuse_add_rmulh_elem(T x, T b, T m, int k, int8_t lower, int8_t upper) {
    using U = std::make_unsigned_t<T>;
    // The sum wraps as vaddq does: for int16, 30000 + 10000 gives -25536. Going through the
    // unsigned type avoids signed overflow, which is undefined for int32_t.
    T s = static_cast<T>(static_cast<U>(static_cast<U>(x) + static_cast<U>(b)));
    int64_t h = sizeof(T) == 2 ? int64_t(fallback::rmulh16(int16_t(s), int16_t(m)))
                               : int64_t(fallback::rmulh32(int32_t(s), int32_t(m)));
    int64_t r = sizeof(T) == 2 ? int64_t(fallback::round_shr(int32_t(h), k, 16))
                               : fallback::round_shr64(h, k);
    int8_t y = sat8(r);
    // Upper bound first, then lower, as in the vector steps; if lower exceeds upper, the result is
    // lower in both.
    y = std::min(y, upper);
    return std::max(y, lower);
}

// Walks src and dst densely over x * y runs of z elements. A run of 27 takes one step of 16, one
// of 8 and three single elements.
void fuse_add_rmulh_round_shr_saturate_int16_bcast101(const FuseAddRmulhTask<int16_t>& t) {
    const int k = clamp_k(t.shift, 16);
    // At k = 0 nothing is rounded, so the -1 for negative lanes would change the result and must
    // be skipped.
    const bool adjust = k > 0;
    const int16x8_t neg_k = vdupq_n_s16(static_cast<int16_t>(-k));
    const int16x8_t m = vdupq_n_s16(t.multiplier);
    const int8x16_t lo16 = vdupq_n_s8(t.lower), hi16 = vdupq_n_s8(t.upper);
    const int8x8_t lo8 = vdup_n_s8(t.lower), hi8 = vdup_n_s8(t.upper);
    const int16_t* x = t.src;
    int8_t* d = t.dst;
    const size_t z = t.extents.z;
    for (size_t o = 0; o < t.extents.x; ++o) {
        for (size_t c = 0; c < t.extents.y; ++c) {
            const int16_t b = t.bias[c];
            const int16x8_t vb = vdupq_n_s16(b);
            size_t i = 0;
            for (; i + 16 <= z; i += 16) {
                // Each lane of vqrdmulhq_s16 is (2 * s * m + 2^15) >> 16, saturated. A sum of 1000
                // with multiplier 16384 gives 500, and a shift of 2 then gives 125.
                int16x8_t h0 = vqrdmulhq_s16(vaddq_s16(vld1q_s16(x + i), vb), m);
                int16x8_t h1 = vqrdmulhq_s16(vaddq_s16(vld1q_s16(x + i + 8), vb), m);
                int8x16_t y = vcombine_s8(vqmovn_s16(rshr_away(h0, neg_k, adjust)),
                                          vqmovn_s16(rshr_away(h1, neg_k, adjust)));
                vst1q_s8(d + i, vmaxq_s8(vminq_s8(y, hi16), lo16));
            }
            for (; i + 8 <= z; i += 8) {
                int16x8_t h = vqrdmulhq_s16(vaddq_s16(vld1q_s16(x + i), vb), m);
                int8x8_t y = vqmovn_s16(rshr_away(h, neg_k, adjust));
                vst1_s8(d + i, vmax_s8(vmin_s8(y, hi8), lo8));
            }
            for (; i < z; ++i)
                d[i] = fuse_add_rmulh_elem<int16_t>(x[i], b, t.multiplier, k, t.lower, t.upper);
            // The pointers move on by whole runs and are not reset per outer step; only the bias
            // index starts again at 0.
            x += z;
            d += z;
        }
    }
}

// Same walk as the int16 kernel with four lanes per register, so a step covers 8 elements and up
// to 7 are left to the tail.
void fuse_add_rmulh_round_shr_saturate_int32_bcast101(const FuseAddRmulhTask<int32_t>& t) {
    const int k = clamp_k(t.shift, 32);
    const bool adjust = k > 0;
    const int32x4_t neg_k = vdupq_n_s32(-k);
    const int32x4_t m = vdupq_n_s32(t.multiplier);
    const int8x8_t lo8 = vdup_n_s8(t.lower), hi8 = vdup_n_s8(t.upper);
    const int32_t* x = t.src;
    int8_t* d = t.dst;
    const size_t z = t.extents.z;
    for (size_t o = 0; o < t.extents.x; ++o) {
        for (size_t c = 0; c < t.extents.y; ++c) {
            const int32_t b = t.bias[c];
            const int32x4_t vb = vdupq_n_s32(b);
            size_t i = 0;
            for (; i + 8 <= z; i += 8) {
                int32x4_t h0 = vqrdmulhq_s32(vaddq_s32(vld1q_s32(x + i), vb), m);
                int32x4_t h1 = vqrdmulhq_s32(vaddq_s32(vld1q_s32(x + i + 4), vb), m);
                // Narrowing goes through int16 with saturation at both stages, which equals one
                // direct saturation: 70000 becomes 32767, then 127.
                int16x8_t n = vcombine_s16(vqmovn_s32(rshr_away(h0, neg_k, adjust)),
                                           vqmovn_s32(rshr_away(h1, neg_k, adjust)));
                int8x8_t y = vqmovn_s16(n);
                vst1_s8(d + i, vmax_s8(vmin_s8(y, hi8), lo8));
            }
            for (; i < z; ++i)
                d[i] = fuse_add_rmulh_elem<int32_t>(x[i], b, t.multiplier, k, t.lower, t.upper);
            x += z;
            d += z;
        }
    }
}

// Unchecked downcast: the handle must be a CpuHandle.
CpuDispatcher* dispatcher_of(Handle* h) { return static_cast<CpuHandle*>(h)->dispatcher(); }

}  // namespace

// Steps of 8 elements, then single ones. A count of 0 writes nothing.
void round_shr_saturate_int32_to_int8(const int32_t* x, int8_t shift, size_t count, int8_t* dst) {
    const int k = clamp_k(shift, 32);
    const bool adjust = k > 0;
    const int32x4_t neg_k = vdupq_n_s32(-k);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        int32x4_t a = rshr_away(vld1q_s32(x + i), neg_k, adjust);
        int32x4_t b = rshr_away(vld1q_s32(x + i + 4), neg_k, adjust);
        vst1_s8(dst + i, vqmovn_s16(vcombine_s16(vqmovn_s32(a), vqmovn_s32(b))));
    }
    for (; i < count; ++i) dst[i] = round_shr_elem(x[i], k);
}

// Steps of 16 elements; up to 15 remain for the scalar formula.
void round_shr_saturate_int16_to_int8(const int16_t* x, int8_t shift, size_t count, int8_t* dst) {
    const int k = clamp_k(shift, 16);
    const bool adjust = k > 0;
    const int16x8_t neg_k = vdupq_n_s16(static_cast<int16_t>(-k));
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        int16x8_t a = rshr_away(vld1q_s16(x + i), neg_k, adjust);
        int16x8_t b = rshr_away(vld1q_s16(x + i + 8), neg_k, adjust);
        vst1q_s8(dst + i, vcombine_s8(vqmovn_s16(a), vqmovn_s16(b)));
    }
    for (; i < count; ++i) dst[i] = round_shr_elem(x[i], k);
}

// Source and result have the same width, so no narrowing is needed and a step simply stores two
// full registers.
void round_shr_saturate_int8_to_int8(const int8_t* x, int8_t shift, size_t count, int8_t* dst) {
    const int k = clamp_k(shift, 8);
    const bool adjust = k > 0;
    const int8x16_t neg_k = vdupq_n_s8(static_cast<int8_t>(-k));
    size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        vst1q_s8(dst + i, rshr_away(vld1q_s8(x + i), neg_k, adjust));
        vst1q_s8(dst + i + 16, rshr_away(vld1q_s8(x + i + 16), neg_k, adjust));
    }
    for (; i < count; ++i) dst[i] = round_shr_elem(x[i], k);
}

void round_shr_saturate_reject_uint8() {
    dnn_throw(kRoundShrUnsupported);
}

void ElemwiseMultiTypeImpl::on_round_shr_saturate(const ElemwiseKernelArgs<2>& args,
                                                  int8_t* dst) {
    const TensorRef& x = args.param[0];
    const TensorRef& k = args.param[1];
    // Tested before the dtype, so an unsupported layout reaches the fallback whatever its dtype
    // is.
    if (!is_plain_vector(x.layout) || !is_scalar_broadcast(k.layout))
        return fallback::ElemwiseMultiTypeImpl::on_round_shr_saturate(args, dst);
    DType dt = x.layout.dtype;
    // enumv() is asked only of a valid dtype; Byte stands in otherwise and is turned away by the
    // test below.
    DTypeEnum e = dt.valid() ? dt.enumv() : DTypeEnum::Byte;
    if (e != DTypeEnum::Uint8 && e != DTypeEnum::Int8 && e != DTypeEnum::Int16 &&
        e != DTypeEnum::Int32)
        dnn_throw(kRoundShrUnsupported);
    // Must come before the next line, which reads the shift through an unchecked cast.
    fallback::check_access<int8_t>(k.layout.dtype);
    // The shift value is read now, at the call, while the elements of x are read when the task
    // runs.
    RoundShrSaturateTask t{x.raw_ptr, cptr<int8_t>(k)[0], args.size, dst};
    switch (e) {
        case DTypeEnum::Int32:
            return dispatcher_of(handle())->dispatch([t] {
                round_shr_saturate_int32_to_int8(static_cast<const int32_t*>(t.src), t.shift, t.count,
                                         t.dst);
            });
        case DTypeEnum::Int16:
            return dispatcher_of(handle())->dispatch([t] {
                round_shr_saturate_int16_to_int8(static_cast<const int16_t*>(t.src), t.shift, t.count,
                                         t.dst);
            });
        case DTypeEnum::Int8:
            return dispatcher_of(handle())->dispatch([t] {
                round_shr_saturate_int8_to_int8(static_cast<const int8_t*>(t.src), t.shift, t.count,
                                        t.dst);
            });
        default:
            // Uint8 has no NEON kernel; the task reports it when it runs
            return dispatcher_of(handle())->dispatch([] { round_shr_saturate_reject_uint8(); });
    }
}

// Returns true once a task is dispatched and false, with nothing dispatched, when the layouts do
// not fit; the callers then run the portable version. Operands are data, bias, multiplier, shift,
// lower and upper bound, in that order.
bool ElemwiseMultiTypeImpl::dispatch_fuse_add_rmulh_round_shr_saturate(
        const ElemwiseKernelArgs<6>& args, int8_t* dst) {
    const TensorRef* p = args.param;
    if (!is_plain_vector(p[0].layout)) return false;
    ChannelExtents ext;
    // extents of the image2d forms cover one row only: the portable level
    // takes those
    if (!detect_channel_broadcast(p[1].layout, ext) ||
        ext.x * ext.y * ext.z != args.size)
        return false;
    // Multiplier, shift and both bounds must be scalars, because only element 0 of each is read.
    for (int i = 2; i < 6; ++i) {
        if (!p[i].layout.format.is_default() || !is_scalar_broadcast(p[i].layout)) return false;
    }
    for (int i = 3; i < 6; ++i) fallback::check_access<int8_t>(p[i].layout.dtype);
    DType dt = p[0].layout.dtype;
    DTypeEnum e = dt.valid() ? dt.enumv() : DTypeEnum::Byte;
    int8_t k = cptr<int8_t>(p[3])[0], lower = cptr<int8_t>(p[4])[0], upper = cptr<int8_t>(p[5])[0];
    // The dtype of the data operand picks the kernel, not the method that called; bias and
    // multiplier must then have that same dtype.
    if (e == DTypeEnum::Int32) {
        for (int i = 0; i < 3; ++i) fallback::check_access<int32_t>(p[i].layout.dtype);
        FuseAddRmulhTask<int32_t> t{ext,   cptr<int32_t>(p[0]), cptr<int32_t>(p[1]),
                                    cptr<int32_t>(p[2])[0], k, lower, upper, dst};
        dispatcher_of(handle())->dispatch([t] { fuse_add_rmulh_round_shr_saturate_int32_bcast101(t); });
        return true;
    }
    if (e == DTypeEnum::Int16) {
        for (int i = 0; i < 3; ++i) fallback::check_access<int16_t>(p[i].layout.dtype);
        FuseAddRmulhTask<int16_t> t{ext,   cptr<int16_t>(p[0]), cptr<int16_t>(p[1]),
                                    cptr<int16_t>(p[2])[0], k, lower, upper, dst};
        dispatcher_of(handle())->dispatch([t] { fuse_add_rmulh_round_shr_saturate_int16_bcast101(t); });
        return true;
    }
    // Reached for any data dtype other than Int32 and Int16, including an invalid one, which was
    // mapped to Byte.
    dnn_throw("unreachable");
}

void ElemwiseMultiTypeImpl::on_fuse_add_rmulh_round_shr_saturate_int16x16x16x8(
        const ElemwiseKernelArgs<6>& args, int8_t* dst) {
    if (!dispatch_fuse_add_rmulh_round_shr_saturate(args, dst))
        fallback::ElemwiseMultiTypeImpl::on_fuse_add_rmulh_round_shr_saturate_int16x16x16x8(args,
                                                                                           dst);
}

void ElemwiseMultiTypeImpl::on_fuse_add_rmulh_round_shr_saturate_int32x32x32x8(
        const ElemwiseKernelArgs<6>& args, int8_t* dst) {
    if (!dispatch_fuse_add_rmulh_round_shr_saturate(args, dst))
        fallback::ElemwiseMultiTypeImpl::on_fuse_add_rmulh_round_shr_saturate_int32x32x32x8(args,
                                                                                           dst);
}

void ElemwiseMultiTypeImpl::portable_quantized_unary_mode(const ElemwiseKernelArgs<1>& args,
                                                          const TensorRef& dst,
                                                          Elemwise::Mode mode) {
    fallback::ElemwiseMultiTypeImpl::on_quantized_unary_mode(args, dst, mode);
}

void ElemwiseMultiTypeImpl::portable_quantized_binary_mode(const ElemwiseKernelArgs<2>& args,
                                                           const TensorRef& dst,
                                                           Elemwise::Mode mode) {
    // The qualified name bypasses virtual dispatch. on_quantized_binary_mode of this class ends
    // here when it has no NEON task, so a virtual call would come straight back to it.
    fallback::ElemwiseMultiTypeImpl::on_quantized_binary_mode(args, dst, mode);
}

void ElemwiseMultiTypeImpl::portable_quantized_ternary_mode(const ElemwiseKernelArgs<3>& args,
                                                            const TensorRef& dst,
                                                            Elemwise::Mode mode) {
    fallback::ElemwiseMultiTypeImpl::on_quantized_ternary_mode(args, dst, mode);
}

void register_elemwise_multi_type_creator() {
    // Ties the operator kind to a factory that builds a new instance for the given handle and
    // passes ownership to the caller.
    register_creator(OprKind::ElemwiseMultiType,
                     [](Handle* handle) -> std::unique_ptr<OperatorBase> {
                         return std::make_unique<ElemwiseMultiTypeImpl>(handle);
                     });
}

}  // namespace arm_common
}  // namespace dnn
