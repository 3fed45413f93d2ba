// Several threads query values that nobody inferred yet, at the same moment:
// the lazy computation runs under the manager's lock and every thread reads
// the values of the current inputs (ThreadSanitizer lane).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/graph_test_util.h"

namespace engine {
namespace test {
namespace {

using namespace static_infer;

constexpr size_t kLen = 8;
constexpr size_t kChain = 10;
constexpr int kThreads = 4;

class LazyInferThreadTest : public GraphTest {};

TEST_F(LazyInferThreadTest, FirstQueriesFromSeveralThreads) {
    std::shared_ptr<HostTensor> ha;
    VarNode* a = input({kLen}, true, &ha);
    // chain[i] = a * (i + 1), built from additions
    std::vector<VarNode*> chain{a};
    for (size_t i = 1; i < kChain; ++i)
        chain.push_back(TestElemwise::make({chain.back(), a}, elemwise_mode::ADD));
    // only the source is recomputed before each round; the chain stays lazy
    InferUpdater sources(graph.get(), {{a, DepType::VALUE}});

    for (int round = 0; round < 4; ++round) {
        for (size_t j = 0; j < kLen; ++j)
            ha->ptr<float>()[j] = static_cast<float>(round * 10 + static_cast<int>(j));
        sources.update();
        std::atomic<int> ready{0};
        std::vector<int> bad(kThreads, 0);
        std::vector<std::thread> workers;
        for (int t = 0; t < kThreads; ++t) {
            workers.emplace_back([&, t] {
                ++ready;
                while (ready.load() < kThreads)
                    std::this_thread::yield();
                for (size_t k = 0; k < kChain; ++k) {
                    // threads walk the chain from different ends
                    size_t i = t % 2 ? kChain - 1 - k : k;
                    const DeviceTensor& v = mgr().infer_value(chain[i]);
                    for (size_t j = 0; j < kLen; ++j) {
                        float want = static_cast<float>(i + 1) *
                                     static_cast<float>(round * 10 + static_cast<int>(j));
                        if (v.ptr<float>()[j] != want)
                            ++bad[t];
                    }
                }
            });
        }
        for (auto& w : workers)
            w.join();
        for (int t = 0; t < kThreads; ++t)
            EXPECT_EQ(0, bad[t]) << "round " << round << " thread " << t;
    }
}

}  // namespace
}  // namespace test
}  // namespace engine
