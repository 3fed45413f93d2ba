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
        for (size_t i = 2; i < 5; ++i) {
            size_t w = (fm.window[i - 2] - 1) * fm.dilation[i - 2] + 1;
            size_t span = src[i] + 2 * fm.pad[i - 2] - w;
            if (span % fm.stride[i - 2] == 0) {
                EXPECT_EQ(src[i], grad[i]) << src.to_string();
            }
        }
        EXPECT_EQ(src[1], grad[1]);
    }
}

TEST(Convolution3DTest, Errors) {
    using P = dnn::param::Convolution3D;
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
    bad_mode.mode = static_cast<P::Mode>(2);
    P bad_sparse = base;
    bad_sparse.sparse = static_cast<P::Sparse>(2);
    P zero_dilation = base;
    zero_dilation.dilate_h = 0;
    P bad_format = base;
    bad_format.format = static_cast<P::Format>(2);
    const TensorLayout src = f32({1, 2, 4, 8, 8}), filter = f32({3, 2, 3, 3, 3});
    const Case cases[] = {
            {base, src, filter, kNoError},
            {flipped, src, filter, kNoError},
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
    const std::string want = "cflt.icpg * cflt.group == src[src_or_dst_c_pos] | src=";
    EXPECT_EQ(want, check_error([&] {
                  dnn::Convolution3D::deduce_forward_layout(p, f32({1, 65536, 1, 1, 1}),
                                                            f32({65536, 1, 65537, 1, 1, 1}),
                                                            dst);
              }).substr(0, want.size()));
}

TEST(Convolution3DTest, BackwardDataErrors) {
    dnn::param::Convolution3D p;
    TensorLayout grad;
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
    const std::string want = "cflt.ocpg * cflt.group == diff[1] | src={3(54),2(27)";
    EXPECT_EQ(want, dnn_test::check_error([&] {
                  dnn::Convolution3DBackwardData::deduce_layout(p, f32({3, 2, 3, 3, 3}),
                                                                f32({1, 4, 2, 6, 6}), grad);
              }).substr(0, want.size()));

    // a diff extent of 1 over a window of 1 spans 1, not above 2 * pad_d
    p.pad_d = 1;
    EXPECT_EQ("i > pad * 2 | src=", dnn_test::check_error([&] {
                  dnn::Convolution3DBackwardData::deduce_layout(p, f32({3, 2, 1, 1, 1}),
                                                                f32({1, 3, 1, 6, 6}), grad);
              }).substr(0, 18));
}

TEST(CorrelationTest, DeduceLayout) {
    dnn::param::Correlation p;
    p.kernel_window = 3;
    p.max_offset = 4;
    p.pad = 0;
    TensorLayout dst;
    EXPECT_EQ("top_width >= 1 && top_height >= 1", check_error([&] {
                  dnn::Correlation::deduce_layout(p, f32({1, 3, 4, 4}), f32({1, 3, 4, 4}), dst);
              }));
    p.pad = 4;
    dnn::Correlation::deduce_layout(p, f32({1, 3, 4, 4}), f32({1, 3, 4, 4}), dst);
    EXPECT_EQ("{1,81,2,2}", TensorShape(dst).to_string());
    // ceil of the strided extent; offset grid (4 / 3) * 2 + 1
    p.center_stride = 3;
    p.offset_stride = 3;
    dnn::Correlation::deduce_layout(p, f32({2, 3, 9, 5}), f32({2, 3, 9, 5}), dst);
    EXPECT_EQ("{2,9,3,1}", TensorShape(dst).to_string());
    p.offset_stride = 0;
    dnn::Correlation::deduce_layout(p, f32({2, 3, 9, 5}), f32({2, 3, 9, 5}), dst);
    EXPECT_EQ("{2,1,3,1}", TensorShape(dst).to_string());
    p.center_stride = 0;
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
        std::string result;
    };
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
                  dnn::DeformableConv::deduce_layout(p, f32({2, 4, 8, 8}), f32({6, 4, 3, 3}),
                                                     f32({2, 36, 7, 8}), f32({2, 18, 7, 8}),
                                                     dst);
              }));
    EXPECT_EQ("(offset[1] / (2 * fh * fw)) == (mask[1] / (fh * fw)) | offset(offset={2(2304),"
              "36(64),8(8),8(1) Float32}) and mask(mask={2(576),9(64),8(8),8(1) Float32}) should "
              "have same deformable group",
              check_error([&] {
                  dnn::DeformableConv::deduce_layout(p, f32({2, 4, 8, 8}), f32({6, 4, 3, 3}),
                                                     f32({2, 36, 8, 8}), f32({2, 9, 8, 8}), dst);
              }));
    EXPECT_EQ("group > 0 && deformable_group > 0 | group and deformable group should > 0",
              check_error([&] {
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
    dnn::DeformablePSROIPooling::deduce_layout(p, f32({1, 8, 10, 10}), f32({4, 5}),
                                               f32({4, 2, 3, 2}), out, count);
    EXPECT_EQ("{4,8,3,2}", TensorShape(out).to_string());
    EXPECT_EQ("{4,8,3,2}", TensorShape(count).to_string());
    EXPECT_EQ("trans[1] == 2_z && trans[2] == param().pooled_h && trans[3] == param().pooled_w "
              "| invalid trans shape: data: data={1(800),8(100),10(10),10(1) Float32}, rois: "
              "rois={4(5),5(1) Float32}, trans: trans={4(6),2(3),3(1),1(1) Float32}, out_data: "
              "out_data={ invalid}, out_count: out_count={ invalid}",
              check_error([&] {
                  TensorLayout o, c;
                  dnn::DeformablePSROIPooling::deduce_layout(p, f32({1, 8, 10, 10}),
                                                             f32({4, 5}), f32({4, 2, 3, 1}), o, c);
              }));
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
    dnn::Local::deduce_layout(p, src, f32({6, 6, 3, 3, 3, 5}), dst);
    EXPECT_EQ("{2,5,6,6}", TensorShape(dst).to_string());
    dst = TensorLayout(dnn::dtype::Float32());
    EXPECT_EQ("lhs == rhs | filter[2] is 4, ic is 3.", check_error([&] {
                  dnn::Local::deduce_layout(p, src, f32({6, 6, 4, 3, 3, 5}), dst);
              }));

    TensorLayout glocal_dst{dnn::dtype::Float32()};
    dnn::GLocal::deduce_layout(p, f32({2, 6, 6, 6}), f32({2, 6, 6, 3, 3, 3, 4}), glocal_dst);
    EXPECT_EQ("{2,8,6,6}", TensorShape(glocal_dst).to_string());
    glocal_dst = TensorLayout(dnn::dtype::Float32());
    EXPECT_EQ("lhs == rhs | filter[3]*group is 4, ic is 6.", check_error([&] {
                  dnn::GLocal::deduce_layout(p, f32({2, 6, 6, 6}), f32({2, 6, 6, 2, 3, 3, 4}),
                                             glocal_dst);
              }));
    TensorLayout unset;
    EXPECT_EQ("param().sparse == Param::Sparse::DENSE && param().dilate_h == 1 && "
              "param().dilate_w == 1 && src.dtype.category() == DTypeCategory::FLOAT && "
              "src.dtype == dst.dtype | unsupported conv param for Local opr",
              check_error([&] {
                  dnn::GLocal::deduce_layout(p, f32({2, 6, 6, 6}), f32({2, 6, 6, 3, 3, 3, 4}),
                                             unset);
              }));
}

TEST(LocalShareTest, DeduceLayout) {
    dnn::param::LocalShare p;
    p.pad_h = p.pad_w = 1;
    p.spatial_groups_h = p.spatial_groups_w = 2;
    TensorLayout dst;
    dnn::LocalShare::deduce_layout(p, f32({1, 4, 8, 8}), f32({2, 2, 4, 3, 3, 6}), dst);
    EXPECT_EQ("{1,6,8,8}", TensorShape(dst).to_string());

    TensorLayout grad;
    dnn::LocalShareBackwardData::deduce_layout(p, f32({2, 2, 4, 3, 3, 6}), dst, grad);
    EXPECT_EQ("{1,4,8,8}", TensorShape(grad).to_string());

    p.spatial_groups_h = p.spatial_groups_w = 3;
    EXPECT_EQ("ho % sgh == 0 && wo % sgw == 0",
              check_error([&] {
                  dnn::LocalShare::deduce_layout(p, f32({1, 4, 4, 4}), f32({3, 3, 4, 3, 3, 6}),
                                                 dst);
              }).substr(0, 30));
    // zero spatial groups from a model fail before any modulo by them
    p.spatial_groups_h = p.spatial_groups_w = 0;
    EXPECT_EQ("ho % sgh == 0 && wo % sgw == 0",
              check_error([&] {
                  dnn::LocalShareBackwardData::deduce_layout(p, f32({2, 2, 4, 3, 3, 6}),
                                                             f32({1, 6, 8, 8}), grad);
              }).substr(0, 30));
}

TEST(MaskTest, PropagateAndMaskShape) {
    dnn::param::MaskPropagate p;
    p.window_h = p.window_w = 3;
    p.dilate_w = 2;
    p.stride_h = 2;
    TensorLayout dst;
    dnn::MaskPropagate::deduce_layout(p, TensorLayout({9, 9}, dnn::dtype::Int32()), dst);
    EXPECT_EQ("{4(5),5(1) Int32}", dst.to_string());
    EXPECT_EQ("inp + 2 * pad >= flt | input=4 padding=0 filter=5", check_error([&] {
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
    EXPECT_EQ("dst[2] == mask[0]", check_error([&] {
                  dnn::MaskConvolution::deduce_layout(p, f32({1, 3, 8, 6}), f32({2, 3, 3, 3}),
                                                      TensorLayout({6, 6}, dnn::dtype::Int8()),
                                                      dst);
              }));
}

}  // namespace
