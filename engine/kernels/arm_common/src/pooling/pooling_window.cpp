/*
 * Pools one plane at a time, giving each output the maximum or average of a K by K window. The
 * entry points at the end pick an Op for the element type and mode, pool_plane_by_stride turns the
 * stride into a template argument, and pool_plane walks the output rows. In each row, outputs
 * whose windows lie inside the image sideways are computed a vector at a time when there are
 * enough of them, and the rest one by one. Both routes fold the same elements in the same order
 * through the Op, so an output does not depend on which route produced it.
 */
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "pooling_window.h"

namespace dnn {
namespace arm_common {
namespace pooling {

namespace {

// Each lane of a vector is one output, so that every lane walks its own
// window in the portable order (rows, then columns, inside positions only).
// An Op gives: T, kLanes; the vector accumulator (start, load / load_even,
// add, finish) and the scalar one (sstart, sadd, sfinish) for the outputs
// whose window crosses a side of the image.

struct F32Max {
    using T = float;
    using Tap = int32x4_t;
    using Acc = int32x4_t;
    using Sum = int32_t;
    static constexpr int64_t kLanes = 4;
    // Starting at the key of -FLT_MAX keeps the accumulator above every NaN key and above the key
    // of -inf, so a window of nothing but those yields -FLT_MAX.
    Acc start() const { return vdupq_n_s32(kLowestKey); }
    static Tap load(const T* p) { return max_key(vld1q_f32(p)); }
    // Reads eight floats and keeps elements 0, 2, 4 and 6, which are the same window position of
    // four neighbouring outputs at stride 2.
    static Tap load_even(const T* p) { return max_key(vld2q_f32(p).val[0]); }
    static Acc add(Acc a, Tap x) { return vmaxq_s32(a, x); }
    void finish(Acc a, int64_t, T* out) const { vst1q_f32(out, from_max_key(a)); }
    Sum sstart() const { return kLowestKey; }
    static Sum sadd(Sum a, T x) { return std::max(a, max_key(x)); }
    T sfinish(Sum a, int64_t) const { return from_max_key(a); }
};

struct F32Average {
    using T = float;
    using Tap = float32x4_t;
    using Acc = float32x4_t;
    using Sum = float;
    static constexpr int64_t kLanes = 4;
    // K * K even when the window is clipped: with K = 3, a corner window with four inside elements
    // summing to 36 gives 36 / 9 = 4.
    float area;
    Acc start() const { return vdupq_n_f32(0.f); }
    static Tap load(const T* p) { return vld1q_f32(p); }
    static Tap load_even(const T* p) { return vld2q_f32(p).val[0]; }
    static Acc add(Acc a, Tap x) { return vaddq_f32(a, x); }
    // a true division, as the portable kernel divides
    void finish(Acc a, int64_t, T* out) const { vst1q_f32(out, vdivq_f32(a, vdupq_n_f32(area))); }
    Sum sstart() const { return 0.f; }
    static Sum sadd(Sum a, T x) { return a + x; }
    T sfinish(Sum a, int64_t) const { return a / area; }
};

struct S8Max {
    using T = int8_t;
    using Tap = int8x16_t;
    using Acc = int8x16_t;
    using Sum = int8_t;
    static constexpr int64_t kLanes = 16;
    Acc start() const { return vdupq_n_s8(INT8_MIN); }
    static Tap load(const T* p) { return vld1q_s8(p); }
    static Tap load_even(const T* p) { return vld2q_s8(p).val[0]; }
    static Acc add(Acc a, Tap x) { return vmaxq_s8(a, x); }
    void finish(Acc a, int64_t, T* out) const { vst1q_s8(out, a); }
    Sum sstart() const { return INT8_MIN; }
    static Sum sadd(Sum a, T x) { return x > a ? x : a; }
    T sfinish(Sum a, int64_t) const { return a; }
};

struct U8Max {
    using T = uint8_t;
    using Tap = uint8x16_t;
    using Acc = uint8x16_t;
    using Sum = uint8_t;
    static constexpr int64_t kLanes = 16;
    Acc start() const { return vdupq_n_u8(0); }
    static Tap load(const T* p) { return vld1q_u8(p); }
    static Tap load_even(const T* p) { return vld2q_u8(p).val[0]; }
    static Acc add(Acc a, Tap x) { return vmaxq_u8(a, x); }
    void finish(Acc a, int64_t, T* out) const { vst1q_u8(out, a); }
    Sum sstart() const { return 0; }
    static Sum sadd(Sum a, T x) { return x > a ? x : a; }
    T sfinish(Sum a, int64_t) const { return a; }
};

// 16-bit lane sums: at most 25 elements of 8 bits each.
inline float32x4_t quotient(int32x4_t sum, float32x4_t area) {
    return vdivq_f32(vcvtq_f32_s32(sum), area);
}

// Half away from zero, then saturated, as the portable rounding.
inline int32_t round_clamped(float v, int32_t lo, int32_t hi) {
    // std::round takes -2.5 to -3. The negated test below also sends a NaN to lo, so the final
    // cast only sees values between lo and hi.
    float r = std::round(v);
    if (!(r >= static_cast<float>(lo))) return lo;
    if (r >= static_cast<float>(hi)) return hi;
    return static_cast<int32_t>(r);
}

// Sums build up in 16-bit lanes, which hold 256 elements at the extreme (256 * -128 = -32768), so
// K must not exceed 16. Only finish widens to 32 bits for the division.
struct QS8Average {
    using T = int8_t;
    using Tap = int8x16_t;
    using Acc = int16x8x2_t;
    using Sum = int32_t;
    static constexpr int64_t kLanes = 16;
    float area;
    Acc start() const { return {{vdupq_n_s16(0), vdupq_n_s16(0)}}; }
    static Tap load(const T* p) { return vld1q_s8(p); }
    static Tap load_even(const T* p) { return vld2q_s8(p).val[0]; }
    static Acc add(Acc a, Tap x) {
        return {{vaddw_s8(a.val[0], vget_low_s8(x)), vaddw_s8(a.val[1], vget_high_s8(x))}};
    }
    void finish(Acc a, int64_t, T* out) const {
        float32x4_t va = vdupq_n_f32(area);
        int16x8_t h[2];
        for (int i = 0; i < 2; ++i) {
            // vcvtaq rounds ties away from zero, like std::round in the scalar path; the two
            // saturating narrowings then have the effect of round_clamped.
            int32x4_t lo = vcvtaq_s32_f32(quotient(vmovl_s16(vget_low_s16(a.val[i])), va));
            int32x4_t hi = vcvtaq_s32_f32(quotient(vmovl_s16(vget_high_s16(a.val[i])), va));
            h[i] = vcombine_s16(vqmovn_s32(lo), vqmovn_s32(hi));
        }
        vst1q_s8(out, vcombine_s8(vqmovn_s16(h[0]), vqmovn_s16(h[1])));
    }
    Sum sstart() const { return 0; }
    static Sum sadd(Sum a, T x) { return a + x; }
    T sfinish(Sum a, int64_t) const {
        return static_cast<T>(round_clamped(static_cast<float>(a) / area, INT8_MIN, INT8_MAX));
    }
};

// The lanes hold only the inside elements; the share of the padding is a constant for the whole
// window and is added once, at the end.
struct Q8AAverage {
    using T = uint8_t;
    using Tap = uint8x16_t;
    using Acc = uint16x8x2_t;
    using Sum = int32_t;
    static constexpr int64_t kLanes = 16;
    float area;
    int32_t area_count, zero_point;
    Acc start() const { return {{vdupq_n_u16(0), vdupq_n_u16(0)}}; }
    static Tap load(const T* p) { return vld1q_u8(p); }
    static Tap load_even(const T* p) { return vld2q_u8(p).val[0]; }
    static Acc add(Acc a, Tap x) {
        return {{vaddw_u8(a.val[0], vget_low_u8(x)), vaddw_u8(a.val[1], vget_high_u8(x))}};
    }
    // the positions outside the image count as the zero point
    int32_t padding_sum(int64_t inside) const {
        // With K = 3, four inside elements and a zero point of 128, the padding adds 128 * (9 - 4)
        // = 640 to the sum.
        return zero_point * (area_count - static_cast<int32_t>(inside));
    }
    void finish(Acc a, int64_t inside, T* out) const {
        float32x4_t va = vdupq_n_f32(area);
        int32x4_t pad = vdupq_n_s32(padding_sum(inside));
        uint16x8_t h[2];
        for (int i = 0; i < 2; ++i) {
            // The padding is added after widening to 32 bits, so the 16-bit lanes need room for
            // the elements alone.
            int32x4_t lo = vaddq_s32(vreinterpretq_s32_u32(vmovl_u16(vget_low_u16(a.val[i]))), pad);
            int32x4_t hi = vaddq_s32(vreinterpretq_s32_u32(vmovl_u16(vget_high_u16(a.val[i]))), pad);
            h[i] = vcombine_u16(vqmovun_s32(vcvtaq_s32_f32(quotient(lo, va))),
                                vqmovun_s32(vcvtaq_s32_f32(quotient(hi, va))));
        }
        vst1q_u8(out, vcombine_u8(vqmovn_u16(h[0]), vqmovn_u16(h[1])));
    }
    Sum sstart() const { return 0; }
    static Sum sadd(Sum a, T x) { return a + x; }
    T sfinish(Sum a, int64_t inside) const {
        float v = static_cast<float>(a + padding_sum(inside)) / area;
        return static_cast<T>(round_clamped(v, 0, 255));
    }
};

// S is a compile-time constant so that the choice of load in the innermost loop costs nothing at
// run time.
template <int64_t S, class Op>
void pool_plane(const typename Op::T* src, typename Op::T* dst, const PlaneGeometry& g,
                const Op& op) {
    using T = typename Op::T;
    constexpr int64_t L = Op::kLanes;
    const int64_t K = g.K;
    // Vector outputs: every window column inside, and at stride 2 also the
    // column after the window, which the de-interleaving load reads.
    int64_t j_lo = (g.PW + S - 1) / S;
    // Column j * S - PW + K - 1, plus one more at stride 2, must stay below IW. For IW = 20, K =
    // 3, S = 2, PW = 1 and OW = 10, j_lo is 1, last is 17 and j_hi is 9: outputs 1 to 8 may use
    // vectors, while output 9 would read column 20.
    int64_t last = g.IW - K - (S - 1) + g.PW;  // largest j * S
    // The sign test is needed because division truncates towards zero: -1 / 2 + 1 would admit
    // output 0.
    int64_t j_hi = last >= 0 ? std::min(last / S + 1, g.OW) : 0;
    // With fewer than L such outputs, the overlapping last vector would begin before j_lo, so the
    // whole row goes to the scalar path.
    bool vectors = j_hi - j_lo >= L;
    for (int64_t i = 0; i < g.OH; ++i) {
        int64_t r0 = i * S - g.PH;
        // Rows are clipped to the image here for both paths, so vectors also serve the top and
        // bottom padding.
        int64_t rb = std::max<int64_t>(r0, 0), re = std::min(r0 + K, g.IH);
        T* out = dst + i * g.OW;
        // Handles any output by clipping its columns too, and passes the number of inside
        // positions to sfinish.
        auto scalar = [&](int64_t j) {
            int64_t c0 = j * S - g.PW;
            int64_t cb = std::max<int64_t>(c0, 0), ce = std::min(c0 + K, g.IW);
            typename Op::Sum acc = op.sstart();
            for (int64_t r = rb; r < re; ++r)
                for (int64_t c = cb; c < ce; ++c) acc = op.sadd(acc, src[r * g.IW + c]);
            out[j] = op.sfinish(acc, (re - rb) * (ce - cb));
        };
        // Computes outputs j to j + L - 1. It needs j_lo <= j and j + L <= j_hi, or the loads
        // would leave the row.
        auto vector = [&](int64_t j) {
            const T* base = src + (j * S - g.PW);
            typename Op::Acc acc = op.start();
            for (int64_t r = rb; r < re; ++r) {
                const T* p = base + r * g.IW;
                // Moving the load by one column moves all L windows together, so each lane adds
                // its elements in the scalar order, which float sums need to come out the same.
                for (int64_t fw = 0; fw < K; ++fw)
                    acc = op.add(acc, S == 1 ? Op::load(p + fw) : Op::load_even(p + fw));
            }
            // All K columns are inside for each lane, so one count of inside positions fits the
            // whole vector.
            op.finish(acc, (re - rb) * K, out + j);
        };
        int64_t j = 0;
        if (vectors) {
            for (; j < j_lo; ++j) scalar(j);
            // With L = 4, j_lo = 1 and j_hi = 8, the loop writes outputs 1 to 4, and the
            // overlapping vector then starts at 4 and writes 4 to 7.
            for (; j + L <= j_hi; j += L) vector(j);
            // the last vector overlaps the one before: the same outputs again
            if (j < j_hi) vector(j_hi - L), j = j_hi;
        }
        // Finishes the right edge, or does the entire row when no vectors were used.
        for (; j < g.OW; ++j) scalar(j);
    }
}

template <class Op>
void pool_plane_by_stride(const typename Op::T* src, typename Op::T* dst, const PlaneGeometry& g,
                          const Op& op) {
    // Any stride other than 1 runs as stride 2, so the caller must pass one of these two.
    if (g.S == 1) return pool_plane<1>(src, dst, g, op);
    pool_plane<2>(src, dst, g, op);
}

float area_of(const PlaneGeometry& g) { return static_cast<float>(g.K * g.K); }

}  // namespace

void pool_plane_f32(const float* src, float* dst, const PlaneGeometry& g, bool is_max) {
    if (is_max) return pool_plane_by_stride(src, dst, g, F32Max{});
    pool_plane_by_stride(src, dst, g, F32Average{area_of(g)});
}

void pool_plane_s8(const int8_t* src, int8_t* dst, const PlaneGeometry& g, bool is_max) {
    if (is_max) return pool_plane_by_stride(src, dst, g, S8Max{});
    pool_plane_by_stride(src, dst, g, QS8Average{area_of(g)});
}

// The zero point matters to the average only; the maximum skips positions outside the image.
void pool_plane_q8a(const uint8_t* src, uint8_t* dst, const PlaneGeometry& g, bool is_max,
                    uint8_t zero_point) {
    if (is_max) return pool_plane_by_stride(src, dst, g, U8Max{});
    pool_plane_by_stride(src, dst, g,
                         Q8AAverage{area_of(g), static_cast<int32_t>(g.K * g.K), zero_point});
}

}  // namespace pooling
}  // namespace arm_common
}  // namespace dnn
