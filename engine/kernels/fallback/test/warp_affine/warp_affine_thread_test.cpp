// The portable affine warp's rows spread over the threads of a dispatcher.
#include <gtest/gtest.h>

#include <cstring>

#include "fallback/warp_affine.h"
#include "support/elemwise_tester.h"
#include "support/image_env.h"

namespace {

using namespace elemwise_test;
using dnn::fallback::WarpAffineImpl;
using IMode = dnn::param::WarpAffine::InterpolationMode;
using BMode = dnn::param::WarpAffine::BorderMode;

// Runs one NHWC warp on the handle it is given and returns the error text, empty on success. The
// handle is the only thing that differs between the two runs compared below. The border value of 9
// shows up in the CONSTANT cases.
std::string run(dnn::Handle* h, Tensor& src, Tensor& mat, Tensor& dst, BMode bm,
                IMode im = IMode::LINEAR) {
    WarpAffineImpl opr(h);
    opr.param().format = dnn::param::WarpAffine::Format::NHWC;
    opr.param().imode = im;
    opr.param().border_mode = bm;
    opr.param().border_value = 9;
    return error_of([&] { opr.exec(src.ref(), mat.ref(), dst.ref(), {}); });
}

// The rows of a batch spread over three threads give the bytes of one:
// both interpolations, four-channel NEAREST pictures included, bytes and
// floats.
TEST(FallbackWarpAffine, RowsOnThreads) {
    // Owns the three-thread dispatcher, so it has to outlive each run made on its handle; the
    // common handle() gives the reference.
    image_test::CpuEnv threads(3);
    for (DTypeEnum e : {DTypeEnum::Uint8, DTypeEnum::Float32}) {
        for (IMode im : {IMode::LINEAR, IMode::NEAREST}) {
            for (size_t c : {1, 3, 4}) {
                for (BMode bm : {BMode::REFLECT, BMode::CONSTANT}) {
                    DType dt = dtype_of(e);
                    Tensor src({3, 30, 40, c}, dt), one({3, 25, 33, c}, dt),
                            three({3, 25, 33, c}, dt);
                    Tensor mat({3, 2, 3}, dtype_of(DTypeEnum::Float32));
                    fill_random(src, uint32_t(c), 0, 255);
                    for (size_t i = 0; i < 3; ++i) {
                        // The horizontal scale is 0.8, 0.9 and 1.0 for the three images, so a row
                        // computed with another image's matrix would differ.
                        const float m[6] = {0.8f + 0.1f * float(i), 0.3f, -4, -0.2f, 1.1f, 2};
                        std::memcpy(&mat.at<float>(i * 6), m, sizeof(m));
                    }
                    ASSERT_EQ(run(handle(), src, mat, one, bm, im), "");
                    ASSERT_EQ(run(threads.handle(), src, mat, three, bm, im), "");
                    // Raw bytes are compared, so float results have to agree bit for bit: how the
                    // rows are divided must not change the arithmetic.
                    EXPECT_EQ(one.bytes, three.bytes) << c << " imode " << int(im);
                }
            }
        }
    }
}

}  // namespace
