// Run-time reclaim drops views of one chunk from several threads: the links
// stay consistent and the bytes go exactly when the last reference does.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unordered_set>
#include <vector>

#include "graph/impl/computing_graph_impl.h"
#include "graph/var_mem_manager.h"
#include "support/graph_test_util.h"

namespace engine {
namespace test {
namespace {

// Puts eight adjacent views and their source on one chunk, then drops all nine plans at the same
// time and checks that the bytes are released and the links are cleared. The drops start together
// on a flag, and the results are read after the threads are joined. Twenty rounds, each with a new
// graph, give the drops a chance to interleave differently.
TEST(MemPlanThreadTest, ConcurrentDropsOfViews) {
    register_test_opr_functions();
    constexpr int kViews = 8;
    for (int round = 0; round < 20; ++round) {
        auto graph = ComputingGraph::make();
        auto host = std::make_shared<HostTensor>(make_host({64}, std::vector<float>(64, 1.f)));
        VarNode* x = TestInput::make(*graph, host);
        std::vector<VarNode*> views;
        for (int i = 0; i < kViews; ++i)
            views.push_back(TestSubView::make(x, i * 8, {8}));
        auto& mm = ComputingGraphImpl::downcast(graph.get())->var_node_mem_manager();
        std::vector<OperatorNodeBase*> seq{x->owner_opr()};
        std::unordered_set<VarNode*> vars{x};
        // Shapes are set by hand here, without inference, and each must be in place before
        // plan_memory() sizes the chunk.
        x->shape({64});
        x->plan_memory();
        for (VarNode* v : views) {
            v->shape({8});
            v->plan_memory();
            seq.push_back(v->owner_opr());
            vars.insert(v);
        }
        mm.seq_mem_opt().reset(seq, {seq.begin(), seq.end()}, vars, {CompNode::default_cpu()});
        mm.seq_mem_opt().optimize();
        DeviceTensor dv(CompNode::default_cpu(), dnn::TensorLayout({64}, dnn::dtype::Float32()));
        dv.raw_ptr();
        x->raw_mem_plan().chunk().mem_alloc_status.set_from_owner_var();
        x->mutable_dev_tensor().reset(dv.storage(), x->raw_mem_plan().layout());
        // Lets go of the test's own handle, so that it does not keep the bytes alive while the
        // plans are dropped.
        dv = DeviceTensor();
        ASSERT_EQ(x->raw_mem_plan().chunk().refcnt.load(), size_t(kViews + 1));

        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < kViews; ++i)
            threads.emplace_back([&, i] {
                // Holds the threads back until all are created; otherwise early ones could finish
                // before the last one starts.
                while (!go.load())
                    std::this_thread::yield();
                views[i]->raw_mem_plan().drop_chunk();
            });
        go.store(true);
        // the source drops too, while its views go
        x->raw_mem_plan().drop_chunk();
        for (auto& t : threads)
            t.join();
        MemPlan& px = x->raw_mem_plan();
        EXPECT_EQ(px.next(), nullptr);
        // Every plan counted on x's own chunk, so 0 means that none of the nine drops was lost or
        // done twice.
        EXPECT_EQ(px.own_chunk().refcnt.load(), 0u);
        EXPECT_TRUE(x->mutable_dev_tensor().storage().empty());
        EXPECT_EQ(px.own_chunk().size(), 0u);
        for (VarNode* v : views) {
            EXPECT_FALSE(v->raw_mem_plan().valid());
            EXPECT_EQ(v->raw_mem_plan().prev(), nullptr);
            EXPECT_EQ(v->raw_mem_plan().next(), nullptr);
        }
    }
}

}  // namespace
}  // namespace test
}  // namespace engine
