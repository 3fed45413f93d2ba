// Its own binary: the count is per process.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "dnn/handle.h"
#include "support/fake_handle.h"

// Fallback and naive handles leave the count at 0. Four threads then make eight level 0 handles,
// and the count must still end at 1.
TEST(CpuinfoInit, OnceOnFirstAarch64Handle) {
    {
        dnn_test::CpuEnv fallback(1), naive(2);
        EXPECT_EQ(dnn::cpuinfo_init_count(), 0u);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([] {
            dnn_test::CpuEnv a(0), b(0);
        });
    for (auto& t : threads) t.join();
    dnn::inplace_cpu_handle(0);
    EXPECT_EQ(dnn::cpuinfo_init_count(), 1u);
}
