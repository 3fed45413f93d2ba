// NEON rotation of one-channel bytes against the portable rotation over a
// grid of sizes around the 16 x 16 tile, both directions, dense and padded
// rows and batches, every destination byte (padding included) pre-filled
// with a sentinel; and the calls left to the portable rotation.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "arm_common/rotate.h"
#include "dnn/handle.h"
#include "fallback/rotate.h"
#include "support/cpu_op_env.h"

namespace {

using fallback_test::error_of;
constexpr auto handle = &fallback_test::handle_at<0>;
using dnn::DType;
using dnn::TensorLayout;

// N images of H x W x C, rows row_pad elements longer than needed and
// images batch_pad elements apart beyond that.
TensorLayout image_layout(size_t N, size_t H, size_t W, size_t C, size_t row_pad,
                          size_t batch_pad, DType dt) {
    ptrdiff_t row = ptrdiff_t(W * C + row_pad);
    ptrdiff_t batch = row * ptrdiff_t(H) + ptrdiff_t(batch_pad);
    return TensorLayout({N, H, W, C}, {batch, row, ptrdiff_t(C), 1}, dt);
}

size_t span(const TensorLayout& l) { return size_t(l.stride[0]) * l[0]; }

// Both operators on the same source; the destinations must agree byte for
// byte, padding included.
void compare(size_t N, size_t H, size_t W, size_t C, size_t pad, DType dt, bool cw) {
    size_t es = dt.size();
    TensorLayout sl = image_layout(N, H, W, C, pad, 3 * pad, dt);
    TensorLayout dl = image_layout(N, W, H, C, 2 * pad, pad, dt);
    std::mt19937 rng(uint32_t(H * 1000 + W * 10 + C));
    std::vector<uint8_t> src(span(sl) * es);
    for (auto& b : src) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> got(span(dl) * es, 0xA5), want(span(dl) * es, 0xA5);
    dnn::arm_common::RotateImpl neon(handle());
    dnn::fallback::RotateImpl portable(handle());
    neon.param().clockwise = portable.param().clockwise = cw;
    ASSERT_EQ(error_of([&] { neon.exec({src.data(), sl}, {got.data(), dl}, {}); }), "");
    portable.exec({src.data(), sl}, {want.data(), dl}, {});
    ASSERT_EQ(got, want) << H << "x" << W << "x" << C << " pad " << pad << " cw " << cw;
}

TEST(NeonRotate, MatchesPortableOverSizeGrid) {
    const size_t sizes[] = {1, 2, 3, 15, 16, 17, 31, 32, 33, 48};
    for (size_t H : sizes)
        for (size_t W : sizes)
            for (size_t pad : {size_t(0), size_t(5)})
                for (bool cw : {true, false}) compare(2, H, W, 1, pad, dnn::dtype::Uint8(), cw);
}

TEST(NeonRotate, OtherCallsMatchPortable) {
    for (bool cw : {true, false}) {
        compare(2, 17, 33, 3, 0, dnn::dtype::Uint8(), cw);
        compare(1, 18, 16, 1, 2, dnn::dtype::Float32(), cw);
        compare(1, 16, 20, 3, 1, dnn::dtype::Int32(), cw);
    }
}

TEST(NeonRotate, SmallExample) {
    uint8_t src[] = {1, 2, 3, 4, 5, 6};  // 2 x 3: 1 2 3 / 4 5 6
    uint8_t dst[7];
    DType u8 = dnn::dtype::Uint8();
    dnn::arm_common::RotateImpl opr(handle());
    for (bool cw : {true, false}) {
        std::fill(dst, dst + 7, 0xA5);
        opr.param().clockwise = cw;
        opr.exec({src, TensorLayout({1, 2, 3, 1}, u8)}, {dst, TensorLayout({1, 3, 2, 1}, u8)}, {});
        // clockwise the first row is (src(1, 0), src(0, 0)), otherwise
        // (src(0, 2), src(1, 2))
        const uint8_t want_cw[] = {4, 1, 5, 2, 6, 3}, want_acw[] = {3, 6, 2, 5, 1, 4};
        for (size_t i = 0; i < 6; ++i) EXPECT_EQ(dst[i], cw ? want_cw[i] : want_acw[i]) << i;
        EXPECT_EQ(dst[6], 0xA5);
    }
    EXPECT_NE(error_of([&] {
                  opr.exec({src, TensorLayout({1, 2, 3, 1}, u8)},
                           {dst, TensorLayout({1, 2, 3, 1}, u8)}, {});
              }),
              "");
}

}  // namespace
