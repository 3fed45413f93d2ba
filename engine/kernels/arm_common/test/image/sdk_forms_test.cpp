// The image-operation forms the SDK's image object and its drivers call,
// through the CPU handle's operators as the SDK creates them: each row
// (operation, dtype, channels, interpolation, border) writes a sentinel-
// filled destination viewed as the SDK views its buffers, and either
// matches OpenCV (the host) or fails with its orderly text, leaving the
// destination untouched. The digests of each family, recorded on the host,
// hold the aarch64 lane to the same bytes.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dnn/handle.h"
#include "dnn/oprs/image.h"
#include "engine/operator_registration.h"
#include "fallback/roi_copy.h"
#include "support/byte_digest.h"
#include "support/elemwise_tester.h"
#include "support/warp_affine_oracle.h"

namespace {

using namespace elemwise_test;
using image_test::ByteDigest;
using image_test::kOpenCvOracle;

// The SDK's process-wide handle: type 5, tasks on the calling thread.
dnn::Handle* sdk_handle() {
    // Made once, on first use, with the operators registered before the handle exists. Its tasks
    // run inside exec, so the tests read a destination right after exec without a sync.
    static std::shared_ptr<dnn::Handle> h = [] {
        engine::register_dnn_operators();
        return dnn::inplace_cpu_handle(0);
    }();
    return h.get();
}

DType u8() { return dtype_of(DTypeEnum::Uint8); }
DType f32() { return dtype_of(DTypeEnum::Float32); }

// A buffer as the SDK views it: (1, rows, cols, channels) with strides
// (rows * step, step, channels, 1); pad adds elements to each row, as a
// region of a larger buffer has.
Tensor image(size_t rows, size_t cols, size_t ch, DType dt, size_t pad = 0) {
    // Strides count elements, not bytes. For 24 rows of 46 three-channel pixels and pad 9, step is
    // 138 + 9 = 147 and the outer stride 24 * 147 = 3528.
    ptrdiff_t step = ptrdiff_t(cols * ch + pad);
    return Tensor({1, rows, cols, ch}, {step * ptrdiff_t(rows), step, ptrdiff_t(ch), 1}, dt);
}

// Float values run from 0 to 255.99 in steps of 0.01, the range of 8-bit pixels, so tolerances can
// be read on that scale. A seed gives the same pixels on every run.
void fill(Tensor& t, uint32_t seed) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < t.elems(); ++i) {
        uint32_t r = rng();
        if (t.layout.dtype.enumv() == DTypeEnum::Float32)
            t.at<float>(i) = float(r % 25600) / 100.f;
        else
            t.at<uint8_t>(i) = uint8_t(r);
    }
}

// The pixels of a view, packed: what the digests fold and OpenCV sees.
cv::Mat packed(Tensor& t) {
    const TensorLayout& l = t.layout;
    int depth = l.dtype.enumv() == DTypeEnum::Float32 ? CV_32F : CV_8U;
    int rows = int(l[1]), cols = int(l[2]), type = CV_MAKETYPE(depth, int(l[3]));
    // OpenCV wants its row step in bytes, hence the element size: a Float32 row of 44
    // three-channel pixels with pad 6 has 138 elements, or 552 bytes.
    cv::Mat pixels(rows, cols, type, t.bytes.data(), size_t(l.stride[1]) * l.dtype.size());
    // The matrix above only points into the tensor. The clone owns its memory and drops the row
    // padding, which gives the continuous pixels that add and the luma loop index directly.
    return pixels.clone();
}

// Reads one unbroken block, so m must be continuous, as the result of packed is. A cropped view
// would fold the wrong bytes.
void add(ByteDigest& d, const cv::Mat& m) { d.add(m.data, m.total() * m.elemSize()); }

// Greatest difference between two images of the same type and size.
double max_diff(const cv::Mat& a, const cv::Mat& b) {
    // Infinity exceeds every tolerance, so an empty or wrongly shaped image fails the comparison
    // instead of making cv::norm throw.
    if (a.size() != b.size() || a.type() != b.type()) return INFINITY;
    return cv::norm(a, b, cv::NORM_INF);
}

// The bytes outside the pixels (row padding) still hold the sentinel.
bool padding_untouched(const Tensor& t) {
    const TensorLayout& l = t.layout;
    // Both are in bytes. With 46 three-channel 8-bit pixels and pad 9 the bytes 138 to 146 of a
    // row are checked; with no pad there are none and the answer is true.
    size_t row = l[2] * l[3] * l.dtype.size(), step = size_t(l.stride[1]) * l.dtype.size();
    // Stops before the last row, so only the gaps between rows are looked at.
    for (size_t y = 0; y + 1 < l[1]; ++y)
        for (size_t b = row; b < step; ++b)
            if (t.bytes[y * step + b] != kSentinel) return false;
    return true;
}

// A fresh operator for each call, so parameters set by one row never reach the next. Setup and
// exec both run under error_of, and an empty string means both succeeded.
template <typename Opr, typename Fn>
std::string run(Fn&& setup_and_exec) {
    auto opr = sdk_handle()->create_operator<Opr>();
    return error_of([&] { setup_and_exec(*opr); });
}

// ---- cvt_color_image: every SDK conversion index ----

TEST(SdkImageForms, CvtColor) {
    struct Row {
        // Only labels the trace and seeds the pixels. The operator is given mode, which departs
        // from the index from row 10 on, as 10 becomes 22 and 20 becomes 19.
        int index;
        uint32_t mode;
        size_t ich, och;
        // The source is then one plane half as tall again as the picture, with the chroma rows
        // below the luma rows.
        bool yuv;
        int code;  // OpenCV's; -1 the luma rule, -2 the Y rows; 0 with text: an error
        // Null when the conversion must succeed.
        const char* error;
    };
    const Row rows[] = {
            {0, 0, 3, 1, false, -1, nullptr},
            {1, 1, 3, 3, false, 0, "CvtColor mode 1 is not supported"},
            {2, 2, 3, 3, false, 0, "CvtColor mode 2 is not supported"},
            {3, 3, 1, 3, false, cv::COLOR_GRAY2BGR, nullptr},
            {4, 4, 4, 3, false, cv::COLOR_BGRA2BGR, nullptr},
            {5, 5, 4, 3, false, cv::COLOR_RGBA2BGR, nullptr},
            {6, 6, 4, 1, false, -1, nullptr},
            {7, 7, 3, 3, false, cv::COLOR_RGB2BGR, nullptr},
            {8, 8, 3, 1, false, -1, nullptr},
            {9, 9, 3, 3, false, 0, "CvtColor mode 9 is not supported"},
            {10, 22, 1, 3, true, 0, "CvtColor mode 22 is not supported"},
            {11, 23, 1, 3, true, 0, "CvtColor mode 23 is not supported"},
            {12, 24, 1, 3, true, 0, "CvtColor mode 24 is not supported"},
            {13, 25, 1, 3, true, cv::COLOR_YUV2BGR_NV21, nullptr},
            {14, 26, 1, 3, true, 0, "CvtColor mode 26 is not supported"},
            {15, 27, 1, 3, true, cv::COLOR_YUV2BGR_NV12, nullptr},
            {16, 28, 1, 3, true, 0, "CvtColor mode 28 is not supported"},
            {17, 29, 1, 3, true, 0, "CvtColor mode 29 is not supported"},
            {18, 30, 1, 3, true, 0, "CvtColor mode 30 is not supported"},
            {19, 31, 1, 3, true, 0, "CvtColor mode 31 is not supported"},
            {20, 19, 1, 1, true, -2, nullptr},
            {21, 10, 1, 1, true, -2, nullptr},
            {22, 13, 1, 1, true, -2, nullptr},
            {23, 16, 1, 1, true, -2, nullptr},
    };
    // Both are even, as YUV with one chroma pair for each 2 x 2 block of pixels needs.
    const size_t h = 24, w = 46;
    ByteDigest digest;
    for (const Row& r : rows) {
        for (size_t pad : {0, 9}) {
            SCOPED_TRACE(testing::Message() << "index " << r.index << " pad " << pad);
            // For YUV, 24 / 2 * 3 = 36 rows: 24 of luma, then 12 of chroma.
            Tensor src = image(r.yuv ? h / 2 * 3 : h, w, r.ich, u8());
            Tensor dst = image(h, w, r.och, u8(), pad);
            // Seeded by the index alone, so both paddings convert the same pixels and must give
            // the same picture.
            fill(src, uint32_t(r.index));
            std::string err = run<dnn::CvtColor>([&](dnn::CvtColor& o) {
                o.param().mode = r.mode;
                o.exec(src.ref(), dst.ref(), {});
            });
            if (r.error) {
                EXPECT_NE(err.find(r.error), std::string::npos) << err;
                // A refused mode must be caught before the first write. Such rows add nothing to
                // the digest.
                EXPECT_TRUE(untouched(dst));
                continue;
            }
            ASSERT_EQ(err, "");
            EXPECT_TRUE(padding_untouched(dst));
            cv::Mat got = packed(dst), s = packed(src), want;
            // Folded before the comparison, so the digest also covers the conversions that are
            // skipped further down when there is no oracle.
            add(digest, got);
            if (r.code == -2) {
                // A view on the first 24 of the 36 rows, which are the luma plane, with no copy
                // made.
                want = s.rowRange(0, int(h));
            } else if (r.code == -1) {
                want = cv::Mat(int(h), int(w), CV_8UC1);
                for (size_t k = 0; k < h * w; ++k) {
                    const uint8_t* p = s.data + k * r.ich;
                    // Mode 8 has blue first in memory; the other luma modes have red first.
                    int red = r.mode == 8 ? p[2] : p[0], blue = r.mode == 8 ? p[0] : p[2];
                    // The weights add up to 16384, which is 1 << 14, so white stays 255, and 8192
                    // is half a unit for rounding. Pure red gives (4899 * 255 + 8192) >> 14 = 76.
                    want.data[k] = uint8_t((4899 * red + 9617 * p[1] + 1868 * blue + 8192) >> 14);
                }
            } else if (kOpenCvOracle) {
                cv::cvtColor(s, want, r.code);
            } else {
                // Here want is still empty and would compare as infinitely different. The digest
                // alone checks this row.
                continue;
            }
            EXPECT_EQ(max_diff(got, want), 0.0);
        }
    }
    EXPECT_EQ(digest.value(), 0xbf12dcdd18d63a19ull) << std::hex << digest.value();
}

// ---- resize_image: Uint8 and Float32, the channel counts the image object
// and the drivers use (2 for the chroma of a YUV plane), every
// interpolation ----

TEST(SdkImageForms, Resize) {
    struct Size {
        size_t ih, iw, oh, ow;
    };
    // A reduction by uneven factors, an enlargement, and an exact halving on both axes.
    const Size sizes[] = {{30, 44, 17, 23}, {30, 44, 51, 61}, {30, 44, 15, 22}};
    // Indexed by the operator's interpolation code. A plain cast would not do, because OpenCV
    // numbers CUBIC before AREA. Code 4 has no entry and must leave the loop body before the
    // lookup.
    const int cv_modes[] = {cv::INTER_NEAREST, cv::INTER_LINEAR, cv::INTER_AREA, cv::INTER_CUBIC};
    ByteDigest digest;
    for (DType dt : {u8(), f32()}) {
        const bool is_float = dt.enumv() == DTypeEnum::Float32;
        for (size_t ch : {1, 2, 3, 4}) {
            for (int interp = 0; interp <= 4; ++interp) {
                for (const Size& sz : sizes) {
                    SCOPED_TRACE(testing::Message() << dt.name() << " c" << ch << " interp "
                                                    << interp << " " << sz.ih << "x" << sz.iw
                                                    << "->" << sz.oh << "x" << sz.ow);
                    // a region view as the source, a packed destination
                    Tensor src = image(sz.ih, sz.iw, ch, dt, 6), dst = image(sz.oh, sz.ow, ch, dt);
                    // The seed leaves out the size, so all three sizes resize the same source
                    // pixels.
                    fill(src, uint32_t(ch * 10 + interp));
                    std::string err = run<dnn::Resize>([&](dnn::Resize& o) {
                        o.param().format = dnn::param::Resize::Format::NHWC;
                        o.param().imode = static_cast<dnn::param::Resize::InterpolationMode>(interp);
                        o.exec(src.ref(), dst.ref(), {});
                    });
                    if (interp == 4) {
                        EXPECT_NE(err.find("LANCZOS4 Resize is not supported"), std::string::npos)
                                << err;
                        // The refusal must come before any pixel is written.
                        EXPECT_TRUE(untouched(dst));
                        continue;
                    }
                    ASSERT_EQ(err, "");
                    cv::Mat got = packed(dst), want;
                    add(digest, got);
                    if (!kOpenCvOracle) continue;
                    // cv::Size takes width first, while the layouts here put rows first. The two
                    // zeros let OpenCV derive the scales from the sizes.
                    cv::resize(packed(src), want, cv::Size(int(sz.ow), int(sz.oh)), 0, 0,
                               cv_modes[interp]);
                    // LINEAR keeps its own rule: within one step of OpenCV
                    double tol = interp == 1 ? (is_float ? 2e-3 : 1.0) : (is_float ? 1e-3 : 0.0);
                    EXPECT_LE(max_diff(got, want), tol);
                }
            }
        }
    }
    EXPECT_EQ(digest.value(), 0x86c4aab426687ba7ull) << std::hex << digest.value();
}

// ---- warp_affine_image: Uint8 gray and BGR crops, Float32 planes (a
// segmentation map has as many channels as classes), every border mode and
// interpolation code ----

TEST(SdkImageForms, WarpAffine) {
    // a face crop: rotation, zoom, part of it outside the image
    const float m[6] = {1.3f, -0.35f, 12.f, 0.35f, 1.3f, -4.f};
    // Destination (0, 0) reads source (12, -4), above the image, while the far corner (25, 23)
    // reads (36.45, 34.65), inside it. Border and plain pixels thus both occur in one warp.
    const size_t ih = 40, iw = 52, oh = 24, ow = 26;
    ByteDigest digest;
    for (DType dt : {u8(), f32()}) {
        const bool is_float = dt.enumv() == DTypeEnum::Float32;
        // Five float channels go past both channel limits below, 4 for NEAREST and 3 for the other
        // limited codes, and so show that LINEAR has none.
        for (size_t ch : is_float ? std::vector<size_t>{1, 2, 3, 4, 5} : std::vector<size_t>{1, 3, 4}) {
            for (int interp = 0; interp <= 4; ++interp) {
                for (int border = 0; border <= 6; ++border) {
                    SCOPED_TRACE(testing::Message() << dt.name() << " c" << ch << " interp "
                                                    << interp << " border " << border);
                    Tensor src = image(ih, iw, ch, dt), dst = image(oh, ow, ch, dt, 5);
                    Tensor mat({1, 2, 3}, f32());
                    std::memcpy(mat.bytes.data(), m, sizeof(m));
                    // The seed depends on the whole combination except the dtype, so changing this
                    // formula changes the digest.
                    fill(src, uint32_t(ch + interp * 7 + border * 31));
                    const float border_value = is_float ? 0.5f : 3.f;
                    std::string err = run<dnn::WarpAffine>([&](dnn::WarpAffine& o) {
                        o.param().format = dnn::param::WarpAffine::Format::NHWC;
                        o.param().imode = static_cast<image_test::WarpIMode>(interp);
                        o.param().border_mode = static_cast<image_test::WarpBMode>(border);
                        o.param().border_value = border_value;
                        o.exec(src.ref(), mat.ref(), dst.ref(), {});
                    });
                    // the failures in the order the checks meet them
                    const char* text = nullptr;
                    // The order matters where several checks would fail. Code 2 with border 6
                    // reports AREA. Code 3 reports the channel check with 4 channels, the border
                    // with 3 channels and border 6, and the missing build support with 3 channels
                    // and any other border.
                    if (interp == 2) text = "InterpolationMode::AREA";
                    else if (interp != 1 && ch > (interp == 0 ? 4 : 3))
                        text = "warp::is_dnn_available";
                    else if (border == 6) text = "unsupport border mode for cv";
                    else if (interp >= 3) text = "WarpAffine is not supported in this build";
                    if (text) {
                        EXPECT_NE(err.find(text), std::string::npos) << err;
                        // Whichever check refuses, it must do so before the first write.
                        EXPECT_TRUE(untouched(dst));
                        continue;
                    }
                    ASSERT_EQ(err, "");
                    EXPECT_TRUE(padding_untouched(dst));
                    cv::Mat got = packed(dst);
                    add(digest, got);
                    if (!kOpenCvOracle) continue;
                    cv::Mat want(int(oh), int(ow), got.type());
                    // With the TRANSPARENT border, pixels that map outside the source are not
                    // written. They hold the sentinel in dst, so want has to start with it too, in
                    // a matrix of the final size and type that OpenCV will not reallocate.
                    std::memset(want.data, kSentinel, want.total() * want.elemSize());
                    cv::warpAffine(packed(src), want, cv::Matx23f(m), cv::Size(int(ow), int(oh)),
                                   (interp == 0 ? cv::INTER_NEAREST : cv::INTER_LINEAR) |
                                           cv::WARP_INVERSE_MAP,
                                   image_test::cv_border(static_cast<image_test::WarpBMode>(border)),
                                   cv::Scalar::all(border_value));
                    // The float tolerance is 0.00256, a relative 1e-5 on values up to 256. 8-bit
                    // pixels must match exactly.
                    EXPECT_LE(max_diff(got, want), is_float ? 1e-5 * 256 : 0.0);
                }
            }
        }
    }
    EXPECT_EQ(digest.value(), 0xfb19a0b24b22cd8dull) << std::hex << digest.value();
}

// ---- warp_perspective_image: bilinear, REPLICATE and the CONSTANT border 0
// of the panorama liveness driver, gray and BGR, 8-bit and float ----

TEST(SdkImageForms, WarpPerspective) {
    // The divisor 0.001 * x - 0.0005 * y + 1 runs from 0.9885 at (0, 23) to 1.025 at (25, 0), so
    // it never nears zero on the 26 x 24 destination. Pixel (0, 0) reads (-3, 2), which brings the
    // border into play.
    const float m[9] = {1.1f, 0.1f, -3.f, -0.05f, 0.95f, 2.f, 1e-3f, -5e-4f, 1.f};
    ByteDigest digest;
    for (DType dt : {u8(), f32()}) {
        for (size_t ch : {1, 3}) {
            // Code 0 is REPLICATE and code 4 CONSTANT, as the choice of OpenCV border below pairs
            // them.
            for (int border : {0, 4}) {
                SCOPED_TRACE(testing::Message() << dt.name() << " c" << ch << " border " << border);
                const bool is_float = dt.enumv() == DTypeEnum::Float32;
                Tensor src = image(40, 52, ch, dt), dst = image(24, 26, ch, dt);
                Tensor mat({1, 3, 3}, f32());
                std::memcpy(mat.bytes.data(), m, sizeof(m));
                // Seeded by channels only, so both borders warp the same source and differ just
                // where the border is read.
                fill(src, uint32_t(ch));
                ASSERT_EQ(run<dnn::WarpPerspective>([&](dnn::WarpPerspective& o) {
                              o.param().format = dnn::param::WarpPerspective::Format::NHWC;
                              o.param().bmode =
                                      static_cast<dnn::param::WarpPerspective::BorderMode>(border);
                              o.exec(src.ref(), mat.ref(), dnn::TensorRef(), dst.ref(), {});
                          }),
                          "");
                cv::Mat got = packed(dst), want;
                add(digest, got);
                if (!kOpenCvOracle) continue;
                cv::warpPerspective(packed(src), want, cv::Matx33f(m), cv::Size(26, 24),
                                    cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                                    border ? cv::BORDER_CONSTANT : cv::BORDER_REPLICATE,
                                    cv::Scalar::all(0));
                EXPECT_LE(max_diff(got, want), is_float ? 1e-5 * 256 : 0.0);
            }
        }
    }
    EXPECT_EQ(digest.value(), 0xb0aa31a6f20bdfcfull) << std::hex << digest.value();
}

// ---- flip_image, rotate_image, crop_image ----

TEST(SdkImageForms, FlipRotateCrop) {
    const size_t h = 21, w = 34;
    ByteDigest digest;
    for (DType dt : {u8(), f32()}) {
        for (size_t ch : {1, 3}) {
            SCOPED_TRACE(testing::Message() << dt.name() << " c" << ch);
            Tensor src = image(h, w, ch, dt, 3);
            fill(src, uint32_t(ch));
            cv::Mat s = packed(src);
            if (dt.enumv() == DTypeEnum::Uint8) {  // flip_image is uint8 only
                for (int f = 0; f < 4; ++f) {
                    Tensor dst = image(h, w, ch, dt);
                    // Bit 0 of f flips vertically and bit 1 horizontally, so 0 is a plain copy and
                    // 3 flips both ways.
                    bool vertical = f & 1, horizontal = f & 2;
                    ASSERT_EQ(run<dnn::Flip>([&](dnn::Flip& o) {
                                  o.param().vertical = vertical;
                                  o.param().horizontal = horizontal;
                                  o.exec(src.ref(), dst.ref(), {});
                              }),
                              "");
                    cv::Mat got = packed(dst), want = s.clone();
                    add(digest, got);
                    // OpenCV's code is 0 for vertical, 1 for horizontal and negative for both. It
                    // has none for no flip, so f = 0 keeps the clone made above.
                    if (f) cv::flip(s, want, f == 1 ? 0 : f == 2 ? 1 : -1);
                    EXPECT_EQ(max_diff(got, want), 0.0) << f;
                }
            }
            for (bool cw : {true, false}) {
                // A quarter turn swaps the sides, so 21 x 34 becomes 34 x 21.
                Tensor dst = image(w, h, ch, dt, 2);
                ASSERT_EQ(run<dnn::Rotate>([&](dnn::Rotate& o) {
                              o.param().clockwise = cw;
                              o.exec(src.ref(), dst.ref(), {});
                          }),
                          "");
                cv::Mat got = packed(dst), want;
                add(digest, got);
                // Turning only moves pixels, so the match is exact for floats as well, and no
                // oracle flag guards it.
                cv::rotate(s, want, cw ? cv::ROTATE_90_CLOCKWISE : cv::ROTATE_90_COUNTERCLOCKWISE);
                EXPECT_EQ(max_diff(got, want), 0.0) << cw;
            }
            Tensor dst = image(9, 13, ch, dt);
            ASSERT_EQ(run<dnn::ROICopy>([&](dnn::ROICopy& o) {
                          // Row start and end, then column start and end, with the ends left out:
                          // rows 4 to 12 and columns 7 to 19, which fills the 9 x 13 destination.
                          o.param() = {4, 13, 7, 20};
                          o.exec(src.ref(), dst.ref(), {});
                      }),
                      "");
            cv::Mat got = packed(dst);
            add(digest, got);
            // The same region as x, y, width, height. It is a view with the wide row step of s,
            // which cv::norm handles, but it must not be given to add.
            EXPECT_EQ(max_diff(got, s(cv::Rect(7, 4, 13, 9))), 0.0);
        }
    }
    // Folds flips, turns and crops in the order the loops make them. Adding or moving a case means
    // recording a new value, which a failure prints in hex.
    EXPECT_EQ(digest.value(), 0xe3957b99ee5990a5ull) << std::hex << digest.value();
}

}  // namespace
