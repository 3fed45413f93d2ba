// The bilinear tile tasks of the AArch64 perspective warp: against the
// plain model on every lane (Uint8 and Float32 bit for bit, Float32 also
// within 1e-5 of double-precision weights), against OpenCV on the host
// (cv::warpPerspective with WARP_INVERSE_MAP, and cv::remap fed with our
// own maps, ties included), the ARM-common one-channel warp they take
// over, and the edge cases of the sampling rules.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "arm_common/warp_perspective.h"
#include "dnn/handle.h"
#include "engine/operator_registration.h"
#include "support/byte_digest.h"
#include "support/elemwise_tester.h"
#include "support/guarded_bytes.h"
#include "support/image_env.h"
#include "warp_perspective/warp_perspective_model.h"

namespace {

using namespace elemwise_test;
using dnn::aarch64::WarpPerspectiveImpl;
using image_test::kOpenCvOracle;
using warp_model::BMode;
using warp_model::IMode;
using Format = dnn::param::WarpPerspective::Format;

DType u8() { return dtype_of(DTypeEnum::Uint8); }
DType f32() { return dtype_of(DTypeEnum::Float32); }

// Source height and width, then output height and width; the channel count is chosen by each test.
struct Shape {
    size_t ih, iw, oh, ow;
};

// Small and one-pixel sources, tiles cut on both axes, a 1024-wide row,
// a narrow tall output.
const Shape kShapes[] = {{1, 1, 5, 5},     {2, 30, 3, 7},   {13, 17, 9, 23}, {40, 7, 70, 150},
                         {30, 30, 37, 1},  {100, 100, 20, 640}, {9, 1, 4, 1030}};

// Near identity (seeded), a zoom, a horizon inside the image, one that
// leaves most pixels outside, the identity, W = 0 and a non-finite one.
std::vector<std::vector<float>> matrices(const Shape& s, bool finite_only = false) {
    // Seeding from the shape makes repeated calls for one shape return the same matrices, so a
    // failing case can be reproduced on its own.
    std::mt19937 rng(uint32_t(s.ih * 31 + s.iw * 7 + s.oh * 3 + s.ow));
    std::uniform_real_distribution<float> d(-0.1f, 0.1f), p(-1e-3f, 1e-3f);
    float w = float(s.iw), h = float(s.ih);
    // Row-major 3 x 3, taking an output pixel to a source position: x is (m0 x + m1 y + m2) / W
    // with W = m6 x + m7 y + m8. The third has W = 0.4 - 0.03x + 0.02y, which changes sign near x
    // = 13.3 on row 0. Braces evaluate left to right, so the random draws land in fixed places.
    // Other tests pick entries by index, so the order matters.
    std::vector<std::vector<float>> m = {
            {1 + d(rng), d(rng), 2 * d(rng) * w, d(rng), 1 + d(rng), 2 * d(rng) * h, p(rng),
             p(rng), 1 + d(rng)},
            {0.23f, 0.02f, 0.4f * w, -0.03f, 0.27f, 0.3f * h, 1e-4f, -2e-4f, 1},
            {1, 0.5f, -3, 0, 1, 0, -0.03f, 0.02f, 0.4f},
            {1, 0, -0.9f * w, 0, 1, 0.8f * h, 0, 0, 1},
            {1, 0, 0, 0, 1, 0, 0, 0, 1},
            {1, 2, 3, 4, 5, 6, 0, 0, 0}};
    // The NaN sits in the x offset and so reaches the x numerator of every pixel, while y stays
    // finite. It is appended last to leave the indices of the finite matrices unchanged.
    if (!finite_only) m.push_back({1, 0, NAN, 0, 1, 0, 0, 0, 1});
    return m;
}

// Returns the error text, empty on success, so callers compare it with "". The interpolation mode
// is left at the operator's default, and the border value is set for REPLICATE too.
std::string warp(dnn::Handle* h, Tensor& src, Tensor& mat, Tensor& dst, BMode bm, float bv) {
    WarpPerspectiveImpl opr(h);
    opr.param().format = Format::NHWC;
    opr.param().bmode = bm;
    opr.param().border_value = bv;
    return error_of([&] { opr.exec(src.ref(), mat.ref(), {}, dst.ref(), {}); });
}

// Float32 samples with full mantissas, so that the order of the rounded
// steps shows, and of one sign, so that a relative bound holds.
template <typename T>
void fill_image(Tensor& t, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> v(1.f, 256.f);
    for (size_t i = 0; i < t.elems(); ++i) {
        // The branch is resolved at compile time for each sample type. Float32 values lie between
        // 1 and 256, so a result cannot come near zero by cancellation; Uint8 keeps the low eight
        // bits of each draw and covers the full range.
        if constexpr (std::is_same<T, float>::value) t.at<float>(i) = v(rng);
        else t.at<uint8_t>(i) = uint8_t(rng());
    }
}

// Every channel count, border and shape against the model, bit for bit;
// Float32 also against double-precision weights on the same map.
template <typename T>
void check_grid() {
    const bool is_float = std::is_same<T, float>::value;
    const DType dt = is_float ? f32() : u8();
    // 7.6 becomes 8, as OpenCV's saturate_cast makes it
    const float bv = is_float ? 7.25f : 7.6f;
    for (size_t c : {1, 2, 3})
        for (BMode bm : {BMode::REPLICATE, BMode::CONSTANT})
            for (const Shape& s : kShapes)
                for (const auto& m : matrices(s)) {
                    SCOPED_TRACE(testing::Message() << "c" << c << " bmode " << int(bm) << " "
                                                    << s.ih << "x" << s.iw << "->" << s.oh << "x"
                                                    << s.ow << " m " << m[0] << "," << m[2]);
                    Tensor src({1, s.ih, s.iw, c}, dt), dst({1, s.oh, s.ow, c}, dt);
                    Tensor mat({1, 3, 3}, f32());
                    fill_image<T>(src, uint32_t(c * 100 + s.ow));
                    // 36 bytes are the nine floats of one matrix.
                    std::memcpy(mat.bytes.data(), m.data(), 36);
                    ASSERT_EQ(warp(handle(), src, mat, dst, bm, bv), "");
                    warp_model::Image si{s.ih, s.iw, c, src.bytes.data()};
                    std::vector<T> want = warp_model::warp_image<T>(si, m.data(), s.oh, s.ow, bm, bv);
                    const T* got = reinterpret_cast<const T*>(dst.bytes.data());
                    // Comparing bytes is stricter than comparing floats with ==: it tells 0 from
                    // -0 and accepts a NaN only with the same bits.
                    ASSERT_EQ(0, std::memcmp(got, want.data(), want.size() * sizeof(T)));
                    // The double-precision bound below applies to Float32 only; a Uint8 result is
                    // rounded to a whole number and can lie far more than 1e-5 from the exact
                    // weighting.
                    if (!is_float) continue;
                    warp_model::for_each_pixel(
                            s.oh, s.ow, m.data(), 32.0,
                            [&](size_t y, size_t x, const warp_model::MapEntry& e) {
                                for (size_t k = 0; k < c; ++k) {
                                    double r = warp_model::sample_f64(si, e, k, bm, bv);
                                    double g = double(got[(y * s.ow + x) * c + k]);
                                    // The bound is relative above 1 and absolute below: a
                                    // reference of 200 allows 2e-3, one of 0.5 allows 1e-5. A NaN
                                    // on either side fails, since the comparison is then false.
                                    // Inside the lambda a failed ASSERT leaves only that call, so
                                    // the walk goes on to the next pixel.
                                    ASSERT_LE(std::fabs(g - r), 1e-5 * std::max(1.0, std::fabs(r)))
                                            << y << "," << x << " channel " << k;
                                }
                            });
                }
}

TEST(Aarch64WarpBilinear, Uint8MatchesModel) { check_grid<uint8_t>(); }
TEST(Aarch64WarpBilinear, Float32MatchesModel) { check_grid<float>(); }

// Any mode other than CONSTANT comes out as BORDER_REPLICATE, so a test that adds a third border
// mode has to extend this mapping first.
int cv_border(BMode bm) { return bm == BMode::CONSTANT ? cv::BORDER_CONSTANT : cv::BORDER_REPLICATE; }

// cv::warpPerspective (WARP_INVERSE_MAP) on random near-identity matrices
// and the other finite ones: Uint8 bit for bit, Float32 within 1e-5; the
// CONSTANT rows with border 0 are the SDK's liveness form. OpenCV rounds
// every column's halves to even, so these matrices stay clear of ties.
TEST(Aarch64WarpBilinear, MatchesOpenCVWarpPerspective) {
    if (!kOpenCvOracle) GTEST_SKIP() << "OpenCV is the oracle on the host";
    // This is a process-wide OpenCV setting and is not put back at the end of the test.
    cv::setNumThreads(1);
    // One generator runs through the whole loop nest, so each combination gets new matrices.
    // Adding or reordering a loop changes the matrices of the combinations after it.
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> d(-0.2f, 0.2f), p(-2e-3f, 2e-3f);
    for (bool is_float : {false, true})
        for (size_t c : {1, 2, 3})
            for (BMode bm : {BMode::REPLICATE, BMode::CONSTANT})
                for (float bv : {0.f, 7.f})
                    for (const Shape& s : kShapes) {
                        // REPLICATE does not use the border value, so it runs once, leaving three
                        // combinations of mode and value per shape. The skip comes before any draw
                        // and so does not advance the generator.
                        if (bm == BMode::REPLICATE && bv != 0) continue;
                        std::vector<std::vector<float>> ms;
                        // The x offset falls between -5 and -1 and the last element between 0.8
                        // and 1.2, so output pixel (0, 0) maps left of the source and border
                        // handling is exercised along with the interior.
                        for (int k = 0; k < 4; ++k)
                            ms.push_back({0.9f + d(rng), d(rng), -3.f + 10 * d(rng), d(rng),
                                          1.1f + d(rng), -2.f + 10 * d(rng), p(rng), p(rng),
                                          1.f + d(rng)});
                        // Index 1 is the zoom and index 3 the shift that leaves most pixels
                        // outside. The horizon, the identity and the W = 0 matrix are not compared
                        // here.
                        ms.push_back(matrices(s, true)[1]);
                        ms.push_back(matrices(s, true)[3]);
                        for (const auto& m : ms) {
                            SCOPED_TRACE(testing::Message()
                                         << (is_float ? "f32" : "u8") << " c" << c << " bmode "
                                         << int(bm) << " bv " << bv << " " << s.ih << "x" << s.iw
                                         << "->" << s.oh << "x" << s.ow << " m " << m[0]);
                            DType dt = is_float ? f32() : u8();
                            Tensor src({1, s.ih, s.iw, c}, dt), dst({1, s.oh, s.ow, c}, dt);
                            Tensor mat({1, 3, 3}, f32());
                            if (is_float) fill_image<float>(src, uint32_t(c + s.iw));
                            else fill_image<uint8_t>(src, uint32_t(c + s.iw));
                            std::memcpy(mat.bytes.data(), m.data(), 36);
                            ASSERT_EQ(warp(handle(), src, mat, dst, bm, bv), "");
                            // OpenCV interleaves channels as NHWC does, so with one image the
                            // tensor bytes can be viewed as a Mat directly.
                            int type = CV_MAKETYPE(is_float ? CV_32F : CV_8U, int(c));
                            // The Mat wraps the tensor's dense bytes without copying, so src must
                            // outlive it; want is left empty for OpenCV to allocate.
                            cv::Mat sm(int(s.ih), int(s.iw), type, src.bytes.data()), want;
                            // The matrix already maps output to source. Without WARP_INVERSE_MAP
                            // OpenCV would invert it first and sample somewhere else. cv::Size
                            // takes the width before the height.
                            cv::warpPerspective(sm, want, cv::Matx33f(m.data()),
                                                cv::Size(int(s.ow), int(s.oh)),
                                                cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                                                cv_border(bm), cv::Scalar::all(bv));
                            cv::Mat got(int(s.oh), int(s.ow), type, dst.bytes.data());
                            if (!is_float) {
                                // NORM_INF is the largest absolute difference over pixels and
                                // channels, so zero means that the images are equal.
                                ASSERT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0);
                                continue;
                            }
                            // Both images can be walked as one flat array: got wraps dense rows,
                            // and a Mat that OpenCV allocates is continuous. The failure message
                            // turns the flat index back into a row and an element within it.
                            const float* g = got.ptr<float>();
                            const float* w = want.ptr<float>();
                            for (size_t k = 0; k < s.oh * s.ow * c; ++k)
                                ASSERT_LE(std::fabs(double(g[k]) - double(w[k])),
                                          1e-5 * std::max(1.0, std::fabs(double(w[k]))))
                                        << k / (s.ow * c) << "," << k % (s.ow * c);
                        }
                    }
}

// cv::remap given the maps our frame makes, tile by tile, samples as our
// Uint8 tasks do: bit for bit, on matrices full of exact halves whose
// rounding depends on the column and on maps that leave the source.
TEST(Aarch64WarpBilinear, MatchesOpenCVRemapOnOwnMaps) {
    if (!kOpenCvOracle) GTEST_SKIP() << "OpenCV is the oracle on the host";
    cv::setNumThreads(1);
    // Positions are scaled by 32 before rounding. The first matrix gives x / 2 + 16, so column 1
    // lands on 16.5, and y / 2 - 8, so row 3 lands on -6.5, a negative half. In the second, x
    // becomes 16.5x - 64, a half on odd columns, and y becomes 16y + 1.5, a half on every row. The
    // third adds perspective and runs out of the source.
    const std::vector<std::vector<float>> ms = {
            {1.f / 64, 0, 0.5f, 0, 1.f / 64, -0.25f, 0, 0, 1},  // every other column a tie
            {0.5f + 1.f / 64, 0, -2, 0, 0.5f, 3.f / 64, 0, 0, 1},
            {1.3f, 0.2f, -8, -0.1f, 1.2f, -5, 2e-3f, 1e-3f, 1}};
    for (size_t c : {1, 2, 3})
        for (BMode bm : {BMode::REPLICATE, BMode::CONSTANT})
            for (const auto& m : ms) {
                // With 150 columns the second matrix reaches x = 0.515625 * 149 - 2, about 74.8,
                // well beyond the 31 source columns, so both border modes take part.
                const Shape s{23, 31, 35, 150};
                SCOPED_TRACE(testing::Message() << "c" << c << " bmode " << int(bm) << " m " << m[0]);
                Tensor src({1, s.ih, s.iw, c}, u8()), dst({1, s.oh, s.ow, c}, u8());
                Tensor mat({1, 3, 3}, f32());
                fill_image<uint8_t>(src, uint32_t(c));
                std::memcpy(mat.bytes.data(), m.data(), 36);
                ASSERT_EQ(warp(handle(), src, mat, dst, bm, 9), "");
                // This is remap's fixed-point form: whole coordinates as int16 pairs, and a uint16
                // index into its table of interpolation weights. Both start uninitialised, so the
                // walk below has to fill every pixel before remap reads them.
                cv::Mat xy(int(s.oh), int(s.ow), CV_16SC2), fr(int(s.oh), int(s.ow), CV_16UC1);
                int ties = 0;
                warp_model::for_each_pixel(
                        s.oh, s.ow, m.data(), 32.0,
                        [&](size_t y, size_t x, const warp_model::MapEntry& e) {
                            // The Mat is indexed row first, but the stored pair is x first.
                            xy.at<cv::Vec2s>(int(y), int(x)) = cv::Vec2s(e.sx, e.sy);
                            fr.at<uint16_t>(int(y), int(x)) = e.fraction;
                            ties += e.tie;
                        });
                // Comparing floats exactly works here because both sides are the same constant
                // expression. The odd columns alone give 75 * 35 = 2625 positions on a half, so
                // the bound shows that ties are really reached.
                if (m[0] == 1.f / 64) {
                    EXPECT_GT(ties, 1000);
                }
                int type = CV_MAKETYPE(CV_8U, int(c));
                cv::Mat sm(int(s.ih), int(s.iw), type, src.bytes.data()), want;
                // remap only samples; rounding the positions is taken out of the comparison, so a
                // difference points to the weights, the border or the final rounding.
                cv::remap(sm, want, xy, fr, cv::INTER_LINEAR, cv_border(bm), cv::Scalar::all(9));
                cv::Mat got(int(s.oh), int(s.ow), type, dst.bytes.data());
                ASSERT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0);
            }
}

// The one-channel Uint8 case that the ARM-common warp served: the same
// bytes, except at exact halves in group columns, where this frame rounds
// away from zero and the ARM-common map to even.
TEST(Aarch64WarpBilinear, TakesOverTheArmCommonOneChannelWarp) {
    const Shape s{40, 52, 48, 150};
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> d(-0.2f, 0.2f), p(-2e-3f, 2e-3f);
    // The first matrix is built of exact halves; the random ones after it have no special
    // positions.
    std::vector<std::vector<float>> ms = {{1.f / 64, 0, 0.5f, 0, 1.f / 64, -0.25f, 0, 0, 1}};
    for (int k = 0; k < 8; ++k)
        ms.push_back({0.9f + d(rng), d(rng), -3.f + 10 * d(rng), d(rng), 1.1f + d(rng),
                      -2.f + 10 * d(rng), p(rng), p(rng), 1.f + d(rng)});
    for (const auto& m : ms) {
        Tensor src({1, s.ih, s.iw, 1}, u8()), mine({1, s.oh, s.ow, 1}, u8()),
                old({1, s.oh, s.ow, 1}, u8()), mat({1, 3, 3}, f32());
        fill_image<uint8_t>(src, 8);
        std::memcpy(mat.bytes.data(), m.data(), 36);
        ASSERT_EQ(warp(handle(), src, mat, mine, BMode::REPLICATE, 0), "");
        // Only the format is set, so the comparison relies on this operator's default border mode
        // acting like the REPLICATE given to the other warp.
        dnn::arm_common::WarpPerspectiveImpl arm(handle());
        arm.param().format = Format::NHWC;
        ASSERT_EQ(error_of([&] { arm.exec(src.ref(), mat.ref(), {}, old.ref(), {}); }), "");
        int differ = 0;
        warp_model::for_each_pixel(s.oh, s.ow, m.data(), 32.0,
                                   [&](size_t y, size_t x, const warp_model::MapEntry& e) {
                                       size_t i = y * s.ow + x;
                                       // Equal bytes are accepted even at a tie, since the two
                                       // roundings often agree: 17.5 goes to 18 both ways, while
                                       // 16.5 goes to 17 away from zero and to 16 to even. A
                                       // differing byte is allowed only at a tie.
                                       if (mine.bytes[i] == old.bytes[i]) return;
                                       ++differ;
                                       EXPECT_TRUE(e.tie) << y << "," << x;
                                   });
        // Requiring some difference shows that the tie matrix does reach the two roundings;
        // otherwise the per-pixel check could pass without testing anything. The random matrices
        // must give no difference at all, ties included.
        if (m[0] == 1.f / 64) {
            EXPECT_GT(differ, 0);
        } else {
            EXPECT_EQ(differ, 0) << m[0];
        }
    }
}

// Identity of the source's size copies it; W = 0 everywhere gives pixel
// (0, 0); a one-pixel-wide source replicates; a NaN tap spoils its pixel
// and the three whose taps include it, even at weight 0.
TEST(Aarch64WarpBilinear, SamplingEdges) {
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const float horizon[9] = {1, 2, 3, 4, 5, 6, 0, 0, 0};
    Tensor mat({1, 3, 3}, f32());
    for (size_t c : {1, 2, 3}) {
        for (DType dt : {u8(), f32()}) {
            SCOPED_TRACE(testing::Message() << dt.name() << " c" << c);
            Tensor src({1, 21, 70, c}, dt), dst({1, 21, 70, c}, dt);
            fill_random(src, uint32_t(c));
            std::memcpy(mat.bytes.data(), identity, 36);
            ASSERT_EQ(warp(handle(), src, mat, dst, BMode::REPLICATE, 0), "");
            // At whole-pixel positions one tap has weight 1 and the other three weight 0, so
            // finite samples come through unchanged in both types.
            EXPECT_EQ(dst.bytes, src.bytes);
            std::memcpy(mat.bytes.data(), horizon, 36);
            ASSERT_EQ(warp(handle(), src, mat, dst, BMode::CONSTANT, 3), "");
            // Size of one pixel in bytes, so that the comparisons below cover its channels
            // together.
            size_t e = dt.size() * c;
            // Each output pixel is held against the first source pixel. The border value 3 must
            // not show, because the taps around (0, 0) lie inside this 21 x 70 source.
            for (size_t i = 0; i < 21 * 70; ++i)
                ASSERT_EQ(0, std::memcmp(dst.bytes.data() + i * e, src.bytes.data(), e)) << i;
            Tensor thin({1, 5, 1, c}, dt), wide({1, 5, 9, c}, dt);
            fill_random(thin, 9);
            // Columns 0 to 8 map to x = -3.3 up to 4.7. Both horizontal taps clamp to the single
            // source column, so the fractional weights blend a sample with itself. The y position
            // stays whole, which keeps the rows apart.
            const float shift[9] = {1, 0, -3.3f, 0, 1, 0, 0, 0, 1};
            std::memcpy(mat.bytes.data(), shift, 36);
            ASSERT_EQ(warp(handle(), thin, mat, wide, BMode::REPLICATE, 0), "");
            for (size_t y = 0; y < 5; ++y)
                for (size_t x = 0; x < 9; ++x)
                    ASSERT_EQ(0, std::memcmp(wide.bytes.data() + (y * 9 + x) * e,
                                             thin.bytes.data() + y * e, e));
        }
    }
    Tensor src({1, 8, 9, 1}, f32()), dst({1, 8, 9, 1}, f32());
    fill_random(src, 4);
    // The NaN is at row 3, column 4. Pixel (y, x) reads rows y and y + 1 and columns x and x + 1,
    // so (2, 3), (2, 4), (3, 3) and (3, 4) include it. For (2, 3) it is the lower right tap with
    // weight 0, and 0 * NaN is still NaN.
    src.at<float>(3 * 9 + 4) = NAN;
    std::memcpy(mat.bytes.data(), identity, 36);
    ASSERT_EQ(warp(handle(), src, mat, dst, BMode::REPLICATE, 0), "");
    for (size_t y = 0; y < 8; ++y)
        for (size_t x = 0; x < 9; ++x) {
            bool spoilt = (y == 2 || y == 3) && (x == 3 || x == 4);
            float v = dst.at<float>(y * 9 + x);
            // The remaining pixels must keep their exact values, which shows that the NaN does not
            // spread to neighbours handled in the same group.
            if (spoilt) EXPECT_TRUE(std::isnan(v)) << y << "," << x;
            else EXPECT_EQ(v, src.at<float>(y * 9 + x)) << y << "," << x;
        }
}

// The SDK's form (the registered operator on a type-5 handle) of the
// panorama liveness warp: BGR, bilinear, CONSTANT border 0.
TEST(Aarch64WarpBilinear, SdkConstantBorderForm) {
    // Registration comes before create_operator, so that the handle can find the registered warp.
    engine::register_dnn_operators();
    auto h = dnn::inplace_cpu_handle(0);
    // W stays between about 0.97 and 1.05 over the 96 x 128 output, so there is no horizon. Pixel
    // (0, 0) maps to x = -30, so part of the output is border.
    const float m[9] = {1.1f, 0.1f, -30.f, -0.05f, 0.95f, 20.f, 4e-4f, -3e-4f, 1.f};
    image_test::ByteDigest digest;
    for (DType dt : {u8(), f32()}) {
        Tensor src({1, 120, 160, 3}, dt), dst({1, 96, 128, 3}, dt), mat({1, 3, 3}, f32());
        fill_random(src, 6, 0, 255);
        std::memcpy(mat.bytes.data(), m, sizeof(m));
        auto opr = h->create_operator<dnn::WarpPerspective>();
        opr->param().format = Format::NHWC;
        opr->param().bmode = BMode::CONSTANT;
        ASSERT_EQ(error_of([&] { opr->exec(src.ref(), mat.ref(), {}, dst.ref(), {}); }), "");
        digest.add(dst.bytes.data(), dst.bytes.size());
        warp_model::Image si{120, 160, 3, src.bytes.data()};
        // Only Uint8 is compared with the model in this test; Float32 is checked against OpenCV
        // with a tolerance.
        if (dt == u8()) {
            auto want = warp_model::warp_image<uint8_t>(si, m, 96, 128, BMode::CONSTANT, 0);
            EXPECT_EQ(0, std::memcmp(dst.bytes.data(), want.data(), want.size()));
        }
        // Continues instead of skipping the test, so the checks above still count where OpenCV is
        // not the oracle.
        if (!kOpenCvOracle) continue;
        int type = CV_MAKETYPE(dt == u8() ? CV_8U : CV_32F, 3);
        cv::Mat sm(120, 160, type, src.bytes.data()), want;
        cv::warpPerspective(sm, want, cv::Matx33f(m), cv::Size(128, 96),
                            cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                            cv::Scalar::all(0));
        cv::Mat got(96, 128, type, dst.bytes.data());
        // Samples reach 255, so 256 * 1e-5 = 2.56e-3 is the relative bound of 1e-5 taken at the
        // top of the range and applied as an absolute one.
        EXPECT_LE(cv::norm(got, want, cv::NORM_INF), dt == u8() ? 0.0 : 256 * 1e-5);
    }
}

// CONSTANT: a pixel with no tap inside is the border value itself, as
// OpenCV makes it; weighing an infinite border by the zero weights of a
// whole-pixel position would give NaN.
TEST(Aarch64WarpBilinear, PixelsBeyondTheSourceAreTheBorder) {
    // Source x is x - 20 and source y is y + 3. Both are whole, so the taps to the right and below
    // have weight 0, which is where an infinite border would turn into NaN.
    const float shift[9] = {1, 0, -20, 0, 1, 3, 0, 0, 1};
    Tensor mat({1, 3, 3}, f32());
    std::memcpy(mat.bytes.data(), shift, sizeof(shift));
    for (size_t c : {1, 2, 3})
        for (float bv : {INFINITY, -INFINITY, 0.1f}) {
            SCOPED_TRACE(testing::Message() << "c" << c << " border " << bv);
            Tensor src({1, 9, 30, c}, f32()), dst({1, 12, 40, c}, f32());
            fill_image<float>(src, uint32_t(c));
            ASSERT_EQ(warp(handle(), src, mat, dst, BMode::CONSTANT, bv), "");
            int beyond = 0;
            warp_model::for_each_pixel(12, 40, shift, 32.0,
                                       [&](size_t y, size_t x, const warp_model::MapEntry& e) {
                                           // Taps sit at sx and sx + 1, and likewise in y, so this
                                           // returns as soon as one of the four is inside. Column
                                           // 19 has sx = -1 and still touches source column 0, so
                                           // it is not counted as beyond.
                                           if (e.sx + 1 >= 0 && e.sx < 30 && e.sy + 1 >= 0 &&
                                               e.sy < 9)
                                               return;
                                           ++beyond;
                                           for (size_t k = 0; k < c; ++k)
                                               ASSERT_EQ(dst.at<float>((y * 40 + x) * c + k), bv)
                                                       << y << "," << x;
                                       });
            // Columns 19 to 39 on rows 0 to 5 have a tap inside, 126 pixels; the other 354 of 480
            // are beyond, so the bound keeps the check from passing on an empty set.
            EXPECT_GT(beyond, 200);
            if (!kOpenCvOracle) continue;
            int type = CV_MAKETYPE(CV_32F, int(c));
            cv::Mat sm(9, 30, type, src.bytes.data()), want;
            cv::warpPerspective(sm, want, cv::Matx33f(shift), cv::Size(40, 12),
                                cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                                cv::Scalar::all(bv));
            const float* w = want.ptr<float>();
            for (size_t i = 0; i < 12 * 40 * c; ++i) {
                float g = dst.at<float>(i);
                // Pixels on the rim mix border and source. At column 19 the lower left tap is
                // border with weight 0, and 0 * infinity is NaN, which OpenCV gives as well.
                // Infinities are compared with == because infinity minus infinity is NaN and would
                // fail the tolerance.
                if (std::isnan(w[i])) {
                    EXPECT_TRUE(std::isnan(g)) << i;
                } else if (std::isinf(w[i])) {
                    EXPECT_EQ(g, w[i]) << i;
                } else {
                    EXPECT_LE(std::fabs(double(g) - w[i]), 1e-5 * std::max(1.0, std::fabs(double(w[i]))))
                            << i;
                }
            }
        }
}

// Sources and destinations flush against inaccessible pages, on either
// side, sampled at every edge, far outside and through non-finite
// matrices: nothing outside the tensors is touched, and the values are the
// model's.
TEST(Aarch64WarpBilinear, StaysInsideItsTensors) {
    const float nan = NAN, inf = INFINITY;
    // The offsets aim at the 30 x 40 source: the mirrored matrix starts at x = 40, one past the
    // last column, and the one at 38.9 creeps over column 39 in steps of 0.05. 1e9 is far outside
    // what an int16 map can hold. The last has W = 0.1 - 0.01x + 0.02y, which is zero at x = 10 on
    // row 0.
    const std::vector<std::vector<float>> ms = {
            {1, 0, 0, 0, 1, 0, 0, 0, 1},          {1, 0, 0.99f, 0, 1, 0.99f, 0, 0, 1},
            {-1, 0, 40, 0, -1, 30, 0, 0, 1},      {0.05f, 0, 38.9f, 0, 0.05f, 28.9f, 0, 0, 1},
            {3, 1, -20, -1, 3, -10, 1e-3f, 0, 1}, {1, 0, 1e9f, 0, 1, -1e9f, 0, 0, 1},
            {nan, 0, 0, 0, 1, 0, 0, 0, 1},        {1, 0, inf, 0, 1, -inf, 0, 0, 1},
            {1, 2, 3, 4, 5, 6, -0.01f, 0.02f, 0.1f}};
    struct Size {
        size_t ih, iw;
    };
    Tensor mat({1, 3, 3}, f32());
    // Single rows and columns leave no room for a second tap on that axis, so reading one sample
    // too far would hit the guard page.
    for (Size s : {Size{30, 40}, Size{1, 1}, Size{1, 40}, Size{30, 1}, Size{2, 17}})
        for (DType dt : {u8(), f32()})
            for (size_t c : {1, 2, 3})
                for (bool at_end : {true, false}) {
                    SCOPED_TRACE(testing::Message() << dt.name() << " c" << c << " " << s.ih << "x"
                                                    << s.iw << (at_end ? " at the end" : ""));
                    TensorLayout sl({1, s.ih, s.iw, c}, dt), dl({1, 23, 37, c}, dt);
                    // at_end decides which side of the data touches the inaccessible page, so
                    // overruns and underruns are caught in separate passes.
                    fallback_test::GuardedBytes sb(sl.total_nr_elems() * dt.size(), at_end, 0),
                            db(dl.total_nr_elems() * dt.size(), at_end, kSentinel);
                    std::mt19937 rng(static_cast<uint32_t>(c));
                    for (size_t i = 0; i < sl.total_nr_elems(); ++i) {
                        if (dt == f32()) reinterpret_cast<float*>(sb.data())[i] = float(rng() % 997);
                        else sb.data()[i] = uint8_t(rng());
                    }
                    // The model reads the same guarded bytes, so it too has to stay inside the
                    // source.
                    const warp_model::Image si{s.ih, s.iw, c, sb.data()};
                    for (const auto& m : ms)
                        for (BMode bm : {BMode::REPLICATE, BMode::CONSTANT}) {
                            std::memcpy(mat.bytes.data(), m.data(), 36);
                            // The operator is set up here instead of through warp() because the
                            // buffers are raw guarded memory and not Tensor objects.
                            WarpPerspectiveImpl opr(handle());
                            opr.param().format = Format::NHWC;
                            opr.param().bmode = bm;
                            opr.param().border_value = 9;
                            ASSERT_EQ(error_of([&] {
                                          opr.exec(dnn::TensorRef(sb.data(), sl), mat.ref(), {},
                                                   dnn::TensorRef(db.data(), dl), {});
                                      }),
                                      "");
                            if (dt == f32()) {
                                auto want = warp_model::warp_image<float>(si, m.data(), 23, 37, bm, 9);
                                ASSERT_EQ(0, std::memcmp(db.data(), want.data(), want.size() * 4));
                            } else {
                                auto want = warp_model::warp_image<uint8_t>(si, m.data(), 23, 37, bm, 9);
                                ASSERT_EQ(0, std::memcmp(db.data(), want.data(), want.size()));
                            }
                        }
                }
}

// Sources whose rows lie near and beyond 2^31 bytes from their start,
// mapped but not backed (only the sampled pages are touched): the samples
// near the far end of the int16 map are the model's.
TEST(Aarch64WarpBilinear, SourcesOfGigabytes) {
    struct Case {
        size_t ih, iw, c;
        bool is_float;
    };
    // Over the 40 x 90 output, x runs from 32000.3 to about 32091 and y from about 32699.7 to
    // 32739.2, just under the int16 limit of 32767.
    const float m[9] = {1.01f, 0.02f, 32000.3f, -0.01f, 0.99f, 32700.6f, 0, 0, 1};
    Tensor mat({1, 3, 3}, f32());
    std::memcpy(mat.bytes.data(), m, sizeof(m));
    // At 65534 bytes a row, row 32739 starts at 2145517626, just below 2^31, and the whole image
    // goes beyond it. The 70000 x 2 case puts the sampled rows past 2^32. 21845 * 3 gives a row of
    // 65535 bytes. The largest case maps about 13 GB.
    for (Case k : {Case{32800, 65534, 1, false}, Case{32800, 65535, 1, false},
                   Case{32800, 21845, 3, false}, Case{40000, 70000, 2, false},
                   Case{32800, 40000, 1, true}, Case{33000, 33000, 3, true}}) {
        SCOPED_TRACE(testing::Message() << k.ih << "x" << k.iw << " c" << k.c);
        DType dt = k.is_float ? f32() : u8();
        TensorLayout sl({1, k.ih, k.iw, k.c}, dt);
        const size_t bytes = sl.total_nr_elems() * dt.size();
        // An anonymous mapping reads as zero until written, and MAP_NORESERVE avoids reserving
        // swap for gigabytes that stay untouched.
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        // Only a window around the sampled positions is written. With 21845 columns the x loop
        // does not run at all: the positions lie right of the source, so REPLICATE reads zeros
        // from the last column and CONSTANT gives the border.
        for (size_t y = 32600; y < 32800; ++y)
            for (size_t x = 31900; x < std::min<size_t>(32800, k.iw); ++x)
                for (size_t ch = 0; ch < k.c; ++ch) {
                    size_t i = (y * k.iw + x) * k.c + ch;
                    if (k.is_float) static_cast<float*>(p)[i] = float((y * 7 + x * 3 + ch) % 251) + 0.25f;
                    else static_cast<uint8_t*>(p)[i] = uint8_t(y * 7 + x * 3 + ch * 5);
                }
        const warp_model::Image si{k.ih, k.iw, k.c, p};
        for (BMode bm : {BMode::REPLICATE, BMode::CONSTANT}) {
            Tensor dst({1, 40, 90, k.c}, dt);
            WarpPerspectiveImpl opr(handle());
            opr.param().format = Format::NHWC;
            opr.param().bmode = bm;
            opr.param().border_value = 3;
            // From here to munmap the checks are EXPECT, since an ASSERT would return early and
            // leave the mapping in place.
            EXPECT_EQ(error_of([&] { opr.exec(dnn::TensorRef(p, sl), mat.ref(), {}, dst.ref(), {}); }),
                      "");
            if (k.is_float) {
                auto want = warp_model::warp_image<float>(si, m, 40, 90, bm, 3);
                EXPECT_EQ(0, std::memcmp(want.data(), dst.bytes.data(), want.size() * 4));
            } else {
                auto want = warp_model::warp_image<uint8_t>(si, m, 40, 90, bm, 3);
                EXPECT_EQ(0, std::memcmp(want.data(), dst.bytes.data(), want.size()));
            }
        }
        // Released before the next case, so only one of these large mappings exists at a time; si
        // points into it and must not be used afterwards.
        munmap(p, bytes);
    }
}

}  // namespace
