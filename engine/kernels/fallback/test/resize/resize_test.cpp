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
#include "support/elemwise_tester.h"

namespace {

using namespace elemwise_test;
using dnn::fallback::resize_coord;
using dnn::fallback::ResizeImpl;
using Format = dnn::param::Resize::Format;
using IMode = dnn::param::Resize::InterpolationMode;

std::string run(Tensor& src, Tensor& dst, Format f = Format::NHWC, IMode m = IMode::LINEAR) {
    ResizeImpl opr(handle());
    opr.param().format = f;
    opr.param().imode = m;
    return error_of([&] { opr.exec(src.ref(), dst.ref(), {}); });
}

TEST(FallbackResize, CoordinateRule) {
    // rows 2 -> 4: -0.25, 0.25, 0.75, 1.25
    auto c = [](size_t i, size_t in, size_t out) { return resize_coord(i, in, out); };
    EXPECT_EQ(c(0, 2, 4).index, 0);
    EXPECT_EQ(c(0, 2, 4).weight, 0.f);
    EXPECT_EQ(c(1, 2, 4).weight, 0.25f);
    EXPECT_EQ(c(2, 2, 4).weight, 0.75f);
    EXPECT_EQ(c(3, 2, 4).index, 0);
    EXPECT_EQ(c(3, 2, 4).weight, 1.f);
    // 4 -> 2: 0.5 and 2.5, the plain average of pairs
    EXPECT_EQ(c(0, 4, 2).index, 0);
    EXPECT_EQ(c(0, 4, 2).weight, 0.5f);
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
    const Shape shapes[] = {{5, 7, 5, 7, 1}, {4, 6, 8, 12, 3}, {9, 13, 4, 5, 3},
                            {2, 2, 4, 4, 1}, {16, 3, 7, 9, 2}, {1, 5, 3, 8, 1},
                            {11, 1, 4, 3, 3}};
    for (const Shape& sh : shapes) {
        for (DTypeEnum de : {DTypeEnum::Float32, DTypeEnum::Uint8}) {
            Tensor src({1, sh.ih, sh.iw, sh.c}, dtype_of(de));
            Tensor dst({1, sh.oh, sh.ow, sh.c}, dtype_of(de));
            fill_random(src, 7 + sh.ih, 0, 255);
            ASSERT_EQ(run(src, dst), "");
            int cvt = de == DTypeEnum::Float32 ? CV_32FC(int(sh.c)) : CV_8UC(int(sh.c));
            cv::Mat s(int(sh.ih), int(sh.iw), cvt, src.bytes.data()), d;
            cv::resize(s, d, cv::Size(int(sh.ow), int(sh.oh)), 0, 0, cv::INTER_LINEAR);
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
    auto c = [](size_t i, size_t in, size_t out) {
        auto r = resize_coord(i, in, out);
        size_t i1 = in > 1 ? size_t(r.index) + 1 : 0;
        return std::make_tuple(size_t(r.index), i1, r.weight);
    };
    auto [y0, y1, wy] = c(y, ih, oh);
    auto [x0, x1, wx] = c(x, iw, ow);
    auto at = [&](size_t r, size_t q) { return s[r * iw + q]; };
    return std::fma(wy, wx * at(y1, x1),
                    std::fma(1 - wy, std::fma(1 - wx, at(y0, x0), wx * at(y0, x1)),
                             wy * ((1 - wx) * at(y1, x0))));
}

TEST(FallbackResize, NchwStridedAndOtherTypes) {
    for (DTypeEnum de : {DTypeEnum::Float32, DTypeEnum::Float16, DTypeEnum::Int8,
                         DTypeEnum::Uint8}) {
        const size_t n = 2, c = 3, ih = 5, iw = 6, oh = 7, ow = 4;
        // source rows padded to 8 elements
        Tensor src({n, c, ih, iw}, {ptrdiff_t(c * ih * 8), ptrdiff_t(ih * 8), 8, 1},
                   dtype_of(de));
        Tensor dst({n, c, oh, ow}, dtype_of(de));
        fill_random(src, 3, 0, 100);
        ASSERT_EQ(run(src, dst, Format::NCHW), "");
        for (size_t b = 0; b < n; ++b) {
            for (size_t k = 0; k < c; ++k) {
                std::vector<float> plane(ih * iw);
                for (size_t y = 0; y < ih; ++y)
                    for (size_t x = 0; x < iw; ++x)
                        plane[y * iw + x] = float(get(src, ((b * c + k) * ih + y) * iw + x));
                for (size_t y = 0; y < oh; ++y) {
                    for (size_t x = 0; x < ow; ++x) {
                        float v = reference(plane, ih, iw, y, x, oh, ow);
                        double want = v;
                        if (de == DTypeEnum::Int8 || de == DTypeEnum::Uint8) want = std::round(v);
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
            {{1, 4, 4, 3}, {1, 4, 4, 3}, f32, f32, Format::NHWC, IMode::CUBIC,
             "not supported in this build"},
            {{1, 4, 4, 3}, {1, 4, 4, 3}, dtype_of(DTypeEnum::Int8), dtype_of(DTypeEnum::Int8),
             Format::NHWC, IMode::CUBIC, "Unsupported datatype of resize optr."},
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
        EXPECT_NE(err.find(c.want), std::string::npos) << err;
        EXPECT_TRUE(untouched(dst)) << c.want;
    }
}

}  // namespace
