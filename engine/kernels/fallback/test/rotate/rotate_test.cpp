// Portable rotation: both directions against an index reference, every
// dtype and channel count, odd sizes, strided operands, sentinel-filled
// outputs, and the checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/cpu_op_env.h"
#include "support/deferred_env.h"
#include "dnn/errors.h"
#include "dnn/handle.h"
#include "fallback/rotate.h"

namespace {

using dnn::DType;
using dnn::TensorLayout;

using fallback_test::error_of;
using fallback_test::handle;

// dst is W x H; clockwise dst (i, j) reads src (H - 1 - j, i), anticlockwise
// src (j, W - 1 - i).
template <typename T>
void check_rotate(DType dt, size_t N, size_t H, size_t W, size_t C) {
    // The seed comes from the shape, so a failing case repeats with the same data.
    std::mt19937 rng(static_cast<uint32_t>(N * 1000 + H * 100 + W * 10 + C));
    size_t total = N * H * W * C;
    std::vector<T> src(total);
    // Values stay below 200, so they fit a byte and never equal the filler 231 used for dst.
    for (auto& v : src) v = static_cast<T>(rng() % 200);
    TensorLayout sl({N, H, W, C}, dt), dl({N, W, H, C}, dt);
    for (bool cw : {true, false}) {
        // A new buffer for each direction keeps the first result from hiding a missing write in
        // the second. The four extra elements guard the end.
        std::vector<T> dst(total + 4, static_cast<T>(231));
        dnn::fallback::RotateImpl opr(handle());
        opr.param().clockwise = cw;
        ASSERT_EQ(error_of([&] { opr.exec({src.data(), sl}, {dst.data(), dl}, {}); }), "");
        for (size_t n = 0; n < N; ++n)
            for (size_t i = 0; i < W; ++i)
                for (size_t j = 0; j < H; ++j)
                    for (size_t c = 0; c < C; ++c) {
                        // Clockwise, the left column read upwards becomes the top row;
                        // anticlockwise, the right column read downwards does. For a source of 2
                        // rows and 3 columns, dst (0, 0) reads src (1, 0) when clockwise and src
                        // (0, 2) otherwise.
                        size_t sr = cw ? H - 1 - j : j, sc = cw ? i : W - 1 - i;
                        ASSERT_EQ(dst[((n * W + i) * H + j) * C + c],
                                  src[((n * H + sr) * W + sc) * C + c])
                                << cw << " " << n << "," << i << "," << j << "," << c;
                    }
        for (size_t i = total; i < total + 4; ++i) EXPECT_EQ(dst[i], static_cast<T>(231));
    }
}

// Includes a single pixel, a single line and a square. The square matters because its output has
// the same shape as its input, so a wrong direction or a plain copy shows in the values alone.
TEST(FallbackRotate, BothDirectionsMatchReference) {
    for (size_t C : {size_t(1), size_t(3)}) {
        check_rotate<uint8_t>(dnn::dtype::Uint8(), 2, 3, 5, C);
        check_rotate<float>(dnn::dtype::Float32(), 1, 7, 4, C);
        check_rotate<int32_t>(dnn::dtype::Int32(), 3, 1, 1, C);
        check_rotate<int32_t>(dnn::dtype::Int32(), 1, 1, 9, C);
        check_rotate<uint8_t>(dnn::dtype::Uint8(), 1, 5, 5, C);
    }
}

// The answers are written out by hand, so they check the index formula of check_rotate
// independently.
TEST(FallbackRotate, SmallClockwiseExample) {
    // 2 x 3 image  1 2 3 / 4 5 6
    uint8_t src[] = {1, 2, 3, 4, 5, 6};
    uint8_t dst[6] = {};
    DType u8 = dnn::dtype::Uint8();
    dnn::fallback::RotateImpl opr(handle());
    opr.param().clockwise = true;
    opr.exec({src, TensorLayout({1, 2, 3, 1}, u8)}, {dst, TensorLayout({1, 3, 2, 1}, u8)}, {});
    // Read as 3 rows of 2: 4 1, 5 2, 6 3.
    const uint8_t cw[] = {4, 1, 5, 2, 6, 3};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(dst[i], cw[i]) << i;
    // The same operator is used again, so exec has to read the direction on each call and not keep
    // the first one.
    opr.param().clockwise = false;
    opr.exec({src, TensorLayout({1, 2, 3, 1}, u8)}, {dst, TensorLayout({1, 3, 2, 1}, u8)}, {});
    const uint8_t acw[] = {3, 6, 2, 5, 1, 4};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(dst[i], acw[i]) << i;
}

TEST(FallbackRotate, StridedOperandsUseTheirOwnStrides) {
    DType u8 = dnn::dtype::Uint8();
    // two 2 x 3 images of 3 channels, source batch padded to 32 bytes,
    // destination rows padded to 8 bytes
    std::vector<uint8_t> src(64, 0);
    // Image 0 holds 1 to 18 and image 1 holds 51 to 68, while the gap between them stays 0, so a
    // read with the wrong batch step gives a value that belongs to neither place.
    for (size_t n = 0; n < 2; ++n)
        for (size_t i = 0; i < 18; ++i) src[n * 32 + i] = static_cast<uint8_t>(n * 50 + i + 1);
    std::vector<uint8_t> dst(2 * 3 * 8, 0xEE);
    // A source image takes 2 * 9 = 18 of its 32 bytes. A destination row takes 2 * 3 = 6 of its 8,
    // and three such rows make the batch step of 24.
    TensorLayout sl({2, 2, 3, 3}, {32, 9, 3, 1}, u8), dl({2, 3, 2, 3}, {24, 8, 3, 1}, u8);
    dnn::fallback::RotateImpl opr(handle());
    opr.param().clockwise = true;
    ASSERT_EQ(error_of([&] { opr.exec({src.data(), sl}, {dst.data(), dl}, {}); }), "");
    for (size_t n = 0; n < 2; ++n)
        for (size_t i = 0; i < 3; ++i) {
            for (size_t j = 0; j < 2; ++j)
                for (size_t c = 0; c < 3; ++c)
                    EXPECT_EQ(dst[n * 24 + i * 8 + j * 3 + c],
                              src[n * 32 + (1 - j) * 9 + i * 3 + c]);
            // The two bytes after each row must keep the filler.
            for (size_t k = 6; k < 8; ++k) EXPECT_EQ(dst[n * 24 + i * 8 + k], 0xEE);
        }
}

// A batch of 0 is valid input, not an error. Both operands point at the same single byte, which
// must keep its value.
TEST(FallbackRotate, EmptyBatchDoesNothing) {
    uint8_t b = 9;
    DType u8 = dnn::dtype::Uint8();
    dnn::fallback::RotateImpl opr(handle());
    EXPECT_EQ(error_of([&] {
                  opr.exec({&b, TensorLayout({0, 2, 3, 1}, u8)},
                           {&b, TensorLayout({0, 3, 2, 1}, u8)}, {});
              }),
              "");
    EXPECT_EQ(b, 9);
}

TEST(FallbackRotate, Checks) {
    DType u8 = dnn::dtype::Uint8();
    std::vector<uint8_t> a(64, 1), b(64, 9);
    dnn::fallback::RotateImpl opr(handle());
    struct Row {
        TensorLayout src, dst;
        std::string want;
    };
    // Two channels are refused by the check whose text names src.ndim, even though the source has
    // four dimensions. The third row leaves height and width unswapped in dst. Int16 is refused
    // although both sides agree on it. The last two rows put the oversized stride first in src,
    // then in dst, where a pixel step of 2^62 floats is 2^64 bytes, so both operands need the
    // range check.
    const Row rows[] = {
            {TensorLayout({1, 2, 3, 2}, u8), TensorLayout({1, 3, 2, 2}, u8), "src.ndim == 4_z"},
            {TensorLayout({1, 2, 3, 1}, u8), TensorLayout({1, 3, 2, 1}, dnn::dtype::Float32()),
             "src.dtype == dst.dtype"},
            {TensorLayout({1, 2, 3, 1}, u8), TensorLayout({1, 2, 3, 1}, u8),
             "dst_expected.eq_shape(dst)"},
            {TensorLayout({1, 2, 3, 1}, dnn::dtype::Int16()),
             TensorLayout({1, 3, 2, 1}, dnn::dtype::Int16()),
             "Unsupported datatype of Rotate optr."},
            // Float32 rows 2^61 + 1 elements apart: byte offsets pass 2^63
            {TensorLayout({1, 2, 1, 1}, {2, (ptrdiff_t(1) << 61) + 1, 1, 1}, dnn::dtype::Float32()),
             TensorLayout({1, 1, 2, 1}, dnn::dtype::Float32()), "overflows"},
            {TensorLayout({1, 2, 1, 1}, dnn::dtype::Float32()),
             TensorLayout({1, 1, 2, 1}, {2, 2, ptrdiff_t(1) << 62, 1}, dnn::dtype::Float32()),
             "overflows"},
    };
    for (const Row& r : rows) {
        std::string err = error_of([&] { opr.exec({a.data(), r.src}, {b.data(), r.dst}, {}); });
        EXPECT_NE(err.find(r.want), std::string::npos) << err;
        // Checked after each row, so a write is tied to the layout that caused it.
        for (uint8_t v : b) EXPECT_EQ(v, 9);
    }
}

// The direction is that of the exec call even when the operator is gone by
// the time a queued task runs.
TEST(FallbackRotate, QueuedTaskOutlivesOperator) {
    deferred_test::DeferredEnv env;
    // The two bytes past the six of the image start at 0 and must stay so.
    uint8_t src[] = {1, 2, 3, 4, 5, 6}, dst[8] = {};
    TensorLayout sl({1, 2, 3, 1}, dnn::dtype::Uint8()), dl({1, 3, 2, 1}, dnn::dtype::Uint8());
    // Anticlockwise is set on the operator before exec, and the task must carry that value with
    // it, since reading it from the operator later would touch a destroyed object. The pixel
    // buffers belong to the test body and outlive the call.
    deferred_test::exec_then_destroy<dnn::fallback::RotateImpl>(
            env, [](dnn::fallback::RotateImpl& o) { o.param().clockwise = false; },
            [&](dnn::fallback::RotateImpl& o) { o.exec({src, sl}, {dst, dl}, {}); }, 0x01);
    // The anticlockwise answer of the small example, followed by the two guard bytes.
    const uint8_t want[] = {3, 6, 2, 5, 1, 4, 0, 0};
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(dst[i], want[i]) << i;
}

}  // namespace
