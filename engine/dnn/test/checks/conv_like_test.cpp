/*
 * Pins down shape deduction for convolution-like operators: the layout that accepted inputs yield
 * and the exact text that refused ones raise. A test fills a parameter struct, builds input
 * layouts, calls a static deduce function that writes an output layout, and compares the printed
 * shape or the string from check_error, where kNoError stands for success. A call reports its
 * first failed condition, so the rows also fix the order of the conditions. Layouts print as
 * extent(stride) pairs plus a dtype, and an output inside an error text shows what it held when
 * the condition failed.
 */
#include "dnn/oprs/conv_like.h"

#include <gtest/gtest.h>

#include <string>

#include "checks/checks_tables.h"
#include "support/check_rules.h"
#include "support/error_text.h"

namespace {

using dnn::TensorLayout;
using dnn::TensorShape;
using dnn_test::check_error;
using dnn_test::f32;
using dnn_test::kNoError;

// Each table row goes through the forward deduction. Rows in the NCDHW format then go on to the
// backward-data deduction, which takes the filter and the deduced output and must arrive at the
// source extents again.
TEST(Convolution3DTest, ShapesAgreeWithTable) {
    for (auto&& row : checks_tables::kConv3DRows) {
        dnn::param::Convolution3D p;
        p.format = static_cast<dnn::param::Convolution3D::Format>(row.format);
        p.sparse = static_cast<dnn::param::Convolution3D::Sparse>(row.group);
        p.stride_d = row.stride[0], p.stride_h = row.stride[1], p.stride_w = row.stride[2];
        p.pad_d = row.pad[0], p.pad_h = row.pad[1], p.pad_w = row.pad[2];
        p.dilate_d = row.dilation[0], p.dilate_h = row.dilation[1], p.dilate_w = row.dilation[2];
        TensorLayout src = f32(TensorShape(row.src)), filter = f32(TensorShape(row.filter)), dst;
        dnn::Conv3DFilterMeta fm = dnn::Convolution3D::deduce_forward_layout(p, src, filter, dst);
        // Shapes are compared as strings so that a mismatch prints both of them, and the streamed
        // layouts tell which table row failed.
        EXPECT_EQ(TensorShape(row.dst).to_string(), TensorShape(dst).to_string())
                << src.to_string() << " " << filter.to_string();
        EXPECT_EQ(dnn::dtype::Float32(), dst.dtype);
        EXPECT_TRUE(dst.is_contiguous());
        EXPECT_EQ(3u, fm.spatial_ndim);

        // backward data of an NCDHW forward gives the source extents back
        // whenever the forward division was exact
        if (row.format != 0) continue;
        TensorLayout grad;
        dnn::Convolution3DBackwardData::deduce_layout(p, filter, dst, grad);
        // Batch and channels occupy axes 0 and 1, so the filter description for axis i sits at
        // index i - 2.
        for (size_t i = 2; i < 5; ++i) {
            // The window in the filter description is the undilated one. A window of 3 with
            // dilation 2 covers (3 - 1) * 2 + 1 = 5 source elements.
            size_t w = (fm.window[i - 2] - 1) * fm.dilation[i - 2] + 1;
            size_t span = src[i] + 2 * fm.pad[i - 2] - w;
            // The forward division drops its remainder, so several source extents share one output
            // extent. With source 8, window 3, stride 2 and no padding, the span is 5 and the
            // output 5 / 2 + 1 = 3; going back gives (3 - 1) * 2 + 3 = 7, not 8. Only a span that
            // the stride divides can be compared.
            if (span % fm.stride[i - 2] == 0) {
                EXPECT_EQ(src[i], grad[i]) << src.to_string();
            }
        }
        EXPECT_EQ(src[1], grad[1]);
    }
}

// Each row breaks one rule of the forward deduction, apart from the leading rows that must pass.
// Several rows meet all the conditions tested earlier on purpose, so moving a check in the
// deduction can change which text a row gets.
TEST(Convolution3DTest, Errors) {
    using P = dnn::param::Convolution3D;
    // The parameter part of the text, valid for rows with padding 1 and the default stride and
    // dilation. A row that changes one of the printed parameters can't share it.
    const std::string text_tail =
            ", is_ncdhw=1, is_xcorr=1, pad_d=1, pad_h=1, pad_w=1, stride_d=1, stride_h=1, "
            "stride_w=1, dilate_d=1, dilate_h=1, dilate_w=1";
    struct Case {
        P param;
        TensorLayout src, filter;
        std::string error;
    };
    P base;
    base.pad_d = base.pad_h = base.pad_w = 1;
    P io16 = base;
    io16.data_type = P::DataType::FLOAT_IO16xC32;
    P flipped = base;
    flipped.mode = P::Mode::FLIPPED;
    P bad_mode = base;
    // The value 2 lies outside the enumerators that the deduction accepts. For sparse and format
    // below, the text names the last enumerator tested, GROUP and NDHWC, because a value that
    // matches none of the earlier ones ends in an assertion on that last one.
    bad_mode.mode = static_cast<P::Mode>(2);
    P bad_sparse = base;
    bad_sparse.sparse = static_cast<P::Sparse>(2);
    P zero_dilation = base;
    // Spatial dims count depth, height, width from 0, so a zero dilate_h is reported on dim 1.
    zero_dilation.dilate_h = 0;
    P bad_format = base;
    bad_format.format = static_cast<P::Format>(2);
    P bad_data_type = base;
    bad_data_type.data_type = static_cast<P::DataType>(2);
    P group = base;
    group.sparse = P::Sparse::GROUP;
    const TensorLayout src = f32({1, 2, 4, 8, 8}), filter = f32({3, 2, 3, 3, 3});
    const TensorLayout half_src({1, 2, 4, 8, 8}, dnn::dtype::Float16()),
            half_filter({3, 2, 3, 3, 3}, dnn::dtype::Float16());
    const TensorLayout int8_src({1, 2, 4, 8, 8}, dnn::dtype::Int8()),
            int8_filter({3, 2, 3, 3, 3}, dnn::dtype::Int8());
    // The printed dst tells how far the deduction got: it is still invalid when the source rank or
    // the dtype match fails, and already Float32 when the filter rank or the channel product
    // fails. A six-axis filter passes the general rank check and is refused only by the dense
    // rule, just as a five-axis filter is refused only by the group rule. In the last row the
    // padded depth is 1 + 2 * 1 = 3, less than the filter's 5.
    const Case cases[] = {
            {base, src, filter, kNoError},
            {flipped, src, filter, kNoError},
            {base, half_src, half_filter, kNoError},
            {io16, half_src, half_filter, kNoError},
            {base, int8_src, int8_filter,
             "src.dtype == dtype::Float32() DNN_INC_FLOAT16( || src.dtype == dtype::Float16()) | "
             "invalid src dtype for conv: Int8"},
            {bad_data_type, src, filter, "param().data_type == Param::DataType::FLOAT_IO16xC32"},
            {base, TensorLayout({2, 2, 4, 8, 8}, {1024, 256, 64, 8, 1}, dnn::dtype::Float32()),
             filter, "(src).is_contiguous() | src is {2(1024),2(256),4(64),8(8),8(1) Float32}."},
            {base, src, f32({3, 2, 3, 3}),
             "filter.ndim == img_dim + 2 || filter.ndim == img_dim + 3 | src={1(512),2(256),"
             "4(64),8(8),8(1) Float32}, filter={3(18),2(9),3(3),3(1) Float32}, dst={ Float32}" +
                     text_tail},
            {group, src, filter,
             "filter.ndim == img_ndim + 3 | bad filter ndim for group convolution: "
             "spatial_ndim=3 filter_ndim=5"},
            {io16, src, filter, "src.dtype == dtype::Float16() | invalid src dtype for conv: "
                                "Float32"},
            {base, f32({1, 2, 4, 8, 8, 8}), f32({3, 2, 3, 3, 3, 3}),
             "img_dim == 3 | this is the convolution for 3D image"},
            {base, f32({1, 2, 4, 8}), filter,
             "src.ndim >= 5_z | src={1(64),2(32),4(8),8(1) Float32}, "
             "filter={3(54),2(27),3(9),3(3),3(1) Float32}, dst={ invalid}" +
                     text_tail},
            {base, src, f32({3, 3, 3, 3, 3}),
             "cflt.icpg * cflt.group == src[src_or_dst_c_pos] | src={1(512),2(256),4(64),8(8),"
             "8(1) Float32}, filter={3(81),3(27),3(9),3(3),3(1) Float32}, dst={ Float32}" +
                     text_tail},
            {base, src, TensorLayout({3, 2, 3, 3, 3}, dnn::dtype::Float16()),
             "src.dtype == filter.dtype | src={1(512),2(256),4(64),8(8),8(1) Float32}, "
             "filter={3(54),2(27),3(9),3(3),3(1) Float16}, dst={ invalid}" +
                     text_tail},
            {bad_mode, src, filter, "param().mode == Mode::CROSS_CORRELATION | invalid conv mode"},
            {bad_sparse, src, filter,
             "param().sparse == Param::Sparse::GROUP | invalid convolution sparse type"},
            {base, src, f32({1, 3, 2, 3, 3, 3}),
             "filter.ndim == img_ndim + 2 | bad filter ndim for dense convolution: "
             "spatial_ndim=3 filter_ndim=6"},
            {zero_dilation, src, filter,
             "ret.dilation[i] > 0 | invalid dilation on spatial dim 1: 0"},
            {bad_format, src, filter,
             "param().format == Param::Format::NDHWC | invalid conv tensor format"},
            {base, f32({1, 2, 1, 8, 8}), f32({3, 2, 5, 3, 3}),
             "inp + 2 * pad >= flt | input=1 padding=1 filter=5"},
    };
    for (auto&& c : cases) {
        // A fresh output for each row keeps the result of an accepted row out of the next row's
        // message.
        TensorLayout dst;
        EXPECT_EQ(c.error, check_error([&] {
                      dnn::Convolution3D::deduce_forward_layout(c.param, c.src, c.filter, dst);
                  }));
    }
}

// Channel products are compared in full width: 65536 groups of 65537 input
// channels must not wrap to the 65536 channels of the source.
TEST(Convolution3DTest, ChannelProductDoesNotWrap) {
    dnn::param::Convolution3D p;
    p.sparse = dnn::param::Convolution3D::Sparse::GROUP;
    TensorLayout dst;
    EXPECT_EQ("cflt.icpg * cflt.group == src[src_or_dst_c_pos] | src={1(65536),65536(1),1(1),"
              "1(1),1(1) Float32}, filter={65536(65537),1(65537),65537(1),1(1),1(1),1(1) "
              "Float32}, dst={ Float32}, is_ncdhw=1, is_xcorr=1, pad_d=0, pad_h=0, pad_w=0, "
              "stride_d=1, stride_h=1, stride_w=1, dilate_d=1, dilate_h=1, dilate_w=1",
              check_error([&] {
                  // The group filter's leading axes are groups, output channels per group and
                  // input channels per group. The product is 65536 * 65537 = 2^32 + 65536, whose
                  // low 32 bits are exactly the source's 65536 channels.
                  dnn::Convolution3D::deduce_forward_layout(p, f32({1, 65536, 1, 1, 1}),
                                                            f32({65536, 1, 65537, 1, 1, 1}),
                                                            dst);
              }));
}

TEST(Convolution3DTest, BackwardDataErrors) {
    dnn::param::Convolution3D p;
    TensorLayout grad;
    // The forward deduction accepts this data type with Float16 inputs, but the backward one
    // refuses it before it looks at the layouts, so the Float32 layouts passed here don't matter.
    p.data_type = dnn::param::Convolution3D::DataType::FLOAT_IO16xC32;
    EXPECT_EQ("param().data_type == Param::DataType::FLOAT | only float type is supported for "
              "conv backward",
              check_error([&] {
                  dnn::Convolution3DBackwardData::deduce_layout(p, f32({3, 2, 3, 3, 3}),
                                                                f32({1, 3, 2, 6, 6}), grad);
              }));
    p.data_type = dnn::param::Convolution3D::DataType::FLOAT;
    // the text keeps the forward labels: filter, diff, grad in the places of
    // src, filter, dst
    const std::string tail =
            ", is_ncdhw=1, is_xcorr=1, pad_d=0, pad_h=0, pad_w=0, stride_d=1, stride_h=1, "
            "stride_w=1, dilate_d=1, dilate_h=1, dilate_w=1";
    const std::string filter_text = "src={3(54),2(27),3(9),3(3),3(1) Float32}";
    struct Case {
        TensorLayout filter, diff;
        std::string error;
    };
    // The diff has the shape of a forward output, so its channels must equal the filter's output
    // channels: 3 * 1 against 4 in the first row. The last row gives the filter an outer stride of
    // 60 where a dense one has 2 * 27 = 54.
    const Case cases[] = {
            {f32({3, 2, 3, 3, 3}), f32({1, 4, 2, 6, 6}),
             "cflt.ocpg * cflt.group == diff[1] | " + filter_text +
                     ", filter={1(288),4(72),2(36),6(6),6(1) Float32}, dst={ invalid}" + tail},
            {f32({3, 2, 3, 3}), f32({1, 3, 2, 6, 6}),
             "filter.ndim == 5_z || filter.ndim == 6_z | src={3(18),2(9),3(3),3(1) Float32}, "
             "filter={1(216),3(72),2(36),6(6),6(1) Float32}, dst={ invalid}" +
                     tail},
            {f32({3, 2, 3, 3, 3}), f32({1, 3, 6, 6}),
             "diff.ndim == 5_z | " + filter_text +
                     ", filter={1(108),3(36),6(6),6(1) Float32}, dst={ invalid}" + tail},
            {f32({3, 2, 3, 3, 3}), TensorLayout({1, 3, 2, 6, 6}, dnn::dtype::Float16()),
             "filter.dtype == diff.dtype | " + filter_text +
                     ", filter={1(216),3(72),2(36),6(6),6(1) Float16}, dst={ invalid}" + tail},
            {TensorLayout({3, 2, 3, 3, 3}, {60, 27, 9, 3, 1}, dnn::dtype::Float32()),
             f32({1, 3, 2, 6, 6}), "(filter).is_contiguous() | filter is {3(60),2(27),3(9),3(3),"
                                   "3(1) Float32}."},
    };
    for (auto&& c : cases) {
        TensorLayout g;
        EXPECT_EQ(c.error, check_error([&] {
                      dnn::Convolution3DBackwardData::deduce_layout(p, c.filter, c.diff, g);
                  }));
    }

    // a diff extent of 1 over a window of 1 spans 1, not above 2 * pad_d;
    // grad is printed as far as it was filled
    p.pad_d = 1;
    // With padding 1 in depth the covered extent is (1 - 1) * 1 + 1 = 1. Taking 2 * 1 away from it
    // would leave nothing positive, so the deduction must refuse before the subtraction on
    // unsigned extents.
    const std::string got = check_error([&] {
        TensorLayout g;
        dnn::Convolution3DBackwardData::deduce_layout(p, f32({3, 2, 1, 1, 1}),
                                                      f32({1, 3, 1, 6, 6}), g);
    });
    const std::string head =
            "i > pad * 2 | src={3(2),2(1),1(1),1(1),1(1) Float32}, filter={1(108),3(36),1(36),"
            "6(6),6(1) Float32}, dst=";
    const std::string params =
            ", is_ncdhw=1, is_xcorr=1, pad_d=1, pad_h=0, pad_w=0, stride_d=1, stride_h=1, "
            "stride_w=1, dilate_d=1, dilate_h=1, dilate_w=1";
    // Only the start and the end of the text are compared. What lies between them is the partly
    // filled grad, whose printed form this test leaves open.
    EXPECT_EQ(head, got.substr(0, head.size())) << got;
    // This must stop the test before the next line: with a shorter text the unsigned subtraction
    // would wrap, and substr would throw instead of giving a readable failure.
    ASSERT_GE(got.size(), params.size());
    EXPECT_EQ(params, got.substr(got.size() - params.size())) << got;
}

TEST(CorrelationTest, DeduceLayout) {
    dnn::param::Correlation p;
    p.kernel_window = 3;
    p.max_offset = 4;
    p.pad = 0;
    TensorLayout dst;
    // The border is 3 + 2 * 4 - 1 = 10, more than the input extent of 4 without padding. The
    // deduced extent is negative here, so it has to be computed signed for this check to catch it.
    EXPECT_EQ("top_width >= 1 && top_height >= 1", check_error([&] {
                  dnn::Correlation::deduce_layout(p, f32({1, 3, 4, 4}), f32({1, 3, 4, 4}), dst);
              }));
    p.pad = 4;
    dnn::Correlation::deduce_layout(p, f32({1, 3, 4, 4}), f32({1, 3, 4, 4}), dst);
    // Padding 4 on both sides gives 4 + 8 - 10 = 2 for height and width. The 81 channels are the 9
    // by 9 offsets from -4 to 4 in each direction.
    EXPECT_EQ("{1,81,2,2}", TensorShape(dst).to_string());
    // ceil of the strided extent; offset grid (4 / 3) * 2 + 1
    p.center_stride = 3;
    p.offset_stride = 3;
    dnn::Correlation::deduce_layout(p, f32({2, 3, 9, 5}), f32({2, 3, 9, 5}), dst);
    // The heights and widths before striding are 9 + 8 - 10 = 7 and 5 + 8 - 10 = 3; divided by 3
    // and rounded up they become 3 and 1. The offset grid is 3 wide, hence 9 channels.
    EXPECT_EQ("{2,9,3,1}", TensorShape(dst).to_string());
    // A zero offset stride is accepted and leaves a single offset, so it must not reach the
    // division of max_offset.
    p.offset_stride = 0;
    dnn::Correlation::deduce_layout(p, f32({2, 3, 9, 5}), f32({2, 3, 9, 5}), dst);
    EXPECT_EQ("{2,1,3,1}", TensorShape(dst).to_string());
    p.center_stride = 0;
    // A zero center stride, in contrast, is refused. The dst in the text is not invalid but
    // {2,1,3,1}, the result of the call before, because the same object is passed again and the
    // check runs before it is overwritten.
    EXPECT_EQ("param().center_stride > 0 | zero center_stride: data1={2(135),3(45),9(5),5(1) "
              "Float32}, data2={2(135),3(45),9(5),5(1) Float32}, dst={2(3),1(3),3(1),1(1) "
              "Float32}",
              check_error([&] {
                  dnn::Correlation::deduce_layout(p, f32({2, 3, 9, 5}), f32({2, 3, 9, 5}), dst);
              }));
}

// The border is kernel_window + 2 * max_offset - 1 rounded down to even, also
// for an even or zero window: extents of a 10x10 input, pad 0, stride 1.
TEST(CorrelationTest, BorderRoundsDownToEven) {
    struct Case {
        uint32_t kernel_window, max_offset;
        size_t extent;
    };
    // Worked through: window 4 with offset 1 gives 4 + 2 - 1 = 5, rounded down to 4, and 10 - 4 =
    // 6. Window 5 with offset 1 gives 6 and leaves 4. The last row has a negative border, so the
    // output grows to 12; unsigned arithmetic, or rounding towards zero, would give another
    // extent.
    const Case cases[] = {
            {1, 0, 10}, {3, 0, 8}, {4, 0, 8}, {3, 1, 6}, {4, 1, 6}, {5, 1, 4},
            {0, 1, 10},  // border 1 rounds down to 0
            {0, 0, 12},  // border -1 rounds down to -2
    };
    for (auto&& c : cases) {
        dnn::param::Correlation p;
        p.kernel_window = c.kernel_window;
        p.max_offset = c.max_offset;
        TensorLayout dst;
        dnn::Correlation::deduce_layout(p, f32({1, 2, 10, 10}), f32({1, 2, 10, 10}), dst);
        // With the default offset stride each direction has the offsets from -max_offset to
        // max_offset, and the output has one channel for each pair of them.
        size_t grid = 2 * c.max_offset + 1;
        EXPECT_EQ(TensorShape({1, grid * grid, c.extent, c.extent}).to_string(),
                  TensorShape(dst).to_string())
                << "kernel_window " << c.kernel_window << " max_offset " << c.max_offset;
    }
}

TEST(DctChannelSelectTest, DeduceLayout) {
    using P = dnn::param::DctChannelSelect;
    struct Case {
        P::Format format;
        P::FastImpl fast;
        uint32_t block;
        // Holds either the expected shape or the expected error text, since both are compared as
        // strings.
        std::string result;
    };
    // With a block of 8, each of the 3 input channels yields 8 * 8 = 64 output channels, 192 in
    // all, and 16x24 shrinks to 2x3. NCHW4 splits the 192 into 48 groups of 4 on a fifth axis. A
    // block of 16 divides the height of 16 but not the width of 24, so the width check is the one
    // that fires. A block of 0 has to be refused before any modulo by it.
    const Case cases[] = {
            {P::Format::NCHW, P::FastImpl::NONE, 8, "{1,192,2,3}"},
            {P::Format::NCHW4, P::FastImpl::NONE, 8, "{1,48,2,3,4}"},
            {P::Format::NCHW, P::FastImpl::FIX_32_MASK, 8,
             "oc == 32 | Param::FastImpl::FIX_32_MASK oc must be 32, but 192"},
            {P::Format::NCHW, P::FastImpl::NONE, 16,
             "iw % dct_block == 0 | iw mod dctblock == 0"},
            {P::Format::NCHW, P::FastImpl::NONE, 0,
             "param().dct_block > 0 | dct block must be positive"},
            {static_cast<P::Format>(1), P::FastImpl::NONE, 8,
             "param().format == Param::Format::NCHW4 | dct format must be nchw or nchw4"},
    };
    for (auto&& c : cases) {
        P p;
        p.format = c.format;
        p.fast_impl = c.fast;
        p.dct_block = c.block;
        // The caller chooses the output dtype, so it must be set before the call; the deduction
        // fills in the shape only.
        TensorLayout dst{dnn::dtype::Float32()};
        std::string got = check_error([&] {
            dnn::DctChannelSelect::deduce_layout(p, TensorLayout({1, 3, 16, 24},
                                                                 dnn::dtype::Uint8()),
                                                 TensorLayout(), TensorLayout(), dst);
        });
        if (got == kNoError) got = TensorShape(dst).to_string();
        EXPECT_EQ(c.result, got);
    }
    P p;
    TensorLayout unset;
    // An output without a dtype is refused, since the deduction has no default to put there.
    EXPECT_EQ("dst.dtype.enumv() == DTypeEnum::Float32 || dst.dtype.enumv() == "
              "DTypeEnum::QuantizedS8 | dst.dtype == dtype::Float32 || dst.dtype.enumv() == "
              "DTypeEnum::QuantizedS8",
              check_error([&] {
                  dnn::DctChannelSelect::deduce_layout(
                          p, TensorLayout({1, 3, 16, 24}, dnn::dtype::Uint8()), TensorLayout(),
                          TensorLayout(), unset);
              }));
    // a mask of 2 offsets selects mask_val[0] output channels
    TensorLayout dst{dnn::dtype::Float32()};
    // The masks are passed as layouts, without any data. It is the extent 10 of the second one
    // that sets the output channels, in place of the 192 that the same source gives without a
    // mask.
    dnn::DctChannelSelect::deduce_layout(
            p, TensorLayout({1, 3, 16, 24}, dnn::dtype::Uint8()),
            TensorLayout({2}, dnn::dtype::Int32()), TensorLayout({10}, dnn::dtype::Int32()),
            dst);
    EXPECT_EQ("{1,10,2,3}", TensorShape(dst).to_string());
    // the sizes are read at four axes
    EXPECT_EQ("src.ndim == 4_z | src={3(16),16(1) Uint8}", check_error([&] {
                  dnn::DctChannelSelect::deduce_layout(
                          p, TensorLayout({3, 16}, dnn::dtype::Uint8()), TensorLayout(),
                          TensorLayout(), dst);
              }));
}

// Extents and dilated windows are 32-bit in the filter descriptions: one that
// does not fit is refused, never narrowed into a small one that matches.
TEST(Convolution3DTest, ExtentsAndDilationsPast32BitsAreRefused) {
    using P = dnn::param::Convolution3D;
    const size_t k32 = size_t(1) << 32;
    // Puts the dilation on depth only, which makes the failing axis spatial dim 0 in the expected
    // texts.
    auto dilated = [](uint32_t d) {
        P p;
        p.dilate_d = d;
        return p;
    };
    P group;
    group.sparse = P::Sparse::GROUP;
    // Builds the expected text from the filter itself, so the full 64-bit extent must appear in
    // the message; a text made from an already narrowed value would not match.
    auto too_large = [](const TensorLayout& filter, size_t axis) {
        return "filter extent fits 32 bits | filter extent too large: " +
               std::to_string(filter[axis]) + " x 1 on axis " + std::to_string(axis) + " of " +
               filter.to_string();
    };
    // Narrowed to 32 bits, these extents would become 3 input channels, 1 group and a depth of 2,
    // each of which fits the source used with it. The rows would then pass as ordinary
    // convolutions instead of failing.
    const TensorLayout wide_ic = f32({2, k32 + 3, 3, 3, 3}), many_groups = f32({k32 + 1, 1, 1, 1, 1, 1}),
                       deep = f32({2, 3, k32 + 2, 1, 1});
    struct Case {
        P param;
        TensorLayout src, filter;
        // The layouts only describe extents and strides, so such filters can be named here without
        // storage for them.
        std::string error;
    } cases[] = {
            {P(), f32({1, 3, 4, 8, 8}), wide_ic, too_large(wide_ic, 1)},
            {group, f32({1, 1, 4, 8, 8}), many_groups, too_large(many_groups, 0)},
            {P(), f32({1, 3, 4, 8, 8}), deep, too_large(deep, 2)},
            // (3 - 1) * 2^31 + 1 would wrap to a window of 1
            {dilated(0x80000000u), f32({1, 3, 4, 8, 8}), f32({2, 3, 3, 3, 3}),
             "dilated window fits 32 bits | dilated window too large on spatial dim 0: window=3 "
             "dilation=2147483648"},
            // the largest window that fits is taken as it is
            {dilated(0x7fffffffu), f32({1, 3, 4, 8, 8}), f32({2, 3, 3, 3, 3}),
             "inp + 2 * pad >= flt | input=4 padding=0 filter=4294967295"},
    };
    for (auto&& c : cases) {
        TensorLayout dst;
        EXPECT_EQ(c.error, check_error([&] {
                      dnn::Convolution3D::deduce_forward_layout(c.param, c.src, c.filter, dst);
                  }));
    }
    TensorLayout grad;
    // The backward deduction takes the channels of grad from this filter axis, so a narrowed value
    // would silently give 3 channels. The diff has the 2 channels that the filter's first axis
    // asks for, which leaves the extent as the only thing to refuse.
    EXPECT_EQ(too_large(wide_ic, 1), check_error([&] {
                  dnn::Convolution3DBackwardData::deduce_layout(P(), wide_ic, f32({1, 2, 2, 6, 6}),
                                                                grad);
              }));
}

TEST(DeformableConvTest, ExtentsAndDilationsPast32BitsAreRefused) {
    const size_t k32 = size_t(1) << 32;
    // The remaining inputs of the first call agree with each other: 18 offset channels and 9 mask
    // channels make one deformable group for a 3x3 window, and 5 - 3 + 1 = 3 matches the 3x3
    // offset grid.
    const TensorLayout wide_ic = f32({2, k32 + 3, 3, 3});
    dnn::param::Convolution p;
    TensorLayout dst;
    // icpg narrowed to 3 would match the source's 3 channels
    EXPECT_EQ("filter extent fits 32 bits | filter extent too large: 4294967299 x 1 on axis 1 of " +
                      wide_ic.to_string(),
              check_error([&] {
                  dnn::DeformableConv::deduce_layout(p, f32({1, 3, 5, 5}), wide_ic,
                                                     f32({1, 18, 3, 3}), f32({1, 9, 3, 3}), dst);
              }));
    // a dilated height wrapped to 1 would give the 5 rows of offset and mask
    p.dilate_h = 0x80000000u;
    EXPECT_EQ("dilated window fits 32 bits | dilated window too large on spatial dim 0: window=3 "
              "dilation=2147483648",
              check_error([&] {
                  // The width is a normal 5 - 3 + 1 = 3, and a height window wrapped to 1 would
                  // give 5 rows. Offset and mask are shaped 5x3 to agree with that wrong result,
                  // so no later shape check could hide a missing one.
                  dnn::DeformableConv::deduce_layout(p, f32({1, 3, 5, 5}), f32({2, 3, 3, 3}),
                                                     f32({1, 18, 5, 3}), f32({1, 9, 5, 3}), dst);
              }));
}

TEST(DeformableConvTest, DeduceLayout) {
    dnn::param::Convolution p;
    p.pad_h = p.pad_w = 1;
    TensorLayout dst;
    // 2 deformable groups, 3x3 window
    auto fm = dnn::DeformableConv::deduce_layout(p, f32({2, 4, 8, 8}), f32({6, 4, 3, 3}),
                                                 f32({2, 36, 8, 8}), f32({2, 18, 8, 8}), dst);
    EXPECT_EQ("{2,6,8,8}", TensorShape(dst).to_string());
    EXPECT_EQ(2u, fm.deformable_group);
    EXPECT_EQ("oh == offset[2] | deduced oh(8) != offset oh(7)", check_error([&] {
                  // Offset and mask are both cut to height 7, so they still agree with each other
                  // and the comparison with the deduced output height is what fails.
                  dnn::DeformableConv::deduce_layout(p, f32({2, 4, 8, 8}), f32({6, 4, 3, 3}),
                                                     f32({2, 36, 7, 8}), f32({2, 18, 7, 8}),
                                                     dst);
              }));
    EXPECT_EQ("(offset[1] / (2 * fh * fw)) == (mask[1] / (fh * fw)) | offset(offset={2(2304),"
              "36(64),8(8),8(1) Float32}) and mask(mask={2(576),9(64),8(8),8(1) Float32}) should "
              "have same deformable group",
              check_error([&] {
                  // A mask of 9 channels means one group where the offset means two.
                  dnn::DeformableConv::deduce_layout(p, f32({2, 4, 8, 8}), f32({6, 4, 3, 3}),
                                                     f32({2, 36, 8, 8}), f32({2, 9, 8, 8}), dst);
              }));
    EXPECT_EQ("group > 0 && deformable_group > 0 | group and deformable group should > 0",
              check_error([&] {
                  // Nine offset channels are fewer than the 18 of a single group, so the integer
                  // division gives 0 groups. This is refused ahead of the divisibility check, and
                  // before the channel counts are taken modulo the group count.
                  dnn::DeformableConv::deduce_layout(p, f32({2, 4, 8, 8}), f32({6, 4, 3, 3}),
                                                     f32({2, 9, 8, 8}), f32({2, 18, 8, 8}),
                                                     dst);
              }));
}

TEST(DeformablePSROIPoolingTest, DeduceLayout) {
    dnn::param::DeformablePSROIPooling p;
    p.pooled_h = 3;
    p.pooled_w = 2;
    TensorLayout out, count;
    // The output has one entry for each of the 4 regions, the 8 channels of data, and the pooled
    // size 3x2. Both outputs get the same shape.
    dnn::DeformablePSROIPooling::deduce_layout(p, f32({1, 8, 10, 10}), f32({4, 5}),
                                               f32({4, 2, 3, 2}), out, count);
    EXPECT_EQ("{4,8,3,2}", TensorShape(out).to_string());
    EXPECT_EQ("{4,8,3,2}", TensorShape(count).to_string());
    EXPECT_EQ("trans[1] == 2_z && trans[2] == param().pooled_h && trans[3] == param().pooled_w "
              "| invalid trans shape: data: data={1(800),8(100),10(10),10(1) Float32}, rois: "
              "rois={4(5),5(1) Float32}, trans: trans={4(6),2(3),3(1),1(1) Float32}, out_data: "
              "out_data={ invalid}, out_count: out_count={ invalid}",
              check_error([&] {
                  // Fresh outputs print as invalid; the outer pair already holds the shapes from
                  // the first call.
                  TensorLayout o, c;
                  dnn::DeformablePSROIPooling::deduce_layout(p, f32({1, 8, 10, 10}),
                                                             f32({4, 5}), f32({4, 2, 3, 1}), o, c);
              }));
    // The same trans layout of width 1 that was just refused is now accepted, because skipping
    // trans turns off the comparison with the pooled size.
    p.skip_trans = 1;
    dnn::DeformablePSROIPooling::deduce_layout(p, f32({1, 8, 10, 10}), f32({4, 5}),
                                               f32({4, 2, 3, 1}), out, count);
    EXPECT_EQ("{4,8,3,2}", TensorShape(out).to_string());
}

TEST(LocalTest, DeduceLayout) {
    dnn::param::Convolution p;
    p.pad_h = p.pad_w = 1;
    TensorLayout dst{dnn::dtype::Float32()};
    // batch stride is free
    TensorLayout src({2, 3, 6, 6}, {500, 36, 6, 1}, dnn::dtype::Float32());
    // The batch stride is 500 where a dense layout has 3 * 36 = 108, and the strides within one
    // batch item stay dense. The filter holds 6x6 positions, 3 input channels, a 3x3 window and 5
    // output channels, with the output channels on its last axis.
    dnn::Local::deduce_layout(p, src, f32({6, 6, 3, 3, 3, 5}), dst);
    EXPECT_EQ("{2,5,6,6}", TensorShape(dst).to_string());
    // The output dtype is an input of this deduction and must match the source. Assigning a new
    // layout clears the shape of the previous call and keeps the dtype.
    dst = TensorLayout(dnn::dtype::Float32());
    EXPECT_EQ("lhs == rhs | filter[2] is 4, ic is 3.", check_error([&] {
                  dnn::Local::deduce_layout(p, src, f32({6, 6, 4, 3, 3, 5}), dst);
              }));

    TensorLayout glocal_dst{dnn::dtype::Float32()};
    // The filter leads with 2 groups, so the source needs 2 * 3 = 6 channels and the output gets 2
    // * 4 = 8.
    dnn::GLocal::deduce_layout(p, f32({2, 6, 6, 6}), f32({2, 6, 6, 3, 3, 3, 4}), glocal_dst);
    EXPECT_EQ("{2,8,6,6}", TensorShape(glocal_dst).to_string());
    glocal_dst = TensorLayout(dnn::dtype::Float32());
    EXPECT_EQ("lhs == rhs | filter[3]*group is 4, ic is 6.", check_error([&] {
                  // Here the filter accounts for only 2 * 2 = 4 of the 6 source channels.
                  dnn::GLocal::deduce_layout(p, f32({2, 6, 6, 6}), f32({2, 6, 6, 2, 3, 3, 4}),
                                             glocal_dst);
              }));
    TensorLayout unset;
    EXPECT_EQ("param().sparse == Param::Sparse::DENSE && param().dilate_h == 1 && "
              "param().dilate_w == 1 && src.dtype.category() == DTypeCategory::FLOAT && "
              "src.dtype == dst.dtype | unsupported conv param for Local opr",
              check_error([&] {
                  // The shapes are the ones accepted above; only the missing output dtype makes
                  // the combined condition fail.
                  dnn::GLocal::deduce_layout(p, f32({2, 6, 6, 6}), f32({2, 6, 6, 3, 3, 3, 4}),
                                             unset);
              }));
}

TEST(LocalShareTest, DeduceLayout) {
    dnn::param::LocalShare p;
    p.pad_h = p.pad_w = 1;
    p.spatial_groups_h = p.spatial_groups_w = 2;
    TensorLayout dst;
    // The first two filter axes are the spatial groups and must repeat the parameters. The 8x8
    // output is divided into 2 by 2 regions, each with its own weights, so its extents must be
    // multiples of the group counts.
    dnn::LocalShare::deduce_layout(p, f32({1, 4, 8, 8}), f32({2, 2, 4, 3, 3, 6}), dst);
    EXPECT_EQ("{1,6,8,8}", TensorShape(dst).to_string());

    TensorLayout grad;
    // Takes the forward output as the diff and must return to the source: (8 - 1) * 1 + 3 - 2 * 1
    // = 8 in each direction, with the 4 input channels from the filter.
    dnn::LocalShareBackwardData::deduce_layout(p, f32({2, 2, 4, 3, 3, 6}), dst, grad);
    EXPECT_EQ("{1,4,8,8}", TensorShape(grad).to_string());

    p.spatial_groups_h = p.spatial_groups_w = 3;
    EXPECT_EQ("ho % sgh == 0 && wo % sgw == 0 | height and width of output cannot be divided by "
              "spatial groups src={1(64),4(16),4(4),4(1) Float32}, filter={3(648),3(216),4(54),"
              "3(18),3(6),6(1) Float32}, dst={1(384),6(64),8(8),8(1) Float32}, is_xcorr=1, "
              "pad_h=1, pad_w=1, stride_h=1, stride_w=1, dilate_h=1, dilate_w=1, "
              "spatial_groups_h=3, spatial_groups_w=3",
              check_error([&] {
                  // The filter follows the parameters with 3 by 3 groups, so the failure comes
                  // from the output size alone: 4 % 3 is 1. The dst in the text is the 8x8 layout
                  // left by the first call, since the check comes before dst is written.
                  dnn::LocalShare::deduce_layout(p, f32({1, 4, 4, 4}), f32({3, 3, 4, 3, 3, 6}),
                                                 dst);
              }));
    // zero spatial groups from a model fail before any modulo by them
    p.spatial_groups_h = p.spatial_groups_w = 0;
    EXPECT_EQ("ho % sgh == 0 && wo % sgw == 0 | height and width of output cannot be divided by "
              "spatial groups filter={2(432),2(216),4(54),3(18),3(6),6(1) Float32}, "
              "diff={1(384),6(64),8(8),8(1) Float32}, grad={ invalid}, is_xcorr=1, pad_h=1, "
              "pad_w=1, stride_h=1, stride_w=1, dilate_h=1, dilate_w=1, spatial_groups_h=0, "
              "spatial_groups_w=0",
              check_error([&] {
                  TensorLayout g;
                  // The backward deduction applies the divisibility rule to the diff, where ho and
                  // wo are its spatial extents. The zero counts have to be tested on their own, as
                  // a modulo by zero is undefined.
                  dnn::LocalShareBackwardData::deduce_layout(p, f32({2, 2, 4, 3, 3, 6}),
                                                             f32({1, 6, 8, 8}), g);
              }));
}

TEST(LocalShareTest, Errors) {
    using P = dnn::param::LocalShare;
    P base;
    base.pad_h = base.pad_w = 1;
    base.spatial_groups_h = base.spatial_groups_w = 2;
    // Copies base, lets the caller change the copy and returns it, so that each row states only
    // the parameter in which it differs.
    auto with = [&](auto&& edit) {
        P p = base;
        edit(p);
        return p;
    };
    const std::string filter_text = "filter={2(432),2(216),4(54),3(18),3(6),6(1) Float32}";
    // Valid for rows that leave the printed parameters as in base. The row with 4 spatial groups
    // spells out its own ending for that reason.
    const std::string tail =
            ", dst={ invalid}, is_xcorr=1, pad_h=1, pad_w=1, stride_h=1, stride_w=1, dilate_h=1, "
            "dilate_w=1, spatial_groups_h=2, spatial_groups_w=2";
    const std::string text = "src={1(256),4(64),8(8),8(1) Float32}, " + filter_text + tail;
    struct Case {
        P param;
        TensorLayout src;
        std::string error;
    };
    // The filter is fixed for all rows, so each row changes the source or the parameters. Four
    // spatial groups would divide the width of 8, but the filter says 2, and the row has to fail
    // on that mismatch. The two rows ending in float32 reach the same condition from its two
    // sides, the compute mode and the source dtype. In the last row only the height lacks padding:
    // 2 + 0 is less than 3.
    const Case cases[] = {
            {base, f32({1, 4, 8, 8}), kNoError},
            {with([](P& p) { p.format = P::Format::NHWC; }), f32({1, 4, 8, 8}),
             "param().format == Format::NCHW | local shared only support NCHW format"},
            {base, f32({4, 8, 8}),
             "src.ndim == 4_z | src={4(64),8(8),8(1) Float32}, " + filter_text + tail},
            {with([](P& p) { p.sparse = P::Sparse::GROUP; }), f32({1, 4, 8, 8}),
             "(filter.ndim == 6_z && param().sparse == Sparse::DENSE) || (filter.ndim == 7_z && "
             "param().sparse == Sparse::GROUP) | " +
                     text},
            {with([](P& p) { p.dilate_w = 2; }), f32({1, 4, 8, 8}),
             "param().dilate_h == 1 && param().dilate_w == 1 | dilated local shared is not "
             "supported"},
            {with([](P& p) { p.computeMode = P::ComputeMode::FLOAT32; }), f32({1, 4, 8, 8}),
             "src.dtype == dtype::Float32() && param().computeMode == ComputeMode::DEFAULT | "
             "local shared only support float32"},
            {base, TensorLayout({1, 4, 8, 8}, dnn::dtype::Float16()),
             "src.dtype == dtype::Float32() && param().computeMode == ComputeMode::DEFAULT | "
             "local shared only support float32"},
            {with([](P& p) { p.spatial_groups_w = 4; }), f32({1, 4, 8, 8}),
             "sgh == filter[weights_shp_pos] && sgw == filter[weights_shp_pos + 1] | spatial "
             "groups in filter tensor mismatch with those provided in parameter src={1(256),"
             "4(64),8(8),8(1) Float32}, " +
                     filter_text +
                     ", dst={ invalid}, is_xcorr=1, pad_h=1, pad_w=1, stride_h=1, stride_w=1, "
                     "dilate_h=1, dilate_w=1, spatial_groups_h=2, spatial_groups_w=4"},
            {base, f32({1, 5, 8, 8}),
             "filter[weights_shp_pos + 2] * groups == ci | input channels of src and filter "
             "mismatch src={1(320),5(64),8(8),8(1) Float32}, " +
                     filter_text + tail},
            {with([](P& p) { p.pad_h = 0; }), f32({1, 4, 2, 8}),
             "inp + 2 * pad >= flt | input=2 padding=0 filter=3"},
    };
    for (auto&& c : cases) {
        TensorLayout dst;
        EXPECT_EQ(c.error, check_error([&] {
                      dnn::LocalShare::deduce_layout(c.param, c.src, f32({2, 2, 4, 3, 3, 6}),
                                                     dst);
                  }));
    }

    // group filter: channels per group times groups on both sides
    P group = with([](P& p) { p.sparse = P::Sparse::GROUP; });
    TensorLayout dst, grad;
    // With groups the filter gains a leading axis: 3 groups, 2x2 spatial groups, 2 input channels
    // per group, a 3x3 window and 5 output channels per group. That gives 3 * 2 = 6 source
    // channels and 3 * 5 = 15 output channels.
    dnn::LocalShare::deduce_layout(group, f32({1, 6, 8, 8}), f32({3, 2, 2, 2, 3, 3, 5}), dst);
    EXPECT_EQ("{1,15,8,8}", TensorShape(dst).to_string());
    dnn::LocalShareBackwardData::deduce_layout(group, f32({3, 2, 2, 2, 3, 3, 5}), dst, grad);
    EXPECT_EQ("{1,6,8,8}", TensorShape(grad).to_string());
    EXPECT_EQ("filter[weights_shp_pos + 5] * groups == co | input channels of src and filter "
              "mismatch filter={3(360),2(180),2(90),2(45),3(15),3(5),5(1) Float32}, "
              "diff={1(896),14(64),8(8),8(1) Float32}, grad={ invalid}, is_xcorr=1, pad_h=1, "
              "pad_w=1, stride_h=1, stride_w=1, dilate_h=1, dilate_w=1, spatial_groups_h=2, "
              "spatial_groups_w=2",
              check_error([&] {
                  TensorLayout g;
                  // The leading group axis moves the weight axes by one, so weights_shp_pos + 5 is
                  // axis 6 and holds 5. The product 5 * 3 = 15 does not match the 14 channels of
                  // the diff.
                  dnn::LocalShareBackwardData::deduce_layout(group, f32({3, 2, 2, 2, 3, 3, 5}),
                                                             f32({1, 14, 8, 8}), g);
              }));
}

TEST(LocalTest, Errors) {
    using P = dnn::param::Convolution;
    P base;
    base.pad_h = base.pad_w = 1;
    P dilated = base;
    dilated.dilate_h = 2;
    P group = base;
    group.sparse = P::Sparse::GROUP;
    const TensorLayout src = f32({2, 3, 6, 6}), filter = f32({6, 6, 3, 3, 3, 5});
    const std::string src_text = "src={2(108),3(36),6(6),6(1) Float32}";
    const std::string tail =
            ", dst={ Float32}, is_xcorr=1, pad_h=1, pad_w=1, stride_h=1, stride_w=1";
    // Here the message is part of the condition itself, so it follows an && in quotes and not the
    // usual bar. The texts for GLocal use the bar, and the two can't be shared.
    const std::string combined =
            "param().sparse == Param::Sparse::DENSE && param().dilate_h == 1 && "
            "param().dilate_w == 1 && src.dtype.category() == DTypeCategory::FLOAT && "
            "dst.dtype == src.dtype && \"unsupported conv param for Local opr\"";
    struct Case {
        P param;
        TensorLayout src, filter;
        // The dtype that dst holds before the call; the deduction checks it against the source.
        dnn::DType dst_dtype;
        std::string error;
    };
    // Dilation has a check of its own that comes before the combined condition, so the dilated row
    // gets a different text. The combined one is reached in three ways: a group parameter, an
    // output without dtype, and Int32 on both sides, which agree with each other but are not
    // floating point. The second row shows the limit of the free batch stride: a channel stride of
    // 40 instead of 6 * 6 = 36 is refused.
    const Case cases[] = {
            {base, src, filter, dnn::dtype::Float32(), kNoError},
            {base, TensorLayout({2, 3, 6, 6}, {108, 40, 6, 1}, dnn::dtype::Float32()), filter,
             dnn::dtype::Float32(),
             "src_contig.eq_layout(src) | src_contig is {2(108),3(36),6(6),6(1) Float32}, src "
             "is {2(108),3(40),6(6),6(1) Float32}."},
            {base, src, TensorLayout({6, 6, 3, 3, 3, 5}, {900, 150, 45, 15, 5, 1},
                                     dnn::dtype::Float32()),
             dnn::dtype::Float32(),
             "(filter).is_contiguous() | filter is {6(900),6(150),3(45),3(15),3(5),5(1) "
             "Float32}."},
            {base, f32({2, 3, 6}), filter, dnn::dtype::Float32(),
             "src.ndim == 4_z | src={2(18),3(6),6(1) Float32}, filter={6(810),6(135),3(45),"
             "3(15),3(5),5(1) Float32}" +
                     tail},
            {base, src, f32({6, 6, 3, 3, 3}), dnn::dtype::Float32(),
             "filter.ndim == 6_z | " + src_text + ", filter={6(162),6(27),3(9),3(3),3(1) Float32}" +
                     tail},
            {dilated, src, filter, dnn::dtype::Float32(),
             "param().dilate_h == 1 && param().dilate_w == 1 | dilation in local not supported"},
            {group, src, filter, dnn::dtype::Float32(), combined},
            {base, src, filter, dnn::DType(), combined},
            {base, TensorLayout({2, 3, 6, 6}, dnn::dtype::Int32()), filter, dnn::dtype::Int32(),
             combined},
            {P(), f32({2, 3, 2, 6}), filter, dnn::dtype::Float32(),
             "inp + 2 * pad >= flt | input=2 padding=0 filter=3"},
    };
    for (auto&& c : cases) {
        // Only the dtype is set, which is why the expected texts show dst without extents but with
        // Float32.
        TensorLayout dst(c.dst_dtype);
        EXPECT_EQ(c.error,
                  check_error([&] { dnn::Local::deduce_layout(c.param, c.src, c.filter, dst); }));
    }
}

TEST(GLocalTest, Errors) {
    using P = dnn::param::Convolution;
    P base;
    base.pad_h = base.pad_w = 1;
    P flipped = base;
    flipped.mode = P::Mode::FLIPPED;
    P dilated = base;
    dilated.dilate_w = 2;
    const TensorLayout src = f32({2, 6, 6, 6}), filter = f32({2, 6, 6, 3, 3, 3, 4});
    const std::string unsupported =
            "param().sparse == Param::Sparse::DENSE && param().dilate_h == 1 && "
            "param().dilate_w == 1 && src.dtype.category() == DTypeCategory::FLOAT && "
            "src.dtype == dst.dtype | unsupported conv param for Local opr";
    const std::string tail = ", dst={ Float32}, pad_h=1, pad_w=1, stride_h=1, stride_w=1";
    struct Case {
        P param;
        TensorLayout src, filter;
        std::string error;
    };
    // Two rules differ from Local. The source must be contiguous including the batch axis, so the
    // batch stride of 432 instead of 6 * 36 = 216 is refused. Dilation has no separate check and
    // ends in the combined condition. The flipped mode is refused with a text of its own.
    const Case cases[] = {
            {base, src, filter, kNoError},
            {flipped, src, filter,
             "param().mode == Mode::CROSS_CORRELATION | only CROSS_CORRELATION mode is supported "
             "for glocal."},
            {dilated, src, filter, unsupported},
            {base, TensorLayout({2, 6, 6, 6}, {432, 36, 6, 1}, dnn::dtype::Float32()), filter,
             "(src).is_contiguous() | src is {2(432),6(36),6(6),6(1) Float32}."},
            {base, f32({2, 6, 6}), filter,
             "src.ndim == 4_z | src={2(36),6(6),6(1) Float32}, filter={2(3888),6(648),6(108),"
             "3(36),3(12),3(4),4(1) Float32}" +
                     tail},
            {base, src, f32({2, 6, 6, 3, 3, 3}),
             "filter.ndim == 7_z | src={2(216),6(36),6(6),6(1) Float32}, filter={2(972),6(162),"
             "6(27),3(9),3(3),3(1) Float32}" +
                     tail},
            {P(), f32({2, 6, 2, 6}), filter, "inp + 2 * pad >= flt | input=2 padding=0 filter=3"},
    };
    for (auto&& c : cases) {
        // Each row starts from an output with the dtype the combined condition wants, so a row
        // fails for the reason it was written for.
        TensorLayout dst{dnn::dtype::Float32()};
        EXPECT_EQ(c.error,
                  check_error([&] { dnn::GLocal::deduce_layout(c.param, c.src, c.filter, dst); }));
    }
}

TEST(MaskTest, PropagateAndMaskShape) {
    dnn::param::MaskPropagate p;
    p.window_h = p.window_w = 3;
    p.dilate_w = 2;
    p.stride_h = 2;
    TensorLayout dst;
    // Height: (9 - 3) / 2 + 1 = 4. Width: dilation 2 widens the window of 3 to 5, and 9 - 5 + 1 =
    // 5. The output is a dense layout that keeps the Int32 of the source.
    dnn::MaskPropagate::deduce_layout(p, TensorLayout({9, 9}, dnn::dtype::Int32()), dst);
    EXPECT_EQ("{4(5),5(1) Int32}", dst.to_string());
    EXPECT_EQ("inp + 2 * pad >= flt | input=4 padding=0 filter=5", check_error([&] {
                  // The width of 4 is below the dilated window of 5, though it would hold the
                  // undilated 3.
                  dnn::MaskPropagate::deduce_layout(p, TensorLayout({9, 4}, dnn::dtype::Int32()),
                                                    dst);
              }));
    // a mask of one axis has no width to read
    EXPECT_EQ("src.ndim >= 2_z | src={9(1) Int32}", check_error([&] {
                  dnn::MaskPropagate::deduce_layout(p, TensorLayout({9}, dnn::dtype::Int32()),
                                                    dst);
              }));

    TensorLayout conv_out = f32({1, 2, 6, 6});
    dnn::MaskConvolution::check_mask_shape(conv_out, TensorLayout({6, 6}, dnn::dtype::Int8()));
    // The mask has only the two spatial axes, which are compared with axes 2 and 3 of the
    // convolution output. A 5x5 mask is wrong in both and reports the height, so the width needs
    // the 6x5 mask below to be seen.
    EXPECT_EQ("dst[2] == mask[0]", check_error([&] {
                  dnn::MaskConvolution::check_mask_shape(conv_out,
                                                         TensorLayout({5, 5}, dnn::dtype::Int8()));
              }));
    EXPECT_EQ("dst[3] == mask[1]", check_error([&] {
                  dnn::MaskConvolution::check_mask_shape(conv_out,
                                                         TensorLayout({6, 5}, dnn::dtype::Int8()));
              }));
}

TEST(MaskConvolution, DeducesThroughConvolutionRuleThenChecksMask) {
    dnn::param::Convolution p;
    p.pad_h = p.pad_w = 1;
    TensorLayout dst;
    // 3x3 window, padding 1: the spatial extents stay 6x6
    dnn::MaskConvolution::deduce_layout(p, f32({1, 3, 6, 6}), f32({2, 3, 3, 3}),
                                        TensorLayout({6, 6}, dnn::dtype::Int8()), dst);
    EXPECT_EQ("{1(72),2(36),6(6),6(1) Float32}", dst.to_string());
    // The source height of 8 carries through to the output, so the convolution itself is accepted
    // and the 6x6 mask is what no longer fits.
    EXPECT_EQ("dst[2] == mask[0]", check_error([&] {
                  dnn::MaskConvolution::deduce_layout(p, f32({1, 3, 8, 6}), f32({2, 3, 3, 3}),
                                                      TensorLayout({6, 6}, dnn::dtype::Int8()),
                                                      dst);
              }));
}

TEST(DeformableConvTest, Errors) {
    using P = dnn::param::Convolution;
    P base;
    base.pad_h = base.pad_w = 1;
    auto with = [&](auto&& edit) {
        P p = base;
        edit(p);
        return p;
    };
    // The common starting point: 4 input channels, 6 output channels, a 3x3 window and two
    // deformable groups, with an 8x8 output thanks to the padding of 1.
    const TensorLayout im = f32({2, 4, 8, 8}), filter = f32({6, 4, 3, 3}),
                       offset = f32({2, 36, 8, 8}), mask = f32({2, 18, 8, 8});
    struct Case {
        P param;
        TensorLayout im, filter, offset, mask;
        std::string error;
    };
    // Ranks are checked first, one input at a time. Three deformable groups come from 54 / 18 and
    // 27 / 9, and 4 % 3 is not 0; a filter with 5 output channels fails in the same way, as 5 % 2
    // is 1. With 37 offset channels the division still gives 2 groups, and only the remainder of 1
    // gives the mismatch away. In the last row offset and mask share the width 7, so just the
    // deduced width of 8 disagrees.
    const Case cases[] = {
            {base, im, filter, offset, mask, kNoError},
            {base, f32({2, 4, 8}), filter, offset, mask,
             "im.ndim == 4 | invalid src layout: im={2(32),4(8),8(1) Float32}"},
            {base, im, f32({6, 4, 3}), offset, mask,
             "filter.ndim == 4 || filter.ndim == 5 | invalid filter layout: filter={6(12),4(3),"
             "3(1) Float32}"},
            {base, im, filter, f32({2, 36, 8}), mask,
             "offset.ndim == 4 | invalid offset layout: offset={2(288),36(8),8(1) Float32}"},
            {base, im, filter, offset, f32({2, 18, 8}),
             "mask.ndim == 4 | invalid mask layout: mask={2(144),18(8),8(1) Float32}"},
            {base, im, TensorLayout({6, 4, 3, 3}, {40, 9, 3, 1}, dnn::dtype::Float32()), offset,
             mask, "(filter).is_contiguous() | filter is {6(40),4(9),3(3),3(1) Float32}."},
            {with([](P& p) { p.sparse = P::Sparse::GROUP; }), im, filter, offset, mask,
             "filter.ndim == 5 | filter dim should be 5 for group conv"},
            {with([](P& p) { p.mode = P::Mode::FLIPPED; }), im, filter, offset, mask,
             "param.mode == Param::Mode::CROSS_CORRELATION | only support CROSS_CORRELATION "
             "mode"},
            {with([](P& p) { p.format = P::Format::NHWC; }), im, filter, offset, mask,
             "param.format == Param::Format::NCHW | only support nchw input layout"},
            {with([](P& p) { p.dilate_w = 0; }), im, filter, offset, mask,
             "dilation[i] > 0 | invalid dilation on spatial dim 1, 0"},
            {base, im, f32({6, 3, 3, 3}), offset, mask,
             "ic == icpg * group | im ic != group * icpg of filter"},
            // three deformable groups do not divide 4 input channels
            {base, im, filter, f32({2, 54, 8, 8}), f32({2, 27, 8, 8}),
             "ic % deformable_group == 0 | ic % deformable_group != 0"},
            {base, im, f32({5, 4, 3, 3}), offset, mask,
             "oc % deformable_group == 0 | oc % deformable_group != 0"},
            {base, im, filter, f32({2, 37, 8, 8}), mask,
             "(offset[1] % (2 * fh * fw) == 0) && (mask[1] % (fh * fw) == 0) | invalid "
             "deformable group deduced from offset(offset={2(2368),37(64),8(8),8(1) Float32}) or "
             "mask(mask={2(1152),18(64),8(8),8(1) Float32})"},
            {base, im, filter, offset, f32({2, 18, 8, 7}),
             "(offset[2] == mask[2]) && (offset[3] == mask[3]) | offset(offset={2(2304),36(64),"
             "8(8),8(1) Float32}) and mask(mask={2(1008),18(56),8(7),7(1) Float32}) should have "
             "same spatial dim"},
            {base, im, filter, f32({2, 36, 8, 7}), f32({2, 18, 8, 7}),
             "ow == offset[3] | deduced ow(8) != offset ow(7)"},
    };
    for (auto&& c : cases) {
        TensorLayout dst;
        EXPECT_EQ(c.error, check_error([&] {
                      dnn::DeformableConv::deduce_layout(c.param, c.im, c.filter, c.offset,
                                                         c.mask, dst);
                  }));
    }

    // group filter: oc = group * ocpg; dilation widens the window
    P group = with([](P& p) {
        p.sparse = P::Sparse::GROUP;
        p.dilate_h = 2;
    });
    TensorLayout dst;
    // The two groups hold 3 output and 2 input channels each, which gives 6 outputs and the 4
    // channels of the image. Dilation 2 widens the height window to 5, so the height is 8 + 2 - 5
    // + 1 = 6. The deformable group count still uses the undilated window: 18 / (2 * 3 * 3) = 1,
    // independent of the 2 convolution groups.
    auto fm = dnn::DeformableConv::deduce_layout(group, im, f32({2, 3, 2, 3, 3}),
                                                 f32({2, 18, 6, 8}), f32({2, 9, 6, 8}), dst);
    EXPECT_EQ("{2(288),6(48),6(8),8(1) Float32}", dst.to_string());
    EXPECT_EQ(2u, fm.group);
    EXPECT_EQ(1u, fm.deformable_group);
}

TEST(CorrelationTest, Errors) {
    dnn::param::Correlation p;
    const TensorLayout data = f32({1, 3, 4, 4});
    // Returns the error text of one call, with a fresh output that prints as invalid when a
    // condition fails.
    auto deduce = [&](const dnn::param::Correlation& param, const TensorLayout& data1,
                      const TensorLayout& data2) {
        TensorLayout dst;
        return check_error([&] { dnn::Correlation::deduce_layout(param, data1, data2, dst); });
    };
    // The last axis steps by 2 elements where a dense layout steps by 1. Each input is checked
    // separately, so the text names the one at fault.
    EXPECT_EQ("(data1).is_contiguous() | data1 is {1(48),3(16),4(4),4(2) Float32}.",
              deduce(p, TensorLayout({1, 3, 4, 4}, {48, 16, 4, 2}, dnn::dtype::Float32()), data));
    EXPECT_EQ("(data2).is_contiguous() | data2 is {1(48),3(16),4(4),4(2) Float32}.",
              deduce(p, data, TensorLayout({1, 3, 4, 4}, {48, 16, 4, 2}, dnn::dtype::Float32())));
    const std::string dtype_check =
            "data1_dtype == data2_dtype && data1_dtype.category() == DTypeCategory::FLOAT";
    EXPECT_EQ(dtype_check, deduce(p, data, TensorLayout({1, 3, 4, 4}, dnn::dtype::Float16())));
    TensorLayout ints({1, 3, 4, 4}, dnn::dtype::Int32());
    // Int32 on both sides satisfies the equality of the dtypes and fails on the category, while
    // the row above fails on the equality with two floating-point dtypes.
    EXPECT_EQ(dtype_check, deduce(p, ints, ints));
    EXPECT_EQ("data2.ndim == 4_z | data1={1(48),3(16),4(4),4(1) Float32}, data2={3(16),4(4),"
              "4(1) Float32}, dst={ invalid}",
              deduce(p, data, f32({3, 4, 4})));
    auto bad_format = p;
    bad_format.format = static_cast<dnn::param::Correlation::Format>(1);
    EXPECT_EQ("param().format == Format::NCHW", deduce(bad_format, data, data));
}

TEST(DeformablePSROIPoolingTest, Errors) {
    dnn::param::DeformablePSROIPooling p;
    p.pooled_h = 3;
    p.pooled_w = 2;
    // Takes the parameters from the enclosing test, so only the three input layouts vary. The
    // outputs are created inside and appear as invalid in the texts.
    auto deduce = [&](const TensorLayout& data, const TensorLayout& rois,
                      const TensorLayout& trans) {
        TensorLayout o, c;
        return check_error([&] {
            dnn::DeformablePSROIPooling::deduce_layout(p, data, rois, trans, o, c);
        });
    };
    const TensorLayout data = f32({1, 8, 10, 10}), rois = f32({4, 5}), trans = f32({4, 2, 3, 2});
    const std::string data_text = "data: data={1(800),8(100),10(10),10(1) Float32}";
    const std::string trans_text = ", trans: trans={4(12),2(6),3(2),2(1) Float32}";
    const std::string outs = ", out_data: out_data={ invalid}, out_count: out_count={ invalid}";
    // The dtype of data is tested before its shape. Unlike the convolutions, this operator does
    // not take Float16.
    EXPECT_EQ("data.dtype.enumv() == DTypeEnum::Float32 | DeformablePSROIPooling only support "
              "float32 input",
              deduce(TensorLayout({1, 8, 10, 10}, dnn::dtype::Float16()), rois, trans));
    EXPECT_EQ("data.ndim == 4_z | invalid data shape, data: data={8(100),10(10),10(1) Float32}, "
              "rois: rois={4(5),5(1) Float32}" +
                      trans_text + outs,
              deduce(f32({8, 10, 10}), rois, trans));
    // Each region is a row of exactly 5 values, so four columns are refused even though the rank
    // of 2 is right.
    EXPECT_EQ("rois.ndim == 2_z && rois[1] == 5 | invalid rois shape, " + data_text +
                      ", rois: rois={4(4),4(1) Float32}" + trans_text + outs,
              deduce(data, f32({4, 4}), trans));
    EXPECT_EQ("trans.ndim == 4_z | invalid trans shape, " + data_text +
                      ", rois: rois={4(5),5(1) Float32}, trans: trans={4(6),2(3),3(1) Float32}" +
                      outs,
              deduce(data, rois, f32({4, 2, 3})));
    // A row stride of 10 for 5 columns leaves gaps between the regions, which makes the layout not
    // contiguous.
    EXPECT_EQ("(rois).is_contiguous() | rois is {4(10),5(1) Float32}.",
              deduce(data, TensorLayout({4, 5}, {10, 1}, dnn::dtype::Float32()), trans));
}

TEST(DctChannelSelectTest, Masks) {
    using P = dnn::param::DctChannelSelect;
    struct Case {
        P::Format format;
        P::FastImpl fast;
        TensorLayout src, mask_offset, mask_val;
        std::string result;
    };
    auto i32 = dnn_test::i32;
    // The second layout has no axes at all, which is how a missing mask is passed.
    const TensorLayout src = dnn_test::u8({1, 3, 16, 24}), none;
    const std::string one_valid_dim =
            "mask_offset.ndim == 0 || (mask_offset.ndim == 1 && (mask_offset.shape[0] == 0 || "
            "mask_offset.shape[0] >= 2) && mask_val.ndim == 1) | mask only support one valid dim";
    // The offset list must be missing, empty or have at least 2 entries, so an extent of 1 is
    // refused. With a missing offset list the first condition already holds, which is why the
    // two-axis mask_val then reaches the separate rank check. In NCHW4 the selected channels must
    // fill whole groups of 4: 32 makes 8 groups, while 10 leaves 2 over. A height of 12 is not a
    // multiple of the block size 8.
    const Case cases[] = {
            // 32 selected channels suit the fixed-mask implementation
            {P::Format::NCHW, P::FastImpl::FIX_32_MASK, src, i32({4}), i32({32}),
             "{1,32,2,3}"},
            {P::Format::NCHW4, P::FastImpl::NONE, src, i32({4}), i32({32}), "{1,8,2,3,4}"},
            // an empty offset list selects every channel
            {P::Format::NCHW, P::FastImpl::NONE, src, i32({0}), i32({7}), "{1,192,2,3}"},
            {P::Format::NCHW, P::FastImpl::NONE, src, none, i32({7}), "{1,192,2,3}"},
            {P::Format::NCHW, P::FastImpl::NONE, src, i32({1}), i32({7}), one_valid_dim},
            {P::Format::NCHW, P::FastImpl::NONE, src, i32({2}), i32({2, 5}), one_valid_dim},
            {P::Format::NCHW, P::FastImpl::NONE, src, i32({2, 2}), i32({5}), one_valid_dim},
            {P::Format::NCHW, P::FastImpl::NONE, src, none, i32({2, 5}),
             "mask_val.ndim <= 1 | only support one dim"},
            {P::Format::NCHW4, P::FastImpl::NONE, src, i32({4}), i32({10}),
             "oc % 4 == 0 | oc mod 4 == 0 in nchw4"},
            {P::Format::NCHW, P::FastImpl::NONE, f32({1, 3, 16, 24}), none, none,
             "src.dtype.enumv() == DTypeEnum::Uint8 | src.dtype == dtype::Uint8"},
            {P::Format::NCHW, P::FastImpl::NONE, dnn_test::u8({1, 3, 12, 24}), none, none,
             "ih % dct_block == 0 | ih mod dctblock == 0"},
    };
    for (auto&& c : cases) {
        P p;
        p.format = c.format;
        p.fast_impl = c.fast;
        // Uses the other accepted output dtype, QuantizedS8, and a scale of its own, so that
        // overwriting the dtype in the deduction would be noticed.
        TensorLayout dst{dnn::dtype::QuantizedS8(0.25f)};
        std::string got = check_error([&] {
            dnn::DctChannelSelect::deduce_layout(p, c.src, c.mask_offset, c.mask_val, dst);
        });
        if (got == kNoError) {
            // the preset dtype is kept
            EXPECT_EQ(dnn::dtype::QuantizedS8(0.25f), dst.dtype);
            got = TensorShape(dst).to_string();
        }
        EXPECT_EQ(c.result, got) << c.mask_offset.to_string() << " " << c.mask_val.to_string();
    }
}

}  // namespace
