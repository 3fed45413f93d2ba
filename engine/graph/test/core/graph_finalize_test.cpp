// Comp-node finalization clears a graph that is still alive.
#include <gtest/gtest.h>

#include "support/graph_test_util.h"

namespace engine {
namespace test {
namespace {

TEST(GraphFinalizeTest, FinalizeClearsGraph) {
    register_test_opr_functions();
    auto graph = ComputingGraph::make();
    auto host = std::make_shared<HostTensor>(make_host({4}, {1, 2, 3, 4}));
    VarNode* a = TestInput::make(*graph, host, true);
    TestElemwise::make({a, a}, elemwise_mode::ADD);
    EXPECT_EQ(2u, graph->nr_oprs());
    CompNode::finalize();
    EXPECT_EQ(0u, graph->nr_oprs());
    EXPECT_EQ(2, graph->state());
    graph.reset();
    // a graph made after finalization works as before
    auto again = ComputingGraph::make();
    VarNode* b = TestInput::make(*again, host, true);
    EXPECT_TRUE(again->static_infer_manager().infer_shape(b).eq_shape({4}));
}

}  // namespace
}  // namespace test
}  // namespace engine
