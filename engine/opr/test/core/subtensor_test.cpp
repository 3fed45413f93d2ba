// Subtensor, SetSubtensor and IncrSubtensor against numpy tables: inferred
// shapes, values at run time and by static inference, copy-free views, the
// value that overlaps its own region, and the error texts.
#include <gtest/gtest.h>

#include "opr/basic_arith.h"
#include "opr/subtensor.h"
#include "opr/tensor_manip.h"
#include "support/slicing_fixture.h"

namespace engine {
namespace test {
namespace {

using namespace opr;
using slicing_tables::Entry;

// Builds small graphs around one indexed region and checks what Subtensor reads from it and what
// SetSubtensor and IncrSubtensor write into it. Table-driven tests replace graph for each entry,
// so the vars of an entry have to be made after that replacement. Run-time values come from a
// GraphRunner or a compiled function, static ones from the graph's static_infer_manager over
// constant inputs. Where a modifier callback supplies the destination, the result is read from the
// caller's tensor and not from the output var.
class SubtensorTest : public SlicingFixture {
protected:
    // Made as an input, not a constant, so the region is taken when the graph runs and not folded
    // beforehand.
    VarNode* src() { return input_vals({3, 4, 5}, slicing_tables::kSrc); }
};

TEST_F(SubtensorTest, MatchesNumpy) {
    for (const auto& c : slicing_tables::kSubtensor) {
        SCOPED_TRACE(c.name);
        graph = ComputingGraph::make();
        VarNode* x = src();
        VarNode* s = Subtensor::make(x, desc_of(c.desc));
        ASSERT_TRUE(s->shape().eq_shape(shape_of(c.shape))) << s->shape().to_string();
        VarNode* out = Copy::make(s);
        GraphRunner runner(*graph, {out});
        runner.run();
        EXPECT_EQ(c.want, values_f32(GraphRunner::value(out)));
        // a view into the input, not a copy
        EXPECT_TRUE(s->owner_opr()->cast_final_safe<Subtensor>().mem_fwd_success());
        // The start of the view depends on the table entry, so it only has to fall inside the
        // source's 3*4*5 = 60 floats. RowsAreAViewAtTheirOffset pins down one exact offset.
        const uint8_t* base = x->dev_tensor().raw_ptr();
        const uint8_t* p = s->dev_tensor().raw_ptr();
        EXPECT_TRUE(p >= base && p < base + 60 * sizeof(float));

        // the same region of a constant is inferred before any run
        VarNode* k = Subtensor::make(const_vals({3, 4, 5}, slicing_tables::kSrc), desc_of(c.desc));
        EXPECT_EQ(c.want, value_of(graph->static_infer_manager().infer_value(k)));
    }
}

TEST_F(SubtensorTest, CopiesWhenNotForwarded) {
    // without memory-plan optimization nothing is forwarded: the region is
    // copied out
    for (const auto& c : slicing_tables::kSubtensor) {
        SCOPED_TRACE(c.name);
        graph = ComputingGraph::make();
        graph->options().mem_plan_optimization = false;
        VarNode* s = Subtensor::make(src(), desc_of(c.desc));
        GraphRunner runner(*graph, {s});
        runner.run();
        EXPECT_FALSE(s->owner_opr()->cast_final_safe<Subtensor>().mem_fwd_success());
        EXPECT_EQ(c.want, values_f32(GraphRunner::value(s)));
    }
}

TEST_F(SubtensorTest, RowsAreAViewAtTheirOffset) {
    VarNode* x = input({4, 5});
    // The null step stands for a step of one: [1:3] on axis 0 keeps rows 1 and 2 and gives {2,5}.
    VarNode* s = Subtensor::make(x, {AxisIndexer::make_interval(0, scalar(1), scalar(3), nullptr)});
    VarNode* out = Copy::make(s);
    GraphRunner runner(*graph, {out});
    runner.run();
    EXPECT_TRUE(s->shape().eq_shape({2, 5}));
    // Row 1 begins after one row of 5 floats, so a view without a copy starts exactly 20 bytes
    // into x.
    EXPECT_EQ(x->dev_tensor().raw_ptr() + 5 * sizeof(float), s->dev_tensor().raw_ptr());
    std::vector<float> want;
    for (int i = 5; i < 15; ++i)
        want.push_back(float(i));
    EXPECT_EQ(want, values_f32(GraphRunner::value(out)));

    // equal descriptors over the same vars are one node; a modifier makes a
    // node of its own
    VarNode* b = scalar(1);
    VarNode* e = scalar(3);
    IndexDesc rows{AxisIndexer::make_interval(0, b, e, nullptr)};
    EXPECT_EQ(Subtensor::make(x, rows), Subtensor::make(x, rows));
    EXPECT_NE(Subtensor::make(x, rows),
              Subtensor::make(x, {AxisIndexer::make_interval(1, b, e, nullptr)}));
    VarNode* v = input({2, 5});
    EXPECT_EQ(SetSubtensor::make(x, v, rows), SetSubtensor::make(x, v, rows));
    auto to = [](const dnn::TensorShape& s) { return DeviceTensor(CompNode::default_cpu(), s); };
    // Even the same callback object passed twice gives two nodes, because a modifier writes
    // outside the graph and merging would drop one of the writes.
    EXPECT_NE(SetSubtensor::make(x, v, rows, {}, to), SetSubtensor::make(x, v, rows, {}, to));
}

TEST_F(SubtensorTest, SingleIndexChangesBetweenRuns) {
    // the index is a host input: its value is known only at run time, the
    // shape of the result before; a compiled function follows each new value
    auto idx_host = std::make_shared<HostTensor>(host_i32({2}));
    // The node shares idx_host, so bytes written there are picked up by the next execution without
    // compiling again.
    VarNode* idx = HostToDeviceCopy::make(*graph, idx_host);
    VarNode* x = input({4, 5});
    VarNode* s = Subtensor::make(x, {AxisIndexer::make_index(1, idx)});
    EXPECT_TRUE(s->shape().eq_shape({4}));
    graph->options().var_sanity_check_first_run = false;
    std::vector<float> seen;
    auto exec = graph->compile({{s, [&seen](DeviceTensor& v) { seen = value_of(v); }}});
    for (int32_t i : {2, 0, -1, 3}) {
        idx_host->ptr<int32_t>()[0] = i;
        exec->execute().wait();
        // A negative index counts from the end of the axis: -1 becomes column 4, whose elements
        // are 4, 9, 14 and 19.
        int32_t col = i < 0 ? i + 5 : i;
        std::vector<float> want;
        for (int r = 0; r < 4; ++r)
            want.push_back(float(r * 5 + col));
        EXPECT_EQ(want, seen) << i;
    }
}

TEST_F(SubtensorTest, IndexingEveryAxisGivesOneElement) {
    // The pairs are axis and index, and need not be in axis order. Row 3, column 2 is element
    // 3*5+2 = 17, and with both axes gone the result still has shape {1}.
    VarNode* s = Subtensor::make_from_indices(input({4, 5}), {{1, scalar(2)}, {0, scalar(3)}});
    EXPECT_TRUE(s->shape().eq_shape({1}));
    VarNode* out = Copy::make(s);
    GraphRunner runner(*graph, {out});
    runner.run();
    EXPECT_EQ(std::vector<float>{17}, values_f32(GraphRunner::value(out)));
}

TEST_F(SubtensorTest, DescriptorAndRegionErrors) {
    VarNode* x = input({3, 4, 5});
    VarNode* one = scalar(1);
    // When extra is empty the whole text must equal error; otherwise is_assertion gets both, with
    // extra as the message part.
    struct Case {
        IndexDesc desc;
        std::string error;  // exact text, or an assertion's expression
        std::string extra;
    };
    // Holds an index and a slice bound at once, which breaks the rule that an entry is one or the
    // other; nothing, below, breaks it by having neither.
    AxisIndexer begin_and_idx = AxisIndexer::make_index(0, one);
    begin_and_idx.begin = one;
    AxisIndexer nothing;
    nothing.axis = 1;
    // The first case repeats axis 1 literally, while the fourth names -1 and 2, which meet only
    // after -1 is resolved to 2 for three axes, hence the different text. The last asks for [1:7]
    // on an axis of size 4; its layout text gives each size with the stride in elements in
    // parentheses, so 3(20) is 3 planes 20 elements apart.
    for (const Case& c : std::vector<Case>{
                 {{AxisIndexer::make_index(1, one), AxisIndexer::make_index(1, one)},
                  "duplicated axes in IndexDesc",
                  ""},
                 {{begin_and_idx}, "AxisIndexer should contain either slice or index info", ""},
                 {{nothing}, "AxisIndexer should contain either slice or index info", ""},
                 {{AxisIndexer::make_index(-1, one), AxisIndexer::make_index(2, one)},
                  "duplicated axis in subtensor: desc=2 axis=2",
                  ""},
                 {{AxisIndexer::make_index(3, one)},
                  "ret >= 0 && static_cast<size_t>(ret) < ndim",
                  "invalid axis 3 for ndim 3"},
                 {{AxisIndexer::make_index(0, int_const({1, 2}))},
                  "tp->shape().is_scalar()",
                  "Indices must be scalar; got shape: {2}.\nPlease Try .ai[] If You Need "
                  "Numpy-like Advanced Index!!!"},
                 {{AxisIndexer::make_interval(1, scalar(1), scalar(7), nullptr)},
                  "begin >= 0 && end >= begin && end <= size_ax",
                  "index out of bound: layout={3(20),4(5),5(1) Float32}; request begin=1 "
                  "end=7 step=None axis=1"},
         }) {
        // a bad single index shows only once its value is read, at planning
        std::string err = error_of([&] {
            GraphRunner runner(*graph, {Copy::make(Subtensor::make(x, c.desc))});
            runner.run();
        });
        if (c.extra.empty())
            EXPECT_EQ(c.error, err);
        else
            EXPECT_TRUE(is_assertion(err, c.error, c.extra)) << c.extra << "\n" << err;
    }
}

class SetSubtensorTest : public SubtensorTest {};

TEST_F(SetSubtensorTest, MatchesNumpy) {
    for (const auto& c : slicing_tables::kSetSubtensor) {
        SCOPED_TRACE(c.name);
        graph = ComputingGraph::make();
        dnn::TensorShape vshp = shape_of(c.shape);
        std::vector<float> v(vshp.total_nr_elems());
        // Distinct values starting at -100 show which value element landed where, so a wrong order
        // is seen as well as a wrong region.
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = -100.f - float(i);
        VarNode* y = SetSubtensor::make(src(), input_vals(vshp, v), desc_of(c.desc));
        EXPECT_TRUE(y->shape().eq_shape({3, 4, 5}));
        GraphRunner runner(*graph, {y});
        runner.run();
        EXPECT_EQ(c.want, values_f32(GraphRunner::value(y)));

        VarNode* k = SetSubtensor::make(const_vals({3, 4, 5}, slicing_tables::kSrc),
                                        const_vals(vshp, v), desc_of(c.desc));
        EXPECT_EQ(c.want, value_of(graph->static_infer_manager().infer_value(k)));
    }
}

TEST_F(SetSubtensorTest, ValueOverlappingItsRegion) {
    // y = x; y[1:3] = x[0:2] with the value a view of x
    auto rows = [&](int b, int e) {
        return IndexDesc{AxisIndexer::make_interval(0, scalar(b), scalar(e), nullptr)};
    };
    VarNode* x = src();
    VarNode* v = Subtensor::make(x, rows(0, 2));
    // The regions share row 1. Copying front to back without a buffer would overwrite row 1 with
    // row 0 before it is read, and row 2 would then receive row 0 instead of the old row 1.
    VarNode* y = SetSubtensor::make(x, v, rows(1, 3));
    GraphRunner runner(*graph, {y});
    runner.run();
    EXPECT_EQ(slicing_tables::kSetOverlapRows, values_f32(GraphRunner::value(y)));

    VarNode* k = const_vals({3, 4, 5}, slicing_tables::kSrc);
    VarNode* ky = SetSubtensor::make(k, Subtensor::make(k, rows(0, 2)), rows(1, 3));
    EXPECT_EQ(slicing_tables::kSetOverlapRows,
              value_of(graph->static_infer_manager().infer_value(ky)));
}

TEST_F(SetSubtensorTest, Errors) {
    VarNode* x = input({4, 5});
    IndexDesc rows{AxisIndexer::make_interval(0, scalar(1), scalar(3), nullptr)};
    VarNode* v35 = input({3, 5});
    EXPECT_EQ("SetSubtensor shape mismatch: subspec={2,5} value_shape={3,5}",
              error_of([&] { SetSubtensor::make(x, v35, rows); }));
    // IncrSubtensor is expected to report the same text, SetSubtensor's name included, so
    // rewording the message touches both operators.
    EXPECT_EQ("SetSubtensor shape mismatch: subspec={2,5} value_shape={3,5}",
              error_of([&] { IncrSubtensor::make(x, v35, rows); }));
    // Ten integers in shape {10} mismatch the region {2,5} in shape as well; the expected error is
    // the dtype one, so that check has to come first.
    VarNode* vi = int_const({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    std::string err = error_of([&] { SetSubtensor::make(x, vi, rows); });
    EXPECT_TRUE(is_assertion(err, "data->dtype() == value->dtype()",
                             "subtensor modifier dest and value must have same dtype; got "
                             "dest=Float32 value=Int32"))
            << err;

    // a modifier's tensor must have input 0's shape
    VarNode* v25 = input({2, 5});
    // The callback ignores the shape it is asked for, {4,5}, and returns the value's {2,5}.
    // Inserting the node succeeds because the callback is first called during the run.
    VarNode* y = SetSubtensor::make(x, v25, rows, {}, [](const dnn::TensorShape&) {
        return DeviceTensor(CompNode::default_cpu(), dnn::TensorShape{2, 5}, dnn::dtype::Float32());
    });
    err = error_of([&] {
        GraphRunner runner(*graph, {y});
        runner.run();
    });
    EXPECT_TRUE(is_assertion(err, "dest.shape().eq_shape(ishp)")) << err;
}

TEST_F(SetSubtensorTest, ModifierWritesIntoItsTensor) {
    auto dest = std::make_shared<DeviceTensor>(CompNode::load("cpu0"), dnn::TensorShape{4, 5},
                                               dnn::dtype::Float32());
    // The fill of -1 marks elements no write has reached; it also shows that x's own values are
    // not copied in.
    for (size_t i = 0; i < 20; ++i)
        dest->ptr<float>()[i] = -1;
    dnn::TensorShape asked;
    // Returning *dest hands over a tensor on the same storage, which is what makes the writes
    // visible in dest. The capture by value keeps that storage alive with the callback, while
    // asked is a reference and must outlive the run.
    auto modifier = [dest, &asked](const dnn::TensorShape& shp) {
        asked = shp;
        return *dest;
    };
    VarNode* x = input({4, 5});
    IndexDesc rows{AxisIndexer::make_interval(0, scalar(1), scalar(3), nullptr)};
    VarNode* y = SetSubtensor::make(x, input_vals({2, 5}, {9, 9, 9, 9, 9, 8, 8, 8, 8, 8}), rows,
                                    {}, modifier);
    // A node with a modifier gets no static shape, and its contents are flagged volatile: the
    // tensor comes from the callback and can be changed from outside the graph.
    EXPECT_EQ(0u, y->shape().ndim);
    EXPECT_TRUE(y->contain_flag(VarNode::Flag::VOLATILE_CONTENT));
    GraphRunner runner(*graph, {y});
    runner.run();
    EXPECT_TRUE(asked.eq_shape({4, 5}));
    std::vector<float> want(20, -1.f);
    for (size_t i = 5; i < 15; ++i)
        want[i] = i < 10 ? 9.f : 8.f;
    EXPECT_EQ(want, std::vector<float>(dest->ptr<float>(), dest->ptr<float>() + 20));
}

TEST_F(SetSubtensorTest, ModifierInCompiledGraph) {
    // compiled, input 0 is read for its shape only and has no device value
    auto dest = std::make_shared<DeviceTensor>(CompNode::default_cpu(), dnn::TensorShape{4, 5},
                                               dnn::dtype::Float32());
    for (size_t i = 0; i < 20; ++i)
        dest->ptr<float>()[i] = -1;
    IndexDesc rows{AxisIndexer::make_interval(0, scalar(1), scalar(3), nullptr)};
    VarNode* y = SetSubtensor::make(input({4, 5}), input_vals({2, 5}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
                                    rows, {}, [dest](const dnn::TensorShape&) { return *dest; });
    graph->options().var_sanity_check_first_run = false;
    auto exec = graph->compile({{y, {}}});
    exec->execute().wait();
    std::vector<float> want(20, -1.f);
    // Value element i - 5 lands at i, for example 2 at element 7.
    for (size_t i = 5; i < 15; ++i)
        want[i] = float(i - 5);
    EXPECT_EQ(want, std::vector<float>(dest->ptr<float>(), dest->ptr<float>() + 20));
}

TEST_F(SetSubtensorTest, WritesInPlaceWhenInputHasNoOtherReader) {
    // y = x + 0; y[0:2] = -1 writes into the sum's memory
    std::vector<float> xv(20);
    for (size_t i = 0; i < 20; ++i)
        xv[i] = float(i);
    Elemwise::Param add;
    add.mode = Elemwise::Mode::ADD;
    // Adding zero keeps the numbers but gives a var with memory of the graph's own and
    // SetSubtensor as its single reader, the condition for writing in place.
    VarNode* sum = Elemwise::make({input_vals({4, 5}, xv), const_vals({1}, {0})}, add);
    IndexDesc rows{AxisIndexer::make_interval(0, scalar(0), scalar(2), nullptr)};
    VarNode* y = SetSubtensor::make(sum, const_vals({2, 5}, std::vector<float>(10, -1)), rows);
    const uint8_t* at = nullptr;
    std::vector<float> got;
    graph->options().var_sanity_check_first_run = false;
    auto exec = graph->compile({{y, [&](DeviceTensor& v) {
                                     at = v.raw_ptr();
                                     got = value_of(v);
                                 }}});
    exec->execute().wait();
    // Equal addresses mean the sum's memory was taken over; a correct value alone would not tell
    // this from a copy.
    EXPECT_EQ(sum->dev_tensor().raw_ptr(), at);
    for (size_t i = 0; i < 10; ++i)
        xv[i] = -1;
    EXPECT_EQ(xv, got);
}

TEST_F(SetSubtensorTest, InPlaceWriteLeavesEarlierViewsIntact) {
    // y = x; y[0:2] = -1 may write into x, yet the views of x's rows 0:2
    // taken before still read the old rows
    std::vector<float> xv(20);
    for (size_t i = 0; i < 20; ++i)
        xv[i] = float(i);
    VarNode* x = input_vals({4, 5}, xv);
    IndexDesc rows{AxisIndexer::make_interval(0, scalar(0), scalar(2), nullptr)};
    VarNode* view = Subtensor::make(x, rows);
    VarNode* y = SetSubtensor::make(x, const_vals({2, 5}, std::vector<float>(10, -1)), rows);
    VarNode* after = Subtensor::make(y, rows);
    Elemwise::Param add;
    add.mode = Elemwise::Mode::ADD;
    auto got = run_compiled({Elemwise::make({view, after}, add)});
    std::vector<float> want;
    // Element i is the old i plus the new -1. Had the write reached the view, both operands would
    // be -1 and the sum -2 throughout.
    for (size_t i = 0; i < 10; ++i)
        want.push_back(float(i) - 1);
    EXPECT_EQ(want, got[0]);
}

TEST_F(SetSubtensorTest, ModifierValueOverlappingItsRegion) {
    // d[1:3] = d[0:2] where the value is a view of the tensor being written
    auto dest = std::make_shared<DeviceTensor>(CompNode::default_cpu(), dnn::TensorShape{4, 5},
                                               dnn::dtype::Float32());
    for (size_t i = 0; i < 20; ++i)
        dest->ptr<float>()[i] = float(i);
    // sub() gives a tensor on dest's storage covering rows 0 and 1, so the value and the
    // destination overlap in row 1.
    auto rows01 = std::make_shared<DeviceTensor>(
            dest->sub(Slice(ptrdiff_t(0), ptrdiff_t(2)).apply(dest->layout(), 0)));
    VarNode* v = SharedDeviceTensor::make(*graph, rows01);
    IndexDesc rows{AxisIndexer::make_interval(0, scalar(1), scalar(3), nullptr)};
    VarNode* y = SetSubtensor::make(input({4, 5}), v, rows, {},
                                    [dest](const dnn::TensorShape&) { return *dest; });
    GraphRunner runner(*graph, {y});
    runner.run();
    // Row 1 gets the old row 0 and row 2 the old row 1, 5 to 9; a direct front-to-back copy would
    // leave 0 to 4 in both. Rows 0 and 3 stay as they were.
    std::vector<float> want{0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 18, 19};
    EXPECT_EQ(want, std::vector<float>(dest->ptr<float>(), dest->ptr<float>() + 20));
}

TEST_F(SetSubtensorTest, IncrSubtensorInfersShapeButCannotAdd) {
    IndexDesc rows{AxisIndexer::make_interval(0, scalar(1), scalar(3), nullptr)};
    VarNode* y = IncrSubtensor::make(input({4, 5}), input({2, 5}), rows);
    EXPECT_TRUE(y->shape().eq_shape({4, 5}));
    std::string err = error_of([&] {
        GraphRunner runner(*graph, {y});
        runner.run();
    });
    EXPECT_EQ("operator kind AddUpdate is not built in this system", err);

    // constant inputs are folded at insertion, which infers the value
    VarNode* k4 = const_vals({4, 5}, {});
    VarNode* k2 = const_vals({2, 5}, {});
    // make itself throws here, since the folding asks for the value at once; no runner is needed.
    EXPECT_EQ("operator kind AddUpdate is not built in this system",
              error_of([&] { IncrSubtensor::make(k4, k2, rows); }));
}

}  // namespace
}  // namespace test
}  // namespace engine
