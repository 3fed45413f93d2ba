// The source positions of one perspective-warp tile, in double precision:
//   W = W0 + m6 j, s = K / W (0 where W is 0), X = (X0 + m0 j) s, Y likewise,
// with X0, Y0, W0 the row's values at the tile's left column and j the
// column within the tile. Four columns per step take lanes j, j + 1 by
// fused multiply-adds and lanes j + 2, j + 3 by adding 2 m to those; they
// round halves away from zero and a NaN to 0. The columns left over are
// fused from j and round to even (lrint), a NaN clamping to the top.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "arm_common/neon.h"
#include "arm_common/warp_perspective.h"

namespace dnn {
namespace aarch64 {

namespace {

constexpr double kLow = -2147483648.0, kHigh = 2147483647.0;
constexpr int kFractionBits = 5;

int16_t sat_s16(int32_t v) {
    return static_cast<int16_t>(std::min<int32_t>(INT16_MAX, std::max<int32_t>(INT16_MIN, v)));
}

// Row constants at the tile's left column.
struct RowStart {
    double X0, Y0, W0;
};

// One column, ties to even. std::min(kHigh, v) is kHigh for a NaN.
int32_t round_tail(double v) {
    v = std::max(kLow, std::min(kHigh, v));
    return static_cast<int32_t>(std::lrint(v));
}

void map_column(const double* M, const RowStart& r, double K, size_t j, int16_t* xy,
                uint16_t* fraction) {
    const double jd = static_cast<double>(j);
    double W = std::fma(M[6], jd, r.W0);
    double s = W != 0 ? K / W : 0;
    int32_t X = round_tail(std::fma(M[0], jd, r.X0) * s);
    int32_t Y = round_tail(std::fma(M[3], jd, r.Y0) * s);
    if (!fraction) {
        xy[2 * j] = sat_s16(X);
        xy[2 * j + 1] = sat_s16(Y);
        return;
    }
    xy[2 * j] = sat_s16(X >> kFractionBits);
    xy[2 * j + 1] = sat_s16(Y >> kFractionBits);
    fraction[j] = static_cast<uint16_t>((Y & 31) << kFractionBits | (X & 31));
}

// Lanes j .. j + 3 of the positions as int32, rounded away from zero.
// Clamping to the int32 range first and rounding, or rounding to int64
// and narrowing with saturation (FCVTAS, SQXTN), give the same integers;
// a NaN becomes 0.
inline int32x4_t round_quad(float64x2_t v01, float64x2_t v23) {
    return vyn_qmovn_cvtaq_s64_f64_x2(v01, v23);
}

struct Quad {
    int32x4_t X, Y;
};

inline Quad map_quad(const double* M, const RowStart& r, float64x2_t K, size_t j) {
    const double first[2] = {0.0, 1.0};
    float64x2_t jv = vaddq_f64(vdupq_n_f64(static_cast<double>(j)), vld1q_f64(first));
    float64x2_t w01 = vfmaq_f64(vdupq_n_f64(r.W0), vdupq_n_f64(M[6]), jv);
    float64x2_t x01 = vfmaq_f64(vdupq_n_f64(r.X0), vdupq_n_f64(M[0]), jv);
    float64x2_t y01 = vfmaq_f64(vdupq_n_f64(r.Y0), vdupq_n_f64(M[3]), jv);
    float64x2_t w23 = vaddq_f64(w01, vdupq_n_f64(2 * M[6]));
    float64x2_t x23 = vaddq_f64(x01, vdupq_n_f64(2 * M[0]));
    float64x2_t y23 = vaddq_f64(y01, vdupq_n_f64(2 * M[3]));
    const float64x2_t zero = vdupq_n_f64(0);
    float64x2_t s01 = vbslq_f64(vceqq_f64(w01, zero), zero, vdivq_f64(K, w01));
    float64x2_t s23 = vbslq_f64(vceqq_f64(w23, zero), zero, vdivq_f64(K, w23));
    Quad q;
    q.X = round_quad(vmulq_f64(x01, s01), vmulq_f64(x23, s23));
    q.Y = round_quad(vmulq_f64(y01, s01), vmulq_f64(y23, s23));
    return q;
}

// (sx, sy) saturated to int16 as the pairs of four pixels; the low half of
// each 32-bit lane is the first of the pair (both targets are little
// endian).
inline void store_pairs(int32x4_t sx, int32x4_t sy, int16_t* xy) {
    const int32x4_t lo = vdupq_n_s32(INT16_MIN), hi = vdupq_n_s32(INT16_MAX);
    sx = vminq_s32(vmaxq_s32(sx, lo), hi);
    sy = vminq_s32(vmaxq_s32(sy, lo), hi);
    int32x4_t packed = vorrq_s32(vandq_s32(sx, vdupq_n_s32(0xFFFF)), vshlq_n_s32(sy, 16));
    vst1q_s16(xy, vreinterpretq_s16_s32(packed));
}

void map_row(const double* M, const RowStart& r, double K, size_t bw, int16_t* xy,
             uint16_t* fraction) {
    const float64x2_t Kv = vdupq_n_f64(K);
    const int32x4_t m31 = vdupq_n_s32(31);
    size_t j = 0;
    for (; j + 4 <= bw; j += 4) {
        Quad q = map_quad(M, r, Kv, j);
        if (!fraction) {
            store_pairs(q.X, q.Y, xy + 2 * j);
            continue;
        }
        store_pairs(vshrq_n_s32(q.X, kFractionBits), vshrq_n_s32(q.Y, kFractionBits), xy + 2 * j);
        int32x4_t f = vorrq_s32(vshlq_n_s32(vandq_s32(q.Y, m31), kFractionBits),
                                vandq_s32(q.X, m31));
        vst1_u16(fraction + j, vqmovun_s32(f));
    }
    for (; j < bw; ++j) map_column(M, r, K, j, xy, fraction);
}

}  // namespace

void warp_perspective_tile_map(const float* m, const WarpPerspectiveTile& tile, double scale,
                               int16_t* xy, uint16_t* fraction) {
    double M[9];
    for (int k = 0; k < 9; ++k) M[k] = m[k];
    const double x0 = static_cast<double>(tile.x0);
    const double a = M[0] * x0, b = M[3] * x0, c = M[6] * x0;
    for (size_t row = 0; row < tile.bh; ++row) {
        const double y = static_cast<double>(tile.y0 + row);
        RowStart r{std::fma(M[1], y, a) + M[2], std::fma(M[4], y, b) + M[5],
                   std::fma(M[7], y, c) + M[8]};
        map_row(M, r, scale, tile.bw, xy + row * tile.bw * 2,
                fraction ? fraction + row * tile.bw : nullptr);
    }
}

}  // namespace aarch64
}  // namespace dnn
