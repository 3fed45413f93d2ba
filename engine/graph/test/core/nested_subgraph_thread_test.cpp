// A graph that already has a sub-graph becomes a sub-graph itself: queries
// on the innermost graph and run-time updates of the outermost one, from two
// threads, are serialised (ThreadSanitizer lane) and see consistent shapes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/graph_test_util.h"

namespace engine {
namespace test {
namespace {

using namespace static_infer;

TEST(NestedSubgraphThreadTest, InnerQueriesAndOuterUpdates) {
    register_test_opr_functions();
    auto root = ComputingGraph::make();
    auto mid = ComputingGraph::make();
    auto leaf = ComputingGraph::make();
    // inner association first, outer one afterwards
    leaf->set_as_subgraph(*mid);
    mid->static_infer_manager().subgraph_bridge(leaf.get());
    mid->set_as_subgraph(*root);

    // a mutable source of root whose shape changes at every recomputation
    std::atomic<size_t> next{1};
    VarNode* r = TestCustom::make(*root, {}, 1, [&](TestCustom& o) {
                     root->static_infer_manager().register_shape_infer(
                             o.output(0), {SourceType::MUTABLE_SRC,
                                           {},
                                           [&](dnn::TensorShape& d, const InferInput&) {
                                               d = dnn::TensorShape{next.fetch_add(1)};
                                               return true;
                                           }});
                 })->output(0);
    auto bridged = [](ComputingGraph& par, ComputingGraph& sub, VarNode* src) {
        return TestCustom::make(sub, {}, 1, [&](TestCustom& o) {
                   par.static_infer_manager().subgraph_bridge(&sub).register_shape_infer_sub(
                           o.output(0),
                           ShapeInferDesc{SourceType::DEP, {{src, DepType::SHAPE}},
                                          infer_shape_of_dep0});
               })->output(0);
    };
    VarNode* m = bridged(*root, *mid, r);
    VarNode* l = bridged(*mid, *leaf, m);

    InferUpdater updater(root.get(), {{r, DepType::SHAPE}});
    updater.update();
    constexpr int kRounds = 300;
    std::atomic<int> bad{0};
    std::thread reader([&] {
        auto& lmgr = leaf->static_infer_manager();
        for (int i = 0; i < kRounds; ++i) {
            dnn::TensorShape shp = lmgr.infer_shape(l);
            if (shp.ndim != 1 || shp[0] < 1 || shp[0] > kRounds + 10)
                ++bad;
        }
    });
    for (int i = 0; i < kRounds; ++i)
        updater.update();
    reader.join();
    EXPECT_EQ(0, bad.load());
    // after the last update the leaf follows the root's last shape
    EXPECT_TRUE(leaf->static_infer_manager().infer_shape(l).eq_shape(r->shape()));
    leaf.reset();
    mid.reset();
}

}  // namespace
}  // namespace test
}  // namespace engine
