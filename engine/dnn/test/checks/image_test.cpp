/*
 * Exercises the layout rules and argument checks of the image operators, and the way PowC picks
 * its exponent form, without running a real kernel. Layouts go into deduce_layout or check_exec,
 * and the deduced result or the text returned by check_error is compared with the expected one.
 * The colour conversion tests take the expected geometry from OpenCV and read warnings from a log
 * capture whose lines have to be cleared between modes. Expected error texts quote the failing
 * condition, so rewording a condition in the rules means changing the strings here too.
 */
#include "dnn/oprs/image.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "support/check_rules.h"
#include "support/error_text.h"
#include "support/fake_handle.h"

namespace {

using dnn::TensorLayout;
using dnn::TensorShape;
using dnn_test::check_error;
using dnn_test::f32;
using dnn_test::kNoError;
using dnn_test::u8;

// GoogleTest builds a new fixture object for each test, so m_log starts a new capture before the
// test body runs. The captured lines are reached through static functions, which is why the tests
// never name m_log.
class CvtColorTest : public ::testing::Test {
protected:
    static std::vector<std::string> warnings() {
        return dnn_test::LogCapture::texts(dnn::LogLevel::WARN);
    }

    // Sets nothing but the mode and starts from an empty destination, so what comes back is the
    // work of the rule alone. An unsupported source or mode surfaces as an error from
    // deduce_layout, which the Errors test catches around this call.
    static TensorLayout deduce(uint32_t mode, const TensorLayout& src) {
        dnn::param::CvtColor p;
        p.mode = mode;
        TensorLayout dst;
        dnn::CvtColor::deduce_layout(p, src, dst);
        return dst;
    }

private:
    dnn_test::LogCapture m_log;
};

// The YUV and packed-pixel modes have the geometry of the conversions with
// the same layouts in OpenCV: rows, columns and channels of the result.
TEST_F(CvtColorTest, GeometryAgreesWithOpenCV) {
    // ic is the channel count the source needs for this mode; the planar YUV modes take 1 because
    // all planes are stacked in one tall single-channel image.
    struct Case {
        uint32_t mode;
        int cv_code;
        int ic;
    };
    // Only sizes are compared, so a code matters here for its geometry and not for its colours:
    // NV21 and NV12 give the same result shape.
    const Case cases[] = {
            {0, cv::COLOR_RGB2GRAY, 3},        {8, cv::COLOR_BGR2GRAY, 3},
            {1, cv::COLOR_RGB2YUV, 3},         {2, cv::COLOR_YUV2RGB, 3},
            {7, cv::COLOR_RGB2BGR, 3},         {9, cv::COLOR_BGR2RGB, 3},
            {3, cv::COLOR_GRAY2RGB, 1},        {4, cv::COLOR_RGBA2RGB, 4},
            {5, cv::COLOR_RGBA2BGR, 4},        {6, cv::COLOR_RGBA2GRAY, 4},
            {10, cv::COLOR_YUV2GRAY_NV21, 1},  {13, cv::COLOR_YUV2GRAY_NV12, 1},
            {16, cv::COLOR_YUV2GRAY_YV12, 1},  {19, cv::COLOR_YUV2GRAY_IYUV, 1},
            {11, cv::COLOR_YUV2RGB_NV21, 1},   {12, cv::COLOR_YUV2BGR_NV21, 1},
            {14, cv::COLOR_YUV2RGB_NV12, 1},   {15, cv::COLOR_YUV2BGR_NV12, 1},
            {22, cv::COLOR_YUV2RGB_NV21, 1},   {23, cv::COLOR_YUV2BGR_NV21, 1},
            {24, cv::COLOR_YUV2RGB_NV12, 1},   {25, cv::COLOR_YUV2BGR_NV12, 1},
            {26, cv::COLOR_YUV2RGB_NV21, 1},   {27, cv::COLOR_YUV2BGR_NV12, 1},
            {17, cv::COLOR_YUV2RGB_YV12, 1},   {18, cv::COLOR_YUV2BGR_YV12, 1},
            {20, cv::COLOR_YUV2RGB_IYUV, 1},   {21, cv::COLOR_YUV2BGR_IYUV, 1},
            {28, cv::COLOR_YUV2RGB_YV12, 1},   {29, cv::COLOR_YUV2BGR_YV12, 1},
            {30, cv::COLOR_YUV2RGB_IYUV, 1},   {31, cv::COLOR_YUV2BGR_IYUV, 1},
    };
    // Pairs are rows, then columns. The rows are multiples of 6 and the columns even, so one list
    // satisfies both the "ih % 3" and the "ih % 6" modes. A YUV source of 6x4 holds 4 luma rows
    // and 2 rows of chroma, so its RGB result is 4x4x3.
    const std::pair<int, int> sizes[] = {{6, 4}, {12, 2}, {18, 10}, {24, 16}};
    for (auto&& c : cases) {
        for (auto&& hw : sizes) {
            cv::Mat src(hw.first, hw.second, CV_8UC(c.ic), cv::Scalar::all(0)), dst;
            cv::cvtColor(src, dst, c.cv_code);
            // cv::Mat has no batch axis here, so the 2 in front is added by hand on both sides and
            // must pass through the rule unchanged.
            TensorLayout got = deduce(
                    c.mode, u8({2, size_t(hw.first), size_t(hw.second), size_t(c.ic)}));
            TensorShape want{2, size_t(dst.rows), size_t(dst.cols), size_t(dst.channels())};
            EXPECT_EQ(want.to_string(), TensorShape(got).to_string())
                    << "mode " << c.mode << " src " << hw.first << "x" << hw.second;
            EXPECT_EQ(dnn::dtype::Uint8(), got.dtype);
        }
    }
}

TEST_F(CvtColorTest, DeprecatedModesWarn) {
    const uint32_t deprecated[] = {11, 12, 14, 15, 17, 18, 20, 21};
    for (uint32_t mode : deprecated) {
        // Without this the warning of the previous mode would still be counted and the check for
        // exactly one would fail.
        dnn_test::LogCapture::lines().clear();
        // 12 rows and 4 columns fit all the listed modes: 12 divides by 3 and by 6, and 4 is even.
        deduce(mode, u8({1, 12, 4, 1}));
        ASSERT_EQ(1u, warnings().size()) << mode;
        EXPECT_EQ("Deprecated mode for cvtcolor, you should refer to the wiki for detail usage",
                  warnings()[0]);
    }
    dnn_test::LogCapture::lines().clear();
    // Mode 22 takes the same single-channel source as the deprecated modes, which shows that the
    // warning depends on the mode and not on the input.
    deduce(22, u8({1, 12, 4, 1}));
    deduce(0, u8({1, 12, 4, 3}));
    EXPECT_TRUE(warnings().empty());
}

TEST_F(CvtColorTest, Errors) {
    struct Case {
        uint32_t mode;
        TensorShape src;
        std::string error;
    };
    // Sizes are picked to break one condition: 5 % 3 is 2, a width of 3 is odd, and 9 rows pass "%
    // 3" but leave 3 for "% 6", so mode 17 must use the stricter rule. Mode 32 lies just past the
    // highest mode tested above. Two channels fail the general source check, whose text also
    // prints each size with its stride in brackets: 48 is 6 * 4 * 2.
    const Case cases[] = {
            {11, {1, 6, 4, 1}, kNoError},
            {11, {1, 5, 4, 1}, "ic == 1 && ih % 3 == 0 && iw % 2 == 0"},
            {22, {1, 6, 3, 1}, "ic == 1 && ih % 3 == 0 && iw % 2 == 0"},
            {17, {1, 9, 4, 1}, "ic == 1 && ih % 6 == 0 && iw % 2 == 0"},
            {0, {1, 6, 4, 1}, "ic == 3"},
            {3, {1, 6, 4, 3}, "ic == 1"},
            {6, {1, 6, 4, 3}, "ic == 4"},
            {32, {1, 6, 4, 3}, "Can not find property cvt_color operator."},
            {0, {1, 6, 4, 2},
             "src.ndim == 4_z && (src.shape[3] == 1_z || src.shape[3] == 3_z || src.shape[3] == "
             "4_z) | src={1(48),6(8),4(2),2(1) Uint8}"},
    };
    for (auto&& c : cases) {
        EXPECT_EQ(c.error, check_error([&] { deduce(c.mode, u8(c.src)); })) << c.mode;
    }
}

class StubCvtColor final : public dnn::CvtColor {
public:
    explicit StubCvtColor(dnn::Handle* handle) : CvtColor(handle) {}
    void exec(const dnn::TensorRef&, const dnn::TensorRef&, const dnn::Workspace&) override {}
    // A fixed size independent of the layouts gives CheckExec an exact limit to probe, with 8
    // bytes accepted and 7 refused.
    size_t get_workspace_in_bytes(const TensorLayout&, const TensorLayout&) override {
        return 8;
    }
};

TEST_F(CvtColorTest, CheckExec) {
    dnn_test::CpuEnv env;
    StubCvtColor opr(env.handle());
    // check_exec deduces the expected destination from the operator's own parameter, so the mode
    // has to be set first. With 22, a source of 6 rows gives 4 rows of 3 channels.
    opr.param().mode = 22;
    opr.check_exec(u8({1, 6, 4, 1}), u8({1, 4, 4, 3}), 8);
    EXPECT_EQ("src.dtype == dst.dtype | src is Uint8, dst is Float32.",
              check_error([&] { opr.check_exec(u8({1, 6, 4, 1}), f32({1, 4, 4, 3}), 8); }));
    EXPECT_EQ("dst_expected.eq_shape(dst) | dst_expected is {1(48),4(12),4(3),3(1) Uint8}, dst "
              "is {1(36),4(9),3(3),3(1) Uint8}.",
              check_error([&] { opr.check_exec(u8({1, 6, 4, 1}), u8({1, 4, 3, 3}), 8); }));
    // Each row holds 4 bytes but starts 8 after the previous one; the contiguous strides would be
    // 24, 4, 1, 1. Shape and dtype are valid, so the gap is the sole reason for refusal.
    TensorLayout strided({1, 6, 4, 1}, {48, 8, 1, 1}, dnn::dtype::Uint8());
    EXPECT_EQ("(src).is_contiguous() | src is {1(48),6(8),4(1),1(1) Uint8}.",
              check_error([&] { opr.check_exec(strided, u8({1, 4, 4, 3}), 8); }));
    EXPECT_EQ("workspace_in_bytes >= required_workspace_in_bytes",
              check_error([&] { opr.check_exec(u8({1, 6, 4, 1}), u8({1, 4, 4, 3}), 7); }));
}

TEST(RotateFlipTest, DeduceAndCheck) {
    TensorLayout dst;
    // Rotation swaps height and width while a flip keeps them. Both write into the same dst, so
    // the second result also shows that the earlier layout is replaced.
    dnn::Rotate::deduce_layout(u8({1, 480, 640, 3}), dst);
    EXPECT_EQ("{1,640,480,3}", TensorShape(dst).to_string());
    dnn::Flip::deduce_layout(u8({1, 480, 640, 3}), dst);
    EXPECT_EQ("{1,480,640,3}", TensorShape(dst).to_string());

    // One text serves both operators because they state the same condition. Unlike the CvtColor
    // source check, it does not admit 4 channels.
    const std::string bad_src =
            "src.ndim == 4_z && (src.shape[3] == 1_z || src.shape[3] == 3_z) | "
            "src={1(16),2(8),4(2),2(1) Uint8}";
    EXPECT_EQ(bad_src, check_error([&] { dnn::Rotate::deduce_layout(u8({1, 2, 4, 2}), dst); }));
    EXPECT_EQ(bad_src, check_error([&] { dnn::Flip::deduce_layout(u8({1, 2, 4, 2}), dst); }));

    // strides are not compared, only the shape
    dnn::Rotate::check_exec(u8({1, 2, 4, 1}), TensorLayout({1, 4, 2, 1}, {100, 20, 1, 1},
                                                           dnn::dtype::Uint8()));
    EXPECT_EQ("src.dtype == dst.dtype | src is Uint8, dst is Float32.", check_error([&] {
                  dnn::Rotate::check_exec(u8({1, 2, 4, 1}), f32({1, 4, 2, 1}));
              }));
    // The source shape is handed over as the destination: 2x4 must become 4x2 for Rotate, and the
    // Flip case below makes the opposite mistake.
    EXPECT_EQ("dst_expected.eq_shape(dst) | dst_expected is {1(8),4(2),2(1),1(1) Uint8}, dst is "
              "{1(8),2(4),4(1),1(1) Uint8}.",
              check_error([&] { dnn::Rotate::check_exec(u8({1, 2, 4, 1}), u8({1, 2, 4, 1})); }));
    EXPECT_EQ("dst_expected.eq_shape(dst) | dst_expected is {1(8),2(4),4(1),1(1) Uint8}, dst is "
              "{1(8),4(2),2(1),1(1) Uint8}.",
              check_error([&] { dnn::Flip::check_exec(u8({1, 2, 4, 1}), u8({1, 4, 2, 1})); }));
}

TEST(RemapTest, DeduceLayout) {
    dnn::param::Remap p;
    TensorLayout dst;
    p.format = dnn::param::Remap::Format::NCHW;
    // Batch and channels come from the source, height and width from the map: {2,3,10,12} with a
    // 5x7 map gives {2,3,5,7}. The trailing 2 of the map does not appear in the result.
    dnn::Remap::deduce_layout(p, f32({2, 3, 10, 12}), f32({2, 5, 7, 2}), dst);
    EXPECT_EQ("{2,3,5,7}", TensorShape(dst).to_string());
    p.format = dnn::param::Remap::Format::NHWC;
    dnn::Remap::deduce_layout(p, u8({2, 10, 12, 3}), f32({2, 5, 7, 2}), dst);
    EXPECT_EQ("{2,5,7,3}", TensorShape(dst).to_string());
    EXPECT_EQ(dnn::dtype::Uint8(), dst.dtype);
    // A format value of 2 ends in the NCHW check, so that is the condition the error quotes.
    p.format = static_cast<dnn::param::Remap::Format>(2);
    EXPECT_EQ("param().format == param::Remap::Format::NCHW", check_error([&] {
                  dnn::Remap::deduce_layout(p, f32({2, 3, 10, 12}), f32({2, 5, 7, 2}), dst);
              }));
}

class RecordingPowC final : public dnn::PowC {
public:
    explicit RecordingPowC(dnn::Handle* handle) : PowC(handle) {}
    bool got_int = false, got_float = false;
    int int_exp = 0;
    float float_exp = 0;

protected:
    // The pointers tell which form was chosen, a null one meaning that form is not in use. The
    // values are copied during the call, and a field whose pointer is null keeps its value from an
    // earlier call.
    void do_exec(const dnn::TensorRef&, const dnn::TensorRef&, const float* exp_f,
                 const int* exp_i) override {
        got_float = exp_f != nullptr;
        got_int = exp_i != nullptr;
        if (exp_f) float_exp = *exp_f;
        if (exp_i) int_exp = *exp_i;
    }
};

TEST(PowCTest, ExponentForm) {
    dnn_test::CpuEnv env;
    RecordingPowC opr(env.handle());
    struct Case {
        float exp;
        bool is_int;
        int int_exp;
    };
    // Values close to an integer take the integer form: 1e-8f counts as 0, and 3.0000001f already
    // rounds to 3 as a float. 1e30f has no fractional part but does not fit an int, so it stays a
    // float. int_exp is ignored where is_int is false.
    const Case cases[] = {
            {2.f, true, 2},     {2.5f, false, 0},   {1e-8f, true, 0},     {-3.f, true, -3},
            {-2.5f, false, 0},  {3.0000001f, true, 3}, {1e30f, false, 0}, {-0.f, true, 0},
    };
    // A null pointer is enough because do_exec reads nothing but the exponent.
    dnn::TensorRef t(nullptr, f32({3, 4}));
    for (auto&& c : cases) {
        opr.param().exp = c.exp;
        opr.exec(t, t);
        EXPECT_EQ(c.is_int, opr.got_int) << c.exp;
        // Together with the line above this demands exactly one of the two forms, never both or
        // neither.
        EXPECT_NE(c.is_int, opr.got_float) << c.exp;
        if (c.is_int) {
            EXPECT_EQ(c.int_exp, opr.int_exp) << c.exp;
        } else {
            EXPECT_EQ(c.exp, opr.float_exp) << c.exp;
        }
    }
    // Source and destination agree in dtype and shape here, so the failure comes from the
    // category: integer tensors are refused. The next case has matching floats with 12 elements
    // each but different shapes.
    EXPECT_EQ("src.layout.dtype == dst.layout.dtype && src.layout.dtype.category() == "
              "DTypeCategory::FLOAT && src.layout.eq_shape(dst.layout) | invalid layout: "
              "{3(4),4(1) Int32} vs {3(4),4(1) Int32}",
              check_error([&] {
                  dnn::TensorRef i(nullptr, TensorLayout({3, 4}, dnn::dtype::Int32()));
                  opr.exec(i, i);
              }));
    EXPECT_EQ("src.layout.dtype == dst.layout.dtype && src.layout.dtype.category() == "
              "DTypeCategory::FLOAT && src.layout.eq_shape(dst.layout) | invalid layout: "
              "{3(4),4(1) Float32} vs {4(3),3(1) Float32}",
              check_error([&] { opr.exec(t, dnn::TensorRef(nullptr, f32({4, 3}))); }));
}

}  // namespace
