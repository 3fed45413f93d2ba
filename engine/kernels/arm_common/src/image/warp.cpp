// The affine warp of 8-bit NHWC images of 1 to 3 channels (bilinear,
// every border mode but ISOLATED), the perspective warp of one-channel ones
// (bilinear, REPLICATE), their maps for the remap tile worker, and the
// routing of both.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "arm_common/image.h"
#include "dnn/errors.h"
#include "dnn/handle.h"
#include "dnn/tensor.h"
#include "fallback/image_common.h"
#include "fallback/interp_table.h"
#include "arm_common/neon.h"

namespace dnn {
namespace arm_common {

namespace {

using IMode = param::WarpAffine::InterpolationMode;
using BMode = param::WarpAffine::BorderMode;

constexpr int kAbBits = 10;  // map coordinates in 2^-10
constexpr int kTabBits = 5;  // sub-pixel positions kept
constexpr size_t kTilePixels = 4096;
constexpr size_t kPerspectivePixels = 1024;

}  // namespace

// Map of one tile row in 32-bit lanes: X = X0 + adelta + 16 and Y
// likewise, which the caller has bounded below 2^31. sx, sy saturated to
// int16 as the pair (sx, sy); alpha as ((Y >> 5) & 31) << 5 | ((X >> 5) & 31).
// A plain loop: the compiler vectorises it for the target's full vector
// width, which the 128-bit NEON form could not do on x86 (AVX2 there).
void map_row_narrow(int32_t X0, int32_t Y0, const int32_t* adelta, const int32_t* bdelta,
                    size_t bw, int16_t* __restrict xy, uint16_t* __restrict alpha) {
    for (size_t x = 0; x < bw; ++x) {
        const int32_t X = X0 + adelta[x], Y = Y0 + bdelta[x];
        const uint32_t sx = std::min(std::max(X >> kAbBits, -32768), 32767) & 0xFFFF;
        const uint32_t sy = std::min(std::max(Y >> kAbBits, -32768), 32767);
        // little endian: the pair as one word, which needs no lane shuffles
        const uint32_t pair = sx | sy << 16;
        std::memcpy(xy + x * 2, &pair, 4);
        alpha[x] = affine_alpha(X, Y);
    }
}

bool affine_rows_narrow(const float* M, size_t y0, size_t rows) {
    // the row terms, rounded fma(m, y, c), grow or shrink with y: the first
    // and last rows bound them all
    const int64_t lim = int64_t(1) << 30;
    for (size_t y : {y0, y0 + rows - 1}) {
        int64_t X0, Y0;
        fallback::affine_row_terms(M, y, &X0, &Y0);
        if (std::abs(X0) >= lim || std::abs(Y0) >= lim) return false;
    }
    return rows > 0;
}

namespace {

int16_t sat_s16(int64_t v) {
    return static_cast<int16_t>(std::min<int64_t>(INT16_MAX, std::max<int64_t>(INT16_MIN, v)));
}

// The column terms of an image with the +16 folded in: W a terms, then W
// b terms, and the same in 32 bits where every one is below 2^30. The
// tiles of a column band share them, so the first tile of an image that
// runs makes them (the matrix is read only when the task runs).
class AffineColumns {
public:
    static constexpr int64_t kNarrow = int64_t(1) << 30;

    AffineColumns(size_t n, size_t w)
            : m_width(w),
              m_wide(mul_overflow_checked(mul_overflow_checked(n, w), 2)),
              m_narrow(m_wide.size()),
              m_is_narrow(n),
              m_made(std::make_unique<std::atomic<bool>[]>(n)),
              m_making(std::make_unique<std::mutex[]>(n)) {}

    // The terms of image i under its matrix M, made on first use.
    void get(size_t i, const float* M, const int64_t** wide, const int32_t** narrow,
             bool* is_narrow) {
        // std::call_once would wake futex waiters, a system call, on every
        // first use; the tiles of a small crop are done in less
        if (!m_made[i].load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> lock(m_making[i]);
            if (!m_made[i].load(std::memory_order_relaxed)) {
                make(i, M);
                m_made[i].store(true, std::memory_order_release);
            }
        }
        *wide = m_wide.data() + i * 2 * m_width;
        *narrow = m_narrow.data() + i * 2 * m_width;
        *is_narrow = m_is_narrow[i] != 0;
    }

private:
    void make(size_t i, const float* M) {
        const size_t w = m_width;
        const int64_t half = fallback::warp_round_offset(IMode::LINEAR);  // 16
        int64_t* a = m_wide.data() + i * 2 * w;
        int64_t* b = a + w;
        int64_t amax = 0, bmax = 0;
        for (size_t x = 0; x < w; ++x) {
            fallback::affine_column_terms(M, x, &a[x], &b[x]);
            a[x] += half, b[x] += half;
            amax = std::max(amax, std::abs(a[x]));
            bmax = std::max(bmax, std::abs(b[x]));
        }
        m_is_narrow[i] = amax < kNarrow && bmax < kNarrow;
        for (size_t x = 0; m_is_narrow[i] && x < 2 * w; ++x)
            m_narrow[i * 2 * w + x] = static_cast<int32_t>(a[x]);
    }

    size_t m_width;
    std::vector<int64_t> m_wide;
    std::vector<int32_t> m_narrow;
    std::vector<uint8_t> m_is_narrow;
    std::unique_ptr<std::atomic<bool>[]> m_made;  // one of each per image
    std::unique_ptr<std::mutex[]> m_making;
};

struct WarpAffineTask {
    TensorRef src, dst;
    const float* mat;
    BMode bmode;
    uint8_t border[4];  // per channel
    size_t tiles;       // per image
    WarpTile tile;
    size_t tiles_x;
    // shared: a dispatcher may run the task after exec has returned
    std::shared_ptr<AffineColumns> columns;

    void operator()(size_t t, size_t) const {
        size_t i = t / tiles, k = t - i * tiles;
        size_t H = dst.layout.shape[1], W = dst.layout.shape[2];
        size_t y0 = (k / tiles_x) * tile.bh, x0 = (k % tiles_x) * tile.bw;
        size_t bh = std::min(H - y0, tile.bh), bw = std::min(W - x0, tile.bw);
        const float* M = mat + i * 6;
        const int64_t* wide;
        const int32_t* narrow32;
        bool narrow;
        columns->get(i, M, &wide, &narrow32, &narrow);
        const int64_t *adelta = wide + x0, *bdelta = wide + W + x0;
        const int32_t *adelta32 = narrow32 + x0, *bdelta32 = narrow32 + W + x0;
        PlaneView<uint8_t> s = image_view<uint8_t>(src, i);
        PlaneView<uint8_t> d = image_view<uint8_t>(dst, i);
        PlaneView<uint8_t> dt(bh, bw, d.channels(), d.step, d.data, y0 * d.step + x0 * d.channels());
        // one and three channels have direct forms; they decline what they cannot take
        auto direct = d.channels() == 1 ? cv_warp_affine_c1_tile
                      : d.channels() == 3 ? cv_warp_affine_c3_tile
                                          : nullptr;
        if (narrow && direct && direct(s, dt, M, y0, adelta32, bdelta32, border, bmode)) return;
        // rows whose sums all stay within 32 bits take the 32-bit steps
        const int64_t lim = AffineColumns::kNarrow;
        int16_t xy[kTilePixels * 2];
        uint16_t alpha[kTilePixels];
        for (size_t yy = 0; yy < bh; ++yy) {
            int64_t X0, Y0;
            fallback::affine_row_terms(M, y0 + yy, &X0, &Y0);
            int16_t* xyr = xy + yy * bw * 2;
            uint16_t* ar = alpha + yy * bw;
            size_t xx = 0;
            if (narrow && std::abs(X0) < lim && std::abs(Y0) < lim) {
                map_row_narrow(static_cast<int32_t>(X0), static_cast<int32_t>(Y0),
                               adelta32, bdelta32, bw, xyr, ar);
                xx = bw;
            }
            for (; xx < bw; ++xx) {
                int64_t X = X0 + adelta[xx];
                int64_t Y = Y0 + bdelta[xx];
                xyr[xx * 2] = sat_s16(X >> kAbBits);
                xyr[xx * 2 + 1] = sat_s16(Y >> kAbBits);
                ar[xx] = affine_alpha(X, Y);
            }
        }
        PlaneView<int16_t> xyv(bh, bw, 2, bw * 2, xy);
        PlaneView<uint16_t> av(bh, bw, 1, bw, alpha);
        cv_warp_remap_tile(s, dt, xyv, av, border, bmode);
    }
};

// round(v) to nearest even as an int, v first clamped to the int range;
// a NaN takes the upper end.
int32_t round_to_int(double v) {
    v = std::max(static_cast<double>(INT32_MIN), std::min(static_cast<double>(INT32_MAX), v));
    return static_cast<int32_t>(std::nearbyint(v));
}

#if defined(__aarch64__)
inline float64x2_t div_f64(float64x2_t a, float64x2_t b) { return vdivq_f64(a, b); }
#else
// SIMDe lacks the double division; lane by lane, which the compiler turns
// into one vector division.
inline float64x2_t div_f64(float64x2_t a, float64x2_t b) {
    double va[2], vb[2];
    vst1q_f64(va, a);
    vst1q_f64(vb, b);
    va[0] /= vb[0];
    va[1] /= vb[1];
    return vld1q_f64(va);
}
#endif

// Column x1 of a tile row of the perspective map (see the task below).
inline void perspective_pixel(double X0, double Y0, double W0, const double* M, size_t x,
                              int16_t* xy, uint16_t* alpha) {
    double x1 = static_cast<double>(x);
    double w = W0 + M[6] * x1;
    w = w != 0 ? (1 << kTabBits) / w : 0;
    int32_t X = round_to_int((X0 + M[0] * x1) * w);
    int32_t Y = round_to_int((Y0 + M[3] * x1) * w);
    xy[x * 2] = sat_s16(X >> kTabBits);
    xy[x * 2 + 1] = sat_s16(Y >> kTabBits);
    alpha[x] = static_cast<uint16_t>(((Y & 31) << kTabBits) | (X & 31));
}

// One tile row of the perspective map, eight columns per step in double
// lanes with the operations of perspective_pixel. When every product of a
// step lies within +-(2^31 - 1) the clamp has nothing to do, and adding
// 1.5 * 2^52 rounds to the nearest integer (ties to even) in the low
// 32 bits; any other step (NaN, far coordinates) is done per pixel.
void perspective_row(double X0, double Y0, double W0, const double* M, size_t bw, int16_t* xy,
                     uint16_t* alpha) {
    const float64x2_t x0 = vdupq_n_f64(X0), y0 = vdupq_n_f64(Y0), w0 = vdupq_n_f64(W0);
    const float64x2_t m0 = vdupq_n_f64(M[0]), m3 = vdupq_n_f64(M[3]), m6 = vdupq_n_f64(M[6]);
    const float64x2_t scale = vdupq_n_f64(1 << kTabBits), zero = vdupq_n_f64(0);
    const float64x2_t lim = vdupq_n_f64(INT32_MAX);
    const float64x2_t magic = vdupq_n_f64(6755399441055744.0);
    const int32x4_t slo = vdupq_n_s32(INT16_MIN), shi = vdupq_n_s32(INT16_MAX);
    const int32x4_t m31 = vdupq_n_s32(31), m16 = vdupq_n_s32(0xFFFF);
    const double first[2] = {0.0, 1.0};
    const float64x2_t step = vdupq_n_f64(2.0);
    size_t x = 0;
    for (; x + 8 <= bw; x += 8) {
        float64x2_t x1 = vaddq_f64(vld1q_f64(first), vdupq_n_f64(static_cast<double>(x)));
        uint64x2_t ok = vceqq_f64(zero, zero);
        int32x4_t Xs[4], Ys[4];
        for (int j = 0; j < 4; ++j, x1 = vaddq_f64(x1, step)) {
            float64x2_t w = vaddq_f64(w0, vmulq_f64(m6, x1));
            w = vbslq_f64(vceqq_f64(w, zero), zero, div_f64(scale, w));
            float64x2_t fx = vmulq_f64(vaddq_f64(x0, vmulq_f64(m0, x1)), w);
            float64x2_t fy = vmulq_f64(vaddq_f64(y0, vmulq_f64(m3, x1)), w);
            ok = vandq_u64(ok, vandq_u64(vcleq_f64(vabsq_f64(fx), lim),
                                         vcleq_f64(vabsq_f64(fy), lim)));
            Xs[j] = vreinterpretq_s32_f64(vaddq_f64(fx, magic));
            Ys[j] = vreinterpretq_s32_f64(vaddq_f64(fy, magic));
        }
        if ((vgetq_lane_u64(ok, 0) & vgetq_lane_u64(ok, 1)) != ~uint64_t(0)) {
            for (size_t k = x; k < x + 8; ++k) perspective_pixel(X0, Y0, W0, M, k, xy, alpha);
            continue;
        }
        uint16x8_t a[2];
        for (int h = 0; h < 2; ++h) {
            // the low halves of the 64-bit lanes
            int32x4_t X = vuzp1q_s32(Xs[2 * h], Xs[2 * h + 1]);
            int32x4_t Y = vuzp1q_s32(Ys[2 * h], Ys[2 * h + 1]);
            int32x4_t sx = vminq_s32(vmaxq_s32(vshrq_n_s32(X, kTabBits), slo), shi);
            int32x4_t sy = vminq_s32(vmaxq_s32(vshrq_n_s32(Y, kTabBits), slo), shi);
            // little endian: the low half of each lane is the first of the pair
            vst1q_s16(xy + (x + 4 * h) * 2,
                      vreinterpretq_s16_s32(vorrq_s32(vandq_s32(sx, m16), vshlq_n_s32(sy, 16))));
            a[h] = vreinterpretq_u16_s32(
                    vorrq_s32(vshlq_n_s32(vandq_s32(Y, m31), kTabBits), vandq_s32(X, m31)));
        }
        vst1q_u16(alpha + x, vuzp1q_u16(a[0], a[1]));
    }
    for (; x < bw; ++x) perspective_pixel(X0, Y0, W0, M, x, xy, alpha);
}

// One (image, tile) of the 8-bit one-channel perspective warp (bilinear,
// REPLICATE): the map in double precision, 2^-5 sub-pixel steps,
//   w = 32 / (W0 + m6 x1), or 0 where the divisor is 0,
//   X = round(clamp((X0 + m0 x1) w)), Y likewise,
// with X0, Y0, W0 taken at the tile's left column and x1 the offset from
// it, then the remap tile worker.
struct WarpPerspectiveTask {
    fallback::WarpPerspectiveKernParam p;
    size_t tiles;  // per image
    WarpTile tile;
    size_t tiles_x;

    void operator()(size_t t, size_t) const {
        size_t i = t / tiles, k = t - i * tiles;
        size_t s = fallback::warp_source_index(p, i);
        size_t y0 = (k / tiles_x) * tile.bh, x0 = (k % tiles_x) * tile.bw;
        size_t bh = std::min(p.oh - y0, tile.bh), bw = std::min(p.ow - x0, tile.bw);
        double M[9];
        for (int j = 0; j < 9; ++j) M[j] = static_cast<const float*>(p.mptr)[i * 9 + j];
        int16_t xy[kPerspectivePixels * 2];
        uint16_t alpha[kPerspectivePixels];
        const double x = static_cast<double>(x0);
        for (size_t yy = 0; yy < bh; ++yy) {
            double y = static_cast<double>(y0 + yy);
            double X0 = M[0] * x + M[1] * y + M[2];
            double Y0 = M[3] * x + M[4] * y + M[5];
            double W0 = M[6] * x + M[7] * y + M[8];
            perspective_row(X0, Y0, W0, M, bw, xy + yy * bw * 2, alpha + yy * bw);
        }
        const uint8_t* sp = static_cast<const uint8_t*>(p.sptr) + s * p.ih * p.iw;
        uint8_t* dp = static_cast<uint8_t*>(p.dptr) + i * p.oh * p.ow;
        PlaneView<uint8_t> sv(p.ih, p.iw, 1, p.iw, const_cast<uint8_t*>(sp));
        PlaneView<uint8_t> dt(bh, bw, 1, p.ow, dp, y0 * p.ow + x0);
        PlaneView<int16_t> xyv(bh, bw, 2, bw * 2, xy);
        PlaneView<uint16_t> av(bh, bw, 1, bw, alpha);
        uint8_t bv = fallback::warp_border_byte(p.border_value);
        uint8_t border[4] = {bv, bv, bv, bv};
        cv_warp_remap_tile(sv, dt, xyv, av, border);
    }
};

}  // namespace

WarpTile warp_perspective_tile(size_t h, size_t w) {
    size_t hm = std::min<size_t>(h, 16);
    size_t bw = hm ? std::min(w, kPerspectivePixels / hm) : 0;
    size_t bh = bw ? std::min(h, kPerspectivePixels / bw) : 0;
    return {bw, bh};
}

WarpTile warp_affine_tile(size_t h, size_t w) {
    size_t hm = std::min<size_t>(h, 32);
    size_t bw = hm ? std::min(w, kTilePixels / hm) : 0;
    size_t bh = bw ? std::min(h, kTilePixels / bw) : 0;
    return {bw, bh};
}

void WarpAffineImpl::exec(const TensorRef& src, const TensorRef& mat, const TensorRef& dst,
                          const Workspace& workspace) {
    check_forward_layouts(src.layout, mat.layout, dst.layout);
    size_t required_workspace_in_bytes = get_workspace_in_bytes(src.layout, mat.layout, dst.layout);
    dnn_assert(workspace.size >= required_workspace_in_bytes);
    const TensorLayout& s = src.layout;
    DType sd = s.dtype;
    bool image = param().format == param::WarpAffine::Format::NHWC && s.shape[3] >= 1 &&
                 s.shape[3] <= 3 && sd.valid() &&
                 (sd.enumv() == DTypeEnum::Float32 || sd.enumv() == DTypeEnum::Uint8) &&
                 static_cast<uint32_t>(param().imode) <= 4 && param().imode != IMode::AREA;
    if (!image) return fallback::WarpAffineImpl::exec(src, mat, dst, workspace);
    const size_t N = dst.layout.shape[0], H = dst.layout.shape[1], W = dst.layout.shape[2],
                 C = dst.layout.shape[3];
    WarpTile tile = warp_affine_tile(H, W);
    size_t divisor = std::min(tile.bw, tile.bh);
    dnn_assert(divisor > 0, "Impossible: internal error.");
    size_t ch = C;
    dnn_assert(ch == 1 || ch == 3 || ch == 2, "unsupported src channel: %zu, avaiable channel "
               "size: 1/2/3", ch);
    const float* mptr = mat.ptr<float>();
    BMode bm = param().border_mode;
    DType dd = dst.layout.dtype;
    if (dd.enumv() != DTypeEnum::Uint8 && dd.enumv() != DTypeEnum::Float32)
        dnn_throw("Unsupported datatype of WarpAffine optr.");
    // TRANSPARENT leaves the pixels it cannot sample; ISOLATED has no rule
    if (static_cast<uint32_t>(bm) > static_cast<uint32_t>(BMode::TRANSPARENT))
        dnn_assert(0, "unsupport border mode for cv");
    // NEAREST, Float32 and the modes without a rule: the portable warp
    bool built = dd.enumv() == DTypeEnum::Uint8 && param().imode == IMode::LINEAR;
    if (!built) return fallback::WarpAffineImpl::exec(src, mat, dst, workspace);
    // the kernel addresses both images through their row strides
    fallback::check_image_rows(src.layout, dst.layout);
    size_t tiles_x = (W + tile.bw - 1) / tile.bw, tiles_y = (H + tile.bh - 1) / tile.bh;
    uint8_t bv = fallback::warp_border_byte(param().border_value);
    WarpAffineTask task{src,  dst,     mptr, bm, {bv, bv, bv, bv}, tiles_x * tiles_y,
                        tile, tiles_x, std::make_shared<AffineColumns>(N, W)};
    fallback::dispatcher_of(handle())->dispatch(task, N * task.tiles);
}

void WarpPerspectiveImpl::exec(const TensorRef& src, const TensorRef& mat,
                               const TensorRef& mat_idx, const TensorRef& dst,
                               const Workspace& workspace) {
    check_forward_layouts(src.layout, mat.layout, mat_idx.layout, dst.layout);
    size_t required_workspace_in_bytes =
            get_workspace_in_bytes(src.layout, mat.layout, mat_idx.layout, dst.layout);
    dnn_assert(workspace.size >= required_workspace_in_bytes);
    uint32_t f = static_cast<uint32_t>(param().format);
    bool listed = f == 0 || f == 1 || f == 3 || f == 12 || f == 13 || f == 14;
    if (!listed) dnn_assert(!mat_idx.layout.ndim, "mat_idx not supported for current format");
    // One case of the NHWC 1-3 channel Float32 / Uint8 images has a kernel
    // here: 8-bit, one channel, bilinear, REPLICATE, non-empty images. The
    // portable warp answers every other case.
    const TensorLayout& s = src.layout;
    using PMode = param::WarpPerspective::InterpolationMode;
    using PBorder = param::WarpPerspective::BorderMode;
    bool built = param().format == param::WarpPerspective::Format::NHWC && s.ndim == 4 &&
                 s.shape[3] == 1 && s.dtype.valid() && s.dtype.enumv() == DTypeEnum::Uint8 &&
                 param().imode == PMode::LINEAR && param().bmode == PBorder::REPLICATE &&
                 s.shape[1] > 0 && s.shape[2] > 0;
    if (!built) return fallback::WarpPerspectiveImpl::exec(src, mat, mat_idx, dst, workspace);
    fallback::WarpPerspectiveKernParam p =
            make_param(src, mat, mat_idx, dst, workspace, DTypeEnum::Float32);
    if (p.n_mat == 0 || p.oh == 0 || p.ow == 0) return;
    WarpTile tile = warp_perspective_tile(p.oh, p.ow);
    size_t tiles_x = (p.ow + tile.bw - 1) / tile.bw, tiles_y = (p.oh + tile.bh - 1) / tile.bh;
    WarpPerspectiveTask task{p, tiles_x * tiles_y, tile, tiles_x};
    fallback::dispatcher_of(handle())->dispatch(task, p.n_mat * task.tiles);
}

void register_image_creators() {
    register_creator(OprKind::CvtColor, [](Handle* h) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<CvtColorImpl>(h);
    });
    register_creator(OprKind::Resize, [](Handle* h) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<ResizeImpl>(h);
    });
    register_creator(OprKind::WarpAffine, [](Handle* h) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<WarpAffineImpl>(h);
    });
    register_creator(OprKind::WarpPerspective, [](Handle* h) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<WarpPerspectiveImpl>(h);
    });
}

}  // namespace arm_common
}  // namespace dnn
