#pragma once
// The portable affine warp: the checks and the kernel parameter every CPU
// level builds on, and the computation of NHWC Uint8 and Float32 images
// (NEAREST up to four channels, LINEAR with any number, every border mode
// but ISOLATED) with OpenCV's fixed-point map and sampling.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "dnn/oprs/image.h"
#include "fallback/image_common.h"

namespace dnn {
namespace fallback {

struct WarpAffineKernParam {
    param::WarpAffine::Format format;
    size_t n_src, n_mat, c, ih, iw, oh, ow;
    const void* sptr;
    void* dptr;
    const void* mptr;
    Workspace workspace;
};

class WarpAffineImpl : public WarpAffine {
public:
    explicit WarpAffineImpl(Handle* handle) : WarpAffine(handle) {}
    bool is_thread_safe() const override { return false; }
    void exec(const TensorRef& src, const TensorRef& mat, const TensorRef& dst,
              const Workspace& workspace) override;
    size_t get_workspace_in_bytes(const TensorLayout&, const TensorLayout&,
                                  const TensorLayout&) override {
        return 0;
    }

    // The parameter record of the source type; a dtype mismatch raises the
    // dtype access error.
    static WarpAffineKernParam make_param(const TensorRef& src, const TensorRef& mat,
                                          const TensorRef& dst, const Workspace& workspace,
                                          param::WarpAffine::Format format);

protected:
    void check_exec(const TensorLayout& src, const TensorLayout& mat, const TensorLayout& dst,
                    size_t workspace_in_bytes);
    // NHWC Uint8 or Float32, NEAREST or LINEAR, after the checks.
    void exec_image(const TensorRef& src, const TensorRef& mat, const TensorRef& dst);
};

// The interpolation modes the image paths know (AREA excluded).
bool is_warp_imode_available(param::WarpAffine::InterpolationMode imode);

// The map of the destination-to-source matrix M in 2^-10 pixel units: for
// destination (x, y) the source position is (A(x) + X0(y), B(x) + Y0(y))
// with A = round(M0 x 2^10), B = round(M3 x 2^10), X0 = round(fma(M1, y, M2)
// 2^10), Y0 = round(fma(M4, y, M5) 2^10), in double, rounded to nearest
// even. Values are clamped to +-4e15 (NaN to the low end), far outside every
// image, so that no conversion or sum overflows.
constexpr int kWarpAbBits = 10;
inline int64_t warp_fixed_round(double v) {
    const double lim = 4.0e15;
    if (!(v > -lim)) return static_cast<int64_t>(-lim);
    if (v > lim) return static_cast<int64_t>(lim);
    return static_cast<int64_t>(std::nearbyint(v));
}
inline void affine_column_terms(const float* M, size_t x, int64_t* a, int64_t* b) {
    const double scale = 1 << kWarpAbBits, dx = static_cast<double>(x);
    *a = warp_fixed_round(static_cast<double>(M[0]) * dx * scale);
    *b = warp_fixed_round(static_cast<double>(M[3]) * dx * scale);
}
inline void affine_row_terms(const float* M, size_t y, int64_t* X0, int64_t* Y0) {
    const double scale = 1 << kWarpAbBits, dy = static_cast<double>(y);
    *X0 = warp_fixed_round(std::fma(double(M[1]), dy, double(M[2])) * scale);
    *Y0 = warp_fixed_round(std::fma(double(M[4]), dy, double(M[5])) * scale);
}
// The source position's rounding offset: half a pixel for NEAREST, half a
// 1/32 step for LINEAR, whose five fraction bits index the tables.
int64_t warp_round_offset(param::WarpAffine::InterpolationMode imode);

// One destination row y of one image. LINEAR weights the 2 x 2 neighbours
// with the tables of get_interpolation_table (Q15, + 16384 >> 15 for 8-bit
// images, float for Float32); a pixel whose neighbours are not all inside
// takes them through the border mode, CONSTANT's outside taps are
// border_value, and TRANSPARENT leaves such a pixel unwritten. NEAREST takes
// the pixel at the rounded position, outside ones likewise.
template <typename T>
void warp_affine_row(const ImagePlane<const T>& src, const ImagePlane<T>& dst, const float* M,
                     size_t y, param::WarpAffine::InterpolationMode imode,
                     param::WarpAffine::BorderMode bmode, float border_value);

// The border value as a byte: toward zero, saturated (NaN gives 0).
uint8_t warp_border_byte(float v);

void register_warp_affine_creator();

}  // namespace fallback
}  // namespace dnn
