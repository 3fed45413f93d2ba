// NEON square-window pooling (stride 1 windows 2 and 3; stride 2 windows 2
// to 5; the Int8 3 x 3 window) against the portable pooling over a grid of
// batches, channels, sizes and paddings below the window, sentinel-filled
// outputs; the portable rounding and NaN examples through the vector lanes;
// which algorithm the list picks and the workspace it asks for.
#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "arm_common/pooling.h"
#include "dnn/handle.h"
#include "fallback/pooling.h"
#include "support/cpu_op_env.h"

namespace {

using fallback_test::error_of;
constexpr auto handle = &fallback_test::handle_at<0>;
using dnn::DType;
using dnn::DTypeEnum;
using dnn::TensorLayout;
using Mode = dnn::param::Pooling::Mode;

constexpr size_t kMargin = 32;
constexpr uint8_t kSentinel = 0xA5;

dnn::param::Pooling window_param(Mode mode, uint32_t K, uint32_t S, uint32_t PH, uint32_t PW) {
    dnn::param::Pooling p;
    p.mode = mode;
    p.window_h = p.window_w = K;
    p.stride_h = p.stride_w = S;
    p.pad_h = PH, p.pad_w = PW;
    return p;
}

struct Pooled {
    std::string error;
    std::vector<uint8_t> out;  // elements, then the sentinel margin
    TensorLayout layout;
    std::string algo;  // the NEON algorithm that ran, "" for the portable pooling
};

Pooled pool(dnn::Pooling& opr, const std::vector<uint8_t>& src, const TensorLayout& sl) {
    Pooled r;
    r.error = error_of([&] {
        opr.deduce_layout(sl, r.layout);
        r.out.assign(r.layout.dtype.size(r.layout.total_nr_elems()) + kMargin, kSentinel);
        if (auto* neon = dynamic_cast<dnn::arm_common::PoolingImpl*>(&opr))
            if (auto* algo = neon->find_usable(sl, r.layout)) r.algo = algo->name();
        size_t ws = opr.get_workspace_in_bytes(sl, r.layout);
        std::vector<uint8_t> workspace(ws + 1);
        opr.exec({const_cast<uint8_t*>(src.data()), sl}, {r.out.data(), r.layout},
                 {workspace.data(), ws});
    });
    return r;
}

// Float32 sources of mixed magnitudes, so that another order of the sum
// shows, with quiet and signalling NaNs of both signs, zeros, infinities,
// the largest finite and the smallest subnormal floats of both signs; bytes
// of any value for the 8-bit types.
std::vector<uint8_t> source(DType dt, size_t n, std::mt19937& rng) {
    std::vector<uint8_t> b(dt.size(n));
    if (dt.enumv() != DTypeEnum::Float32) {
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        return b;
    }
    std::uniform_real_distribution<float> mant(1.f, 2.f);
    const uint32_t specials[] = {0x7FC00000u, 0xFFC00001u, 0x7F800001u, 0xFF800005u,
                                 0x7FFFFFFFu, 0xFFFFFFFFu, 0x00000000u, 0x80000000u,
                                 0x7F800000u, 0xFF800000u, 0x7F7FFFFFu, 0xFF7FFFFFu,
                                 0x00000001u, 0x80000001u};
    constexpr size_t kSpecials = sizeof(specials) / sizeof(specials[0]);
    for (size_t i = 0; i < n; ++i) {
        float f = std::ldexp(mant(rng), int(rng() % 21) - 10) * (rng() & 1 ? 1.f : -1.f);
        uint32_t u;
        std::memcpy(&u, &f, 4);
        if (rng() % 12 == 0) u = specials[rng() % kSpecials];
        std::memcpy(&b[i * 4], &u, 4);
    }
    return b;
}

bool is_nan_f32(const uint8_t* p) {
    float f;
    std::memcpy(&f, p, 4);
    return std::isnan(f);
}

// Equal bytes, except that any NaN equals any NaN: which NaN operand an
// addition passes on depends, on x86, on the operand order the compiler
// picks for it.
std::string first_difference(const Pooled& got, const Pooled& want, DType dt) {
    if (got.out.size() != want.out.size()) return "sizes differ";
    size_t es = dt.size(), n = (got.out.size() - kMargin) / es;
    bool f32 = dt.enumv() == DTypeEnum::Float32;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t *g = &got.out[i * es], *w = &want.out[i * es];
        if (std::memcmp(g, w, es) == 0 || (f32 && is_nan_f32(g) && is_nan_f32(w))) continue;
        return dnn::ssprintf("output %zu", i);
    }
    for (size_t i = n * es; i < got.out.size(); ++i)
        if (got.out[i] != kSentinel) return dnn::ssprintf("margin byte %zu written", i - n * es);
    return "";
}

struct Config {
    const char* algo;
    DType dt;
    Mode mode;
    uint32_t K, S;
    // the algorithm's own size test: 0 none, 1 IH and IW >= 2, 2 OH and OW >= 2
    int size_test;
};

TEST(NeonPoolingWindows, MatchPortableOverShapeGrid) {
    DType f32 = dnn::dtype::Float32(), qs8 = dnn::dtype::QuantizedS8(0.5f),
          q8a = dnn::dtype::Quantized8Asymm(0.25f, 128), q8a0 = dnn::dtype::Quantized8Asymm(1.f, 0),
          q8a255 = dnn::dtype::Quantized8Asymm(1.f, 255), i8 = dnn::dtype::Int8();
    const char* s1 = "ARM_POOLING_STRIDE1";
    const char* s2 = "ARM_POOLING_STRIDE2";
    const Config configs[] = {
            {s1, f32, Mode::MAX, 2, 1, 0},      {s1, f32, Mode::AVERAGE, 2, 1, 0},
            {s1, f32, Mode::MAX, 3, 1, 0},      {s1, f32, Mode::AVERAGE, 3, 1, 0},
            {s1, qs8, Mode::MAX, 2, 1, 0},      {s1, qs8, Mode::AVERAGE, 2, 1, 0},
            {s1, qs8, Mode::MAX, 3, 1, 0},      {s1, qs8, Mode::AVERAGE, 3, 1, 0},
            {s1, q8a, Mode::MAX, 2, 1, 0},      {s1, q8a, Mode::AVERAGE, 2, 1, 0},
            {s1, q8a0, Mode::MAX, 3, 1, 0},     {s1, q8a255, Mode::AVERAGE, 3, 1, 0},
            {s2, f32, Mode::MAX, 2, 2, 0},      {s2, qs8, Mode::MAX, 2, 2, 0},
            {s2, qs8, Mode::AVERAGE, 2, 2, 0},  {s2, q8a, Mode::MAX, 2, 2, 0},
            {s2, q8a255, Mode::AVERAGE, 2, 2, 0},
            {"ARM_POOLING_FILTER3_MAX", f32, Mode::MAX, 3, 2, 1},
            {"ARM_POOLING_FILTER3_MAX", qs8, Mode::MAX, 3, 2, 1},
            {"ARM_POOLING_FILTER3_MAX", q8a, Mode::MAX, 3, 2, 1},
            {"ARM_POOLING_FILTER3_AVERAGE", f32, Mode::AVERAGE, 3, 2, 1},
            {"ARM_POOLING_FILTER4_MAX", f32, Mode::MAX, 4, 2, 2},
            {"ARM_POOLING_FILTER4_MAX", qs8, Mode::MAX, 4, 2, 2},
            {"ARM_POOLING_FILTER4_MAX", q8a, Mode::MAX, 4, 2, 2},
            {"ARM_POOLING_FILTER5_MAX", f32, Mode::MAX, 5, 2, 2},
            {"ARM_POOLING_FILTER5_MAX", qs8, Mode::MAX, 5, 2, 2},
            {"ARM_POOLING_FILTER5_MAX", q8a0, Mode::MAX, 5, 2, 2},
            {"ARM_POOLING_INT8_FILTER3X3", i8, Mode::MAX, 3, 2, 1},
    };
    const size_t batches[][2] = {{1, 1}, {2, 3}, {1, 17}};
    const size_t sizes[] = {1, 2, 3, 7, 8, 9, 16, 33};
    // wide enough for the 16-lane vectors at stride 2, and widths at the
    // edges of one and two 16-lane vectors at stride 1
    const size_t wide[][2] = {{3, 40}, {8, 71}, {2, 17}, {2, 18}, {1, 19},
                              {2, 34}, {1, 35}, {2, 36}};
    std::mt19937 rng(48);
    size_t neon_runs = 0;
    for (const Config& cf : configs) {
        std::vector<std::pair<uint32_t, uint32_t>> pads;
        for (uint32_t p = 0; p < cf.K; ++p) pads.push_back({p, p});
        pads.push_back({0, cf.K - 1});
        pads.push_back({cf.K - 1, 0});
        std::vector<std::array<size_t, 4>> shapes;
        for (auto& nc : batches)
            for (size_t ih : sizes)
                for (size_t iw : sizes) shapes.push_back({nc[0], nc[1], ih, iw});
        for (auto& hw : wide) shapes.push_back({1, 2, hw[0], hw[1]});
        // many planes, each its own task
        shapes.push_back({2, 300, 3, 5});
        for (auto& pad : pads)
            for (auto& sh : shapes) {
                TensorLayout sl({sh[0], sh[1], sh[2], sh[3]}, cf.dt);
                dnn::arm_common::PoolingImpl neon(handle());
                dnn::fallback::PoolingImpl portable(handle());
                neon.param() = portable.param() =
                        window_param(cf.mode, cf.K, cf.S, pad.first, pad.second);
                std::string what = dnn::ssprintf(
                        "%s %s mode %u window %u stride %u pad %u,%u shape %zux%zux%zux%zu",
                        cf.algo, cf.dt.name(), unsigned(cf.mode), cf.K, cf.S, pad.first,
                        pad.second, sh[0], sh[1], sh[2], sh[3]);
                TensorLayout dl;
                if (error_of([&] { neon.deduce_layout(sl, dl); }) != "" || !dl.total_nr_elems())
                    continue;
                auto src = source(cf.dt, sl.total_nr_elems(), rng);
                Pooled got = pool(neon, src, sl), want = pool(portable, src, sl);
                ASSERT_EQ(got.error, "") << what;
                ASSERT_EQ(want.error, "") << what;
                bool fits = cf.size_test == 0 || (cf.size_test == 1 && sh[2] >= 2 && sh[3] >= 2) ||
                            (cf.size_test == 2 && dl[2] >= 2 && dl[3] >= 2);
                ASSERT_EQ(got.algo, fits ? cf.algo : "") << what;
                neon_runs += fits;
                std::string diff = first_difference(got, want, cf.dt);
                ASSERT_EQ(diff, "") << what;
            }
    }
    EXPECT_GT(neon_runs, 5000u);
}

// Pools one plane of T through the NEON operator; checks the algorithm.
template <typename T>
std::vector<T> pool_neon(DType dt, const dnn::param::Pooling& p, size_t IH, size_t IW,
                         const std::vector<T>& x, const char* algo) {
    dnn::arm_common::PoolingImpl opr(handle());
    opr.param() = p;
    std::vector<uint8_t> src(x.size() * sizeof(T));
    std::memcpy(src.data(), x.data(), src.size());
    Pooled r = pool(opr, src, TensorLayout({1, 1, IH, IW}, dt));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.algo, algo);
    std::vector<T> out(r.layout.total_nr_elems());
    std::memcpy(out.data(), r.out.data(), out.size() * sizeof(T));
    return out;
}

TEST(NeonPoolingWindows, PortableExamplesThroughTheLanes) {
    float nan = std::numeric_limits<float>::quiet_NaN();
    // 2 x 2 stride 1 over two rows: NaN and 1.0 give 1.0, all NaN -FLT_MAX
    std::vector<float> x(2 * 12, nan);
    x[12 + 3] = 1.f;
    auto m = pool_neon(dnn::dtype::Float32(), window_param(Mode::MAX, 2, 1, 0, 0), 2, 12, x,
                       "ARM_POOLING_STRIDE1");
    ASSERT_EQ(m.size(), 11u);
    for (size_t j = 0; j < 11; ++j)
        EXPECT_EQ(m[j], j == 2 || j == 3 ? 1.f : -FLT_MAX) << j;
    // 3 x 3 corners with padding 1: four ones over nine, at stride 1 and 2
    std::vector<float> ones(9 * 9, 1.f);
    for (uint32_t s : {1u, 2u}) {
        auto a = pool_neon(dnn::dtype::Float32(), window_param(Mode::AVERAGE, 3, s, 1, 1), 9, 9,
                           ones, s == 1 ? "ARM_POOLING_STRIDE1" : "ARM_POOLING_FILTER3_AVERAGE");
        size_t OW = s == 1 ? 9 : 5;
        EXPECT_EQ(a[0], 4.f / 9.f);
        EXPECT_EQ(a[1], 6.f / 9.f);
        EXPECT_EQ(a[OW + 1], 1.f);
        EXPECT_EQ(a.back(), 4.f / 9.f);
    }
    // zero point 128, 2 x 2 stride 1 with padding 1: the outputs of the first
    // row see the padding row and one 100 and one 110: 116.5 becomes 117
    std::vector<uint8_t> q(20);
    for (size_t i = 0; i < q.size(); ++i) q[i] = i % 2 ? 110 : 100;
    auto qa = pool_neon(dnn::dtype::Quantized8Asymm(1.f, 128), window_param(Mode::AVERAGE, 2, 1, 1, 1),
                        1, 20, q, "ARM_POOLING_STRIDE1");
    for (size_t j = 1; j < 20; ++j) EXPECT_EQ(qa[j], 117) << j;
    // QuantizedS8: -1.5 rounds away from zero to -2
    std::vector<int8_t> s(2 * 40);
    for (size_t i = 0; i < s.size(); ++i) s[i] = i % 2 ? -2 : -1;
    auto sa = pool_neon(dnn::dtype::QuantizedS8(1.f), window_param(Mode::AVERAGE, 2, 2, 0, 0), 2,
                        40, s, "ARM_POOLING_STRIDE2");
    for (int8_t v : sa) EXPECT_EQ(v, -2);
    // the maximum of zeros: +0 when any is +0, -0 when all are
    std::vector<float> z(3 * 11, -0.f);
    z[11 + 5] = 0.f;
    auto mz = pool_neon(dnn::dtype::Float32(), window_param(Mode::MAX, 3, 1, 0, 0), 3, 11, z,
                        "ARM_POOLING_STRIDE1");
    for (size_t j = 0; j < mz.size(); ++j)
        EXPECT_EQ(std::signbit(mz[j]), !(j >= 3 && j <= 5)) << j;
}

// Int8 AVERAGE has no NEON algorithm: the portable pooling truncates toward
// zero, in NCHW as in NCHW44, and both layouts agree.
TEST(NeonPoolingWindows, Int8AverageTruncatesOnThePortableRoutes) {
    DType i8 = dnn::dtype::Int8();
    dnn::arm_common::PoolingImpl opr(handle());
    opr.param() = window_param(Mode::AVERAGE, 2, 2, 0, 0);
    std::vector<uint8_t> x = {uint8_t(-1), uint8_t(-2), uint8_t(-2), uint8_t(-2)};
    Pooled r = pool(opr, x, TensorLayout({1, 1, 2, 2}, i8));
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.algo, "");
    EXPECT_EQ(int8_t(r.out[0]), -1);  // -7 / 4
    // NCHW44, a 1 x 2 window over -1 and -2 in every lane
    opr.param() = window_param(Mode::AVERAGE, 1, 1, 0, 0);
    opr.param().window_w = 2;
    opr.param().format = dnn::param::Pooling::Format::NCHW44;
    std::vector<uint8_t> y = {uint8_t(-1), uint8_t(-1), uint8_t(-1), uint8_t(-1),
                              uint8_t(-2), uint8_t(-2), uint8_t(-2), uint8_t(-2)};
    r = pool(opr, y, TensorLayout({1, 1, 1, 2, 4}, i8));
    ASSERT_EQ(r.error, "");
    for (int l = 0; l < 4; ++l) EXPECT_EQ(int8_t(r.out[l]), -1);
    // the same data in NCHW and in NCHW44 give the same averages
    const size_t N = 2, C = 8, H = 9, W = 7;
    std::mt19937 rng(4);
    std::vector<uint8_t> nchw(N * C * H * W), packed(nchw.size());
    for (auto& v : nchw) v = static_cast<uint8_t>(rng());
    auto packed_at = [&](size_t n, size_t c, size_t h, size_t w, size_t hh, size_t ww) {
        return (((n * (C / 4) + c / 4) * hh + h) * ww + w) * 4 + c % 4;
    };
    for (size_t n = 0; n < N; ++n)
        for (size_t c = 0; c < C; ++c)
            for (size_t h = 0; h < H; ++h)
                for (size_t w = 0; w < W; ++w)
                    packed[packed_at(n, c, h, w, H, W)] = nchw[((n * C + c) * H + h) * W + w];
    for (uint32_t K = 2; K <= 3; ++K) {
        auto p = window_param(Mode::AVERAGE, K, 2, 1, 1);
        dnn::arm_common::PoolingImpl a(handle()), b(handle());
        a.param() = p;
        p.format = dnn::param::Pooling::Format::NCHW44;
        b.param() = p;
        Pooled ra = pool(a, nchw, TensorLayout({N, C, H, W}, i8));
        Pooled rb = pool(b, packed, TensorLayout({N, C / 4, H, W, 4}, i8));
        ASSERT_EQ(ra.error, "");
        ASSERT_EQ(rb.error, "");
        EXPECT_EQ(rb.algo, "");
        size_t OH = ra.layout[2], OW = ra.layout[3];
        for (size_t n = 0; n < N; ++n)
            for (size_t c = 0; c < C; ++c)
                for (size_t h = 0; h < OH; ++h)
                    for (size_t w = 0; w < OW; ++w)
                        ASSERT_EQ(rb.out[packed_at(n, c, h, w, OH, OW)],
                                  ra.out[((n * C + c) * OH + h) * OW + w])
                                << "window " << K << " at " << n << "," << c << "," << h << ","
                                << w;
    }
}

TEST(NeonPoolingWindows, ListPicksTheFirstUsableAndWorkspaceFollowsTheBundles) {
    struct {
        const char* what;
        DType dt;
        dnn::param::Pooling p;
        const char* algo;  // "" for the portable pooling
    } cases[] = {
            // refused by the portable level once, now the first algorithm
            {"f32 max 3x3 s1 pad 1", dnn::dtype::Float32(), window_param(Mode::MAX, 3, 1, 1, 1),
             "ARM_POOLING_STRIDE1"},
            {"q8a average 2x2 s1", dnn::dtype::Quantized8Asymm(1.f, 3),
             window_param(Mode::AVERAGE, 2, 1, 0, 1), "ARM_POOLING_STRIDE1"},
            // QuantizedS8 2 x 2 stride 2 is algorithm 2's, before the Int8 one
            {"qs8 max 2x2 s2", dnn::dtype::QuantizedS8(1.f), window_param(Mode::MAX, 2, 2, 0, 0),
             "ARM_POOLING_STRIDE2"},
            {"int8 max 3x3 s2", dnn::dtype::Int8(), window_param(Mode::MAX, 3, 2, 1, 1),
             "ARM_POOLING_INT8_FILTER3X3"},
            {"f32 average 3x3 s2", dnn::dtype::Float32(), window_param(Mode::AVERAGE, 3, 2, 2, 0),
             "ARM_POOLING_FILTER3_AVERAGE"},
            {"q8a max 5x5 s2", dnn::dtype::Quantized8Asymm(1.f, 3),
             window_param(Mode::MAX, 5, 2, 4, 4), "ARM_POOLING_FILTER5_MAX"},
            // types the execs do not name, modes without a kernel, windows
            // in the padding
            {"half max 3x3 s1", dnn::dtype::Float16(), window_param(Mode::MAX, 3, 1, 1, 1), ""},
            {"bf16 max 4x4 s2", dnn::dtype::BFloat16(), window_param(Mode::MAX, 4, 2, 0, 0), ""},
            {"qs32 max 3x3 s2", dnn::dtype::QuantizedS32(1.f), window_param(Mode::MAX, 3, 2, 0, 0),
             ""},
            {"qs8 average 3x3 s2", dnn::dtype::QuantizedS8(1.f),
             window_param(Mode::AVERAGE, 3, 2, 1, 1), ""},
            {"q8a average 5x5 s2", dnn::dtype::Quantized8Asymm(1.f, 3),
             window_param(Mode::AVERAGE, 5, 2, 0, 0), ""},
            {"f32 max 3x3 s1 pad 3", dnn::dtype::Float32(), window_param(Mode::MAX, 3, 1, 3, 0),
             ""},
            {"qs8 max 2x2 s2 pad 2", dnn::dtype::QuantizedS8(1.f),
             window_param(Mode::MAX, 2, 2, 0, 2), ""},
            {"f32 3x3 s1 average without padding", dnn::dtype::Float32(),
             window_param(Mode::AVERAGE_COUNT_EXCLUDE_PADDING, 3, 1, 0, 0), ""},
    };
    for (auto& c : cases) {
        dnn::arm_common::PoolingImpl opr(handle());
        opr.param() = c.p;
        TensorLayout sl({1, 2, 9, 10}, c.dt), dl;
        opr.deduce_layout(sl, dl);
        auto* algo = opr.find_usable(sl, dl);
        EXPECT_STREQ(algo ? algo->name() : "", c.algo) << c.what;
    }
    // Float16 meets the bundle condition of windows 3 and 5 at stride 2, yet
    // no algorithm computes it: no workspace
    size_t T = static_cast<dnn::CpuHandle*>(handle())->dispatcher()->nr_threads();
    auto workspace = [&](DType dt, Mode mode, uint32_t K, uint32_t S) {
        dnn::arm_common::PoolingImpl opr(handle());
        opr.param() = window_param(mode, K, S, 1, 1);
        TensorLayout sl({1, 2, 9, 11}, dt), dl;
        opr.deduce_layout(sl, dl);
        return opr.get_workspace_in_bytes(sl, dl);
    };
    EXPECT_EQ(workspace(dnn::dtype::Float16(), Mode::MAX, 3, 2), 0u);
    // window 3: three rows of OW = 6 elements and two of ceil(11 / 2) = 6,
    // each rounded up to 16 bytes, plus 16; window 5: five rows of OW = 5
    EXPECT_EQ(workspace(dnn::dtype::Float32(), Mode::MAX, 3, 2), T * (3 * 32 + 2 * 32 + 16));
    EXPECT_EQ(workspace(dnn::dtype::Float32(), Mode::AVERAGE, 3, 2), T * (3 * 32 + 2 * 32 + 16));
    EXPECT_EQ(workspace(dnn::dtype::QuantizedS8(1.f), Mode::MAX, 3, 2), T * (3 * 16 + 2 * 16 + 16));
    EXPECT_EQ(workspace(dnn::dtype::Int8(), Mode::MAX, 3, 2), T * (3 * 16 + 2 * 16 + 16));
    EXPECT_EQ(workspace(dnn::dtype::Float32(), Mode::MAX, 5, 2), T * (5 * 32 + 2 * 32 + 16));
    // no bundle for the others
    EXPECT_EQ(workspace(dnn::dtype::Float32(), Mode::MAX, 3, 1), 0u);
    EXPECT_EQ(workspace(dnn::dtype::Float32(), Mode::MAX, 4, 2), 0u);
    EXPECT_EQ(workspace(dnn::dtype::QuantizedS8(1.f), Mode::AVERAGE, 2, 2), 0u);
}

}  // namespace
