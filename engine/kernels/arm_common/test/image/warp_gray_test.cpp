// The one-channel affine tiles that work straight from the 32-bit sums,
// against the int16 map and the remap tile worker they replace and against
// the portable warp: random matrices of every kind of entry, sources from
// 1 x 1 to wide and tall with padded rows, every border and border value,
// into sentinel-filled destinations against inaccessible pages.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "arm_common/image.h"
#include "fallback/warp_affine.h"
#include "support/elemwise_tester.h"
#include "support/guarded_bytes.h"

namespace {

using namespace elemwise_test;
using dnn::arm_common::PlaneView;
using fallback_test::GuardedBytes;
using BMode = dnn::param::WarpAffine::BorderMode;

const BMode kBorders[] = {BMode::REPLICATE, BMode::REFLECT,  BMode::REFLECT_101,
                          BMode::WRAP,      BMode::CONSTANT, BMode::TRANSPARENT};

// One matrix entry: mostly plain scales and shifts, sometimes an entry
// that is huge, tiny, a tie of the 2^-10 rounding, zero, or not finite.
float entry(std::mt19937& rng, bool shift, float extent) {
    std::uniform_real_distribution<float> u(-1.f, 1.f);
    switch (rng() % 16) {
        case 0: return 0.f;
        case 1: return std::ldexp(float(int(rng() % 4096) - 2048), -11);  // ties
        case 2: return u(rng) * 1e30f;
        case 3: return u(rng) * 1e-30f;
        case 4: return (rng() % 2 ? 1 : -1) * std::ldexp(1.f, 20) + u(rng) * 64.f;  // near 2^30
        case 5: return rng() % 2 ? NAN : (rng() % 2 ? INFINITY : -INFINITY);
        case 6: return rng() % 2 ? 1.f : -1.f;
        default: return shift ? u(rng) * 2.f * extent : u(rng) * 3.f;
    }
}

std::vector<float> random_matrix(std::mt19937& rng, float sw, float sh) {
    std::vector<float> m(6);
    for (int k = 0; k < 6; ++k) m[k] = entry(rng, k == 2 || k == 5, k < 3 ? sw : sh);
    return m;
}

// The old route of a tile: the int16 map of the 64-bit sums and the remap
// tile worker.
void old_tile(const PlaneView<uint8_t>& src, const PlaneView<uint8_t>& dst, const float* M,
              size_t y0, size_t x0, const uint8_t* border, BMode bm) {
    const size_t bh = dst.rows(), bw = dst.cols();
    std::vector<int16_t> xy(bh * bw * 2);
    std::vector<uint16_t> alpha(bh * bw);
    auto sat = [](int64_t v) { return int16_t(std::min<int64_t>(32767, std::max<int64_t>(-32768, v))); };
    for (size_t y = 0; y < bh; ++y) {
        int64_t X0, Y0;
        dnn::fallback::affine_row_terms(M, y0 + y, &X0, &Y0);
        for (size_t x = 0; x < bw; ++x) {
            int64_t a, b;
            dnn::fallback::affine_column_terms(M, x0 + x, &a, &b);
            const int64_t X = X0 + a + 16, Y = Y0 + b + 16;
            xy[(y * bw + x) * 2] = sat(X >> 10);
            xy[(y * bw + x) * 2 + 1] = sat(Y >> 10);
            alpha[y * bw + x] = uint16_t((((Y >> 5) & 31) << 5) | ((X >> 5) & 31));
        }
    }
    dnn::arm_common::cv_warp_remap_tile(src, dst, PlaneView<int16_t>(bh, bw, 2, bw * 2, xy.data()),
                                        PlaneView<uint16_t>(bh, bw, 1, bw, alpha.data()), border,
                                        bm);
}

// The 32-bit column terms of a tile as the operator makes them; false
// where one reaches 2^30.
bool narrow_terms(const float* M, size_t x0, size_t bw, std::vector<int32_t>* a,
                  std::vector<int32_t>* b) {
    a->resize(bw);
    b->resize(bw);
    for (size_t x = 0; x < bw; ++x) {
        int64_t p, q;
        dnn::fallback::affine_column_terms(M, x0 + x, &p, &q);
        p += 16, q += 16;
        if (std::abs(p) >= (int64_t(1) << 30) || std::abs(q) >= (int64_t(1) << 30)) return false;
        (*a)[x] = int32_t(p), (*b)[x] = int32_t(q);
    }
    return true;
}

struct Case {
    size_t ih, iw, pad;
};

// Both routes of random tiles into destinations flush against an
// inaccessible page, the source likewise: byte for byte the same, the
// destination padding untouched, and nothing written where the new route
// declines.
TEST(ArmWarpGray, RandomTilesMatchTheMapRoute) {
    const Case cases[] = {{1, 1, 0},   {1, 5, 3},   {5, 1, 0},    {2, 2, 1},  {3, 70000, 0},
                          {70000, 2, 5}, {17, 33, 0}, {64, 64, 29}, {9, 300, 0}, {300, 9, 7},
                          {2, 700, 0}};
    std::mt19937 rng(12345);
    size_t compared = 0, declined = 0;
    for (const Case& c : cases) {
        const size_t step = c.iw + c.pad;
        GuardedBytes sbytes((c.ih - 1) * step + c.iw, true, 0);
        for (size_t k = 0; k < (c.ih - 1) * step + c.iw; ++k) sbytes.data()[k] = uint8_t(rng());
        PlaneView<uint8_t> src(c.ih, c.iw, 1, step, sbytes.data());
        for (int trial = 0; trial < 200; ++trial) {
            std::vector<float> m = random_matrix(rng, float(c.iw), float(c.ih));
            const size_t bw = 1 + rng() % 600, bh = 1 + rng() % 6, dpad = rng() % 3;
            const size_t y0 = rng() % 2 ? rng() % 4 : rng() % 100000;
            const size_t x0 = rng() % 2 ? 0 : rng() % 100000;
            std::vector<int32_t> a, b;
            if (!narrow_terms(m.data(), x0, bw, &a, &b)) continue;
            const uint8_t bv = uint8_t(rng());
            const uint8_t border[4] = {bv, bv, bv, bv};
            const size_t dstep = bw + dpad, dn = (bh - 1) * dstep + bw;
            for (BMode bm : kBorders) {
                GuardedBytes got(dn, rng() % 2, 0xA5), want(dn, true, 0xA5);
                for (size_t k = 0; k < dn; ++k) got.data()[k] = want.data()[k] = uint8_t(k * 7);
                PlaneView<uint8_t> g(bh, bw, 1, dstep, got.data()), w(bh, bw, 1, dstep, want.data());
                const bool took = dnn::arm_common::cv_warp_affine_c1_tile(
                        src, g, m.data(), y0, a.data(), b.data(), border, bm);
                if (!took) {
                    ++declined;
                    for (size_t k = 0; k < dn; ++k) ASSERT_EQ(got.data()[k], uint8_t(k * 7));
                    continue;
                }
                ++compared;
                old_tile(src, w, m.data(), y0, x0, border, bm);
                for (size_t k = 0; k < dn; ++k)
                    ASSERT_EQ(int(got.data()[k]), int(want.data()[k]))
                            << c.ih << "x" << c.iw << "+" << c.pad << " tile " << bh << "x" << bw
                            << " at " << y0 << "," << x0 << " byte " << k << " border " << int(bm)
                            << " M " << m[0] << " " << m[1] << " " << m[2] << " " << m[3] << " "
                            << m[4] << " " << m[5];
            }
        }
    }
    EXPECT_GT(compared, 1000u);
    std::printf("compared %zu declined %zu\n", compared, declined);
}

// The NEON operator into got and the portable one into want, their
// error texts.
std::pair<std::string, std::string> both_warps(Tensor& src, Tensor& mat, Tensor& got,
                                               Tensor& want, BMode bm, float bv) {
    dnn::arm_common::WarpAffineImpl opr(handle());
    dnn::fallback::WarpAffineImpl portable(handle());
    for (dnn::fallback::WarpAffineImpl* o :
         {static_cast<dnn::fallback::WarpAffineImpl*>(&opr), &portable}) {
        o->param().format = dnn::param::WarpAffine::Format::NHWC;
        o->param().border_mode = bm;
        o->param().border_value = bv;
    }
    return {error_of([&] { opr.exec(src.ref(), mat.ref(), got.ref(), {}); }),
            error_of([&] { portable.exec(src.ref(), mat.ref(), want.ref(), {}); })};
}

// The operator against the portable warp on random matrices, padded rows,
// several border values.
TEST(ArmWarpGray, RandomMatricesMatchPortable) {
    struct S {
        size_t ih, iw, oh, ow;
    };
    const S shapes[] = {{1, 1, 3, 5}, {1, 40, 9, 300}, {40, 1, 33, 7}, {37, 53, 61, 517},
                        {240, 320, 112, 112}, {3, 3, 2, 1100}, {70000, 2, 20, 300},
                        {2, 70000, 20, 300}};
    std::mt19937 rng(777);
    const float values[] = {0.f, 77.f, 255.f, 300.f, -5.f, NAN};
    for (const S& s : shapes) {
        const size_t sp = s.iw + 11, dp = s.ow + 5;
        Tensor src({1, s.ih, s.iw, 1}, {ptrdiff_t(s.ih * sp), ptrdiff_t(sp), 1, 1},
                   dtype_of(DTypeEnum::Uint8));
        for (auto& v : src.bytes) v = uint8_t(rng());
        Tensor mat({1, 2, 3}, dtype_of(DTypeEnum::Float32));
        for (int trial = 0; trial < 40; ++trial) {
            std::vector<float> m = random_matrix(rng, float(s.iw), float(s.ih));
            std::memcpy(mat.bytes.data(), m.data(), sizeof(float) * 6);
            for (BMode bm : kBorders) {
                const float bv = values[rng() % 6];
                Tensor got({1, s.oh, s.ow, 1}, {ptrdiff_t(s.oh * dp), ptrdiff_t(dp), 1, 1},
                           dtype_of(DTypeEnum::Uint8));
                Tensor want = got;
                ASSERT_EQ(both_warps(src, mat, got, want, bm, bv),
                          std::make_pair(std::string(), std::string()));
                for (size_t k = 0; k < got.bytes.size(); ++k)
                    ASSERT_EQ(int(got.bytes[k]), int(want.bytes[k]))
                            << s.ih << "x" << s.iw << " -> " << s.oh << "x" << s.ow << " byte " << k
                            << " border " << int(bm) << " M " << m[0] << " " << m[1] << " "
                            << m[2] << " " << m[3] << " " << m[4] << " " << m[5];
            }
        }
    }
}

// The row terms grow or shrink with y for every matrix, so the first and
// last rows of a tile bound the rest.
TEST(ArmWarpGray, RowTermsAreMonotone) {
    std::mt19937 rng(99);
    for (int trial = 0; trial < 20000; ++trial) {
        std::vector<float> m = random_matrix(rng, 1000.f, 1000.f);
        const size_t y0 = rng() % 3 ? rng() % 70000 : rng();
        int64_t px = 0, py = 0;
        int sx = 0, sy = 0;
        for (size_t y = y0; y < y0 + 64; ++y) {
            int64_t X0, Y0;
            dnn::fallback::affine_row_terms(m.data(), y, &X0, &Y0);
            if (y > y0 && y - 1 != 0) {  // inf * 0 at row 0 is NaN, the low end
                const int dx = X0 > px ? 1 : X0 < px ? -1 : 0, dy = Y0 > py ? 1 : Y0 < py ? -1 : 0;
                ASSERT_TRUE(dx == 0 || sx == 0 || dx == sx) << m[1] << " " << m[2] << " " << y;
                ASSERT_TRUE(dy == 0 || sy == 0 || dy == sy) << m[4] << " " << m[5] << " " << y;
                if (dx) sx = dx;
                if (dy) sy = dy;
            }
            px = X0, py = Y0;
        }
    }
}

// Sources whose last byte lies just below, at and just past 2^31 and 2^32
// bytes from the first (three rows, a sparse mapping): the tiles give the
// map route's bytes, and decline, writing nothing, from 2^32 on.
TEST(ArmWarpGray, OffsetsNearTheWordLimits) {
    struct Far {
        uint64_t step, cols;
        bool taken;
    };
    const uint64_t s32 = (uint64_t(UINT32_MAX) - 65) / 2, s31 = (uint64_t(INT32_MAX) - 65) / 2;
    // (rows - 1) * step + cols: 2^32 - 1, 2^32, 2^31 - 1, 2^31 and 2^31 + 1
    const Far fars[] = {{s32, 65, true}, {s32, 66, false}, {s31, 65, true}, {s31, 66, true},
                        {s31, 67, true}};
    for (const Far& f : fars) {
        const size_t len = size_t(2 * f.step + f.cols);
        void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) GTEST_SKIP() << "no room for a sparse source of " << len;
        uint8_t* base = static_cast<uint8_t*>(p);
        std::mt19937 rng(uint32_t(f.cols));
        for (int r = 0; r < 3; ++r)
            for (size_t x = 0; x < f.cols; ++x) base[r * f.step + x] = uint8_t(rng());
        PlaneView<uint8_t> src(3, size_t(f.cols), 1, size_t(f.step), base);
        const float mats[][6] = {{1, 0, 0.3f, 0, 1, 0.6f},   {0.9f, 0.1f, 0.5f, 0.02f, 0.9f, 0.1f},
                                 {-1, 0, 66, 0, -1, 2.5f},   {0.5f, 0, -3, 0, 0.5f, -0.7f},
                                 {1, 0, 0.5f, 0, 0.02f, 1.2f}};
        const size_t bh = 5, bw = 300;
        for (const float* m : mats) {
            std::vector<int32_t> a, b;
            ASSERT_TRUE(narrow_terms(m, 0, bw, &a, &b));
            const uint8_t border[4] = {9, 9, 9, 9};
            for (BMode bm : kBorders) {
                std::vector<uint8_t> got(bh * bw, 0xA5), want(bh * bw, 0xA5);
                PlaneView<uint8_t> g(bh, bw, 1, bw, got.data()), w(bh, bw, 1, bw, want.data());
                ASSERT_EQ(dnn::arm_common::cv_warp_affine_c1_tile(src, g, m, 0, a.data(),
                                                                  b.data(), border, bm),
                          f.taken)
                        << f.step << " " << f.cols;
                if (!f.taken) {
                    EXPECT_EQ(got, want);
                    continue;
                }
                old_tile(src, w, m, 0, 0, border, bm);
                ASSERT_EQ(got, want) << f.step << " " << f.cols << " border " << int(bm);
            }
        }
        munmap(p, len);
    }
}

// Sources without pixels: the border everywhere, or the same error.
TEST(ArmWarpGray, EmptySourcesMatchPortable) {
    const size_t sizes[][2] = {{0, 5}, {5, 0}, {0, 0}};
    for (const auto& sz : sizes) {
        Tensor src({1, sz[0], sz[1], 1}, dtype_of(DTypeEnum::Uint8));
        Tensor mat({1, 2, 3}, dtype_of(DTypeEnum::Float32));
        const float m[6] = {1, 0, -1, 0, 1, -1};
        std::memcpy(mat.bytes.data(), m, sizeof(m));
        for (BMode bm : kBorders) {
            Tensor got({1, 4, 9, 1}, dtype_of(DTypeEnum::Uint8)), want = got;
            const auto errors = both_warps(src, mat, got, want, bm, 33);
            EXPECT_EQ(errors.first, errors.second);
            EXPECT_EQ(got.bytes, want.bytes) << sz[0] << "x" << sz[1] << " border " << int(bm);
        }
    }
}

}  // namespace
