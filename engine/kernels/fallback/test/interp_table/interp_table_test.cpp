// Interpolation tables: the published blocks, block sums, addresses and
// concurrent requests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "fallback/interp_table.h"

namespace {

using dnn::fallback::get_interpolation_table;
using IMode = dnn::param::Remap::InterpolationMode;

// The fixed-point table of a mode. Block b of a mode with k taps starts at element b * k * k and
// holds k rows of k weights.
const int16_t* q15(IMode m) {
    return static_cast<const int16_t*>(get_interpolation_table(m, true));
}
const float* f32(IMode m) { return static_cast<const float*>(get_interpolation_table(m, false)); }

TEST(InterpolationTable, UnsupportedModes) {
    for (IMode m : {IMode::NEAREST, IMode::AREA, static_cast<IMode>(9)}) {
        try {
            get_interpolation_table(m, true);
            // Reached only if the call returns without throwing; FAIL then ends the test.
            FAIL();
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "unsupported interpolation mode");
        }
    }
}

TEST(InterpolationTable, AddressesAndSums) {
    struct Row {
        IMode mode;
        int k;
    };
    for (Row r : {Row{IMode::LINEAR, 2}, Row{IMode::CUBIC, 4}, Row{IMode::LANCZOS4, 8}}) {
        const char* f = static_cast<const char*>(get_interpolation_table(r.mode, false));
        const char* i = static_cast<const char*>(get_interpolation_table(r.mode, true));
        // The two tables of a mode are adjacent: the fixed-point one starts right after 1024 float
        // blocks of k * k weights with 4 bytes each, which is 16384 bytes for LINEAR.
        EXPECT_EQ(i - f, 1024 * r.k * r.k * 4);
        // A repeated request must give the same address, so callers can keep the pointer and
        // compare it.
        EXPECT_EQ(get_interpolation_table(r.mode, true), i);
        const int16_t* t = q15(r.mode);
        const float* ft = f32(r.mode);
        for (int b = 0; b < 1024; ++b) {
            int sum = 0;
            float fsum = 0;
            for (int j = 0; j < r.k * r.k; ++j) {
                sum += t[b * r.k * r.k + j];
                fsum += ft[b * r.k * r.k + j];
            }
            // Fixed-point weights must add up to exactly 32768, so that interpolating a constant
            // keeps its value. The float sum gathers rounding errors and gets a tolerance.
            ASSERT_EQ(sum, 32768) << "mode " << int(r.mode) << " block " << b;
            ASSERT_NEAR(fsum, 1.f, 1e-5f) << "mode " << int(r.mode) << " block " << b;
        }
    }
}

TEST(InterpolationTable, PublishedBlocks) {
    const int16_t* l = q15(IMode::LINEAR);
    // A weight of 1 would be 32768, one more than int16_t can hold. It is stored as 32767, and the
    // missing 1 goes to another weight to keep the block sum.
    EXPECT_EQ(std::vector<int>(l, l + 4), (std::vector<int>{32767, 0, 0, 1}));
    // Block 1 is one step of 1/32 along x: 31/32 of 32768 is 31744 and 1/32 is 1024.
    EXPECT_EQ(std::vector<int>(l + 4, l + 8), (std::vector<int>{31744, 1024, 0, 0}));
    // The last block has both fractions at 31/32, so its weights are 1, 31, 31 and 961 parts of
    // 1024, each part worth 32.
    EXPECT_EQ(std::vector<int>(l + 1023 * 4, l + 1024 * 4),
              (std::vector<int>{32, 992, 992, 30752}));
    const int16_t* c = q15(IMode::CUBIC);
    // Element 5 is row 1, column 1 of the 4 by 4 block, and element 10, which takes the spare 1,
    // is row 2, column 2.
    for (int j = 0; j < 16; ++j)
        EXPECT_EQ(c[j], j == 5 ? 32767 : j == 10 ? 1 : 0) << j;
    const float* cf = f32(IMode::CUBIC);
    for (int j = 0; j < 16; ++j) EXPECT_EQ(cf[j], j == 5 ? 1.f : 0.f) << j;
    // fx = 16 (x = 0.5), fy = 0: the row (-0.09375, 0.59375, 0.59375, -0.09375)
    const float* half = cf + 16 * 16 + 4;
    // Block 16 starts at 16 * 16, and the added 4 moves to its second row, which has all the
    // weight when fy is 0.
    EXPECT_EQ(half[0], -0.09375f);
    EXPECT_EQ(half[1], 0.59375f);
    EXPECT_EQ(half[2], 0.59375f);
    EXPECT_EQ(half[3], -0.09375f);
    // In the 8 by 8 block, element 27 is row 3, column 3 and element 36 is row 4, column 4.
    const int16_t* z = q15(IMode::LANCZOS4);
    for (int j = 0; j < 64; ++j)
        EXPECT_EQ(z[j], j == 27 ? 32767 : j == 36 ? 1 : 0) << j;
}

TEST(InterpolationTable, ConcurrentFirstRequests) {
    // The tests above have built LANCZOS4 already: these requests find it
    // built. The first build from several threads is tested in a process of
    // its own (interp_table_first_use_test).
    std::vector<const void*> got(8);
    std::vector<std::thread> th;
    // Odd threads ask for the fixed-point table and even ones for the float table. Each writes
    // only its own element of got, which is not resized while they run.
    for (size_t t = 0; t < got.size(); ++t)
        th.emplace_back([&, t] { got[t] = get_interpolation_table(IMode::LANCZOS4, t % 2); });
    for (auto& t : th) t.join();
    const int16_t* z = q15(IMode::LANCZOS4);
    for (size_t t = 0; t < got.size(); ++t)
        EXPECT_EQ(got[t], t % 2 ? static_cast<const void*>(z)
                                : static_cast<const void*>(f32(IMode::LANCZOS4)));
    for (int b = 0; b < 1024; ++b) {
        int sum = 0;
        for (int j = 0; j < 64; ++j) sum += z[b * 64 + j];
        ASSERT_EQ(sum, 32768);
    }
}

}  // namespace
