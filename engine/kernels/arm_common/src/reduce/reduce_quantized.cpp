/*
 * Reduces the middle axis of a dense A x B x C block of 8-bit quantized values to A x C by
 * minimum, maximum or mean. quantized_kernel_takes tells which dtype, mode and axis length are
 * accepted, and reduce_quantized relies on that answer having been true. The dtype then picks a
 * lane policy, S8 or U8, and a mean also gets a rounding object that turns 32-bit sums into output
 * bytes. Both loops scan B values horizontally when C is 1 and otherwise go down the rows 16
 * columns at a time.
 */
#include <cmath>
#include <cstdint>

#include "arm_common/neon.h"
#include "arm_common/reduce.h"
#include "fallback/reduce_model.h"

namespace dnn {
namespace arm_common {

namespace {

using Mode = param::Reduce::Mode;

// Longest axes whose 32-bit sums stay exact: |sum| <= 128 B for
// QuantizedS8, sum <= 255 B (and z B <= sum's bound) for Quantized8Asymm.
constexpr size_t kLongestS8Mean = 16777215;
// 255 * 8421504 = 2147483520 still fits in int32_t, whose top is 2147483647; one more element
// could add 255 and pass it.
constexpr size_t kLongestQ8AMean = 8421504;

// Four 4-lane sums of 16 consecutive columns.
struct Sums16 {
    int32x4_t v[4];
};

// Lane policy for signed bytes. min_max and mean are written once against these names, so S8 and
// U8 must keep matching members.
struct S8 {
    using T = int8_t;
    using V = int8x16_t;
    static constexpr T kLowest = INT8_MIN, kHighest = INT8_MAX;
    static V load(const T* p) { return vld1q_s8(p); }
    static V dup(T x) { return vdupq_n_s8(x); }
    static V max(V a, V b) { return vmaxq_s8(a, b); }
    static V min(V a, V b) { return vminq_s8(a, b); }
    static T max_lane(V a) { return vmaxvq_s8(a); }
    static T min_lane(V a) { return vminvq_s8(a); }
    static void store(T* p, V v) { vst1q_s8(p, v); }
    // sign-extended pairs, then into 32 bits
    static int32_t row_sum(const T* s, size_t B, size_t* done) {
        int32x4_t acc = vdupq_n_s32(0);
        size_t k = 0;
        // Pairs are first added into 16 bits, at most 256 in magnitude, so that step cannot
        // overflow. Bytes past the last full 16 are left to the caller, which resumes at *done.
        for (; k + 16 <= B; k += 16) acc = vpadalq_s16(acc, vpaddlq_s8(vld1q_s8(s + k)));
        *done = k;
        return vaddvq_s32(acc);
    }
    // Widens in column order, so lane i of a.v[g] holds the sum of column 4 g + i.
    static void add_row(Sums16& a, const T* p) {
        int8x16_t x = vld1q_s8(p);
        int16x8_t lo = vmovl_s8(vget_low_s8(x)), hi = vmovl_s8(vget_high_s8(x));
        a.v[0] = vaddw_s16(a.v[0], vget_low_s16(lo));
        a.v[1] = vaddw_s16(a.v[1], vget_high_s16(lo));
        a.v[2] = vaddw_s16(a.v[2], vget_low_s16(hi));
        a.v[3] = vaddw_s16(a.v[3], vget_high_s16(hi));
    }
};

struct U8 {
    using T = uint8_t;
    using V = uint8x16_t;
    static constexpr T kLowest = 0, kHighest = UINT8_MAX;
    static V load(const T* p) { return vld1q_u8(p); }
    static V dup(T x) { return vdupq_n_u8(x); }
    static V max(V a, V b) { return vmaxq_u8(a, b); }
    static V min(V a, V b) { return vminq_u8(a, b); }
    static T max_lane(V a) { return vmaxvq_u8(a); }
    static T min_lane(V a) { return vminvq_u8(a); }
    static void store(T* p, V v) { vst1q_u8(p, v); }
    static int32_t row_sum(const T* s, size_t B, size_t* done) {
        uint32x4_t acc = vdupq_n_u32(0);
        size_t k = 0;
        for (; k + 16 <= B; k += 16) acc = vpadalq_u16(acc, vpaddlq_u8(vld1q_u8(s + k)));
        *done = k;
        return static_cast<int32_t>(vaddvq_u32(acc));
    }
    static void add_row(Sums16& a, const T* p) {
        uint8x16_t x = vld1q_u8(p);
        uint16x8_t lo = vmovl_u8(vget_low_u8(x)), hi = vmovl_u8(vget_high_u8(x));
        // Sums16 is signed for both policies, so the unsigned add goes through reinterpretation;
        // the bits agree while sums stay below 2^31.
        auto add = [](int32x4_t acc, uint16x4_t h) {
            return vreinterpretq_s32_u32(vaddw_u16(vreinterpretq_u32_s32(acc), h));
        };
        a.v[0] = add(a.v[0], vget_low_u16(lo));
        a.v[1] = add(a.v[1], vget_high_u16(lo));
        a.v[2] = add(a.v[2], vget_low_u16(hi));
        a.v[3] = add(a.v[3], vget_high_u16(hi));
    }
};

// QuantizedS8: round(s * r) half away from zero, saturated.
struct S8Mean {
    float r;
    int8_t scalar(int32_t sum) const {
        // Clamped while still a float, because casting an out-of-range float to int8_t is
        // undefined. With r = 0.5 a sum of -5 gives -2.5 and rounds to -3.
        float q = std::round(static_cast<float>(sum) * r);
        return static_cast<int8_t>(q < -128.f ? -128.f : q > 127.f ? 127.f : q);
    }
    void store(const Sums16& a, int8_t* d) const {
        float32x4_t vr = vdupq_n_f32(r);
        int32x4_t q[4];
        // vcvtaq rounds ties away from zero as std::round does, and the saturating narrowings
        // below stand in for the scalar clamp, so both paths give the same byte.
        for (int i = 0; i < 4; ++i) q[i] = vcvtaq_s32_f32(vmulq_f32(vcvtq_f32_s32(a.v[i]), vr));
        int16x8_t lo = vcombine_s16(vqmovn_s32(q[0]), vqmovn_s32(q[1]));
        int16x8_t hi = vcombine_s16(vqmovn_s32(q[2]), vqmovn_s32(q[3]));
        vst1q_s8(d, vcombine_s8(vqmovn_s16(lo), vqmovn_s16(hi)));
    }
};

// Quantized8Asymm: s = sum - z B, then round(s * r) + z toward zero.
struct Q8AMean {
    float r;
    int32_t zB;
    float z;
    uint8_t scalar(int32_t sum) const {
        // The bias is removed in integers, before the float conversion. For B = 4, r = 0.25 and z
        // = 128, a sum of 500 gives -12, then -3, then 125.
        float q = std::round(static_cast<float>(sum - zB) * r) + z;
        return static_cast<uint8_t>(q < 0.f ? 0.f : q > 255.f ? 255.f : q);
    }
    void store(const Sums16& a, uint8_t* d) const {
        float32x4_t vr = vdupq_n_f32(r), vz = vdupq_n_f32(z);
        int32x4_t vzb = vdupq_n_s32(zB);
        uint16x4_t q[4];
        for (int i = 0; i < 4; ++i) {
            float32x4_t f = vmulq_f32(vcvtq_f32_s32(vsubq_s32(a.v[i], vzb)), vr);
            // Rounds before adding z, in the same order as scalar; vqmovun clamps negatives to 0
            // and the later vqmovn caps at 255.
            q[i] = vqmovun_s32(vcvtq_s32_f32(vaddq_f32(vrndaq_f32(f), vz)));
        }
        uint16x8_t lo = vcombine_u16(q[0], q[1]), hi = vcombine_u16(q[2], q[3]);
        vst1q_u8(d, vcombine_u8(vqmovn_u16(lo), vqmovn_u16(hi)));
    }
};

// Folds from a neutral start value, so B must be at least 1; an empty axis would write the start
// itself.
template <class Q, bool kMax>
void min_max(const typename Q::T* src, typename Q::T* dst, size_t A, size_t B, size_t C) {
    using T = typename Q::T;
    const T start = kMax ? Q::kLowest : Q::kHighest;
    auto pick = [](T a, T b) { return kMax ? (b > a ? b : a) : (b < a ? b : a); };
    auto vpick = [](typename Q::V a, typename Q::V b) { return kMax ? Q::max(a, b) : Q::min(a, b); };
    for (size_t a = 0; a < A; ++a) {
        const T* s = src + a * B * C;
        if (C == 1) {
            typename Q::V acc = Q::dup(start);
            size_t k = 0;
            for (; k + 16 <= B; k += 16) acc = vpick(acc, Q::load(s + k));
            T v = kMax ? Q::max_lane(acc) : Q::min_lane(acc);
            for (; k < B; ++k) v = pick(v, s[k]);
            dst[a] = v;
            continue;
        }
        T* d = dst + a * C;
        size_t c = 0;
        // Each block of 16 columns goes through all B rows before it is stored once. C = 35 takes
        // blocks at 0 and 16 and leaves columns 32 to 34 to the scalar loop.
        for (; c + 16 <= C; c += 16) {
            typename Q::V acc = Q::dup(start);
            for (size_t b = 0; b < B; ++b) acc = vpick(acc, Q::load(s + b * C + c));
            Q::store(d + c, acc);
        }
        for (; c < C; ++c) {
            T v = start;
            for (size_t b = 0; b < B; ++b) v = pick(v, s[b * C + c]);
            d[c] = v;
        }
    }
}

// Sums stay exact in int32_t and m is applied once per output, which holds only for B within the
// limits above.
template <class Q, class Mean>
void mean(const typename Q::T* src, typename Q::T* dst, size_t A, size_t B, size_t C,
          const Mean& m) {
    using T = typename Q::T;
    for (size_t a = 0; a < A; ++a) {
        const T* s = src + a * B * C;
        if (C == 1) {
            size_t k;
            int32_t sum = Q::row_sum(s, B, &k);
            // row_sum set k to the first byte it did not add: for B = 20 that is 16, leaving four
            // bytes.
            for (; k < B; ++k) sum += s[k];
            dst[a] = m.scalar(sum);
            continue;
        }
        T* d = dst + a * C;
        size_t c = 0;
        for (; c + 16 <= C; c += 16) {
            Sums16 acc{{vdupq_n_s32(0), vdupq_n_s32(0), vdupq_n_s32(0), vdupq_n_s32(0)}};
            for (size_t b = 0; b < B; ++b) Q::add_row(acc, s + b * C + c);
            m.store(acc, d + c);
        }
        for (; c < C; ++c) {
            int32_t sum = 0;
            for (size_t b = 0; b < B; ++b) sum += s[b * C + c];
            d[c] = m.scalar(sum);
        }
    }
}

template <class Q>
void min_max_by_mode(Mode mode, const void* src, void* dst, size_t A, size_t B, size_t C) {
    using T = typename Q::T;
    auto s = static_cast<const T*>(src);
    auto d = static_cast<T*>(dst);
    // Whatever is not MAX is treated as MIN, so other modes must be ruled out earlier.
    if (mode == Mode::MAX) return min_max<Q, true>(s, d, A, B, C);
    min_max<Q, false>(s, d, A, B, C);
}

}  // namespace

bool quantized_kernel_takes(DType dtype, Mode mode, size_t B) {
    DTypeEnum e = dtype.enumv();
    bool s8 = e == DTypeEnum::QuantizedS8, q8a = e == DTypeEnum::Quantized8Asymm;
    if (!(s8 || q8a) || B == 0) return false;
    if (mode == Mode::MIN || mode == Mode::MAX) return true;
    // Only the mean has a length limit, since minimum and maximum never leave 8 bits.
    return mode == Mode::MEAN && B <= (s8 ? kLongestS8Mean : kLongestQ8AMean);
}

void reduce_quantized(Mode mode, DType dtype, const void* src, void* dst, size_t A, size_t B,
                      size_t C) {
    bool s8 = dtype.enumv() == DTypeEnum::QuantizedS8;
    if (mode != Mode::MEAN)
        return s8 ? min_max_by_mode<S8>(mode, src, dst, A, B, C)
                  : min_max_by_mode<U8>(mode, src, dst, A, B, C);
    float r = fallback::reduce_model::mean_factor(B);
    if (s8)
        return mean<S8>(static_cast<const int8_t*>(src), static_cast<int8_t*>(dst), A, B, C,
                        S8Mean{r});
    // From here the dtype is taken to be Quantized8Asymm. With a zero point in 0..255, z * B fits
    // in int32_t under the same length limit as the sum.
    int32_t z = dtype.param<dtype::Quantized8Asymm>().zero_point;
    mean<U8>(static_cast<const uint8_t*>(src), static_cast<uint8_t*>(dst), A, B, C,
             Q8AMean{r, z * static_cast<int32_t>(B), static_cast<float>(z)});
}

}  // namespace arm_common
}  // namespace dnn
