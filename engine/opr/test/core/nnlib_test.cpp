// The DSP-library nodes: the parameter's byte encoding (exact bytes,
// varints, round trips, decoding errors), output dtypes and shapes,
// merging, and execution failing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "opr/io.h"
#include "opr/nnlib.h"
#include "opr/registration.h"
#include "support/run_graph.h"

namespace engine {
namespace test {
namespace {

using namespace opr;

// Checks the nnlib nodes on three levels: the bytes of an encoded parameter, the graph nodes made
// from a parameter, and a run of such a node. Small builders supply tensor infos, raw byte strings
// and one common parameter with a single 3 by 4 output, which the encoding, error and node tests
// share. The node tests get a new graph with a four-element float input from their fixture.
// Failures are captured as text and matched against the asserted expression and its message.
NnlibTensorInfo info(uint32_t rank, std::vector<uint32_t> dims, uint32_t es, uint32_t nbytes) {
    NnlibTensorInfo i;
    i.rank = rank;
    // The number of dims is not tied to rank: a caller may pass fewer, as the rank 32 case with an
    // empty list does, and the other entries keep their initial values.
    for (size_t d = 0; d < dims.size(); ++d)
        i.dims[d] = dims[d];
    i.elementsize = es;
    i.nbytes = nbytes;
    return i;
}

std::string bytes(std::vector<uint8_t> b) {
    // Building from an iterator range keeps zero bytes, which a C string constructor would take as
    // the end.
    return std::string(b.begin(), b.end());
}

NnlibOperator::Param worked_example() {
    NnlibOperator::Param p;
    p.op_data = 5;
    p.output_tensor_info = {info(2, {3, 4}, 1, 12)};
    return p;
}

TEST(NnlibParamTest, Encoding) {
    // Byte 0 holds the entry count 1, the next eight hold op_data 5 with the lowest byte first,
    // 0x02 is rank 2 with element size 1, then come the dims 3 and 4 and nbytes 12, 13 bytes in
    // total.
    const std::string ex = bytes({0x01, 5, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x03, 0x04, 0x0c});
    EXPECT_EQ(ex, NnlibOperator::dump_param(worked_example()));

    NnlibOperator::Param p;
    p.output_tensor_info = {info(4, {1, 2, 3, 4}, 4, 300)};
    std::string s = NnlibOperator::dump_param(p);
    // Index 9 is the first byte after the header byte and the eight of op_data. Its low five bits
    // are the rank and its top three the element size minus one: 3 * 32 + 4 = 0x64.
    EXPECT_EQ(0x64, static_cast<uint8_t>(s[9]));
    // 300 = 2 * 128 + 44, written with the high group first: 2 with the continuation bit gives
    // 0x82, then 44 is 0x2c.
    EXPECT_EQ(bytes({0x82, 0x2c}), s.substr(s.size() - 2));

    // 15 and 16 entries: low bits 15, the count as a varint
    for (size_t n : {size_t(15), size_t(16)}) {
        NnlibOperator::Param q;
        q.op_data = 0x0102030405060708ull;
        // Entry 0 covers zero for both the dim and nbytes, and from entry 2 on the dim (200 and
        // up) needs two varint bytes.
        for (size_t i = 0; i < n; ++i)
            q.output_tensor_info.push_back(info(1, {uint32_t(i) * 100}, 1, uint32_t(i)));
        std::string e = NnlibOperator::dump_param(q);
        EXPECT_EQ(0x0f, static_cast<uint8_t>(e[0]));
        EXPECT_EQ(n, static_cast<uint8_t>(e[1]));
        NnlibOperator::Param back = NnlibOperator::load_param(e);
        EXPECT_EQ(q.op_data, back.op_data);
        ASSERT_EQ(n, back.output_tensor_info.size());
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(i * 100, back.output_tensor_info[i].dims[0]);
            EXPECT_EQ(i, back.output_tensor_info[i].nbytes);
        }
    }

    // output0_layout with a quantized dtype survives the round trip
    NnlibOperator::Param l = worked_example();
    l.output0_layout = std::make_unique<NnlibOutputLayout>();
    l.output0_layout->flag = 7;
    l.output0_layout->shape = {1, 8};
    l.output0_layout->dtype = dnn::dtype::Quantized8Asymm(0.25f, 9);
    std::string le = NnlibOperator::dump_param(l);
    // The low four bits count one entry, and 0x10 is set because a layout follows.
    EXPECT_EQ(0x11, static_cast<uint8_t>(le[0]));
    // The first 13 bytes are as long as the worked example; the layout adds the other 77, for 90
    // in all.
    EXPECT_EQ(13u + 1 + 64 + 4 + 8, le.size());
    NnlibOperator::Param lb = NnlibOperator::load_param(le);
    ASSERT_TRUE(lb.output0_layout);
    EXPECT_EQ(7, lb.output0_layout->flag);
    EXPECT_TRUE(lb.output0_layout->shape.eq_shape({1, 8}));
    EXPECT_EQ(l.output0_layout->dtype, lb.output0_layout->dtype);

    NnlibOperator::Param bad;
    // Rank 32 would spill out of its five bits into the element size. The other fields are valid,
    // so the rank alone causes the failure.
    bad.output_tensor_info = {info(32, {}, 1, 0)};
    EXPECT_TRUE(is_assertion(error_of([&] { NnlibOperator::dump_param(bad); }),
                             "i.rank < 32 && i.elementsize && i.elementsize <= 8",
                             "invalid output tensor info: rank=32 elementsize=1"));
}

TEST(NnlibParamTest, DecodingErrors) {
    const std::string ex = NnlibOperator::dump_param(worked_example());
    const char* trunc = "size + pos <= buf.size()";
    struct Case {
        std::string buf;
        std::string expr, extra;
    };
    std::string rank5 = ex;
    // Byte 9 describes the first entry. Rank 5 fits the five bits, so the decoder has to refuse it
    // by its own limit, and does so before reading dims that would run past the end.
    rank5[9] = 0x05;
    // Cutting at 9 ends the string just before the entry, and cutting at 12 drops the nbytes byte
    // alone. In the last case the varint decodes to 4294967295 entries, and the expected result is
    // the ordinary truncation error, not a failed allocation.
    const std::vector<Case> cases = {
            {"", trunc, ""},
            {ex.substr(0, 9), trunc, ""},
            {ex.substr(0, 12), trunc, ""},
            {bytes({0x20}), "hdr.version == SerializationHeader::CUR_VERSION", ""},
            {ex + "x", "pos == buf.size()", "junk at end of nnlib param"},
            {rank5, "i.rank <= hvx::NNLIB_MAX_DIM", "got rank 5"},
            // a huge entry count with nothing behind it
            {bytes({0x0f, 0x8f, 0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0, 0, 0, 0, 0}), trunc, ""},
    };
    for (const Case& c : cases) {
        std::string err = error_of([&] { NnlibOperator::load_param(c.buf); });
        EXPECT_TRUE(is_assertion(err, c.expr, c.extra)) << err;
    }
}

class NnlibNodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_graph_operators();
        graph = ComputingGraph::make();
        x = HostToDeviceCopy::make(*graph, std::make_shared<HostTensor>(host_f32({4}, {})));
    }
    std::shared_ptr<ComputingGraph> graph;
    VarNode* x = nullptr;
};

TEST_F(NnlibNodeTest, OutputsAndMerging) {
    NnlibOperator::Param p;
    p.output_tensor_info = {info(2, {1, 8}, 4, 32), info(1, {5}, 1, 0)};
    p.output0_layout = std::make_unique<NnlibOutputLayout>();
    p.output0_layout->dtype = dnn::dtype::Float32();
    p.output0_layout->shape = {1, 8};
    // The param owns its layout through a unique_ptr, so it is moved in and p is not used
    // afterwards.
    VarNodeArray outs = NnlibOperator::make({x}, std::move(p));
    ASSERT_EQ(2u, outs.size());
    auto& mgr = graph->static_infer_manager();
    EXPECT_EQ(dnn::dtype::Float32(), outs[0]->dtype());
    EXPECT_TRUE(mgr.infer_shape(outs[0]).eq_shape({1, 8}));
    EXPECT_EQ(dnn::dtype::Byte(), outs[1]->dtype());
    // Output 0 takes its dtype and shape from the layout, while output 1 is a Byte tensor of shape
    // {1} although its info says {5}.
    EXPECT_TRUE(mgr.infer_shape(outs[1]).eq_shape({1}));
    EXPECT_EQ(std::string("o1"), std::string(outs[1]->cname()).substr(
                                         std::string(outs[1]->cname()).size() - 2));

    VarNodeArray again = NnlibOperator::make({x}, worked_example());
    // Two operators with equal inputs and equal params stay separate nodes, unlike the empty
    // constants below, where equal params and placement give back the same node.
    EXPECT_NE(again[0], NnlibOperator::make({x}, worked_example())[0]);

    NnlibEmptyConst::Param bytes16{};
    bytes16[3] = 9;
    auto cpu = OprPlacementConfig().comp_node(CompNode::default_cpu());
    VarNode* e = NnlibEmptyConst::make(*graph, bytes16, cpu);
    EXPECT_EQ(e, NnlibEmptyConst::make(*graph, bytes16, cpu));
    EXPECT_EQ(dnn::dtype::Byte(), e->dtype());
    EXPECT_TRUE(e->contain_flag(VarNode::Flag::ALLOW_EMPTY_SHAPE));
    EXPECT_TRUE(mgr.infer_shape(e).eq_shape({0}));

    EXPECT_TRUE(is_assertion(error_of([&] { NnlibOperator::make({}, worked_example()); }),
                             "!input.empty()", "NnlibOperator should have >= 1 input(s)"));
    NnlibOperator::Param es2;
    // Element size 2 passes the encoder's limit of 8 but not the node's, which takes 1 or 4; rank
    // 1 is valid, so the size is what fails.
    es2.output_tensor_info = {info(1, {2}, 2, 4)};
    EXPECT_TRUE(is_assertion(
            error_of([&] { NnlibOperator::make({x}, std::move(es2)); }),
            "(spec.elementsize == 1 || spec.elementsize == 4) && spec.rank && spec.rank <= "
            "hvx::NNLIB_MAX_DIM",
            "invalid output_tensor_info: elementsize=2 rank=1"));
}

TEST_F(NnlibNodeTest, ExecutionFails) {
    NnlibOperator::Param p = worked_example();
    p.output0_layout = std::make_unique<NnlibOutputLayout>();
    p.output0_layout->dtype = dnn::dtype::Float32();
    p.output0_layout->shape = {3, 4};
    VarNode* e = NnlibEmptyConst::make(*graph, {}, OprPlacementConfig().comp_node(CompNode::default_cpu()));
    VarNode* y = NnlibOperator::make({x, e}, std::move(p))[0];
    auto exec = graph->compile({{y, [](DeviceTensor&) {}}});
    // Making the nodes and compiling stay outside the captured call, so the expected error can
    // come from execution alone.
    std::string err = error_of([&] { exec->execute().wait(); });
    EXPECT_NE(std::string::npos, err.find("hexagon is disabled at compile time")) << err;
}

}  // namespace
}  // namespace test
}  // namespace engine
