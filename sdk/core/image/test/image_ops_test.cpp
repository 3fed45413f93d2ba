// Image buffers and the image operations, against OpenCV where the rules are
// the same (single-threaded, as the operations run).
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "dnn/handle.h"
#include "image_test_util.h"
#include "sdk/image/ops.h"
#include "sdk/log.h"
#include "support/sdk_test_support.h"

namespace {

using namespace image_test;
using sdk::ImageBuffer;

class ImageOps : public ::testing::Test {
protected:
    // OpenCV's thread count is process-wide, so it stays at one after the first test here; setting
    // it before each test also covers a run that picks a single one.
    void SetUp() override { cv::setNumThreads(1); }
};

// Turns the outcome of a call into one int: the error's own number for an SdkError, -2 for another
// exception, -1 when nothing is thrown. Zero cannot stand for success, because 0 is a real error
// number that several tests below expect.
int sdk_number(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const sdk::SdkError& e) {
        // This handler has to stand before the catch-all, which would otherwise take the SdkError
        // and lose its number.
        return e.number();
    } catch (...) {
        return -2;
    }
    return -1;
}

TEST(ImageBuffer, CopiesShareCloneBreaks) {
    // The arguments are rows, columns, channels and step. A row holds 4 * 3 = 12 elements, so a
    // step of 16 leaves four padding elements after each row.
    ImageBuffer<uint8_t> a(3, 4, 3, 16);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.pixels()) % 16, 0u);
    // The loop runs over the step, not the 12 used elements, so the padding must start at zero as
    // well.
    for (uint64_t r = 0; r < a.rows; ++r)
        for (uint64_t i = 0; i < a.step; ++i) ASSERT_EQ(a.ptr(r)[i], 0);
    ImageBuffer<uint8_t> b = a;
    // Element 11 of row 2 is the last used one, 4 * 3 - 1. The write goes through b and is read
    // back through a, which shows that a plain copy shares the pixels.
    b.ptr(2)[11] = 7;
    EXPECT_EQ(a.ptr(2)[11], 7);
    ImageBuffer<uint8_t> c = a.clone();
    // The clone packs its rows: the step falls from 16 to 12, so code must not carry a step over
    // from a buffer to its clone.
    EXPECT_EQ(c.step, 12u);
    EXPECT_EQ(c.ptr(2)[11], 7);
    c.ptr(2)[11] = 9;
    EXPECT_EQ(a.ptr(2)[11], 7);
    // a view shares the array and keeps the step; its clone is dense
    ImageBuffer<float> whole = random_image<float>(6, 7, 3, 1);
    ImageBuffer<float> view = whole.roi(1, 4, 2, 3);
    EXPECT_EQ(view.step, whole.step);
    // The region takes rows 1 to 4 and columns 2 to 4, so its first pixel lies 2 columns * 3
    // channels = 6 elements into row 1.
    EXPECT_EQ(view.pixels(), whole.ptr(1) + 6);
    ImageBuffer<float> dense = view.clone();
    // The step counts elements, not bytes: 3 columns * 3 channels give 9 for floats too.
    EXPECT_EQ(dense.step, 9u);
    EXPECT_TRUE(same_pixels(mat_of(dense), mat_of(view)));
    ImageBuffer<uint16_t> empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_TRUE(empty.clone().empty());
}

TEST(ImageBuffer, RegionsStayInside) {
    ImageBuffer<uint8_t> b(4, 5, 1, 5);
    // The largest valid offsets for a single pixel: row 3 of 4 and column 4 of 5, the bottom right
    // corner.
    EXPECT_EQ(b.roi(3, 1, 4, 1).pixels(), b.ptr(3) + 4);
    struct Region {
        uint64_t top, height, left, width;
    };
    // The first two regions run one row or start one column past the end, and the next two have no
    // height or no width. The last three wrap in 64 bits: ~0 + 2 gives 1, while 1 + ~0 and 2 + (~0
    // - 1) give 0, so comparing just the sum with the size would let them through.
    for (Region r : {Region{3, 2, 0, 1}, Region{0, 1, 5, 1}, Region{0, 0, 0, 1}, Region{0, 1, 0, 0},
                     Region{~0ull, 2, 0, 1}, Region{1, ~0ull, 0, 1}, Region{0, 1, 2, ~0ull - 1}}) {
        std::string text;
        auto lines = sdk_test::sdk_texts_of(
                [&] { text = failure_of([&] { b.roi(r.top, r.height, r.left, r.width); }); });
        EXPECT_EQ(text, "Image region out of the image") << r.top << " " << r.height;
        EXPECT_EQ(sdk_number([&] { b.roi(r.top, r.height, r.left, r.width); }), 10);
    }
}

TEST(ImageBuffer, SizesAreChecked) {
    // 2^40 rows with a step of 2^30 make 2^70 elements, which wraps to 0 in 64 bits; the size
    // check has to notice the overflow before anything is allocated.
    EXPECT_EQ(failure_of([] { ImageBuffer<float>(1ull << 40, 1ull << 30, 1, 1ull << 30); }),
              "image buffer too large");
    // A row needs 4 * 3 = 12 elements, so 11 is the largest step that must be refused.
    EXPECT_EQ(failure_of([] { ImageBuffer<uint8_t>(2, 4, 3, 11); }),
              "image buffer step shorter than a row");
    // The row length itself overflows here: 2^62 * 8 = 2^65 wraps to 0 and would then match the
    // step of 0. The expected text shows that the overflow is reported, not the step.
    EXPECT_EQ(failure_of([] { ImageBuffer<uint8_t>(1, 1ull << 62, 8, 0); }),
              "image buffer too large");
}

// The bound of a size scaled by one side: 2^26 pixels pass, one row more
// does not, and a product past 64 bits is no way round it.
TEST(ImageBuffer, ScaledSizesAreBounded) {
    struct Case {
        uint64_t rows, cols;
        bool passes;
    };
    // 8192 * 8192 is exactly 2^26 = 67108864, in a square as in a single row, so the limit is on
    // the product and not on a side. The last case multiplies to 2^66, which wraps to 0 in 64 bits
    // and would look small.
    const Case cases[] = {{8192, 8192, true},      {1, 1ull << 26, true},
                          {8193, 8192, false},     {960, 7680000, false},
                          {1ull << 33, 1ull << 33, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.rows) + " x " + std::to_string(k.cols));
        // sdk_number gives -1 or -2 when there is no SDK error, so starting at -3 keeps a check
        // that never ran apart from both results.
        int number = -3;
        // The name and the 3 x 7 serve the message; the verdict depends on the scaled rows and
        // columns.
        const auto check = [&] { sdk::check_scaled_size("D", 3, 7, k.rows, k.cols); };
        const std::vector<std::string> lines =
                sdk_test::sdk_texts_of([&] { number = sdk_number(check); });
        if (k.passes) {
            EXPECT_EQ(number, -1);
            EXPECT_TRUE(lines.empty());
            continue;
        }
        EXPECT_EQ(number, 10);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "SDK[ERR] Error[10] D: an image of 3 x 7 scales to " +
                                    std::to_string(k.rows) + " x " + std::to_string(k.cols) +
                                    ", more than 67108864 pixels");
    }
}

TEST(VariantImageBuffer, OneBufferOfTheFormat) {
    sdk::VariantImageBuffer v8(2, 3, 4, sdk::kUint8), v16(2, 3, 4, sdk::kUint16),
            v32(2, 3, 4, sdk::kFloat32);
    // One row of the chosen format is 3 columns * 4 channels = 12 elements.
    EXPECT_EQ(v8.u8.step, 12u);
    EXPECT_TRUE(v8.u16.empty() && v8.f32.empty());
    EXPECT_FALSE(v16.u16.empty());
    // The two formats that were not asked for must have no array at all, not just a size of zero.
    EXPECT_TRUE(v16.u8.empty() && v16.f32.empty() && !v16.u8.data && !v16.f32.data);
    EXPECT_TRUE(v32.u8.empty() && v32.u16.empty() && v32.f32.rows == 2);
    for (int bad : {3, -1}) {
        EXPECT_EQ(failure_of([&] { sdk::VariantImageBuffer(1, 1, 1, bad); }), "DataFormat error");
        // An unknown format carries error number 0, so this case needs sdk_number to report
        // success as -1.
        EXPECT_EQ(sdk_number([&] { sdk::VariantImageBuffer(1, 1, 1, bad); }), 0);
    }
}

TEST_F(ImageOps, HandleIsOneInlineLevelZeroHandle) {
    dnn::Handle* h = sdk::image_ops_handle();
    // Repeated calls return the same pointer, so callers share one handle and do not each get
    // their own.
    EXPECT_EQ(h, sdk::image_ops_handle());
    EXPECT_EQ(h->type(), dnn::HandleType::AARCH64);
}

TEST_F(ImageOps, ConversionIndexTable) {
    // The position is the conversion index and the value is the mode expected for it: index 10
    // gives 22 and index 20 gives 19.
    const int modes[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  22, 23,
                         24, 25, 26, 27, 28, 29, 30, 31, 19, 10, 13, 16};
    // The loop is bounded by kNrConversions, not by the array, so a new conversion needs its entry
    // above or the read runs past the 24 listed.
    for (int i = 0; i < sdk::kNrConversions; ++i) EXPECT_EQ(sdk::cvt_color_mode(i), modes[i]) << i;
    // The lookup answers an index just outside either end with -1; it is the image operation that
    // turns such a code into an error.
    EXPECT_EQ(sdk::cvt_color_mode(-1), -1);
    EXPECT_EQ(sdk::cvt_color_mode(24), -1);
}

// Out-of-range codes: refused without a message before anything runs; the
// sentinel-filled destination stays.
TEST_F(ImageOps, CodesOutOfRangeWriteNothing) {
    ImageBuffer<uint8_t> src = random_image<uint8_t>(6, 8, 3, 3), dst(6, 8, 3, 24);
    ImageBuffer<uint8_t> gray(6, 8, 1, 8);
    const double m[6] = {1, 0, 0, 0, 1, 0};
    const double p[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // The affine calls take the border before the interpolation. Each of them pairs one bad code
    // with a good one, so a refusal can be traced to a single argument.
    const std::vector<std::function<void()>> calls = {
            [&] { sdk::cvt_color_image(src, gray, -1); },
            [&] { sdk::cvt_color_image(src, gray, 24); },
            [&] { sdk::resize_image(src, dst, 5); },
            [&] { sdk::resize_image(src, dst, -1); },
            [&] { sdk::warp_affine_image<uint8_t>(src, dst, m, 7, 1, 0); },
            [&] { sdk::warp_affine_image<uint8_t>(src, dst, m, -1, 1, 0); },
            [&] { sdk::warp_affine_image<uint8_t>(src, dst, m, 0, 5, 0); },
            [&] { sdk::warp_perspective_image(src, dst, p, 7, 1, 0); },
            [&] { sdk::warp_perspective_image(src, dst, p, 0, -1, 0); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        // Both destinations are refilled for each call, so a write is blamed on the call that made
        // it and cannot be hidden by an earlier one.
        fill_value<uint8_t>(dst, 0xA5);
        fill_value<uint8_t>(gray, 0xA5);
        int number = 1;
        auto lines = sdk_test::sdk_texts_of([&] { number = sdk_number(calls[i]); });
        EXPECT_EQ(number, 0) << i;
        // front() is safe to stream on an empty list's behalf because the message is evaluated
        // only when the expectation fails, and then there is at least one line.
        EXPECT_TRUE(lines.empty()) << i << ": " << lines.front();
        cv::Mat a5(6, 8, CV_8UC3, cv::Scalar::all(0xA5));
        EXPECT_TRUE(same_pixels(mat_of(dst), a5)) << i;
        EXPECT_EQ(cv::countNonZero(mat_of(gray) != 0xA5), 0) << i;
    }
}

TEST_F(ImageOps, NonFiniteMatricesAreRefused) {
    ImageBuffer<uint8_t> src = random_image<uint8_t>(6, 8, 1, 4), dst(6, 8, 1, 8);
    fill_value<uint8_t>(dst, 0xA5);
    const double inf = INFINITY;
    // Infinity and NaN are refused outright. 1e300 is finite as a double but beyond the largest
    // float, about 3.4e38, so it must be refused too; 1e30, which a later test passes in, still
    // fits.
    const double bad[][6] = {{inf, 0, 0, 0, 1, 0}, {1, 0, NAN, 0, 1, 0}, {1e300, 0, 0, 0, 1, 0}};
    for (const auto& m : bad) {
        EXPECT_EQ(sdk_number([&] { sdk::warp_affine_image<uint8_t>(src, dst, m, 0, 1, 0); }), 10);
        EXPECT_EQ(failure_of([&] { sdk::warp_affine_image<uint8_t>(src, dst, m, 0, 1, 0); }),
                  "Image warp matrix is not finite");
    }
    // Checked once after all the matrices: none of the refused calls may have touched the
    // sentinel.
    EXPECT_EQ(cv::countNonZero(mat_of(dst) != 0xA5), 0);
}

TEST_F(ImageOps, EmptyBuffersAreRefused) {
    ImageBuffer<uint8_t> src = random_image<uint8_t>(4, 4, 1, 5), dst(4, 4, 1, 4), none;
    EXPECT_EQ(failure_of([&] { sdk::resize_image(none, dst, 1); }),
              "image operation on an empty buffer");
    EXPECT_EQ(failure_of([&] { sdk::flip_image(src, none, false, false); }),
              "image operation on an empty buffer");
}

TEST_F(ImageOps, FlipMatchesOpenCV) {
    // The sizes are odd so that a middle row and column exist, which a flip has to leave in place.
    // A margin above 0 makes the buffers views, with a step longer than the row.
    for (uint64_t ch : {1, 3})
        for (uint64_t margin : {0, 2}) {
            ImageBuffer<uint8_t> src =
                    random_image<uint8_t>(7, 9, ch, uint32_t(ch + margin), margin);
            for (int v = 0; v < 2; ++v)
                for (int h = 0; h < 2; ++h) {
                    // The destination starts with random pixels of another seed, so a pixel the
                    // flip fails to write shows up as a difference.
                    ImageBuffer<uint8_t> dst = random_image<uint8_t>(7, 9, ch, 99, margin);
                    sdk::flip_image(src, dst, v, h);
                    cv::Mat want = mat_of(src).clone();
                    // cv::flip takes 0 for top to bottom, 1 for left to right and -1 for both. It
                    // has no code for neither, so that case is compared with the plain clone.
                    if (v || h) cv::flip(mat_of(src), want, v && h ? -1 : v ? 0 : 1);
                    EXPECT_TRUE(same_pixels(mat_of(dst), want)) << ch << v << h << margin;
                }
        }
}

TEST_F(ImageOps, RotateMatchesOpenCV) {
    // The first argument is there for its type alone: decltype gives the pixel type, since a
    // generic lambda here cannot be called with an explicit template argument list.
    auto check = [](auto zero, uint64_t ch, uint64_t margin) {
        using T = decltype(zero);
        ImageBuffer<T> src = random_image<T>(5, 8, ch, uint32_t(ch * 7 + margin), margin);
        for (bool cw : {true, false}) {
            // A quarter turn swaps the sides, so the 5 x 8 source needs an 8 x 5 destination
            // allocated by the caller.
            ImageBuffer<T> dst = random_image<T>(8, 5, ch, 98, margin);
            sdk::rotate_image(src, dst, cw);
            cv::Mat want;
            cv::rotate(mat_of(src), want,
                       cw ? cv::ROTATE_90_CLOCKWISE : cv::ROTATE_90_COUNTERCLOCKWISE);
            EXPECT_TRUE(same_pixels(mat_of(dst), want)) << ch << cw << margin;
        }
    };
    for (uint64_t ch : {1, 3})
        for (uint64_t margin : {0, 3}) {
            check(uint8_t(0), ch, margin);
            check(0.f, ch, margin);
        }
}

TEST_F(ImageOps, CropMatchesRegions) {
    auto check = [](auto zero, uint64_t ch, uint64_t margin) {
        using T = decltype(zero);
        ImageBuffer<T> src = random_image<T>(9, 11, ch, uint32_t(ch + 40 + margin), margin);
        struct R {
            uint32_t r0, r1, c0, c1;
        };
        // Ends are exclusive: {2, 5, 3, 10} gives 3 rows and 7 columns. The other two are the
        // whole picture and the single bottom right pixel.
        for (R r : {R{0, 9, 0, 11}, R{2, 5, 3, 10}, R{8, 9, 10, 11}}) {
            ImageBuffer<T> dst = random_image<T>(r.r1 - r.r0, r.c1 - r.c0, ch, 5, margin);
            sdk::crop_image(src, dst, r.r0, r.r1, r.c0, r.c1);
            // cv::Range also excludes its end, so the bounds pass unchanged. The result is a
            // header over the source's pixels, not a copy.
            cv::Mat want =
                    mat_of(src)(cv::Range(int(r.r0), int(r.r1)), cv::Range(int(r.c0), int(r.c1)));
            EXPECT_TRUE(same_pixels(mat_of(dst), want)) << ch << " " << r.r0 << " " << margin;
        }
    };
    for (uint64_t ch : {1, 3})
        for (uint64_t margin : {0, 1}) {
            check(uint8_t(0), ch, margin);
            check(0.f, ch, margin);
        }
}

// Runs one bilinear resize and tells the caller whether there is a picture to compare; on false
// the caller goes on to its next case. The second flag is set only when the case depends on the
// row steps and these are not built.
template <typename T>
bool resized(const ImageBuffer<T>& src, const ImageBuffer<T>& dst, bool needs_row_steps) {
    return ran_on_view([&] { sdk::resize_image(src, dst, sdk::kLinear); },
                       needs_row_steps && !kRowStepsBuilt);
}

// Bilinear scaling against cv::resize INTER_LINEAR over a grid of shapes, up
// and down, on dense pictures and on views; the library's fixed-point steps
// round a little differently, so bytes may differ by one. Sources are also
// views; the library's byte kernel scales between sizes of two or more and
// writes dense destinations.
TEST_F(ImageOps, LinearResizeMatchesOpenCV) {
    struct Size {
        uint64_t rows, cols;
    };
    const Size srcs[] = {{2, 2}, {7, 5}, {16, 16}, {33, 19}, {48, 64}};
    const Size dsts[] = {{2, 2}, {3, 4}, {16, 16}, {20, 37}, {112, 112}};
    double worst_u8 = 0, worst_f32 = 0;
    for (Size s : srcs)
        for (Size d : dsts)
            for (uint64_t margin : {0, 2}) {
                for (uint64_t ch : {1, 2, 3}) {
                    ImageBuffer<uint8_t> src =
                            random_image<uint8_t>(s.rows, s.cols, ch, 11, margin);
                    ImageBuffer<uint8_t> dst = random_image<uint8_t>(d.rows, d.cols, ch, 12);
                    // For bytes, just the two-channel views are marked as needing the row steps;
                    // one and three channels on views are always expected to run.
                    if (!resized(src, dst, margin && ch == 2)) continue;
                    cv::Mat want;
                    // cv::Size takes the width first, the reverse of ImageBuffer's rows and
                    // columns. The zero factors make OpenCV derive the scales from the two sizes.
                    cv::resize(mat_of(src), want, cv::Size(int(d.cols), int(d.rows)), 0, 0,
                               cv::INTER_LINEAR);
                    double diff = max_diff(mat_of(dst), want);
                    worst_u8 = std::max(worst_u8, diff);
                    EXPECT_LE(diff, 1) << s.rows << "x" << s.cols << " -> " << d.rows << "x"
                                       << d.cols << " ch " << ch << " margin " << margin;
                }
                for (uint64_t ch : {1, 3}) {
                    ImageBuffer<float> src = random_image<float>(s.rows, s.cols, ch, 13, margin);
                    ImageBuffer<float> dst = random_image<float>(d.rows, d.cols, ch, 14);
                    // For floats a view needs the row steps whatever the channel count, unlike the
                    // byte cases above.
                    if (!resized(src, dst, margin)) continue;
                    cv::Mat want;
                    cv::resize(mat_of(src), want, cv::Size(int(d.cols), int(d.rows)), 0, 0,
                               cv::INTER_LINEAR);
                    double diff = max_diff(mat_of(dst), want);
                    worst_f32 = std::max(worst_f32, diff);
                    EXPECT_LE(diff, 1e-3) << s.rows << "x" << s.cols << " -> " << d.rows << "x"
                                          << d.cols << " ch " << ch;
                }
            }
    // The largest differences go into the test report, so a drift that is still within the
    // tolerance can be seen.
    RecordProperty("worst_u8", std::to_string(worst_u8));
    RecordProperty("worst_f32", std::to_string(worst_f32));
}

// Packs the six numbers row by row into the 2 x 3 matrix of doubles that OpenCV takes. The Mat
// owns its copy, so it does not depend on m afterwards.
cv::Mat affine_mat(const double m[6]) {
    return (cv::Mat_<double>(2, 3) << m[0], m[1], m[2], m[3], m[4], m[5]);
}

// Destination-to-source maps: identity, shift, a turn with scaling, a strong
// shrink and one reaching far outside the source.
const double kWarps[][6] = {{1, 0, 0, 0, 1, 0},
                            {1, 0, 2.25, 0, 1, -1.5},
                            {0.8, -0.35, 6, 0.35, 0.8, -2},
                            {3.1, 0.2, 0.5, -0.1, 2.7, 1},
                            {1.5, 0.9, -20, -0.7, 1.2, 15}};

// Gray LINEAR with the replicated border against cv::warpAffine with the
// inverse map; bytes may differ by one (the library's weights are 1/32
// steps like OpenCV's, its rounding of the coordinates is its own).
TEST_F(ImageOps, GrayLinearWarpMatchesOpenCV) {
    for (const auto& m : kWarps)
        for (uint64_t margin : {0, 3}) {
            ImageBuffer<uint8_t> src = random_image<uint8_t>(37, 45, 1, 21, margin);
            ImageBuffer<uint8_t> dst = random_image<uint8_t>(29, 31, 1, 22, margin);
            auto warp = [&] {
                sdk::warp_affine_image<uint8_t>(src, dst, m, sdk::kReplicate, sdk::kLinear, 0);
            };
            if (!ran_on_view(warp, margin && !kRowStepsBuilt)) continue;
            cv::Mat want;
            // The matrices map destination to source, so WARP_INVERSE_MAP is needed or OpenCV
            // would invert them first. With {1, 0, 2.25, 0, 1, -1.5}, destination (0, 0) reads x =
            // 2.25, y = -1.5: above the picture, so row 0 is repeated, with weights 0.75 on column
            // 2 and 0.25 on column 3.
            cv::warpAffine(mat_of(src), want, affine_mat(m), cv::Size(31, 29),
                           cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
            EXPECT_LE(max_diff(mat_of(dst), want), 1) << m[0] << " " << m[2] << " " << margin;
        }
}

// Until the warps are built these fail with the kernel's text, writing
// nothing; then they are held to OpenCV (D8: exact for bytes; allow 1 for
// the coordinate rounding, 1e-3 for floats).
template <typename T>
void check_warp(const double m[6], uint64_t ch, int border, int interpolation, T value) {
    ImageBuffer<T> src = random_image<T>(23, 27, ch, 31);
    ImageBuffer<T> dst(19, 21, ch, 21 * ch), before;
    fill_random(dst, 32);
    // The snapshot must follow the random fill; it is what the destination is compared with when
    // the warp is expected to fail.
    before = dst.clone();
    std::string text = failure_of(
            [&] { sdk::warp_affine_image<T>(src, dst, m, border, interpolation, value); });
    if (!kWarpsBuilt) {
        EXPECT_TRUE(contains(text, kNotBuilt)) << text;
        EXPECT_TRUE(same_pixels(mat_of(dst), mat_of(before)));
        return;
    }
    // ASSERT returns from this helper, not from the test that called it, so the remaining
    // combinations still run.
    ASSERT_EQ(text, "");
    // Indexed by the SDK's border code, so the order of the entries has to follow those codes.
    const int cv_border[] = {cv::BORDER_REPLICATE, cv::BORDER_REFLECT, cv::BORDER_REFLECT_101,
                             cv::BORDER_WRAP, cv::BORDER_CONSTANT};
    cv::Mat want;
    // The interpolation code goes to OpenCV untranslated, so this helper suits modes whose numbers
    // agree on both sides. The border value matters to OpenCV for the constant border alone.
    cv::warpAffine(mat_of(src), want, affine_mat(m), cv::Size(21, 19),
                   interpolation | cv::WARP_INVERSE_MAP, cv_border[border], cv::Scalar::all(value));
    const double tolerance = std::is_same<T, float>::value ? 1e-3 : 1;
    EXPECT_LE(max_diff(mat_of(dst), want), tolerance)
            << "ch " << ch << " border " << border << " interpolation " << interpolation;
}

TEST_F(ImageOps, ColourFloatAndBorderWarps) {
    for (const auto& m : kWarps) {
        // Non-zero fill values are used with the constant border, so pixels outside the source
        // differ from a border that was merely left at zero.
        check_warp<uint8_t>(m, 3, sdk::kConstant, sdk::kLinear, 17);
        check_warp<uint8_t>(m, 3, sdk::kReplicate, sdk::kLinear, 0);
        check_warp<uint8_t>(m, 1, sdk::kConstant, sdk::kLinear, 200);
        check_warp<uint8_t>(m, 1, sdk::kReflect101, sdk::kNearest, 0);
        check_warp<float>(m, 1, sdk::kReplicate, sdk::kLinear, 0.f);
        check_warp<float>(m, 3, sdk::kConstant, sdk::kLinear, 3.5f);
    }
}

// A warp first asks the caches for its source box; the box is clamped to the
// source, whatever the matrix (ASan holds the reads to each exact-size
// source). Sources over the box limit are left alone.
template <typename T>
void warp_within_source(uint64_t rows, uint64_t cols, uint64_t ch, uint64_t out_rows,
                        uint64_t out_cols, const double m[6], bool compare) {
    ImageBuffer<T> src = random_image<T>(rows, cols, ch, 61);
    ImageBuffer<T> dst(out_rows, out_cols, ch, out_cols * ch);
    ASSERT_EQ(failure_of([&] {
                  sdk::warp_affine_image<T>(src, dst, m, sdk::kReplicate, sdk::kLinear, T(0));
              }),
              "");
    // Without a comparison the case still requires that the warp finishes without an error.
    if (!compare) return;
    cv::Mat want;
    cv::warpAffine(mat_of(src), want, affine_mat(m), cv::Size(int(out_cols), int(out_rows)),
                   cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    const double tolerance = std::is_same<T, float>::value ? 1e-3 : 1;
    EXPECT_LE(max_diff(mat_of(dst), want), tolerance)
            << rows << "x" << cols << "x" << ch << " m " << m[0] << " " << m[2] << " " << m[5];
}

TEST_F(ImageOps, WarpsReadOnlyTheirSource) {
    // corners far past every integer range, a singular map, a mirror
    const double kFar[][6] = {{1, 0, -1e30, 0, 1, 0}, {1e30, 0, 0, 0, 1e30, 0},
                              {1, 0, 1e6, 0, 1, -1e6}, {0, 0, 0, 0, 0, 0},
                              {-1, 0, 44, 0, -1, 36}};
    // With one row or column the second sample of a bilinear step always falls outside, so the
    // smallest sources lean on the clamping most.
    const uint64_t sizes[][2] = {{1, 1}, {2, 3}, {37, 45}};
    for (const auto& size : sizes)
        for (uint64_t ch : {1, 3}) {
            for (const auto& m : kWarps) {
                warp_within_source<uint8_t>(size[0], size[1], ch, 29, 31, m, true);
                warp_within_source<float>(size[0], size[1], ch, 29, 31, m, true);
            }
            // These maps are run but not compared. The mirror sends x to 44 - x and y to 36 - y,
            // so on the 37 x 45 source destination (0, 0) lands exactly on the last pixel.
            for (const auto& m : kFar) {
                warp_within_source<uint8_t>(size[0], size[1], ch, 29, 31, m, false);
                warp_within_source<float>(size[0], size[1], ch, 29, 31, m, false);
            }
        }
    // a box past the limit: the whole 400 x 300 BGR source
    const double shift[6] = {1, 0, 0.5, 0, 1, 0.25};
    // The picture is 300 * 400 * 3 = 360000 bytes here and 300 * 400 * 4 = 480000 in the float
    // case. The shift is under one pixel, so nearly the whole source is needed for the output.
    warp_within_source<uint8_t>(300, 400, 3, 300, 400, shift, true);
    warp_within_source<float>(300, 400, 1, 300, 400, shift, true);
}

TEST_F(ImageOps, IdentityWarpWithConstantBorderCopies) {
    ImageBuffer<uint8_t> src = random_image<uint8_t>(13, 17, 1, 41), dst(13, 17, 1, 17);
    const double id[6] = {1, 0, 0, 0, 1, 0};
    std::string text = failure_of([&] {
        sdk::warp_affine_image<uint8_t>(src, dst, id, sdk::kConstant, sdk::kLinear, 9);
    });
    if (!kWarpsBuilt) {
        EXPECT_TRUE(contains(text, kNotBuilt)) << text;
        return;
    }
    EXPECT_EQ(text, "");
    // The copy must be exact, border included: in the last column, x = 16, the right neighbour
    // lies outside and is 9, but its weight is 0.
    EXPECT_TRUE(same_pixels(mat_of(dst), mat_of(src)));
}

// NEAREST to the same size copies; NEAREST, AREA and CUBIC as OpenCV's:
// exactly on x86_64; OpenCV's arm64 build has vector code of its own, whose
// AREA rounds some bytes differently (seen: 24x30 -> 9x17 one off), and
// there the kernel tests' digests pin the bytes.
#if defined(__x86_64__)
constexpr double kOpenCvResizeTolerance = 0;
#else
constexpr double kOpenCvResizeTolerance = 1;
#endif
TEST_F(ImageOps, OtherResizeModes) {
    ImageBuffer<uint8_t> src = random_image<uint8_t>(24, 30, 3, 51, 2);
    ImageBuffer<uint8_t> same(24, 30, 3, 90);
    // This first call also probes whether the extra modes are built; if not, its text is checked
    // and the OpenCV comparison is skipped.
    std::string text = failure_of([&] { sdk::resize_image(src, same, sdk::kNearest); });
    if (!kResizeModesBuilt) {
        EXPECT_TRUE(contains(text, kNotBuilt)) << text;
        return;
    }
    ASSERT_EQ(text, "");
    EXPECT_TRUE(same_pixels(mat_of(same), mat_of(src)));
    // Pairs each SDK mode with OpenCV's, because the two sets of codes are not assumed to agree.
    const int modes[][2] = {{sdk::kNearest, cv::INTER_NEAREST},
                            {sdk::kArea, cv::INTER_AREA},
                            {sdk::kCubic, cv::INTER_CUBIC}};
    // From 24 x 30, 9 rows shrink both sides, while 50 rows enlarge the height as the width still
    // shrinks to 17.
    for (const auto& mode : modes)
        for (uint64_t rows : {9, 50}) {
            ImageBuffer<uint8_t> dst(rows, 17, 3, 51);
            sdk::resize_image(src, dst, mode[0]);
            cv::Mat want;
            cv::resize(mat_of(src), want, cv::Size(17, int(rows)), 0, 0, mode[1]);
            EXPECT_LE(max_diff(mat_of(dst), want), kOpenCvResizeTolerance)
                    << mode[0] << " " << rows;
        }
}

// The bilinear byte resize of one and three channels reads two rows and two
// columns on both sides: a size under that is refused as bad input (10 and
// the sizes) before the library runs, nothing written. Four channels, floats
// and the other modes take single rows and columns.
TEST_F(ImageOps, LinearResizeOfOneRowOrColumn) {
    struct Case {
        uint64_t src_rows, src_cols, channels, dst_rows, dst_cols;
        bool refused;
    };
    // The refused cases put the short side on the source, on the destination or on both. A
    // destination of 0 rows is expected to get the same size message. The last two must pass: four
    // channels from a single row, and three channels at exactly two by two.
    const Case cases[] = {{1, 1, 3, 64, 64, true}, {1, 40, 1, 1, 64, true},
                          {40, 1, 3, 48, 1, true}, {200, 2, 3, 48, 1, true},
                          {8, 8, 1, 1, 8, true},   {8, 8, 1, 0, 8, true},
                          {1, 9, 4, 5, 7, false},  {2, 2, 3, 2, 2, false}};
    for (const Case& k : cases) {
        const std::string name = std::to_string(k.src_rows) + " x " + std::to_string(k.src_cols) +
                                 " to " + std::to_string(k.dst_rows) + " x " +
                                 std::to_string(k.dst_cols);
        SCOPED_TRACE(name + " ch " + std::to_string(k.channels));
        ImageBuffer<uint8_t> src = random_image<uint8_t>(k.src_rows, k.src_cols, k.channels, 61);
        ImageBuffer<uint8_t> dst(k.dst_rows, k.dst_cols, k.channels, k.dst_cols * k.channels);
        // The destination with no rows has no pixels to fill, and the check after the call skips
        // it in the same way.
        if (!dst.empty()) fill_value<uint8_t>(dst, 0xA5);
        int number = -3;
        const std::vector<std::string> lines = sdk_test::sdk_texts_of(
                [&] { number = sdk_number([&] { sdk::resize_image(src, dst, sdk::kLinear); }); });
        if (!k.refused) {
            EXPECT_EQ(number, -1);
            continue;
        }
        EXPECT_EQ(number, 10);
        // This has to stop the test on a mismatch, since the next line reads lines[0].
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "SDK[ERR] Error[10] linear resize of " + name +
                                    ": both need two rows and two columns or more");
        if (!dst.empty()) {
            const cv::Mat a5(int(k.dst_rows), int(k.dst_cols), CV_8UC(int(k.channels)),
                             cv::Scalar::all(0xA5));
            EXPECT_TRUE(same_pixels(mat_of(dst), a5));
        }
    }
    // one row of floats, and NEAREST on bytes, against OpenCV
    ImageBuffer<float> frow = random_image<float>(1, 9, 3, 62), fdst(5, 7, 3, 21);
    // Called without a wrapper, so an exception here fails the test by itself.
    sdk::resize_image(frow, fdst, sdk::kLinear);
    cv::Mat want;
    cv::resize(mat_of(frow), want, cv::Size(7, 5), 0, 0, cv::INTER_LINEAR);
    EXPECT_LE(max_diff(mat_of(fdst), want), 1e-3);
    ImageBuffer<uint8_t> brow = random_image<uint8_t>(1, 9, 3, 63), bdst(5, 7, 3, 21);
    sdk::resize_image(brow, bdst, sdk::kNearest);
    cv::resize(mat_of(brow), want, cv::Size(7, 5), 0, 0, cv::INTER_NEAREST);
    EXPECT_TRUE(same_pixels(mat_of(bdst), want));
}

// Perspective warps run too: identity with the replicated border copies.
TEST_F(ImageOps, PerspectiveIdentityCopies) {
    ImageBuffer<uint8_t> src = random_image<uint8_t>(12, 20, 1, 61), dst(12, 20, 1, 20);
    const double id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // The bottom row 0, 0, 1 makes the divisor 1 at each pixel, so the coordinates stay whole
    // numbers and the copy can be compared exactly.
    sdk::warp_perspective_image(src, dst, id, sdk::kReplicate, sdk::kLinear, 0);
    EXPECT_TRUE(same_pixels(mat_of(dst), mat_of(src)));
}

}  // namespace
