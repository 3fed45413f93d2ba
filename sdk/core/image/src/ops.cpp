#include "sdk/image/ops.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <type_traits>

#include "dnn/basic_types.h"
#include "dnn/dispatcher.h"
#include "dnn/dtype.h"
#include "dnn/handle.h"
#include "dnn/oprs/image.h"
#include "fallback/roi_copy.h"
#include "sdk/entry.h"
#include "sdk/log.h"

namespace sdk {

namespace {

// The handle and the two contexts under it, torn down in reverse.
struct OpsHandle {
    struct DeviceDeleter {
        void operator()(dnn::DeviceHandle* h) const { dnn::destroy_device_handle(h); }
    };
    struct ComputingDeleter {
        void operator()(dnn::ComputingHandle* h) const { dnn::destroy_computing_handle(h); }
    };
    std::unique_ptr<dnn::DeviceHandle, DeviceDeleter> device;
    std::unique_ptr<dnn::ComputingHandle, ComputingDeleter> computing;
    std::unique_ptr<dnn::Handle> handle;

    OpsHandle() {
        start_engine();
        device.reset(dnn::create_cpu_device_handle());
        computing.reset(dnn::create_computing_handle_with_dispatcher(
                device.get(), std::make_shared<dnn::InlineCpuDispatcher>(), 0));
        handle = dnn::Handle::make(computing.get(), 0);
    }
    ~OpsHandle() {
        handle.reset();
        computing.reset();
        device.reset();
    }
};

// SDK conversion index -> CvtColor mode.
constexpr int kCvtColorModes[kNrConversions] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  22, 23,
                                                24, 25, 26, 27, 28, 29, 30, 31, 19, 10, 13, 16};

// A code the caller got wrong: refused before anything runs, with no message.
[[noreturn]] void refuse_code(const char* what) { throw SdkError(0, what); }

void check_code(int value, int max, const char* what) {
    if (value < 0 || value > max) refuse_code(what);
}

// An empty buffer would hand the kernels a source without pixels.
template <typename T>
void check_not_empty(const ImageBuffer<T>& b) {
    if (b.empty() || !b.data) sdk_fail("image operation on an empty buffer");
}

std::string size_text(uint64_t rows, uint64_t cols) {
    return std::to_string(rows) + " x " + std::to_string(cols);
}

// The library's bilinear resize of 1- and 3-channel bytes reads two rows and
// two columns on both sides and ends the call with an un-numbered failure
// otherwise: such a size is the caller's input, refused here first.
template <typename T>
void check_linear_sizes(const ImageBuffer<T>& src, const ImageBuffer<T>& dst, int interpolation) {
    if (!std::is_same<T, uint8_t>::value || interpolation != kLinear) return;
    if (src.channels != 1 && src.channels != 3) return;
    if (src.rows >= 2 && src.cols >= 2 && dst.rows >= 2 && dst.cols >= 2) return;
    sdk_error(10, "linear resize of " + size_text(src.rows, src.cols) + " to " +
                          size_text(dst.rows, dst.cols) +
                          ": both need two rows and two columns or more");
}

template <typename T>
dnn::TensorRef tensor_view(const ImageBuffer<T>& b) {
    static_assert(std::is_same<T, uint8_t>::value || std::is_same<T, float>::value,
                  "no tensor view of this element type");
    check_not_empty(b);
    dnn::TensorLayout layout(
            dnn::TensorShape{1, size_t(b.rows), size_t(b.cols), size_t(b.channels)},
            {ptrdiff_t(b.rows * b.step), ptrdiff_t(b.step), ptrdiff_t(b.channels), 1},
            dnn::ctype_to_dtype<T>());
    return dnn::TensorRef(b.pixels(), layout);
}

template <class Opr>
std::unique_ptr<Opr> make_opr() {
    return image_ops_handle()->create_operator<Opr>();
}

// The codes and the float matrix of a warp; every value must be finite, or
// the kernels would turn infinities into pixel coordinates.
template <size_t N>
void check_warp(int border_mode, int interpolation, const double* in, float (&out)[N]) {
    check_code(border_mode, kIsolated, "border mode out of range");
    check_code(interpolation, kLanczos4, "interpolation code out of range");
    for (size_t i = 0; i < N; ++i) {
        out[i] = static_cast<float>(in[i]);
        if (!std::isfinite(out[i])) sdk_error(10, "Image warp matrix is not finite");
    }
}

// A crop reads a few hundred short runs of source rows, skewed when the crop
// turns: the hardware prefetchers barely start on them, and the warp's
// gathers then wait for one line after another. When the frame has left the
// caches (a network ran since it was last read), asking for the crop's
// source box first lets those misses overlap. One plain read per row brings
// its page into the TLB, where a prefetch that misses it may be dropped;
// larger boxes are left to the hardware.
template <typename T>
void prefetch_warp_source(const ImageBuffer<T>& src, const ImageBuffer<T>& dst, const float m[6]) {
    constexpr uint64_t kMaxBoxBytes = 256 * 1024, kLine = 64;
    double lo_x = HUGE_VAL, hi_x = -HUGE_VAL, lo_y = HUGE_VAL, hi_y = -HUGE_VAL;
    for (int corner = 0; corner < 4; ++corner) {
        const double x = (corner & 1) ? double(dst.cols) : 0.0;
        const double y = (corner & 2) ? double(dst.rows) : 0.0;
        const double sx = double(m[0]) * x + double(m[1]) * y + double(m[2]);
        const double sy = double(m[3]) * x + double(m[4]) * y + double(m[5]);
        lo_x = std::min(lo_x, sx), hi_x = std::max(hi_x, sx);
        lo_y = std::min(lo_y, sy), hi_y = std::max(hi_y, sy);
    }
    // clamped while still doubles: a finite matrix can put the corners far
    // outside any integer range
    const auto clamp = [](double v, uint64_t n) {
        return uint64_t(std::min(std::max(std::floor(v), 0.0), double(n - 1)));
    };
    const uint64_t x0 = clamp(lo_x - 1, src.cols), x1 = clamp(hi_x + 1, src.cols);
    const uint64_t y0 = clamp(lo_y - 1, src.rows), y1 = clamp(hi_y + 1, src.rows);
    const uint64_t run = (x1 - x0 + 1) * src.channels * sizeof(T);
    if (y1 - y0 + 1 > kMaxBoxBytes / run) return;
    unsigned char seen = 0;
    for (uint64_t y = y0; y <= y1; ++y) {
        const auto* first = reinterpret_cast<const unsigned char*>(src.ptr(y) + x0 * src.channels);
        seen ^= first[0];
        for (uint64_t b = kLine; b < run + kLine; b += kLine)
            __builtin_prefetch(first + std::min(b, run - 1), 0, 3);
    }
    // keeps the plain reads
    volatile unsigned char sink = seen;
    (void)sink;
}

}  // namespace

dnn::Handle* image_ops_handle() {
    static OpsHandle ops;
    return ops.handle.get();
}

int cvt_color_mode(int index) {
    return index >= 0 && index < kNrConversions ? kCvtColorModes[index] : -1;
}

void flip_image(const ImageBuffer<uint8_t>& src, const ImageBuffer<uint8_t>& dst, bool vertical,
                bool horizontal) {
    auto opr = make_opr<dnn::Flip>();
    opr->param().vertical = vertical;
    opr->param().horizontal = horizontal;
    opr->exec(tensor_view(src), tensor_view(dst), {});
}

template <typename T>
void rotate_image(const ImageBuffer<T>& src, const ImageBuffer<T>& dst, bool clockwise) {
    auto opr = make_opr<dnn::Rotate>();
    opr->param().clockwise = clockwise;
    opr->exec(tensor_view(src), tensor_view(dst), {});
}

template <typename T>
void crop_image(const ImageBuffer<T>& src, const ImageBuffer<T>& dst, uint32_t row_from,
                uint32_t row_to, uint32_t col_from, uint32_t col_to) {
    auto opr = make_opr<dnn::ROICopy>();
    opr->param() = {row_from, row_to, col_from, col_to};
    opr->exec(tensor_view(src), tensor_view(dst), {});
}

void cvt_color_image(const ImageBuffer<uint8_t>& src, const ImageBuffer<uint8_t>& dst,
                     int conversion) {
    int mode = cvt_color_mode(conversion);
    if (mode < 0) refuse_code("conversion index out of range");
    auto opr = make_opr<dnn::CvtColor>();
    opr->param().mode = static_cast<uint32_t>(mode);
    opr->exec(tensor_view(src), tensor_view(dst), {});
}

template <typename T>
void resize_image(const ImageBuffer<T>& src, const ImageBuffer<T>& dst, int interpolation) {
    check_code(interpolation, kLanczos4, "interpolation code out of range");
    check_linear_sizes(src, dst, interpolation);
    auto opr = make_opr<dnn::Resize>();
    opr->param().imode = static_cast<dnn::param::Resize::InterpolationMode>(interpolation);
    opr->param().format = dnn::param::Resize::Format::NHWC;
    opr->exec(tensor_view(src), tensor_view(dst), {});
}

template <typename T>
void warp_affine_image(const ImageBuffer<T>& src, const ImageBuffer<T>& dst, const double m[6],
                       int border_mode, int interpolation, T border_value) {
    float mf[6];
    check_warp(border_mode, interpolation, m, mf);
    using P = dnn::param::WarpAffine;
    auto opr = make_opr<dnn::WarpAffine>();
    opr->param().imode = static_cast<P::InterpolationMode>(interpolation);
    opr->param().border_mode = static_cast<P::BorderMode>(border_mode);
    opr->param().border_value = static_cast<float>(border_value);
    opr->param().format = P::Format::NHWC;
    dnn::TensorRef mat(mf, dnn::TensorLayout(dnn::TensorShape{1, 2, 3}, dnn::dtype::Float32()));
    const dnn::TensorRef from = tensor_view(src), to = tensor_view(dst);
    prefetch_warp_source(src, dst, mf);
    opr->exec(from, mat, to, {});
}

void warp_perspective_image(const ImageBuffer<uint8_t>& src, const ImageBuffer<uint8_t>& dst,
                            const double m[9], int border_mode, int interpolation,
                            uint8_t border_value) {
    float mf[9];
    check_warp(border_mode, interpolation, m, mf);
    using P = dnn::param::WarpPerspective;
    auto opr = make_opr<dnn::WarpPerspective>();
    opr->param().imode = static_cast<P::InterpolationMode>(interpolation);
    opr->param().bmode = static_cast<P::BorderMode>(border_mode);
    opr->param().format = P::Format::NHWC;
    opr->param().border_value = static_cast<float>(border_value);
    dnn::TensorRef mat(mf, dnn::TensorLayout(dnn::TensorShape{1, 3, 3}, dnn::dtype::Float32()));
    opr->exec(tensor_view(src), mat, dnn::TensorRef(), tensor_view(dst), {});
}

template void rotate_image(const ImageBuffer<uint8_t>&, const ImageBuffer<uint8_t>&, bool);
template void rotate_image(const ImageBuffer<float>&, const ImageBuffer<float>&, bool);
template void crop_image(const ImageBuffer<uint8_t>&, const ImageBuffer<uint8_t>&, uint32_t,
                         uint32_t, uint32_t, uint32_t);
template void crop_image(const ImageBuffer<float>&, const ImageBuffer<float>&, uint32_t, uint32_t,
                         uint32_t, uint32_t);
template void resize_image(const ImageBuffer<uint8_t>&, const ImageBuffer<uint8_t>&, int);
template void resize_image(const ImageBuffer<float>&, const ImageBuffer<float>&, int);
template void warp_affine_image(const ImageBuffer<uint8_t>&, const ImageBuffer<uint8_t>&,
                                const double*, int, int, uint8_t);
template void warp_affine_image(const ImageBuffer<float>&, const ImageBuffer<float>&, const double*,
                                int, int, float);

}  // namespace sdk
