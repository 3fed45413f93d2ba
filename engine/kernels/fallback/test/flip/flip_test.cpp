// Portable flip: every flag pair against an index reference, both channel
// counts and dtypes, sentinel-filled outputs, and the checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/cpu_op_env.h"
#include "support/deferred_env.h"
#include "dnn/errors.h"
#include "dnn/handle.h"
#include "fallback/flip.h"

namespace {

using dnn::DType;
using dnn::TensorLayout;

using fallback_test::error_of;
using fallback_test::handle;

// Runs the four flag pairs on one contiguous layout in N, H, W, C order. T must be the storage
// type of dt, since the vectors are handed over as raw memory described by that layout.
template <typename T>
void check_flip(DType dt, size_t N, size_t H, size_t W, size_t C) {
    // The seed depends only on the shape, so a failing case repeats with the same data: 2, 3, 5, 1
    // gives 2351.
    std::mt19937 rng(static_cast<uint32_t>(N * 1000 + H * 100 + W * 10 + C));
    size_t total = N * H * W * C;
    std::vector<T> src(total);
    // Values below 200 fit in uint8_t and are exact in float, so one range serves the three
    // element types.
    for (auto& v : src) v = static_cast<T>(rng() % 200);
    TensorLayout l({N, H, W, C}, dt);
    // Bit 0 is the vertical flag and bit 1 the horizontal one: flags 2 flips columns only, and
    // flags 0 must give a plain copy.
    for (int flags = 0; flags < 4; ++flags) {
        bool vert = flags & 1, hor = flags & 2;
        // Four extra elements lie beyond the layout and must still hold 77 after exec.
        std::vector<T> dst(total + 4, static_cast<T>(77));
        dnn::fallback::FlipImpl opr(handle());
        opr.param().vertical = vert;
        opr.param().horizontal = hor;
        ASSERT_EQ(error_of([&] { opr.exec({src.data(), l}, {dst.data(), l}, {}); }), "");
        for (size_t n = 0; n < N; ++n)
            for (size_t h = 0; h < H; ++h)
                for (size_t w = 0; w < W; ++w)
                    for (size_t c = 0; c < C; ++c) {
                        // The reference maps each output position back to its source: with H = 3
                        // and the vertical flag, row 0 reads row 2. n and c are not mirrored, so
                        // images stay in order and the channels of a pixel keep theirs.
                        size_t sh = vert ? H - 1 - h : h, sw = hor ? W - 1 - w : w;
                        ASSERT_EQ(dst[((n * H + h) * W + w) * C + c],
                                  src[((n * H + sh) * W + sw) * C + c])
                                << flags << " " << n << "," << h << "," << w << "," << c;
                    }
        for (size_t i = total; i < total + 4; ++i) EXPECT_EQ(dst[i], static_cast<T>(77));
    }
}

// The 3, 1, 1 shape has one pixel per image, so every flag pair must leave the data as it was; an
// implementation that mixed up images would show there.
TEST(FallbackFlip, EveryFlagPairMatchesReference) {
    for (size_t C : {size_t(1), size_t(3)}) {
        check_flip<uint8_t>(dnn::dtype::Uint8(), 2, 3, 5, C);
        check_flip<float>(dnn::dtype::Float32(), 1, 4, 7, C);
        check_flip<int32_t>(dnn::dtype::Int32(), 3, 1, 1, C);
    }
}

TEST(FallbackFlip, StridedDestinationUsesItsOwnStrides) {
    DType u8 = dnn::dtype::Uint8();
    std::vector<uint8_t> src(2 * 3 * 3);
    // Values start at 1, so a source byte written into the padding cannot pass for the zero fill.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i + 1);
    // padded destination rows of 16 bytes
    std::vector<uint8_t> dst(3 * 16, 0);
    // Both layouts have the same shape, but source rows are 6 bytes apart and destination rows 16.
    // Using the source stride for both would put the second row at byte 6 instead of 16.
    TensorLayout sl({1, 3, 2, 3}, u8), dl({1, 3, 2, 3}, {48, 16, 3, 1}, u8);
    dnn::fallback::FlipImpl opr(handle());
    opr.param().vertical = true;
    ASSERT_EQ(error_of([&] { opr.exec({src.data(), sl}, {dst.data(), dl}, {}); }), "");
    // Row 0 of the destination takes source row 2, the values 13 to 18, and bytes 6 to 15 of each
    // row stay 0.
    for (size_t h = 0; h < 3; ++h) {
        for (size_t i = 0; i < 6; ++i) EXPECT_EQ(dst[h * 16 + i], src[(2 - h) * 6 + i]);
        for (size_t i = 6; i < 16; ++i) EXPECT_EQ(dst[h * 16 + i], 0);
    }
}

TEST(FallbackFlip, Checks) {
    DType u8 = dnn::dtype::Uint8();
    std::vector<uint8_t> a(64, 1), b(64, 9);
    dnn::fallback::FlipImpl opr(handle());
    struct Row {
        TensorLayout src, dst;
        std::string want;
    };
    // The first row has four dimensions but two channels, and the text expected for it is the one
    // that names ndim. The overflow rows describe far more memory than the 64-byte buffers hold,
    // so they must be rejected before an element is touched.
    const Row rows[] = {
            {TensorLayout({1, 2, 2, 2}, u8), TensorLayout({1, 2, 2, 2}, u8), "src.ndim == 4_z"},
            {TensorLayout({1, 2, 2, 1}, u8), TensorLayout({1, 2, 2, 1}, dnn::dtype::Float32()),
             "src.dtype == dst.dtype"},
            {TensorLayout({1, 2, 2, 1}, u8), TensorLayout({1, 2, 3, 1}, u8),
             "dst_expected.eq_shape(dst)"},
            {TensorLayout({1, 2, 2, 1}, dnn::dtype::Float16()),
             TensorLayout({1, 2, 2, 1}, dnn::dtype::Float16()), "Unsupported datatype of Flip optr."},
            // Float32 rows 2^61 + 1 or 2^62 elements apart: byte offsets pass 2^63
            {TensorLayout({1, 2, 1, 1}, {2, (ptrdiff_t(1) << 61) + 1, 1, 1}, dnn::dtype::Float32()),
             TensorLayout({1, 2, 1, 1}, dnn::dtype::Float32()), "overflows"},
            {TensorLayout({1, 2, 1, 1}, dnn::dtype::Float32()),
             TensorLayout({1, 2, 1, 1}, {2, ptrdiff_t(1) << 62, 1, 1}, dnn::dtype::Float32()),
             "overflows"},
    };
    // One operator and one destination serve all rows. The buffer must still hold 9 after each
    // failure, so a rejected call may not write even part of its output.
    for (const Row& r : rows) {
        std::string err = error_of([&] { opr.exec({a.data(), r.src}, {b.data(), r.dst}, {}); });
        EXPECT_NE(err.find(r.want), std::string::npos) << err;
        for (uint8_t v : b) EXPECT_EQ(v, 9);
    }
}

// The flags are those of the exec call even when the operator is gone by
// the time a queued task runs.
TEST(FallbackFlip, QueuedTaskOutlivesOperator) {
    deferred_test::DeferredEnv env;
    uint8_t src[] = {1, 2, 3, 4, 5, 6}, dst[8] = {};
    TensorLayout l({1, 2, 3, 1}, dnn::dtype::Uint8());
    deferred_test::exec_then_destroy<dnn::fallback::FlipImpl>(
            env, [](dnn::fallback::FlipImpl& o) { o.param().horizontal = true; },
            [&](dnn::fallback::FlipImpl& o) { o.exec({src, l}, {dst, l}, {}); }, 0x01);
    // Each row of three is reversed on its own. The last two zeros lie past the six elements of
    // the layout and show that nothing was written there.
    const uint8_t want[] = {3, 2, 1, 6, 5, 4, 0, 0};
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(dst[i], want[i]) << i;
}

}  // namespace
