// Multi-type elementwise nodes computed by compiled graphs against numpy
// tables (tables/gen_elemwise_multi_type.py), their dtype and arity errors,
// in-place reuse of inputs, and the random-number nodes that this system
// cannot fill.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "opr/elemwise_multi_type.h"
#include "opr/io.h"
#include "opr/rand.h"
#include "opr/registration.h"
#include "support/run_graph.h"
#include "tables/elemwise_multi_type_tables.h"

namespace engine {
namespace test {
namespace {

using namespace opr;
using MMode = ElemwiseMultiType::Mode;

// Each test builds nodes on the fixture's current graph from small host arrays, and those that
// compute values compile a node, run it and compare the copied-out result element by element.
// Input nodes, the operators on them and the compile call have to use the same graph, so a test
// that replaces the fixture's graph creates its inputs afresh. Other tests stop at insertion or
// static inference and check error texts, names, shapes or node identity without computing values.
template <typename T, size_t N>
HostTensor host_of(const TensorShape& shape, dnn::DType dtype, const T (&vals)[N]) {
    HostTensor t(CompNode::default_cpu(), shape, dtype);
    EXPECT_EQ(N, shape.total_nr_elems());
    // The copy length comes from the C array, so T needs the element width of dtype and N has to
    // equal the shape's element count.
    std::memcpy(t.raw_ptr(), vals, sizeof(vals));
    return t;
}

ElemwiseMultiType::Param mparam(MMode m) {
    ElemwiseMultiType::Param p;
    p.mode = m;
    return p;
}

class ElemwiseMultiTypeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs before each test, so registration is called repeatedly in one process; the graph is
        // new each time, which keeps nodes of one test from merging with those of another.
        register_graph_operators();
        graph = ComputingGraph::make();
    }
    VarNode* input(const HostTensor& t) {
        return HostToDeviceCopy::make(*graph, std::make_shared<HostTensor>(t));
    }
    HostTensor run(VarNode* y) {
        auto got = std::make_shared<HostTensor>();
        // The callback holds its own reference to the result tensor and overwrites it on each
        // execution.
        auto exec = graph->compile({{y, [got](DeviceTensor& v) { got->copy_from(v); }}});
        exec->execute().wait();
        // The second execution goes through the same compiled function, so the returned values are
        // those of the repeated run; a function that works only once would show up here.
        exec->execute().wait();
        return *got;
    }
    std::shared_ptr<ComputingGraph> graph;
};

template <typename T, size_t N>
void expect_values(const T (&want)[N], const HostTensor& got) {
    // A fatal assertion leaves this helper before the loop, so a result of the wrong size is not
    // read past its end; the calling test carries on.
    ASSERT_EQ(N, got.shape().total_nr_elems());
    const T* g = reinterpret_cast<const T*>(got.raw_ptr());
    // Widening to int64_t makes int8 and uint8 mismatches print as numbers instead of characters.
    for (size_t i = 0; i < N; ++i)
        EXPECT_EQ(int64_t(want[i]), int64_t(g[i])) << "at " << i;
}

TEST_F(ElemwiseMultiTypeTest, FixedDtypeModesMatchNumpy) {
    using namespace emt_table;
    namespace dt = dnn::dtype;
    {
        // (4,1) x (1,5) broadcast to (4,5), wrapping in 32 bits
        VarNode* y = ElemwiseMultiType::make(
                {input(host_of({4, 1}, dt::Int16(), a16)), input(host_of({1, 5}, dt::Int32(), b32)),
                 input(host_of({1, 5}, dt::Int32(), c32))},
                mparam(MMode::FUSE_MUL_ADD3_INT16x32x32x32));
        EXPECT_EQ(dt::Int32(), y->dtype());
        HostTensor got = run(y);
        EXPECT_EQ("{4,5}", got.shape().to_string());
        expect_values(fma16, got);
    }
    {
        graph = ComputingGraph::make();
        HostTensor k(CompNode::default_cpu(), TensorShape{1}, dt::Int8());
        // One shift count serves all 16 elements by broadcasting; a shift by 2 divides by 4 with
        // rounding.
        k.ptr<int8_t>()[0] = 2;
        VarNode* x = input(host_of({2, 8}, dt::Int32(), xs));
        VarNode* kv = input(k);
        VarNode* y8 = ElemwiseMultiType::make({x, kv}, mparam(MMode::ROUND_SHR_SATURATE_IXxI8xI8));
        EXPECT_EQ(dt::Int8(), y8->dtype());
        expect_values(rss8, run(y8));
        // Shares x and kv with the int8 node, so the same inputs are checked against both
        // saturation ranges, -128..127 and -32768..32767.
        VarNode* y16 =
                ElemwiseMultiType::make({x, kv}, mparam(MMode::ROUND_SHR_SATURATE_IXxI8xI16));
        EXPECT_EQ(dt::Int16(), y16->dtype());
        expect_values(rss16, run(y16));
    }
    {
        graph = ComputingGraph::make();
        // Scale and bias have shape (4), so they broadcast along the rows of the (3,4) input: each
        // column has its own pair.
        VarNode* y = ElemwiseMultiType::make({input(host_of({3, 4}, dt::Int32(), xq)),
                                              input(host_of({4}, dt::Float32(), scale)),
                                              input(host_of({4}, dt::Float32(), bias))},
                                             mparam(MMode::FUSE_MUL_ADD3_IXxF32xF32xI8));
        expect_values(fq, run(y));
    }
}

TEST_F(ElemwiseMultiTypeTest, NameShapeAndInsertionErrors) {
    namespace dt = dnn::dtype;
    // The contents of q and r are left unset because nothing in this test is executed; only dtypes
    // and shapes matter.
    HostTensor q(CompNode::default_cpu(), TensorShape{4, 1}, dt::QuantizedS8(0.5f));
    HostTensor r(CompNode::default_cpu(), TensorShape{1, 5}, dt::QuantizedS8(0.25f));
    VarNode* a = input(q);
    VarNode* b = input(r);
    // This call also lacks an output dtype, yet the arity message is expected, so the input count
    // has to be checked before the dtype is deduced.
    std::string msg = error_of([&] { ElemwiseMultiType::make({a, b, a}, mparam(MMode::QADD)); });
    EXPECT_EQ("QADD requires 2 inputs, but 3 are given", msg);
    EXPECT_TRUE(is_assertion(error_of([&] { ElemwiseMultiType::make({}, mparam(MMode::QADD)); }),
                             "!inputs.empty()"));
    // QADD's output scale is not deducible: the config must give it
    EXPECT_TRUE(is_assertion(
            error_of([&] { ElemwiseMultiType::make({a, b}, mparam(MMode::QADD)); }),
            "dtype.valid()"));
    // With the output dtype given, insertion succeeds; y is kept for the merge check at the end,
    // which repeats the same inputs, mode and config.
    VarNode* y = ElemwiseMultiType::make(
            {a, b}, mparam(MMode::QADD), OprPlacementConfig().output_dtype(dt::QuantizedS8(1.f)));
    EXPECT_EQ("QADD[" + std::to_string(y->owner_opr()->id()) + "]", y->owner_opr()->name());
    // The shape is inferred statically, without compiling: (4,1) and (1,5) broadcast to (4,5).
    EXPECT_EQ("{4,5}", graph->static_infer_manager().infer_shape(y).to_string());
    // a float input is refused by the mode's dtype check, at insertion
    HostTensor f(CompNode::default_cpu(), TensorShape{4}, dt::Float32());
    EXPECT_NE("<no error>",
              error_of([&] {
                  ElemwiseMultiType::make({input(f), input(f)}, mparam(MMode::QADD),
                                          OprPlacementConfig().output_dtype(dt::QuantizedS8(1.f)));
              }));
    // equal nodes are merged
    EXPECT_EQ(y, ElemwiseMultiType::make({a, b}, mparam(MMode::QADD),
                                         OprPlacementConfig().output_dtype(dt::QuantizedS8(1.f))));
}

// Quantized modes of each arity run on the CPU node; codes worked out by
// hand (dequantize, compute, round halves away from zero, requantize).
TEST_F(ElemwiseMultiTypeTest, QuantizedModesComputeOnTheCpuNode) {
    namespace dt = dnn::dtype;
    const int8_t qc[] = {2, -4, 7, 0};             // 1, -2, 3.5, 0
    const int8_t rc[] = {4, -2, 10, 1, -128};      // 1, -0.5, 2.5, 0.25, -32
    VarNode* a = input(host_of(TensorShape{4, 1}, dt::QuantizedS8(0.5f), qc));
    VarNode* b = input(host_of(TensorShape{1, 5}, dt::QuantizedS8(0.25f), rc));
    VarNode* add = ElemwiseMultiType::make({a, b}, mparam(MMode::QADD),
                                           OprPlacementConfig().output_dtype(dt::QuantizedS8(1.f)));
    // Rows follow a, columns follow b. With output scale 1 the code is the rounded sum: 1 + -0.5 =
    // 0.5 gives 1, -2 + -0.5 = -2.5 gives -3, and 3.5 + -32 = -28.5 gives -29.
    const int8_t want_add[] = {2,  1,  4, 1, -31, -1, -3, 1, -2, -34,
                               5,  3,  6, 4, -29, 1,  -1, 3, 0,  -32};
    expect_values(want_add, run(add));
    VarNode* relu = ElemwiseMultiType::make(
            {b}, mparam(MMode::QRELU), OprPlacementConfig().output_dtype(dt::Quantized8Asymm(0.5f, 10)));
    // Code = round(max(v, 0) / 0.5) + 10. So 2.5 gives 5 + 10 = 15, 0.25 gives 0.5, rounded to 1,
    // hence 11, and both negative inputs land on the zero point 10.
    const uint8_t want_relu[] = {12, 10, 15, 11, 10};
    expect_values(want_relu, run(relu));
    VarNode* fma = ElemwiseMultiType::make(
            {a, a, a}, mparam(MMode::QFUSE_MUL_ADD3),
            OprPlacementConfig().output_dtype(dt::QuantizedS32(0.25f)));
    // a * a + a divided by 0.25: 3.5 gives 12.25 + 3.5 = 15.75, hence 63, while 1 and -2 both give
    // 2, hence 8.
    const int32_t want_fma[] = {8, 8, 63, 0};
    expect_values(want_fma, run(fma));
}

TEST_F(ElemwiseMultiTypeTest, InPlaceReuseTakesAContiguousInputOfTheOutputShape) {
    namespace dt = dnn::dtype;
    int32_t xv[8] = {0, 4, 8, 12, 16, 20, 24, 28};
    int8_t kv[1] = {2};
    // The first shift turns 0, 4, ..., 28 into the int8 values 0 to 7, an intermediate result that
    // the second node may overwrite.
    VarNode* x = ElemwiseMultiType::make(
            {input(host_of({8}, dt::Int32(), xv)), input(host_of({1}, dt::Int8(), kv))},
            mparam(MMode::ROUND_SHR_SATURATE_IXxI8xI8));
    // int8 x (int8 shift) -> int8: x has the output's shape and dtype
    VarNode* y = ElemwiseMultiType::make({x, input(host_of({1}, dt::Int8(), kv))},
                                         mparam(MMode::ROUND_SHR_SATURATE_IXxI8xI8));
    auto got = std::make_shared<HostTensor>();
    auto exec = graph->compile({{y, [got](DeviceTensor& v) { got->copy_from(v); }}});
    exec->execute().wait();
    // 0 to 7 divided by 4 with halves rounded up: 2 gives 0.5, hence 1, and 6 gives 1.5, hence 2.
    const int8_t want[8] = {0, 0, 1, 1, 1, 1, 2, 2};
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(want[i], got->ptr<int8_t>()[i]) << i;
    // the output was written into x's storage (without the offer the
    // planner gives it bytes of its own here)
    EXPECT_EQ(x->dev_tensor().raw_ptr(), y->dev_tensor().raw_ptr());
    // dynamic allocations: every input chained to the output, the output
    // to input 0
    auto chained = [](VarNode* from, VarNode* to) {
        for (VarNode* v : from->dynamic_alloc_chain())
            if (v == to)
                return true;
        return false;
    };
    EXPECT_TRUE(chained(x, y));
    EXPECT_TRUE(chained(y->owner_opr()->input(1), y));
    EXPECT_TRUE(chained(y, x));
    // The shift input has one element against the output's eight, so it cannot provide the
    // output's storage.
    EXPECT_FALSE(chained(y, y->owner_opr()->input(1)));
}

TEST_F(ElemwiseMultiTypeTest, RandomNumberNodesAreNeverMergedAndCannotRun) {
    // The shape is an immutable tensor, so its value is known to static inference before anything
    // runs.
    VarNode* shp = ImmutableTensor::make(*graph, host_i32({2, 3}));
    VarNode* u0 = UniformRNG::make(shp);
    VarNode* u1 = UniformRNG::make(shp);
    VarNode* g0 = GaussianRNG::make(shp);
    // Same shape input and same parameters, yet two nodes: merging them would make two separate
    // draws return one result.
    EXPECT_NE(u0, u1);
    EXPECT_EQ(dnn::dtype::Float32(), u0->dtype());
    // The prefix lengths, 11 and 12, cut off whatever follows the operator's base name.
    EXPECT_EQ("uniform_rng", u0->owner_opr()->name().substr(0, 11));
    EXPECT_EQ("gaussian_rng", g0->owner_opr()->name().substr(0, 12));
    auto& mgr = graph->static_infer_manager();
    EXPECT_EQ("{2,3}", mgr.infer_shape(u0).to_string());
    // the workspace asks for the library operator, which no handle offers
    std::string msg = error_of([&] { mgr.infer_shape(u0->owner_opr()->output(1)); });
    EXPECT_NE(std::string::npos, msg.find("UniformRNG is not built")) << msg;
    // Compilation, execution and waiting all sit inside the guarded call, so the test does not fix
    // which of them reports the error.
    msg = error_of([&] {
        graph->compile({{g0, [](DeviceTensor&) {}}})->execute().wait();
    });
    EXPECT_NE(std::string::npos, msg.find("GaussianRNG is not built")) << msg;
}

}  // namespace
}  // namespace test
}  // namespace engine
