// The General context from several threads at once.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "support/engine_start.h"
#include "support/enhance_test_util.h"
#include "support/human_test_util.h"
#include "vynbase_fd.h"

namespace {

using human_test::Ctx;
using namespace enhance_test;


// One context from four threads (its buffers are the next caller's, so
// only statuses count there) and distinct contexts on eight, each caller
// seeing its own picture's values.
TEST(GeneralThreadTest, SharedAndDistinctContexts) {
    Ctx shared("gen_three", VYN_make_General_context_from_memory);
    ASSERT_EQ(0, shared.status);
    std::vector<std::unique_ptr<Ctx>> own;
    for (int t = 0; t < 8; ++t) {
        own.push_back(std::make_unique<Ctx>("gen_three", VYN_make_General_context_from_memory));
        ASSERT_EQ(0, own.back()->status);
    }
    std::vector<int> bad(12, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t)
        threads.emplace_back([&, t] {
            void* ctx = t < 4 ? shared.ctx : own[size_t(t - 4)]->ctx;
            const int rows = 2 + t % 3, cols = 3 + t;
            const std::vector<uint8_t> p = picture(rows, cols, 3, t);
            const std::vector<float> glass = channel_means(p, 3);
            const GeneralInput in{p.data(), nullptr, rows, cols, 3};
            for (int k = 0; k < 10; ++k) {
                float* result[3] = {};
                if (VYN_General_predict(ctx, &in, result, 0) != 0) ++bad[size_t(t)];
                if (t < 4) continue;
                if (!result[1] || floats(result[0], p.size()) != floats(p.data(), p.size()) ||
                    floats(result[1], glass.size()) != glass)
                    ++bad[size_t(t)];
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(std::vector<int>(12, 0), bad);
}

}  // namespace
