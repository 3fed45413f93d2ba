// The affine warp of 8-bit one-channel NHWC images (bilinear, REPLICATE),
// its remap tile worker, and the perspective-warp routing.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "arm_common/image.h"
#include "dnn/errors.h"
#include "dnn/handle.h"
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

int16_t sat_s16(int64_t v) {
    return static_cast<int16_t>(std::min<int64_t>(INT16_MAX, std::max<int64_t>(INT16_MIN, v)));
}

// round(v) to nearest even, clamped so that no conversion overflows; the
// clamp only touches coordinates that saturate the int16 map anyway.
int64_t round_clamped(double v) {
    const double lim = 4.0e15;
    if (!(v > -lim)) return static_cast<int64_t>(-lim);
    if (v > lim) return static_cast<int64_t>(lim);
    return static_cast<int64_t>(std::nearbyint(v));
}

uint8_t sat_u8(int32_t v) { return static_cast<uint8_t>(std::min(255, std::max(0, v))); }

struct WarpAffineTask {
    TensorRef src, dst;
    const float* mat;
    float border_value;
    size_t tiles;  // per image
    WarpTile tile;
    size_t tiles_x;

    void operator()(size_t t, size_t) const {
        size_t i = t / tiles, k = t - i * tiles;
        size_t H = dst.layout.shape[1], W = dst.layout.shape[2];
        size_t y0 = (k / tiles_x) * tile.bh, x0 = (k % tiles_x) * tile.bw;
        size_t bh = std::min(H - y0, tile.bh), bw = std::min(W - x0, tile.bw);
        const float* M = mat + i * 6;
        std::vector<int64_t> adelta(W), bdelta(W);
        for (size_t x = 0; x < W; ++x) {
            adelta[x] = round_clamped(static_cast<double>(M[0]) * x * (1 << kAbBits));
            bdelta[x] = round_clamped(static_cast<double>(M[3]) * x * (1 << kAbBits));
        }
        int16_t xy[kTilePixels * 2];
        uint16_t alpha[kTilePixels];
        const int64_t half = 1 << (kAbBits - kTabBits - 1);  // 16
        for (size_t yy = 0; yy < bh; ++yy) {
            double y = static_cast<double>(y0 + yy);
            int64_t X0 = round_clamped(std::fma(double(M[1]), y, double(M[2])) * (1 << kAbBits));
            int64_t Y0 = round_clamped(std::fma(double(M[4]), y, double(M[5])) * (1 << kAbBits));
            int16_t* xyr = xy + yy * bw * 2;
            uint16_t* ar = alpha + yy * bw;
            for (size_t xx = 0; xx < bw; ++xx) {
                int64_t X = X0 + adelta[x0 + xx] + half;
                int64_t Y = Y0 + bdelta[x0 + xx] + half;
                xyr[xx * 2] = sat_s16(X >> kAbBits);
                xyr[xx * 2 + 1] = sat_s16(Y >> kAbBits);
                ar[xx] = static_cast<uint16_t>((((Y >> kTabBits) & 31) << kTabBits) |
                                               ((X >> kTabBits) & 31));
            }
        }
        PlaneView<uint8_t> s = image_view<uint8_t>(src, i);
        PlaneView<uint8_t> d = image_view<uint8_t>(dst, i);
        PlaneView<uint8_t> dt(bh, bw, d.channels(), d.step, d.data, y0 * d.step + x0 * d.channels());
        PlaneView<int16_t> xyv(bh, bw, 2, bw * 2, xy);
        PlaneView<uint16_t> av(bh, bw, 1, bw, alpha);
        uint8_t bv = static_cast<uint8_t>(static_cast<int>(border_value));
        uint8_t border[3] = {bv, bv, bv};
        cv_warp_remap_tile(s, dt, xyv, av, border);
    }
};

}  // namespace

WarpTile warp_affine_tile(size_t h, size_t w) {
    size_t hm = std::min<size_t>(h, 32);
    size_t bw = hm ? std::min(w, kTilePixels / hm) : 0;
    size_t bh = bw ? std::min(h, kTilePixels / bw) : 0;
    return {bw, bh};
}

void cv_warp_remap_tile(const PlaneView<uint8_t>& src, const PlaneView<uint8_t>& dst,
                        const PlaneView<int16_t>& xy, const PlaneView<uint16_t>& alpha,
                        const uint8_t*) {
    const int16_t* tab = static_cast<const int16_t*>(
            fallback::get_interpolation_table(param::Remap::InterpolationMode::LINEAR, true));
    const int rows = static_cast<int>(dst.rows()), cols = static_cast<int>(dst.cols());
    if (rows == 0 || cols == 0) return;
    const int bc = std::min(cols, 16384 / std::min(rows, 128));
    const int br = std::min(rows, 16384 / bc);
    std::vector<uint16_t> abuf(static_cast<size_t>(br) * bc, 0);
    const unsigned width1 = static_cast<unsigned>(std::max<int>(int(src.cols()) - 1, 0));
    const unsigned height1 = static_cast<unsigned>(std::max<int>(int(src.rows()) - 1, 0));
    const int sw = static_cast<int>(src.cols()), sh = static_cast<int>(src.rows());
    for (int by = 0; by < rows; by += br) {
        for (int bx = 0; bx < cols; bx += bc) {
            int bh = std::min(br, rows - by), bw = std::min(bc, cols - bx);
            for (int y = 0; y < bh; ++y) {
                const uint16_t* a = alpha.ptr(size_t(by + y)) + bx;
                uint16_t* o = abuf.data() + size_t(y) * bw;
                for (int x = 0; x < bw; ++x) o[x] = a[x] & 0x3FF;
            }
            for (int y = 0; y < bh; ++y) {
                const int16_t* m = xy.ptr(size_t(by + y)) + size_t(bx) * 2;
                const uint16_t* a = abuf.data() + size_t(y) * bw;
                uint8_t* d = dst.ptr(size_t(by + y)) + bx;
                int x = 0;
                while (x < bw) {
                    // a run of pixels whose four neighbours lie inside
                    for (; x < bw; ++x) {
                        int sx = m[x * 2], sy = m[x * 2 + 1];
                        if (!(unsigned(sx) < width1 && unsigned(sy) < height1)) break;
                        const int16_t* w = tab + a[x] * 4;
                        const uint8_t* p = src.ptr(size_t(sy)) + sx;
                        const uint8_t* q = p + src.step;
                        d[x] = sat_u8((w[0] * p[0] + w[1] * p[1] + w[2] * q[0] + w[3] * q[1] +
                                       16384) >> 15);
                    }
                    // a run of border pixels, replicated
                    for (; x < bw; ++x) {
                        int sx = m[x * 2], sy = m[x * 2 + 1];
                        if (unsigned(sx) < width1 && unsigned(sy) < height1) break;
                        const int16_t* w = tab + a[x] * 4;
                        int x0 = std::min(std::max(sx, 0), sw - 1);
                        int x1 = std::min(std::max(sx + 1, 0), sw - 1);
                        int y0 = std::min(std::max(sy, 0), sh - 1);
                        int y1 = std::min(std::max(sy + 1, 0), sh - 1);
                        const uint8_t* r0 = src.ptr(size_t(y0));
                        const uint8_t* r1 = src.ptr(size_t(y1));
                        d[x] = sat_u8((w[0] * r0[x0] + w[1] * r0[x1] + w[2] * r1[x0] +
                                       w[3] * r1[x1] + 16384) >> 15);
                    }
                }
            }
        }
    }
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
    bool modes_in_range = static_cast<uint32_t>(bm) <= 4;
    DType dd = dst.layout.dtype;
    if (dd.enumv() != DTypeEnum::Uint8 && dd.enumv() != DTypeEnum::Float32)
        dnn_throw("Unsupported datatype of WarpAffine optr.");
    if (!modes_in_range) dnn_assert(0, "unsupport border mode for cv");
    bool built = dd.enumv() == DTypeEnum::Uint8 && param().imode == IMode::LINEAR &&
                 bm == BMode::REPLICATE && C == 1;
    // the combinations without a NEON kernel go to the portable warp
    if (!built) return fallback::WarpAffineImpl::exec(src, mat, dst, workspace);
    // the kernel addresses both images through their row stride only
    dnn_assert(src.layout.is_contiguous() && dst.layout.is_contiguous(), "%s",
               warp_affine_layouts_message(src.layout, mat.layout, dst.layout).c_str());
    size_t tiles_x = (W + tile.bw - 1) / tile.bw, tiles_y = (H + tile.bh - 1) / tile.bh;
    WarpAffineTask task{src, dst, mptr, param().border_value, tiles_x * tiles_y, tile, tiles_x};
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
    // The NHWC 1-3 channel Float32 / Uint8 images belong to the warp kernels
    // of another level; without them the portable warp answers every case.
    fallback::WarpPerspectiveImpl::exec(src, mat, mat_idx, dst, workspace);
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
