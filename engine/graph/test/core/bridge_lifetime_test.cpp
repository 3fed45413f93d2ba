// Sub-graph inference links across failed insertions and across the
// destruction of one graph of the pair: no trait or var of a gone graph or
// operator is reached afterwards.
#include <gtest/gtest.h>

#include "support/graph_test_util.h"

namespace engine {
namespace test {
namespace {

using namespace static_infer;

class BridgeLifetimeTest : public GraphTest {
protected:
    void SetUp() override {
        GraphTest::SetUp();
        sub = ComputingGraph::make();
        sub->set_as_subgraph(*graph);
    }
    SubgraphInferBridge& bridge() { return mgr().subgraph_bridge(sub.get()); }

    // A sub-graph var whose shape is the parent var's shape.
    VarNode* sub_var_of(VarNode* p) {
        return TestCustom::make(*sub, {}, 1, [this, p](TestCustom& o) {
                   bridge().register_shape_infer_sub(
                           o.output(0),
                           ShapeInferDesc{SourceType::DEP, {{p, DepType::SHAPE}},
                                          infer_shape_of_dep0});
               })->output(0);
    }

    std::shared_ptr<ComputingGraph> sub;
};

// An operator of the sub-graph registers a bridged descriptor, then its
// insertion fails: the parent must not keep the dropped trait as a receiver.
TEST_F(BridgeLifetimeTest, FailedInsertionLeavesNoBridgedReceiver) {
    std::shared_ptr<HostTensor> host;
    VarNode* p = input({2}, false, &host);
    std::string msg = graph_error_of([&] {
        TestCustom::make(*sub, {}, 1, [&](TestCustom& o) {
            bridge().register_shape_infer_sub(
                    o.output(0),
                    ShapeInferDesc{SourceType::DEP, {{p, DepType::SHAPE}}, infer_shape_of_dep0});
            mgr().register_shape_infer(o.output(0), ShapeInferDesc::make_const({1}));
        });
    });
    EXPECT_NE("<no error>", msg);

    // the same registration again works and follows the parent
    VarNode* s = nullptr;
    std::string again = graph_error_of([&] { s = sub_var_of(p); });
    ASSERT_EQ("<no error>", again);
    auto& smgr = sub->static_infer_manager();
    EXPECT_TRUE(smgr.infer_shape(s).eq_shape({2}));
    InferUpdater updater(graph.get(), {{p, DepType::SHAPE}});
    updater.update();
    host->resize({9});
    EXPECT_TRUE(updater.update());
    EXPECT_TRUE(smgr.infer_shape(s).eq_shape({9}));
}

// Destruction of one graph of the pair, in both orders, then a query on the
// other one after a change: a clear engine error or no result, never a read
// of the destroyed graph.
TEST_F(BridgeLifetimeTest, OneGraphOfThePairDestroyed) {
    struct Case {
        const char* what;
        bool parent_first;
    };
    for (Case c : {Case{"sub-graph destroyed first", false}, Case{"parent destroyed first", true}}) {
        SCOPED_TRACE(c.what);
        if (!sub) {
            graph = ComputingGraph::make();
            sub = ComputingGraph::make();
            sub->set_as_subgraph(*graph);
        }
        std::shared_ptr<HostTensor> host;
        VarNode* p = input({2, 3}, false, &host);
        VarNode* s = sub_var_of(p);
        VarNode* back = TestCustom::make(*graph, {}, 1, [&](TestCustom& o) {
                            EXPECT_TRUE(bridge().register_shape_infer_par(
                                    o.output(0), ShapeInferDesc::make_identity(s)));
                        })->output(0);
        EXPECT_TRUE(mgr().infer_shape(back).eq_shape({2, 3}));
        InferUpdater updater(graph.get(), {{back, DepType::SHAPE}});
        updater.update();
        host->resize({4, 3});
        if (c.parent_first) {
            // the parent's source changed (the sub-graph var is now out of
            // date) just before the parent went
            InferUpdater sources(graph.get(), {{p, DepType::SHAPE}});
            sources.update();
            auto& smgr = sub->static_infer_manager();
            graph.reset();
            EXPECT_FALSE(smgr.infer_shape_fallible(s).valid());
            std::string msg = graph_error_of([&] { smgr.infer_shape(s); });
            EXPECT_NE(std::string::npos, msg.find("failed to perform static inference")) << msg;
            sub.reset();
        } else {
            sub.reset();
            std::string msg = graph_error_of([&] { updater.update(); });
            EXPECT_TRUE(is_assertion_of(msg, "is_mutable_src()",
                                        "infer failed for non-mutable src tag"));
            graph.reset();
        }
    }
}

}  // namespace
}  // namespace test
}  // namespace engine
