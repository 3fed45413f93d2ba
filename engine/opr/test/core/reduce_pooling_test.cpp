// Reduce and Pooling graph operators computed by compiled graphs against
// numpy tables (tables/gen_reduce_pooling.py), the reduce plan's steps and
// workspace, identities, constant folding, and the errors of make and
// inference; the neural-network classes without a library operator.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/dtype_value.h"
#include "opr/basic_arith.h"
#include "opr/io.h"
#include "opr/pooling.h"
#include "opr/reduce.h"
#include "opr/registration.h"
#include "platform/log_capture.h"
#include "support/run_graph.h"
#include "tables/reduce_pooling_tables.h"

namespace engine {
namespace test {
namespace {

using namespace opr;
using RParam = dnn::param::Reduce;
using RMode = RParam::Mode;
using RType = RParam::DataType;

// Builds small graphs around Reduce and Pooling and compares what they compute with reference
// tables, or stops at static inference to look at shapes, plans and errors. Inputs enter through
// host copies, or as constants where inference must know them, and a common helper compiles and
// runs the resulting node. The tests that inspect a Reduce plan without running it first infer the
// shape of the node's output 1, since this is what makes the plan. Further tests cover node
// merging, the rewrite of a summed square, and classes whose make fails for want of a library
// operator.
template <size_t N>
std::vector<float> vec(const float (&a)[N]) {
    return std::vector<float>(a, a + N);
}

// Axis 7 is the default because it means that no axis is given: with it a target shape is
// required, and with another axis a target shape is refused, as the error test shows.
RParam rparam(RMode mode, int32_t axis = 7, RType dt = RType::DEFAULT) {
    RParam p;
    p.mode = mode;
    p.axis = axis;
    p.data_type = dt;
    return p;
}

// Window, stride and padding are square, one number for both directions. In these tests mode 0
// goes with the maximum tables and mode 1 with the average table; format 0 has channels second,
// format 1 has them last.
dnn::param::Pooling pparam(uint32_t mode, uint32_t win, uint32_t stride, uint32_t pad,
                           uint32_t format = 0) {
    dnn::param::Pooling p;
    p.mode = static_cast<dnn::param::Pooling::Mode>(mode);
    p.window_h = p.window_w = win;
    p.stride_h = p.stride_w = stride;
    p.pad_h = p.pad_w = pad;
    p.format = static_cast<dnn::param::Pooling::Format>(format);
    return p;
}

VarNode* shape_var(ComputingGraph& g, const std::vector<int32_t>& s,
                   const OprPlacementConfig& config = OprPlacementConfig()) {
    HostTensor t = host_i32(s);
    // The target shape is a constant, so static inference can read its value without running the
    // graph.
    return ImmutableTensor::make(g, t, config);
}

// Compiles y, runs it twice (the second run replays with the moved library
// operators where the graph records) and returns the values as Float32.
HostTensor run(ComputingGraph& g, VarNode* y) {
    auto got = std::make_shared<HostTensor>();
    // The callback shares ownership of the result tensor and runs on each execution, so the second
    // run overwrites the first and the returned values are those of the second.
    auto exec = g.compile({{y, [got](DeviceTensor& v) { got->copy_from(v); }}});
    exec->execute().wait();
    exec->execute().wait();
    return *got;
}

void expect_near(const std::vector<float>& want, const HostTensor& got, float tol) {
    // The size check comes first so that the loop stays inside the result. A failed ASSERT leaves
    // this helper but not the calling test. The result has to hold Float32, since it is read
    // through a float pointer.
    ASSERT_EQ(want.size(), got.shape().total_nr_elems());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(want[i], got.ptr<float>()[i], tol) << "at " << i;
}

class ReducePoolingTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_graph_operators();
        graph = ComputingGraph::make();
    }
    // The node belongs to the graph that is current at the call, so a test that replaces the graph
    // has to create its inputs again afterwards.
    VarNode* input(const dnn::TensorShape& shape, const std::vector<float>& vals) {
        auto host = std::make_shared<HostTensor>(host_f32(shape, vals));
        return HostToDeviceCopy::make(*graph, host);
    }
    std::shared_ptr<ComputingGraph> graph;
};

TEST_F(ReducePoolingTest, ReduceMatchesNumpy) {
    struct Case {
        RMode mode;
        int32_t axis;
        // Empty means that no target shape is passed and the axis alone selects the reduction.
        std::vector<int32_t> tshp;
        std::vector<float> want;
        size_t nr_steps;
    };
    // The step count follows from the axes: {2,1,1,5} reduces the neighbouring axes 1 and 2 in one
    // step, {1,3,1,5} reduces axes 0 and 2 with a kept axis between them and needs two, and {1}
    // folds all 120 elements in one.
    const std::vector<Case> cases = {
            {RMode::SUM, 7, {2, 1, 1, 5}, vec(kSum_2115), 1},
            {RMode::SUM, 7, {1, 3, 1, 5}, vec(kSum_1315), 2},
            {RMode::SUM, 7, {1}, vec(kSumAll), 1},
            {RMode::MAX, -1, {}, vec(kMaxLast), 1},
            {RMode::SUM_SQR, 7, {1, 3, 1, 5}, vec(kSumSqr_1315), 2},
            {RMode::PRODUCT, 0, {}, vec(kProdAxis0), 1},
            {RMode::MEAN, 7, {2, 1, 1, 5}, vec(kMean_2115), 1},
            // fewer dimensions: padded with leading 1s
            {RMode::SUM, 7, {3, 1, 5}, vec(kSum_1315), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        graph = ComputingGraph::make();
        VarNode* x = input({2, 3, 4, 5}, vec(kReduceSrc));
        VarNode* ts = c.tshp.empty() ? nullptr : shape_var(*graph, c.tshp);
        VarNode* y = Reduce::make(x, rparam(c.mode, c.axis), ts);
        HostTensor got = run(*graph, y);
        // The tolerance grows with the first expected value but does not drop below 1e-3: a first
        // value of 200 allows 0.2, one of 0.1 still allows 0.001.
        expect_near(c.want, got, 1e-3f * std::max(1.f, std::fabs(c.want[0])));
        auto& opr = y->owner_opr()->cast_final_safe<Reduce>();
        EXPECT_EQ(c.nr_steps, opr.plan().steps().size());
    }
}

// Float32 accumulation with a Float16 (or Float32) result.
TEST_F(ReducePoolingTest, ReduceFloatDataTypes) {
    for (RType dt : {RType::FLOAT_O16xC32, RType::FLOAT_O32xC32}) {
        graph = ComputingGraph::make();
        VarNode* x = input({2, 3, 4, 5}, vec(kReduceSrc));
        VarNode* y = Reduce::make(x, rparam(RMode::SUM, 7, dt), shape_var(*graph, {1, 3, 1, 5}));
        HostTensor got = run(*graph, y);
        // Both branches are wrapped in DType because Float16 and Float32 are different types and
        // the conditional needs a common one.
        ASSERT_EQ(dt == RType::FLOAT_O16xC32 ? dnn::DType(dnn::dtype::Float16())
                                             : dnn::DType(dnn::dtype::Float32()),
                  got.dtype());
        std::vector<float> f(got.shape().total_nr_elems());
        // Converts either result dtype to float so that one exact comparison serves both cases.
        static_cast_dtype(f.data(), got.dtype(), got.raw_ptr(), f.size());
        ASSERT_EQ(15u, f.size());
        // the sums are multiples of 0.5 below 64: exact in binary16
        for (size_t i = 0; i < f.size(); ++i)
            EXPECT_EQ(kSum_1315[i], f[i]) << i;
    }
}

TEST_F(ReducePoolingTest, PlanSteps) {
    VarNode* x = input({2, 3, 4, 5}, vec(kReduceSrc));
    auto& mgr = graph->static_infer_manager();
    // Makes a node over the common source and infers output 1, without which there would be no
    // plan to read. The returned reference points into the graph, which lives as long as the test.
    auto plan_of = [&](const std::vector<int32_t>& tshp, RMode mode, RType dt) -> const Reduce& {
        VarNode* y = Reduce::make(x, rparam(mode, 7, dt), shape_var(*graph, tshp));
        mgr.infer_shape(y->owner_opr()->output(1));
        return y->owner_opr()->cast_final_safe<Reduce>();
    };
    {
        // axes 1 and 2 merged into one of extent 12
        const auto& p = plan_of({2, 1, 1, 5}, RMode::SUM, RType::DEFAULT).plan();
        ASSERT_EQ(1u, p.steps().size());
        EXPECT_TRUE(p.steps()[0].input.eq_shape({2, 12, 5}));
        EXPECT_TRUE(p.steps()[0].output.eq_shape({2, 1, 5}));
        EXPECT_EQ(1, p.steps()[0].param.axis);
        // A single step reads the input and writes the output directly, so no intermediate buffer
        // is needed.
        EXPECT_EQ(0u, p.chunk_size(0));
    }
    {
        // the axis of extent 4 first; buffer 0 holds step 1's source
        const auto& p = plan_of({1, 3, 1, 5}, RMode::SUM_SQR, RType::DEFAULT).plan();
        ASSERT_EQ(2u, p.steps().size());
        EXPECT_EQ(2, p.steps()[0].param.axis);
        EXPECT_TRUE(p.steps()[0].input.eq_shape({2, 3, 4, 5}));
        EXPECT_TRUE(p.steps()[1].input.eq_shape({2, 3, 1, 5}));
        EXPECT_TRUE(p.steps()[1].output.eq_shape({1, 3, 1, 5}));
        EXPECT_EQ(0, p.steps()[1].param.axis);
        EXPECT_EQ(RMode::SUM_SQR, p.steps()[0].param.mode);
        // The first step has already squared the elements, so the second must add plainly;
        // squaring again would turn a*a + b*b into a sum of fourth powers.
        EXPECT_EQ(RMode::SUM, p.steps()[1].param.mode);
        // The intermediate result {2,3,1,5} has 30 elements of 4 bytes, 120 bytes. Reducing the
        // axis of extent 2 first would have left 60 elements.
        EXPECT_EQ(30u * 4, p.chunk_size(0));
        // Chunk 2 comes last, so its end is the size of the whole workspace, and its start has to
        // meet the alignment of the computing node.
        EXPECT_EQ(p.offset(2) + p.chunk_size(2), p.workspace_size());
        EXPECT_EQ(0u, p.offset(2) % CompNode::default_cpu().get_mem_addr_alignment());
    }
    {
        const auto& p = plan_of({1}, RMode::SUM, RType::DEFAULT).plan();
        ASSERT_EQ(1u, p.steps().size());
        // When everything is reduced the shape is flattened first: 2 * 3 * 4 * 5 = 120.
        EXPECT_TRUE(p.steps()[0].input.eq_shape({120}));
    }
    {
        // Float32 accumulation, Float16 written by the last step
        const auto& p = plan_of({1, 3, 1, 5}, RMode::SUM, RType::FLOAT_O16xC32).plan();
        ASSERT_EQ(2u, p.steps().size());
        // The first step keeps Float32, so rounding to Float16 happens once, on the final sums,
        // and not on partial ones.
        EXPECT_EQ(RType::FLOAT_O32xC32, p.steps()[0].param.data_type);
        EXPECT_EQ(dnn::dtype::Float32(), p.steps()[0].output.dtype);
        EXPECT_EQ(RType::FLOAT_O16xC32, p.steps()[1].param.data_type);
        EXPECT_EQ(dnn::dtype::Float16(), p.steps()[1].output.dtype);
    }
    {
        // three steps use both buffers
        VarNode* z = input({2, 3, 4, 5, 6}, std::vector<float>(720, 1.f));
        VarNode* y = Reduce::make(z, rparam(RMode::SUM), shape_var(*graph, {1, 3, 1, 5, 1}));
        mgr.infer_shape(y->owner_opr()->output(1));
        const auto& p = y->owner_opr()->cast_final_safe<Reduce>().plan();
        ASSERT_EQ(3u, p.steps().size());
        // The axes go by falling extent, 6, 4 and 2, so the data shrinks fastest: 720 elements
        // become 120, then 30, then 15.
        EXPECT_EQ(4, p.steps()[0].param.axis);
        EXPECT_EQ(2, p.steps()[1].param.axis);
        EXPECT_EQ(0, p.steps()[2].param.axis);
        EXPECT_EQ(120u * 4, p.chunk_size(0));
        EXPECT_EQ(30u * 4, p.chunk_size(1));
        // The middle step reads buffer 0 while it writes buffer 1, so the two must not overlap.
        EXPECT_GE(p.offset(1), p.chunk_size(0));
        HostTensor got = run(*graph, y);
        // Each result adds 2 * 4 * 6 = 48 ones, which float holds exactly, hence tolerance 0.
        expect_near(std::vector<float>(15, 48.f), got, 0);
    }
}

TEST_F(ReducePoolingTest, Identities) {
    std::vector<float> v{1.5f, -2.f, 3.f, 0.25f, 4.f, -1.f};
    struct Case {
        RMode mode;
        RType dt;
        bool forwarded;
    };
    // The target equals the source shape, so no axis is left to reduce. A plain SUM then forwards
    // its input, while an explicit data type still goes through a conversion, even from Float32 to
    // Float32, and SUM_SQR still has to square each element.
    for (Case c : {Case{RMode::SUM, RType::DEFAULT, true},
                   Case{RMode::SUM, RType::FLOAT_O32xC32, false},
                   Case{RMode::SUM_SQR, RType::DEFAULT, false}}) {
        graph = ComputingGraph::make();
        VarNode* x = input({2, 3}, v);
        VarNode* y = Reduce::make(x, rparam(c.mode, 7, c.dt), shape_var(*graph, {2, 3}));
        HostTensor got = run(*graph, y);
        auto& opr = y->owner_opr()->cast_final_safe<Reduce>();
        EXPECT_TRUE(opr.plan().steps().empty());
        EXPECT_EQ(c.mode == RMode::SUM_SQR, opr.plan().squares());
        EXPECT_EQ(c.dt != RType::DEFAULT, opr.plan().converts());
        EXPECT_EQ(c.forwarded, opr.readonly_forwarded());
        for (size_t i = 0; i < v.size(); ++i)
            EXPECT_EQ(c.mode == RMode::SUM_SQR ? v[i] * v[i] : v[i], got.ptr<float>()[i]);
    }
}

TEST_F(ReducePoolingTest, ConstantFolding) {
    VarNode* x = ImmutableTensor::make(*graph, host_f32({2, 3, 4, 5}, vec(kReduceSrc)));
    VarNode* y = Reduce::make(x, rparam(RMode::SUM), shape_var(*graph, {1, 3, 1, 5}));
    // The value comes from static inference alone: source and target shape are both constants, so
    // nothing is compiled or run.
    const DeviceTensor& val = graph->static_infer_manager().infer_value(y);
    HostTensor h;
    h.copy_from(val);
    expect_near(vec(kSum_1315), h, 1e-3f);
}

TEST_F(ReducePoolingTest, ReduceErrors) {
    VarNode* x = input({2, 3}, std::vector<float>(6, 1.f));
    auto& mgr = graph->static_infer_manager();
    EXPECT_EQ("neither axis or target_shape specified",
              error_of([&] { Reduce::make(x, rparam(RMode::SUM, 7)); }));
    EXPECT_EQ("could not specify both axis and target shape",
              error_of([&] { Reduce::make(x, rparam(RMode::SUM, 0), shape_var(*graph, {1})); }));
    EXPECT_EQ("invalid param data_type: 9",
              error_of([&] { Reduce::make(x, rparam(RMode::SUM, 0, RType(9))); }));
    // With two dimensions the valid axes are -2 to 1, so 2 is the first one past the end.
    EXPECT_TRUE(is_assertion(error_of([&] {
                                 mgr.infer_shape(Reduce::make(x, rparam(RMode::SUM, 2)));
                             }),
                             "m_param.axis < static_cast<int>(dest.ndim) && m_param.axis >= "
                             "-static_cast<int>(dest.ndim)",
                             "invalid axis for reduction: shape={2,3} axis=2"));
    // Returns the error of making the node and planning it. Asking for output 1 is what brings the
    // two shapes together.
    auto ws_error = [&](const std::vector<int32_t>& tshp) {
        return error_of([&] {
            VarNode* y = Reduce::make(x, rparam(RMode::SUM), shape_var(*graph, tshp));
            mgr.infer_shape(y->owner_opr()->output(1));
        });
    };
    // A target with fewer dimensions is padded with leading 1s, but one with more than the source
    // has nothing to line up with.
    EXPECT_TRUE(is_assertion(ws_error({1, 2, 3}), "oshp.ndim <= ishp.ndim",
                             "output ndim should be less and equal than input ndim for "
                             "reduction: ishp={2,3} oshp={1,2,3}"));
    // Axis 1 would go from 3 to 2; an axis may keep its extent or become 1, nothing in between.
    EXPECT_TRUE(is_assertion(ws_error({2, 2}), "oshp.shape[i] == 1",
                             "input and output shape mismatch for reduction: ishp={2,3} "
                             "oshp={2,2}"));
    // quantized: refused modes in make; data types 4 and 5 fail at planning
    auto q = std::make_shared<HostTensor>(CompNode::default_cpu(), dnn::TensorShape{2, 3},
                                          dnn::dtype::Quantized8Asymm(0.5f, 3));
    VarNode* qx = HostToDeviceCopy::make(*graph, q);
    EXPECT_TRUE(is_assertion(error_of([&] { Reduce::make(qx, rparam(RMode::SUM, 0)); }),
                             "param.mode != Param::Mode::SUM",
                             "Reduce does not support SUM mode on quantized input"));
    EXPECT_TRUE(is_assertion(error_of([&] { Reduce::make(qx, rparam(RMode::PRODUCT, 0)); }),
                             "param.mode != Param::Mode::PRODUCT",
                             "Reduce does not support PRODUCT mode on quantized input"));
    // MAX passes the mode check for quantized input, so the node exists with its 32-bit output
    // dtype, and the failure appears once the plan is asked for.
    VarNode* q32 = Reduce::make(qx, rparam(RMode::MAX, 0, RType::QUINT_I8xO32));
    EXPECT_EQ(dnn::DTypeEnum::QuantizedS32, q32->dtype().enumv());
    EXPECT_TRUE(is_assertion(error_of([&] { mgr.infer_shape(q32->owner_opr()->output(1)); }),
                             "data_type == Param::DataType::DEFAULT || ( data_type == "
                             "Param::DataType::FLOAT_O32xC32 && idx)"));
    // This data type reads the source's dtype as QuantizedS8, which the Float32 input is not.
    EXPECT_EQ("attempt to access dtype Float32 as QuantizedS8", error_of([&] {
                  Reduce::make(x, rparam(RMode::MAX, 0, RType::QINT_I8xO32));
              }, 3));
}

TEST_F(ReducePoolingTest, ReduceNamesAndDedup) {
    VarNode* x = input({2, 3}, std::vector<float>(6, 1.f));
    VarNode* a = Reduce::make(x, rparam(RMode::SUM_SQR, 1));
    EXPECT_EQ(a, Reduce::make(x, rparam(RMode::SUM_SQR, 1)));
    // The axis is part of what makes two nodes equal, so changing it alone gives a new node.
    EXPECT_NE(a, Reduce::make(x, rparam(RMode::SUM_SQR, 0)));
    EXPECT_EQ("reduce1[" + std::to_string(a->owner_opr()->id()) + "]", a->owner_opr()->name());
    // the deprecated data type becomes FLOAT_O16xC32
    int old_level = set_log_level(static_cast<int>(LogLevel::WARN));
    // The capture has to start before make, which is the call that logs the warning, and the level
    // set above has to let warnings through until then.
    platform::log_capture_start();
    VarNode* h = Reduce::make(x, rparam(RMode::SUM, 1, RType::FLOAT_IO16xC32));
    set_log_level(old_level);
    bool warned = false;
    for (auto& l : platform::log_capture_stop())
        warned |= l.text.find("DataType FLOAT_IO16xC32 has been deprecated use FLOAT_O16xC32 "
                              "instead") != std::string::npos;
    EXPECT_TRUE(warned);
    EXPECT_EQ(RType::FLOAT_O16xC32, h->owner_opr()->cast_final_safe<Reduce>().param().data_type);
    EXPECT_EQ(dnn::dtype::Float16(), h->dtype());
}

// Stands in for an elementwise POW node: the reader reports mode 22.
class FakePow final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    FakePow(VarNode* a, VarNode* b) : SingleCNOperatorNodeBase(a->owner_graph(), {}, "pow") {
        // The order matters: the base is input 0 and the exponent input 1, and the rewritten
        // Reduce is expected to read the base directly.
        add_input({a, b});
        add_output_vars(*this, 1, false);
    }
    void assign_output_dtypes() override { output(0)->dtype(input(0)->dtype()); }

private:
    void init_output_static_infer_desc() override {
        // The output takes the shape of the base; the exponent has a single element and does not
        // affect it.
        owner_graph()->static_infer_manager().register_shape_infer(
                output(0), static_infer::ShapeInferDesc::make_identity(input(0)));
    }
    // Empty because no test needs this kernel's result: the squared case is rewritten to read x,
    // and the cubed case is not run.
    void scn_do_execute() override {}
};

bool read_fake_pow(OperatorNodeBase* opr, int32_t* mode) {
    // Compares the exact dynamic type, so for another kind of node it returns false and leaves
    // mode untouched.
    if (opr->dyn_typeinfo() != FakePow::typeinfo())
        return false;
    *mode = 22;
    return true;
}

TEST_F(ReducePoolingTest, SumOfSquareBecomesSumSqr) {
    // The reader has to be in place before Reduce::make, where the rewrite happens. It is set
    // through a static call, not on the graph, so it would outlast this test if the end did not
    // take it out again.
    Reduce::set_elemwise_mode_reader(&read_fake_pow);
    VarNode* x = input({2, 3}, {1, 2, 3, 4, 5, 6});
    auto pow_of = [&](float e) {
        // The exponent is a constant so that make can read its value and tell 2 from 3.
        VarNode* ev = ImmutableTensor::make(*graph, host_f32({1}, {e}));
        return graph->insert_opr(std::make_unique<FakePow>(x, ev))->output(0);
    };
    VarNode* y = Reduce::make(pow_of(2.f), rparam(RMode::SUM, 1));
    auto& opr = y->owner_opr()->cast_final_safe<Reduce>();
    EXPECT_EQ(RMode::SUM_SQR, opr.param().mode);
    EXPECT_EQ(x, opr.input(0));
    EXPECT_EQ("reduce1[" + std::to_string(opr.id()) + "]", opr.name());
    // 1 + 4 + 9 = 14 and 16 + 25 + 36 = 77. The fake kernel writes nothing, so these values also
    // show that the pow node is bypassed.
    expect_near({14, 77}, run(*graph, y), 0);
    // An exponent of 3 does not match the pattern, so the node stays a SUM.
    VarNode* z = Reduce::make(pow_of(3.f), rparam(RMode::SUM, 1));
    EXPECT_EQ(RMode::SUM, z->owner_opr()->cast_final_safe<Reduce>().param().mode);
    Reduce::set_elemwise_mode_reader(nullptr);
}

TEST_F(ReducePoolingTest, SumOfARealSquareBecomesSumSqr) {
    // the registration teaches Reduce to read the mode of Elemwise nodes
    VarNode* x = input({2, 3}, {1, 2, 3, 4, 5, 6});
    auto pow_of = [&](float e) {
        Elemwise::Param p;
        p.mode = Elemwise::Mode::POW;
        // Here a real Elemwise node supplies the mode, so this checks the registered reader where
        // the test above used its own.
        return Elemwise::make({x, ImmutableTensor::make(*graph, host_f32({1}, {e}))}, p);
    };
    VarNode* y = Reduce::make(pow_of(2.f), rparam(RMode::SUM, 1));
    auto& opr = y->owner_opr()->cast_final_safe<Reduce>();
    EXPECT_EQ(RMode::SUM_SQR, opr.param().mode);
    EXPECT_EQ(x, opr.input(0));
    expect_near({14, 77}, run(*graph, y), 0);
    VarNode* z = Reduce::make(pow_of(3.f), rparam(RMode::SUM, 1));
    EXPECT_EQ(RMode::SUM, z->owner_opr()->cast_final_safe<Reduce>().param().mode);
}

// The library operators and the plan's identity operators move into the
// dependencies a replaying function keeps; the kernels still run on them.
TEST_F(ReducePoolingTest, ExecutionDepsKeepOperators) {
    // The test keeps its own pointer to the host tensor so that it can change the input between
    // the two runs.
    auto host = std::make_shared<HostTensor>(host_f32({2, 3, 5, 5}, vec(kPoolSrc)));
    VarNode* x = HostToDeviceCopy::make(*graph, host);
    VarNode* p = Pooling::make(x, pparam(0, 3, 2, 1));
    // The target equals the pooled shape, so this node squares without reducing, and its plan
    // consists of the identity operator alone.
    VarNode* sq = Reduce::make(p, rparam(RMode::SUM_SQR), shape_var(*graph, {2, 3, 3, 3}));
    VarNode* y = Reduce::make(sq, rparam(RMode::SUM), shape_var(*graph, {1, 3, 1, 1}));
    // The table holds 54 maxima, nine for each of 2 * 3 planes, so i / 9 is the plane and the
    // remainder by 3 the channel: i = 30 lies in plane 3, channel 0. A positive scale of the input
    // scales each maximum equally, so the unscaled table serves both runs.
    auto want_of = [](float scale) {
        std::vector<float> want(3, 0.f);
        for (size_t i = 0; i < 54; ++i) {
            float v = kPoolMax3s2p1[i] * scale;
            want[(i / 9) % 3] += v * v;
        }
        return want;
    };
    GraphRunner runner(*graph, {y});
    runner.run();
    expect_near(want_of(1), GraphRunner::value(y), 1e-4f);
    auto& sq_opr = sq->owner_opr()->cast_final_safe<Reduce>();
    EXPECT_TRUE(sq_opr.plan().squares());
    // After the first run the nodes no longer hold their library operators.
    EXPECT_EQ(nullptr, sq_opr.dnn_opr());
    EXPECT_EQ(nullptr, p->owner_opr()->cast_final_safe<Pooling>().dnn_opr());
    // Doubling the input in place makes the expected sums of squares four times as large, so a
    // second run that merely kept old results would fail.
    for (size_t i = 0; i < host->shape().total_nr_elems(); ++i)
        host->ptr<float>()[i] *= 2;
    runner.run();
    expect_near(want_of(2), GraphRunner::value(y), 1e-3f);
}

/* ---------------- Pooling ---------------- */


TEST_F(ReducePoolingTest, PoolingMatchesNumpy) {
    struct Case {
        uint32_t mode, win, stride, pad;
        std::vector<float> want;
        dnn::TensorShape oshp;
    };
    // The output extent is (input + 2 * pad - window) / stride + 1, rounded down in the division:
    // (5 + 2 - 3) / 2 + 1 = 3 for the first two cases and (5 - 2) / 2 + 1 = 2 for the last.
    const std::vector<Case> cases = {
            {0, 3, 2, 1, vec(kPoolMax3s2p1), {2, 3, 3, 3}},
            {1, 3, 2, 1, vec(kPoolAvg3s2p1), {2, 3, 3, 3}},
            {0, 2, 2, 0, vec(kPoolMax2s2p0), {2, 3, 2, 2}},
    };
    for (const Case& c : cases) {
        // Gives each case its own number in failure messages: 31, 131 and 20.
        SCOPED_TRACE(c.mode * 100 + c.win * 10 + c.pad);
        graph = ComputingGraph::make();
        VarNode* x = input({2, 3, 5, 5}, vec(kPoolSrc));
        VarNode* y = Pooling::make(x, pparam(c.mode, c.win, c.stride, c.pad));
        EXPECT_EQ(y, Pooling::make(x, pparam(c.mode, c.win, c.stride, c.pad)));
        // This node differs in padding alone and is made just to show that padding counts in
        // merging; it is not run.
        EXPECT_NE(y, Pooling::make(x, pparam(c.mode, c.win, c.stride, c.pad + 1)));
        HostTensor got = run(*graph, y);
        EXPECT_TRUE(got.shape().eq_shape(c.oshp)) << got.shape().to_string();
        expect_near(c.want, got, 1e-6f);
    }
}

TEST_F(ReducePoolingTest, PoolingComputesChannelLastFormat) {
    // the NCHW source and results of the tables, channels moved last
    auto to_nhwc = [](const std::vector<float>& v, size_t n, size_t c, size_t h, size_t w) {
        // With 3 channels and 5 by 5 planes, image 0, channel 1, row 0, column 2 moves from index
        // 1 * 25 + 2 = 27 to index 2 * 3 + 1 = 7.
        std::vector<float> out(v.size());
        for (size_t a = 0; a < n; ++a)
            for (size_t b = 0; b < c; ++b)
                for (size_t y = 0; y < h; ++y)
                    for (size_t x = 0; x < w; ++x)
                        out[((a * h + y) * w + x) * c + b] = v[((a * c + b) * h + y) * w + x];
        return out;
    };
    VarNode* x = input({2, 5, 5, 3}, to_nhwc(vec(kPoolSrc), 2, 3, 5, 5));
    VarNode* y = Pooling::make(x, pparam(1, 3, 2, 1, 1));
    HostTensor got = run(*graph, y);
    EXPECT_TRUE(got.shape().eq_shape({2, 3, 3, 3})) << got.shape().to_string();
    expect_near(to_nhwc(vec(kPoolAvg3s2p1), 2, 3, 3, 3), got, 1e-6f);
}

TEST_F(ReducePoolingTest, PoolingThenReduce) {
    VarNode* x = input({2, 3, 5, 5}, vec(kPoolSrc));
    VarNode* p = Pooling::make(x, pparam(0, 3, 2, 1));
    VarNode* y = Reduce::make(p, rparam(RMode::SUM), shape_var(*graph, {1, 3, 1, 1}));
    HostTensor got = run(*graph, y);
    std::vector<float> want(3, 0.f);
    // The pooled planes come nine values at a time, so i / 9 % 3 is the channel, and the planes of
    // both images add into the same three sums.
    for (size_t i = 0; i < 54; ++i)
        want[(i / 9) % 3] += kPoolMax3s2p1[i];
    expect_near(want, got, 1e-4f);
}

TEST_F(ReducePoolingTest, PoolingShapes) {
    auto& mgr = graph->static_infer_manager();
    struct Case {
        dnn::TensorShape src;
        uint32_t win, stride, pad, format;
        dnn::TensorShape want;
    };
    // The format decides which axes are pooled: 2 and 3 for format 0, 1 and 2 for formats 1 and
    // 15, 1 and 3 for format 2. In the second case both extents of 8 become (8 - 2) / 2 + 1 = 4
    // while the 2 between them stays.
    const std::vector<Case> cases = {
            {{1, 3, 5, 5}, 3, 2, 1, 0, {1, 3, 3, 3}},
            {{1, 8, 2, 8, 4}, 2, 2, 0, 2, {1, 4, 2, 4, 4}},
            {{2, 6, 6, 8, 4}, 3, 1, 0, 15, {2, 4, 4, 8, 4}},
            {{1, 6, 6, 3}, 2, 2, 0, 1, {1, 3, 3, 3}},
            // padding equal to the window: logged, computed as usual
            {{1, 1, 4, 4}, 2, 2, 2, 0, {1, 1, 4, 4}},
            // stride 0: extent 1
            {{1, 1, 4, 4}, 2, 0, 0, 0, {1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        HostTensor t(CompNode::default_cpu(), c.src, dnn::dtype::Float32());
        VarNode* x = ImmutableTensor::make(*graph, t);
        auto p = pparam(0, c.win, c.stride, c.pad, c.format);
        VarNode* y = nullptr;
        // The capture spans both make and shape inference, so the padding message is found
        // whichever of them logs it.
        platform::log_capture_start();
        std::string err = error_of([&] { y = Pooling::make(x, p); }, 3);
        ASSERT_EQ("<no error>", err);
        TensorShape got;
        err = error_of([&] { got = mgr.infer_shape(y); }, 3);
        bool caffe = false;
        for (auto& l : platform::log_capture_stop())
            caffe |= l.text.find("should not be bigger than window size (2 2), it only can be "
                                 "used in CaffePooling") != std::string::npos;
        // The message is expected exactly when the padding reaches the window, which here is the
        // case with both equal to 2; this is why the searched text can name the window size.
        EXPECT_EQ(c.pad >= c.win, caffe);
        EXPECT_EQ("<no error>", err);
        EXPECT_TRUE(got.eq_shape(c.want)) << got.to_string() << " want " << c.want.to_string();
    }
    HostTensor small(CompNode::default_cpu(), {1, 1, 2, 8}, dnn::dtype::Float32());
    VarNode* s = ImmutableTensor::make(*graph, small);
    // The height fails, as 2 + 2 * 1 = 4 is less than the window of 5, while the width of 8 would
    // pass, so the message reports input 2.
    std::string err = error_of(
            [&] { mgr.infer_shape(Pooling::make(s, pparam(0, 5, 1, 1))); }, 3);
    EXPECT_NE(std::string::npos, err.find("inp + 2 * pad >= flt")) << err;
    EXPECT_NE(std::string::npos, err.find("input=2 padding=1 filter=5")) << err;
    // The quoted check asks for five dimensions and this source has four.
    err = error_of([&] { mgr.infer_shape(Pooling::make(s, pparam(0, 1, 1, 0, 4))); }, 3);
    EXPECT_NE(std::string::npos,
              err.find("param().format == Param::Format::NHWCD4 && src.ndim == 5_z"))
            << err;
}

/* ---------------- classes without a library operator ---------------- */

TEST_F(ReducePoolingTest, UnbuiltClassesFailInMake) {
    VarNode* x = input({1, 2, 4, 4}, std::vector<float>(32, 1.f));
    HostTensor h16(CompNode::default_cpu(), {1, 2, 4, 4}, dnn::dtype::Float16());
    HostTensor hi(CompNode::default_cpu(), {1, 2, 4, 4}, dnn::dtype::Int32());
    VarNode* x16 = ImmutableTensor::make(*graph, h16);
    VarNode* xi = ImmutableTensor::make(*graph, hi);
    // Compares the whole message, so an error from an earlier check of dtype or inputs cannot pass
    // for a missing operator.
    auto not_built = [](const std::string& err, const char* kind) {
        return err == std::string("operator ") + kind +
                              " is not built for handle type 5 in this system";
    };
    EXPECT_TRUE(not_built(error_of([&] { LRN::make({x}, {}); }), "LRN"));
    EXPECT_TRUE(not_built(error_of([&] { PoolingBackward::make({x, x, x}, {}); }),
                          "PoolingBackward"));
    EXPECT_TRUE(not_built(error_of([&] { TQTBackward::make({x, x, x}, {}); }), "TQTBackward"));
    EXPECT_TRUE(not_built(error_of([&] { Correlation::make({x, x}, {}); }), "Correlation"));
    // The dtype checks come before the library operator is looked for, so wrong inputs report
    // their own assertion even though the operator is not built.
    EXPECT_TRUE(is_assertion(error_of([&] { Correlation::make({x, x16}, {}); }),
                             "data1->dtype() == data2->dtype()"));
    // Two Int32 inputs agree with each other, so they get past the equality check and fail on the
    // category.
    EXPECT_TRUE(is_assertion(error_of([&] { Correlation::make({xi, xi}, {}); }),
                             "data1->dtype().category() == DTypeCategory::FLOAT"));
    EXPECT_TRUE(is_assertion(error_of([&] { ROIAlign::make({x16, x}, {}); }),
                             "src->dtype() == dtype::Float32()"));
    EXPECT_TRUE(not_built(error_of([&] { ROIAlign::make({x, x}, {}); }), "ROIAlign"));
    EXPECT_TRUE(not_built(error_of([&] {
                              AdaptivePooling::make(x, shape_var(*graph, {4, 5}), {});
                          }),
                          "AdaptivePooling"));
    // training mode: mean and variance must come from shared device tensors
    VarNode* c = ImmutableTensor::make(*graph, host_f32({1, 2, 1, 1}, {1, 2}));
    BatchNormParam bn;
    // The default mode is training, and the last inputs are plain constants, which cannot take the
    // updated statistics.
    std::string err = error_of([&] { BatchNorm::make({x, c, c, c, c}, bn); });
    // Position 0 means that the message starts with this text; the name of the refused node
    // follows it.
    EXPECT_EQ(0u, err.find("mean and variance in training mode BatchNorm must "
                           "beSharedDeviceTensor or VolatileSharedDeviceTensor;got "))
            << err;
    EXPECT_NE(std::string::npos, err.find(c->owner_opr()->cname())) << err;
    // Without mean and variance inputs the check does not apply, so make gets as far as the
    // missing operator.
    EXPECT_TRUE(not_built(error_of([&] { BatchNorm::make({x, c, c}, bn); }), "BatchNorm"));
    // In inference mode the same five inputs are accepted, since the demand for shared tensors
    // belongs to training.
    bn.forward_mode = BatchNormParam::FwdMode::INFERENCE;
    EXPECT_TRUE(not_built(error_of([&] { BatchNorm::make({x, c, c, c, c}, bn); }),
                          "BatchNorm"));
}

}  // namespace
}  // namespace test
}  // namespace engine
