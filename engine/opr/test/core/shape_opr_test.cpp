// Shape operators over tables of shapes: inferred shapes, values (checked
// against numpy's rules by hand), copy-free views and the error texts.
#include <gtest/gtest.h>

#include "opr/io.h"
#include "opr/registration.h"
#include "opr/tensor_manip.h"
#include "support/run_graph.h"
#include "support/shape_opr_fixture.h"

namespace engine {
namespace test {
namespace {

using namespace opr;

// The tests take graph, input and int_const from ShapeOprFixture. The expected values rest on
// input(shape) being filled with 0, 1, 2 and so on in row-major order, so a change to that filling
// breaks the value checks here.
class ShapeOprTest : public ShapeOprFixture {};

TEST_F(ShapeOprTest, ShapeOfTable) {
    struct Case {
        std::vector<dnn::TensorShape> inputs;
        int32_t axis;
        std::vector<int32_t> want;
    };
    // Axis 7 asks for the whole shape, while another axis picks one length: -1 on {2,3,4} gives
    // {4} and 0 gives {2}. With several inputs the result is their broadcast shape, so {3,1} with
    // {1,4} gives {3,4} in either order.
    for (const Case& c : {Case{{{2, 3, 4}}, 7, {2, 3, 4}}, Case{{{2, 3, 4}}, -1, {4}},
                          Case{{{2, 3, 4}}, 0, {2}}, Case{{{3, 1}, {1, 4}}, 7, {3, 4}},
                          Case{{{1, 4}, {3, 1}}, 7, {3, 4}}}) {
        VarNodeArray inp;
        for (auto& s : c.inputs)
            inp.push_back(input(s));
        OptionalAxisParam p;
        p.axis = c.axis;
        VarNode* s = ShapeOf::make(inp, p);
        EXPECT_EQ(dnn::dtype::Int32(), s->dtype());
        // The value is read here from static inference, before anything has run. The run further
        // down must give the same numbers, since shape inference of other operators relies on the
        // inferred ones.
        const DeviceTensor& v = graph->static_infer_manager().infer_value(s);
        ASSERT_EQ(c.want.size(), v.shape().total_nr_elems());
        for (size_t i = 0; i < c.want.size(); ++i)
            EXPECT_EQ(c.want[i], v.ptr<int32_t>()[i]);
        GraphRunner runner(*graph, {s});
        runner.run();
        HostTensor got = GraphRunner::value(s);
        for (size_t i = 0; i < c.want.size(); ++i)
            EXPECT_EQ(c.want[i], got.ptr<int32_t>()[i]);
    }
    // inputs given in another order are the same operator
    VarNode* a = input({3, 1});
    VarNode* b = input({1, 4});
    EXPECT_EQ(ShapeOf::make({a, b}), ShapeOf::make({b, a}));
    OptionalAxisParam p3;
    p3.axis = 3;
    VarNode* x3 = input({2, 3, 4});
    // Axis 3 is one past the last axis of a three-dim input. It is still within MAX_NDIM, so the
    // check against the input's own ndim is the one that refuses it.
    EXPECT_TRUE(is_assertion(error_of([&] { ShapeOf::make({x3}, p3); }),
                             "axis >= 0 && axis < (int)ishp.ndim"));
    OptionalAxisParam p8;
    p8.axis = 8;
    // Axis 8 lies beyond both the input's ndim and MAX_NDIM. The expected text shows that the
    // MAX_NDIM check is made first.
    EXPECT_TRUE(is_assertion(error_of([&] { ShapeOf::make({a}, p8); }),
                             "abs(m_axis.axis) <= m_axis.MAX_NDIM"));
}

TEST_F(ShapeOprTest, ReshapeTable) {
    struct Case {
        dnn::TensorShape src;
        std::vector<int32_t> target;
        int32_t unspec;
        dnn::TensorShape want;
        std::string error;
    };
    // The unspecified axis gets what the other lengths leave over: {4,-1} on 24 elements gives 24
    // / 4 = 6. The row with 5 fails because 24 is not a multiple of 5, and the row with 0 because
    // no length makes up 24 from a zero product. In both texts the unspecified entry is printed as
    // 0, not as the -1 that was passed.
    for (const Case& c :
         {Case{{2, 3, 4}, {4, -1}, 1, {4, 6}, ""}, Case{{2, 3, 4}, {-1, 2}, 0, {12, 2}, ""},
          Case{{2, 3, 4}, {24}, 7, {24}, ""}, Case{{2, 3, 4}, {2, 12}, -1, {2, 12}, ""},
          Case{{2, 3, 4}, {5, -1}, 1, {}, "could not reshape: src={2,3,4} tshape={5,0} unspec_axis=1"},
          Case{{2, 3, 4}, {0, -1}, 1, {}, "could not reshape: src={2,3,4} tshape={0,0} unspec_axis=1"}}) {
        SCOPED_TRACE(c.want.to_string() + c.error);
        VarNode* x = input(c.src);
        OptionalAxisParam p;
        p.axis = c.unspec;
        VarNode* tshp = int_const(c.target);
        // The target is a constant, so a bad one is refused by make itself and there is no graph
        // to run for these rows.
        if (!c.error.empty()) {
            EXPECT_EQ(c.error, error_of([&] { Reshape::make(x, tshp, p); }));
            continue;
        }
        VarNode* r = Reshape::make(x, tshp, p);
        EXPECT_TRUE(r->shape().eq_shape(c.want));
        // The run reads a Copy of r, which leaves r an inner var whose pointer can be compared
        // with that of x.
        VarNode* out = Copy::make(r);
        GraphRunner runner(*graph, {out});
        runner.run();
        // a contiguous input is viewed, not copied
        EXPECT_EQ(x->dev_tensor().raw_ptr(), r->dev_tensor().raw_ptr());
        std::vector<float> want(c.src.total_nr_elems());
        for (size_t i = 0; i < want.size(); ++i)
            want[i] = float(i);
        EXPECT_EQ(want, values_f32(GraphRunner::value(out)));
    }
}

TEST_F(ShapeOprTest, ReshapeWrongCountFailsAtPlanning) {
    VarNode* r = Reshape::make(input({2, 3}), int_const({4, 2}));
    // without an unspecified axis the target is the inferred shape
    EXPECT_TRUE(r->shape().eq_shape({4, 2}));
    // Six elements cannot fill a {4,2} target. Building the runner is enough to raise the error,
    // so run is not called.
    std::string err = error_of([&] { GraphRunner runner(*graph, {r}); }, 3);
    EXPECT_NE(std::string::npos, err.find("number of elements do not match in reshape")) << err;
}

TEST_F(ShapeOprTest, ReshapeOfTransposedInputIsCorrect) {
    // np.arange(6).reshape(2, 3).T.reshape(6) == [0, 3, 1, 4, 2, 5]
    VarNode* t = Dimshuffle::make(input({2, 3}), {1, 0});
    // The transposed input steps by 1 along its first axis and by 3 along its second, which no
    // single stride can express. Viewing the buffer as it lies would give 0, 1, 2, 3, 4, 5, so
    // this reshape has to put the elements in order first.
    VarNode* r = Reshape::make(t, int_const({6}));
    VarNode* out = Copy::make(r);
    GraphRunner runner(*graph, {out});
    runner.run();
    EXPECT_EQ((std::vector<float>{0, 3, 1, 4, 2, 5}), values_f32(GraphRunner::value(out)));
}

TEST_F(ShapeOprTest, BroadcastTable) {
    VarNode* x = input({3, 1});
    VarNode* b = Broadcast::make(x, int_const({2, 3, 5}));
    EXPECT_TRUE(b->shape().eq_shape({2, 3, 5}));
    VarNode* out = Copy::make(b);
    GraphRunner runner(*graph, {out, b});
    runner.run();
    EXPECT_EQ(x->dev_tensor().raw_ptr(), b->dev_tensor().raw_ptr());
    // Source axes line up with the last target axes, so {3,1} is read as {1,3,1}. The new axis 0
    // and the stretched axis 2 repeat the same memory through a stride of 0.
    EXPECT_EQ(0, b->dev_tensor().layout().stride[0]);
    EXPECT_EQ(0, b->dev_tensor().layout().stride[2]);
    std::vector<float> got = values_f32(GraphRunner::value(out));
    ASSERT_EQ(30u, got.size());
    // Each source value fills a row of 5, and the 3 rows repeat in both blocks. For i = 17, 17 / 5
    // = 3 and 3 % 3 = 0, which is the first row of the second block.
    for (size_t i = 0; i < 30; ++i)
        EXPECT_EQ(float(i / 5 % 3), got[i]) << i;

    graph = ComputingGraph::make();
    VarNode* x32 = input({3, 2});
    VarNode* t35 = int_const({3, 5});
    // the shape is the target; the views fail at memory planning
    VarNode* bad = Broadcast::make(x32, t35);
    // The last axis has length 2, which is neither 1 nor the wanted 5, so it cannot be repeated by
    // a zero stride.
    std::string err = error_of([&] { GraphRunner r(*graph, {bad}); }, 3);
    EXPECT_NE(std::string::npos, err.find("broadcast on dim with shape not equal to 1")) << err;
}

TEST_F(ShapeOprTest, DimshuffleAndAxisAddRemove) {
    struct Case {
        dnn::TensorShape src;
        std::vector<int32_t> pattern;
        dnn::TensorShape want;
    };
    // Entry i of a pattern names the source axis that becomes output axis i, and -1 puts in an
    // axis of length 1. A source axis may be named twice, and one of length 1 may be left out, as
    // {1,4} with {1} shows.
    for (const Case& c : {Case{{2, 3}, {1, -1, 0}, {3, 1, 2}}, Case{{2}, {0, 0}, {2, 2}},
                          Case{{1, 4}, {1}, {4}}}) {
        VarNode* x = input(c.src);
        VarNode* d = Dimshuffle::make(x, c.pattern, c.src.ndim);
        EXPECT_TRUE(d->shape().eq_shape(c.want)) << d->shape().to_string();
    }
    VarNode* x23 = input({2, 3});
    // Pattern {1} leaves out axis 0 of {2,3}. Its length is 2, so dropping it would lose elements.
    EXPECT_TRUE(is_assertion(error_of([&] { Dimshuffle::make(x23, {1}, 2); }),
                             "input_used[i] || ily.shape[i] == 1",
                             "non-1 dim discarded in Dimshuffle: ishp={2,3} dim=0"));
    EXPECT_EQ("Dimshuffle pattern exceeds max length of 7",
              error_of([&] { Dimshuffle::make(input({2}), {0, 0, 0, 0, 0, 0, 0, 0}); }));
    // The pattern names axis 1, but the source has been declared with one dimension, so axis 0 is
    // its last.
    EXPECT_EQ("bad Dimshuffle pattern",
              error_of([&] { Dimshuffle::make(input({2}), {1}, 1); }));

    using E = AxisAddRemove::AxisEdit;
    VarNode* a = AxisAddRemove::make(input({2, 3}), {E::make_add(-1)});
    EXPECT_TRUE(a->shape().eq_shape({2, 3, 1}));
    // Removing the sole axis of {1} leaves {1}, as a tensor keeps at least one dimension here.
    VarNode* r = AxisAddRemove::make(input({1}), {E::make_remove(0)});
    EXPECT_TRUE(r->shape().eq_shape({1}));
    VarNode* x2 = input({2});
    std::string err = error_of([&] { AxisAddRemove::make(x2, {E::make_remove(0)}); });
    EXPECT_TRUE(is_assertion(err, "layout.shape[0] == 1 && axis == 0",
                             "can not remove axis 0 from tensor of shape={2}"))
            << err;
    EXPECT_EQ("desc for AxisAddRemove could not be empty",
              error_of([&] { AxisAddRemove::make(input({2}), {}); }));

    // np.expand_dims(x.T, 0) viewed without a copy
    VarNode* x = input({2, 3});
    // Two views are stacked: x.T has shape {3,2} and the added axis makes it {1,3,2}. The pointer
    // check below holds only if both steps forward the memory of x.
    VarNode* v = AxisAddRemove::make(Dimshuffle::make(x, {1, 0}), {E::make_add(0)});
    VarNode* out = Copy::make(v);
    GraphRunner runner(*graph, {out});
    runner.run();
    EXPECT_EQ(x->dev_tensor().raw_ptr(), v->dev_tensor().raw_ptr());
    EXPECT_TRUE(out->shape().eq_shape({1, 3, 2}));
    EXPECT_EQ((std::vector<float>{0, 3, 1, 4, 2, 5}), values_f32(GraphRunner::value(out)));
}

TEST_F(ShapeOprTest, EmptyInputsAreAccepted) {
    using E = AxisAddRemove::AxisEdit;
    VarNode* x = input({0, 3});
    struct Case {
        VarNode* var;
        dnn::TensorShape want;
    };
    // The operators are only built, not run. Each target also holds zero elements, for instance
    // {3,0} for the {0,3} source, so the element counts agree.
    for (const Case& c : {Case{Reshape::make(x, int_const({3, 0})), {3, 0}},
                          Case{Dimshuffle::make(x, {1, -1, 0}), {3, 1, 0}},
                          Case{AxisAddRemove::make(x, {E::make_add(-1)}), {0, 3, 1}},
                          Case{Broadcast::make(x, int_const({2, 0, 3})), {2, 0, 3}}}) {
        EXPECT_TRUE(c.var->shape().eq_shape(c.want)) << c.var->shape().to_string();
        EXPECT_TRUE(c.var->contain_flag(VarNode::Flag::ALLOW_EMPTY_SHAPE));
    }
}

}  // namespace
}  // namespace test
}  // namespace engine
