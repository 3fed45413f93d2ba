// The library operator of a library-backed node after it was handed to a
// replaying function: functions compiled later still run it, whichever
// function goes first; and the per-comp-node store's comp-node check.
#include <gtest/gtest.h>

#include "dnn/oprs/type_cvt.h"
#include "opr/dnn_frame.h"
#include "opr/io.h"
#include "opr/registration.h"
#include "support/run_graph.h"

namespace engine {
namespace test {
namespace {

using namespace opr;

// The library's conversion, counting the live operators.
class CountedCvt final : public dnn::TypeCvt {
public:
    explicit CountedCvt(std::unique_ptr<dnn::TypeCvt> inner)
            : TypeCvt(inner->handle()), m_inner(std::move(inner)) {
        ++live;
    }
    ~CountedCvt() override { --live; }
    void exec(const dnn::TensorRef& src, const dnn::TensorRef& dst) override {
        m_inner->exec(src, dst);
    }
    void set_error_tracker(void* node) override { tracker = node; }
    static int live;
    void* tracker = nullptr;

private:
    std::unique_ptr<dnn::TypeCvt> m_inner;
};
int CountedCvt::live = 0;

// Float32 to Int8 on the library-backed frame.
class ToInt8 final : public LibraryBackedOpr<dnn::TypeCvt> {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    explicit ToInt8(VarNode* inp) : LibraryBackedOpr(inp->owner_graph(), {}, "to_int8", false) {
        add_output_vars(*this, 1, false);
        add_input({inp});
    }
    static VarNode* make(VarNode* inp) {
        return insert_opr_of<ToInt8>(inp->owner_graph(), inp)->output(0);
    }

private:
    std::unique_ptr<dnn::TypeCvt> create_kernel_opr() override {
        return std::make_unique<CountedCvt>(LibraryBackedOpr::create_kernel_opr());
    }
    void assign_output_dtypes() override { output(0)->dtype(dnn::dtype::Int8()); }
    void execute_kernel() override {
        const DeviceTensor& i = input(0)->dev_tensor();
        const DeviceTensor& o = output(0)->dev_tensor();
        kernel_opr()->exec({i.raw_ptr(), i.layout()}, {o.raw_ptr(), o.layout()});
    }
};

class FrameHandoverTest : public ::testing::Test {
protected:
    void SetUp() override { register_graph_operators(); }
};

TEST_F(FrameHandoverTest, FunctionCompiledAfterTheFirstIsGone) {
    auto graph = ComputingGraph::make();
    auto host = std::make_shared<HostTensor>(host_f32({3}, {1, -2, 3}));
    VarNode* y = ToInt8::make(HostToDeviceCopy::make(*graph, host));
    {
        GraphRunner first(*graph, {y});
        first.run();
        EXPECT_EQ(-2, GraphRunner::value(y).ptr<int8_t>()[1]);
    }
    // the first function and what it kept are gone
    GraphRunner second(*graph, {y});
    host->ptr<float>()[1] = 7;
    second.run();
    EXPECT_EQ(7, GraphRunner::value(y).ptr<int8_t>()[1]);
}

TEST_F(FrameHandoverTest, EveryRecordingKeepsTheOperator) {
    ReplayDeps first, second;
    {
        auto graph = ComputingGraph::make();
        VarNode* y = ToInt8::make(ImmutableTensor::make(*graph, host_f32({2}, {1, 2})));
        auto& opr = y->owner_opr()->cast_final_safe<ToInt8>();
        EXPECT_EQ(1, CountedCvt::live);
        // the node hook of the library operator receives the node
        EXPECT_EQ(static_cast<void*>(y->owner_opr()),
                  static_cast<CountedCvt*>(opr.dnn_opr())->tracker);
        collect_opr_replay_deps(&opr, first);
        EXPECT_EQ(nullptr, opr.dnn_opr());
        collect_opr_replay_deps(&opr, second);
    }
    // the graph is gone: both functions hold the operator
    EXPECT_EQ(1, CountedCvt::live);
    first = ReplayDeps();
    EXPECT_EQ(1, CountedCvt::live);
    second = ReplayDeps();
    EXPECT_EQ(0, CountedCvt::live);
}

TEST_F(FrameHandoverTest, ObjectOfAnInvalidCompNode) {
    std::string err = error_of([&] {
        get_comp_node_object(CompNode(), nullptr, [] { return std::shared_ptr<void>(); });
    });
    EXPECT_TRUE(is_assertion(err, "node.valid()")) << err;
}

}  // namespace
}  // namespace test
}  // namespace engine
