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
constexpr int kTabBits = 5;  // sub-pixel positions kept
constexpr size_t kRun = 256;  // pixels per run

// The run's byte offsets sy * step + 3 sx and table indices; true when
// every pixel has its four neighbours inside and its 8-byte reads of both
// rows end at most at last + 8 (offsets of outside pixels may wrap). With
// width1 and height1 below 2^15 the int16 saturation of the worker's map
// changes no inside test.
bool map_run(int32_t X0, int32_t Y0, const int32_t* adelta, const int32_t* bdelta, size_t n,
             uint32_t width1, uint32_t height1, uint32_t step, uint32_t last,
             int32_t* __restrict off, uint16_t* __restrict alpha) {
    uint32_t all = 1;
    for (size_t x = 0; x < n; ++x) {
        const int32_t X = X0 + adelta[x], Y = Y0 + bdelta[x];
        const uint32_t sx = uint32_t(X >> kAbBits), sy = uint32_t(Y >> kAbBits);
        const uint32_t o = sy * step + sx * 3u;
        all &= uint32_t(sx < width1) & uint32_t(sy < height1) & uint32_t(o <= last);
        off[x] = int32_t(o);
        alpha[x] = uint16_t((((Y >> kTabBits) & 31) << kTabBits) | ((X >> kTabBits) & 31));
    }
    return all != 0;
}

// The int16 map of the worker for the same run (see map_row_narrow).
void worker_map(int32_t X0, int32_t Y0, const int32_t* adelta, const int32_t* bdelta, size_t n,
                int16_t* xy, uint16_t* alpha) {
    for (size_t x = 0; x < n; ++x) {
        const int32_t X = X0 + adelta[x], Y = Y0 + bdelta[x];
        xy[2 * x] = int16_t(std::min(std::max(X >> kAbBits, -32768), 32767));
        xy[2 * x + 1] = int16_t(std::min(std::max(Y >> kAbBits, -32768), 32767));
        alpha[x] = uint16_t((((Y >> kTabBits) & 31) << kTabBits) | ((X >> kTabBits) & 31));
    }
}

}  // namespace

bool warp_affine_c3_tile(const PlaneView<uint8_t>& src, const PlaneView<uint8_t>& dst,
                         const float* M, size_t y0, size_t x0, size_t bh, size_t bw,
                         const int32_t* adelta, const int32_t* bdelta,
                         const uint8_t* border_value, BMode bmode) {
    // extents whose coordinates fit 15 bits, offsets and reads within 31 bits
    const size_t rows = src.rows(), cols = src.cols(), step = src.step;
    const size_t kReach = size_t(1) << 15;
    if (src.channels() != 3 || rows < 2 || cols < 2 || rows > kReach || cols > kReach ||
        step > size_t(INT32_MAX) / rows)
        return false;
    const size_t end = (rows - 1) * step + cols * 3;
    if (end > size_t(INT32_MAX) || end < step + 8) return false;
    // the 32-bit map steps: the column terms are, and each row's must be
    const int64_t lim = int64_t(1) << 30;
    for (size_t yy = 0; yy < bh; ++yy) {
        int64_t X0, Y0;
        fallback::affine_row_terms(M, y0 + yy, &X0, &Y0);
        if (std::abs(X0) >= lim || std::abs(Y0) >= lim) return false;
    }
    const uint32_t width1 = uint32_t(cols - 1), height1 = uint32_t(rows - 1);
    const uint32_t last = uint32_t(end - step - 8);
    int32_t off[kRun];
    int16_t xy[kRun * 2];
    uint16_t alpha[kRun];
    for (size_t yy = 0; yy < bh; ++yy) {
        int64_t X0, Y0;
        fallback::affine_row_terms(M, y0 + yy, &X0, &Y0);
        const int32_t X = int32_t(X0), Y = int32_t(Y0);
        uint8_t* drow = dst.ptr(y0 + yy) + x0 * 3;
        for (size_t xx = 0; xx < bw; xx += kRun) {
            const size_t n = std::min(bw - xx, kRun);
            if (n >= 8 && map_run(X, Y, adelta + xx, bdelta + xx, n, width1, height1,
                                  uint32_t(step), last, off, alpha)) {
                remap_inside_c3(src.ptr(0), step, off, alpha, n, drow + xx * 3);
                continue;
            }
            worker_map(X, Y, adelta + xx, bdelta + xx, n, xy, alpha);
            cv_warp_remap_tile(src, PlaneView<uint8_t>(1, n, 3, dst.step, drow + xx * 3),
                               PlaneView<int16_t>(1, n, 2, n * 2, xy),
                               PlaneView<uint16_t>(1, n, 1, n, alpha), border_value, bmode);
        }
    }
    return true;
}

}  // namespace arm_common
}  // namespace dnn
