// What the engine's initialisation plugs into hooks of other families: the
// loop's row reader, the optimizer's shape-hint type and the pre-processing
// fusion's shape operators are the real operators after init_engine.
#include <gtest/gtest.h>

#include "graph/graph_opr_functions.h"
#include "opr/loop_impl.h"
#include "opr/subtensor.h"
#include "opr/tensor_manip.h"
#include "opr/utility.h"
#include "support/slicing_fixture.h"

namespace engine {
namespace test {
namespace {

using namespace opr;

class RegistrationHooksTest : public SlicingFixture {};

TEST_F(RegistrationHooksTest, RowOfVarIsASubtensorRow) {
    VarNode* x = input_vals({3, 2}, {0, 1, 2, 3, 4, 5});
    VarNode* row = make_row_of_var(x, scalar(2));
    ASSERT_TRUE(row->owner_opr()->same_type<Subtensor>());
    EXPECT_TRUE(row->shape().eq_shape({2})) << row->shape().to_string();
    VarNode* out = Copy::make(row);
    GraphRunner runner(*graph, {out});
    runner.run();
    EXPECT_EQ((std::vector<float>{4, 5}), values_f32(GraphRunner::value(out)));
}

TEST_F(RegistrationHooksTest, ShapeHintTypeIsRegistered) {
    EXPECT_EQ(graph_opr_functions().shape_hint_type, ShapeHint::typeinfo());
}

}  // namespace
}  // namespace test
}  // namespace engine
