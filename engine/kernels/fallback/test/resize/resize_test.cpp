// Portable resize: the coordinate rule, OpenCV as oracle for Float32 and
// Uint8, the other element types against a float reference, and the checks.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "fallback/half.h"
#include "fallback/resize.h"
#include "support/byte_digest.h"
#include "support/elemwise_tester.h"

namespace {

using namespace elemwise_test;
using dnn::fallback::resize_coord;
using dnn::fallback::ResizeImpl;
using Format = dnn::param::Resize::Format;
using IMode = dnn::param::Resize::InterpolationMode;

// Builds a fresh ResizeImpl on the shared handle, sets its format and interpolation mode, runs
// exec with an empty third argument and returns the text that error_of yields. The resizes in the
// tests below go through this helper: a good call is compared with the empty string, a refused one
// is searched for part of its message. Src and dst bring their own shapes, strides and dtypes, so
// a test varies those in the tensors and the mode in the arguments.
std::string run(Tensor& src, Tensor& dst, Format f = Format::NHWC, IMode m = IMode::LINEAR) {
    ResizeImpl opr(handle());
    opr.param().format = f;
    opr.param().imode = m;
    return error_of([&] { opr.exec(src.ref(), dst.ref(), {}); });
}

// The rule aligns pixel centres: output i lies at (i + 0.5) * in / out - 0.5 in the source. The
// integer part becomes the index and the fraction the weight of the next sample, with both ends
// clamped. The float tests further down build their expected values on this function, so its edges
// are pinned here first.
TEST(FallbackResize, CoordinateRule) {
    // rows 2 -> 4: -0.25, 0.25, 0.75, 1.25
    auto c = [](size_t i, size_t in, size_t out) { return resize_coord(i, in, out); };
    EXPECT_EQ(c(0, 2, 4).index, 0);
    EXPECT_EQ(c(0, 2, 4).weight, 0.f);
    EXPECT_EQ(c(1, 2, 4).weight, 0.25f);
    EXPECT_EQ(c(2, 2, 4).weight, 0.75f);
    // Output 3 falls at 3.5 * 0.5 - 0.5 = 1.25, past the last sample. Index 0 with weight 1 takes
    // sample 1 whole and keeps index + 1 inside the two samples, so a caller may read both
    // neighbours without a bounds check.
    EXPECT_EQ(c(3, 2, 4).index, 0);
    EXPECT_EQ(c(3, 2, 4).weight, 1.f);
    // 4 -> 2: 0.5 and 2.5, the plain average of pairs
    EXPECT_EQ(c(0, 4, 2).index, 0);
    EXPECT_EQ(c(0, 4, 2).weight, 0.5f);
    // 1.5 * 2 - 0.5 = 2.5, so samples 2 and 3 are averaged.
    EXPECT_EQ(c(1, 4, 2).index, 2);
    EXPECT_EQ(c(1, 4, 2).weight, 0.5f);
    // one sample in: index 0 everywhere, never index -1
    EXPECT_EQ(c(5, 1, 7).index, 0);
}

// OpenCV computes the source coordinate from in/out in double and weights
// 8-bit images in 11-bit fixed point; the rule here uses out/in in float and
// rounds the float value, so Float32 differs by rounding (1e-4 relative
// budget on values up to 255) and Uint8 by at most 1.
TEST(FallbackResize, MatchesOpenCV) {
    struct Shape {
        size_t ih, iw, oh, ow, c;
    };
    // Covers equal sizes, exact doubling, shrinking, growing one axis while the other shrinks, and
    // sources of a single row or column, where both neighbours on that axis are the same sample.
    const Shape shapes[] = {{5, 7, 5, 7, 1}, {4, 6, 8, 12, 3}, {9, 13, 4, 5, 3},
                            {2, 2, 4, 4, 1}, {16, 3, 7, 9, 2}, {1, 5, 3, 8, 1},
                            {11, 1, 4, 3, 3}};
    for (const Shape& sh : shapes) {
        for (DTypeEnum de : {DTypeEnum::Float32, DTypeEnum::Uint8}) {
            Tensor src({1, sh.ih, sh.iw, sh.c}, dtype_of(de));
            Tensor dst({1, sh.oh, sh.ow, sh.c}, dtype_of(de));
            fill_random(src, 7 + sh.ih, 0, 255);
            ASSERT_EQ(run(src, dst), "");
            // The channel count goes into the OpenCV type, so one cv::Mat element is one
            // interleaved pixel, as in NHWC with a batch of 1.
            int cvt = de == DTypeEnum::Float32 ? CV_32FC(int(sh.c)) : CV_8UC(int(sh.c));
            // This cv::Mat is a header over the bytes of src, not a copy. No step is passed, so
            // OpenCV takes the rows as contiguous, which holds because src was built without
            // strides.
            cv::Mat s(int(sh.ih), int(sh.iw), cvt, src.bytes.data()), d;
            // cv::Size takes width before height, the reverse of the tensor shapes. The zero scale
            // factors make OpenCV derive them from the two sizes.
            cv::resize(s, d, cv::Size(int(sh.ow), int(sh.oh)), 0, 0, cv::INTER_LINEAR);
            // OpenCV allocates d itself as one contiguous block, so the pointer to row 0 can be
            // indexed across all rows. The count includes channels.
            for (size_t i = 0; i < dst.elems(); ++i) {
                double want = de == DTypeEnum::Float32 ? d.ptr<float>()[i] : d.ptr<uint8_t>()[i];
                ASSERT_NEAR(get(dst, i), want, de == DTypeEnum::Float32 ? 2e-3 : 1.0)
                        << sh.ih << "x" << sh.iw << "->" << sh.oh << "x" << sh.ow << " c" << sh.c
                        << " at " << i;
            }
        }
    }
}

// Float reference written from the rule, for NCHW with strides and for the
// 16-bit and 8-bit signed types.
float reference(const std::vector<float>& s, size_t ih, size_t iw, size_t y, size_t x, size_t oh,
                size_t ow) {
    // Extends resize_coord to the two neighbours and the weight of the second one.
    auto c = [](size_t i, size_t in, size_t out) {
        auto r = resize_coord(i, in, out);
        // With one sample there is no second neighbour, so both indices are 0 and the weights
        // blend a sample with itself. With more samples this relies on the clamp in the rule,
        // which keeps index + 1 at most in - 1.
        size_t i1 = in > 1 ? size_t(r.index) + 1 : 0;
        return std::make_tuple(size_t(r.index), i1, r.weight);
    };
    auto [y0, y1, wy] = c(y, ih, oh);
    auto [x0, x1, wx] = c(x, iw, ow);
    auto at = [&](size_t r, size_t q) { return s[r * iw + q]; };
    // The nesting is part of the expected result, because the callers compare with ASSERT_EQ and
    // another grouping of the same sum may round differently. With both weights 0.5 and samples 1,
    // 3 over 5, 7, the inner fma gives 2, the middle one 0.5 * 2 + 1.25 = 2.25 and the outer one
    // 0.5 * 3.5 + 2.25 = 4, the mean.
    return std::fma(wy, wx * at(y1, x1),
                    std::fma(1 - wy, std::fma(1 - wx, at(y0, x0), wx * at(y0, x1)),
                             wy * ((1 - wx) * at(y1, x0))));
}

// Cuts each plane out of the batch, resizes it with reference() and demands equality, so a mix-up
// of planes, channels or strides shows up as a wrong value.
TEST(FallbackResize, NchwStridedAndOtherTypes) {
    for (DTypeEnum de : {DTypeEnum::Float32, DTypeEnum::Float16, DTypeEnum::Int8,
                         DTypeEnum::Uint8}) {
        // Height grows from 5 to 7 while width shrinks from 6 to 4, so one pass covers both
        // directions.
        const size_t n = 2, c = 3, ih = 5, iw = 6, oh = 7, ow = 4;
        // source rows padded to 8 elements
        Tensor src({n, c, ih, iw}, {ptrdiff_t(c * ih * 8), ptrdiff_t(ih * 8), 8, 1},
                   dtype_of(de));
        // No strides are given here, so the padded source is paired with a packed destination and
        // the two sides cannot share one row step.
        Tensor dst({n, c, oh, ow}, dtype_of(de));
        fill_random(src, 3, 0, 100);
        ASSERT_EQ(run(src, dst, Format::NCHW), "");
        for (size_t b = 0; b < n; ++b) {
            for (size_t k = 0; k < c; ++k) {
                std::vector<float> plane(ih * iw);
                // The index given to get() counts logical elements, iw to a row, although rows lie
                // 8 apart in memory.
                for (size_t y = 0; y < ih; ++y)
                    for (size_t x = 0; x < iw; ++x)
                        plane[y * iw + x] = float(get(src, ((b * c + k) * ih + y) * iw + x));
                for (size_t y = 0; y < oh; ++y) {
                    for (size_t x = 0; x < ow; ++x) {
                        float v = reference(plane, ih, iw, y, x, oh, ow);
                        double want = v;
                        // std::round takes halves away from zero, so 2.5 is expected as 3. With
                        // inputs from 0 to 100 the blend stays in range for both 8-bit types and
                        // no saturation is needed.
                        if (de == DTypeEnum::Int8 || de == DTypeEnum::Uint8) want = std::round(v);
                        // The float result goes to half and back, so the expected value has lost
                        // the same precision as a stored Float16.
                        if (de == DTypeEnum::Float16)
                            want = dnn::fallback::widen(dnn::fallback::narrow_half(v));
                        size_t i = ((b * c + k) * oh + y) * ow + x;
                        ASSERT_EQ(get(dst, i), want) << dtype_of(de).name() << " " << i;
                    }
                }
            }
        }
    }
}

// NHWC images of every element type follow the float rule bit for bit
// (however the build fuses the multiply-adds), each channel on its own;
// output rows padded and the pad left as it was.
TEST(FallbackResize, NhwcFollowsTheRule) {
    struct Shape {
        size_t ih, iw, oh, ow, c;
    };
    // The channel counts 1, 3, 4 and 2 each appear once, and the last shape starts from a single
    // row.
    const Shape shapes[] = {{5, 7, 9, 13, 1}, {6, 4, 3, 11, 3}, {8, 8, 5, 5, 4}, {1, 9, 4, 2, 2}};
    for (const Shape& sh : shapes) {
        for (DTypeEnum de : {DTypeEnum::Float32, DTypeEnum::Float16, DTypeEnum::Int8,
                             DTypeEnum::Uint8}) {
            // Strides count elements, not bytes. Three spare pixels follow the ow used ones: for
            // 13 pixels of one channel the row is 16 elements.
            const ptrdiff_t row = ptrdiff_t((sh.ow + 3) * sh.c);
            Tensor src({1, sh.ih, sh.iw, sh.c}, dtype_of(de));
            Tensor dst({1, sh.oh, sh.ow, sh.c},
                       {ptrdiff_t(sh.oh) * row, row, ptrdiff_t(sh.c), 1}, dtype_of(de));
            fill_random(src, 5 + sh.c, 0, 100);
            ASSERT_EQ(run(src, dst), "");
            for (size_t k = 0; k < sh.c; ++k) {
                std::vector<float> plane(sh.ih * sh.iw);
                // Takes every sh.c-th value starting at k, which turns interleaved pixels into the
                // single plane that reference() expects.
                for (size_t i = 0; i < plane.size(); ++i) plane[i] = float(get(src, i * sh.c + k));
                for (size_t y = 0; y < sh.oh; ++y) {
                    for (size_t x = 0; x < sh.ow; ++x) {
                        float v = reference(plane, sh.ih, sh.iw, y, x, sh.oh, sh.ow);
                        double want = v;
                        if (de == DTypeEnum::Int8 || de == DTypeEnum::Uint8) want = std::round(v);
                        if (de == DTypeEnum::Float16)
                            want = dnn::fallback::widen(dnn::fallback::narrow_half(v));
                        size_t i = (y * sh.ow + x) * sh.c + k;
                        ASSERT_EQ(get(dst, i), want) << dtype_of(de).name() << " " << i;
                    }
                }
            }
            // Both figures are in bytes. For Float32 at 11 pixels of 3 channels, a row is 42 * 4 =
            // 168 bytes, of which the first 132 are image and the last 36 must still hold the
            // sentinel.
            const size_t esize = dst.layout.dtype.size(), used = sh.ow * sh.c * esize;
            for (size_t b = 0; b < dst.bytes.size(); ++b) {
                // The remainder is the byte position within its row. This works because the single
                // image starts at byte 0 and the rows follow at a fixed step.
                if (b % (size_t(row) * esize) < used) continue;
                ASSERT_EQ(dst.bytes[b], elemwise_test::kSentinel) << "pad byte " << b;
            }
        }
    }
}

// With equal sizes the coordinate comes back to i itself, so the output must be the input. Both
// tensors are packed, which lets memcmp compare the whole buffers, and it is stricter than
// comparing floats, as it tells 0 from -0.
TEST(FallbackResize, EqualSizesCopy) {
    Tensor src({2, 5, 9, 3}, dtype_of(DTypeEnum::Float32)), dst({2, 5, 9, 3},
                                                                 dtype_of(DTypeEnum::Float32));
    fill_random(src, 11);
    ASSERT_EQ(run(src, dst), "");
    EXPECT_EQ(std::memcmp(src.bytes.data(), dst.bytes.data(), src.bytes.size()), 0);
}

TEST(FallbackResize, Errors) {
    DType f32 = dtype_of(DTypeEnum::Float32);
    struct Case {
        TensorShape s, d;
        DType sd, dd;
        Format f;
        IMode m;
        const char* want;
    };
    // The wanted texts are fragments, so a row may name part of a longer condition; the dtype row
    // looks for the start of the condition used by the batch row. Several rows have equal source
    // and output sizes, which means the plain copy of EqualSizesCopy must not run ahead of the
    // dtype, format and mode checks.
    const Case cases[] = {
            {{1, 4, 4, 3}, {2, 4, 4, 3}, f32, f32, Format::NHWC, IMode::LINEAR,
             "dst.dtype == src.dtype && dst.shape[0] == src.shape[0]"},
            {{1, 4, 4, 3}, {1, 4, 4, 3}, f32, dtype_of(DTypeEnum::Uint8), Format::NHWC,
             IMode::LINEAR, "dst.dtype == src.dtype"},
            {{1, 3, 4, 4}, {1, 2, 4, 4}, f32, f32, Format::NCHW, IMode::LINEAR,
             "dst.shape[1] == src.shape[1]"},
            {{1, 3, 4, 4}, {1, 3, 4, 4}, f32, f32, Format::NCHW, IMode::CUBIC,
             "param().imode == param::Resize::InterpolationMode::INTER_LINEAR"},
            {{1, 4, 4, 3}, {1, 4, 4, 2}, f32, f32, Format::NHWC, IMode::LINEAR,
             "dst.shape[3] == src.shape[3]"},
            {{1, 4, 4, 3}, {1, 4, 4, 3}, f32, f32, static_cast<Format>(7), IMode::LINEAR,
             "invalid resize tensor format"},
            {{1, 4, 4, 3}, {1, 4, 4, 3}, dtype_of(DTypeEnum::Int32), dtype_of(DTypeEnum::Int32),
             Format::NHWC, IMode::LINEAR, "Unsupported input DType in Resize: Int32"},
            {{1, 4, 4, 3}, {1, 5, 4, 3}, f32, f32, Format::NHWC, IMode::LANCZOS4,
             "LANCZOS4 Resize is not supported in this build"},
            {{1, 4, 4, 3}, {1, 5, 4, 3}, f32, f32, Format::NHWC, static_cast<IMode>(5),
             "unsupported interpolation mode"},
            {{1, 4, 4, 3}, {1, 4, 4, 3}, dtype_of(DTypeEnum::Int8), dtype_of(DTypeEnum::Int8),
             Format::NHWC, IMode::CUBIC, "Unsupported datatype of resize optr."},
            {{1, 4, 4, 4}, {1, 2, 2, 4}, dtype_of(DTypeEnum::Int8), dtype_of(DTypeEnum::Int8),
             Format::NHWC, IMode::AREA, "Unsupported datatype of resize optr."},

            {{1, 1, 4, 4, 4}, {1, 1, 4, 4, 4}, f32, f32, Format::NCHW4, IMode::LINEAR,
             "src.dtype.enumv() == DTypeEnum::QuantizedS8"},
            // an empty source has no sample for a non-empty output
            {{1, 2, 0, 4}, {1, 2, 3, 4}, f32, f32, Format::NCHW, IMode::LINEAR,
             "src has no elements"},
            {{1, 2, 4, 0}, {1, 2, 4, 3}, dtype_of(DTypeEnum::Uint8), dtype_of(DTypeEnum::Uint8),
             Format::NCHW, IMode::LINEAR, "src has no elements"},
    };
    for (const Case& c : cases) {
        Tensor src(c.s, c.sd), dst(c.d, c.dd);
        std::string err = run(src, dst, c.f, c.m);
        // A call that wrongly succeeds returns an empty string, in which no fragment is found, so
        // it fails here too.
        EXPECT_NE(err.find(c.want), std::string::npos) << err;
        // A refusal has to come before the first write, not halfway through the image.
        EXPECT_TRUE(untouched(dst)) << c.want;
    }
}

}  // namespace

// A 4 x 4 ramp of four channels halved by NEAREST takes the even pixels;
// the bilinear result (40 72 168 200 in channel 0) is a wrong answer.
TEST(FallbackResize, FourChannelNearestIsNotBilinear) {
    Tensor src({1, 4, 4, 4}, dtype_of(DTypeEnum::Uint8)), dst({1, 2, 2, 4}, dtype_of(DTypeEnum::Uint8));
    // Pixel i holds i * 16 + k in channel k. The largest value is 15 * 16 + 3 = 243, so nothing
    // wraps in a byte and each value tells which pixel it came from.
    for (size_t i = 0; i < 16; ++i)
        for (size_t k = 0; k < 4; ++k) src.bytes[i * 4 + k] = uint8_t(i * 16 + k);
    ASSERT_EQ(run(src, dst, Format::NHWC, IMode::NEAREST), "");
    // Source positions (0,0), (0,2), (2,0) and (2,2) are pixels 0, 2, 8 and 10, times 16.
    const uint8_t want[4] = {0, 32, 128, 160};
    for (size_t p = 0; p < 4; ++p) EXPECT_EQ(int(dst.bytes[p * 4]), int(want[p])) << p;
}

// ---- NEAREST, AREA and CUBIC: OpenCV's cv::resize ----

struct ModeCase {
    // Source height and width, then output height and width; batch and channels are set by the
    // loops that use the case.
    size_t ih, iw, oh, ow;
};

// Up, down, mixed, whole-number factors (OpenCV's block means), equal
// sizes, single rows and columns, and widths around the vector steps that
// OpenCV's CUBIC and AREA take.
std::vector<ModeCase> mode_cases() {
    std::vector<ModeCase> v = {{4, 4, 2, 2},   {9, 12, 3, 4},  {8, 6, 4, 3},  {6, 10, 6, 5},
                               {6, 6, 3, 6},   {10, 15, 4, 6}, {7, 9, 5, 4},  {17, 31, 7, 12},
                               {5, 5, 12, 9},  {3, 4, 10, 17}, {6, 20, 9, 7}, {20, 6, 7, 9},
                               {1, 1, 4, 6},   {1, 9, 3, 4},   {9, 1, 4, 3},  {5, 7, 5, 7},
                               {12, 40, 4, 8}, {2, 2, 1, 1},   {13, 3, 1, 1}};
    // Odd output widths from 1 to 21 against a source 11 wide pass through shrinking, equal and
    // growing widths. The order and number of cases feed both the seeds and the digests, so any
    // change to this list changes the expected digests too.
    for (size_t ow = 1; ow <= 21; ow += 2) v.push_back({5, 11, 6, ow});
    return v;
}

// Draws one raw number per element and scales it by hand. The C++ standard fixes the output of
// mt19937 but not that of its distributions, so this keeps the inputs, and with them the digests,
// the same across standard libraries.
template <typename T>
void fill_plane(Tensor& t, uint32_t seed) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < t.elems(); ++i) {
        uint32_t r = rng();
        // r % 20001 - 10000 runs from -10000 to 10000, so floats span about -270 to 270 and
        // include negative and fractional values.
        if (std::is_same<T, float>::value) t.at<float>(i) = float(int(r % 20001) - 10000) / 37.f;
        else t.at<uint8_t>(i) = uint8_t(r);
    }
}

// Rows padded by `pad` elements on both sides (0: contiguous).
Tensor nhwc(size_t n, size_t h, size_t w, size_t c, size_t pad, DType dt) {
    if (!pad) return Tensor({n, h, w, c}, dt);
    // The spare elements come once per row, after its w * c values.
    ptrdiff_t row = ptrdiff_t(w * c + pad);
    // Three more elements separate the images, so code that takes the next image to start at h *
    // row reads the wrong place. For h 5, w 7, c 2 and pad 9 the row is 23 and the image step 118.
    return Tensor({n, h, w, c}, {row * ptrdiff_t(h) + 3, row, ptrdiff_t(c), 1}, dt);
}

// For each mode, channel count and case, fills a batch of two, resizes it, packs each output
// image, adds it to the digest and, where the oracle is available, compares it with cv::resize.
// The digest depends on this loop order.
template <typename T>
void check_modes_against_opencv(image_test::ByteDigest& digest) {
    const DType dt = dtype_of(std::is_same<T, float>::value ? DTypeEnum::Float32
                                                            : DTypeEnum::Uint8);
    const int depth = std::is_same<T, float>::value ? CV_32F : CV_8U;
    const std::pair<IMode, int> modes[] = {{IMode::NEAREST, cv::INTER_NEAREST},
                                           {IMode::AREA, cv::INTER_AREA},
                                           {IMode::CUBIC, cv::INTER_CUBIC}};
    uint32_t seed = 1;
    cv::setNumThreads(1);
    for (auto [mode, cv_mode] : modes) {
        for (size_t c = 1; c <= 4; ++c) {
            for (const ModeCase& mc : mode_cases()) {
                // Seeds divisible by 3 get padded rows, for example seed 3, the 8x6 to 4x3 case.
                // Source and destination pads differ (5 and 3), so using one stride for the other
                // shows.
                const size_t pad = seed % 3 == 0 ? 5 : 0, n = 2;
                Tensor src = nhwc(n, mc.ih, mc.iw, c, pad, dt);
                Tensor dst = nhwc(n, mc.oh, mc.ow, c, pad ? 3 : 0, dt);
                fill_plane<T>(src, seed++);
                ASSERT_EQ(run(src, dst, Format::NHWC, mode), "");
                for (size_t i = 0; i < n; ++i) {
                    std::vector<T> got(mc.oh * mc.ow * c);
                    for (size_t k = 0; k < got.size(); ++k)
                        got[k] = dst.at<T>(i * got.size() + k);
                    // Added before the oracle is consulted, so a build without it still yields the
                    // full digest. Packing first keeps pad bytes out of it.
                    digest.add(got.data(), got.size() * sizeof(T));
                    if (!image_test::kOpenCvOracle) continue;
                    const T* sp = &src.at<T>(i * mc.ih * mc.iw * c);
                    // The step is in bytes while the layout stride is in elements, hence the
                    // sizeof(T). The const_cast is there because cv::Mat takes a mutable pointer;
                    // cv::resize just reads its source.
                    cv::Mat sm(int(mc.ih), int(mc.iw), CV_MAKETYPE(depth, int(c)),
                               const_cast<T*>(sp), size_t(src.layout.stride[1]) * sizeof(T)),
                            dm;
                    cv::resize(sm, dm, cv::Size(int(mc.ow), int(mc.oh)), 0, 0, cv_mode);
                    for (size_t k = 0; k < got.size(); ++k) {
                        double want = dm.ptr<T>()[k], have = got[k];
                        // The Float32 bound is relative with a floor: 2e-3 for a value of 200, but
                        // never below 1e-5 near zero. Uint8 must match exactly.
                        double tol = std::is_same<T, float>::value
                                             ? 1e-5 * std::max(1.0, std::fabs(want))
                                             : 0.0;
                        ASSERT_LE(std::fabs(have - want), tol)
                                << "mode " << int(mode) << " c" << c << " " << mc.ih << "x"
                                << mc.iw << "->" << mc.oh << "x" << mc.ow << " image " << i
                                << " at " << k / (mc.ow * c) << "," << k % (mc.ow * c);
                    }
                }
            }
        }
    }
}

// Every mode and channel count against OpenCV on the host (Uint8 bit for
// bit, Float32 within 1e-5 relative); the digests of the same grid, taken on
// the host, hold the aarch64 lane to the same bytes.
TEST(FallbackResize, ModesMatchOpenCV) {
    image_test::ByteDigest u8, f32;
    // An ASSERT inside this helper returns from the helper alone, so after a mismatch the digest
    // checks below still run on a partial digest and fail as well.
    check_modes_against_opencv<uint8_t>(u8);
    check_modes_against_opencv<float>(f32);
    EXPECT_EQ(u8.value(), 0x7faf853d88b54631ull) << std::hex << u8.value();
    EXPECT_EQ(f32.value(), 0x9d46d66bdc0e509eull) << std::hex << f32.value();
}

TEST(FallbackResize, NhwcRowsAndOverlap) {
    DType u8 = dtype_of(DTypeEnum::Uint8);
    // the bilinear rule through padded rows (a region of a larger image)
    // gives the bytes of the packed images
    for (size_t c : {2, 4}) {
        Tensor packed_src = nhwc(2, 5, 7, c, 0, u8), padded_src = nhwc(2, 5, 7, c, 9, u8);
        fill_plane<uint8_t>(packed_src, uint32_t(c));
        // Copies by logical index, so both tensors hold the same pixels at different addresses.
        for (size_t i = 0; i < packed_src.elems(); ++i)
            padded_src.at<uint8_t>(i) = packed_src.at<uint8_t>(i);
        Tensor packed_dst = nhwc(2, 3, 11, c, 0, u8), padded_dst = nhwc(2, 3, 11, c, 4, u8);
        ASSERT_EQ(run(packed_src, packed_dst), "");
        ASSERT_EQ(run(padded_src, padded_dst), "");
        for (size_t i = 0; i < packed_dst.elems(); ++i)
            ASSERT_EQ(packed_dst.at<uint8_t>(i), padded_dst.at<uint8_t>(i)) << c << " " << i;
    }
    // the rows of this destination overlap: nothing may be written
    Tensor src({1, 4, 4, 3}, u8), dst({1, 3, 3, 3}, {27, 6, 3, 1}, u8);
    // A row needs 3 * 3 = 9 elements but the next one starts after 6, so row 1 begins inside row
    // 0.
    fill_plane<uint8_t>(src, 4);
    EXPECT_NE(run(src, dst, Format::NHWC, IMode::NEAREST).find("dst is"), std::string::npos);
    EXPECT_TRUE(untouched(dst));
    // pixels that are not dense within a row are not an image
    Tensor sparse({1, 4, 4, 1}, {32, 8, 2, 1}, u8), d2({1, 2, 2, 1}, u8);
    // One channel with a pixel step of 2 leaves a gap after each pixel. The expected text names
    // src, where the overlap case above names dst.
    EXPECT_NE(run(sparse, d2, Format::NHWC, IMode::AREA).find("src is"), std::string::npos);
    EXPECT_TRUE(untouched(d2));
}
