/*
 * Computes elementwise operations over dense arrays with NEON intrinsics and picks the function
 * for a given broadcast form, element type and mode. find_kernel turns these runtime values into
 * template arguments, so each returned function has its operation and operand kinds fixed at
 * compile time. A walk splits the destination into rows; in each row, blocks of two vectors go
 * through Op::vec and the remaining elements through Op::one. For some Float32 operations the two
 * differ slightly, so changing the block size changes results. The kernels keep no state and trust
 * the extents in the KernelCall.
 */
#include "kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "fallback/elemwise_kernels.h"

namespace dnn {
namespace arm_common {

namespace {

using Mode = Elemwise::Mode;

// ---- vector traits: two 128-bit vectors per step ----

template <typename T>
struct Vec;

template <>
struct Vec<float> {
    using V = float32x4_t;
    // Elements in one 128-bit vector. The walks step by twice this number, so Float32 goes 8
    // elements at a time and Int8 32; what is left of a row is computed singly.
    static constexpr size_t kLanes = 4;
    static V load(const float* p) { return vld1q_f32(p); }
    static void store(float* p, V v) { vst1q_f32(p, v); }
    static V dup(float x) { return vdupq_n_f32(x); }
};
template <>
struct Vec<int32_t> {
    using V = int32x4_t;
    static constexpr size_t kLanes = 4;
    static V load(const int32_t* p) { return vld1q_s32(p); }
    static void store(int32_t* p, V v) { vst1q_s32(p, v); }
    static V dup(int32_t x) { return vdupq_n_s32(x); }
};
template <>
struct Vec<int16_t> {
    using V = int16x8_t;
    static constexpr size_t kLanes = 8;
    static V load(const int16_t* p) { return vld1q_s16(p); }
    static void store(int16_t* p, V v) { vst1q_s16(p, v); }
    static V dup(int16_t x) { return vdupq_n_s16(x); }
};
template <>
struct Vec<int8_t> {
    using V = int8x16_t;
    static constexpr size_t kLanes = 16;
    static V load(const int8_t* p) { return vld1q_s8(p); }
    static void store(int8_t* p, V v) { vst1q_s8(p, v); }
    static V dup(int8_t x) { return vdupq_n_s8(x); }
};

// Integer element arithmetic: 32-bit wrap, low bits stored.
template <typename T>
T wrap(uint32_t v) {
    // Keeps the low bits. For Int8, 100 + 100 is 200, or 0xC8, which is stored as -56, the same
    // value a lane of vaddq_s8 gives.
    return static_cast<T>(v);
}
template <typename T>
uint32_t u32(T v) {
    // Sign-extends before going unsigned, so Int8 -1 becomes 0xFFFFFFFF. Unsigned arithmetic wraps
    // by definition, where overflow of a signed int would be undefined.
    return static_cast<uint32_t>(static_cast<int32_t>(v));
}

// ---- binary operations ----

struct Add {
    static float32x4_t vec(float32x4_t a, float32x4_t b) { return vaddq_f32(a, b); }
    static int32x4_t vec(int32x4_t a, int32x4_t b) { return vaddq_s32(a, b); }
    static int16x8_t vec(int16x8_t a, int16x8_t b) { return vaddq_s16(a, b); }
    static int8x16_t vec(int8x16_t a, int8x16_t b) { return vaddq_s8(a, b); }
    // For float this plain overload wins over the template below, which therefore serves only the
    // integer types.
    static float one(float a, float b) { return a + b; }
    template <typename T>
    static T one(T a, T b) { return wrap<T>(u32(a) + u32(b)); }
};
struct Sub {
    static float32x4_t vec(float32x4_t a, float32x4_t b) { return vsubq_f32(a, b); }
    static int32x4_t vec(int32x4_t a, int32x4_t b) { return vsubq_s32(a, b); }
    static int16x8_t vec(int16x8_t a, int16x8_t b) { return vsubq_s16(a, b); }
    static int8x16_t vec(int8x16_t a, int8x16_t b) { return vsubq_s8(a, b); }
    static float one(float a, float b) { return a - b; }
    // Wraps like the vector form: Int8 -128 - 1 gives 127.
    template <typename T>
    static T one(T a, T b) { return wrap<T>(u32(a) - u32(b)); }
};
struct Mul {
    static float32x4_t vec(float32x4_t a, float32x4_t b) { return vmulq_f32(a, b); }
    static int32x4_t vec(int32x4_t a, int32x4_t b) { return vmulq_s32(a, b); }
    static int16x8_t vec(int16x8_t a, int16x8_t b) { return vmulq_s16(a, b); }
    static int8x16_t vec(int8x16_t a, int8x16_t b) { return vmulq_s8(a, b); }
    static float one(float a, float b) { return a * b; }
    // Multiplying in uint32_t keeps Int32 products defined when they overflow. In Int8, 16 * 17 =
    // 272 is stored as 16.
    template <typename T>
    static T one(T a, T b) { return wrap<T>(u32(a) * u32(b)); }
};
// Has float forms only, so it may be named in float_kernel but not in the integer tables.
struct TrueDiv {
    static float32x4_t vec(float32x4_t a, float32x4_t b) { return vdivq_f32(a, b); }
    static float one(float a, float b) { return a / b; }
};
struct Max {
    static float32x4_t vec(float32x4_t a, float32x4_t b) { return vmaxq_f32(a, b); }
    static int32x4_t vec(int32x4_t a, int32x4_t b) { return vmaxq_s32(a, b); }
    static int16x8_t vec(int16x8_t a, int16x8_t b) { return vmaxq_s16(a, b); }
    static int8x16_t vec(int8x16_t a, int8x16_t b) { return vmaxq_s8(a, b); }
    // std::max would not do here: with a NaN its result depends on the order of the operands,
    // while vmaxq_f32 gives NaN either way.
    static float one(float a, float b) { return neon_max(a, b); }
    template <typename T>
    static T one(T a, T b) { return std::max(a, b); }
};
struct Min {
    static float32x4_t vec(float32x4_t a, float32x4_t b) { return vminq_f32(a, b); }
    static int32x4_t vec(int32x4_t a, int32x4_t b) { return vminq_s32(a, b); }
    static int16x8_t vec(int16x8_t a, int16x8_t b) { return vminq_s16(a, b); }
    static int8x16_t vec(int8x16_t a, int8x16_t b) { return vminq_s8(a, b); }
    static float one(float a, float b) { return neon_min(a, b); }
    template <typename T>
    static T one(T a, T b) { return std::min(a, b); }
};
// Float32: b + max(a, -b) in the vector part (NaN propagating); max(a + b, 0)
// preferring the number one at a time. Integers: max(a + b, 0) of the sum in
// 32 bits, truncated, at every position. In 8- and 16-bit lanes the sum is
// positive exactly where a > -b with -b saturated (b + max(a, -b) would keep
// the negative sum of a and the most negative b).
struct FuseAddRelu {
    static float32x4_t vec(float32x4_t a, float32x4_t b) {
        // With a = -3 and b = 2 the maximum is -2 and the sum 0; with a = 5 it is 5 and the sum 7.
        return vaddq_f32(b, vmaxq_f32(a, vnegq_f32(b)));
    }
    static int32x4_t vec(int32x4_t a, int32x4_t b) {
        // The sum wraps before it is compared with 0, so INT32_MAX + 1 becomes negative and gives
        // 0. The single-element form does the same.
        return vmaxq_s32(vaddq_s32(a, b), vdupq_n_s32(0));
    }
    static int16x8_t vec(int16x8_t a, int16x8_t b) {
        return vandq_s16(vreinterpretq_s16_u16(vcgtq_s16(a, vqnegq_s16(b))), vaddq_s16(a, b));
    }
    static int8x16_t vec(int8x16_t a, int8x16_t b) {
        // The mask tests the true sum, the addition keeps the wrapped one. For a = -1, b = -128
        // the negated b saturates to 127, -1 > 127 fails and the lane is 0. For a = b = 100 the
        // mask is set and the lane keeps 200 as -56, as the 32-bit path of one does.
        return vandq_s8(vreinterpretq_s8_u8(vcgtq_s8(a, vqnegq_s8(b))), vaddq_s8(a, b));
    }
    static float one(float a, float b) { return fallback::relu_num(a + b); }
    template <typename T>
    static T one(T a, T b) {
        int32_t s = static_cast<int32_t>(u32(a) + u32(b));
        return wrap<T>(static_cast<uint32_t>(std::max(s, 0)));
    }
};
// Rounding high multiply: Int8 (a*b + 64) >> 7, Int16 (a*b + 2^14) >> 15,
// saturated (only MIN * MIN saturates).
struct Rmulh {
    static int8x16_t vec(int8x16_t a, int8x16_t b) {
        // The products are widened to 16 bits, where even -128 * -128 = 16384 fits. The narrowing
        // shift then rounds and saturates, turning the resulting 128 into 127.
        int16x8_t lo = vmull_s8(vget_low_s8(a), vget_low_s8(b));
        int16x8_t hi = vmull_s8(vget_high_s8(a), vget_high_s8(b));
        return vcombine_s8(vqrshrn_n_s16(lo, 7), vqrshrn_n_s16(hi, 7));
    }
    // This instruction doubles the product, rounds and keeps the high half, which equals (a * b +
    // 2^14) >> 15.
    static int16x8_t vec(int16x8_t a, int16x8_t b) { return vqrdmulhq_s16(a, b); }
    static int8_t one(int8_t a, int8_t b) {
        // Without this case 16384 >> 7 gives 128, which does not fit int8_t.
        if (a == INT8_MIN && b == INT8_MIN) return INT8_MAX;
        int32_t p = int32_t(a) * int32_t(b);
        // Adding bit 6 rounds as adding 64 before the shift would: for 10 * 10 = 100 the shift
        // gives 0 and bit 6 is set, so the result is 1.
        return static_cast<int8_t>((p >> 7) + ((p >> 6) & 1));
    }
    static int16_t one(int16_t a, int16_t b) {
        if (a == INT16_MIN && b == INT16_MIN) return INT16_MAX;
        int32_t p = int32_t(a) * int32_t(b);
        return static_cast<int16_t>((p >> 15) + ((p >> 14) & 1));
    }
};

// ---- unary operations ----

struct Relu {
    static float32x4_t vec(float32x4_t a) { return vmaxq_f32(a, vdupq_n_f32(0.0f)); }
    static int32x4_t vec(int32x4_t a) { return vmaxq_s32(a, vdupq_n_s32(0)); }
    static int16x8_t vec(int16x8_t a) { return vmaxq_s16(a, vdupq_n_s16(0)); }
    static int8x16_t vec(int8x16_t a) { return vmaxq_s8(a, vdupq_n_s8(0)); }
    static float one(float a) { return fallback::relu_num(a); }
    // T is spelled out because the literal 0 is an int, and deduction would fail for the narrower
    // types.
    template <typename T>
    static T one(T a) { return std::max<T>(a, 0); }
};
struct Abs {
    static float32x4_t vec(float32x4_t a) { return vabsq_f32(a); }
    static int32x4_t vec(int32x4_t a) { return vabsq_s32(a); }
    static int16x8_t vec(int16x8_t a) { return vabsq_s16(a); }
    static int8x16_t vec(int8x16_t a) { return vabsq_s8(a); }
    static float one(float a) { return std::fabs(a); }
    template <typename T>
    static T one(T a) {
        // Negating as unsigned leaves the most negative value unchanged: Int8 -128 gives 128,
        // stored as -128 again. vabsq_s8 does the same, so the result does not depend on the
        // position.
        uint32_t v = u32(a);
        return wrap<T>(static_cast<int32_t>(v) < 0 ? 0u - v : v);
    }
};
// exp_approx in the vector part, expf one at a time.
struct Exp {
    // An element's result depends on where it lies: of 10 elements, the first 8 get the
    // approximation and the last 2 std::exp.
    static float32x4_t vec(float32x4_t a) { return exp_approx(a); }
    static float one(float a) { return std::exp(a); }
};
// 1 / (exp(-x) + 1): exp_approx and a true division in the vector part,
// expf one at a time.
struct Sigmoid {
    static float32x4_t vec(float32x4_t a) {
        // The exponent is negated before the call, so a = 0 gives 1 / (1 + 1) = 0.5.
        float32x4_t d = vaddq_f32(exp_approx(vnegq_f32(a)), vdupq_n_f32(1.0f));
        return vdivq_f32(vdupq_n_f32(1.0f), d);
    }
    static float one(float a) {
        float d = std::exp(-a) + 1.0f;
        return 1.0f / d;
    }
};
// (x * clamp(x + 3, 0, 6)) * f32(1/6), every step rounded.
struct HSwish {
    static float32x4_t vec(float32x4_t a) {
        // At x = 1 the clamp gives 4 and the result is 4/6; from x = 3 up the clamp gives 6 and x
        // comes back, apart from rounding; at -3 and below it is 0.
        float32x4_t t = vaddq_f32(a, vdupq_n_f32(3.0f));
        t = vminq_f32(vmaxq_f32(t, vdupq_n_f32(0.0f)), vdupq_n_f32(6.0f));
        return vmulq_f32(vmulq_f32(a, t), vdupq_n_f32(1.0f / 6.0f));
    }
    static float one(float a) {
        float t = neon_min(neon_max(a + 3.0f, 0.0f), 6.0f);
        // The grouping repeats the vector form: a * t first, then the factor 1/6. Another
        // grouping, or a division by 6, could round differently.
        return (a * t) * (1.0f / 6.0f);
    }
};

// ---- ternary: a * b + c, fused for Float32, wrapped for integers ----

struct Fma3 {
    static float32x4_t vec(float32x4_t a, float32x4_t b, float32x4_t c) {
        // The intrinsic takes the addend first: vfmaq_f32(c, a, b) is c + a * b. The vmlaq calls
        // below use the same order.
        return vfmaq_f32(c, a, b);
    }
    static int32x4_t vec(int32x4_t a, int32x4_t b, int32x4_t c) { return vmlaq_s32(c, a, b); }
    static int16x8_t vec(int16x8_t a, int16x8_t b, int16x8_t c) { return vmlaq_s16(c, a, b); }
    static int8x16_t vec(int8x16_t a, int8x16_t b, int8x16_t c) { return vmlaq_s8(c, a, b); }
    // std::fma rounds once, as the fused vector instruction does. Writing a * b + c could round
    // twice and make the tail differ from the blocks.
    static float one(float a, float b, float c) { return std::fma(a, b, c); }
    template <typename T>
    static T one(T a, T b, T c) { return wrap<T>(u32(a) * u32(b) + u32(c)); }
};

// ---- walks ----

// How an operand is read: V the element of the destination's index, S the
// single value, C the value of the channel.
enum Kind { V, S, C };

template <typename T, Kind K>
struct Operand {
    const T* p;
    // idx counts from the start of the destination, not of the row. With extents (2, 3, 4), index
    // 17 lies in channel 1, so V reads p[17], S reads p[0] and C reads p[1]. K is a template
    // argument, so the choice costs nothing at run time.
    T value(size_t idx, size_t ch) const { return K == V ? p[idx] : K == S ? p[0] : p[ch]; }
};

template <typename T, typename Op, Kind K0>
void unary_walk(const KernelCall& call) {
    using W = Vec<T>;
    constexpr size_t L = W::kLanes;
    const T* a = static_cast<const T*>(call.src[0]);
    T* d = static_cast<T*>(call.dst);
    // Unary calls come with extents (1, 1, n), so the product is the element count.
    size_t n = call.ext.x * call.ext.y * call.ext.z;
    size_t i = 0;
    // For 70 Int8 elements this runs twice and covers 64; the loop below does the last 6. With n =
    // 0 neither loop runs.
    for (; i + 2 * L <= n; i += 2 * L) {
        W::store(d + i, Op::vec(W::load(a + i)));
        W::store(d + i + L, Op::vec(W::load(a + i + L)));
    }
    for (; i < n; ++i) d[i] = Op::one(a[i]);
}

// One row of z elements from destination index base, channel k.
template <typename T, typename Op, Kind K0, Kind K1>
void binary_row(Operand<T, K0> a, Operand<T, K1> b, T* d, size_t base, size_t k, size_t z) {
    using W = Vec<T>;
    using VT = typename W::V;
    constexpr size_t L = W::kLanes;
    // two blocks per step while two remain: the same elements take the
    // vector arithmetic as with one block per step, with fewer loop tests
    auto block = [&](size_t j, VT va, VT vb) {
        // The load in the branch not taken is never evaluated, so a single or channel operand is
        // not read past its own values; it uses the broadcast vector passed in.
        VT x0 = K0 == V ? W::load(a.p + j) : va, x1 = K0 == V ? W::load(a.p + j + L) : va;
        VT y0 = K1 == V ? W::load(b.p + j) : vb, y1 = K1 == V ? W::load(b.p + j + L) : vb;
        W::store(d + j, Op::vec(x0, y0));
        W::store(d + j + L, Op::vec(x1, y1));
    };
    // single and channel values: one broadcast per row
    VT va = W::dup(a.value(0, k)), vb = W::dup(b.value(0, k));
    size_t i = 0;
    // For z = 45 floats, this loop covers 32 elements in two steps, the next loop 8 more, and the
    // last 5 are done singly. The loop after this one runs at most once.
    for (; i + 4 * L <= z; i += 4 * L) {
        block(base + i, va, vb);
        block(base + i + 2 * L, va, vb);
    }
    for (; i + 2 * L <= z; i += 2 * L) block(base + i, va, vb);
    // The remainder is per row, not per call: with z = 10 floats, the last 2 elements of every
    // channel's row go through Op::one.
    for (; i < z; ++i) d[base + i] = Op::one(a.value(base + i, k), b.value(base + i, k));
}

template <typename T, typename Op, Kind K0, Kind K1>
void binary_walk(const KernelCall& call) {
    Operand<T, K0> a{static_cast<const T*>(call.src[0])};
    Operand<T, K1> b{static_cast<const T*>(call.src[1])};
    T* d = static_cast<T*>(call.dst);
    // local extents: the stores could alias the call record, and the
    // compiler would reload them every step
    const ChannelExtents e = call.ext;
    // without a channel operand the extents are (1, 1, n): one row
    if constexpr (K0 != C && K1 != C) {
        binary_row<T, Op>(a, b, d, 0, 0, e.x * e.y * e.z);
    } else {
        for (size_t o = 0; o < e.x; ++o) {
            // With extents (2, 3, 4), o = 1 and k = 2 give base 20. k starts again at 0 for every
            // o, so each outer block reuses the same y channel values, while base keeps moving
            // through the vector operand.
            for (size_t k = 0; k < e.y; ++k) binary_row<T, Op>(a, b, d, (o * e.y + k) * e.z, k, e.z);
        }
    }
}

template <typename T, typename Op, Kind K0, Kind K1, Kind K2>
void ternary_row(Operand<T, K0> a, Operand<T, K1> b, Operand<T, K2> c, T* d, size_t base,
                 size_t k, size_t z) {
    using W = Vec<T>;
    using VT = typename W::V;
    constexpr size_t L = W::kLanes;
    // Broadcast once per row, since k is fixed within it. For a V operand the vector is not used;
    // the blocks load from memory instead.
    VT va = W::dup(a.value(0, k)), vb = W::dup(b.value(0, k)), vc = W::dup(c.value(0, k));
    size_t i = 0;
    for (; i + 2 * L <= z; i += 2 * L) {
        size_t j = base + i;
        // Handles two vectors per step, so the split between Op::vec and Op::one falls at the same
        // element as in binary_row.
        for (size_t h = 0; h < 2 * L; h += L) {
            VT x = K0 == V ? W::load(a.p + j + h) : va;
            VT y = K1 == V ? W::load(b.p + j + h) : vb;
            VT w = K2 == V ? W::load(c.p + j + h) : vc;
            W::store(d + j + h, Op::vec(x, y, w));
        }
    }
    for (; i < z; ++i) {
        size_t j = base + i;
        d[j] = Op::one(a.value(j, k), b.value(j, k), c.value(j, k));
    }
}

template <typename T, typename Op, Kind K0, Kind K1, Kind K2>
void ternary_walk(const KernelCall& call) {
    Operand<T, K0> a{static_cast<const T*>(call.src[0])};
    Operand<T, K1> b{static_cast<const T*>(call.src[1])};
    Operand<T, K2> c{static_cast<const T*>(call.src[2])};
    T* d = static_cast<T*>(call.dst);
    const ChannelExtents e = call.ext;
    if constexpr (K0 != C && K1 != C && K2 != C) {
        // Without a channel operand everything is one row, and k = 0 is passed only to fill the
        // parameter.
        ternary_row<T, Op>(a, b, c, d, 0, 0, e.x * e.y * e.z);
    } else {
        for (size_t o = 0; o < e.x; ++o) {
            // One k serves all channel operands. For C, V, C this is right because
            // classify_ternary demands equal layouts for a and c.
            for (size_t k = 0; k < e.y; ++k)
                ternary_row<T, Op>(a, b, c, d, (o * e.y + k) * e.z, k, e.z);
        }
    }
}

// ---- table ----

template <typename T, typename Op>
KernelFn binary_for(BroadcastForm form) {
    // The kinds follow the operand order, so the mirrored forms need their own instances: Sub and
    // TrueDiv depend on which side is the scalar. A form without a case gives null.
    switch (form) {
        case BroadcastForm::VecVec: return binary_walk<T, Op, V, V>;
        case BroadcastForm::VecScalar: return binary_walk<T, Op, V, S>;
        case BroadcastForm::ScalarVec: return binary_walk<T, Op, S, V>;
        case BroadcastForm::VecBcast101: return binary_walk<T, Op, V, C>;
        case BroadcastForm::Bcast101Vec: return binary_walk<T, Op, C, V>;
        default: return nullptr;
    }
}

template <typename T>
KernelFn fma3_for(BroadcastForm form) {
    // Operands are a, b, c of a * b + c. The forms have a vector among the factors, and the
    // instances match the names position by position.
    switch (form) {
        case BroadcastForm::VecVecVec: return ternary_walk<T, Fma3, V, V, V>;
        case BroadcastForm::VecVecScalar: return ternary_walk<T, Fma3, V, V, S>;
        case BroadcastForm::Bcast101VecBcast101: return ternary_walk<T, Fma3, C, V, C>;
        case BroadcastForm::VecBcast101Vec: return ternary_walk<T, Fma3, V, C, V>;
        case BroadcastForm::VecScalarVec: return ternary_walk<T, Fma3, V, S, V>;
        case BroadcastForm::VecScalarScalar: return ternary_walk<T, Fma3, V, S, S>;
        default: return nullptr;
    }
}

template <typename T>
KernelFn int_binary(BroadcastForm form, Mode mode) {
    switch (mode) {
        case Mode::ADD: return binary_for<T, Add>(form);
        case Mode::SUB: return binary_for<T, Sub>(form);
        case Mode::MUL: return binary_for<T, Mul>(form);
        case Mode::MAX: return binary_for<T, Max>(form);
        case Mode::MIN: return binary_for<T, Min>(form);
        case Mode::FUSE_ADD_RELU: return binary_for<T, FuseAddRelu>(form);
        // RMULH on Int32 ends here with null; for the two narrower types find_kernel handles it
        // before coming to this table.
        default: return nullptr;
    }
}

template <typename T>
KernelFn int_unary(Mode mode) {
    switch (mode) {
        case Mode::RELU: return unary_walk<T, Relu, V>;
        case Mode::ABS: return unary_walk<T, Abs, V>;
        default: return nullptr;
    }
}

KernelFn float_kernel(BroadcastForm form, Mode mode) {
    // The unary form is settled first, so a binary mode that arrives with it gets null, not a
    // kernel that would read a second source.
    if (form == BroadcastForm::Unary) {
        switch (mode) {
            case Mode::RELU: return unary_walk<float, Relu, V>;
            case Mode::ABS: return unary_walk<float, Abs, V>;
            case Mode::EXP: return unary_walk<float, Exp, V>;
            case Mode::SIGMOID: return unary_walk<float, Sigmoid, V>;
            case Mode::H_SWISH: return unary_walk<float, HSwish, V>;
            default: return nullptr;
        }
    }
    if (mode == Mode::FUSE_MUL_ADD3) return fma3_for<float>(form);
    switch (mode) {
        case Mode::ADD: return binary_for<float, Add>(form);
        case Mode::SUB: return binary_for<float, Sub>(form);
        case Mode::MUL: return binary_for<float, Mul>(form);
        case Mode::TRUE_DIV: return binary_for<float, TrueDiv>(form);
        case Mode::MAX: return binary_for<float, Max>(form);
        case Mode::MIN: return binary_for<float, Min>(form);
        case Mode::FUSE_ADD_RELU: return binary_for<float, FuseAddRelu>(form);
        // POW and FUSE_ADD_H_SWISH pass binary_mode_admitted but end here, which makes
        // Algo::accepts refuse them and exec use the fallback.
        default: return nullptr;
    }
}

template <typename T>
KernelFn int_kernel(BroadcastForm form, Mode mode) {
    if (form == BroadcastForm::Unary) return int_unary<T>(mode);
    if (mode == Mode::FUSE_MUL_ADD3) return fma3_for<T>(form);
    return int_binary<T>(form, mode);
}

}  // namespace

// Null is an ordinary answer meaning that there is no kernel for this combination; Algo::accepts
// tests for it. A new kernel needs an entry in these tables and its mode admitted in elemwise.cpp.
KernelFn find_kernel(BroadcastForm form, DTypeEnum dtype, Mode mode) {
    switch (dtype) {
        case DTypeEnum::Float32: return float_kernel(form, mode);
        case DTypeEnum::Int32: return int_kernel<int32_t>(form, mode);
        case DTypeEnum::Int16:
            // RMULH is picked out here and not in int_binary, because that template is also
            // instantiated for int32_t, for which Rmulh has no vector form and would not compile.
            if (mode == Mode::RMULH) return binary_for<int16_t, Rmulh>(form);
            return int_kernel<int16_t>(form, mode);
        case DTypeEnum::Int8:
            if (mode == Mode::RMULH) return binary_for<int8_t, Rmulh>(form);
            return int_kernel<int8_t>(form, mode);
        default: return nullptr;
    }
}

}  // namespace arm_common
}  // namespace dnn
