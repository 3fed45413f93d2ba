/*
 * Resizes tensors on the CPU, computing bilinear interpolation here and sending the other
 * interpolation modes of NHWC images to resize_image_mode. exec checks layouts and workspace,
 * picks a route by format, mode and dtype, packs pointers, shapes and strides into a
 * ResizeKernParam and hands the kernel to the handle's dispatcher. The kernel builds one neighbour
 * table per axis from resize_coord, then walks the output and mixes four source samples per
 * element. On x86-64 the same loop body is compiled twice, and a CPU test picks the copy to run.
 */
#include "fallback/resize.h"

#include <cmath>
#include <memory>
#include <vector>

#include "dnn/errors.h"
#include "dnn/handle.h"
#include "fallback/half.h"
#include "fallback/image_common.h"

namespace dnn {
namespace fallback {

namespace {

using E = DTypeEnum;
using Format = param::Resize::Format;

// Samples are widened to float on the way in and converted back by store, so one interpolation
// formula serves all element types.
template <typename T>
float load(const T* p) {
    return static_cast<float>(*p);
}
template <>
float load<Half>(const Half* p) {
    return widen(*p);
}

template <typename T>
T store(float v) {
    // a convex combination stays in range; ties away from zero
    return static_cast<T>(std::round(v));
}
template <>
float store<float>(float v) {
    return v;
}
// Half gets its own version because the generic one would round the result to a whole number.
template <>
Half store<Half>(float v) {
    return narrow_half(v);
}

// The two source samples around one output position, as indices along an axis. The result is (1 -
// w) * sample[i0] + w * sample[i1], so w = 0 takes i0 alone and w = 1 takes i1 alone.
struct Neighbours {
    size_t i0, i1;
    float w;
};

// Precomputes the coordinates of one axis, so the division and floor run once per output index
// instead of once per element. Going from 4 samples to 2 gives {0, 1, 0.5} and {2, 3, 0.5}.
std::vector<Neighbours> axis_table(size_t in_size, size_t out_size) {
    std::vector<Neighbours> t(out_size);
    for (size_t i = 0; i < out_size; ++i) {
        ResizeCoord c = resize_coord(i, in_size, out_size);
        size_t i0 = static_cast<size_t>(c.index);
        // an extent of 1 reads its one sample on both sides
        t[i] = {i0, in_size > 1 ? i0 + 1 : i0, c.weight};
    }
    return t;
}

// Inlined into every caller: on x86 the callers compiled for FMA fuse in
// registers what a plain build calls libm for, with the same roundings.
__attribute__((always_inline)) inline float interp(float s00, float s01, float s10, float s11,
                                                   float wy, float wx) {
    // The order of the products and fused steps decides the last bits of the result, so regrouping
    // them can change the output. With samples 0, 10, 20, 30, wy = 0.5 and wx = 0.25, the top row
    // gives 2.5, adding the s10 share makes 0.5 * 2.5 + 7.5 = 8.75, and the s11 share of 3.75
    // brings it to 12.5.
    return std::fma(wy, wx * s11,
                    std::fma(1 - wy, std::fma(1 - wx, s00, wx * s01), wy * ((1 - wx) * s10)));
}

template <typename T>
ResizeKernParam make_param(const TensorRef& src, const TensorRef& dst, Format format,
                           const Workspace& ws, E a, E b, const char* name) {
    // Value-initialised, so strides that a format does not fill in below stay zero.
    ResizeKernParam p{};
    p.format = format;
    p.sptr = typed_ptr<T>(src, a, b, name);
    p.dptr = typed_ptr<T>(dst, a, b, name);
    p.workspace = ws;
    const TensorLayout &s = src.layout, &d = dst.layout;
    p.n = s.shape[0];
    switch (format) {
        // The output strides are left unset because linear_rows writes NCHW output through one
        // running pointer.
        case Format::NCHW:
            p.c = s.shape[1], p.ih = s.shape[2], p.iw = s.shape[3];
            p.oh = d.shape[2], p.ow = d.shape[3];
            p.s_in = s.stride[0], p.s_ic = s.stride[1], p.s_ih = s.stride[2],
            p.s_iw = s.stride[3];
            break;
        // No column or channel stride is recorded: linear_rows takes the pixels of a row as
        // packed, c elements each.
        case Format::NHWC:
            p.c = s.shape[3], p.ih = s.shape[1], p.iw = s.shape[2];
            p.oh = d.shape[1], p.ow = d.shape[2];
            p.s_in = s.stride[0], p.s_ih = s.stride[1];
            p.d_in = d.stride[0], p.d_ih = d.stride[1];
            break;
        // The channel axis counts groups of four, so an extent of 3 there means 12 channels.
        case Format::NHWCD4:
            p.c = s.shape[2] * 4, p.ih = s.shape[1], p.iw = s.shape[3];
            p.oh = d.shape[1], p.ow = d.shape[3];
            break;
        case Format::NCHW4:
            p.c = s.shape[1] * 4, p.ih = s.shape[2], p.iw = s.shape[3];
            p.oh = d.shape[2], p.ow = d.shape[3];
            break;
        default:
            dnn_assert(format == Format::NHWCD4);
    }
    return p;
}

template <typename T>
void dispatch_kern(Handle* handle, const ResizeKernParam& p) {
    // The lambda holds its own copy of p, so it does not depend on the caller's locals. The copy
    // still carries raw pointers, and the tensor memory has to outlive the task.
    dispatcher_of(handle)->dispatch([p] { resize_linear_kern<T>(p); });
}

bool is_one_of(E e, std::initializer_list<E> list) {
    for (E i : list)
        if (i == e) return true;
    return false;
}

}  // namespace

// Maps the centre of output cell i back to the source axis and returns the left sample with the
// weight of its right neighbour. For in_size > 1 the index is at most in_size - 2, so callers may
// read index + 1 without a check of their own.
ResizeCoord resize_coord(size_t i, size_t in_size, size_t out_size) {
    // Also covers an extent of 0, where index 0 names no real sample; exec refuses an empty dense
    // source with a non-empty output before it gets this far.
    if (in_size <= 1) return {0, 0.f};
    float scale = static_cast<float>(out_size) / static_cast<float>(in_size);
    float x = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
    int k = static_cast<int>(std::floor(x));
    // Positions left of the first centre repeat the first sample. Growing 2 to 4, i = 0 gives x =
    // 0.5 / 2 - 0.5 = -0.25, so k = -1.
    if (k < 0) return {0, 0.f};
    if (static_cast<size_t>(k) + 1 < in_size) return {k, x - static_cast<float>(k)};
    // Past the last centre the pair stays inside the axis and full weight goes to its right
    // sample. Growing 2 to 4, i = 3 gives x = 1.25 and k = 1, which becomes {0, 1}, the last
    // sample.
    return {static_cast<int>(in_size) - 2, 1.f};
}

namespace {

// Forced inline so that the body is compiled with the instruction set of the wrapper around it; as
// a separate function it would be built for the baseline and the fma wrapper would gain nothing.
// Both tables must match p: rows has p.oh entries and cols has p.ow.
template <typename T>
__attribute__((always_inline)) inline void linear_rows(const ResizeKernParam& p,
                                                       const std::vector<Neighbours>& rows,
                                                       const std::vector<Neighbours>& cols) {
    const T* sptr = static_cast<const T*>(p.sptr);
    T* dptr = static_cast<T*>(p.dptr);
    if (p.format == Format::NHWC) {
        const size_t c = p.c;
        for (size_t b = 0; b < p.n; ++b) {
            const T* img = sptr + static_cast<ptrdiff_t>(b) * p.s_in;
            for (size_t oy = 0; oy < p.oh; ++oy) {
                const Neighbours& r = rows[oy];
                const T* r0 = img + static_cast<ptrdiff_t>(r.i0) * p.s_ih;
                const T* r1 = img + static_cast<ptrdiff_t>(r.i1) * p.s_ih;
                // Each output row is located afresh from its strides, so padding between rows is
                // skipped and left untouched.
                T* out = dptr + static_cast<ptrdiff_t>(b) * p.d_in +
                         static_cast<ptrdiff_t>(oy) * p.d_ih;
                for (size_t ox = 0; ox < p.ow; ++ox) {
                    const Neighbours& q = cols[ox];
                    for (size_t k = 0; k < c; ++k) {
                        // Channels sit side by side, so a column index is scaled by c: with c = 3
                        // and i0 = 4, the left samples are elements 12 to 14 of the row.
                        float v = interp(load(r0 + q.i0 * c + k), load(r0 + q.i1 * c + k),
                                         load(r1 + q.i0 * c + k), load(r1 + q.i1 * c + k), r.w,
                                         q.w);
                        *out++ = store<T>(v);
                    }
                }
            }
        }
        return;
    }
    // The source is read through all four of its strides and may have gaps, while dptr advances by
    // one element at a time. This loop nest must therefore keep the order batch, channel, row,
    // column.
    for (size_t b = 0; b < p.n; ++b) {
        for (size_t k = 0; k < p.c; ++k) {
            const T* plane = sptr + static_cast<ptrdiff_t>(b) * p.s_in +
                             static_cast<ptrdiff_t>(k) * p.s_ic;
            for (size_t oy = 0; oy < p.oh; ++oy) {
                const Neighbours& r = rows[oy];
                const T* r0 = plane + static_cast<ptrdiff_t>(r.i0) * p.s_ih;
                const T* r1 = plane + static_cast<ptrdiff_t>(r.i1) * p.s_ih;
                for (size_t ox = 0; ox < p.ow; ++ox) {
                    const Neighbours& q = cols[ox];
                    ptrdiff_t x0 = static_cast<ptrdiff_t>(q.i0) * p.s_iw;
                    ptrdiff_t x1 = static_cast<ptrdiff_t>(q.i1) * p.s_iw;
                    float v = interp(load(r0 + x0), load(r0 + x1), load(r1 + x0), load(r1 + x1),
                                     r.w, q.w);
                    *dptr++ = store<T>(v);
                }
            }
        }
    }
}

template <typename T>
void linear_rows_plain(const ResizeKernParam& p, const std::vector<Neighbours>& rows,
                       const std::vector<Neighbours>& cols) {
    linear_rows<T>(p, rows, cols);
}

#if defined(__x86_64__)
// Call this only after has_fma() returns true, since the function may contain instructions that
// other CPUs cannot execute.
template <typename T>
__attribute__((target("fma"))) void linear_rows_fma(const ResizeKernParam& p,
                                                    const std::vector<Neighbours>& rows,
                                                    const std::vector<Neighbours>& cols) {
    linear_rows<T>(p, rows, cols);
}

bool has_fma() {
    // The function-local static asks the CPU once, on the first call, and C++ makes that
    // initialisation thread-safe.
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("fma") != 0;
    }();
    return yes;
}
#endif

}  // namespace

template <typename T>
void resize_linear_kern(const ResizeKernParam& p) {
    dnn_assert_expr("kern_param.format == Format::NCHW",
                    p.format == Format::NCHW || p.format == Format::NHWC);
    std::vector<Neighbours> rows = axis_table(p.ih, p.oh), cols = axis_table(p.iw, p.ow);
#if defined(__x86_64__)
    if (has_fma()) return linear_rows_fma<T>(p, rows, cols);
#endif
    linear_rows_plain<T>(p, rows, cols);
}

// The template is defined in this source file, so other files can link only to the types
// instantiated here. A new element type needs a line here as well as a case in exec.
template void resize_linear_kern<float>(const ResizeKernParam&);
template void resize_linear_kern<Half>(const ResizeKernParam&);
template void resize_linear_kern<int8_t>(const ResizeKernParam&);
template void resize_linear_kern<uint8_t>(const ResizeKernParam&);

void ResizeImpl::check_exec(const TensorLayout& src, const TensorLayout& dst,
                            size_t workspace_in_bytes) {
    // Layouts are checked first because the workspace requirement is computed from them.
    check_forward_layouts(src, dst);
    size_t required_workspace_in_bytes = get_workspace_in_bytes(src, dst);
    dnn_assert(workspace_in_bytes >= required_workspace_in_bytes);
}

void ResizeImpl::exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) {
    check_exec(src.layout, dst.layout, workspace.size);
    const TensorLayout& s = src.layout;
    Format f = param().format;
    bool linear = param().imode == param::Resize::InterpolationMode::INTER_LINEAR;
    // every other interpolation of an NHWC image has its own kernels
    if (f == Format::NHWC && !linear) return exec_image_modes(src, dst);
    if (f == Format::NCHW4) return exec_other_formats(src, dst, workspace);
    if (!s.dtype.valid())
        dnn_throw(ssprintf("Unsupported input DType in Resize: %s", s.dtype.name()));
    // NHWC images are read and written row by row, other layouts densely
    if (f == Format::NHWC) {
        check_image_rows(s, dst.layout);
    } else {
        // Required by the running output pointer in linear_rows, which would write into any gap
        // between rows or planes.
        dnn_assert(dst.layout.is_contiguous(), "%s is %s.", "dst", dst.layout.to_string().c_str());
        // every output element reads at least one source sample
        dnn_assert(s.total_nr_elems() != 0 || dst.layout.total_nr_elems() == 0,
                   "src has no elements: %s", s.to_string().c_str());
    }
    switch (s.dtype.enumv()) {
        case E::Float32:
            return dispatch_kern<float>(
                    handle(), make_param<float>(src, dst, f, workspace, E::Float32, E::Float32,
                                                "Float32"));
        case E::Float16:
            return dispatch_kern<Half>(
                    handle(), make_param<Half>(src, dst, f, workspace, E::Float16, E::Float16,
                                               "Float16"));
        // Quantised types share the kernel of their plain integer type and are mixed as raw codes.
        // The four weights sum to 1, so this equals mixing the real values, up to rounding, when
        // src and dst have the same scale and zero point.
        case E::Int8:
        case E::QuantizedS8:
            return dispatch_kern<int8_t>(
                    handle(), make_param<int8_t>(src, dst, f, workspace, E::Int8, E::QuantizedS8,
                                                 "Int8"));
        case E::Uint8:
        case E::Quantized8Asymm:
            return dispatch_kern<uint8_t>(
                    handle(), make_param<uint8_t>(src, dst, f, workspace, E::Uint8,
                                                  E::Quantized8Asymm, "Uint8"));
        default:
            dnn_throw(ssprintf("Unsupported input DType in Resize: %s", s.dtype.name()));
    }
}

namespace {

template <typename T>
void dispatch_image_modes(Handle* handle, const TensorRef& src, const TensorRef& dst,
                          param::Resize::InterpolationMode mode) {
    // Captures the tensor references by value and resizes the batch one image at a time.
    dispatcher_of(handle)->dispatch([src, dst, mode] {
        for (size_t i = 0; i < src.layout.shape[0]; ++i)
            resize_image_mode<T>(nhwc_image<const T>(src, i), nhwc_image<T>(dst, i), mode);
    });
}

}  // namespace

void ResizeImpl::exec_image_modes(const TensorRef& src, const TensorRef& dst) {
    using IMode = param::Resize::InterpolationMode;
    const TensorLayout &s = src.layout, &d = dst.layout;
    IMode mode = param().imode;
    if (static_cast<uint32_t>(mode) > 4) dnn_throw("unsupported interpolation mode");
    DType dt = s.dtype;
    if (!dt.valid() || (dt.enumv() != E::Float32 && dt.enumv() != E::Uint8))
        dnn_throw("Unsupported datatype of resize optr.");
    // Raised before anything is dispatched, but after the dtype test, so LANCZOS4 on an Int8 image
    // reports the dtype.
    if (mode == IMode::LANCZOS4) raise_not_built("the LANCZOS4 Resize");
    check_image_rows(s, d);
    if (dt.enumv() == E::Uint8) return dispatch_image_modes<uint8_t>(handle(), src, dst, mode);
    dispatch_image_modes<float>(handle(), src, dst, mode);
}

// Ends in an error for every dtype. The ones listed report that the format has no kernel, the rest
// that the dtype is unsupported; valid() is tested first so that enumv() is not called on an
// invalid dtype.
void ResizeImpl::exec_other_formats(const TensorRef& src, const TensorRef& dst,
                                    const Workspace& workspace) {
    check_exec(src.layout, dst.layout, workspace.size);
    const TensorLayout& s = src.layout;
    if (s.dtype.valid() && is_one_of(s.dtype.enumv(), {E::Float32, E::Uint8, E::Int8, E::Float16,
                                                       E::Quantized8Asymm, E::QuantizedS8}))
        raise_not_built("Resize in this format");
    dnn_throw(ssprintf("Unsupported input DType in Resize: %s", s.dtype.name()));
}

void register_resize_creator() {
    register_creator(OprKind::Resize, [](Handle* handle) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<ResizeImpl>(handle);
    });
}

}  // namespace fallback
}  // namespace dnn
