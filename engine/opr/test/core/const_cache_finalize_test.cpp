// The small-constant cache lives as long as its comp node: finalisation
// drops it, and constants made afterwards get fresh values.
#include <gtest/gtest.h>

#include "opr/io.h"
#include "opr/registration.h"
#include "support/run_graph.h"

namespace engine {
namespace test {
namespace {

using namespace opr;

// Compares constants by the address of their value object rather than by content. Two live graphs
// holding equal constants must share one object, and after CompNode::finalize() a new pair must
// share again. A copy and a run then show that the values made after finalisation still hold the
// right numbers.
const ImmutableTensor::Value& value_of(VarNode* v) {
    return v->owner_opr()->cast_final_safe<ImmutableTensor>().value();
}

TEST(ConstCacheFinalizeTest, CacheEndsWithTheCompNode) {
    register_graph_operators();
    {
        auto graph = ComputingGraph::make();
        VarNode* a = ImmutableTensor::make(*graph, host_f32({3}, {1, 2, 3}));
        auto g2 = ComputingGraph::make();
        EXPECT_EQ(&value_of(a), &value_of(ImmutableTensor::make(*g2, host_f32({3}, {1, 2, 3}))));
    }
    // Called after the inner scope has dropped its graphs, so this test holds no graph across
    // finalisation.
    CompNode::finalize();
    auto graph = ComputingGraph::make();
    VarNode* b = ImmutableTensor::make(*graph, host_f32({3}, {1, 2, 3}));
    VarNode* c = ImmutableTensor::make(*graph, host_f32({3}, {4, 5, 6}));
    auto g2 = ComputingGraph::make();
    EXPECT_EQ(&value_of(b), &value_of(ImmutableTensor::make(*g2, host_f32({3}, {1, 2, 3}))));
    VarNode* sum = Copy::make(b);
    GraphRunner runner(*graph, {sum, c});
    runner.run();
    EXPECT_EQ((std::vector<float>{1, 2, 3}), values_f32(GraphRunner::value(sum)));
    EXPECT_EQ((std::vector<float>{4, 5, 6}), values_f32(GraphRunner::value(c)));
}

}  // namespace
}  // namespace test
}  // namespace engine
