/*
 * Verifies how relayout modes turn a source layout into an output shape, dtype, strides and tensor
 * format, without moving data. The fixture supplies two handles, because modes with an image
 * output are refused on the CPU one and accepted on the naive one. Its deduce helper folds success
 * and failure into one string, which lets a table row hold either a shape or an error text. Tests
 * that look at dtype, strides or format call deduce_layout or deduce_format directly, since that
 * string carries only the shape.
 */
#include "dnn/oprs/relayout_format.h"

#include <gtest/gtest.h>

#include <string>

#include "dnn/handle.h"
#include "dnn/tensor_format.h"
#include "support/check_rules.h"
#include "support/error_text.h"
#include "support/fake_handle.h"

namespace {

using dnn::TensorLayout;
using dnn::TensorShape;
using dnn_test::check_error;
using dnn_test::f32;
using Mode = dnn::param::RelayoutFormat::Mode;
using dnn::TensorFormat;

// Compared with the whole failure text, so it has to match the library's message exactly.
const char* const kOnlyNaive =
        "Only naive and opencl handle support Image2DPack4TensorFormat, try build with debug "
        "for get more info";

// GoogleTest constructs a new fixture for each test, so the handles are not shared between tests.
class RelayoutFormatTest : public ::testing::Test {
protected:
    dnn_test::CpuEnv m_cpu{0};    // AARCH64
    dnn_test::CpuEnv m_naive{2};  // NAIVE

    // The defaults suit modes that ignore both values. With oc at 0, NCHW4_NCHW returns every
    // blocked channel, so 2 blocks give 8.
    static dnn::param::RelayoutFormat param(Mode mode, uint32_t group = 1, uint32_t oc = 0) {
        dnn::param::RelayoutFormat p;
        p.mode = mode;
        p.group = group;
        p.oc = oc;
        return p;
    }
    // The output shape, or the failure text.
    std::string deduce(const dnn::param::RelayoutFormat& p, const TensorLayout& src,
                       const dnn::Handle* handle = nullptr) {
        // Starts empty on each call, which is why a mode that leaves the shape alone shows up as
        // "{}" in the Shapes table.
        TensorLayout dst;
        std::string err = check_error([&] {
            // A null handle selects the CPU one, so callers that pass none also test the refusal
            // of image outputs.
            dnn::RelayoutFormat::deduce_layout(p, handle ? *handle : *m_cpu.handle(), src, dst);
        });
        return err == dnn_test::kNoError ? TensorShape(dst).to_string() : err;
    }
};

TEST_F(RelayoutFormatTest, Shapes) {
    struct Case {
        Mode mode;
        TensorShape src;
        std::string result;
        // Last and defaulted, so that most rows can omit them. For NCHW_NCHW4, group 2 splits 6
        // channels into 3 per group, each rounded up to one block, giving 2 blocks; group 4 fails
        // as 6 % 4 is 2. On the way back, oc 6 trims the 8 blocked channels to 6 and must itself
        // divide by the group.
        uint32_t group = 1, oc = 0;
    };
    // Modes differ in how they treat channels that do not fill a block. NCHW_NHWCD4 rounds 6 up to
    // 2 blocks of 4, and the reverse mode then returns 8, since the padding is not remembered.
    // NHWC_NHWCD4 rejects 6 instead. Dense and group NCHW88 weights mix both rules: input channels
    // round up, 9 to 2 blocks of 8, but output channels must be a multiple of 8. NCHW_NCHW4_WEIGHT
    // rounds both, 5 outputs to 8 and 6 inputs to 2 blocks, and accepts a leading group axis.
    const Case cases[] = {
            {Mode::NHWC_NHWCD4, {1, 8, 8, 8}, "{1,8,2,8,4}"},
            {Mode::NHWC_NHWCD4, {1, 8, 8, 6}, "src[3] % 4 == 0"},
            {Mode::NHWCD4_NHWC, {1, 8, 2, 8, 4}, "{1,8,8,8}"},
            {Mode::NCHW_NHWCD4, {2, 6, 5, 7}, "{2,5,2,7,4}"},
            {Mode::NHWCD4_NCHW, {2, 5, 2, 7, 4}, "{2,8,5,7}"},
            {Mode::NHWCD4_CONV_DENSE_WEIGHT, {8, 3, 3, 5}, "{2,3,5,4,4}"},
            {Mode::NHWCD4_CONV_GROUP_WEIGHT, {2, 8, 4, 3, 3}, "{2,2,3,3,4,4}"},
            {Mode::NHWCD4_CONV_GROUP_WEIGHT, {2, 8, 6, 3, 3}, "src[1] % 4 == 0 && src[2] % 4 == 0"},
            {Mode::NHWCD4_CONV_CHAN_WEIGHT, {8, 1, 1, 3, 3}, "{2,1,3,3,4}"},
            {Mode::NHWCD4_CONV_CHAN_WEIGHT, {8, 2, 1, 3, 3},
             "src.ndim == 5 && src[1] == 1 && src[2] == 1"},
            {Mode::NCHW4_CHWN4, {2, 1, 4, 4, 4}, "{1,4,4,2,4}"},
            {Mode::CHWN4_NCHW4, {1, 4, 4, 2, 4}, "{2,1,4,4,4}"},
            {Mode::NCHW4_CHWN4, {2, 1, 4, 4, 8}, "src[4] == 4"},
            {Mode::NCHW_NCHW88_CONV_DENSE_WEIGHT, {16, 3, 3, 3}, "{2,1,3,3,8,8}"},
            {Mode::NCHW_NCHW88_CONV_DENSE_WEIGHT, {12, 3, 3, 3},
             "src[0] % 8 == 0 | NCHW_NCHW88_CONV_DENSE_WEIGHT out channel must align to 8"},
            {Mode::NCHW_NCHW88_CONV_DENSE_WEIGHT, {16, 3, 3},
             "src.ndim == 4 | src must be oihw, ndim == 4"},
            {Mode::NCHW_NCHW88_CONV_CHAN_WEIGHT, {9, 1, 1, 3, 3}, "{2,1,1,3,3,8}"},
            {Mode::NCHW_NCHW88_CONV_GROUP_WEIGHT, {2, 16, 9, 3, 3}, "{2,2,2,3,3,8,8}"},
            {Mode::NCHW_NCHW88_CONV_GROUP_WEIGHT, {2, 12, 9, 3, 3},
             "src[1] % 8 == 0 | NCHW_NCHW88_CONV_GROUP_WEIGHT out channel must align to 8"},
            {Mode::NCHW_NCHW88, {1, 9, 4, 4}, "{1,2,4,4,8}"},
            {Mode::NCHW88_NCHW, {1, 2, 4, 4, 8}, "{1,16,4,4}"},
            {Mode::NCHW_NCHW4_IC_SMALL, {1, 3, 4, 4}, "{1,1,4,4,4}"},
            {Mode::NCHW_NCHW4_IC_SMALL, {1, 5, 4, 4}, "src[1] <= 4_z | ic should be less equal 4"},
            {Mode::NCHW_NCHW4_IC_SMALL_CONV_DENSE_WEIGHT, {8, 3, 3, 3}, "{8,1,3,3,4}"},
            {Mode::NCHW_NCHW4_IC_SMALL_CONV_DENSE_WEIGHT, {8, 5, 3, 3},
             "src[1] <= 4_z | ic should be less equal 4"},
            {Mode::NCHW_NCHW4_IC_SMALL_CONV_DENSE_WEIGHT, {8, 3, 3},
             "src.ndim == 4 | src must be oihw, ndim == 4"},
            {Mode::NCHW_NCHW88_CONV_CHAN_WEIGHT, {9, 1, 3, 3},
             "src.ndim == 5 | src must be goihw, ndim == 5"},
            {Mode::NCHW_NCHW88_CONV_GROUP_WEIGHT, {16, 9, 3, 3},
             "src.ndim == 5 | src must be goihw, ndim == 5"},
            {Mode::NHWCD4_CONV_DENSE_WEIGHT, {6, 3, 3, 5}, "src[0] % 4 == 0"},
            {Mode::NHWCD4_CONV_DENSE_WEIGHT, {8, 3, 3}, "src.ndim == 4"},
            {Mode::NHWCD4_NCHW, {2, 5, 7, 4}, "src.ndim == 5"},
            {Mode::CHWN4_NCHW4, {1, 4, 4, 2, 8}, "src[4] == 4"},
            {Mode::NCHW4_NCHW, {1, 2, 4, 4}, "src.ndim == 5"},
            {Mode::NCHW_NCHW4, {1, 6, 4, 4}, "{1,2,4,4,4}", 2},
            {Mode::NCHW_NCHW4, {1, 6, 4, 4}, "{1,2,4,4,4}", 1},
            {Mode::NCHW_NCHW4, {1, 6, 4, 4}, "src[1] % group == 0", 4},
            {Mode::NCHW_NCHW4, {1, 6, 4, 4}, "param().group > 0 | group must be positive, got 0",
             0},
            {Mode::NCHW4_NCHW, {1, 2, 4, 4, 4}, "{1,8,4,4}"},
            {Mode::NCHW4_NCHW, {1, 2, 4, 4, 4}, "{1,6,4,4}", 2, 6},
            {Mode::NCHW4_NCHW, {1, 2, 4, 4, 4}, "dst[1] % param().group == 0", 4, 6},
            {Mode::NCHW_NCHW4_WEIGHT, {2, 5, 6, 3, 3}, "{2,8,2,3,3,4}"},
            {Mode::NCHW_NCHW4_WEIGHT, {5, 6, 3, 3}, "{8,2,3,3,4}"},
            // another rank leaves the (here empty) shape passed in
            {Mode::NCHW_NCHW4_WEIGHT, {5, 6, 3}, "{}"},
            {static_cast<Mode>(27), {1, 6, 4, 4}, "0 | Invalid RelayoutFormat Mode"},
    };
    for (auto&& c : cases) {
        // Rows carry no name, so the mode number and source shape identify a failing one.
        EXPECT_EQ(c.result, deduce(param(c.mode, c.group, c.oc), f32(c.src)))
                << "mode " << static_cast<uint32_t>(c.mode) << " " << c.src.to_string();
    }
}

// A weight of another rank than 4 or 5 keeps the output shape passed in,
// with the deduced dtype, format and contiguous strides.
TEST_F(RelayoutFormatTest, WeightModeOfOtherRankKeepsTheShapePassedIn) {
    // Shape and dtype both differ from the Float32 source, so the expected text proves that each
    // was kept. The strides are rebuilt for {7,2} as 2 and 1.
    TensorLayout dst({7, 2}, dnn::dtype::Int8());
    dnn::RelayoutFormat::deduce_layout(param(Mode::NCHW_NCHW4_WEIGHT), *m_cpu.handle(),
                                       f32({5, 6, 3}), dst);
    EXPECT_EQ("{7(2),2(1) Int8}", dst.to_string());
}

TEST_F(RelayoutFormatTest, DtypeAndStrides) {
    // A dtype already set on the output wins over the Float32 source, while the shape is still
    // deduced: 6 channels become 2 blocks, with strides 1, 4, 16, 64 and 128.
    TensorLayout dst{dnn::dtype::Int8()};
    dnn::RelayoutFormat::deduce_layout(param(Mode::NCHW_NCHW4), *m_cpu.handle(), f32({1, 6, 4, 4}),
                                       dst);
    EXPECT_EQ("{1(128),2(64),4(16),4(4),4(1) Int8}", dst.to_string());
    // With no dtype set, the output takes the one of the source.
    TensorLayout fresh;
    dnn::RelayoutFormat::deduce_layout(param(Mode::NCHW_NCHW4), *m_cpu.handle(),
                                       f32({1, 6, 4, 4}), fresh);
    EXPECT_EQ(dnn::dtype::Float32(), fresh.dtype);
}

TEST_F(RelayoutFormatTest, Image2dFormats) {
    // a CPU handle answers alignment 1 and vendor 0
    struct Case {
        Mode mode;
        TensorShape src;
        // Expected axis of the output's image format, which depends on the mode. Group weights
        // have one more leading axis than dense ones, so theirs is 4 instead of 3.
        size_t axis;
        std::string shape;
    };
    // The plain dense image mode rounds 5 input channels up to 8 and keeps them on one axis,
    // giving {2,3,2,8,4}. The 4X4 variant splits 6 input channels into 2 blocks and a separate
    // axis of 4, giving {2,3,2,2,4,4}.
    const Case cases[] = {
            {Mode::NHWC_NHWCD4_IMAGE, {1, 8, 8, 8}, 2, "{1,8,2,8,4}"},
            {Mode::NCHW_NHWCD4_IMAGE, {1, 6, 5, 7}, 2, "{1,5,2,7,4}"},
            {Mode::NHWCD4_CONV_DENSE_WEIGHT_IMAGE, {8, 5, 3, 2}, 3, "{2,3,2,8,4}"},
            {Mode::NHWCD4_CONV_GROUP_WEIGHT_IMAGE, {2, 8, 4, 3, 2}, 4, "{2,2,3,2,4,4}"},
            {Mode::NHWCD4_CONV_CHAN_WEIGHT_IMAGE, {8, 1, 1, 3, 2}, 1, "{2,1,3,2,4}"},
            {Mode::NHWCD4_CONV_DENSE_WEIGHT_4X4_IMAGE, {8, 6, 3, 2}, 3, "{2,3,2,2,4,4}"},
            {Mode::NHWCD4_CONV_GROUP_WEIGHT_4X4_IMAGE, {2, 8, 8, 3, 2}, 4, "{2,2,3,2,2,4,4}"},
    };
    for (auto&& c : cases) {
        TensorLayout dst;
        // The naive handle is required here, because the CPU one refuses an image output.
        dnn::RelayoutFormat::deduce_layout(param(c.mode), *m_naive.handle(), f32(c.src), dst);
        EXPECT_EQ(c.shape, TensorShape(dst).to_string()) << static_cast<uint32_t>(c.mode);
        EXPECT_EQ(dnn::Image2DPack4TensorFormat::make(c.axis, 1, 0), dst.format)
                << static_cast<uint32_t>(c.mode);
        EXPECT_TRUE(dst.is_contiguous());
        // The same mode and source on the default CPU handle must fail, so each row covers both
        // outcomes.
        EXPECT_EQ(kOnlyNaive, deduce(param(c.mode), f32(c.src)))
                << static_cast<uint32_t>(c.mode);
    }
    // a layout failure comes before the handle refusal
    EXPECT_EQ("src[3] % 4 == 0", deduce(param(Mode::NHWC_NHWCD4_IMAGE), f32({1, 8, 8, 6})));
}

TEST_F(RelayoutFormatTest, SourceFormats) {
    TensorFormat image = dnn::Image2DPack4TensorFormat::make(2, 1, 0);
    // an image2d NHWCD4 input comes back as a default-format NCHW tensor
    TensorLayout img({2, 5, 2, 7, 4}, dnn::dtype::Float32());
    // The strides were laid out at construction under the default format, so they are rebuilt once
    // the image format is in place.
    img.format = image;
    img.init_contiguous_stride();
    TensorLayout nchw;
    // The CPU handle is enough because only the source is an image. Axes {2,5,2,7,4} read as N, H,
    // C/4, W and 4, so C is 2*4 = 8 and the result is {2,8,5,7}, with strides 7, 5*7=35 and
    // 8*35=280.
    dnn::RelayoutFormat::deduce_layout(param(Mode::NHWCD4_IMAGE_NCHW), *m_cpu.handle(), img,
                                       nchw);
    EXPECT_EQ("{2(280),8(35),5(7),7(1) Float32}", nchw.to_string());
    EXPECT_TRUE(nchw.format.is_default());
    TensorFormat dst;
    // The format step can be called without any layout and must agree with the result above.
    dnn::RelayoutFormat::deduce_format(param(Mode::NHWCD4_IMAGE_NCHW), *m_cpu.handle(), image,
                                       dst);
    EXPECT_TRUE(dst.is_default());
    EXPECT_EQ("src == Image2DPack4TensorFormat::make_raw(2, align, vendor_type) | invalid src "
              "format: expect=I2D{2,1} got=default{}",
              check_error([&] {
                  // A default-constructed TensorFormat is the default format, which an
                  // image-source mode rejects.
                  dnn::RelayoutFormat::deduce_format(param(Mode::NHWCD4_IMAGE_NCHW),
                                                     *m_cpu.handle(), TensorFormat(), dst);
              }));
    EXPECT_EQ("src == DefaultTensorFormat::make() | invalid src format: expect=default{} "
              "got=I2D{2,1}",
              check_error([&] {
                  // The reverse mismatch: the mode without IMAGE in its name accepts only a
                  // default-format source.
                  dnn::RelayoutFormat::deduce_format(param(Mode::NHWCD4_NCHW), *m_cpu.handle(),
                                                     image, dst);
              }));
    EXPECT_EQ("Invalid relayout format mode", check_error([&] {
                  // deduce_format rejects unknown modes itself, with a text different from the one
                  // deduce_layout gives for mode 27 in the Shapes table.
                  dnn::RelayoutFormat::deduce_format(param(static_cast<Mode>(30)),
                                                     *m_cpu.handle(), TensorFormat(), dst);
              }));
}

}  // namespace
