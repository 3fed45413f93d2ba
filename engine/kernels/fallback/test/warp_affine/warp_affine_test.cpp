// Portable affine warp: the layout checks in order and the messages of the
// paths this build leaves out.
#include <gtest/gtest.h>

#include "fallback/warp_affine.h"
#include "support/elemwise_tester.h"

namespace {

using namespace elemwise_test;
using dnn::fallback::WarpAffineImpl;
using Format = dnn::param::WarpAffine::Format;
using IMode = dnn::param::WarpAffine::InterpolationMode;
using BMode = dnn::param::WarpAffine::BorderMode;

TEST(FallbackWarpAffine, Checks) {
    DType f32 = dtype_of(DTypeEnum::Float32), i32 = dtype_of(DTypeEnum::Int32);
    struct Case {
        TensorShape s, m, d;
        DType sd;
        Format f;
        IMode im;
        BMode bm;
        const char* want;
    };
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
            {{1, 8, 8, 1}, {1, 2, 3}, {1, 8, 8, 1}, f32, Format::NHWC, IMode::LINEAR,
             BMode::TRANSPARENT, "not supported in this build"},
            {{1, 1, 8, 8}, {1, 2, 3}, {1, 1, 8, 8}, i32, Format::NCHW, IMode::LINEAR,
             BMode::REPLICATE, "WarpAffine NCHW input dtype should be"},
            {{1, 8, 8, 8}, {1, 2, 3}, {1, 8, 8, 8}, i32, Format::NHWC, IMode::LINEAR,
             BMode::REPLICATE, "Unsupported input DType in WarpAffine: Int32"},
            {{1, 8, 8, 8}, {1, 2, 3}, {1, 8, 8, 8}, i32, Format::NHWC, IMode::CUBIC,
             BMode::REPLICATE, "warp::is_dnn_available"},
    };
    for (const Case& c : cases) {
        Tensor src(c.s, c.sd), mat(c.m, f32), dst(c.d, c.sd);
        WarpAffineImpl opr(handle());
        opr.param().format = c.f;
        opr.param().imode = c.im;
        opr.param().border_mode = c.bm;
        std::string err = error_of([&] { opr.exec(src.ref(), mat.ref(), dst.ref(), {}); });
        EXPECT_NE(err.find(c.want), std::string::npos) << err;
        EXPECT_TRUE(untouched(dst)) << c.want;
    }
}

TEST(FallbackWarpAffine, LayoutsMessage) {
    Tensor src({1, 8, 8, 1}, dtype_of(DTypeEnum::Float32)), mat({1, 3, 3},
                                                                 dtype_of(DTypeEnum::Float32));
    WarpAffineImpl opr(handle());
    std::string err = error_of([&] { opr.exec(src.ref(), mat.ref(), src.ref(), {}); });
    EXPECT_NE(err.find("extra message: src=" + src.layout.to_string() + ", mat=" +
                       mat.layout.to_string() + ", dst=" + src.layout.to_string()),
              std::string::npos)
            << err;
}

}  // namespace
