// The direct form of the 8-bit three-channel bilinear affine warp: a run
// of a tile row whose samples all lie inside the source goes from the
// 32-bit map terms straight to byte offsets and table indices, in a plain
// loop that the compiler vectorises at the target's full width (AVX2 on
// x86), and then to remap_inside_c3; no int16 map is made for it and no
// run is tested again. Other runs take the remap tile worker.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "arm_common/image.h"

namespace dnn {
namespace arm_common {

namespace {

using BMode = param::WarpAffine::BorderMode;

constexpr int kAbBits = 10;  // map coordinates in 2^-10
constexpr size_t kRun = 256;  // pixels per run

// Along a row the source column and row of a pixel are monotonic in its
// column (the column terms round a linear function), so a run lies inside
// the box of pixels whose four neighbours are inside when its first and
// last pixels do. With width1 and height1 below 2^15 the int16 saturation
// of the worker's map changes no such test. The 8-byte reads of a pixel
// end at (sy + 1) step + 3 sx + 8, 2 bytes past the source's end for the
// box's last cell and, where rows repeat or overlap (steps below 2), for
// its last column: a run is taken where that bound at its largest sx and
// sy stays within end.
bool run_inside(int32_t X0, int32_t Y0, const int32_t* adelta, const int32_t* bdelta, size_t n,
                int32_t width1, int32_t height1, int64_t step, int64_t end) {
    const int32_t sx0 = (X0 + adelta[0]) >> kAbBits, sx1 = (X0 + adelta[n - 1]) >> kAbBits;
    const int32_t sy0 = (Y0 + bdelta[0]) >> kAbBits, sy1 = (Y0 + bdelta[n - 1]) >> kAbBits;
    const bool inside = std::min(sx0, sx1) >= 0 && std::max(sx0, sx1) < width1 &&
                        std::min(sy0, sy1) >= 0 && std::max(sy0, sy1) < height1;
    const int64_t reach =
            (int64_t(std::max(sy0, sy1)) + 1) * step + 3 * int64_t(std::max(sx0, sx1)) + 8;
    return inside && reach <= end;
}

// The run's byte offsets sy * step + 3 sx and table indices.
void map_run(int32_t X0, int32_t Y0, const int32_t* adelta, const int32_t* bdelta, size_t n,
             int32_t step, int32_t* __restrict off, uint16_t* __restrict alpha) {
    for (size_t x = 0; x < n; ++x) {
        const int32_t X = X0 + adelta[x], Y = Y0 + bdelta[x];
        off[x] = (Y >> kAbBits) * step + (X >> kAbBits) * 3;
        alpha[x] = affine_alpha(X, Y);
    }
}

}  // namespace

bool cv_warp_affine_c3_tile(const PlaneView<uint8_t>& src, const PlaneView<uint8_t>& dst,
                            const float* M, size_t y0, const int32_t* adelta,
                            const int32_t* bdelta, const uint8_t* border_value, BMode bmode) {
    // extents whose coordinates fit 15 bits, offsets and reads within 31 bits
    const size_t rows = src.rows(), cols = src.cols(), step = src.step;
    const size_t kReach = size_t(1) << 15;
    if (src.channels() != 3 || rows < 2 || cols < 2 || rows > kReach || cols > kReach ||
        step > size_t(INT32_MAX) / rows)
        return false;
    const size_t end = (rows - 1) * step + cols * 3;
    if (end > size_t(INT32_MAX)) return false;
    // the 32-bit map steps: the column terms are, and each row's must be
    const size_t bh = dst.rows(), bw = dst.cols();
    if (!affine_rows_narrow(M, y0, bh)) return false;
    const int32_t width1 = int32_t(cols - 1), height1 = int32_t(rows - 1);
    int32_t off[kRun];
    int16_t xy[kRun * 2];
    uint16_t alpha[kRun];
    for (size_t yy = 0; yy < bh; ++yy) {
        int64_t X0, Y0;
        fallback::affine_row_terms(M, y0 + yy, &X0, &Y0);
        const int32_t X = int32_t(X0), Y = int32_t(Y0);
        uint8_t* drow = dst.ptr(yy);
        for (size_t xx = 0; xx < bw; xx += kRun) {
            const size_t n = std::min(bw - xx, kRun);
            if (n >= 8 && run_inside(X, Y, adelta + xx, bdelta + xx, n, width1, height1,
                                     int64_t(step), int64_t(end))) {
                map_run(X, Y, adelta + xx, bdelta + xx, n, int32_t(step), off, alpha);
                remap_inside_c3(src.ptr(0), step, off, alpha, n, drow + xx * 3);
                continue;
            }
            map_row_narrow(X, Y, adelta + xx, bdelta + xx, n, xy, alpha);
            cv_warp_remap_tile(src, PlaneView<uint8_t>(1, n, 3, dst.step, drow + xx * 3),
                               PlaneView<int16_t>(1, n, 2, n * 2, xy),
                               PlaneView<uint16_t>(1, n, 1, n, alpha), border_value, bmode);
        }
    }
    return true;
}

}  // namespace arm_common
}  // namespace dnn
