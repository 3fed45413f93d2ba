// Inference queried from several threads at once: each query runs under the
// manager's mutex, so lazily computed chains are computed once and every
// thread sees the values of its own inputs.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/graph_test_util.h"

namespace engine {
namespace test {
namespace {

using namespace static_infer;

// Queries one inference manager from several threads and checks that none of them sees a wrong
// shape or value. The first case rewrites the host inputs and updates on the main thread before it
// starts the workers, and joins them before the next round, so inputs don't change during reads.
// The second case lets sync_from_var() race with readers that poll a still unknown shape. Each
// thread counts errors in its own vector slot, read only after the joins.
constexpr size_t kLen = 16;
constexpr size_t kChain = 12;
constexpr int kThreads = 4;

class InferThreadTest : public GraphTest {};

TEST_F(InferThreadTest, ConcurrentQueriesSeeConsistentValues) {
    std::shared_ptr<HostTensor> ha, hb;
    VarNode* a = input({kLen}, true, &ha);
    VarNode* b = input({kLen}, true, &hb);
    // Element i of the chain equals (i + 1) * a + b, as each further link adds a once more.
    std::vector<VarNode*> chain{TestElemwise::make({a, b}, elemwise_mode::ADD)};
    for (size_t i = 1; i < kChain; ++i)
        chain.push_back(TestElemwise::make({chain.back(), a}, elemwise_mode::ADD));
    InferUpdater updater(graph.get(), {{chain.back(), DepType::VALUE}});

    for (int round = 0; round < 3; ++round) {
        for (size_t j = 0; j < kLen; ++j) {
            ha->ptr<float>()[j] = static_cast<float>(round + 1);
            hb->ptr<float>()[j] = static_cast<float>(j);
        }
        updater.update();
        std::vector<int> bad(kThreads, 0);
        std::vector<std::thread> workers;
        for (int t = 0; t < kThreads; ++t) {
            workers.emplace_back([&, t] {
                for (int rep = 0; rep < 20; ++rep) {
                    for (size_t k = 0; k < kChain; ++k) {
                        // Offsets the starting link per thread, giving 0, 5, 10 and 3, so threads
                        // enter the chain at different depths.
                        size_t i = (k + static_cast<size_t>(t) * 5) % kChain;
                        const DeviceTensor& v = mgr().infer_value(chain[i]);
                        dnn::TensorShape shp = mgr().infer_shape(chain[i]);
                        if (!shp.eq_shape({kLen}))
                            ++bad[t];
                        for (size_t j = 0; j < kLen; ++j) {
                            // For round 2, i = 11 and j = 3 this is 3 + 12 * 3 = 39. Such small
                            // integers are exact in float, so plain comparison works.
                            float want = static_cast<float>(j) +
                                         static_cast<float>((i + 1) * (round + 1));
                            if (v.ptr<float>()[j] != want)
                                ++bad[t];
                        }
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

TEST_F(InferThreadTest, SyncFromVarWhileOthersQuery) {
    VarNode* src = TestInput::make(*graph, std::make_shared<HostTensor>(make_host_int({3, 4})));
    VarNode* dyn = TestDynShape::make(src);
    VarNode* after = TestView::make(dyn);
    HostTensor executed = make_host_int({3, 4});
    DeviceTensor dv(CompNode::default_cpu(), executed.shape(), executed.dtype());
    dv.copy_from_fixlayout(executed);
    // Bound before any thread starts; only the sync itself runs concurrently with the queries.
    bind_dev_tensor(src, dv);

    std::atomic<bool> go{false};
    std::vector<int> wrong(kThreads, 0), seen(kThreads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            // The bound ends a reader that never sees a result. That is no failure, since only a
            // wrong shape counts.
            for (int rep = 0; rep < 2000 && !seen[t]; ++rep) {
                auto shp = mgr().infer_shape_fallible(after);
                if (!shp.valid())
                    continue;
                seen[t] = 1;
                if (!shp.val().eq_shape({3, 4}))
                    ++wrong[t];
            }
        });
    }
    go = true;
    mgr().sync_from_var(src, TagHandlerType::VALUE);
    for (auto& w : workers)
        w.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(0, wrong[t]);
    // After the joins the shape must be known, whatever the readers happened to see.
    EXPECT_TRUE(mgr().infer_shape(after).eq_shape({3, 4}));
}

}  // namespace
}  // namespace test
}  // namespace engine
