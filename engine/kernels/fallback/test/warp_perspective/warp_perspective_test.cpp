// Portable perspective warp: the row kernel against a double-precision
// reference and OpenCV, the Int8 separable kernel, border maps, mat_idx,
// workspace and the checks.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "fallback/warp_perspective.h"
#include "support/elemwise_tester.h"
#include "support/image_env.h"

namespace {

using namespace elemwise_test;
using dnn::fallback::warp_border_index;
using dnn::fallback::WarpPerspectiveImpl;
using Format = dnn::param::WarpPerspective::Format;
using IMode = dnn::param::WarpPerspective::InterpolationMode;
using BMode = dnn::param::WarpPerspective::BorderMode;
using image_test::CpuEnv;

// The settings of one warp, with defaults that suit most tests: NCHW, LINEAR, REPLICATE and four
// threads. The thread count is more than a speed setting, because it selects the kernel: an
// axis-aligned Float32 NCHW input is computed on four threads but refused on one, as Errors shows.
struct Warp {
    Format format = Format::NCHW;
    BMode bmode = BMode::REPLICATE;
    IMode imode = IMode::LINEAR;
    float border = 0.f;
    size_t threads = 4;

    std::string run(Tensor& src, Tensor& mat, Tensor* midx, Tensor& dst) const {
        // The environment is declared before the operator that uses its handle, so it is destroyed
        // after it.
        CpuEnv env(threads);
        WarpPerspectiveImpl opr(env.handle());
        opr.param().format = format;
        opr.param().bmode = bmode;
        opr.param().imode = imode;
        opr.param().border_value = border;
        // Without a mat_idx tensor the reference stays default-built, and its empty layout tells
        // the operator that image i of the output reads image i of the source.
        dnn::TensorRef idx;
        if (midx) idx = midx->ref();
        return error_of([&] {
            // The workspace depends on the parameters, so they are set first. The query sits
            // inside error_of, so an error raised there is returned like one from exec.
            size_t ws = opr.get_workspace_in_bytes(src.layout, mat.layout, idx.layout, dst.layout);
            std::vector<unsigned char> buf(ws);
            opr.exec(src.ref(), mat.ref(), idx, dst.ref(), {buf.data(), ws});
        });
    }
};

// A mild perspective matrix (dst -> src) per output image; an axis-aligned
// one (scale and translation only) when perspective is false.
void fill_mats(Tensor& mat, uint32_t seed, bool perspective = true) {
    // A fixed seed makes the matrices repeatable. The factor p multiplies the drawn numbers
    // without skipping draws, so a seed gives the same scales and translations with and without
    // perspective.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.2f, 0.2f);
    for (size_t i = 0; i < mat.layout.shape[0]; ++i) {
        float p = perspective ? 1.f : 0.f;
        // The terms in the last row stay within 0.002, so the divisor stays near 1: at x = 21, y =
        // 17 it moves by at most 38 * 0.002 = 0.076. It cannot reach zero within the image sizes
        // used here.
        float m[9] = {1.1f + d(rng), p * d(rng),        -1.5f + 4 * d(rng),
                      p * d(rng),    0.9f + d(rng),     2 * d(rng),
                      0.01f * p * d(rng), 0.01f * p * d(rng), 1.f};
        for (int k = 0; k < 9; ++k) mat.at<float>(i * 9 + k) = m[k];
    }
}

// The expected border rule, written as plain steps: it returns an index in [0, n), or -1 when the
// mode has no source pixel and the border value applies. The kernel's warp_border_index is
// compared with it, and the reference computations use it for their taps.
int64_t ref_border(int64_t p, int64_t n, BMode b) {
    if (p >= 0 && p < n) return p;
    switch (b) {
        case BMode::REPLICATE: return p < 0 ? 0 : n - 1;
        case BMode::REFLECT:
            // Mirrors with the edge pixel repeated, folding until the index is inside. For n = 5,
            // -2 becomes 1 and 6 becomes 10 - 1 - 6 = 3; a far value such as 23 goes through -14,
            // 13 and -4 to 3.
            if (n == 1) return 0;
            while (p < 0 || p >= n) p = p < 0 ? -p - 1 : 2 * n - 1 - p;
            return p;
        case BMode::REFLECT_101:
            // This early return is needed: with n = 1 the fold below would swap between 1 and -1
            // for ever. For larger n the edge pixel is not repeated, so with n = 5, -1 becomes 1
            // and 5 becomes 10 - 2 - 5 = 3.
            if (n == 1) return 0;
            while (p < 0 || p >= n) p = p < 0 ? -p : 2 * n - 2 - p;
            return p;
        // The remainder takes the sign of p, so n is added before the second one: for p = -1, n =
        // 5 that is (-1 + 5) % 5 = 4.
        case BMode::WRAP: return ((p % n) + n) % n;
        default: return -1;
    }
}

// The rule in double precision; NCHW planes.
double reference(const std::vector<double>& plane, size_t ih, size_t iw, const float* m,
                 size_t x, size_t y, BMode b, float bv) {
    // The matrix maps an output pixel to a source position in homogeneous form, so both
    // coordinates are divided by the third component.
    double w = double(m[6]) * x + double(m[7]) * y + m[8];
    double u = (double(m[0]) * x + double(m[1]) * y + m[2]) / w;
    double v = (double(m[3]) * x + double(m[4]) * y + m[5]) / w;
    // floor, not a cast, picks the left and upper neighbour: u = -0.3 gives x0 = -1 with weight
    // 0.7 on x0 + 1, where truncation would give column 0.
    int64_t x0 = int64_t(std::floor(u)), y0 = int64_t(std::floor(v));
    double fx = u - std::floor(u), fy = v - std::floor(v);
    auto px = [&](int64_t r, int64_t q) {
        r = ref_border(r, int64_t(ih), b);
        q = ref_border(q, int64_t(iw), b);
        // One coordinate outside is enough for the border value in CONSTANT mode; the other modes
        // have already been mapped inside.
        return r < 0 || q < 0 ? double(bv) : plane[size_t(r) * iw + size_t(q)];
    };
    // Bilinear blend of the four taps: across each of the two rows by fx, then between the rows by
    // fy.
    return (1 - fy) * ((1 - fx) * px(y0, x0) + fx * px(y0, x0 + 1)) +
           fy * ((1 - fx) * px(y0 + 1, x0) + fx * px(y0 + 1, x0 + 1));
}

TEST(FallbackWarpPerspective, BorderMaps) {
    struct Row {
        BMode b;
        int64_t p, size;
        int want;
    };
    // The last row is far out of range. REFLECT_101 repeats every 2 * 5 - 2 = 8, 1000000007 % 8 is
    // 7, and 7 folds to 8 - 7 = 1. The stepwise ref_border would need a huge number of folds for
    // it, so the expected value is written out.
    const Row rows[] = {{BMode::REFLECT, -1, 5, 0},     {BMode::REFLECT, -2, 5, 1},
                        {BMode::REFLECT, 5, 5, 4},      {BMode::REFLECT, 6, 5, 3},
                        {BMode::REFLECT_101, -1, 5, 1}, {BMode::REFLECT_101, 5, 5, 3},
                        {BMode::WRAP, -1, 5, 4},        {BMode::WRAP, 5, 5, 0},
                        {BMode::REPLICATE, -7, 5, 0},   {BMode::REPLICATE, 9, 5, 4},
                        {BMode::CONSTANT, 5, 5, -1},    {BMode::REFLECT, -3, 1, 0},
                        {BMode::REFLECT_101, 4, 1, 0},  {BMode::REFLECT, 23, 5, 3},
                        {BMode::REFLECT_101, -1000000007, 5, 1}};
    for (const Row& r : rows)
        EXPECT_EQ(warp_border_index(r.p, r.size, r.b), r.want) << int(r.b) << " " << r.p;
    // Size 7 repeats after 14, 12 and 7 positions in these modes, so the sweep passes through
    // several periods on both sides of the image.
    for (BMode b : {BMode::REFLECT, BMode::REFLECT_101, BMode::WRAP})
        for (int64_t p = -40; p < 40; ++p)
            ASSERT_EQ(warp_border_index(p, 7, b), ref_border(p, 7, b)) << int(b) << " " << p;
}

// Every border mode and format, several threads, against the double rule.
// Coordinates are computed in float by the kernel, so values in [-12.5,
// 12.5] agree within 2e-3.
TEST(FallbackWarpPerspective, RowKernelMatchesReference) {
    // All six sizes differ, so swapping any two of them in an index computation reads or writes
    // the wrong element.
    const size_t n = 2, c = 4, ih = 9, iw = 11, oh = 7, ow = 13;
    for (Format f : {Format::NCHW, Format::NHWC}) {
        for (BMode b : {BMode::REPLICATE, BMode::REFLECT, BMode::REFLECT_101, BMode::WRAP,
                        BMode::CONSTANT}) {
            TensorShape ss = f == Format::NCHW ? TensorShape{n, c, ih, iw}
                                               : TensorShape{n, ih, iw, c};
            TensorShape ds = f == Format::NCHW ? TensorShape{n, c, oh, ow}
                                               : TensorShape{n, oh, ow, c};
            Tensor src(ss, dtype_of(DTypeEnum::Float32)), dst(ds, dtype_of(DTypeEnum::Float32));
            Tensor mat({n, 3, 3}, dtype_of(DTypeEnum::Float32));
            fill_random(src, 5);
            fill_mats(mat, 9);
            Warp w;
            w.format = f;
            w.bmode = b;
            // The constant differs from zero so that a CONSTANT tap that wrongly reads as zero is
            // noticed; the same 3.5 goes to the reference.
            w.border = 3.5f;
            ASSERT_EQ(w.run(src, mat, nullptr, dst), "");
            // Turns image, channel, row and column into an element number for either format.
            // Channel 1, row 0, column 2 of the first image is (1 * 9 + 0) * 11 + 2 = 101 in NCHW
            // and 2 * 4 + 1 = 9 in NHWC.
            auto sidx = [&](size_t b_, size_t k, size_t y, size_t x) {
                return f == Format::NCHW ? ((b_ * c + k) * ih + y) * iw + x
                                         : ((b_ * ih + y) * iw + x) * c + k;
            };
            auto didx = [&](size_t b_, size_t k, size_t y, size_t x) {
                return f == Format::NCHW ? ((b_ * c + k) * oh + y) * ow + x
                                         : ((b_ * oh + y) * ow + x) * c + k;
            };
            for (size_t bi = 0; bi < n; ++bi) {
                for (size_t k = 0; k < c; ++k) {
                    // Each channel is gathered into its own plane, so the reference needs to know
                    // nothing about the format.
                    std::vector<double> plane(ih * iw);
                    for (size_t y = 0; y < ih; ++y)
                        for (size_t x = 0; x < iw; ++x)
                            plane[y * iw + x] = get(src, sidx(bi, k, y, x));
                    for (size_t y = 0; y < oh; ++y)
                        for (size_t x = 0; x < ow; ++x)
                            ASSERT_NEAR(get(dst, didx(bi, k, y, x)),
                                        reference(plane, ih, iw, &mat.at<float>(bi * 9), x, y, b,
                                                  3.5f),
                                        2e-3)
                                    << "format " << int(f) << " bmode " << int(b) << " at " << bi
                                    << "," << k << "," << y << "," << x;
                }
            }
        }
    }
}

// OpenCV quantises sub-pixel positions to 1/32 even for float images; on a
// ramp image bilinear interpolation is exact, so the difference is bounded
// by the ramp's slope over 32.
TEST(FallbackWarpPerspective, MatchesOpenCVOnRamp) {
    const int ih = 20, iw = 24, oh = 18, ow = 22;
    Tensor src({1, 1, size_t(ih), size_t(iw)}, dtype_of(DTypeEnum::Float32));
    Tensor dst({1, 1, size_t(oh), size_t(ow)}, dtype_of(DTypeEnum::Float32));
    Tensor mat({1, 3, 3}, dtype_of(DTypeEnum::Float32));
    // The slopes are 0.5 and 0.25. An error of 1/32 in both coordinates changes the value by at
    // most 0.75 / 32, which is the tolerance below apart from a small allowance for float
    // rounding.
    for (int y = 0; y < ih; ++y)
        for (int x = 0; x < iw; ++x) src.at<float>(size_t(y * iw + x)) = 0.5f * x + 0.25f * y;
    fill_mats(mat, 3);
    ASSERT_EQ(Warp().run(src, mat, nullptr, dst), "");
    // The cv::Mat only wraps the tensor's bytes without copying them, so src has to stay alive
    // while it is used.
    cv::Mat s(ih, iw, CV_32F, src.bytes.data()), d;
    cv::Matx33f m(&mat.at<float>(0));
    // WARP_INVERSE_MAP tells OpenCV that the matrix already leads from destination to source;
    // without it OpenCV would invert the matrix first. The border mode matches the default of
    // Warp.
    cv::warpPerspective(s, d, m, cv::Size(ow, oh), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                        cv::BORDER_REPLICATE);
    for (int i = 0; i < oh * ow; ++i)
        ASSERT_NEAR(dst.at<float>(size_t(i)), d.ptr<float>()[i], 0.75 / 32 + 1e-4) << i;
}

TEST(FallbackWarpPerspective, IdentityCopiesUnderEveryBorder) {
    for (BMode b : {BMode::REPLICATE, BMode::REFLECT, BMode::REFLECT_101, BMode::WRAP,
                    BMode::CONSTANT}) {
        Tensor src({1, 2, 5, 6}, dtype_of(DTypeEnum::Float32));
        Tensor dst({1, 2, 5, 6}, dtype_of(DTypeEnum::Float32));
        Tensor mat({1, 3, 3}, dtype_of(DTypeEnum::Float32));
        fill_random(src, 2);
        float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        std::memcpy(mat.bytes.data(), id, sizeof(id));
        Warp w;
        w.bmode = b;
        // In the last column and row the second tap lies outside the image, but its weight is
        // zero. A border value of 100 would show at once if any of it leaked in.
        w.border = 100.f;
        ASSERT_EQ(w.run(src, mat, nullptr, dst), "");
        // A weight of exactly one on the pixel itself has to reproduce it bit for bit, so bytes
        // are compared without a tolerance.
        EXPECT_EQ(std::memcmp(src.bytes.data(), dst.bytes.data(), src.bytes.size()), 0) << int(b);
    }
}

TEST(FallbackWarpPerspective, HalfPixelTranslation) {
    // u = x + 0.5: the mean of neighbours; the last column by border mode
    const float row[4] = {2, 4, 8, 16};
    struct Row {
        BMode b;
        float last;
    };
    // The last output sits at u = 3.5, between 16 and a column outside. REPLICATE repeats 16,
    // CONSTANT gives (16 + 7) / 2 = 11.5 and WRAP takes the first pixel, (16 + 2) / 2 = 9.
    for (Row r : {Row{BMode::REPLICATE, 16}, Row{BMode::CONSTANT, (16 + 7) / 2.f},
                  Row{BMode::WRAP, (16 + 2) / 2.f}}) {
        Tensor src({1, 1, 1, 4}, dtype_of(DTypeEnum::Float32));
        Tensor dst({1, 1, 1, 4}, dtype_of(DTypeEnum::Float32));
        Tensor mat({1, 3, 3}, dtype_of(DTypeEnum::Float32));
        std::memcpy(src.bytes.data(), row, sizeof(row));
        float m[9] = {1, 0, 0.5f, 0, 1, 0, 0, 0, 1};
        std::memcpy(mat.bytes.data(), m, sizeof(m));
        Warp w;
        w.bmode = r.b;
        w.border = 7;
        ASSERT_EQ(w.run(src, mat, nullptr, dst), "");
        // Halves of these values are exact in float, so equality holds: (2 + 4) / 2, (4 + 8) / 2
        // and (8 + 16) / 2. The image has one row, and the row below it has weight zero.
        EXPECT_EQ(dst.at<float>(0), 3.f);
        EXPECT_EQ(dst.at<float>(1), 6.f);
        EXPECT_EQ(dst.at<float>(2), 12.f);
        EXPECT_EQ(dst.at<float>(3), r.last) << int(r.b);
    }
}

TEST(FallbackWarpPerspective, ConstantBorderAndInfinity) {
    Tensor src({1, 1, 2, 2}, dtype_of(DTypeEnum::Float32));
    Tensor dst({1, 1, 2, 2}, dtype_of(DTypeEnum::Float32));
    Tensor mat({1, 3, 3}, dtype_of(DTypeEnum::Float32));
    float s[4] = {std::numeric_limits<float>::infinity(), 1, 2, 3};
    std::memcpy(src.bytes.data(), s, sizeof(s));
    Warp w;
    w.bmode = BMode::CONSTANT;
    w.border = 7;
    // identity: the infinite pixel becomes the border value
    float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::memcpy(mat.bytes.data(), id, sizeof(id));
    ASSERT_EQ(w.run(src, mat, nullptr, dst), "");
    // Pixel 0 puts its full weight on the infinity, so the blend is not finite and the border
    // value takes its place. Pixel 1 starts its taps at column 1 and does not touch the infinity.
    EXPECT_EQ(dst.at<float>(0), 7.f);
    EXPECT_EQ(dst.at<float>(1), 1.f);
    EXPECT_EQ(dst.at<float>(3), 3.f);
    // a translation far outside gives the border value everywhere
    float m[9] = {1, 0, -100.f, 0, 1, 0, 0, 0, 1};
    std::memcpy(mat.bytes.data(), m, sizeof(m));
    ASSERT_EQ(w.run(src, mat, nullptr, dst), "");
    // The source columns are -100 and -99, so all four taps of each pixel lie outside and blend to
    // 7.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(dst.at<float>(i), 7.f) << i;
    // w = 0 and huge coordinates read nothing outside the source
    float z[9] = {1e30f, 0, 0, 0, 1, 0, 0, 0, 0};
    // The whole last row is zero, so the divisor is zero for every pixel: column 0 divides 0 by 0
    // and column 1 divides 1e30 by 0. Neither result has a meaningful integer position.
    std::memcpy(mat.bytes.data(), z, sizeof(z));
    for (BMode b : {BMode::REPLICATE, BMode::REFLECT, BMode::REFLECT_101, BMode::WRAP,
                    BMode::CONSTANT}) {
        w.bmode = b;
        // Only completion without an error is required; the pixel values are left open.
        EXPECT_EQ(w.run(src, mat, nullptr, dst), "");
    }
}

TEST(FallbackWarpPerspective, MatIdx) {
    // Two source images serve three outputs. There is one matrix per output image, and mat_idx
    // chooses the source for each.
    Tensor src({2, 1, 4, 4}, dtype_of(DTypeEnum::Float32));
    Tensor dst({3, 1, 4, 4}, dtype_of(DTypeEnum::Float32));
    Tensor mat({3, 3, 3}, dtype_of(DTypeEnum::Float32));
    Tensor idx({3}, dtype_of(DTypeEnum::Int32));
    fill_random(src, 1);
    fill_mats(mat, 4);
    for (size_t threads : {size_t(1), size_t(3)}) {
        // One value is just past the last source image and the other is negative; an upper bound
        // alone, taken on signed numbers, would miss the second.
        for (int bad : {2, -1}) {
            int v[3] = {bad, 0, 2};
            std::memcpy(idx.bytes.data(), v, sizeof(v));
            // The second bad index and the second thread count find results of an earlier run in
            // dst, so it is filled again for untouched to mean something.
            std::memset(dst.bytes.data(), kSentinel, dst.bytes.size());
            Warp w;
            w.threads = threads;
            std::string err = w.run(src, mat, &idx, dst);
            // The index is printed as unsigned, so -1 appears as the largest size_t value and not
            // as a negative number.
            std::string want = dnn::ssprintf("mat_idx out of bound: mat_idx[0]=%zu src_batch=2",
                                             size_t(int64_t(bad)));
            EXPECT_NE(err.find("idx < N_SRC"), std::string::npos) << err;
            EXPECT_NE(err.find(want), std::string::npos) << err;
            // The bad index belongs to image 0. On one thread it stops the call before anything is
            // written, while with three threads other images may already be done, so nothing is
            // claimed there.
            if (threads == 1) {
                EXPECT_TRUE(untouched(dst));
            }
        }
        // valid indices: image i from source idx[i]
        int v[3] = {1, 0, 1};
        std::memcpy(idx.bytes.data(), v, sizeof(v));
        Warp w;
        w.threads = threads;
        ASSERT_EQ(w.run(src, mat, &idx, dst), "");
        for (size_t i = 0; i < 3; ++i) {
            std::vector<double> plane(16);
            // The plane comes from source image v[i], but the matrix below from output image i:
            // with indices 1, 0, 1 the outputs 0 and 2 share a source and still differ in their
            // matrices.
            for (size_t k = 0; k < 16; ++k) plane[k] = get(src, size_t(v[i]) * 16 + k);
            for (size_t y = 0; y < 4; ++y)
                for (size_t x = 0; x < 4; ++x)
                    ASSERT_NEAR(get(dst, i * 16 + y * 4 + x),
                                reference(plane, 4, 4, &mat.at<float>(i * 9), x, y,
                                          BMode::REPLICATE, 0),
                                2e-3);
        }
    }
}

TEST(FallbackWarpPerspective, Workspace) {
    CpuEnv env;
    WarpPerspectiveImpl opr(env.handle());
    DType f32 = dtype_of(DTypeEnum::Float32);
    // The empty layout stands for an absent mat_idx, as in Warp::run.
    dnn::TensorLayout mat({1, 3, 3}, f32), none;
    EXPECT_EQ(opr.get_workspace_in_bytes({{1, 1, 5, 5}, f32}, mat, none, {{1, 1, 10, 10}, f32}),
              4608u);
    // The same operator now answers for the other format, so a workspace size holds only for the
    // parameters set when it was asked for.
    opr.param().format = Format::NHWC;
    EXPECT_EQ(opr.get_workspace_in_bytes({{1, 5, 5, 1}, f32}, mat, none, {{1, 10, 10, 1}, f32}),
              0u);
}

// Int8 axis-aligned on one thread: the separable kernel, against a loop
// written from the rule.
TEST(FallbackWarpPerspective, Int8Separable) {
    const size_t c = 2, ih = 6, iw = 7, oh = 9, ow = 5;
    for (BMode b : {BMode::REPLICATE, BMode::REFLECT, BMode::WRAP}) {
        Tensor src({1, c, ih, iw}, dtype_of(DTypeEnum::Int8));
        Tensor dst({1, c, oh, ow}, dtype_of(DTypeEnum::Int8));
        Tensor mat({1, 3, 3}, dtype_of(DTypeEnum::Float32));
        fill_random(src, 8, -128, 127);
        // With the off-diagonal terms zero, u depends on x alone and v on y alone, which is what
        // lets the two directions be handled separately. The positions leave the image at both
        // ends: u starts at -0.7, and v reaches 0.6 * 8 + 0.4 = 5.2, whose lower neighbour is row
        // 6 of 6.
        float m[9] = {1.3f, 0, -0.7f, 0, 0.6f, 0.4f, 0, 0, 1};
        std::memcpy(mat.bytes.data(), m, sizeof(m));
        Warp w;
        // One thread is required to reach the separable kernel; the default of four would select
        // another one.
        w.threads = 1;
        w.bmode = b;
        ASSERT_EQ(w.run(src, mat, nullptr, dst), "");
        for (size_t k = 0; k < c; ++k) {
            for (size_t y = 0; y < oh; ++y) {
                // fma rounds once where a product and a sum round twice. The results are compared
                // for equality, so the expected value has to use the same rounding; a last-bit
                // difference could move a result across a rounding boundary.
                float v = std::fma(m[4], float(y), m[5]);
                int64_t y0 = int64_t(std::floor(v));
                float fy = v - std::floor(v);
                for (size_t x = 0; x < ow; ++x) {
                    float u = std::fma(m[0], float(x), m[2]);
                    int64_t x0 = int64_t(std::floor(u));
                    float fx = u - std::floor(u);
                    // The three modes in this loop always map to a real pixel, so the -1 that
                    // ref_border returns for CONSTANT does not reach the unsigned cast.
                    auto s = [&](int64_t r, int64_t q) {
                        return float(get(src, (k * ih + size_t(ref_border(r, ih, b))) * iw +
                                                      size_t(ref_border(q, iw, b))));
                    };
                    // Both rows are blended horizontally first and then combined vertically. The
                    // order, and which product goes into the fma, are part of the expected
                    // rounding.
                    float r0 = std::fma(fx, s(y0, x0 + 1), (1 - fx) * s(y0, x0));
                    float r1 = std::fma(fx, s(y0 + 1, x0 + 1), (1 - fx) * s(y0 + 1, x0));
                    // round takes halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3. The
                    // blend lies between its taps, so no clamp to the Int8 range is needed.
                    float want = std::round(std::fma(r0, 1 - fy, fy * r1));
                    ASSERT_EQ(get(dst, (k * oh + y) * ow + x), want)
                            << int(b) << " " << k << "," << y << "," << x;
                }
            }
        }
    }
}

TEST(FallbackWarpPerspective, Errors) {
    DType f32 = dtype_of(DTypeEnum::Float32);
    struct Case {
        TensorShape s, d;
        DType sd;
        Format f;
        IMode im;
        size_t threads;
        // Selects a matrix without perspective terms, which on one thread leads a Float32 input to
        // a different refusal path than a general matrix.
        bool aligned;
        const char* want;
    };
    const Case cases[] = {
            {{1, 1, 6, 6}, {1, 1, 6, 6}, f32, Format::NCHW, IMode::CUBIC, 4, false,
             "param().imode == param::WarpPerspective::InterpolationMode::LINEAR"},
            {{1, 6, 6, 8}, {1, 6, 6, 8}, f32, Format::NHWC, IMode::CUBIC, 4, false,
             "warp::is_dnn_available(src.layout, mat.layout, dst.layout, param().imode, "
             "param().format)"},
            {{1, 6, 6, 3}, {1, 6, 6, 3}, f32, Format::NHWC, IMode::LINEAR, 4, false,
             "not supported in this build"},
            {{1, 1, 6, 6}, {1, 1, 6, 6}, dtype_of(DTypeEnum::BFloat16), Format::NCHW,
             IMode::LINEAR, 1, false, "Unsupported input DType in WarpPerspective: BFloat16"},
            {{1, 1, 6, 6}, {1, 1, 6, 6}, f32, Format::NCHW, IMode::LINEAR, 1, true,
             "not supported in this build"},
            {{1, 1, 6, 6}, {1, 1, 6, 6}, dtype_of(DTypeEnum::Uint8), Format::NCHW, IMode::LINEAR,
             1, false, "not supported in this build"},
    };
    for (const Case& c : cases) {
        // The matrix takes the source's type for BFloat16, so that the refusal is about the input
        // type and not about a mismatch between the two.
        Tensor src(c.s, c.sd), dst(c.d, c.sd), mat({1, 3, 3}, c.sd == dtype_of(DTypeEnum::BFloat16)
                                                                   ? c.sd
                                                                   : f32);
        // fill_mats writes four-byte floats, which would run past the end of a BFloat16 matrix
        // with its two-byte elements, so that one is left unfilled.
        if (mat.layout.dtype == f32) fill_mats(mat, 1, !c.aligned);
        Warp w;
        w.format = c.f;
        w.imode = c.im;
        w.threads = c.threads;
        std::string err = w.run(src, mat, nullptr, dst);
        EXPECT_NE(err.find(c.want), std::string::npos) << err;
        EXPECT_TRUE(untouched(dst)) << c.want;
    }
    // the same axis-aligned Float32 input on several threads is computed
    Tensor src({1, 1, 6, 6}, f32), dst({1, 1, 6, 6}, f32), mat({1, 3, 3}, f32);
    fill_random(src, 1);
    fill_mats(mat, 1, false);
    // It succeeds through the default of four threads, the only setting that differs from the
    // refused row in the table.
    EXPECT_EQ(Warp().run(src, mat, nullptr, dst), "");
    // a 3 x 2 matrix and a wrong mat_idx type
    Tensor bad({1, 3, 2}, f32);
    EXPECT_NE(Warp().run(src, bad, nullptr, dst).find("mat.shape[2] == 3_z"), std::string::npos);
    // Only the type is wrong here: one index for one output image is the right shape.
    Tensor idx({1}, f32);
    EXPECT_NE(Warp().run(src, mat, &idx, dst).find("mat_idx.dtype == dtype::Int32()"),
              std::string::npos);
}

}  // namespace
