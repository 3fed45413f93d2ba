// Indexing graph operators: IndexingOneHot computed against numpy, the
// vector and mesh indexing shapes against numpy's indexing rules
// (tables/gen_indexing_sorting.py), the slice-only cases that run without a
// library operator, and the refusals of the kinds that need one.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/log.h"
#include "opr/basic_arith.h"
#include "opr/indexing.h"
#include "opr/io.h"
#include "opr/registration.h"
#include "platform/log_capture.h"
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

// Log lines written while fn runs.
template <typename F>
std::vector<std::string> logged(F&& fn) {
    // Capture and log level are process-wide state. Level 0 is set so that the wanted lines are
    // not filtered out, and the old level is kept to be put back.
    platform::log_capture_start();
    int old = set_log_level(0);
    try {
        fn();
    } catch (...) {
        // The same undo as on the normal path. Without it a throwing fn would leave capture on and
        // the level changed for the tests that follow.
        set_log_level(old);
        platform::log_capture_stop();
        throw;
    }
    set_log_level(old);
    std::vector<std::string> ret;
    for (auto& r : platform::log_capture_stop())
        ret.push_back(r.text);
    return ret;
}

// Counts lines, not occurrences: a line that holds the part twice adds one.
size_t count_containing(const std::vector<std::string>& lines, const std::string& part) {
    size_t n = 0;
    for (auto& l : lines)
        n += l.find(part) != std::string::npos;
    return n;
}

class IndexingTest : public ShapeOprFixture {
protected:
    // V need not match dtype, since each value is cast on the way in; the int32 one-hot table is
    // stored as Int16 this way. A dtype other than Float32 or Int32 is written as int16_t, so pass
    // only Int16 there. vals must hold as many elements as the shape.
    template <typename V>
    VarNode* host_var(const dnn::TensorShape& shape, dnn::DType dtype, const V* vals,
                      const OprPlacementConfig& config = OprPlacementConfig()) {
        auto t = std::make_shared<HostTensor>(CompNode::default_cpu(), shape, dtype);
        for (size_t i = 0; i < shape.total_nr_elems(); ++i) {
            if (dtype == dnn::dtype::Float32())
                t->ptr<float>()[i] = static_cast<float>(vals[i]);
            else if (dtype == dnn::dtype::Int32())
                t->ptr<int32_t>()[i] = static_cast<int32_t>(vals[i]);
            else
                t->ptr<int16_t>()[i] = static_cast<int16_t>(vals[i]);
        }
        hosts.push_back(t);
        return HostToDeviceCopy::make(*graph, t, {}, config);
    }
    // Each element equals its flat row-major position, so a test can work out an expected value
    // from coordinates alone.
    VarNode* arange(const dnn::TensorShape& shape) {
        std::vector<float> v(shape.total_nr_elems());
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<float>(i);
        return host_var(shape, dnn::dtype::Float32(), v.data());
    }
    // An Int32 constant of the shape (zeros): only its shape matters.
    VarNode* index_of(const dnn::TensorShape& shape) {
        HostTensor t(CompNode::default_cpu(), shape, dnn::dtype::Int32());
        for (size_t i = 0; i < shape.total_nr_elems(); ++i)
            t.ptr<int32_t>()[i] = 0;
        return ImmutableTensor::make(*graph, t);
    }
    // Compiles the outputs together and executes them times times, overwriting the same slots, so
    // the caller sees the values of the last execution. The default of two also covers running a
    // compiled graph again.
    std::vector<HostTensor> run(const VarNodeArray& ys, size_t times = 2) {
        // Shared with the callbacks, so the slots live as long as the executable may write to
        // them. Each callback captures its own i by value, which keeps results in the order of ys.
        auto got = std::make_shared<std::vector<HostTensor>>(ys.size());
        ComputingGraph::OutputSpec spec;
        for (size_t i = 0; i < ys.size(); ++i)
            spec.push_back({ys[i], [got, i](DeviceTensor& v) { (*got)[i].copy_from(v); }});
        auto exec = graph->compile(spec);
        for (size_t i = 0; i < times; ++i)
            exec->execute().wait();
        return *got;
    }
    // Uses static inference only: nothing is compiled or executed, and a failed shape check
    // surfaces here as an exception.
    dnn::TensorShape shape_of(VarNode* v) { return graph->static_infer_manager().infer_shape(v); }
};

/* ---------------- one-hot and remap ---------------- */

TEST_F(IndexingTest, OneHotMatchesNumpy) {
    const int32_t* idx[] = {T::kOneHotIdx0, T::kOneHotIdx1, T::kOneHotIdx2};
    const float* want[] = {T::kOneHotDst0, T::kOneHotDst1, T::kOneHotDst2};
    const dnn::TensorShape src_shape{4, 5, 6};
    VarNode* src = host_var(src_shape, dnn::dtype::Float32(), T::kOneHotSrc);
    for (int32_t axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE(axis);
        // The index has the source shape without the chosen axis, and the output keeps that axis
        // with size 1. For axis 1 of {4,5,6} the index is {4,6} and the output {4,1,6}.
        dnn::TensorShape ishp = TensorLayout(src_shape, dnn::dtype::Int32()).remove_axis(axis),
                         oshp = src_shape;
        oshp.shape[axis] = 1;
        VarNode* y = IndexingOneHot::make(src, host_var(ishp, dnn::dtype::Int32(), idx[axis]),
                                          axis_param(axis));
        // The inferred shape is checked before the run and the produced shape after it, since the
        // two could disagree.
        EXPECT_TRUE(shape_of(y).eq_shape(oshp));
        HostTensor got = run({y})[0];
        ASSERT_TRUE(got.shape().eq_shape(oshp));
        for (size_t i = 0; i < oshp.total_nr_elems(); ++i)
            EXPECT_EQ(want[axis][i], got.ptr<float>()[i]) << "at " << i;
    }
}

TEST_F(IndexingTest, OneHotConvertsAnotherIndexDtypeWithAWarning) {
    VarNode* src = host_var({4, 5, 6}, dnn::dtype::Float32(), T::kOneHotSrc);
    // The configured name idx16 is what the warning prints, so the expected text below depends on
    // it.
    VarNode* idx16 = host_var({4, 6}, dnn::dtype::Int16(), T::kOneHotIdx1,
                              OprPlacementConfig("idx16"));
    VarNode* y = nullptr;
    auto lines = logged([&] { y = IndexingOneHot::make(src, idx16, axis_param(1)); });
    EXPECT_EQ(1u, count_containing(lines, "dtype of index in IndexingOneHot must be Int32, got "
                                          "Int16 for variable idx16; convert to Int32 implicitly"));
    // Input 1 is the index the operator really uses: the output of an inserted TypeCvt, not idx16
    // itself.
    VarNode* used = y->owner_opr()->input(1);
    EXPECT_EQ(dnn::dtype::Int32(), used->dtype());
    EXPECT_TRUE(used->owner_opr()->same_type<TypeCvt>());
    EXPECT_TRUE(shape_of(y).eq_shape({4, 1, 6}));
    // the kernel library converts nothing to Int32: the run fails cleanly
    EXPECT_EQ("TypeCvt from Int16 to Int32 is not supported in this build",
              error_of([&] { run({y}, 1); }, 3));
}

TEST_F(IndexingTest, OneHotErrorsAndDedup) {
    VarNode* src = input({4, 5, 6});
    VarNode* idx = index_of({4, 6});
    // make and shape_of share one callable, so the test does not fix which of them raises the
    // error.
    EXPECT_TRUE(is_assertion(
            error_of([&] { shape_of(IndexingOneHot::make(src, idx, axis_param(3))); }, 3),
            "m_param.axis < static_cast<int32_t>(src.ndim) && src.ndim >= 2",
            "IndexingOneHot on axis 3, but input has only 3 dims"));
    // Axis 0 is in range for one dimension, so here it is the ndim >= 2 half of the condition that
    // fails.
    EXPECT_TRUE(is_assertion(
            error_of([&] { shape_of(IndexingOneHot::make(input({5}), idx, axis_param(0))); }, 3),
            "m_param.axis < static_cast<int32_t>(src.ndim) && src.ndim >= 2",
            "IndexingOneHot on axis 0, but input has only 1 dims"));

    // Equal inputs and an equal parameter must yield the very same var, hence the pointer
    // comparison. The third call differs in both index and axis, with {5,6} being the index shape
    // that axis 0 needs.
    VarNode* y = IndexingOneHot::make(src, idx, axis_param(1));
    EXPECT_EQ(y, IndexingOneHot::make(src, idx, axis_param(1)));
    EXPECT_NE(y, IndexingOneHot::make(src, index_of({5, 6}), axis_param(0)));
    // A find result of 0 means the name starts with this prefix; what follows it is left open.
    EXPECT_EQ(0u, std::string(y->owner_opr()->cname()).find("indexing_one_hot"));
}

TEST_F(IndexingTest, OneHotIndexOutsideTheAxisFailsTheRun) {
    // Row 0 picks a valid entry and row 1 asks for entry 7. The index comes from a host tensor, so
    // its shape is fine when the graph is built and the bad value is met only in the run.
    const int32_t bad[] = {0, 7};  // axis 1 has 5 entries
    VarNode* y = IndexingOneHot::make(arange({2, 5}), host_var({2}, dnn::dtype::Int32(), bad),
                                      axis_param(1));
    std::string err = error_of([&] { run({y}, 1); }, 3);
    EXPECT_NE(std::string::npos,
              err.find("bad value in IndexingOneHot index: input shape is 5, index value is 7"))
            << err;
}

TEST_F(IndexingTest, OneHotSetAndRemapKindsFailAtInsertion) {
    VarNode* data = input({4, 5, 6});
    VarNode* idx = index_of({4, 6});
    VarNode* map = index_of({2, 3, 2});
    struct Case {
        const char* kind;
        std::function<void()> make;
    };
    // The calls are wrapped in lambdas so that each make runs inside error_of; evaluated here
    // directly, the first throw would end the test.
    const Case cases[] = {
            {"IndexingSetOneHot",
             [&] { IndexingSetOneHot::make(data, idx, input({4, 1, 6}), axis_param(1)); }},
            {"IndexingRemap", [&] { IndexingRemap::make(data, map, {}); }},
            {"IndexingRemapBackward",
             [&] { IndexingRemapBackward::make(input({2, 3}), map, data, {}); }},
    };
    // Nothing is compiled: make itself must refuse. The indexing kinds in
    // IndexVarsNeedTheLibraryOperatorAtCompile differ, as they can be built and fail later.
    for (const Case& c : cases)
        EXPECT_EQ(std::string("operator ") + c.kind +
                          " is not built for handle type 5 in this system",
                  error_of(c.make, 3));
}

TEST(IndexingRemapRules, MapDtypeAndOutputShape) {
    // The last dimension of the map holds coordinates and is dropped from the output shape, so
    // {2,3,2} gives {2,3}.
    EXPECT_TRUE(IndexingRemap::output_shape({2, 3, 2}).eq_shape({2, 3}));
    EXPECT_EQ("IndexingRemap requires map input to be int32",
              error_of([] { IndexingRemap::check_map_dtype(dnn::dtype::Float32()); }));
    EXPECT_EQ("<no error>", error_of([] { IndexingRemap::check_map_dtype(dnn::dtype::Int32()); }));
}

/* ---------------- vector and mesh indexing ---------------- */

TEST_F(IndexingTest, VectorAndMeshShapesMatchNumpy) {
    // Each table row is tried on a reading operator and on a writing one of the same family. Only
    // shapes are inferred, so the zero index contents play no part.
    for (const T::IndexShapeCase& c : T::kIndexShapeCases) {
        dnn::TensorShape data_shape(c.data);
        SCOPED_TRACE(testing::Message() << "rule " << c.rule << " data " << data_shape.to_string());
        VarNode* data = input(data_shape);
        IndexDesc desc;
        for (const T::IndexItem& it : c.index)
            desc.push_back(AxisIndexer::make_index(
                    it.axis, index_of(dnn::TensorShape(it.shape))));
        VarNode* y = nullptr;
        // One small value serves for all rows because the result shape of a write does not depend
        // on it.
        VarNode* value = input({1});
        VarNode* set = nullptr;
        // Rule 0 is vector indexing, 1 mesh indexing, and anything else batched mesh indexing. The
        // writing partner is a set for rules 0 and batched but an increment for plain mesh.
        switch (c.rule) {
            case 0:
                y = IndexingMultiAxisVec::make(data, desc);
                set = IndexingSetMultiAxisVec::make(data, value, desc);
                break;
            case 1:
                y = MeshIndexing::make(data, desc);
                set = IncrMeshIndexing::make(data, value, desc);
                break;
            default:
                y = BatchedMeshIndexing::make(data, desc);
                set = BatchedSetMeshIndexing::make(data, value, desc);
                break;
        }
        dnn::TensorShape want(c.want);
        EXPECT_TRUE(shape_of(y).eq_shape(want)) << shape_of(y).to_string();
        // A write yields the whole updated data, so its shape is that of data and not of the
        // selected region.
        EXPECT_TRUE(shape_of(set).eq_shape(data_shape));
        EXPECT_EQ(data->dtype(), y->dtype());
    }
}

TEST_F(IndexingTest, VectorAndMeshShapeErrors) {
    VarNode* data = input({5, 6, 7});
    auto idx = [&](int32_t axis, const dnn::TensorShape& shape) {
        return AxisIndexer::make_index(axis, index_of(shape));
    };
    struct Case {
        const char* what;
        std::function<VarNode*()> make;
        // Null when the failure is not one of the assertions is_assertion recognises; the loop
        // then only searches the message for extra.
        const char* expr;
        const char* extra;
    };
    // In the layout texts the number in parentheses is the stride: {4(2),2(1) Int32} is a
    // contiguous 4 by 2 index. Vector indexers must be one-dimensional and agree in length, so the
    // message names the second indexer when lengths 4 and 3 meet.
    const Case cases[] = {
            {"lengths 4 and 3",
             [&] { return IndexingMultiAxisVec::make(data, {idx(0, {4}), idx(1, {3})}); },
             nullptr, "invalid layout at index 1: {3(1) Int32}"},
            {"two-dimensional vector index",
             [&] { return IndexingMultiAxisVec::make(data, {idx(0, {4, 2})}); }, nullptr,
             "invalid layout at index 0: {4(2),2(1) Int32}"},
            {"mesh index of two dims", [&] { return MeshIndexing::make(data, {idx(0, {2, 2})}); },
             "index.layout.ndim == 1", "mesh indexing require index being 1-dim vector"},
            {"batched mesh index of one dim",
             [&] { return BatchedMeshIndexing::make(data, {idx(1, {5})}); },
             "index.layout.ndim == 2", "batch mesh indexing require index being 2-dim matrix"},
            {"axis outside data", [&] { return MeshIndexing::make(data, {idx(3, {2})}); },
             "ret >= 0 && static_cast<size_t>(ret) < ndim", "invalid axis 3 for ndim 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string err = error_of([&] { shape_of(c.make()); }, 3);
        if (c.expr)
            EXPECT_TRUE(is_assertion(err, c.expr, c.extra)) << err;
        else
            EXPECT_NE(std::string::npos, err.find(c.extra)) << err;
    }
    HostTensor f(CompNode::default_cpu(), dnn::TensorShape{2}, dnn::dtype::Float32());
    VarNode* fidx = ImmutableTensor::make(*graph, f);
    // The dtype is refused by make alone; unlike the shape errors above, no shape_of call is
    // needed.
    EXPECT_EQ("indexers must be int32; got Float32 for axis 1",
              error_of([&] {
                  IndexingMultiAxisVec::make(data, {AxisIndexer::make_index(1, fidx)});
              }));
}

TEST_F(IndexingTest, IndexVarsNeedTheLibraryOperatorAtCompile) {
    VarNode* data = input({5, 6, 7});
    // Two length-4 vectors on axes 0 and 1 are paired up by vector indexing, giving {4,7}; that is
    // why the values written below have this shape.
    IndexDesc desc{AxisIndexer::make_index(0, index_of({4})),
                   AxisIndexer::make_index(1, index_of({4}))};
    struct Case {
        const char* kind;
        VarNode* y;
    };
    // These make calls stand outside error_of, so building the operators must succeed. Note that
    // the plain read reports its kind as IndexingMultiAxis, without Vec.
    const Case cases[] = {
            {"IndexingMultiAxis", IndexingMultiAxisVec::make(data, desc)},
            {"MeshIndexing", MeshIndexing::make(data, desc)},
            {"IndexingSetMultiAxisVec", IndexingSetMultiAxisVec::make(data, input({4, 7}), desc)},
            {"IndexingIncrMultiAxisVec",
             IndexingIncrMultiAxisVec::make(data, input({4, 7}), desc)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // the shape is known before anything runs
        EXPECT_NE(0u, shape_of(c.y).ndim);
        // run covers both compiling and executing, and the missing operator must be reported
        // somewhere in that span.
        std::string err = error_of([&] { run({c.y}, 1); }, 3);
        EXPECT_EQ(std::string("operator ") + c.kind +
                          " is not built for handle type 5 in this system",
                  err);
    }
}

TEST_F(IndexingTest, SliceOnlyGetCopiesTheViewAndWarnsOnce) {
    VarNode* data = arange({4, 5, 6});
    // 1:4 keeps three entries of axis 1 and ::2 keeps entries 0, 2 and 4 of axis 2, so {4,5,6}
    // becomes {4,3,3}.
    IndexDesc desc{AxisIndexer::make_interval(1, int_const({1}), int_const({4}), nullptr),
                   AxisIndexer::make_interval(2, nullptr, nullptr, int_const({2}))};
    VarNode* y = IndexingMultiAxisVec::make(data, desc, OprPlacementConfig("vec"));
    VarNode* mesh = MeshIndexing::make(data, desc, OprPlacementConfig("mesh"));
    EXPECT_TRUE(shape_of(y).eq_shape({4, 3, 3}));
    std::vector<HostTensor> got;
    // Three executions must still give a single warning. Only the vector operator warns; the mesh
    // one takes the same slices silently.
    auto lines = logged([&] { got = run({y, mesh}, 3); });
    EXPECT_EQ(1u, count_containing(lines, "vec{}: no vector indexer; consider using Subtensor "
                                          "family for better performance"));
    EXPECT_EQ(0u, count_containing(lines, "mesh{}"));
    for (const HostTensor& t : got) {
        ASSERT_TRUE(t.shape().eq_shape({4, 3, 3}));
        // The source strides are 30, 6 and 1, with axis 1 starting at 1 and axis 2 stepping by 2.
        // For a=1, b=0, c=2 the value is 30 + 6 + 4 = 40, found at position 11 of the result.
        for (size_t a = 0; a < 4; ++a)
            for (size_t b = 0; b < 3; ++b)
                for (size_t c = 0; c < 3; ++c)
                    EXPECT_EQ(static_cast<float>(a * 30 + (b + 1) * 6 + c * 2),
                              t.ptr<float>()[(a * 3 + b) * 3 + c]);
    }
}

TEST_F(IndexingTest, SliceOnlySetWritesACopyOfData) {
    VarNode* data = arange({4, 5});
    // Negative values cannot be confused with those of arange, which start at zero.
    const float vals[] = {-1, -2, -3, -4, -5, -6, -7, -8};
    VarNode* value = host_var({4, 2}, dnn::dtype::Float32(), vals);
    IndexDesc desc{AxisIndexer::make_interval(1, int_const({1}), int_const({3}), nullptr)};
    VarNode* y = IndexingSetMultiAxisVec::make(data, value, desc);
    // Reads data in the same graph as the write, so a write that went into data's own storage
    // could show up in this output.
    VarNode* plain = Copy::make(data);
    auto got = run({y, plain});
    ASSERT_TRUE(got[0].shape().eq_shape({4, 5}));
    for (size_t r = 0; r < 4; ++r)
        for (size_t c = 0; c < 5; ++c) {
            // Columns 1 and 2 come from vals and the rest from data. In row 2, column 2 takes
            // vals[5] = -6 while column 3 keeps 13.
            float want = c >= 1 && c < 3 ? vals[r * 2 + c - 1] : static_cast<float>(r * 5 + c);
            EXPECT_EQ(want, got[0].ptr<float>()[r * 5 + c]) << r << "," << c;
            EXPECT_EQ(static_cast<float>(r * 5 + c), got[1].ptr<float>()[r * 5 + c]);
        }
}

TEST_F(IndexingTest, SliceOnlyIncrNeedsTheAddUpdateOperator) {
    VarNode* data = arange({4, 5});
    IndexDesc desc{AxisIndexer::make_interval(1, int_const({1}), int_const({3}), nullptr)};
    // The value matches the {4,2} region that 1:3 selects, so the failure below is not about
    // shapes.
    VarNode* y = IndexingIncrMultiAxisVec::make(data, input({4, 2}), desc);
    EXPECT_TRUE(shape_of(y).eq_shape({4, 5}));
    // A slice-only increment goes through AddUpdate instead of a library indexing operator, hence
    // the different message. Shape inference above does not need it.
    EXPECT_EQ("operator kind AddUpdate is not built in this system",
              error_of([&] { run({y}, 1); }, 3));
}

}  // namespace
}  // namespace test
}  // namespace engine
