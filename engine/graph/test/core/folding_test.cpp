// Insertion-time folding of constant patterns.
#include <gtest/gtest.h>

#include "support/graph_test_util.h"

namespace engine {
namespace test {
namespace {

using static_infer::InferType;
using static_infer::ShapeInferDesc;
using static_infer::SourceType;

class FoldingTest : public GraphTest {};

// Pairs a shape with the expected outcome of adding two constants of that shape: true when the sum
// must come back as a constant node.
struct ConstSizeCase {
    dnn::TensorShape shape;
    bool folded;
};

TEST_F(FoldingTest, ConstantValueFoldsUpTo1023Elements) {
    // The sizes sit on both sides of the limit: 3 * 341 = 1023 elements still fold, while 1024 do
    // not, whether as {1024} or as {32, 32}. The element count decides, not the number of
    // dimensions.
    for (ConstSizeCase c : {ConstSizeCase{{1}, true}, ConstSizeCase{{3, 341}, true},
                            ConstSizeCase{{1024}, false}, ConstSizeCase{{32, 32}, false}}) {
        SCOPED_TRACE(c.shape.to_string());
        VarNode* a = constant(c.shape, 1);
        VarNode* b = constant(c.shape, 10);
        size_t before = graph->nr_oprs();
        VarNode* s = TestElemwise::make({a, b}, elemwise_mode::ADD);
        EXPECT_EQ(c.folded, s->owner_opr()->same_type<TestConst>());
        // The count rises by two when the sum folds and by one when it does not, so one make call
        // must not be taken for one new node.
        EXPECT_EQ(c.folded ? before + 2 : before + 1, graph->nr_oprs());
        EXPECT_TRUE(s->shape().eq_shape(c.shape));
        const DeviceTensor& v = mgr().infer_value(s);
        size_t n = c.shape.total_nr_elems();
        EXPECT_FLOAT_EQ(11.f, v.ptr<float>()[0]);
        // This fits inputs that rise by one per element from 1 and 10, so element i of the sum is
        // 11 + 2i. With 1023 elements the last is 11 + 2 * 1022 = 2055. The value must be right
        // whether or not the sum was folded.
        EXPECT_FLOAT_EQ(11.f + 2 * (n - 1), v.ptr<float>()[n - 1]);
        if (!c.folded)
            continue;
        // the same operator made again stands for the folded constant
        size_t nr = graph->nr_oprs();
        EXPECT_EQ(s, TestElemwise::make({a, b}, elemwise_mode::ADD));
        EXPECT_EQ(nr, graph->nr_oprs());
    }
}

TEST_F(FoldingTest, MutableValueIsNotFolded) {
    VarNode* a = input({4}, true);
    VarNode* s = TestElemwise::make({a, a}, elemwise_mode::ADD);
    // Four elements are far below the size limit, so it is the mutable input that keeps the sum
    // from becoming a constant.
    EXPECT_TRUE(s->owner_opr()->same_type<TestElemwise>());
    EXPECT_EQ(InferType::RUNTIME_STATIC, mgr().get_infer_type(s).value);
}

TEST_F(FoldingTest, BroadcastOfBroadcast) {
    VarNode* one = constant({1}, 3);
    // the inner broadcast is too large to become a constant itself
    VarNode* mid = TestBroadcast::make(one, int_const({1024}));
    ASSERT_TRUE(mid->owner_opr()->same_type<TestBroadcast>());
    VarNode* out = TestBroadcast::make(mid, int_const({2, 1024}));
    OperatorNodeBase* opr = out->owner_opr();
    ASSERT_TRUE(opr->same_type<TestBroadcast>());
    // The outer broadcast reads the one-element source directly and skips mid, which gives the
    // same values because both steps repeat a single element.
    EXPECT_EQ(one, opr->input(0));
    EXPECT_TRUE(opr->input(1)->owner_opr()->same_type<TestConst>());
    EXPECT_TRUE(out->shape().eq_shape({2, 1024}));
    // The result has 2 * 1024 = 2048 elements, so index 2047 is the last one.
    EXPECT_FLOAT_EQ(3.f, mgr().infer_value(out).ptr<float>()[2047]);

    // small broadcasts fold into constants
    VarNode* small = TestBroadcast::make(TestBroadcast::make(one, int_const({341})),
                                         int_const({3, 341}));
    // The inner result has 341 elements and the outer one 3 * 341 = 1023, so both stay within the
    // limit. Index 1022 below is the last element.
    EXPECT_TRUE(small->owner_opr()->same_type<TestConst>());
    EXPECT_FLOAT_EQ(3.f, mgr().infer_value(small).ptr<float>()[1022]);
}

TEST_F(FoldingTest, BroadcastOfMutableValueStays) {
    VarNode* a = input({1}, true);
    VarNode* mid = TestBroadcast::make(a, int_const({32}));
    VarNode* out = TestBroadcast::make(mid, int_const({32, 32}));
    // Unlike in BroadcastOfBroadcast, the source can change, so the outer broadcast keeps mid as
    // its input.
    EXPECT_EQ(mid, out->owner_opr()->input(0));
}

TEST_F(FoldingTest, TypeCvtOfBroadcast) {
    VarNode* half = constant({1}, 2.5f);
    VarNode* wide = TestBroadcast::make(half, int_const({32, 32}));
    VarNode* out = TestTypeCvt::make(wide, dnn::dtype::Int32());
    OperatorNodeBase* opr = out->owner_opr();
    // The conversion of a 1024-element broadcast comes back as a broadcast: the single source
    // element is converted first and then spread.
    ASSERT_TRUE(opr->same_type<TestBroadcast>());
    EXPECT_EQ(dnn::dtype::Int32(), out->dtype());
    VarNode* src = opr->input(0);
    // the converted one-element input was folded in turn
    EXPECT_TRUE(src->owner_opr()->same_type<TestConst>());
    EXPECT_EQ(dnn::dtype::Int32(), src->dtype());
    EXPECT_EQ(2, mgr().infer_value(out).ptr<int32_t>()[1023]);
}

TEST_F(FoldingTest, ConstValueWithMutableShapeFails) {
    std::string name;
    std::string msg = graph_error_of([&] {
        TestCustom::make(*graph, {}, 1, [&](TestCustom& opr) {
            // The name is copied out before the registrations, since the call ends in an error and
            // the expected text needs it.
            name = opr.output(0)->cname();
            auto& m = opr.owner_graph()->static_infer_manager();
            m.register_shape_infer(opr.output(0),
                                   {SourceType::MUTABLE_SRC, {},
                                    [](dnn::TensorShape& d, const static_infer::InferInput&) {
                                        d = {2};
                                        return true;
                                    }});
            // A value declared constant cannot go with a shape that may change, so this pair of
            // registrations must be refused.
            m.register_value_infer(opr.output(0),
                                   {SourceType::CONSTANT_SRC, {},
                                    [](DeviceTensor& d, const static_infer::InferInput&) {
                                        d.resize({2});
                                        return true;
                                    }});
        });
    });
    EXPECT_EQ("var(" + name + ") has const value infer but non-const shape infer", msg);
}

TEST_F(FoldingTest, SeveralUsableOutputsAreLeftAlone) {
    VarNode* c = constant({4}, 1);
    OperatorNodeBase* split = TestSplit::make(c);
    // The value of output 0 is inferred as constant, and four elements are few enough to fold, yet
    // the split operator stays in place.
    EXPECT_TRUE(split->same_type<TestSplit>());
    EXPECT_EQ(InferType::CONST, mgr().get_infer_type(split->output(0)).value);
}

}  // namespace
}  // namespace test
}  // namespace engine
