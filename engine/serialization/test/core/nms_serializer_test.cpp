// NMSKeep's own record: its parameter bytes round-trip through a model file
// and the loaded node computes as the original; its loader wants one input.
#include <gtest/gtest.h>

#include <cstring>

#include "opr/io.h"
#include "opr/nms.h"
#include "support/model_support.h"

namespace engine {
namespace test {
namespace {

using namespace serialization;

constexpr uint64_t kNmsKeepId = 0xfbccf30716e3403eULL;

class NMSKeepSerializerTest : public ::testing::Test {
protected:
    void SetUp() override { init_serialization(); }
};

TEST_F(NMSKeepSerializerTest, RoundTripKeepsParamAndValues) {
    CompNode cn = CompNode::load("cpu0");
    auto graph = ComputingGraph::make();
    auto host = std::make_shared<HostTensor>(cn, dnn::TensorShape{1, 3, 4}, dnn::dtype::Float32());
    // the second box overlaps the first, the third stands apart
    const float boxes[] = {0, 0, 10, 10, 1, 1, 10, 10, 20, 20, 30, 30};
    std::memcpy(host->ptr<float>(), boxes, sizeof(boxes));
    VarNode* b = opr::HostToDeviceCopy::make(*graph, host, {}, OprPlacementConfig("boxes"));
    opr::NMSKeep::Param param;
    param.iou_thresh = 0.375f;
    param.max_output = 3;
    VarNode* idx = opr::NMSKeep::load({b}, param, {});
    auto want = run_outputs(*graph, {idx});

    auto bytes = dump({idx});
    std::vector<uint8_t> record(8);
    std::memcpy(record.data(), &param, 8);
    EXPECT_TRUE(contains(bytes, record));
    for (FileKind kind : kAllFileKinds) {
        SCOPED_TRACE(file_kind_name(kind));
        LoadResult r = load(bytes, kind);
        ASSERT_EQ(1u, r.output_list.size());
        VarNode* got = r.output_list[0];
        auto& loaded = got->owner_opr()->cast_final_safe<opr::NMSKeep>();
        EXPECT_EQ(0, std::memcmp(&param, &loaded.param(), 8));
        auto in = r.tensors_by_name.at("boxes");
        in->copy_from(*host);
        EXPECT_EQ(want, run_outputs(*r.graph, {got}));
    }
}

TEST_F(NMSKeepSerializerTest, LoaderWantsOneInput) {
    HandModel m;
    m.dict.push_back(kNmsKeepId);
    Bytes nms;
    // dictionary entry 3, no inputs, then the 8 parameter bytes
    nms.u8(0x03).pod(0.5f).u32(3).u8(0x65);
    m.oprs.push_back(nms);
    m.outputs = Bytes();
    m.outputs.varint(1).varint(3).varint(7);
    EXPECT_TRUE(is_assertion_text(load_error(m.bytes()), "inputs.size() == arity"))
            << load_error(m.bytes());
}

}  // namespace
}  // namespace test
}  // namespace engine
