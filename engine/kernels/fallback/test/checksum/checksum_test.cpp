// Portable Checksum: what the var sanity check relies on (equal bytes equal,
// any changed, moved or appended byte differs, the last word read right),
// through the handle's checksum operator, and its checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "support/cpu_op_env.h"
#include "dnn/handle.h"
#include "fallback/checksum.h"

namespace {

using dnn::Checksum;
using dnn::TensorLayout;
using fallback_test::error_of;
using fallback_test::handle;

// Registers the creator on each call, so tests do not depend on their order. The cast yields null
// if the handle returns another operator type.
Checksum* checksum_opr() {
    dnn::fallback::register_checksum_creator();
    return dynamic_cast<Checksum*>(handle()->checksum_opr());
}

Checksum::Result run(const std::vector<uint8_t>& bytes) {
    Checksum* opr = checksum_opr();
    TensorLayout layout({bytes.size()}, dnn::dtype::Byte());
    // A workspace need of zero is what allows the empty workspace in the exec call below.
    EXPECT_EQ(opr->get_workspace_in_bytes(layout), 0u);
    return opr->exec({const_cast<uint8_t*>(bytes.data()), layout}, {});
}

// The multiplier is odd, so values repeat after 256 bytes and not sooner. Words close together
// therefore differ, which the swap test needs.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 37 + 11);
    return v;
}

TEST(FallbackChecksum, OneOperatorPerHandle) {
    ASSERT_NE(checksum_opr(), nullptr);
    EXPECT_EQ(checksum_opr(), checksum_opr());
    EXPECT_TRUE(checksum_opr()->is_thread_safe());
}

TEST(FallbackChecksum, EqualBytesEqualAndEveryChangeDiffers) {
    // The sizes include whole 4-byte words and ranges with one or three bytes left over, such as
    // 1025.
    for (size_t n : {1u, 3u, 4u, 5u, 8u, 63u, 64u, 1025u}) {
        std::vector<uint8_t> a = pattern(n);
        Checksum::Result base = run(a);
        EXPECT_EQ(base, run(pattern(n))) << n;
        // one flipped bit at every position
        for (size_t i = 0; i < n; ++i) {
            std::vector<uint8_t> b = a;
            b[i] ^= 0x10;
            EXPECT_NE(base, run(b)) << "n=" << n << " i=" << i;
        }
        // one zero byte more is another range
        std::vector<uint8_t> longer = a;
        // Three bytes plus a zero give the same zero-padded word as the three bytes alone, so for
        // n=3 the result must depend on the length as well.
        longer.push_back(0);
        EXPECT_NE(base, run(longer)) << n;
    }
}

TEST(FallbackChecksum, SwappedWordsDiffer) {
    std::vector<uint8_t> a = pattern(16), b = a;
    // Exchanges words 0 and 2 and leaves the last word alone. A difference must therefore come
    // from the checksum field, which is why that field alone is compared.
    std::swap_ranges(b.begin(), b.begin() + 4, b.begin() + 8);
    EXPECT_NE(run(a).checksum, run(b).checksum);
}

TEST(FallbackChecksum, LastValueIsTheLastWordZeroPadded) {
    struct Case {
        std::vector<uint8_t> bytes;
        uint32_t last;
    };
    // The expected values assume little-endian order: the trailing bytes 5 and 6 give 0x0605 with
    // zeros above.
    std::vector<Case> cases = {
            {{1, 2, 3, 4, 5, 6, 7, 8}, 0x08070605u},
            {{1, 2, 3, 4, 5, 6}, 0x00000605u},
            {{0xff}, 0x000000ffu},
    };
    for (auto& c : cases) {
        Checksum::Result r = run(c.bytes);
        uint32_t got;
        std::memcpy(&got, &r.last_val, 4);
        EXPECT_EQ(got, c.last) << c.bytes.size();
        // as_word carries the last value in its upper 32 bits and the checksum in its lower 32.
        EXPECT_EQ(r.as_word() >> 32, c.last);
        EXPECT_EQ(r.as_word() & 0xffffffffu, r.checksum);
    }
    float f = 1.5f;
    std::vector<uint8_t> fb(4);
    std::memcpy(fb.data(), &f, 4);
    EXPECT_EQ(run(fb).last_val.fv, 1.5f);
}

TEST(FallbackChecksum, RejectsNonByteOrStridedInput) {
    Checksum* opr = checksum_opr();
    std::vector<float> data(4);
    TensorLayout f32({4}, dnn::dtype::Float32());
    EXPECT_NE(error_of([&] { opr->exec({data.data(), f32}, {}); }), "");
    TensorLayout strided({2}, dnn::dtype::Byte());
    // Two elements two bytes apart stay within the 16-byte buffer, so the layout itself is the
    // reason for the refusal.
    strided.stride[0] = 2;
    EXPECT_NE(error_of([&] { opr->exec({data.data(), strided}, {}); }).find("is_contiguous"),
              std::string::npos);
}

}  // namespace
