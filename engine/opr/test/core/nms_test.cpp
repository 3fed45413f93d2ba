// NMSKeep: the kernel on hand-worked cases, compiled graphs against a numpy
// float32 reference on random boxes (tables/gen_indexing_sorting.py), and the
// refusals of construction and shape inference.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "dnn/handle.h"
#include "engine/comp_node_env.h"
#include "opr/io.h"
#include "opr/nms.h"
#include "opr/registration.h"
#include "support/run_graph.h"
#include "tables/indexing_sorting_tables.h"

namespace engine {
namespace test {
namespace {

using namespace opr;
namespace T = indexing_sorting_tables;

NMSKeep::Param nms_param(float thresh, uint32_t max_output) {
    NMSKeep::Param p;
    p.iou_thresh = thresh;
    p.max_output = max_output;
    return p;
}

// Three 10 by 10 boxes, each as two corners. The first two overlap by 9 x 9, an IoU of 81 / 119 =
// 0.68, which lies between the thresholds 0.5 and 0.7 used below; the third touches neither.
const std::vector<float> kThreeBoxes = {0, 0, 10, 10, 1, 1, 11, 11, 20, 20, 30, 30};

TEST(NMSKeepKernel, HandWorkedCases) {
    struct Case {
        const char* what;
        std::vector<float> boxes;
        float thresh;
        size_t max_output;
        // The whole expected row, not just the kept part: slots from size onward repeat the last
        // kept index, or hold 0 when nothing was kept.
        std::vector<int32_t> indices;
        int32_t size;
    };
    const Case cases[] = {
            // inter 81, union 119: 81 > 59.5 suppresses box 1
            {"iou 0.5", kThreeBoxes, 0.5f, 3, {0, 2, 2}, 2},
            // 81 > 83.3 fails: all kept
            {"iou 0.7", kThreeBoxes, 0.7f, 3, {0, 1, 2}, 3},
            {"one slot", kThreeBoxes, 0.7f, 1, {0}, 1},
            {"slots past the boxes", kThreeBoxes, 0.5f, 5, {0, 2, 2, 2, 2}, 2},
            // inter equals union x 1.0: equality keeps the second
            {"equal boxes at 1.0", {0, 0, 4, 4, 0, 0, 4, 4}, 1.0f, 2, {0, 1}, 2},
            {"equal boxes at 0.99", {0, 0, 4, 4, 0, 0, 4, 4}, 0.99f, 2, {0, 0}, 1},
            // a later box overlapping only a suppressed one survives
            {"suppressed boxes do not suppress",
             {0, 0, 10, 10, 0, 2, 10, 12, 0, 4, 10, 14},
             0.5f,
             3,
             {0, 2, 2},
             2},
            {"no boxes", {}, 0.5f, 4, {0, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Four floats make a box, so the empty list gives m = 0 and the kernel still has to fill
        // every slot.
        size_t m = c.boxes.size() / 4;
        // sentinels show unwritten slots; the workspace starts dirty
        std::vector<int32_t> idx(c.max_output, -77);
        int32_t size = -77;
        // The extra last byte is a guard just past what the kernel may use. It also keeps the
        // vector non-empty when m is 0, so that ws.back() below is valid.
        std::vector<uint8_t> ws(NMSKeep::workspace_bytes(m) + 1, 0xA5);
        NMSKeep::cpu_kern(m, c.max_output, c.boxes.data(), idx.data(), &size, ws.data(),
                          c.thresh);
        EXPECT_EQ(c.indices, idx);
        EXPECT_EQ(c.size, size);
        EXPECT_EQ(0xA5, ws.back()) << "wrote past the workspace";
    }
}

TEST(NMSKeepKernel, WorkspaceRoundsUpToWords) {
    // Pairs of box count and expected bytes. The count is rounded up to a multiple of 8, one
    // 64-bit word per eight boxes: 9 boxes need two words, 16 bytes, and 65 need nine, 72 bytes.
    const size_t want[][2] = {{0, 0}, {1, 8}, {7, 8}, {8, 8}, {9, 16}, {65, 72}};
    for (auto& w : want)
        EXPECT_EQ(w[1], NMSKeep::workspace_bytes(w[0])) << "m=" << w[0];
}

// More than 64 boxes: flags cross a 64-bit word.
TEST(NMSKeepKernel, FlagsAcrossWords) {
    const size_t m = 130;
    std::vector<float> boxes;
    for (size_t i = 0; i < m; ++i) {
        // The integer division puts boxes 2k and 2k + 1 both at x = 20k. With a width of 10 there
        // is a gap of 10 to the next pair, so a box can only suppress its own twin.
        float x = static_cast<float>(i / 2) * 20;  // pairs of equal boxes
        boxes.insert(boxes.end(), {x, 0, x + 10, 10});
    }
    std::vector<int32_t> idx(m, -1);
    int32_t size = -1;
    // Every bit starts set, so a kernel that relied on a cleared workspace would see boxes as kept
    // before it had looked at them.
    std::vector<uint8_t> ws(NMSKeep::workspace_bytes(m), 0xFF);
    NMSKeep::cpu_kern(m, m, boxes.data(), idx.data(), &size, ws.data(), 0.5f);
    // 130 boxes form 65 pairs and the first of each survives. This must be an ASSERT because size
    // bounds the reads of idx in the loop below.
    ASSERT_EQ(65, size);
    for (int32_t k = 0; k < size; ++k)
        EXPECT_EQ(2 * k, idx[k]);
    // Slots 65 to 129 are padding and repeat the last kept index, 128.
    EXPECT_EQ(128, idx.back());
}

// The kept flags of boxes 8q .. 8q + 7 sit in the low byte of the word at
// byte 8q; the rest of each word stays clear.
TEST(NMSKeepKernel, KeptFlagsInTheLowByteOfEachWord) {
    const size_t m = 20;
    std::vector<float> boxes;
    for (size_t i = 0; i < m; ++i) {
        // boxes 9 and 17 repeat the box before them and are suppressed
        float x = static_cast<float>(i == 9 || i == 17 ? i - 1 : i) * 20;
        boxes.insert(boxes.end(), {x, 0, x + 10, 10});
    }
    std::vector<int32_t> idx(m, -1);
    int32_t size = -1;
    std::vector<uint8_t> ws(NMSKeep::workspace_bytes(m), 0xA5);
    // 20 boxes round up to 24 bytes, three words. The comparison at the end covers the whole
    // buffer, so its length has to match first.
    ASSERT_EQ(24u, ws.size());
    NMSKeep::cpu_kern(m, m, boxes.data(), idx.data(), &size, ws.data(), 0.5f);
    // 20 boxes less the two repeats.
    EXPECT_EQ(18, size);
    std::vector<uint8_t> want(24, 0);
    // Bit i of a group's byte stands for box 8q + i. In 0xFD bit 1 is clear, for box 9; 0x0D is
    // binary 1101, bits 0, 2 and 3, with bit 1 clear for box 17 and bits 4 to 7 clear because
    // boxes 20 to 23 do not exist.
    want[0] = 0xFF;   // boxes 0..7
    want[8] = 0xFD;   // 8..15 without 9
    want[16] = 0x0D;  // 16, 18, 19
    // Comparing bytes also proves that the 0xA5 fill was cleared from the seven upper bytes of
    // each word. Finding the low byte at offset 8q assumes a little-endian host.
    EXPECT_EQ(want, ws);
}

// Gives each test a graph of its own, so nodes deduplicated in one test cannot be met in another,
// and holds the input tensors for as long as the test runs.
class NMSKeepGraph : public ::testing::Test {
protected:
    void SetUp() override {
        register_graph_operators();
        graph = ComputingGraph::make();
    }
    // Makes a graph input on the CPU. With null vals the contents are left unset, which suits
    // tests that only look at shapes or errors. Values are written as float, so a dtype other than
    // Float32 must come with null vals.
    VarNode* boxes(const dnn::TensorShape& shape, const float* vals, dnn::DType dtype = {}) {
        auto t = std::make_shared<HostTensor>(
                CompNode::default_cpu(), shape,
                dtype.valid() ? dtype : dnn::DType(dnn::dtype::Float32()));
        if (vals)
            for (size_t i = 0; i < shape.total_nr_elems(); ++i)
                t->ptr<float>()[i] = vals[i];
        hosts.push_back(t);
        return HostToDeviceCopy::make(*graph, t);
    }
    // Runs twice; returns (indices, sizes) of the second run.
    std::pair<HostTensor, HostTensor> run(VarNode* indices) {
        // The sizes are output 1 of the same operator, so the caller only has to pass the indices
        // var.
        VarNode* sizes = indices->owner_opr()->output(1);
        // The callbacks capture these pointers by value and so share ownership of the results with
        // this function. Each execution overwrites them, which is why the second run's values are
        // returned.
        auto gi = std::make_shared<HostTensor>(), gs = std::make_shared<HostTensor>();
        auto exec = graph->compile({{indices, [gi](DeviceTensor& v) { gi->copy_from(v); }},
                                    {sizes, [gs](DeviceTensor& v) { gs->copy_from(v); }}});
        exec->execute().wait();
        exec->execute().wait();
        return {*gi, *gs};
    }
    std::shared_ptr<ComputingGraph> graph;
    std::vector<std::shared_ptr<HostTensor>> hosts;
};

TEST_F(NMSKeepGraph, MatchesNumpyOnRandomBoxes) {
    struct Case {
        float thresh;
        uint32_t max_output;
        // Expected values laid out row by row: slot k of batch item n is at n * max_output + k.
        const int32_t* idx;
        const int32_t* sizes;
    };
    const Case cases[] = {{T::kNmsThreshA, T::kNmsMaxA, T::kNmsIdxA, T::kNmsSizeA},
                          {T::kNmsThreshB, T::kNmsMaxB, T::kNmsIdxB, T::kNmsSizeB},
                          {T::kNmsThreshC, T::kNmsMaxC, T::kNmsIdxC, T::kNmsSizeC},
                          {T::kNmsThreshD, T::kNmsMaxD, T::kNmsIdxD, T::kNmsSizeD}};
    // One input var serves all the cases; each case adds its own node to the same graph and
    // compiles just that node's outputs.
    VarNode* b = boxes({T::kNmsBatch, T::kNmsM, 4}, T::kNmsBoxes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.thresh);
        VarNode* idx = NMSKeep::load({b}, nms_param(c.thresh, c.max_output), {});
        // Only the first 8 characters, the length of the prefix, are compared, so whatever follows
        // it in the default name does not matter.
        EXPECT_EQ("nms_keep", std::string(idx->owner_opr()->cname()).substr(0, 8));
        auto got = run(idx);
        // The shapes are asserted before the loops, which read raw pointers with bounds taken from
        // the expected shape.
        ASSERT_TRUE(got.first.shape().eq_shape({T::kNmsBatch, c.max_output}));
        ASSERT_TRUE(got.second.shape().eq_shape({T::kNmsBatch}));
        for (size_t i = 0; i < T::kNmsBatch * c.max_output; ++i)
            EXPECT_EQ(c.idx[i], got.first.ptr<int32_t>()[i]) << "slot " << i;
        for (size_t i = 0; i < T::kNmsBatch; ++i)
            EXPECT_EQ(c.sizes[i], got.second.ptr<int32_t>()[i]) << "item " << i;
    }
}

TEST_F(NMSKeepGraph, OutputsAndWorkspaceShapes) {
    // No values are needed: this test infers shapes and never executes the graph.
    VarNode* b = boxes({2, 9, 4}, nullptr);
    VarNode* idx = NMSKeep::load({b}, nms_param(0.5f, 3), OprPlacementConfig("n"));
    OperatorNodeBase* opr = idx->owner_opr();
    ASSERT_EQ(3u, opr->output().size());
    auto& mgr = graph->static_infer_manager();
    EXPECT_TRUE(mgr.infer_shape(opr->output(0)).eq_shape({2, 3}));
    EXPECT_TRUE(mgr.infer_shape(opr->output(1)).eq_shape({2}));
    // 9 boxes round up to 16 bytes. The batch of 2 does not double this: the workspace is sized
    // for one item's boxes.
    EXPECT_TRUE(mgr.infer_shape(opr->output(2)).eq_shape({16}));
    EXPECT_EQ(dnn::dtype::Int32(), opr->output(0)->dtype());
    EXPECT_EQ(dnn::dtype::Int32(), opr->output(1)->dtype());
    EXPECT_EQ(std::string("n:indices"), opr->output(0)->cname());
    EXPECT_EQ(std::string("n:sizes"), opr->output(1)->cname());
    // the parameter is the dedup key
    EXPECT_EQ(idx, NMSKeep::load({b}, nms_param(0.5f, 3), OprPlacementConfig("n")));
    // A different max_output is a different key, so the same input and name still give a new node.
    EXPECT_NE(idx, NMSKeep::load({b}, nms_param(0.5f, 4), OprPlacementConfig("n")));
}

// No boxes: the node takes the empty input, sizes are 0 and every index row
// is zeros.
TEST_F(NMSKeepGraph, ZeroBoxesGiveEmptyRowsOfZeros) {
    for (size_t batch : {1, 3}) {
        SCOPED_TRACE(batch);
        VarNode* idx = NMSKeep::load({boxes({batch, 0, 4}, nullptr)}, nms_param(0.5f, 4), {});
        auto got = run(idx);
        // Both shapes keep the batch dimension although the input holds no elements, and the reads
        // below depend on that.
        ASSERT_TRUE(got.first.shape().eq_shape({batch, 4}));
        ASSERT_TRUE(got.second.shape().eq_shape({batch}));
        EXPECT_EQ(std::vector<int32_t>(batch * 4, 0),
                  std::vector<int32_t>(got.first.ptr<int32_t>(),
                                       got.first.ptr<int32_t>() + batch * 4));
        EXPECT_EQ(std::vector<int32_t>(batch, 0),
                  std::vector<int32_t>(got.second.ptr<int32_t>(),
                                       got.second.ptr<int32_t>() + batch));
    }
}

TEST_F(NMSKeepGraph, Refusals) {
    // A valid input, shared by the refusals that concern the parameter or the input count and used
    // again at the end.
    VarNode* good = boxes({2, 5, 4}, nullptr);
    EXPECT_EQ("NMSKeep: max_output must be positive",
              error_of([&] { NMSKeep::load({good}, nms_param(0.5f, 0), {}); }));
    EXPECT_TRUE(is_assertion(error_of([&] { NMSKeep::load({good, good}, nms_param(0.5f, 1), {}); }),
                             "inputs.size() == arity"));
    // The bad shape is reported by load itself, without compiling or running anything. A last
    // dimension of 5 and a missing dimension fail the same check.
    EXPECT_TRUE(is_assertion(
            error_of([&] { NMSKeep::load({boxes({2, 5, 5}, nullptr)}, nms_param(0.5f, 1), {}); }),
            "boxes.ndim == 3 && boxes.shape[2] == 4", "invalid box shape: {2,5,5}"));
    EXPECT_TRUE(is_assertion(
            error_of([&] { NMSKeep::load({boxes({2, 5}, nullptr)}, nms_param(0.5f, 1), {}); }),
            "boxes.ndim == 3 && boxes.shape[2] == 4", "invalid box shape: {2,5}"));
    auto half = std::make_shared<HostTensor>(CompNode::default_cpu(), dnn::TensorShape{2, 5, 4},
                                             dnn::dtype::Float16());
    hosts.push_back(half);
    VarNode* h = HostToDeviceCopy::make(*graph, half);
    EXPECT_TRUE(is_assertion(error_of([&] { NMSKeep::load({h}, nms_param(0.5f, 1), {}); }),
                             "boxes->dtype() == dtype::Float32()",
                             "input should be float32; got Float16"));
    // the graph stays usable
    EXPECT_NE(nullptr, NMSKeep::load({good}, nms_param(0.5f, 1), {}));
}

// An OpenCL comp node without a device: enough for a var to live on it.
class FakeOpenCLNode final : public CompNode::Impl {
public:
    // Both deleters are the no-op free_fn, which matches the allocators below: they return null,
    // so there is nothing to release.
    FakeOpenCLNode(const CompNode::Locator& physical, const CompNode::Locator& logical)
            : Impl(free_fn, free_fn) {
        m_locator = physical;
        m_locator_logical = logical;
        m_env.init_opencl(this, nullptr);
    }
    // The address of a member serves as a unique identity, here for the type and in mem_node for
    // the memory. As a type id this works because the test creates a single instance.
    const void* type_id() const override { return &m_tag; }
    // Allocations give null and copies do nothing, so graphs can be built on this node but not
    // executed.
    void* alloc_device(size_t) override { return nullptr; }
    void* alloc_host(size_t) override { return nullptr; }
    void copy_to_host(void*, const void*, size_t) override {}
    void copy_to_device(void*, const void*, size_t) override {}
    void peer_copy_to(Impl*, void*, const void*, size_t) override {}
    size_t get_mem_addr_alignment() override { return 64; }
    std::unique_ptr<CompNode::Event> create_event(size_t) override { return {}; }
    void sync() override {}
    const void* mem_node() override { return &m_tag; }
    std::pair<size_t, size_t> get_mem_status_bytes() override { return {}; }

private:
    static void free_fn(Impl*, void*) {}
    int m_tag = 0;
};

TEST_F(NMSKeepGraph, BoxesOffTheCpuAreRefused) {
    // kept for the process: the comp-node table holds it until exit
    static FakeOpenCLNode* node = nullptr;
    OpenCLCompNodeFactory factory;
    factory.nr_devices = [] { return 1; };
    factory.load = [](const CompNode::Locator& physical, const CompNode::Locator& logical) {
        // Created on the first load and handed back on later ones; release gives up ownership so
        // that no destructor runs at exit.
        if (!node)
            node = std::make_unique<FakeOpenCLNode>(physical, logical).release();
        return static_cast<CompNode::Impl*>(node);
    };
    // a CPU operator library stands in for the device's; like the node,
    // its contexts stay for the process
    factory.make_dnn_handle = [](CompNodeContext&) {
        static dnn::ComputingHandle* computing =
                dnn::create_computing_handle(dnn::create_cpu_device_handle(), 0);
        return dnn::Handle::make(computing, 0);
    };
    // The factory has to be in place before the load of opencl0 below, which goes through it to
    // reach the fake node.
    register_opencl_comp_node_factory(factory);
    CompNode cl = CompNode::load("opencl0");
    auto host = std::make_shared<HostTensor>(CompNode::default_cpu(), dnn::TensorShape{1, 3, 4},
                                             dnn::dtype::Float32());
    hosts.push_back(host);
    HostToDeviceCopyParam hp;
    // The host tensor lives on the CPU; the placement config is what puts the resulting var on the
    // fake node.
    VarNode* b = HostToDeviceCopy::make(*graph, host, hp, OprPlacementConfig().comp_node(cl));
    // Confirms that the var really is off the CPU, so that the refusal below is about the device
    // and not about something else.
    ASSERT_EQ(CompNode::DeviceType::OPENCL, b->comp_node().device_type());
    EXPECT_EQ("NMSKeep: unsupported device type: " + cl.to_string(),
              error_of([&] { NMSKeep::load({b}, nms_param(0.5f, 1), {}); }));
    // An empty factory replaces the fake one, so that later tests in this process do not load
    // devices through these lambdas.
    register_opencl_comp_node_factory({});
}

}  // namespace
}  // namespace test
}  // namespace engine
