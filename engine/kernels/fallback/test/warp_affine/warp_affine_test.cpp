// Portable affine warp: the layout checks in order, the messages of the
// paths this build leaves out, and the NHWC image computation against
// OpenCV.
#include <gtest/gtest.h>

#include "fallback/warp_affine.h"
#include "support/elemwise_tester.h"
#include "support/image_env.h"
#include "support/warp_affine_oracle.h"

namespace {

using namespace elemwise_test;
using dnn::fallback::WarpAffineImpl;
using Format = dnn::param::WarpAffine::Format;
using IMode = dnn::param::WarpAffine::InterpolationMode;
using BMode = dnn::param::WarpAffine::BorderMode;

TEST(FallbackWarpAffine, Checks) {
    DType f32 = dtype_of(DTypeEnum::Float32), i32 = dtype_of(DTypeEnum::Int32);
    // One type serves both source and destination, and want is a fragment of the expected message.
    // The matrix is Float32 in every row.
    struct Case {
        TensorShape s, m, d;
        DType sd;
        Format f;
        IMode im;
        BMode bm;
        const char* want;
    };
    // Some rows fix which check wins when several could fail. An Int32 NHWC image of eight
    // channels reports its type under LINEAR but warp::is_dnn_available under CUBIC, so for CUBIC
    // the availability check comes before the type message. Likewise CUBIC with one channel passes
    // that check and is refused by name, while with four channels it does not get that far.
    const Case cases[] = {
            {{1, 8, 8, 1}, {1, 3, 3}, {1, 8, 8, 1}, f32, Format::NHWC, IMode::LINEAR,
             BMode::REPLICATE, "mat.shape[1] == 2_z"},
            {{1, 8, 8, 1}, {1, 2, 3}, {1, 8, 8, 1}, f32, Format::NHWC, IMode::AREA,
             BMode::REPLICATE, "param().imode != param::WarpPerspective::InterpolationMode::AREA"},
            {{1, 1, 8, 8}, {1, 2, 3}, {1, 1, 8, 8}, f32, Format::NCHW, IMode::CUBIC,
             BMode::REPLICATE, "param().imode == param::WarpPerspective::InterpolationMode::LINEAR"},
            {{1, 1, 8, 8}, {1, 2, 3}, {1, 1, 8, 8}, f32, Format::NCHW, IMode::LINEAR,
             BMode::TRANSPARENT,
             "param().border_mode != param::WarpPerspective::BorderMode::TRANSPARENT"},
            {{1, 8, 8, 1}, {1, 2, 3}, {1, 8, 8, 1}, f32, Format::NHWC, IMode::CUBIC,
             BMode::REPLICATE, "the CUBIC WarpAffine is not supported in this build"},
            {{1, 8, 8, 3}, {1, 2, 3}, {1, 8, 8, 3}, f32, Format::NHWC, IMode::LANCZOS4,
             BMode::REPLICATE, "the LANCZOS4 WarpAffine is not supported in this build"},
            {{1, 8, 8, 2}, {1, 2, 3}, {1, 8, 8, 2}, f32, Format::NHWC, IMode::LINEAR,
             BMode::ISOLATED, "unsupport border mode for cv"},
            // NEAREST samples pictures of up to four channels; CUBIC stays with 1 to 3
            {{1, 8, 8, 5}, {1, 2, 3}, {1, 8, 8, 5}, f32, Format::NHWC, IMode::NEAREST,
             BMode::REPLICATE, "warp::is_dnn_available"},
            {{1, 8, 8, 4}, {1, 2, 3}, {1, 8, 8, 4}, f32, Format::NHWC, IMode::CUBIC,
             BMode::REPLICATE, "warp::is_dnn_available"},
            {{1, 1, 8, 8}, {1, 2, 3}, {1, 1, 8, 8}, f32, Format::NCHW, IMode::LINEAR,
             BMode::REPLICATE, "the portable WarpAffine is not supported in this build"},
            // an empty source has nothing to sample for a non-empty image
            {{1, 0, 8, 3}, {1, 2, 3}, {1, 8, 8, 3}, f32, Format::NHWC, IMode::LINEAR,
             BMode::CONSTANT, "src has no elements"},
            {{1, 1, 8, 8}, {1, 2, 3}, {1, 1, 8, 8}, i32, Format::NCHW, IMode::LINEAR,
             BMode::REPLICATE, "WarpAffine NCHW input dtype should be"},
            {{1, 8, 8, 8}, {1, 2, 3}, {1, 8, 8, 8}, i32, Format::NHWC, IMode::LINEAR,
             BMode::REPLICATE, "Unsupported input DType in WarpAffine: Int32"},
            {{1, 8, 8, 8}, {1, 2, 3}, {1, 8, 8, 8}, i32, Format::NHWC, IMode::CUBIC,
             BMode::REPLICATE, "warp::is_dnn_available"},
    };
    for (const Case& c : cases) {
        Tensor src(c.s, c.sd), mat(c.m, f32), dst(c.d, c.sd);
        // A new operator for each row keeps the parameters of one case from reaching the next.
        WarpAffineImpl opr(handle());
        opr.param().format = c.f;
        opr.param().imode = c.im;
        opr.param().border_mode = c.bm;
        std::string err = error_of([&] { opr.exec(src.ref(), mat.ref(), dst.ref(), {}); });
        EXPECT_NE(err.find(c.want), std::string::npos) << err;
        // A refusal has to come before the first write, whichever check raises it.
        EXPECT_TRUE(untouched(dst)) << c.want;
    }
}

TEST(FallbackWarpAffine, LayoutsMessage) {
    // The 3 x 3 matrix is wrong on purpose, as in the first row of Checks, because the layouts are
    // only printed when a check fails.
    Tensor src({1, 8, 8, 1}, dtype_of(DTypeEnum::Float32)), mat({1, 3, 3},
                                                                 dtype_of(DTypeEnum::Float32));
    WarpAffineImpl opr(handle());
    // The source also stands in for the destination, so the same layout text is expected for both.
    // The call fails before either role matters.
    std::string err = error_of([&] { opr.exec(src.ref(), mat.ref(), src.ref(), {}); });
    EXPECT_NE(err.find("extra message: src=" + src.layout.to_string() + ", mat=" +
                       mat.layout.to_string() + ", dst=" + src.layout.to_string()),
              std::string::npos)
            << err;
}

// Runs one NHWC warp on the given handle and returns the error text, empty on success. The format
// is fixed because the NCHW computation is refused in this build, as Checks shows. All parameters
// are set before exec, and bv matters only where the border mode uses a constant.
std::string run_portable(dnn::Handle* h, Tensor& src, Tensor& mat, Tensor& dst, IMode im,
                         BMode bm, float bv) {
    WarpAffineImpl opr(h);
    opr.param().format = Format::NHWC;
    opr.param().imode = im;
    opr.param().border_mode = bm;
    opr.param().border_value = bv;
    return error_of([&] { opr.exec(src.ref(), mat.ref(), dst.ref(), {}); });
}

// Uint8 and Float32, 1 to 4 channels, NEAREST and LINEAR, every border mode
// but ISOLATED.
TEST(FallbackWarpAffine, MatchesOpenCV) {
    const std::vector<image_test::WarpShape> shapes = {
            {13, 17, 9, 23}, {40, 7, 21, 30}, {1, 1, 5, 5}, {2, 30, 3, 7}};
    // Adapts run_portable to the callback that the grid checker expects, filling in the test's
    // common handle.
    auto run = [](Tensor& s, Tensor& m, Tensor& d, IMode im, BMode bm, float bv) {
        return run_portable(handle(), s, m, d, im, bm, bv);
    };
    // Each element type gets its own digest, filled while its grid runs and compared with a pinned
    // value afterwards. That is a second guard next to the OpenCV comparison: it notices a change
    // of results even where that comparison would accept it. Changing the shapes or the channel
    // list changes what is digested, so the constants belong to exactly these inputs.
    image_test::ByteDigest u8, f32;
    image_test::check_warp_affine_grid<uint8_t>(run, shapes, {1, 2, 3, 4}, u8);
    image_test::check_warp_affine_grid<float>(run, shapes, {1, 2, 3, 4}, f32);
    EXPECT_EQ(u8.value(), 0x0252bd91e425437full) << std::hex << u8.value();
    EXPECT_EQ(f32.value(), 0x5bb588eacea315f3ull) << std::hex << f32.value();
}

// More channels than a pixel of the built image kinds (a segmentation map
// of several classes): every channel of a CONSTANT tap outside the source
// takes the border value.
TEST(FallbackWarpAffine, ManyChannelsMatchOpenCV) {
    const std::vector<image_test::WarpShape> shapes = {{9, 11, 7, 8}, {1, 2, 3, 5}};
    auto run = [](Tensor& s, Tensor& m, Tensor& d, IMode im, BMode bm, float bv) {
        return run_portable(handle(), s, m, d, im, bm, bv);
    };
    image_test::ByteDigest u8, f32;
    // Five and eight both exceed the four channels covered by MatchesOpenCV, and five is odd, so
    // it does not split into pairs or groups of four.
    image_test::check_warp_affine_grid<uint8_t>(run, shapes, {5, 8}, u8);
    image_test::check_warp_affine_grid<float>(run, shapes, {5, 8}, f32);
    EXPECT_EQ(u8.value(), 0xd16fc1a5fd2cc1a2ull) << std::hex << u8.value();
    EXPECT_EQ(f32.value(), 0x8477c6eb9901605dull) << std::hex << f32.value();
}

// Rows of a larger image on both sides: the same bytes as packed images,
// and the padding between destination rows untouched.
TEST(FallbackWarpAffine, PaddedRowsAndBatch) {
    DType u8 = dtype_of(DTypeEnum::Uint8);
    const size_t n = 2, ih = 9, iw = 11, oh = 7, ow = 13, c = 3;
    Tensor packed_src({n, ih, iw, c}, u8), packed_dst({n, oh, ow, c}, u8);
    // A source row holds 11 * 3 = 33 bytes but starts 40 after the previous one, and the images
    // lie 9 * 40 + 5 = 365 apart. The extra 5 matter: code that derives the image step from rows
    // times row stride would read the second image from the wrong place. The destination does the
    // same with 50 and 2.
    Tensor src({n, ih, iw, c}, {ptrdiff_t(ih * 40 + 5), 40, 3, 1}, u8);
    Tensor dst({n, oh, ow, c}, {ptrdiff_t(oh * 50 + 2), 50, 3, 1}, u8);
    Tensor mat({n, 2, 3}, dtype_of(DTypeEnum::Float32));
    fill_random(packed_src, 5, 0, 255);
    // at takes the logical element number and applies the strides, so both tensors hold the same
    // picture although their bytes lie differently.
    for (size_t k = 0; k < packed_src.elems(); ++k) src.at<uint8_t>(k) = packed_src.at<uint8_t>(k);
    // Two 2 x 3 matrices, one per image of the batch; they differ, so using the first for both
    // images would show.
    const float m[12] = {0.9f, 0.2f, -1, -0.1f, 1.1f, 0.5f, 1.2f, 0, -2, 0, 0.8f, 1};
    std::memcpy(mat.bytes.data(), m, sizeof(m));
    // The packed run comes first and serves as the reference for the padded one.
    ASSERT_EQ(run_portable(handle(), packed_src, mat, packed_dst, IMode::LINEAR, BMode::REFLECT, 0),
              "");
    ASSERT_EQ(run_portable(handle(), src, mat, dst, IMode::LINEAR, BMode::REFLECT, 0), "");
    for (size_t k = 0; k < packed_dst.elems(); ++k)
        ASSERT_EQ(dst.at<uint8_t>(k), packed_dst.at<uint8_t>(k)) << k;
    // Checks bytes 39 to 49 of each row of the first image except its last, where 39 = 13 * 3 is
    // the end of the pixels. They must still hold the fill value the tensor started with, which a
    // row written too wide would destroy.
    for (size_t y = 0; y + 1 < oh; ++y)
        for (size_t x = ow * c; x < 50; ++x) ASSERT_EQ(dst.bytes[y * 50 + x], kSentinel) << y;
}

// Singular and large maps, every border, against OpenCV: NEAREST of one to
// four channels and LINEAR, Uint8 and Float32.
TEST(FallbackWarpAffine, SingularAndLargeMapsMatchOpenCV) {
    const std::vector<image_test::WarpShape> shapes = {
            {13, 17, 9, 23}, {1, 1, 5, 5}, {40, 7, 21, 30}};
    auto run = [](Tensor& s, Tensor& m, Tensor& d, IMode im, BMode bm, float bv) {
        return run_portable(handle(), s, m, d, im, bm, bv);
    };
    image_test::ByteDigest u8, f32;
    // The extra argument replaces the checker's usual matrices with the singular and large ones.
    // Their source coordinates can lie far outside the picture, so the border rule and the
    // conversion of coordinates to integers decide most of the outcome.
    image_test::check_warp_affine_grid<uint8_t>(run, shapes, {1, 3, 4}, u8,
                                                image_test::warp_edge_matrices);
    image_test::check_warp_affine_grid<float>(run, shapes, {1, 4}, f32,
                                              image_test::warp_edge_matrices);
    // These digests belong to the edge matrices and to the channel lists above, which differ
    // between the two element types.
    EXPECT_EQ(u8.value(), 0x548e9659043b894bull) << std::hex << u8.value();
    EXPECT_EQ(f32.value(), 0xada289bb3a3bb9ccull) << std::hex << f32.value();
}

}  // namespace
