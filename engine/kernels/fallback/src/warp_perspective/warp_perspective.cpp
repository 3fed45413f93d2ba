/*
 * Warps batches of images through 3x3 matrices: a destination pixel is mapped back to a source
 * position, and the four source pixels around it are blended by distance. exec checks the layouts
 * first, then handles single-threaded NCHW itself and hands everything else to exec_general, which
 * sorts requests by format, type and interpolation. Both flatten the tensors into a
 * WarpPerspectiveKernParam with make_param and dispatch lambdas that hold a copy of it. The float
 * kernel works row by row without scratch memory, while the Int8 kernel keeps coordinate tables
 * and interpolated lines in the workspace sized by get_workspace_in_bytes.
 */
#include "fallback/warp_perspective.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "dnn/errors.h"
#include "dnn/handle.h"
#include "fallback/image_common.h"

namespace dnn {
namespace fallback {

namespace {

using E = DTypeEnum;
using Format = param::WarpPerspective::Format;
using BMode = param::WarpPerspective::BorderMode;
using IMode = param::WarpPerspective::InterpolationMode;

// Shared by two assertions in exec_general, so both report the same condition. It is message text
// and is not evaluated.
constexpr const char* kAvailable =
        "warp::is_dnn_available(src.layout, mat.layout, dst.layout, param().imode, "
        "param().format)";

// floor(u) as an integer that the border maps can take without overflow;
// non-finite and huge coordinates land far outside every image.
int64_t safe_floor(float u) {
    const float lim = 1073741824.f;  // 2^30
    // Written as a negated comparison so that NaN, for which every comparison is false, also takes
    // this branch. Casting NaN or a huge float to an integer would be undefined.
    if (!(u > -lim)) return -static_cast<int64_t>(lim);
    if (u > lim) return static_cast<int64_t>(lim);
    return static_cast<int64_t>(std::floor(u));
}

// The % operator truncates toward zero, so a negative a leaves a negative remainder: -1 % 6 is -1,
// which becomes 5 here. m must be positive.
int64_t pos_mod(int64_t a, int64_t m) {
    int64_t r = a % m;
    return r < 0 ? r + m : r;
}

// With these four entries zero, the source x depends on the destination x alone, the source y on
// the destination y alone, and the divisor is the constant m[8]. The comparison is exact, so a
// tiny skew counts as not aligned.
bool is_axis_aligned(const float* m) {
    return m[1] == 0.f && m[3] == 0.f && m[6] == 0.f && m[7] == 0.f;
}

[[noreturn]] void unsupported_dtype(DType d) {
    dnn_throw(ssprintf("Unsupported input DType in WarpPerspective: %s", d.name()));
}

// Element offsets of (channel k, row y, column x) within one image.
struct Addressing {
    Format format;
    size_t c, h, w;
    // NCHW4 stores channels in planes of four interleaved values. With h=2 and w=3, channel 5 at
    // row 1, column 2 gives ((1*3+2) + 6*1)*4 + 1 = 45.
    size_t at(size_t k, size_t y, size_t x) const {
        switch (format) {
            case Format::NCHW: return (k * h + y) * w + x;
            case Format::NHWC: return (y * w + x) * c + k;
            case Format::NCHW4: return ((y * w + x) + h * w * (k / 4)) * 4 + k % 4;
            default: dnn_throw("bad format");
        }
    }
};

}  // namespace

// Maps any coordinate to an index in [0, size), or to -1 when the mode has no source pixel for it.
// size must be at least 1. Callers pass floor and floor + 1 separately, so the two neighbours of
// one sample may land on the same pixel or on opposite edges.
int warp_border_index(int64_t p, int64_t size, BMode bmode) {
    if (p >= 0 && p < size) return static_cast<int>(p);
    switch (bmode) {
        case BMode::REPLICATE: return p < 0 ? 0 : static_cast<int>(size - 1);
        case BMode::REFLECT: {
            if (size == 1) return 0;
            // mirrored with the edge repeated: period 2 * size
            int64_t q = pos_mod(p, 2 * size);
            // For size 4 the period is 8: p=-1 gives q=7 and index 0, while p=4 gives q=4 and
            // index 3.
            return static_cast<int>(q < size ? q : 2 * size - 1 - q);
        }
        case BMode::REFLECT_101: {
            // A single pixel would make the period 2 * size - 2 zero, and the modulo would divide
            // by zero.
            if (size == 1) return 0;
            int64_t q = pos_mod(p, 2 * size - 2);
            // The edge pixel is not repeated. For size 4 the period is 6: p=-1 gives q=5 and index
            // 1, while p=4 gives q=4 and index 2.
            return static_cast<int>(q < size ? q : 2 * size - 2 - q);
        }
        case BMode::WRAP: return static_cast<int>(pos_mod(p, size));
        // The row kernel's pixel reader turns this -1 into the border value.
        default: return -1;
    }
}

// Finds the source image for output i. Without an index table, output i reads source i; with one,
// several outputs may share a source image.
size_t warp_source_index(const WarpPerspectiveKernParam& p, size_t i) {
    if (!p.midx) return i;
    // A negative entry becomes a huge unsigned number, so the one upper-bound test below rejects
    // it too.
    size_t idx = static_cast<size_t>(static_cast<int64_t>(p.midx[i]));
    size_t N_SRC = p.n_src;
    dnn_assert(idx < N_SRC, "mat_idx out of bound: mat_idx[%zu]=%zu src_batch=%zu", i, idx,
               N_SRC);
    return idx;
}

// Computes one destination row of image i for Float32 data in a format that Addressing knows.
// Matrix and destination are indexed by i, the source by the looked-up s. Calls for different rows
// write disjoint elements, so they can run in parallel.
void warp_perspective_row_kern(const WarpPerspectiveKernParam& p, size_t i, size_t oy) {
    size_t s = warp_source_index(p, i);
    const float* m = static_cast<const float*>(p.mptr) + i * 9;
    const float* src = static_cast<const float*>(p.sptr) + s * p.c * p.ih * p.iw;
    float* dst = static_cast<float*>(p.dptr) + i * p.c * p.oh * p.ow;
    Addressing sa{p.format, p.c, p.ih, p.iw}, da{p.format, p.c, p.oh, p.ow};
    // The three modes share one treatment: neighbours outside the image read border_value, and an
    // infinite result is replaced by it.
    const bool constant = p.bmode == BMode::CONSTANT || p.bmode == BMode::TRANSPARENT ||
                          p.bmode == BMode::ISOLATED;
    const float bv = p.border_value;
    const float y = static_cast<float>(oy);
    for (size_t ox = 0; ox < p.ow; ++ox) {
        float x = static_cast<float>(ox);
        // The divisor of the projective transform. If it is zero, u and v become infinite or NaN,
        // which safe_floor and the finiteness tests below absorb.
        float w = m[8] + std::fma(m[6], x, m[7] * y);
        float u = (m[2] + std::fma(m[0], x, m[1] * y)) / w;
        float v = (m[5] + std::fma(m[3], x, m[4] * y)) / w;
        int64_t fu = safe_floor(u), fv = safe_floor(v);
        // The fraction is the weight of the right-hand neighbour: u=2.25 gives fu=2 and fx=0.25.
        // For infinite u the subtraction would give NaN and spoil the blend, so the weight is set
        // to 0.
        float fx = std::isfinite(u) ? u - std::floor(u) : 0.f;
        float fy = std::isfinite(v) ? v - std::floor(v) : 0.f;
        int64_t iw = static_cast<int64_t>(p.iw), ih = static_cast<int64_t>(p.ih);
        // At the right edge, fu = iw - 1 makes x1 equal iw - 1 under REPLICATE, 0 under WRAP and
        // -1 under CONSTANT.
        int x0 = warp_border_index(fu, iw, p.bmode), x1 = warp_border_index(fu + 1, iw, p.bmode);
        int y0 = warp_border_index(fv, ih, p.bmode), y1 = warp_border_index(fv + 1, ih, p.bmode);
        for (size_t k = 0; k < p.c; ++k) {
            auto px = [&](int r, int q) {
                if (r < 0 || q < 0) return bv;
                return src[sa.at(k, static_cast<size_t>(r), static_cast<size_t>(q))];
            };
            float p00 = px(y0, x0), p01 = px(y0, x1), p10 = px(y1, x0), p11 = px(y1, x1);
            float val;
            // Both branches form the same four-term bilinear sum but nest the fused multiply-adds
            // differently. Rounding can therefore differ in the last bits, and merging the
            // branches could change results.
            if (!constant) {
                val = std::fma(fy, fx * p11,
                               std::fma(1 - fy, std::fma(1 - fx, p00, fx * p01),
                                        fy * ((1 - fx) * p10)));
            } else {
                val = (1 - fy) * std::fma(fx, p01, (1 - fx) * p00);
                val = std::fma(fy, (1 - fx) * p10, val);
                val = std::fma(fy, fx * p11, val);
                // An infinite blend, for example from infinite source pixels, is written as the
                // border value. NaN is not caught here.
                if (std::isinf(val)) val = bv;
            }
            dst[da.at(k, oy, ox)] = val;
        }
    }
}

// Lays out eight arrays of 4-byte elements. The order is a contract with the get(0) to get(7)
// calls in the separable kernel: two row index tables, two column index tables, row weights,
// column weights and two line buffers.
WorkspaceLayout warp_perspective_workspace(void* base, size_t oh, size_t ow) {
    return WorkspaceLayout(base, {oh * 4, oh * 4, ow * 4, ow * 4, oh * 4, ow * 4, ow * 4, ow * 4},
                           512);
}

// Int8 NCHW kernel for axis-aligned matrices. Since rows and columns map independently, it
// computes indices and weights once per row and once per column, interpolates source rows
// horizontally into two float buffers, then blends the buffers vertically.
void warp_perspective_separable_kern(const WarpPerspectiveKernParam& p, size_t i) {
    size_t s = warp_source_index(p, i);
    const float* m = static_cast<const float*>(p.mptr) + i * 9;
    const int8_t* src = static_cast<const int8_t*>(p.sptr) + s * p.c * p.ih * p.iw;
    int8_t* dst = static_cast<int8_t*>(p.dptr) + i * p.c * p.oh * p.ow;
    WorkspaceLayout ws = warp_perspective_workspace(p.workspace.raw_ptr, p.oh, p.ow);
    int32_t* ry0 = static_cast<int32_t*>(ws.get(0));
    int32_t* ry1 = static_cast<int32_t*>(ws.get(1));
    int32_t* cx0 = static_cast<int32_t*>(ws.get(2));
    int32_t* cx1 = static_cast<int32_t*>(ws.get(3));
    float* wy = static_cast<float*>(ws.get(4));
    float* wx = static_cast<float*>(ws.get(5));
    float* buf0 = static_cast<float*>(ws.get(6));
    float* buf1 = static_cast<float*>(ws.get(7));
    int64_t ih = static_cast<int64_t>(p.ih), iw = static_cast<int64_t>(p.iw);
    for (size_t y = 0; y < p.oh; ++y) {
        // Dividing by m[8] up front leaves a plain scale and offset, because the divisor is the
        // same for all pixels of an axis-aligned matrix.
        float v = std::fma(m[4] / m[8], static_cast<float>(y), m[5] / m[8]);
        int64_t f = safe_floor(v);
        ry0[y] = warp_border_index(f, ih, p.bmode);
        ry1[y] = warp_border_index(f + 1, ih, p.bmode);
        wy[y] = std::isfinite(v) ? v - std::floor(v) : 0.f;
    }
    for (size_t x = 0; x < p.ow; ++x) {
        float u = std::fma(m[0] / m[8], static_cast<float>(x), m[2] / m[8]);
        int64_t f = safe_floor(u);
        cx0[x] = warp_border_index(f, iw, p.bmode);
        cx1[x] = warp_border_index(f + 1, iw, p.bmode);
        wx[x] = std::isfinite(u) ? u - std::floor(u) : 0.f;
    }
    // Interpolates one source row horizontally to the destination width. The result stays in
    // float, so rounding happens once, after the vertical blend.
    auto hline = [&](const int8_t* plane, int32_t row, float* out) {
        const int8_t* r = plane + static_cast<size_t>(row) * p.iw;
        for (size_t x = 0; x < p.ow; ++x)
            out[x] = std::fma(wx[x], static_cast<float>(r[cx1[x]]),
                              (1 - wx[x]) * static_cast<float>(r[cx0[x]]));
    };
    for (size_t k = 0; k < p.c; ++k) {
        const int8_t* plane = src + k * p.ih * p.iw;
        int8_t* out = dst + k * p.oh * p.ow;
        // Reset for each channel, because the buffers still hold rows of the previous plane. No
        // source row has index -1, so the first row fills both buffers.
        int32_t prev0 = -1, prev1 = -1;
        for (size_t y = 0; y < p.oh; ++y) {
            int32_t a = ry0[y], b = ry1[y];
            // Neighbouring output rows often need the same source rows. With a vertical step of
            // 0.5 and no offset, rows 0, 1 and 2 need the pairs (0,1), (0,1) and (1,2): fill both,
            // reuse both, then swap and fill one.
            if (a == prev0 && b == prev1) {
                // both rows as before
            } else if (a == prev1) {
                // The old lower row becomes the upper one by exchanging pointers, so just the new
                // lower row is computed. The swap must come before hline, which overwrites buf1.
                std::swap(buf0, buf1);
                hline(plane, b, buf1);
            } else {
                hline(plane, a, buf0);
                hline(plane, b, buf1);
            }
            prev0 = a;
            prev1 = b;
            for (size_t x = 0; x < p.ow; ++x) {
                // std::round takes halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3.
                // Clamping precedes the cast because converting an out-of-range float to int8_t is
                // undefined.
                float val = std::round(std::fma(buf0[x], 1 - wy[y], wy[y] * buf1[x]));
                out[y * p.ow + x] = static_cast<int8_t>(std::min(127.f, std::max(-128.f, val)));
            }
        }
    }
}

void WarpPerspectiveImpl::check_exec(const TensorLayout& src, const TensorLayout& mat,
                                     const TensorLayout& mat_idx, const TensorLayout& dst,
                                     size_t workspace_in_bytes) {
    check_forward_layouts(src, mat, mat_idx, dst);
    size_t required_workspace_in_bytes = get_workspace_in_bytes(src, mat, mat_idx, dst);
    dnn_assert(workspace_in_bytes >= required_workspace_in_bytes);
    Format f = param().format;
    // Formats outside this list, such as NHWCD4, must come with an empty mat_idx.
    if (!(f == Format::NCHW || f == Format::NHWC || f == Format::NCHW4 ||
          f == Format::NHWC_NCHW || f == Format::NHWC_NCHW4_IC_SMALL ||
          f == Format::NCHW_NCHW4_IC_SMALL))
        dnn_assert(!mat_idx.ndim, "mat_idx not supported for current format");
}

size_t WarpPerspectiveImpl::get_workspace_in_bytes(const TensorLayout&, const TensorLayout&,
                                                   const TensorLayout&,
                                                   const TensorLayout& dst) {
    // The size depends on the format and not on the data type, so Float32 NCHW callers must supply
    // the workspace too, although the row kernel does not use it.
    if (param().format != Format::NCHW) return 0;
    // The null base is enough here, since only the total size is read.
    return warp_perspective_workspace(nullptr, dst.shape[2], dst.shape[3]).total_size_in_bytes();
}

// Collects shapes, pointers and settings into one plain struct for the kernels. It keeps raw
// pointers, so the tensors and the workspace must outlive the dispatched work.
WarpPerspectiveKernParam WarpPerspectiveImpl::make_param(const TensorRef& src,
                                                         const TensorRef& mat,
                                                         const TensorRef& mat_idx,
                                                         const TensorRef& dst,
                                                         const Workspace& workspace,
                                                         E mat_type) {
    WarpPerspectiveKernParam p{};
    p.format = param().format;
    p.bmode = param().bmode;
    p.border_value = param().border_value;
    const TensorLayout &s = src.layout, &d = dst.layout;
    p.n_src = s.shape[0];
    // With an index table the number of outputs is its length, which may differ from the source
    // batch. Without one there is one matrix per source image, and midx stays null from the value
    // initialisation, which warp_source_index tests for.
    if (mat_idx.layout.ndim) {
        dnn_assert(mat_idx.layout.ndim == 1);
        p.n_mat = mat_idx.layout.shape[0];
        p.midx = mat_idx.ptr<int32_t>();
    } else {
        dnn_assert(mat_idx.layout.ndim == 0);
        p.n_mat = s.shape[0];
    }
    // c counts single channels, so formats packed by four multiply the stored dimension: an NCHW4
    // source with shape[1] = 2 has 8 channels. Formats that change layout take the output size
    // from the destination's own axis positions.
    switch (p.format) {
        case Format::NCHW:
        case Format::NCHW_NCHW4_IC_SMALL:
            p.c = s.shape[1], p.ih = s.shape[2], p.iw = s.shape[3];
            p.oh = d.shape[2], p.ow = d.shape[3];
            break;
        case Format::NHWC:
            p.c = s.shape[3], p.ih = s.shape[1], p.iw = s.shape[2];
            p.oh = d.shape[1], p.ow = d.shape[2];
            break;
        case Format::NHWC_NCHW:
        case Format::NHWC_NCHW4_IC_SMALL:
            p.c = s.shape[3], p.ih = s.shape[1], p.iw = s.shape[2];
            p.oh = d.shape[2], p.ow = d.shape[3];
            break;
        case Format::NHWCD4:
            p.c = s.shape[2] * 4, p.ih = s.shape[1], p.iw = s.shape[3];
            p.oh = d.shape[1], p.ow = d.shape[3];
            break;
        case Format::NCHW4:
            p.c = s.shape[1] * 4, p.ih = s.shape[2], p.iw = s.shape[3];
            p.oh = d.shape[2], p.ow = d.shape[3];
            break;
        default:
            dnn_assert_expr("format == Format::NHWCD4", false);
    }
    E se = s.dtype.enumv();
    const char* name = s.dtype.name();
    E twin = se;
    // A plain type and its quantized counterpart share a storage type, so either is passed as an
    // alternative of the other when the pointers are fetched.
    if (se == E::Int8 || se == E::QuantizedS8) {
        se = E::Int8, twin = E::QuantizedS8, name = "Int8";
    } else if (se == E::Uint8 || se == E::Quantized8Asymm) {
        se = E::Uint8, twin = E::Quantized8Asymm, name = "Uint8";
    }
    p.sptr = typed_ptr<const void>(src, se, twin, name);
    // The destination pointer is requested with the source's type, not with the destination's own.
    p.dptr = typed_ptr<void>(dst, se, twin, name);
    const char* mname = DType::from_enum(mat_type).name();
    p.mptr = typed_ptr<const void>(mat, mat_type, mat_type, mname);
    p.src_dtype = s.dtype;
    p.dst_dtype = d.dtype;
    p.workspace = workspace;
    return p;
}

void WarpPerspectiveImpl::exec(const TensorRef& src, const TensorRef& mat,
                               const TensorRef& mat_idx, const TensorRef& dst,
                               const Workspace& workspace) {
    check_exec(src.layout, mat.layout, mat_idx.layout, dst.layout, workspace.size);
    CpuDispatcher* disp = dispatcher_of(handle());
    // With several threads NCHW also goes to exec_general, which splits the work by rows. The
    // branch below runs all images in one task.
    if (disp->nr_threads() != 1 || param().format != Format::NCHW)
        return exec_general(src, mat, mat_idx, dst, workspace);
    DType sd = src.layout.dtype;
    switch (sd.enumv()) {
        case E::Float32: {
            WarpPerspectiveKernParam p = make_param(src, mat, mat_idx, dst, workspace, E::Float32);
            disp->dispatch([p] {
                for (size_t i = 0; i < p.n_mat; ++i) {
                    // Called for its bounds check, with the result dropped. A bad index is thus
                    // reported before the matrix of image i is examined; earlier images have
                    // already been written by then.
                    warp_source_index(p, i);
                    // This test belongs to the single-threaded path. exec_general runs the row
                    // kernel on axis-aligned matrices as well.
                    if (is_axis_aligned(static_cast<const float*>(p.mptr) + i * 9))
                        raise_not_built("the Float32 axis-aligned WarpPerspective");
                    for (size_t y = 0; y < p.oh; ++y) warp_perspective_row_kern(p, i, y);
                }
            });
            return;
        }
        case E::Int8: {
            WarpPerspectiveKernParam p = make_param(src, mat, mat_idx, dst, workspace, E::Float32);
            disp->dispatch([p] {
                for (size_t i = 0; i < p.n_mat; ++i) {
                    warp_source_index(p, i);
                    // The separable kernel needs an axis-aligned matrix, and its lines have no
                    // place for a border value, so CONSTANT is turned away too.
                    if (!is_axis_aligned(static_cast<const float*>(p.mptr) + i * 9) ||
                        p.bmode == BMode::CONSTANT)
                        raise_not_built("this Int8 WarpPerspective");
                    warp_perspective_separable_kern(p, i);
                }
            });
            return;
        }
        case E::Uint8:
        case E::Quantized8Asymm:
        case E::Float16:
        case E::QuantizedS8:
            raise_not_built("this WarpPerspective");
        default:
            unsupported_dtype(sd);
    }
}

// The order of the tests matters: NHWCD4 and type conversion are settled first, then NHWC images
// with their wider choice of interpolation, and what remains must be LINEAR.
void WarpPerspectiveImpl::exec_general(const TensorRef& src, const TensorRef& mat,
                                       const TensorRef& mat_idx, const TensorRef& dst,
                                       const Workspace& workspace) {
    check_exec(src.layout, mat.layout, mat_idx.layout, dst.layout, workspace.size);
    DType sd = src.layout.dtype, dd = dst.layout.dtype;
    E se = sd.enumv();
    Format f = param().format;
    if (f == Format::NHWCD4) {
        switch (se) {
            case E::Float32:
                // The returned struct is dropped; the call runs make_param's checks on the
                // arguments before the error is raised.
                make_param(src, mat, mat_idx, dst, workspace, E::Float32);
                raise_not_built("the NHWCD4 WarpPerspective");
            case E::Float16:
            case E::BFloat16: {
                // Half-precision sources accept a Float32 matrix or one of their own type.
                E mt = mat.layout.dtype.enumv() == E::Float32 ? E::Float32 : se;
                make_param(src, mat, mat_idx, dst, workspace, mt);
                raise_not_built("the NHWCD4 WarpPerspective");
            }
            case E::Quantized8Asymm:
            case E::QuantizedS8:
                make_param(src, mat, mat_idx, dst, workspace, E::Float32);
                raise_not_built("the NHWCD4 WarpPerspective");
            default:
                unsupported_dtype(sd);
        }
    }
    bool u8 = se == E::Uint8 || se == E::Quantized8Asymm;
    if (u8 && !(dd == sd) &&
        (f == Format::NCHW || f == Format::NHWC_NCHW || f == Format::NHWC_NCHW4_IC_SMALL ||
         f == Format::NCHW_NCHW4_IC_SMALL)) {
        // Uint8 counts as scale 1, so it pairs with a QuantizedS8 destination of scale 1 but not
        // of 0.5. The comparison is exact.
        float scale = se == E::Uint8 ? 1.f : sd.param<dtype::Quantized8Asymm>().scale;
        bool ok = dd.valid() &&
                  (dd.enumv() == E::Float32 ||
                   (dd.enumv() == E::QuantizedS8 &&
                    dd.param<dtype::QuantizedS8>().scale == scale));
        if (ok) raise_not_built("the type-converting WarpPerspective");
        dnn_throw(ssprintf("Unsupported DType in WarpPerspective Dimshuffle Typecvt: %s",
                           sd.name()));
    }
    // This axis holds the channel count in NHWC alone, so ch is tested together with the format.
    size_t ch = src.layout.shape[3];
    if (f == Format::NHWC && ch >= 1 && ch <= 3 && (se == E::Float32 || se == E::Uint8)) {
        IMode m = param().imode;
        dnn_assert_expr(kAvailable, m == IMode::NEAREST || m == IMode::LINEAR ||
                                            m == IMode::CUBIC || m == IMode::LANCZOS4);
        raise_not_built("the NHWC image WarpPerspective");
    }
    dnn_assert_expr(kAvailable, param().imode == IMode::LINEAR);
    switch (se) {
        case E::Float32: {
            WarpPerspectiveKernParam p = make_param(src, mat, mat_idx, dst, workspace, E::Float32);
            size_t oh = p.oh;
            // One task per output row, numbered across images: with oh=4, task 6 is row 2 of image
            // 1. An oh of 0 gives no tasks, so the division is not reached.
            dispatcher_of(handle())->dispatch(
                    [p, oh](size_t k, size_t) { warp_perspective_row_kern(p, k / oh, k % oh); },
                    p.n_mat * p.oh);
            return;
        }
        case E::Uint8:
        case E::Int8:
        case E::Float16:
        case E::BFloat16:
        case E::Quantized8Asymm:
        case E::QuantizedS8:
            raise_not_built("this WarpPerspective");
        default:
            unsupported_dtype(sd);
    }
}

void register_warp_perspective_creator() {
    register_creator(OprKind::WarpPerspective,
                     [](Handle* handle) -> std::unique_ptr<OperatorBase> {
                         return std::make_unique<WarpPerspectiveImpl>(handle);
                     });
}

}  // namespace fallback
}  // namespace dnn
