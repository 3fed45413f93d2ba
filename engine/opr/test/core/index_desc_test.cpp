// Index descriptors: sorting, construction checks, the stored mask and the
// region a descriptor selects.
#include <gtest/gtest.h>

#include "opr/internal/index_desc.h"
#include "opr/io.h"
#include "opr/registration.h"
#include "support/run_graph.h"

namespace engine {
namespace test {
namespace {

using namespace opr;

// Exposes the region of scalar-index descriptors.
class RegionOpr final : public IndexDescOprBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    RegionOpr(VarNode* data, const IndexDesc& desc, bool scalar)
            : IndexDescOprBase(data->owner_graph(), {}, "region", data, nullptr, desc, scalar) {}
    // Ownership of the operator moves to data's graph, so the returned pointer is usable only
    // while that graph lives. Descriptor errors are raised during this call, which is why
    // ConstructionErrors wraps it.
    static RegionOpr* make(VarNode* data, const IndexDesc& desc, bool scalar = true) {
        return &data->owner_graph()
                        ->insert_opr(std::make_unique<RegionOpr>(data, desc, scalar))
                        ->cast_final_safe<RegionOpr>();
    }
    // The caller's layout decides the region, not the shape of data, so one {4,5,6} var serves
    // tests on two, three and four dimensions.
    SubTensorView region(const dnn::TensorLayout& ly) { return region_spec_from_values(ly); }

private:
    // Both overrides stay empty because the tests call region() directly and never compile or
    // execute this operator.
    void init_output_static_infer_desc() override {}
    void scn_do_execute() override {}
};

class IndexDescTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_graph_operators();
        graph = ComputingGraph::make();
        data = ImmutableTensor::make(*graph, host_f32({4, 5, 6}, {}));
    }
    VarNode* idx(int32_t v) { return ImmutableTensor::make(*graph, host_i32({v})); }
    static dnn::TensorLayout layout(const dnn::TensorShape& s) {
        return dnn::TensorLayout(s, dnn::dtype::Float32());
    }
    // Must outlive the raw VarNode pointers: data and the results of idx() belong to this graph.
    std::shared_ptr<ComputingGraph> graph;
    VarNode* data = nullptr;
};

TEST_F(IndexDescTest, SortedByAxisAndMask) {
    VarNode *i0 = idx(1), *i2 = idx(2), *s = idx(2);
    // Given as 0, 2, -1 and expected back as -1, 2, 0: the negative axis comes first and the
    // others fall, which is neither plain ascending nor plain descending signed order.
    IndexDesc desc{AxisIndexer::make_index(0, i0), AxisIndexer::make_index(2, i2),
                   AxisIndexer::make_interval(-1, nullptr, nullptr, s)};
    RegionOpr* opr = RegionOpr::make(data, desc);
    const IndexDesc& sorted = opr->index_desc();
    ASSERT_EQ(3u, sorted.size());
    EXPECT_EQ(-1, sorted[0].axis);
    EXPECT_EQ(2, sorted[1].axis);
    EXPECT_EQ(0, sorted[2].axis);
    // Input 0 is data; the indexer vars follow in sorted order, not in the order the caller wrote
    // them.
    ASSERT_EQ(4u, opr->input().size());
    EXPECT_EQ(s, opr->input(1));
    EXPECT_EQ(i2, opr->input(2));
    EXPECT_EQ(i0, opr->input(3));
    // The mask records each axis and which fields are set, not the vars. items[3] lies past the
    // three used entries and must stay zero.
    IndexDescMask mask = IndexDescMask::from_index_desc(sorted);
    EXPECT_EQ(3, mask.nr_item);
    EXPECT_EQ(-1, mask.items[0].axis);
    EXPECT_EQ(1, mask.items[0].has_step);
    EXPECT_EQ(1, mask.items[1].has_idx);
    EXPECT_EQ(0, mask.items[3].axis);
    // Vars are handed back in the operator's input order: s fills the step of axis -1, i2 the
    // index of axis 2, i0 the index of axis 0.
    IndexDesc back = IndexDescMask::to_index_desc(mask, {s, i2, i0});
    EXPECT_EQ(s, back[0].step);
    EXPECT_EQ(i0, back[2].idx);
    EXPECT_TRUE(IndexDescMask::to_index_desc(IndexDescMask{}, {}).empty());
    // Three flags are set, so two vars cannot match them and the check on the end of the input
    // list must fire.
    EXPECT_TRUE(is_assertion(error_of([&] { IndexDescMask::to_index_desc(mask, {s, i2}); }),
                             "inp_begin == inp_end"));
    IndexDescMask bad;
    bad.nr_item = 8;
    // error_of gives "<no error>" when the callable returns normally, so this accepts an error
    // with whatever text.
    EXPECT_NE("<no error>", error_of([&] { IndexDescMask::to_index_desc(bad, {}); }));
}

TEST_F(IndexDescTest, ConstructionErrors) {
    VarNode* i = idx(0);
    struct Case {
        IndexDesc desc;
        std::string error;
    };
    // An indexer must hold a slice or an index, not both and not neither. This one sets begin and
    // idx together; the default-built one below sets nothing.
    AxisIndexer begin_and_idx = AxisIndexer::make_interval(0, i, nullptr, nullptr);
    begin_and_idx.idx = i;
    AxisIndexer nothing;
    for (const Case& c :
         {Case{{AxisIndexer::make_index(1, i), AxisIndexer::make_index(1, i)},
               "duplicated axes in IndexDesc"},
          Case{{begin_and_idx}, "AxisIndexer should contain either slice or index info"},
          Case{{nothing}, "AxisIndexer should contain either slice or index info"}})
        EXPECT_EQ(c.error, error_of([&] { RegionOpr::make(data, c.desc); }));
    VarNode* fidx = ImmutableTensor::make(*graph, host_f32({1}, {0}));
    EXPECT_EQ("indexers must be int32; got Float32 for axis 0",
              error_of([&] { RegionOpr::make(data, {AxisIndexer::make_index(0, fidx)}, false); }));
}

TEST_F(IndexDescTest, Regions) {
    // x[1, :, ::2] on {4,5,6}: shape {5,3}, offset 30, strides {6,2}
    RegionOpr* a = RegionOpr::make(data, {AxisIndexer::make_index(0, idx(1)),
                                          AxisIndexer::make_interval(2, nullptr, nullptr, idx(2))});
    // Contiguous {4,5,6} has strides 30, 6, 1. Index 1 on axis 0 adds 30 and drops that axis; step
    // 2 on axis 2 turns 6 entries into 3 and stride 1 into 2.
    SubTensorView r = a->region(layout({4, 5, 6}));
    EXPECT_TRUE(r.layout().eq_shape({5, 3}));
    EXPECT_EQ(30, r.offset_elem());
    EXPECT_EQ(6, r.layout().stride[0]);
    EXPECT_EQ(2, r.layout().stride[1]);
    // x[-1]: the last row
    RegionOpr* last = RegionOpr::make(data, {AxisIndexer::make_index(0, idx(-1))});
    // -1 wraps to 3 on an axis of 4, and 3 * 30 = 90.
    SubTensorView rl = last->region(layout({4, 5, 6}));
    EXPECT_TRUE(rl.layout().eq_shape({5, 6}));
    EXPECT_EQ(90, rl.offset_elem());
    // every axis indexed: one element, one dimension
    RegionOpr* all = RegionOpr::make(
            data, {AxisIndexer::make_index(0, idx(3)), AxisIndexer::make_index(1, idx(4))});
    // 3 * 5 + 4 = 19. The result keeps one dimension of size 1 instead of becoming
    // zero-dimensional.
    SubTensorView ra = all->region(layout({4, 5}));
    EXPECT_TRUE(ra.layout().eq_shape({1}));
    EXPECT_EQ(19, ra.offset_elem());
    // x[:, 1, 2] with the axes given as -2 and 2 on four dimensions:
    // normalized 2 and 2 would clash; -3 and 2 give axes 1 and 2
    RegionOpr* mixed = RegionOpr::make(
            data, {AxisIndexer::make_index(-3, idx(1)), AxisIndexer::make_index(2, idx(2))});
    // Strides are 60, 20, 5, 1. Index 1 on axis 1 adds 20 and index 2 on axis 2 adds 10, leaving
    // axes 0 and 3 as {2,5}.
    SubTensorView rm = mixed->region(layout({2, 3, 4, 5}));
    EXPECT_TRUE(rm.layout().eq_shape({2, 5})) << rm.layout().to_string();
    EXPECT_EQ(20 + 10, rm.offset_elem());
    // -1 and 2 on three dimensions name one axis twice
    RegionOpr* dup = RegionOpr::make(
            data, {AxisIndexer::make_index(-1, idx(0)), AxisIndexer::make_index(2, idx(1))});
    // Construction accepts -1 and 2 because the raw numbers differ; the clash shows only once the
    // layout gives the number of dimensions, so the error comes from region().
    EXPECT_EQ("duplicated axis in subtensor: desc=2 axis=2",
              error_of([&] { dup->region(layout({4, 5, 6})); }));
    VarNode* two = ImmutableTensor::make(*graph, host_i32({1, 2}));
    // Construction accepts a vector index even with scalar left true; the refusal comes when
    // region() needs its value.
    RegionOpr* vec = RegionOpr::make(data, {AxisIndexer::make_index(0, two)});
    EXPECT_TRUE(is_assertion(error_of([&] { vec->region(layout({4, 5, 6})); }),
                             "tp->shape().is_scalar()",
                             "Indices must be scalar; got shape: {2}.\nPlease Try .ai[] If You "
                             "Need Numpy-like Advanced Index!!!"));
    // Valid axes end at ndim - 1, so 3 is the first one out of range.
    EXPECT_TRUE(is_assertion(error_of([&] { normalize_axis(3, 3); }),
                             "ret >= 0 && static_cast<size_t>(ret) < ndim",
                             "invalid axis 3 for ndim 3"));
}

}  // namespace
}  // namespace test
}  // namespace engine
