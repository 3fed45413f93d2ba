/*
 * Exercises the static layout rules of pooling and ROI align; no pooling kernel is run. Each test
 * builds a parameter struct and source layouts, passes them to deduce_layout or check_exec, and
 * compares the result as text, so a mismatch prints readable shapes, strides and dtypes. Expected
 * failures run inside check_error, whose returned text is compared in full with the expected
 * message, or with kNoError when the call must succeed. A LogCapture object is declared ahead of
 * the calls in the tests that capture log output.
 */
#include "dnn/oprs/pooling.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checks/checks_tables.h"
#include "dnn/tensor_format.h"
#include "support/check_rules.h"
#include "support/error_text.h"

namespace {

using dnn::TensorLayout;
using dnn::TensorShape;
using dnn_test::check_error;
using dnn_test::f32;
using dnn_test::kNoError;
using dnn_test::LogCapture;
using Format = dnn::param::Pooling::Format;

// Uses one value for both axes; a test that needs unequal axes edits the result. The pooling mode
// is left at its default, which the expected texts in the Errors test print as is_max=1.
dnn::param::Pooling pooling(uint32_t window, uint32_t stride, uint32_t pad,
                            Format format = Format::NCHW) {
    dnn::param::Pooling p;
    p.window_h = p.window_w = window;
    p.stride_h = p.stride_w = stride;
    p.pad_h = p.pad_w = pad;
    p.format = format;
    return p;
}

// Output shapes of every accepted format agree with the independently
// generated table.
TEST(PoolingTest, ShapesAgreeWithTable) {
    LogCapture quiet;
    for (auto&& row : checks_tables::kPoolingRows) {
        dnn::param::Pooling p;
        p.format = static_cast<Format>(row.format);
        p.window_h = row.window_h;
        p.window_w = row.window_w;
        p.stride_h = row.stride_h;
        p.stride_w = row.stride_w;
        p.pad_h = row.pad_h;
        p.pad_w = row.pad_w;
        // dst starts empty, so its shape and strides can only come from deduce_layout.
        TensorLayout src = f32(TensorShape(row.src)), dst;
        dnn::Pooling::deduce_layout(p, src, dst);
        // Comparing shapes leaves strides out, hence the separate contiguity check that follows.
        EXPECT_EQ(TensorShape(row.dst).to_string(), TensorShape(dst).to_string())
                << "format " << row.format << " src " << src.to_string();
        EXPECT_TRUE(dst.is_contiguous());
        // Feeding the deduced layout back ties the two entry points together: check_exec must
        // accept what deduce_layout produces for the same parameters.
        EXPECT_NO_THROW(dnn::Pooling::check_exec(p, src, dst));
    }
}

TEST(PoolingTest, PaddingWarning) {
    LogCapture log;
    TensorLayout dst;
    // Each spatial axis gives (5 + 2*1 - 3) / 2 + 1 = 3, and a pad of 1 under a window of 3 logs
    // nothing.
    dnn::Pooling::deduce_layout(pooling(3, 2, 1), f32({1, 3, 5, 5}), dst);
    EXPECT_TRUE(LogCapture::lines().empty());

    // A pad equal to the window, 1 against 1, is enough to log. The result is still computed:
    // height (5 + 0 - 1) / 2 + 1 = 3, width (5 + 2 - 1) / 2 + 1 = 4.
    auto p = pooling(1, 2, 1);
    p.pad_h = 0;  // only the width pads beyond its window
    dnn::Pooling::deduce_layout(p, f32({1, 3, 5, 5}), dst);
    EXPECT_EQ("{1,3,3,4}", TensorShape(dst).to_string());
    // ASSERT rather than EXPECT, because it ends the test before lines()[0] is read from an empty
    // list.
    ASSERT_EQ(1u, LogCapture::lines().size());
    EXPECT_EQ(dnn::LogLevel::ERROR, LogCapture::lines()[0].level);
    // pad_w, pad_h, window_w, window_h
    EXPECT_EQ("pooling padding size (1 0) should not be bigger than window size (1 1), it only "
              "can be used in CaffePooling",
              LogCapture::lines()[0].text);
}

TEST(PoolingTest, OutputFormat) {
    LogCapture quiet;
    TensorLayout dst;
    // The 8x8 plane halves to 4x4 while the block axis of 4 stays. Contiguous strides build up
    // from the right: 1, 4, 4*4=16, 4*16=64, 2*64=128.
    dnn::Pooling::deduce_layout(pooling(2, 2, 0, Format::NCHW44), f32({1, 2, 8, 8, 4}), dst);
    EXPECT_EQ("{1(128),2(64),4(16),4(4),4(1) Float32}", dst.to_string());

    // a non-default input format carries over to every blocked output
    TensorLayout img({1, 8, 2, 8, 4}, dnn::dtype::Float32());
    // The constructor laid out strides before this format was set, so they are rebuilt afterwards;
    // keep this order.
    img.format = dnn::Image2DPack4TensorFormat::make(2, 1, 0);
    img.init_contiguous_stride();
    // In NHWCD4 the spatial axes are 1 and 3, so those go from 8 to 4 while axis 2, the channel
    // blocks, keeps its 2.
    dnn::Pooling::deduce_layout(pooling(2, 2, 0, Format::NHWCD4), img, dst);
    EXPECT_EQ(img.format, dst.format);
    EXPECT_EQ("{1,4,2,4,4}", TensorShape(dst).to_string());

    // ... but an NCHW output always gets the default format
    TensorLayout nchw({1, 4, 8, 8}, dnn::dtype::Float32());
    nchw.format = dnn::Image2DPack4TensorFormat::make(2, 1, 0);
    nchw.init_contiguous_stride();
    dnn::Pooling::deduce_layout(pooling(2, 2, 0), nchw, dst);
    EXPECT_TRUE(dst.format.is_default());
    EXPECT_EQ("{1(64),4(16),4(4),4(1) Float32}", dst.to_string());
}

TEST(PoolingTest, Errors) {
    LogCapture quiet;
    // Parameter text shared by the rank failures. It mirrors the pooling(2, 2, 0, ...) call in the
    // loop below, so the two must change together.
    const std::string tail =
            ", pad_h=0, pad_w=0, stride_h=2, stride_w=2, window_h=2, window_w=2, is_max=1";
    struct Case {
        Format format;
        TensorLayout src;
        std::string error;
    };
    // The cast value 4 ends in the NHWCD4 assertion although is_nhwcd4 prints 0, so it is the
    // format half that fails there. The two filter rows put the size-1 axis on height for NCHW and
    // on width for NHWC, showing that each format reads its own spatial axes: 1 + 2*0 is less than
    // 2. The last row doubles the contiguous strides {75,25,5,1}, so only the contiguity check can
    // reject it.
    const Case cases[] = {
            {Format::NCHW, f32({1, 3, 5}),
             "src.ndim == 4_z | src={1(15),3(5),5(1) Float32}, dst={ invalid}" + tail +
                     ", is_nhwc=0, is_nhwcd4=0"},
            {Format::NCHW32, f32({1, 32, 4, 4}),
             "src.ndim == 5_z | src={1(512),32(16),4(4),4(1) Float32}, dst={ invalid}" + tail +
                     ", is_nhwc=0, is_nhwcd4=0"},
            {static_cast<Format>(4), f32({1, 1, 4, 4, 8}),
             "param().format == Param::Format::NHWCD4 && src.ndim == 5_z | "
             "src={1(128),1(128),4(32),4(8),8(1) Float32}, dst={ invalid}" +
                     tail + ", is_nhwc=0, is_nhwcd4=0"},
            {Format::NHWCD4, f32({1, 4, 4, 4}),
             "param().format == Param::Format::NHWCD4 && src.ndim == 5_z | "
             "src={1(64),4(16),4(4),4(1) Float32}, dst={ invalid}" +
                     tail + ", is_nhwc=0, is_nhwcd4=1"},
            // CHWN4 has no rank check: axes 0-3 give C/4, H, W and N
            {Format::CHWN4, f32({1, 4, 4, 4}), kNoError},
            {Format::NCHW, f32({1, 3, 1, 5}), "inp + 2 * pad >= flt | input=1 padding=0 filter=2"},
            {Format::NHWC, f32({1, 5, 1, 3}), "inp + 2 * pad >= flt | input=1 padding=0 filter=2"},
            {Format::NCHW, TensorLayout({1, 3, 5, 5}, {150, 50, 10, 2}, dnn::dtype::Float32()),
             "(src).is_contiguous() | src is {1(150),3(50),5(10),5(2) Float32}."},
    };
    for (auto&& c : cases) {
        auto p = pooling(2, 2, 0, c.format);
        // A new dst for each case keeps the "dst={ invalid}" part of the messages true; a layout
        // left by an earlier case would print differently.
        TensorLayout dst;
        EXPECT_EQ(c.error, check_error([&] { dnn::Pooling::deduce_layout(p, c.src, dst); }));
    }
}

TEST(PoolingTest, Chwn4ReadsItsFourAxesWithoutARankCheck) {
    auto p = pooling(2, 2, 0, Format::CHWN4);
    TensorLayout dst;
    // Axes 1 and 2 are pooled, 4 to 2 and 6 to 3, while axis 3 passes through as 3. The four-axis
    // source below still gives five axes, with a final 4 appended.
    dnn::Pooling::deduce_layout(p, f32({1, 4, 6, 3, 4}), dst);
    EXPECT_EQ("{1,2,3,3,4}", TensorShape(dst).to_string());
    dnn::Pooling::deduce_layout(p, f32({1, 4, 4, 4}), dst);
    EXPECT_EQ("{1,2,2,4,4}", TensorShape(dst).to_string());
}

TEST(PoolingTest, ZeroStrideGivesOneOutput) {
    // The window fits inside both axes, so the single output comes from the stride: a stride of 1
    // would give 3 and 5 here.
    auto p = pooling(3, 0, 0);
    TensorLayout dst;
    dnn::Pooling::deduce_layout(p, f32({1, 3, 5, 7}), dst);
    EXPECT_EQ("{1,3,1,1}", TensorShape(dst).to_string());
}

TEST(PoolingTest, CheckExec) {
    auto p = pooling(3, 2, 1);
    // dst is the shape these parameters deduce from src, (5 + 2 - 3) / 2 + 1 = 3 per spatial axis,
    // so rows using it can fail only on dtype.
    const TensorShape src{1, 3, 5, 5}, dst{1, 3, 3, 3};
    struct Case {
        dnn::DType src, dst;
        TensorShape dst_shape;
        std::string error;
    };
    // Int16 is used on both sides so that it passes the equality check and reaches the category
    // check. The last row keeps matching dtypes and changes only the shape, which reaches the
    // comparison with the recomputed layout.
    const Case cases[] = {
            {dnn::dtype::Float32(), dnn::dtype::Float32(), dst, kNoError},
            {dnn::dtype::Int8(), dnn::dtype::Int8(), dst, kNoError},
            {dnn::dtype::QuantizedS8(0.5f), dnn::dtype::QuantizedS8(0.5f), dst, kNoError},
            {dnn::dtype::Float32(), dnn::dtype::Float16(), dst,
             "src.dtype == dst.dtype | src is Float32, dst is Float16."},
            {dnn::dtype::Int16(), dnn::dtype::Int16(), dst,
             "src.dtype.category() == DTypeCategory::FLOAT || src.dtype == dtype::Int8() || "
             "src.dtype.category() == DTypeCategory::QUANTIZED"},
            {dnn::dtype::Float32(), dnn::dtype::Float32(), {1, 3, 4, 4},
             "dst_expected.eq_layout(dst) | dst_expected is {1(27),3(9),3(3),3(1) Float32}, dst "
             "is {1(48),3(16),4(4),4(1) Float32}."},
    };
    for (auto&& c : cases) {
        EXPECT_EQ(c.error, check_error([&] {
                      dnn::Pooling::check_exec(p, TensorLayout(src, c.src),
                                               TensorLayout(c.dst_shape, c.dst));
                  }));
    }
}

TEST(ROIAlignTest, DeduceLayout) {
    dnn::param::ROIAlign p;
    p.pooled_height = 3;
    p.pooled_width = 4;
    TensorLayout dst, index;
    // The output takes its first axis from the 5 rois, its channels from src and its plane from
    // the pooled size. index has the same shape but is Int32 whatever the source dtype.
    dnn::ROIAlign::deduce_layout(p, f32({2, 8, 16, 16}), f32({5, 5}), dst, index);
    EXPECT_EQ("{5(96),8(12),3(4),4(1) Float32}", dst.to_string());
    EXPECT_EQ("{5(96),8(12),3(4),4(1) Int32}", index.to_string());

    TensorLayout empty;
    EXPECT_EQ("rois[1] == 5_z | src={2(2048),8(256),16(16),16(1) Float32}, rois={5(4),4(1) "
              "Float32}, dst={ invalid}, index={ invalid}",
              check_error([&] {
                  TensorLayout d, i;
                  dnn::ROIAlign::deduce_layout(p, f32({2, 8, 16, 16}), f32({5, 4}), d, i);
              }));
    EXPECT_EQ("src_dtype == rois_dtype && src_dtype.category() == DTypeCategory::FLOAT",
              check_error([&] {
                  TensorLayout d, i;
                  // Float16 is also a float type, so it is the equality half of the condition that
                  // fails.
                  dnn::ROIAlign::deduce_layout(
                          p, f32({2, 8, 16, 16}),
                          TensorLayout({5, 5}, dnn::dtype::Float16()), d, i);
              }));
    EXPECT_EQ("src.ndim == 4_z | src={8(256),16(16),16(1) Float32}, rois={5(5),5(1) Float32}, "
              "dst={ invalid}, index={ invalid}",
              check_error([&] {
                  TensorLayout d, i;
                  dnn::ROIAlign::deduce_layout(p, f32({8, 16, 16}), f32({5, 5}), d, i);
              }));
    EXPECT_EQ("rois.ndim == 2_z | src={2(2048),8(256),16(16),16(1) Float32}, rois={25(1) "
              "Float32}, dst={ invalid}, index={ invalid}",
              check_error([&] {
                  TensorLayout d, i;
                  // The same 25 elements as a valid {5,5} tensor, but in one axis, so only the
                  // rank is wrong.
                  dnn::ROIAlign::deduce_layout(p, f32({2, 8, 16, 16}), f32({25}), d, i);
              }));
    // the outputs handed in are checked too, in the order src, rois, dst, index
    EXPECT_EQ("(dst).is_contiguous() | dst is {5(100),8(12),3(4),4(1) Float32}.",
              check_error([&] {
                  // Contiguous strides would start with 8*12 = 96; 100 leaves a gap between rois.
                  TensorLayout d({5, 8, 3, 4}, {100, 12, 4, 1}, dnn::dtype::Float32()), i;
                  dnn::ROIAlign::deduce_layout(p, f32({2, 8, 16, 16}), f32({5, 5}), d, i);
              }));
    EXPECT_EQ("(index).is_contiguous() | index is {5(100),8(12),3(4),4(1) Int32}.",
              check_error([&] {
                  // d stays empty, which passes its own check, so the failure comes from index.
                  TensorLayout d, i({5, 8, 3, 4}, {100, 12, 4, 1}, dnn::dtype::Int32());
                  dnn::ROIAlign::deduce_layout(p, f32({2, 8, 16, 16}), f32({5, 5}), d, i);
              }));
    // p is shared by all the cases above, so this change has to come last.
    p.format = static_cast<dnn::param::ROIAlign::Format>(1);
    EXPECT_EQ("param().format == Format::NCHW", check_error([&] {
                  TensorLayout d, i;
                  dnn::ROIAlign::deduce_layout(p, f32({2, 8, 16, 16}), f32({5, 5}), d, i);
              }));
}

}  // namespace
