// The NEON affine warp's tiles spread over the threads of a dispatcher.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "arm_common/image.h"
#include "support/elemwise_tester.h"
#include "support/image_env.h"

namespace {

using namespace elemwise_test;
using BMode = dnn::param::WarpAffine::BorderMode;

std::string warp(dnn::Handle* h, Tensor& src, Tensor& mat, Tensor& dst, BMode bm) {
    dnn::arm_common::WarpAffineImpl opr(h);
    opr.param().format = dnn::param::WarpAffine::Format::NHWC;
    opr.param().border_mode = bm;
    opr.param().border_value = 40;
    return error_of([&] { opr.exec(src.ref(), mat.ref(), dst.ref(), {}); });
}

// Three images of several tiles each: three threads give one thread's bytes.
TEST(ArmWarpAffineThreads, TilesGiveOneThreadsBytes) {
    image_test::CpuEnv threads(3);
    DType u8 = dtype_of(DTypeEnum::Uint8);
    for (size_t c : {1, 2, 3}) {
        for (BMode bm : {BMode::REPLICATE, BMode::CONSTANT, BMode::TRANSPARENT}) {
            Tensor src({3, 37, 45, c}, u8), one({3, 70, 90, c}, u8), three({3, 70, 90, c}, u8);
            Tensor mat({3, 2, 3}, dtype_of(DTypeEnum::Float32));
            std::mt19937 rng{uint32_t(c)};
            for (auto& b : src.bytes) b = static_cast<unsigned char>(rng());
            for (size_t i = 0; i < 3; ++i) {
                const float m[6] = {0.5f + 0.2f * float(i), 0.1f, -3, -0.1f, 0.6f, 1};
                std::memcpy(&mat.at<float>(i * 6), m, sizeof(m));
            }
            ASSERT_EQ(warp(handle(), src, mat, one, bm), "");
            ASSERT_EQ(warp(threads.handle(), src, mat, three, bm), "");
            EXPECT_EQ(one.bytes, three.bytes) << c << " " << int(bm);
        }
    }
}

}  // namespace
