// The AArch64 perspective-warp operator: routing, the tile planner, the
// tile tasks' frame and the instances of the dispatch table.
#include "arm_common/warp_perspective.h"

#include <algorithm>
#include <memory>
#include <type_traits>

#include "bilinear.h"
#include "dnn/errors.h"
#include "dnn/handle.h"
#include "fallback/image_common.h"

namespace dnn {
namespace aarch64 {

namespace {

using IMode = param::WarpPerspective::InterpolationMode;
using BMode = param::WarpPerspective::BorderMode;
using arm_common::PlaneView;
using arm_common::WarpTile;

constexpr size_t kTilePixels = 1024;
constexpr double kSubPixels = 32.0;  // 1/32-pixel positions of the table modes

const char* imode_name(IMode m) {
    switch (m) {
        case IMode::NEAREST: return "NEAREST";
        case IMode::LINEAR: return "LINEAR";
        case IMode::AREA: return "AREA";
        case IMode::CUBIC: return "CUBIC";
        case IMode::LANCZOS4: return "LANCZOS4";
    }
    return "UNKNOWN";
}

const char* bmode_name(BMode m) {
    switch (m) {
        case BMode::REPLICATE: return "REPLICATE";
        case BMode::REFLECT: return "REFLECT";
        case BMode::REFLECT_101: return "REFLECT_101";
        case BMode::WRAP: return "WRAP";
        case BMode::CONSTANT: return "CONSTANT";
        default: return "UNKNOWN";
    }
}

// What the frame hands the sampling step: the views and the tile's maps,
// which live in the task's frame.
template <typename T>
struct TileFrame {
    PlaneView<T> src, dst;  // the source image, the destination tile
    alignas(16) int16_t xy[kTilePixels * 2];
    alignas(16) uint16_t fraction[kTilePixels];
};

// Task i of the record: checks, views and maps (scale 32, with fractions).
template <typename T>
void run_frame(const WarpPerspectiveTileTask& r, size_t i, TileFrame<T>& f) {
    const size_t n = i / r.tiles_per_image, t = i % r.tiles_per_image;
    const TensorLayout &sl = r.src.layout, &dl = r.dst.layout;
    size_t src_id = n;
    if (r.mat_idx) {
        // a negative index widens to a huge one and fails
        src_id = static_cast<size_t>(static_cast<int64_t>(r.mat_idx[n]));
        size_t batch = sl.shape[0];
        dnn_assert_expr("src_id < src.layout.shape[0]", src_id < batch,
                        "mat_idx out of bound: mat_idx[%zu]=%zu src_batch=%zu", n, src_id, batch);
    }
    T* sp = r.src.ptr<T>();
    T* dp = r.dst.ptr<T>();
    const size_t IH = sl.shape[1], IW = sl.shape[2], C = sl.shape[3];
    const size_t sstep = static_cast<size_t>(sl.stride[1]);
    const size_t OH = dl.shape[1], OW = dl.shape[2];
    const size_t dstep = static_cast<size_t>(dl.stride[1]);
    WarpTile size = arm_common::warp_perspective_tile(OH, OW);
    size_t divisor = size.bw;
    dnn_assert(divisor > 0, "Impossible: internal error.");
    WarpPerspectiveTile tile = warp_perspective_tile_at(OH, OW, t);
    f.src = PlaneView<T>(IH, IW, C, sstep, sp + src_id * IH * sstep);
    f.dst = PlaneView<T>(tile.bh, tile.bw, C, dstep, dp + n * OH * dstep,
                         tile.y0 * dstep + tile.x0 * C);
    warp_perspective_tile_map(r.mat + n * 9, tile, kSubPixels, f.xy, f.fraction);
}

template <typename T, IMode imode, BMode bmode, size_t C>
void warp_perspective_tile_task(const WarpPerspectiveTileTask& r, size_t i) {
    static_assert(imode == IMode::LINEAR, "only the bilinear instances sample");
    TileFrame<T> f;
    run_frame(r, i, f);
    if constexpr (std::is_same<T, float>::value) {
        sample_bilinear_f32<C, bmode>(f.src, f.dst, f.xy, f.fraction, r.border_value);
    } else {
        const size_t bw = f.dst.cols(), bh = f.dst.rows();
        PlaneView<int16_t> xy(bh, bw, 2, bw * 2, f.xy);
        PlaneView<uint16_t> fraction(bh, bw, 1, bw, f.fraction);
        // the border as OpenCV's saturate_cast makes it: nearest, saturated
        uint8_t b = fallback::image_value<uint8_t>(r.border_value);
        const uint8_t border[4] = {b, b, b, b};
        arm_common::cv_warp_remap_tile(f.src, f.dst, xy, fraction, border, bmode);
    }
}

using TileFn = void (*)(const WarpPerspectiveTileTask&, size_t);

// The task object's callable: one heap record per exec, which the
// dispatcher's copies duplicate and destroy through the shared manager.
struct TileTaskCall {
    WarpPerspectiveTileTask record;
    TileFn instance;
    void operator()(size_t i, size_t) const { instance(record, i); }
};

template <typename T, BMode bmode>
TileFn linear_instance(size_t ch) {
    switch (ch) {
        case 1: return &warp_perspective_tile_task<T, IMode::LINEAR, bmode, 1>;
        case 2: return &warp_perspective_tile_task<T, IMode::LINEAR, bmode, 2>;
        default: return &warp_perspective_tile_task<T, IMode::LINEAR, bmode, 3>;
    }
}

// The dispatch table: 2 element types x NEAREST, LINEAR, CUBIC, LANCZOS4 x
// five border modes x 1-3 channels. Only bilinear REPLICATE and CONSTANT
// have a sampling rule; the others answer null and are refused.
template <typename T>
TileFn tile_instance(IMode imode, BMode bmode, size_t ch) {
    if (imode != IMode::LINEAR) return nullptr;
    if (bmode == BMode::REPLICATE) return linear_instance<T, BMode::REPLICATE>(ch);
    if (bmode == BMode::CONSTANT) return linear_instance<T, BMode::CONSTANT>(ch);
    return nullptr;
}

}  // namespace

size_t warp_perspective_tiles_per_image(size_t oh, size_t ow) {
    WarpTile s = arm_common::warp_perspective_tile(oh, ow);
    if (!s.bw || !s.bh) return 0;
    return ((oh + s.bh - 1) / s.bh) * ((ow + s.bw - 1) / s.bw);
}

WarpPerspectiveTile warp_perspective_tile_at(size_t oh, size_t ow, size_t t) {
    WarpTile s = arm_common::warp_perspective_tile(oh, ow);
    const size_t across = (ow + s.bw - 1) / s.bw;
    WarpPerspectiveTile tile;
    tile.x0 = (t % across) * s.bw;
    tile.y0 = (t / across) * s.bh;
    tile.bw = std::min(s.bw, ow - tile.x0);
    tile.bh = std::min(s.bh, oh - tile.y0);
    return tile;
}

void dispatch_warp_perspective_tiles(const TensorRef& src, const TensorRef& mat,
                                     const TensorRef& mat_idx, const TensorRef& dst,
                                     float border_value, BMode bmode, IMode imode,
                                     Handle* handle) {
    const TensorLayout& dl = dst.layout;
    const size_t OH = dl.shape[1], OW = dl.shape[2];
    WarpTile size = arm_common::warp_perspective_tile(OH, OW);
    size_t divisor = std::min(size.bw, size.bh);
    dnn_assert(divisor > 0, "Impossible: internal error.");
    size_t ch = dl.shape[3];
    dnn_assert(ch == 1 || ch == 3 || ch == 2,
               "unsupported src channel: %zu, avaiable channel size: 1/2/3", ch);
    const float* mptr = mat.ptr<float>();
    const int32_t* midx = nullptr;
    if (mat_idx.raw_ptr) {
        dnn_assert(mat_idx.layout.ndim == 1);
        midx = mat_idx.ptr<int32_t>();
    }
    // without index data output image n reads source image n, which an
    // index layout without data does not guarantee
    const TensorLayout& sl = src.layout;
    if (!midx)
        dnn_assert_expr("dst.shape[0] <= src.shape[0]", dl.shape[0] <= sl.shape[0],
                        "no mat_idx data: %zu output images, %zu source images", dl.shape[0],
                        sl.shape[0]);
    const size_t tiles_per_image = warp_perspective_tiles_per_image(OH, OW);
    DType dd = dl.dtype;
    const bool u8 = dd.valid() && dd.enumv() == DTypeEnum::Uint8;
    if (!u8 && !(dd.valid() && dd.enumv() == DTypeEnum::Float32))
        dnn_throw("Unsupported datatype of WarpPerspective optr.");
    if (!(imode == IMode::NEAREST || imode == IMode::LINEAR || imode == IMode::CUBIC ||
          imode == IMode::LANCZOS4))
        dnn_assert_expr("0", false, "unsupport interpolation mode for cv");
    if (static_cast<uint32_t>(bmode) > static_cast<uint32_t>(BMode::CONSTANT))
        dnn_assert_expr("0", false, "unsupport border mode for cv");
    if (ch < 1 || ch > 3) dnn_assert_expr("0", false, "unsupport channels: %zu, only supprt 1/2/3", ch);
    TileFn instance = u8 ? tile_instance<uint8_t>(imode, bmode, ch)
                         : tile_instance<float>(imode, bmode, ch);
    // no sampling rule for these: refused before any task runs, rather
    // than tasks that leave their tiles unwritten
    if (!instance)
        dnn_throw(ssprintf("WarpPerspective %s interpolation with %s border on %zu-channel "
                           "images is not built in this system",
                           imode_name(imode), bmode_name(bmode), ch));
    if (sl.shape[1] == 0 || sl.shape[2] == 0)
        dnn_throw(ssprintf("WarpPerspective has no source pixel to sample: src=%s",
                           sl.to_string().c_str()));
    // the tasks address every tensor in bytes
    fallback::check_byte_span(sl);
    fallback::check_byte_span(mat.layout);
    fallback::check_byte_span(dl);
    CpuDispatcher::MultiThreadingTask task(
            TileTaskCall{{src, mptr, midx, dst, border_value, tiles_per_image}, instance});
    fallback::dispatcher_of(handle)->dispatch(std::move(task), dl.shape[0] * tiles_per_image);
}

void WarpPerspectiveImpl::exec(const TensorRef& src, const TensorRef& mat,
                               const TensorRef& mat_idx, const TensorRef& dst,
                               const Workspace& workspace) {
    // layouts, workspace, and an index tensor only for the formats that take one
    check_exec(src.layout, mat.layout, mat_idx.layout, dst.layout, workspace.size);
    const TensorLayout& s = src.layout;
    const IMode im = param().imode;
    const bool tiles = param().format == param::WarpPerspective::Format::NHWC &&
                       s.shape[3] >= 1 && s.shape[3] <= 3 && s.dtype.valid() &&
                       (s.dtype.enumv() == DTypeEnum::Float32 ||
                        s.dtype.enumv() == DTypeEnum::Uint8) &&
                       static_cast<uint32_t>(im) <= 4 && im != IMode::AREA;
    if (!tiles) return arm_common::WarpPerspectiveImpl::exec(src, mat, mat_idx, dst, workspace);
    // an index tensor without dimensions counts as absent
    dispatch_warp_perspective_tiles(src, mat, mat_idx.layout.ndim ? mat_idx : TensorRef(), dst,
                                    param().border_value, param().bmode, im, handle());
}

void register_warp_perspective_creator() {
    register_creator(OprKind::WarpPerspective, [](Handle* h) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<WarpPerspectiveImpl>(h);
    });
}

}  // namespace aarch64
}  // namespace dnn
