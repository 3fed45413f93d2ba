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

TEST(GraphFinalizeTest, FinalizeWithARecordedFunctionAlive) {
    // the graph lives on (its clearing then guards the recording) or was
    // released before; either way both go quietly after finalization
    register_test_opr_functions();
    for (bool release : {false, true}) {
        SCOPED_TRACE(release);
        auto graph = ComputingGraph::make();
        graph->options().comp_node_seq_record_level = 2;
        graph->options().var_sanity_check_first_run = false;
        auto host = std::make_shared<HostTensor>(make_host({4}, {1, 2, 3, 4}));
        CompNode cn = CompNode::load("cpu0");
        VarNode* a = TestInput::make(*graph, host, false, OprPlacementConfig().comp_node(cn));
        VarNode* b = TestElemwise::make({a, a}, elemwise_mode::ADD);
        auto exec = graph->compile({{b, nullptr}});
        if (release) {
            release_unique_graph(graph);
            exec->execute().wait();
        }
        CompNode::finalize();
        EXPECT_NE(graph_error_of([&] { exec->execute(); }), "<no error>");
        graph.reset();
        exec.reset();
    }
}

}  // namespace
}  // namespace test
}  // namespace engine
