// Alloc, Linspace and Eye (and RelayoutFormat, which like Eye has no library
// operator here): shapes from shape values, Linspace values against numpy,
// the error texts, and where the unbuilt library operators fail.
#include <gtest/gtest.h>

#include "opr/relayout_format.h"
#include "opr/subtensor.h"
#include "opr/tensor_gen.h"
#include "support/slicing_fixture.h"

namespace engine {
namespace test {
namespace {

using namespace opr;

// Checks operators that build a tensor from a few shape or range values: inferred shape and dtype,
// node identity, error texts and, where the operator can run, its output. The helpers make
// constants in the fixture's graph, so shapes can be inferred as soon as a node is inserted. Bad
// input is caught at two stages, by make when inference needs it and otherwise by the run, which
// decides whether an error_of lambda wraps make alone or a GraphRunner.
class TensorGenTest : public SlicingFixture {
protected:
    VarNode* f32_scalar(float v) { return const_vals({1}, {v}); }
    // A constant Int32 value without elements (an empty slice of a
    // constant): a shape value of no axes.
    VarNode* empty_int() {
        return Subtensor::make(int_const({1, 2}),
                               {AxisIndexer::make_interval(0, scalar(1), scalar(1), nullptr)});
    }
    // Gives shape values of more than one axis, which int_const, taking a flat list, cannot. The
    // fill of 2 plays no part in the check that uses it.
    VarNode* int_tensor(const dnn::TensorShape& shape) {
        HostTensor t(CompNode::default_cpu(), shape, dnn::dtype::Int32());
        for (size_t i = 0; i < shape.total_nr_elems(); ++i)
            t.ptr<int32_t>()[i] = 2;
        return ImmutableTensor::make(*graph, t);
    }
};

TEST_F(TensorGenTest, LinspaceMatchesNumpy) {
    for (const auto& c : slicing_tables::kLinspace) {
        SCOPED_TRACE(std::to_string(c.num) + (c.endpoint ? " with stop" : " without stop"));
        LinspaceParam p;
        p.endpoint = c.endpoint;
        VarNode* y = Linspace::make(f32_scalar(c.start), f32_scalar(c.stop), scalar(c.num), p);
        EXPECT_EQ(dnn::dtype::Float32(), y->dtype());
        EXPECT_EQ(0u, y->owner_opr()->name().find("linspce["));
        ASSERT_TRUE(y->shape().eq_shape({size_t(c.num)}));
        GraphRunner runner(*graph, {y});
        runner.run();
        std::vector<float> got = values_f32(GraphRunner::value(y));
        // Guards the loop, which indexes c.want by the size of got.
        ASSERT_EQ(c.want.size(), got.size());
        // Compared to a few units in the last place, as the rounding may differ from numpy's.
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_FLOAT_EQ(c.want[i], got[i]) << i;
    }
}

TEST_F(TensorGenTest, LinspaceErrors) {
    // The shape of start is looked at when the graph runs, so this insertion succeeds; num is
    // needed for the output shape and is refused by make below.
    VarNode* y = Linspace::make(const_vals({2}, {0, 1}), f32_scalar(1), scalar(5));
    EXPECT_EQ("start/stop shape for Linspace must be scalar; get {2} {1}", error_of([&] {
                  GraphRunner runner(*graph, {y});
                  runner.run();
              }));
    VarNode* start = f32_scalar(0);
    VarNode* stop = f32_scalar(1);
    // num is read as a shape, and no elements make a shape of no axes, printed as {}.
    VarNode* none = empty_int();
    EXPECT_EQ("Linspace num should contain a scalar; got {} instead",
              error_of([&] { Linspace::make(start, stop, none); }));
    // several num values would ask the library for a multi-axis output
    VarNode* two = int_const({2, 3});
    EXPECT_EQ("Linspace num should contain a scalar; got {2,3} instead",
              error_of([&] { Linspace::make(start, stop, two); }));
    EXPECT_EQ(Linspace::make(start, stop, scalar(4)), Linspace::make(start, stop, scalar(4)));
    LinspaceParam open;
    open.endpoint = false;
    EXPECT_NE(Linspace::make(start, stop, scalar(4)), Linspace::make(start, stop, scalar(4), open));
}

TEST_F(TensorGenTest, AllocShapesAndDtypes) {
    VarNode* a = Alloc::make(int_const({2, 3}), dnn::dtype::Int32());
    EXPECT_TRUE(a->shape().eq_shape({2, 3}));
    EXPECT_EQ(dnn::dtype::Int32(), a->dtype());
    GraphRunner runner(*graph, {a});
    runner.run();
    // Only the shape of the memory is checked; no value is expected in it.
    EXPECT_TRUE(a->dev_tensor().shape().eq_shape({2, 3}));
    // the dtype is part of the node's identity
    VarNode* shp = int_const({4});
    EXPECT_EQ(Alloc::make(shp, dnn::dtype::Int32()), Alloc::make(shp, dnn::dtype::Int32()));
    EXPECT_NE(Alloc::make(shp, dnn::dtype::Int32()), Alloc::make(shp, dnn::dtype::Float32()));

    VarNode* two_dim = int_tensor({1, 2});
    EXPECT_EQ("shape tensor must be 1-dim, got {1(2),2(1) Int32}",
              error_of([&] { Alloc::make(two_dim, dnn::dtype::Int32()); }));
}

TEST_F(TensorGenTest, EyeShapesMatchNumpyButItCannotRun) {
    // c[0] is the shape value fed in, c[1] the shape expected.
    for (const auto& c : slicing_tables::kEyeShapes) {
        std::vector<int32_t> v(c[0].begin(), c[0].end());
        VarNode* e = Eye::make(int_const(v));
        EXPECT_TRUE(e->shape().eq_shape(shape_of(c[1]))) << e->shape().to_string();
        EXPECT_EQ(dnn::dtype::Float32(), e->dtype());
    }
    EyeParam p;
    p.dtype = static_cast<int32_t>(dnn::DTypeEnum::Int32);
    VarNode* e = Eye::make(int_const({3}), p);
    EXPECT_EQ(dnn::dtype::Int32(), e->dtype());
    EXPECT_EQ("operator kind Eye is not built in this system", error_of([&] {
                  GraphRunner runner(*graph, {e});
                  runner.run();
              }));

    VarNode* s3 = int_const({2, 3, 4});
    EXPECT_EQ("ndim of Eye shape can not exceed 2", error_of([&] { Eye::make(s3); }));
    VarNode* s0 = empty_int();
    // Zero axes are refused with the same text as three.
    EXPECT_EQ("ndim of Eye shape can not exceed 2", error_of([&] { Eye::make(s0); }));
    EyeParam q;
    // s3 with three axes is bad too, so the expected dtype error shows that the dtype is resolved
    // before the shape is checked.
    q.dtype = 100000;
    EXPECT_EQ("cannot construct parameterized DType via DType::from_enum",
              error_of([&] { Eye::make(s3, q); }, 3));
}

TEST_F(TensorGenTest, RelayoutFormatFailsWhereItsOperatorIsCreated) {
    VarNode* x = input({1, 4, 2, 2});
    RelayoutFormat::Param p;
    p.mode = RelayoutFormat::Param::Mode::NCHW_NCHW4;
    // Unlike Eye, this one already throws from make, so nothing is run.
    std::string err = error_of([&] { RelayoutFormat::make(x, p); }, 3);
    EXPECT_NE(std::string::npos, err.find("operator RelayoutFormat is not built")) << err;
}

}  // namespace
}  // namespace test
}  // namespace engine
