// First use of the interpolation tables from several threads at once. A
// binary of its own, so that no earlier test has built a table already.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "fallback/interp_table.h"

namespace {

using dnn::fallback::get_interpolation_table;
using IMode = dnn::param::Remap::InterpolationMode;

TEST(InterpolationTableFirstUse, ConcurrentRequestsSeeOneCompleteTable) {
    const IMode modes[3] = {IMode::LINEAR, IMode::CUBIC, IMode::LANCZOS4};
    const int taps[3] = {2, 4, 8};
    const size_t nthreads = 8;
    // got[thread][mode][fixed point]
    std::vector<std::vector<const void*>> got(nthreads, std::vector<const void*>(6));
    std::vector<std::vector<int>> sums(nthreads, std::vector<int>(3));
    std::atomic<size_t> ready{0};
    std::vector<std::thread> th;
    for (size_t t = 0; t < nthreads; ++t) {
        th.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < nthreads) {
            }
            // each thread starts with another mode and table kind
            for (size_t j = 0; j < 6; ++j) {
                size_t m = (t + j) % 3;
                bool fixed = (t + j / 3) % 2 != 0;
                got[t][m * 2 + fixed] = get_interpolation_table(modes[m], fixed);
            }
            // what this thread sees right after its own requests: block
            // 1023, which a half-built table would not have filled yet
            for (size_t m = 0; m < 3; ++m) {
                const int16_t* q = static_cast<const int16_t*>(got[t][m * 2 + 1]);
                int k2 = taps[m] * taps[m], s = 0;
                for (int j = 0; j < k2; ++j) s += q[1023 * k2 + j];
                sums[t][m] = s;
            }
        });
    }
    for (auto& t : th) t.join();
    for (size_t t = 0; t < nthreads; ++t) {
        EXPECT_EQ(got[t], got[0]) << "thread " << t;
        for (size_t m = 0; m < 3; ++m) EXPECT_EQ(sums[t][m], 32768) << "thread " << t;
    }
    for (size_t m = 0; m < 3; ++m) {
        int k2 = taps[m] * taps[m];
        EXPECT_EQ(static_cast<const char*>(got[0][m * 2 + 1]) -
                          static_cast<const char*>(got[0][m * 2]),
                  1024 * k2 * 4);
        const int16_t* q = static_cast<const int16_t*>(got[0][m * 2 + 1]);
        for (int b = 0; b < 1024; ++b) {
            int s = 0;
            for (int j = 0; j < k2; ++j) s += q[b * k2 + j];
            ASSERT_EQ(s, 32768) << "mode " << int(modes[m]) << " block " << b;
        }
    }
    const int16_t* l = static_cast<const int16_t*>(got[0][1]);
    EXPECT_EQ(std::vector<int>(l + 1023 * 4, l + 1024 * 4),
              (std::vector<int>{32, 992, 992, 30752}));
}

}  // namespace
