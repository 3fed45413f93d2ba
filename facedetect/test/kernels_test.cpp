// The gray conversions and resize_image against OpenCV and hand-computed
// cases; vector and scalar paths agree on every tail length.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image_kernels.h"

namespace {

using faced::ImageView;
using faced::make_view;

// Destinations are filled with this value before a call. A guard byte that still holds it
// afterwards was not overwritten, and a refused call must leave the whole buffer at it.
constexpr uint8_t kSentinel = 0xA5;

// OpenCV's own thread pool is not instrumented for ThreadSanitizer: the
// oracle runs on the test's thread.
const int kOpenCvThreads = (cv::setNumThreads(0), 0);

// A matrix allocated here is continuous, so one run over total() * elemSize() bytes fills all its
// rows. The seed fixes the contents, which makes a failure repeatable.
cv::Mat random_mat(int rows, int cols, int type, uint32_t seed) {
    cv::Mat m(rows, cols, type);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < m.total() * m.elemSize(); ++i) m.data[i] = uint8_t(rng());
    return m;
}

// The view borrows the matrix's pixels, so the matrix has to outlive it.
ImageView view(cv::Mat& m) { return make_view(uint64_t(m.rows), uint64_t(m.cols), uint64_t(m.channels()), m.data); }

std::string where(int rows, int cols) { return std::to_string(rows) + "x" + std::to_string(cols); }

// OpenCV 4.6 rounds with 15-bit weights (9798, 19235, 3735): about one
// pixel in 300 lies 1 above or below the 14-bit rule, which is checked
// exactly against a plain loop.
TEST(Gray, ExactRuleAndWithinOneOfOpenCv) {
    // Each conversion is held to two rules: at most 1 away from OpenCV, and equal to the integer
    // formula at each pixel. The widths sit around multiples of 16 so that both whole vector
    // blocks and tails are run.
    struct Kind {
        int channels, code;
        bool (*fn)(const ImageView&, const ImageView&);
    } kinds[] = {{3, cv::COLOR_BGR2GRAY, faced::bgr_to_gray},
                 {3, cv::COLOR_RGB2GRAY, faced::rgb_to_gray},
                 {4, cv::COLOR_RGBA2GRAY, faced::rgba_to_gray}};
    for (const Kind& k : kinds)
        for (int cols : {1, 2, 15, 16, 17, 31, 32, 33, 47, 100, 1283})
            for (int rows : {1, 3}) {
                cv::Mat src = random_mat(rows, cols, CV_8UC(k.channels), uint32_t(cols * 7 + rows));
                cv::Mat dst(rows, cols, CV_8UC1, cv::Scalar(kSentinel)), want;
                cv::cvtColor(src, want, k.code);
                ASSERT_TRUE(k.fn(view(src), view(dst)));
                EXPECT_LE(cv::norm(dst, want, cv::NORM_INF), 1) << k.code << " " << where(rows, cols);
                const bool bgr = k.code == cv::COLOR_BGR2GRAY;
                for (int y = 0; y < rows; ++y)
                    for (int x = 0; x < cols; ++x) {
                        const uint8_t* p = src.ptr(y) + x * k.channels;
                        // The formula wants red first. In BGR order red is byte 2 and blue byte 0;
                        // in RGB and RGBA they change places, and green stays at byte 1.
                        const uint32_t r = bgr ? p[2] : p[0], g = p[1], b = bgr ? p[0] : p[2];
                        // The weights add up to 16384 = 2^14, so white stays 255, and the 8192 is
                        // half a unit for rounding to nearest.
                        ASSERT_EQ(dst.at<uint8_t>(y, x), (4899 * r + 9617 * g + 1868 * b + 8192) >> 14)
                                << k.code << " " << where(rows, cols) << " at " << y << "," << x;
                    }
            }
}

// Every width to 64 in rows of odd steps, source ending at its last byte:
// the exact rule everywhere and the destination padding untouched.
TEST(Gray, EveryWidthOddSteps) {
    struct Kind {
        int channels;
        bool bgr;
        bool (*fn)(const ImageView&, const ImageView&);
    } kinds[] = {{3, true, faced::bgr_to_gray}, {3, false, faced::rgb_to_gray},
                 {4, false, faced::rgba_to_gray}};
    const int rows = 3;
    for (const Kind& k : kinds)
        for (int cols = 1; cols <= 64; ++cols) {
            // The source step exceeds the pixel bytes by 1, 3 or 5. For 5 columns of 3 channels it
            // is 15 + 4 + 1 = 20, so rows start at changing alignments and the gap must be
            // skipped.
            const uint64_t sstep = uint64_t(cols * k.channels + 2 * (cols % 3) + 1);
            const uint64_t dstep = uint64_t(cols + 3);
            // The last row has no padding: 5 columns of 3 channels need 2 * 20 + 15 = 55 bytes. A
            // vector load that runs past the final pixel therefore leaves the allocation, where a
            // memory checker can see it.
            std::vector<uint8_t> src((rows - 1) * sstep + uint64_t(cols * k.channels));
            std::vector<uint8_t> dst(rows * dstep, kSentinel);
            std::mt19937 rng{uint32_t(cols)};
            for (auto& b : src) b = uint8_t(rng());
            ImageView s = make_view(rows, uint64_t(cols), uint64_t(k.channels), src.data());
            ImageView d = make_view(rows, uint64_t(cols), 1, dst.data());
            // The steps are set after make_view, which is given no step of its own.
            s.step = sstep;
            d.step = dstep;
            ASSERT_TRUE(k.fn(s, d));
            for (int y = 0; y < rows; ++y)
                for (uint64_t x = 0; x < dstep; ++x) {
                    const uint8_t got = dst[y * dstep + x];
                    // Three bytes follow the pixels of each destination row. A vector store that
                    // writes a whole block over a short tail would change them.
                    if (x >= uint64_t(cols)) {
                        ASSERT_EQ(got, kSentinel) << where(y, cols) << " padding " << x;
                        continue;
                    }
                    const uint8_t* p = src.data() + y * sstep + x * uint64_t(k.channels);
                    const uint32_t r = k.bgr ? p[2] : p[0], g = p[1], b = k.bgr ? p[0] : p[2];
                    ASSERT_EQ(got, (4899 * r + 9617 * g + 1868 * b + 8192) >> 14)
                            << k.channels << " " << where(y, cols) << " at " << x;
                }
        }
}

TEST(Gray, ExamplesAndRefusals) {
    uint8_t red[3] = {0, 0, 255}, white[3] = {255, 255, 255}, g = 0;
    ASSERT_TRUE(faced::bgr_to_gray(make_view(1, 1, 3, red), make_view(1, 1, 1, &g)));
    // Red alone gives (4899 * 255 + 8192) >> 14 = 1257437 >> 14 = 76.
    EXPECT_EQ(g, 76);
    ASSERT_TRUE(faced::bgr_to_gray(make_view(1, 1, 3, white), make_view(1, 1, 1, &g)));
    EXPECT_EQ(g, 255);
    uint8_t px[16] = {}, out[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
    // Refused are, in turn, a channel count that does not match the conversion (twice), a
    // destination of another width, a destination of three channels, and an empty source view. The
    // loop at the end shows that none of them wrote to the output.
    EXPECT_FALSE(faced::bgr_to_gray(make_view(1, 4, 4, px), make_view(1, 4, 1, out)));
    EXPECT_FALSE(faced::rgba_to_gray(make_view(1, 4, 3, px), make_view(1, 4, 1, out)));
    EXPECT_FALSE(faced::rgb_to_gray(make_view(1, 4, 3, px), make_view(1, 2, 1, out)));
    EXPECT_FALSE(faced::rgb_to_gray(make_view(1, 4, 3, px), make_view(1, 4, 3, px)));
    EXPECT_FALSE(faced::rgb_to_gray(ImageView{}, make_view(1, 4, 1, out)));
    for (uint8_t v : out) EXPECT_EQ(v, kSentinel);
}

// The vector blocks over every colour: each run of 65536 pixels holds one
// first channel with all second and third ones, in both channel orders.
TEST(Kernels, VectorGrayOfEveryColour) {
    // The 256 first values times 65536 pairs cover all 2^24 colours. With four channels the last
    // byte keeps its fill of 7, as it takes no part in the gray value.
    for (int ch : {3, 4}) {
        std::vector<uint8_t> src(65536 * size_t(ch), 7), a(65536), b(65536);
        for (int first = 0; first < 256; ++first) {
            for (size_t i = 0; i < 65536; ++i) {
                src[i * size_t(ch)] = uint8_t(first);
                // The index i supplies both other channels: its high byte is the second and its
                // low byte the third, so i from 0 to 65535 meets each pair once.
                src[i * size_t(ch) + 1] = uint8_t(i >> 8);
                src[i * size_t(ch) + 2] = uint8_t(i);
            }
            for (bool bgr : {true, false}) {
                // 65536 is a multiple of 16, so the vector kernel must report the whole run as
                // done and leaves no tail to the scalar one.
                ASSERT_EQ(65536u, faced::kernels::gray_vector(src.data(), a.data(), 65536, ch, bgr));
                faced::kernels::gray_scalar(src.data(), b.data(), 65536, ch, bgr);
                ASSERT_EQ(a, b) << "channels " << ch << " first " << first << " bgr " << bgr;
            }
        }
    }
}

// Vector blocks followed by the scalar tail equal the scalar kernel alone.
TEST(Kernels, VectorAndScalarPathsAgree) {
    for (size_t n : {0, 1, 15, 16, 17, 31, 33, 63, 64, 65, 257}) {
        for (int ch : {3, 4})
            for (bool bgr : {true, false}) {
                // One column more than n keeps the matrix non-empty for n = 0. The outputs have
                // the same spare element, which serves as a guard.
                cv::Mat src = random_mat(1, int(n) + 1, CV_8UC(ch), uint32_t(n));
                std::vector<uint8_t> a(n + 1, kSentinel), b(n + 1, kSentinel);
                const size_t done = faced::kernels::gray_vector(src.data, a.data(), n, ch, bgr);
                // The vector kernel handles whole blocks of 16 and returns how many pixels it did:
                // 0 of 15, 16 of 31, 32 of 33. The caller must go on from that count, as the next
                // line does.
                EXPECT_EQ(done, n / 16 * 16);
                faced::kernels::gray_scalar(src.data + done * size_t(ch), a.data() + done, n - done, ch, bgr);
                faced::kernels::gray_scalar(src.data, b.data(), n, ch, bgr);
                EXPECT_EQ(a, b) << n << " " << ch;
                EXPECT_EQ(a[n], kSentinel);
            }
        std::mt19937 rng{uint32_t(n)};
        std::vector<int32_t> h0(n), h1(n);
        // These stand for the rows of the horizontal pass, a byte times weights that add up to
        // 2048. The largest real value, 255 * 2048 = 522240, lies inside the random range, which
        // ends at 522494.
        for (size_t i = 0; i < n; ++i) h0[i] = int32_t(rng() % (255 * 2049)), h1[i] = int32_t(rng() % (255 * 2049));
        // Weights 0 and 2048 take one row whole, 1 and 2047 are their neighbours, and 1024 is the
        // middle.
        for (int32_t ay : {0, 1, 1024, 2047, 2048}) {
            std::vector<uint8_t> a(n + 1, kSentinel), b(n + 1, kSentinel);
            const size_t done = faced::kernels::bilinear_vertical_vector(h0.data(), h1.data(), a.data(), n, ay);
            faced::kernels::bilinear_vertical_scalar(h0.data() + done, h1.data() + done, a.data() + done, n - done, ay);
            faced::kernels::bilinear_vertical_scalar(h0.data(), h1.data(), b.data(), n, ay);
            EXPECT_EQ(a, b) << n << " ay " << ay;
            EXPECT_EQ(a[n], kSentinel);
        }
    }
}

// Resizes into a fresh matrix. The check is an EXPECT because ASSERT cannot be used in a function
// that returns a value; after a refusal the caller compares the sentinel fill and fails there too.
cv::Mat resized(cv::Mat& src, int rows, int cols, int mode) {
    cv::Mat dst(rows, cols, src.type(), cv::Scalar::all(kSentinel));
    EXPECT_TRUE(faced::resize_image(view(src), view(dst), mode));
    return dst;
}

TEST(Resize, BilinearWithinOneOfOpenCv) {
    // Each shape is source rows, source columns, destination rows, destination columns. The list
    // mixes shrinking, enlarging, an unchanged size and sources only two or three pixels wide.
    const int shapes[][4] = {{720, 1280, 480, 853}, {480, 640, 480, 640}, {240, 320, 480, 640},
                             {17, 33, 9, 16},       {5, 7, 11, 35},       {2, 2, 3, 3},
                             {100, 3, 31, 2},       {64, 64, 33, 47}};
    for (auto& s : shapes)
        for (int type : {CV_8UC1, CV_8UC3}) {
            cv::Mat src = random_mat(s[0], s[1], type, uint32_t(s[0] * 31 + s[1]));
            cv::Mat got = resized(src, s[2], s[3], 1), want;
            // cv::Size takes the width first, so the shape's last two numbers change places here.
            cv::resize(src, want, cv::Size(s[3], s[2]), 0, 0, cv::INTER_LINEAR);
            EXPECT_LE(cv::norm(got, want, cv::NORM_INF), 1) << where(s[0], s[1]) << " -> " << where(s[2], s[3]);
        }
}

// The bilinear rule as a plain loop: the vector blocks of either pass and
// their scalar tails give its bytes exactly, on every width.
cv::Mat bilinear_reference(const cv::Mat& src, int rows, int cols) {
    // Gives each destination index its left source index and the weight of the right neighbour in
    // 1/2048. Pixel centres are mapped: from 4 to 2 the scale is 2, index 0 falls on 0.5 * 2 - 0.5
    // = 0.5, hence source 0 with weight 1024.
    auto taps = [](int n_src, int n_dst) {
        std::vector<std::pair<int, int>> t;
        const float scale = float(n_src) / float(n_dst);
        for (int d = 0; d < n_dst; ++d) {
            // The fused operation rounds once. A separate multiply and subtract may round twice
            // and move a weight by one step, which the exact comparison would report.
            const float f = std::fma(float(d) + 0.5f, scale, -0.5f);
            int s = int(std::floor(f));
            float frac = f - std::floor(f);
            if (s < 0) {
                s = 0;
                frac = 0;
            } else if (s + 1 >= n_src) {
                // At the far edge the pair is moved back by one and the right neighbour gets the
                // full weight, so s + 1 stays a valid index. From 2 to 4, index 3 falls on 1.25
                // and becomes source 0 with weight 2048, the whole of column 1. This needs at
                // least two source pixels.
                s = n_src - 2;
                frac = 1;
            }
            t.emplace_back(s, int(frac * 2048));
        }
        return t;
    };
    const auto xs = taps(src.cols, cols), ys = taps(src.rows, rows);
    const int ch = src.channels();
    cv::Mat dst(rows, cols, src.type());
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            for (int c = 0; c < ch; ++c) {
                // One source row after the horizontal pass, still multiplied by 2048. The division
                // waits for the vertical pass so that precision is lost only once.
                auto h = [&](int sy) {
                    const uint8_t* p = src.ptr(sy);
                    return xs[size_t(x)].second * p[(xs[size_t(x)].first + 1) * ch + c] +
                           (2048 - xs[size_t(x)].second) * p[xs[size_t(x)].first * ch + c];
                };
                const int sy = ys[size_t(y)].first, ay = ys[size_t(y)].second;
                // Both passes scale by 2^11, so the shift is 22, and it truncates. The largest
                // sum, 255 * 2^22, still fits in 32 signed bits.
                dst.ptr(y)[x * ch + c] = uint8_t((ay * h(sy + 1) + (2048 - ay) * h(sy)) >> 22);
            }
    return dst;
}

TEST(Resize, BilinearExactAgainstThePlainRule) {
    const int shapes[][4] = {{720, 1280, 480, 853}, {40, 64, 20, 47}, {9, 100, 13, 67}, {31, 33, 31, 17},
                             {5, 40, 3, 33},        {8, 8, 16, 49},   {3, 31, 2, 15}};
    for (auto& s : shapes)
        for (int type : {CV_8UC1, CV_8UC3}) {
            cv::Mat src = random_mat(s[0], s[1], type, uint32_t(s[1] * 3 + s[0]));
            EXPECT_EQ(cv::norm(resized(src, s[2], s[3], 1), bilinear_reference(src, s[2], s[3]), cv::NORM_INF), 0)
                    << where(s[0], s[1]) << " -> " << where(s[2], s[3]) << " channels " << CV_MAT_CN(type);
        }
}

// Gray rows held in memory of exactly their size, every source width to 70
// against destination widths about the vector blocks: the blocks' loads
// stay inside the rows and give the plain rule's bytes.
TEST(Resize, BilinearTightRowsOfEveryWidth) {
    for (int cols = 2; cols <= 70; ++cols)
        for (int out_cols : {cols, 2 * cols, 16, 33, 48, cols + 17, cols * 3 / 4 + 2}) {
            const int rows = 3;
            std::vector<uint8_t> bytes(size_t(rows * cols));
            std::mt19937 rng(uint32_t(cols * 97 + out_cols));
            for (uint8_t& b : bytes) b = uint8_t(rng());
            // The matrix wraps the vector's memory without copying, so the reference and the
            // resize read the same bytes.
            const cv::Mat src(rows, cols, CV_8UC1, bytes.data());
            // The one byte past the two output rows is a guard against a block store that runs
            // over the end.
            std::vector<uint8_t> out(size_t(2 * out_cols) + 1, kSentinel);
            ASSERT_TRUE(faced::resize_image(make_view(3, uint64_t(cols), 1, bytes.data()),
                                            make_view(2, uint64_t(out_cols), 1, out.data()), 1));
            const cv::Mat want = bilinear_reference(src, 2, out_cols);
            ASSERT_EQ(0, std::memcmp(want.data, out.data(), size_t(2 * out_cols)))
                    << cols << " -> " << out_cols;
            ASSERT_EQ(kSentinel, out.back());
        }
}

TEST(Resize, BilinearExamples) {
    uint8_t four[16], two[4];
    for (int i = 0; i < 16; ++i) four[i] = uint8_t(i * 13 + 1);
    ASSERT_TRUE(faced::resize_image(make_view(4, 4, 1, four), make_view(2, 2, 1, two), 1));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) {
            // Halving puts each centre midway between two pixels, so all four weights are equal
            // and the result is the truncated mean of a 2 x 2 block.
            const int a = four[8 * y + 2 * x], b = four[8 * y + 2 * x + 1], c = four[8 * y + 4 + 2 * x],
                      d = four[8 * y + 5 + 2 * x];
            EXPECT_EQ(two[2 * y + x], (a + b + c + d) / 4);
        }
    cv::Mat src = random_mat(37, 53, CV_8UC3, 5);
    // At equal size the fractions are 0, and the last row and column come from the moved pair with
    // full weight, so the image must come back unchanged.
    EXPECT_EQ(cv::norm(resized(src, 37, 53, 1), src, cv::NORM_INF), 0);
    // enlarging 2x2: column 0 takes fraction 0, the last one column 1 whole
    uint8_t small[4] = {10, 200, 30, 90}, big[16];
    ASSERT_TRUE(faced::resize_image(make_view(2, 2, 1, small), make_view(4, 4, 1, big), 1));
    EXPECT_EQ(big[0], 10);
    EXPECT_EQ(big[3], 200);
    EXPECT_EQ(big[15], 90);
    EXPECT_EQ(big[12], 30);
    // fewer than two rows or columns: refused, nothing written
    uint8_t line[8] = {}, out[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
    EXPECT_FALSE(faced::resize_image(make_view(1, 8, 1, line), make_view(2, 2, 1, out), 1));
    EXPECT_FALSE(faced::resize_image(make_view(2, 4, 1, line), make_view(1, 4, 1, out), 1));
    // Besides the sizes, resize_image refuses a mode outside its list, differing channel counts,
    // four channels and an empty destination.
    EXPECT_FALSE(faced::resize_image(make_view(2, 2, 1, line), make_view(2, 2, 1, out), 5));
    EXPECT_FALSE(faced::resize_image(make_view(2, 2, 1, line), make_view(1, 1, 3, out), 0));
    EXPECT_FALSE(faced::resize_image(make_view(2, 2, 4, line), make_view(1, 1, 4, out), 0));
    EXPECT_FALSE(faced::resize_image(make_view(2, 2, 1, line), ImageView{}, 0));
    for (uint8_t v : out) EXPECT_EQ(v, kSentinel);
}

TEST(Resize, NearestAndWholeAreaExactAgainstOpenCv) {
    const int shapes[][4] = {{8, 8, 4, 4}, {40, 64, 20, 32}, {7, 9, 14, 18}, {30, 20, 7, 3}, {6, 6, 6, 6}};
    for (auto& s : shapes)
        for (int type : {CV_8UC1, CV_8UC3}) {
            cv::Mat src = random_mat(s[0], s[1], type, uint32_t(s[0] + s[1]));
            cv::Mat want;
            cv::resize(src, want, cv::Size(s[3], s[2]), 0, 0, cv::INTER_NEAREST);
            EXPECT_EQ(cv::norm(resized(src, s[2], s[3], 0), want, cv::NORM_INF), 0) << where(s[0], s[1]);
        }
    // These shapes shrink by exactly 2 on both sides, where the area filter is a plain block mean
    // and can be held to equality. Other ratios are allowed a tolerance in the next test.
    for (auto& s : std::vector<std::array<int, 4>>{{8, 8, 4, 4}, {40, 64, 20, 32}, {2, 6, 1, 3}})
        for (int type : {CV_8UC1, CV_8UC3}) {
            cv::Mat src = random_mat(s[0], s[1], type, uint32_t(s[0] * s[1]));
            cv::Mat want;
            cv::resize(src, want, cv::Size(s[3], s[2]), 0, 0, cv::INTER_AREA);
            EXPECT_EQ(cv::norm(resized(src, s[2], s[3], 2), want, cv::NORM_INF), 0) << where(s[0], s[1]);
        }
    uint8_t block[16] = {1, 2, 0, 0, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, out[4];
    ASSERT_TRUE(faced::resize_image(make_view(4, 4, 1, block), make_view(2, 2, 1, out), 2));
    // The first block is 1, 2, 3, 4 with mean 2.5, which rounds up to 3. The bilinear mode would
    // truncate the same mean to 2.
    EXPECT_EQ(out[0], 3);
}

// Modes 2 to 4 stay close to OpenCV's area, cubic and Lanczos filters (the
// numpy models check their exact rules).
TEST(Resize, GeneralModesNearOpenCv) {
    const int shapes[][4] = {{20, 30, 47, 61}, {64, 48, 23, 17}, {9, 9, 30, 30}};
    // Indexed by resize mode. The first two places are only fillers, as the loop begins at mode 2.
    const int cv_modes[] = {0, 0, cv::INTER_AREA, cv::INTER_CUBIC, cv::INTER_LANCZOS4};
    for (int mode : {2, 3, 4})
        for (auto& s : shapes) {
            cv::Mat src = random_mat(s[0], s[1], CV_8UC1, 9);
            cv::GaussianBlur(src, src, cv::Size(5, 5), 2.0);  // smooth: filters agree closely
            cv::Mat want;
            cv::resize(src, want, cv::Size(s[3], s[2]), 0, 0, cv_modes[mode]);
            EXPECT_LE(cv::norm(resized(src, s[2], s[3], mode), want, cv::NORM_INF), 3)
                    << mode << " " << where(s[0], s[1]) << " -> " << where(s[2], s[3]);
        }
}

}  // namespace
