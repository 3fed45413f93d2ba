/*
 * Front end of the affine warp: it validates a request, decides whether its format, dtype, channel
 * count and interpolation mode can run, and splits accepted work into one task per destination
 * row. Control goes from exec through the layout and workspace checks and the parameter builder to
 * exec_image, which queues a functor that calls warp_affine_row. Only NHWC Float32 and Uint8
 * images get that far; other requests end in an assertion or an error on the calling thread.
 */
#include "fallback/warp_affine.h"

#include <memory>

#include "dnn/errors.h"
#include "dnn/handle.h"
#include "fallback/image_common.h"

namespace dnn {
namespace fallback {

namespace {
using E = DTypeEnum;
using Format = param::WarpAffine::Format;
using IMode = param::WarpAffine::InterpolationMode;
}  // namespace

// Wider than what runs: CUBIC and LANCZOS4 pass here and are stopped separately in exec, so they
// get a different error from an unknown mode.
bool is_warp_imode_available(IMode imode) {
    return imode == IMode::NEAREST || imode == IMode::LINEAR || imode == IMode::CUBIC ||
           imode == IMode::LANCZOS4;
}

// Reads the sizes by format: NCHW {2, 3, 480, 640} and NHWC {2, 480, 640, 3} both give c = 3, ih =
// 480, iw = 640. Batch and channel counts come from the source alone; the destination supplies
// only the output height and width.
WarpAffineKernParam WarpAffineImpl::make_param(const TensorRef& src, const TensorRef& mat,
                                               const TensorRef& dst, const Workspace& workspace,
                                               Format format) {
    WarpAffineKernParam p{};
    p.format = format;
    const TensorLayout &s = src.layout, &d = dst.layout;
    p.n_src = p.n_mat = s.shape[0];
    switch (format) {
        case Format::NCHW:
            p.c = s.shape[1], p.ih = s.shape[2], p.iw = s.shape[3];
            p.oh = d.shape[2], p.ow = d.shape[3];
            break;
        case Format::NHWC:
            p.c = s.shape[3], p.ih = s.shape[1], p.iw = s.shape[2];
            p.oh = d.shape[1], p.ow = d.shape[2];
            break;
        case Format::NHWCD4:
            p.c = s.shape[2], p.ih = s.shape[1], p.iw = s.shape[3];
            p.oh = d.shape[1], p.ow = d.shape[3];
            break;
        default:
            // NHWC has its own case above, so this condition is false for every format that
            // arrives here and the assertion reports it.
            dnn_assert(format == Format::NHWC);
    }
    E se = s.dtype.enumv();
    if (se == E::Float32) {
        p.sptr = typed_ptr<float>(src, E::Float32, E::Float32, "Float32");
        p.mptr = typed_ptr<float>(mat, E::Float32, E::Float32, "Float32");
        p.dptr = typed_ptr<float>(dst, E::Float32, E::Float32, "Float32");
    } else if (se == E::Float16) {
        // A Float16 source takes its matrix in Float16 as well, whereas the integer branches below
        // keep a Float32 matrix.
        p.sptr = typed_ptr<void>(src, E::Float16, E::Float16, "Float16");
        p.mptr = typed_ptr<void>(mat, E::Float16, E::Float16, "Float16");
        p.dptr = typed_ptr<void>(dst, E::Float16, E::Float16, "Float16");
    } else if (se == E::Int8 || se == E::QuantizedS8) {
        p.sptr = typed_ptr<int8_t>(src, E::Int8, E::QuantizedS8, "Int8");
        p.mptr = typed_ptr<float>(mat, E::Float32, E::Float32, "Float32");
        p.dptr = typed_ptr<int8_t>(dst, E::Int8, E::QuantizedS8, "Int8");
    } else {
        // Catches every remaining dtype, so callers must filter first; exec lets only Uint8 and
        // Quantized8Asymm come this far.
        p.sptr = typed_ptr<uint8_t>(src, E::Uint8, E::Quantized8Asymm, "Uint8");
        p.mptr = typed_ptr<float>(mat, E::Float32, E::Float32, "Float32");
        p.dptr = typed_ptr<uint8_t>(dst, E::Uint8, E::Quantized8Asymm, "Uint8");
    }
    p.workspace = workspace;
    return p;
}

void WarpAffineImpl::check_exec(const TensorLayout& src, const TensorLayout& mat,
                                const TensorLayout& dst, size_t workspace_in_bytes) {
    check_forward_layouts(src, mat, dst);
    size_t required_workspace_in_bytes = get_workspace_in_bytes(src, mat, dst);
    dnn_assert(workspace_in_bytes >= required_workspace_in_bytes);
}

namespace {

// One task per destination row of every image.
template <typename T>
struct WarpAffineRows {
    TensorRef src, mat, dst;
    param::WarpAffine param;
    // Destination rows per image. It is the divisor for the task index, so it must not be zero;
    // exec_image returns early on an empty output.
    size_t rows;

    void operator()(size_t k, size_t) const {
        // Tasks are numbered across the whole batch: with 480 rows, task 1000 is row 40 of image
        // 2. That image's matrix starts at float 12, since the matrices are packed six floats
        // apiece.
        size_t i = k / rows, y = k % rows;
        warp_affine_row<T>(nhwc_image<const T>(src, i), nhwc_image<T>(dst, i),
                           mat.ptr<float>() + i * 6, y, param.imode, param.border_mode,
                           param.border_value);
    }
};

}  // namespace

void WarpAffineImpl::exec(const TensorRef& src, const TensorRef& mat, const TensorRef& dst,
                          const Workspace& workspace) {
    check_exec(src.layout, mat.layout, dst.layout, workspace.size);
    const TensorLayout& s = src.layout;
    DType sd = s.dtype;
    bool nhwc = param().format == Format::NHWC;
    // The dtype must be known valid before its enum is read, and the channel tests that follow
    // look at shape[3] only once the format is known to be NHWC.
    bool picture = nhwc && sd.valid() && (sd.enumv() == E::Float32 || sd.enumv() == E::Uint8);
    bool image = picture && s.shape[3] >= 1 && s.shape[3] <= 3;
    // a four-channel picture (BGRA) samples NEAREST too; wider maps only LINEAR
    bool nearest = picture && s.shape[3] == 4 && param().imode == IMode::NEAREST;
    if (image) {
        dnn_assert_expr(
                "warp::is_dnn_available(src.layout, mat.layout, dst.layout, param().imode, "
                "param().format)",
                is_warp_imode_available(param().imode));
        // The returned block is dropped; the call still runs the format assertion and the typed
        // pointer lookups on all three tensors before any work is queued.
        make_param(src, mat, dst, workspace, param().format);
        // These two calls are relied on not to return, since otherwise the mode would go on to
        // exec_image, whose row kernel has only a LINEAR and a nearest path.
        if (param().imode == IMode::CUBIC) raise_not_built("the CUBIC WarpAffine");
        if (param().imode == IMode::LANCZOS4) raise_not_built("the LANCZOS4 WarpAffine");
        return exec_image(src, mat, dst);
    }
    dnn_assert_expr(
            "warp::is_dnn_available(src.layout, mat.layout, dst.layout, param().imode, "
            "param().format)",
            param().imode == IMode::LINEAR || nearest);
    if (sd.valid()) {
        switch (sd.enumv()) {
            case E::Float32:
            case E::Uint8:
                make_param(src, mat, dst, workspace, param().format);
                // NHWC images outside the one to three channel range share the same row kernel,
                // which takes its channel count from the image.
                if (nhwc) return exec_image(src, mat, dst);
                raise_not_built("the portable WarpAffine");
            case E::Float16:
            case E::Int8:
            case E::QuantizedS8:
            case E::Quantized8Asymm:
                make_param(src, mat, dst, workspace, param().format);
                raise_not_built("the portable WarpAffine");
            default:
                break;
        }
    }
    dnn_throw(ssprintf("Unsupported input DType in WarpAffine: %s", sd.name()));
}

void WarpAffineImpl::exec_image(const TensorRef& src, const TensorRef& mat,
                                const TensorRef& dst) {
    using BMode = param::WarpAffine::BorderMode;
    // The unsigned cast lets one comparison reject both ends: a negative value turns into a very
    // large one. A new mode numbered above TRANSPARENT would be refused here.
    if (static_cast<uint32_t>(param().border_mode) > static_cast<uint32_t>(BMode::TRANSPARENT))
        dnn_assert(0, "unsupport border mode for cv");
    const TensorLayout &s = src.layout, &d = dst.layout;
    // both images are addressed row by row; every destination pixel reads
    // the source, whatever the border
    check_image_rows(s, d);
    size_t n = d.shape[0], rows = d.shape[1];
    if (n * rows == 0) return;
    CpuDispatcher* disp = dispatcher_of(handle());
    // Only Uint8 and Float32 get through exec, so the fallthrough may assume float. The functor
    // carries its own tensor references and parameters, so its tasks never read the operator.
    if (s.dtype.enumv() == E::Uint8)
        return disp->dispatch(WarpAffineRows<uint8_t>{src, mat, dst, param(), rows}, n * rows);
    disp->dispatch(WarpAffineRows<float>{src, mat, dst, param(), rows}, n * rows);
}

void register_warp_affine_creator() {
    register_creator(OprKind::WarpAffine, [](Handle* handle) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<WarpAffineImpl>(handle);
    });
}

}  // namespace fallback
}  // namespace dnn
