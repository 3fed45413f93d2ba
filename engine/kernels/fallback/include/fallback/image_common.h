#pragma once
// Small helpers shared by the portable image operators.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "dnn/basic_types.h"
#include "dnn/dtype.h"
#include "dnn/errors.h"
#include "dnn/handle.h"
#include "dnn/tensor.h"

namespace dnn {
namespace fallback {

// A path whose computation this build does not carry.
[[noreturn]] inline void raise_not_built(const char* what) {
    dnn_throw(ssprintf("%s is not supported in this build", what));
}

// The element pointer of t when its dtype is one of the two (the plain type
// and its quantized twin), else the dtype access error naming `name`.
template <typename T>
T* typed_ptr(const TensorRef& t, DTypeEnum a, DTypeEnum b, const char* name) {
    DType d = t.layout.dtype;
    if (!d.valid() || (d.enumv() != a && d.enumv() != b)) DType::raise_access_error(d, name);
    return static_cast<T*>(t.raw_ptr);
}

// Raises unless every byte offset of the layout fits a signed 64-bit value
// (span() itself refuses wrapping element offsets).
inline void check_byte_span(const TensorLayout& layout) {
    if (layout.span().high_byte > static_cast<size_t>(PTRDIFF_MAX))
        ErrorHandler::on_tensor_size_error(
                ssprintf("span of %s overflows", layout.to_string().c_str()));
}

inline CpuDispatcher* dispatcher_of(Handle* handle) {
    return static_cast<CpuHandle*>(handle)->dispatcher();
}

// v as an image element: Float32 as it is; 8-bit rounded to nearest even
// (or toward zero) and saturated, NaN giving 0.
template <typename T>
T image_value(float v, bool toward_zero = false);
template <>
inline uint8_t image_value<uint8_t>(float v, bool toward_zero) {
    float r = toward_zero ? std::trunc(v) : std::nearbyint(v);
    if (!(r >= 0.f)) return 0;
    return r >= 255.f ? 255 : static_cast<uint8_t>(r);
}
template <>
inline float image_value<float>(float v, bool) {
    return v;
}

// One image of an NHWC batch whose pixels are dense within a row: element
// (r, c, k) at data + r * step + c * channels + k.
template <typename T>
struct ImagePlane {
    T* data = nullptr;
    size_t rows = 0, cols = 0, channels = 0;
    size_t step = 0;  // elements from one row to the next

    T* row(size_t r) const { return data + r * step; }
};

// NHWC with pixels dense in each row (any non-negative row and batch
// strides), the addressing of the image kernels.
inline bool has_pixel_rows(const TensorLayout& l) {
    return l.ndim == 4 && (l.stride[3] == 1 || l.shape[3] == 1) &&
           (l.stride[2] == static_cast<ptrdiff_t>(l.shape[3]) || l.shape[2] == 1) &&
           l.stride[1] >= 0 && l.stride[0] >= 0;
}

// has_pixel_rows, and no two pixels share an element: a destination.
inline bool has_disjoint_pixel_rows(const TensorLayout& l) {
    if (!has_pixel_rows(l)) return false;
    size_t row = l.shape[2] * l.shape[3];
    size_t step = static_cast<size_t>(l.stride[1]), batch = static_cast<size_t>(l.stride[0]);
    return (l.shape[1] <= 1 || step >= row) &&
           (l.shape[0] <= 1 || l.shape[1] == 0 || batch >= (l.shape[1] - 1) * step + row);
}

// The layouts the row-addressed image kernels take: source pixels dense in
// each row, destination rows disjoint, byte spans within 64 bits, and a
// source sample for every destination pixel.
inline void check_image_rows(const TensorLayout& src, const TensorLayout& dst) {
    dnn_assert(has_pixel_rows(src), "%s is %s.", "src", src.to_string().c_str());
    dnn_assert(has_disjoint_pixel_rows(dst), "%s is %s.", "dst", dst.to_string().c_str());
    check_byte_span(src);
    check_byte_span(dst);
    dnn_assert(src.total_nr_elems() != 0 || dst.total_nr_elems() == 0, "src has no elements: %s",
               src.to_string().c_str());
}

// Image i of an NHWC tensor that has_pixel_rows.
template <typename T>
ImagePlane<T> nhwc_image(const TensorRef& t, size_t i) {
    const TensorLayout& l = t.layout;
    ImagePlane<T> p;
    p.data = static_cast<T*>(t.raw_ptr) + i * static_cast<size_t>(l.stride[0]);
    p.rows = l.shape[1], p.cols = l.shape[2], p.channels = l.shape[3];
    p.step = static_cast<size_t>(l.stride[1]);
    return p;
}

}  // namespace fallback
}  // namespace dnn
