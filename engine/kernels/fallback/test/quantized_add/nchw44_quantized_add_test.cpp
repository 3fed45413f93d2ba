// NCHW44 channel-broadcast quantized add: the published values, saturation,
// ties, the block loop and the checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "fallback/nchw44_quantized_add.h"

namespace {

using dnn::fallback::nchw44_bcast_quantized_add;
namespace dt = dnn::dtype;

// Tests a quantized add in which a tensor blocked by four lanes takes one value of b per channel.
// add supplies the QuantizedS32 source types and the lane width 4, runs the kernel and returns its
// output widened to int, which three tests compare with expected numbers. The last test calls the
// kernel directly to reach its argument checks.
template <typename Dst, typename T>
std::vector<int> add(const std::vector<int32_t>& a, const std::vector<int32_t>& b, float sa,
                     float sb, dnn::DType dst, size_t blocks, size_t spatial, size_t batch = 1) {
    // The kernel gets pointers without lengths, so a must hold batch * blocks * spatial * 4
    // elements and b must hold blocks * 4.
    std::vector<T> out(a.size(), T(0x5a));
    nchw44_bcast_quantized_add<dt::QuantizedS32, Dst>(a.data(), b.data(), out.data(),
                                                      dt::QuantizedS32(sa), dt::QuantizedS32(sb),
                                                      dst, batch, blocks, spatial, 4);
    return std::vector<int>(out.begin(), out.end());
}

TEST(Nchw44QuantizedAdd, Asymm) {
    // 0.5 / 4 * 1000 = 125, + 128 = 253; 10000 saturates; a large negative gives 0
    std::vector<int32_t> a = {1000, 10000, -5000, 0}, b = {0, 0, 0, 0};
    auto r = add<dt::Quantized8Asymm, uint8_t>(a, b, 0.5f, 1.f, dt::Quantized8Asymm(4.f, 128), 1,
                                               1);
    EXPECT_EQ(r, (std::vector<int>{253, 255, 0, 128}));
}

TEST(Nchw44QuantizedAdd, SymmSaturationAndTies) {
    std::vector<int32_t> a = {5, -5, 1000, -1000}, b = {0, 0, 0, 0};
    auto r = add<dt::QuantizedS8, int8_t>(a, b, 0.5f, 1.f, dt::QuantizedS8(1.f), 1, 1);
    // 5 * 0.5 = 2.5 goes to 3 and -2.5 to -3, so ties round away from zero; 500 and -500 are
    // clamped to the int8 limits.
    EXPECT_EQ(r, (std::vector<int>{3, -3, 127, -128}));
}

TEST(Nchw44QuantizedAdd, BroadcastPerChannel) {
    const size_t batch = 2, blocks = 3, spatial = 5;
    std::vector<int32_t> a(batch * blocks * spatial * 4), b(blocks * 4);
    for (size_t i = 0; i < a.size(); ++i) a[i] = int32_t(i * 7 % 50) - 25;
    for (size_t i = 0; i < b.size(); ++i) b[i] = int32_t(i * 3) - 10;
    auto r = add<dt::QuantizedS8, int8_t>(a, b, 1.f, 2.f, dt::QuantizedS8(2.f), blocks, spatial,
                                          batch);
    for (size_t i = 0; i < a.size(); ++i) {
        // The block number starts again with each batch: i = 70 gives 70 / 20 = 3, then 3 % 3 = 0,
        // and lane 70 % 4 = 2, so channel 2.
        size_t ch = (i / (spatial * 4)) % blocks * 4 + i % 4;
        // The factors are input scale over output scale: 1 / 2 = 0.5 for a and 2 / 2 = 1 for b.
        float want = std::round(std::fma(float(a[i]), 0.5f, 1.f * float(b[ch])));
        ASSERT_EQ(r[i], int(std::fmin(127.f, std::fmax(-128.f, want)))) << i;
    }
}

TEST(Nchw44QuantizedAdd, Checks) {
    std::vector<int32_t> a(8), b(8);
    std::vector<int8_t> out(8, 0x5a);
    auto call = [&](size_t dim, dnn::DType s0) {
        try {
            nchw44_bcast_quantized_add<dt::QuantizedS32, dt::QuantizedS8>(
                    a.data(), b.data(), out.data(), s0, dt::QuantizedS32(1.f),
                    dt::QuantizedS8(1.f), 1, 1, 1, dim);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_NE(call(8, dt::QuantizedS32(1.f)).find("only imp for nchw44"), std::string::npos);
    EXPECT_NE(call(4, dt::QuantizedS8(1.f)).find("as QuantizedS32"), std::string::npos);
    // Both refusals must come before the first write, so the fill is still there.
    for (int8_t v : out) EXPECT_EQ(v, 0x5a);
}

}  // namespace
