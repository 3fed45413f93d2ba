// Sorting and selection graph operators: Argmax computed against numpy
// (tables/gen_indexing_sorting.py: ties keep the first index, NaN never
// wins), and the kinds without a library operator failing at insertion with
// their shape rules still checked.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "opr/io.h"
#include "opr/registration.h"
#include "opr/sorting.h"
#include "support/shape_opr_fixture.h"
#include "tables/indexing_sorting_tables.h"

namespace engine {
namespace test {
namespace {

using namespace opr;
namespace T = indexing_sorting_tables;

dnn::param::AxisIndex axis_param(int32_t axis) {
    dnn::param::AxisIndex p;
    p.axis = axis;
    return p;
}

class SortingTest : public ShapeOprFixture {
protected:
    // Builds an input var from a plain table. The length of vals is not checked, so it must hold
    // at least as many entries as the shape has elements. The host tensor is also kept in hosts,
    // after which the var is made from it.
    VarNode* values(const dnn::TensorShape& shape, const float* vals) {
        hosts.push_back(std::make_shared<HostTensor>(host_f32(shape, {})));
        for (size_t i = 0; i < shape.total_nr_elems(); ++i)
            hosts.back()->ptr<float>()[i] = vals[i];
        return HostToDeviceCopy::make(*graph, hosts.back());
    }
    // Compiles a graph with y as its output and returns the result on the host. The callback holds
    // got by value, so the shared tensor lives as long as the compiled graph needs it.
    HostTensor run(VarNode* y) {
        auto got = std::make_shared<HostTensor>();
        auto exec = graph->compile({{y, [got](DeviceTensor& v) { got->copy_from(v); }}});
        // The graph is executed twice and the second result replaces the first. The comparison
        // therefore also covers running an already used executable again.
        exec->execute().wait();
        exec->execute().wait();
        return *got;
    }
};

TEST_F(SortingTest, ArgmaxMatchesNumpyWithTiesAndNaN) {
    const int32_t* want[] = {T::kArgmax0, T::kArgmax1, T::kArgmax2};
    VarNode* src = values({4, 5, 6}, T::kArgmaxSrc);
    for (int32_t axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE(axis);
        VarNode* y = Argmax::make(src, axis_param(axis));
        // The reduced axis stays in the shape with length 1, so axis 0 of {4,5,6} gives {1,5,6}
        // and 30 indices to compare.
        dnn::TensorShape oshp{4, 5, 6};
        oshp.shape[axis] = 1;
        HostTensor got = run(y);
        ASSERT_EQ(dnn::dtype::Int32(), got.dtype());
        ASSERT_TRUE(got.shape().eq_shape(oshp)) << got.shape().to_string();
        for (size_t i = 0; i < oshp.total_nr_elems(); ++i)
            EXPECT_EQ(want[axis][i], got.ptr<int32_t>()[i]) << "at " << i;
    }
}

TEST_F(SortingTest, ArgmaxShapeNameAndDedup) {
    VarNode* src = input({4, 5, 6});
    VarNode* y = Argmax::make(src, axis_param(1));
    EXPECT_TRUE(graph->static_infer_manager().infer_shape(y).eq_shape({4, 1, 6}));
    EXPECT_EQ(dnn::dtype::Int32(), y->dtype());
    // A find result of 0 means that the name begins with "argmax"; what follows it is left open.
    EXPECT_EQ(0u, std::string(y->owner_opr()->cname()).find("argmax"));
    // Vars are compared by pointer: the same source and axis must give back the existing node,
    // while another axis must give a new one.
    EXPECT_EQ(y, Argmax::make(src, axis_param(1)));
    EXPECT_NE(y, Argmax::make(src, axis_param(2)));
}

TEST_F(SortingTest, ArgmaxAxisOutsideSourceIsRefusedBeforeRunning) {
    VarNode* src = input({4, 5});
    // For a two-dim source, 2 is one past the last axis. A negative axis is refused too and does
    // not count from the end, unlike in Cumsum.
    for (int32_t axis : {2, -1}) {
        // Both building the node and asking for its shape are inside the lambda, so the error is
        // caught whichever of them raises it.
        EXPECT_TRUE(is_assertion(error_of([&] {
                                     VarNode* y = Argmax::make(src, axis_param(axis));
                                     graph->static_infer_manager().infer_shape(y);
                                 }),
                                 "axis >= 0 && axis < src.ndim",
                                 "invalid axis " + std::to_string(axis) +
                                         " for src shape {4,5}"))
                << axis;
    }
}

TEST_F(SortingTest, KindsWithoutLibraryOperatorFailAtInsertion) {
    VarNode* src = input({4, 5});
    VarNode* idx = int_const({0, 1, 2, 3});
    VarNode* k = int_const({3});
    struct Case {
        const char* kind;
        // Each make is wrapped in a function so that it runs inside error_of. Called while the
        // table is being filled, it would throw out of the test.
        std::function<void()> make;
    };
    const Case cases[] = {
            {"Argmin", [&] { Argmin::make(src, axis_param(0)); }},
            {"Argsort", [&] { Argsort::make(src, {}); }},
            {"ArgsortBackward", [&] { ArgsortBackward::make(src, idx, src); }},
            {"Cumsum", [&] { Cumsum::make(src, {}); }},
            {"CondTake", [&] { CondTake::make(src, src, {}); }},
            {"TopK", [&] { TopK::make(src, k, {}); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::string("operator ") + c.kind +
                          " is not built for handle type 5 in this system",
                  error_of(c.make, 3));
    }
    // nothing of the refused nodes stays behind
    VarNode* y = Argmax::make(src, axis_param(0));
    // The same graph and source must still work after six refused insertions. Argmax over axis 0
    // turns {4,5} into {1,5}.
    EXPECT_TRUE(graph->static_infer_manager().infer_shape(y).eq_shape({1, 5}));
}

TEST(TopKRules, OutputShapesAndErrors) {
    using Mode = TopK::Param::Mode;
    // Builds k directly as a CPU tensor, as the rules are called without a graph. One element
    // counts as a scalar, while two give shape {2}, which is refused below.
    auto k_tensor = [](const std::vector<int32_t>& v) {
        DeviceTensor t(CompNode::default_cpu(), dnn::TensorShape{v.size()}, dnn::dtype::Int32());
        for (size_t i = 0; i < v.size(); ++i)
            t.ptr<int32_t>()[i] = v[i];
        return t;
    };
    struct Case {
        Mode mode;
        int32_t k;
        dnn::TensorShape values, indices;
    };
    // The source has 8 rows of 10. The sign of k does not affect the width, so -3 gives 3 columns,
    // and a k of 20 is cut down to the 10 there are. KTH_ONLY keeps one value per row, so its axis
    // disappears, and it has an empty shape for the indices.
    const Case cases[] = {{Mode::VALUE_IDX_SORTED, -3, {8, 3}, {8, 3}},
                          {Mode::VALUE_IDX_SORTED, 20, {8, 10}, {8, 10}},
                          {Mode::VALUE_IDX_NOSORT, 4, {8, 4}, {8, 4}},
                          {Mode::KTH_ONLY, 2, {8}, {}}};
    for (const Case& c : cases) {
        TopK::Param p;
        p.mode = c.mode;
        DeviceTensor k = k_tensor({c.k});
        auto got = TopK::output_shapes(p, {8, 10}, &k);
        EXPECT_TRUE(got.first.eq_shape(c.values)) << c.k << " " << got.first.to_string();
        EXPECT_TRUE(got.second.eq_shape(c.indices)) << c.k << " " << got.second.to_string();
    }
    TopK::Param p;
    p.mode = Mode::VALUE_IDX_SORTED;
    // Here k has two elements in one case and is zero in the other. The null pointer passed
    // further down stands for a k whose value is not known.
    DeviceTensor k2 = k_tensor({1, 2}), k0 = k_tensor({0});
    EXPECT_TRUE(is_assertion(error_of([&] { TopK::output_shapes(p, {8, 10}, &k2); }),
                             "k_tensor.shape().is_scalar()", "k must be scalar, got {2}"));
    EXPECT_TRUE(is_assertion(error_of([&] { TopK::output_shapes(p, {8, 10}, nullptr); }),
                             "m_value", "value not available"));
    EXPECT_NE(std::string::npos,
              error_of([&] { TopK::output_shapes(p, {8, 10}, &k0); }, 3).find("invalid k=0"));
    EXPECT_TRUE(is_assertion(error_of([] { TopK::check_k_dtype(dnn::dtype::Float32()); }),
                             "input(1)->dtype() == dtype::Int32{}", "k must be int32, got Float32"));
    EXPECT_EQ("<no error>", error_of([] { TopK::check_k_dtype(dnn::dtype::Int32()); }));
    // The layout check wants exactly two dimensions and does not fold extra leading ones into
    // rows.
    TensorLayout three({2, 3, 4}, dnn::dtype::Float32());
    EXPECT_TRUE(is_assertion(error_of([&] { TopK::check_data_layout(three); }), "layout.ndim == 2",
                             "top-k input must be two-dim, got " + three.to_string()));
}

TEST(CumsumRules, NegativeAxisCountsFromTheEnd) {
    Cumsum::Param p;
    p.axis = -1;
    // With three dimensions, -1 becomes 3 - 1 = 2. An axis that is already in range passes through
    // unchanged.
    EXPECT_EQ(2, Cumsum::kernel_param(p, 3).axis);
    p.axis = 1;
    EXPECT_EQ(1, Cumsum::kernel_param(p, 3).axis);
    Cumsum::Param d;
    // The defaults are pinned because a call with an empty parameter, such as Cumsum::make(src,
    // {}) above, depends on them. The axis default is the largest int32 value, which no real axis
    // can have.
    EXPECT_EQ(2147483647, d.axis);
    EXPECT_EQ(1, d.exclusive);
    EXPECT_EQ(0, d.reverse);
}

}  // namespace
}  // namespace test
}  // namespace engine
