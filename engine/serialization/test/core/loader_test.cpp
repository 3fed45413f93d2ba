// The graph loader on hand-made files: record forms, shared values across
// loads, the dynamic registry, value readers, hooks, alignment padding and
// what a failed load leaves behind.
#include <gtest/gtest.h>

#include "engine/error.h"
#include "opr/basic_arith.h"
#include "opr/io.h"
#include "platform/log_capture.h"
#include "support/model_support.h"

namespace engine {
namespace test {
namespace {

using namespace serialization;
namespace ff = file_format;

class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override { init_serialization(); }

    static std::vector<float> run_f32(LoadResult& r, VarNode* v) {
        r.graph->options().var_sanity_check_first_run = false;
        auto out = run_outputs(*r.graph, {v});
        std::vector<float> f(out[0].size() / 4);
        std::memcpy(f.data(), out[0].data(), out[0].size());
        return f;
    }
    static const std::shared_ptr<DeviceTensor>& shared_of(VarNode* v) {
        return v->owner_opr()->cast_final_safe<opr::SharedDeviceTensor>().dev_data();
    }
};

TEST_F(LoaderTest, HandMadeFileWithBothMagics) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy);
        HandModel m;
        m.legacy_magic = legacy;
        std::vector<uint8_t> b = m.bytes();
        // the Elemwise record: dictionary entry 2, inputs at distances 1 and 3
        EXPECT_TRUE(contains(b, {0x42, 0x01, 0x03, 0x10, 0, 0, 0, 0x65}));
        for (FileKind kind : kAllFileKinds) {
            LoadResult r = load(b, kind);
            ASSERT_EQ(2u, r.output_list.size());
            EXPECT_EQ(std::vector<float>({101, 202, 303}), run_f32(r, r.outputs_by_id.at(7)));
            EXPECT_EQ(r.output_list[1], r.outputs_by_id.at(8));
            EXPECT_EQ(2u, r.tensors_by_name.size());
        }
    }
}

TEST_F(LoaderTest, TwoLoadsShareSharedValuesAndSkipTheirBytes) {
    HandModel m;
    std::vector<uint8_t> b = m.bytes();
    size_t off = m.shared_value_offset();
    float first;
    std::memcpy(&first, &b[off], 4);
    ASSERT_EQ(10.f, first);
    auto loader = GraphLoader::make(std::make_unique<InputFileMemory>(b.data(), b.size()));
    EXPECT_TRUE(is_assertion_text(
            [&] {
                try {
                    loader->shared_tensor_slots();
                } catch (const EngineError& e) {
                    return std::string(e.what());
                }
                return std::string();
            }(),
            "m_graph_hash", "graph not loaded yet"));
    LoadResult r1 = loader->load({}, false);
    // the second load must not read the shared bytes: change them
    float changed = -1;
    std::memcpy(&b[off], &changed, 4);
    LoadResult r2 = loader->load({}, true);
    EXPECT_NE(r1.graph, r2.graph);
    auto& d1 = shared_of(r1.outputs_by_id.at(8));
    auto& d2 = shared_of(r2.outputs_by_id.at(8));
    EXPECT_EQ(d1, d2);
    EXPECT_EQ(10.f, run_f32(r2, r2.outputs_by_id.at(8))[0]);
    ASSERT_EQ(1u, loader->shared_tensor_slots().size());
    EXPECT_EQ(1u, loader->shared_tensor_slots()[0].tensors_by_mem_node.size());

    // another graph through the same loader is refused
    HandModel other;
    other.hash = 2;
    std::vector<uint8_t> ob = other.bytes();
    loader->swap_file(std::make_unique<InputFileMemory>(ob.data(), ob.size()));
    std::string err;
    try {
        loader->load({}, false);
    } catch (const EngineError& e) {
        err = e.what();
    }
    EXPECT_TRUE(is_assertion_text(err, "m_graph_hash == data[0]",
                                  "A GraphLoader instance can be used to load only one graph, "
                                  "since the tensor values are shared. Previous graph hash is "
                                  "0x1, current graph hash is 0x2."))
            << err;
}

TEST_F(LoaderTest, SharedValueOnAnotherNodeOfTheSameMemoryShareStorage) {
    HandModel m;
    std::vector<uint8_t> b = m.bytes();
    auto loader = GraphLoader::make(std::make_unique<InputFileMemory>(b.data(), b.size()));
    LoadResult r1 = loader->load({}, false);
    LoadConfig cfg;
    cfg.comp_node_remap = [](CompNode::Locator& loc) { loc = CompNode::Locator::parse("cpu1"); };
    LoadResult r2 = loader->load(cfg, true);
    auto& d1 = shared_of(r1.outputs_by_id.at(8));
    auto& d2 = shared_of(r2.outputs_by_id.at(8));
    EXPECT_NE(d1, d2);
    EXPECT_EQ(CompNode::load("cpu1"), d2->comp_node());
    EXPECT_EQ(d1->raw_ptr(), d2->raw_ptr());
}

TEST_F(LoaderTest, DynamicRegistryRecord) {
    // the loader id as a sized buffer: 03 00 00 00 61 62 63 is "abc"; a long
    // one crosses the chunks in which a file of unknown size is read
    for (const std::string& id : {std::string("abc"), std::string(100000, 'q') + "z"}) {
        HandModel m;
        m.dict.push_back(kDynamicRegistryId);
        // NEGATE through a loader made at run time, on input a (distance 4)
        Bytes dyn;
        dyn.u8(0x23).varint(4).u32(static_cast<uint32_t>(id.size())).raw(id).u32(11).u8(0x65);
        m.oprs.push_back(dyn);
        m.outputs = Bytes();
        m.outputs.varint(1).varint(4).varint(9);
        std::vector<uint8_t> b = m.bytes();
        if (id == "abc") {
            EXPECT_TRUE(contains(b, {0x03, 0, 0, 0, 0x61, 0x62, 0x63}));
        }
        for (FileKind kind : kAllFileKinds) {
            SCOPED_TRACE(file_kind_name(kind));
            EXPECT_EQ("opr_loader_maker not set in LoadConfig; but opr loader with id " + id +
                              " is needed",
                      load_error(b, kind));
            LoadConfig cfg;
            std::string asked;
            cfg.opr_loader_maker = [&](const std::string& got) -> OprRegistry::Loader {
                asked = got;
                return [](OprLoadContext& ctx, const VarNodeArray& inputs,
                          const OprPlacementConfig& config) {
                    opr::Elemwise::Param p;
                    uint32_t mode;
                    ctx.read(&mode, 4);
                    p.mode = static_cast<opr::Elemwise::Mode>(mode);
                    return opr::Elemwise::make(inputs, p, config)->owner_opr();
                };
            };
            LoadResult r = load(b, kind, cfg);
            EXPECT_EQ(id, asked);
            EXPECT_EQ(std::vector<float>({-1, -2, -3}), run_f32(r, r.output_list[0]));
        }
    }
}

TEST_F(LoaderTest, ValueReaderHookAndNamedTensors) {
    HandModel m;
    // a second tensor named "a": the later one is listed
    m.oprs[2] = HandModel::h2d("a", {100, 200, 300}, false);
    std::vector<uint8_t> b = m.bytes();
    LoadConfig cfg;
    std::vector<std::pair<std::string, bool>> hooked;
    cfg.tensor_hook = [&](const std::string& name, bool has_value,
                          const std::shared_ptr<HostTensor>&) {
        hooked.emplace_back(name, has_value);
    };
    size_t with_dest = 0, without_dest = 0;
    cfg.value_reader = [&](void* dest, const dnn::TensorLayout& layout, InputFile& f) {
        ++(dest ? with_dest : without_dest);
        default_tensor_value_loader(dest, layout, f);
        if (dest)
            static_cast<float*>(dest)[0] += 0.5f;
    };
    auto loader = GraphLoader::make(std::make_unique<InputFileMemory>(b.data(), b.size()));
    LoadResult r = loader->load(cfg, false);
    ASSERT_EQ(1u, r.tensors_by_name.size());
    EXPECT_EQ(100.5f, r.tensors_by_name.at("a")->ptr<float>()[0]);
    // shared tensors do not reach the hook
    EXPECT_EQ((std::vector<std::pair<std::string, bool>>{{"a", true}, {"a", true}}), hooked);
    EXPECT_EQ(3u, with_dest);
    // the second load skips the shared value through the reader
    loader->load(cfg, true);
    EXPECT_EQ(1u, without_dest);
    EXPECT_EQ(5u, with_dest);
}

TEST_F(LoaderTest, OutputNamesOrderTheOutputList) {
    HandModel m;
    m.feature = ff::kFeatureHasOutputNames;
    m.tail.varint(3).str("shared").varint(8).str("sum").varint(7).str("again").varint(8);
    LoadResult r = load(m.bytes());
    ASSERT_EQ(3u, r.output_list.size());
    EXPECT_EQ(r.outputs_by_id.at(8), r.output_list[0]);
    EXPECT_EQ(r.outputs_by_id.at(7), r.output_list[1]);
    EXPECT_EQ(r.outputs_by_id.at(8), r.output_list[2]);
    EXPECT_EQ(r.outputs_by_id.at(7), r.outputs_by_name.at("sum"));
    EXPECT_EQ(r.outputs_by_id.at(8), r.outputs_by_name.at("again"));
    // and each keeps its var name
    EXPECT_EQ(r.outputs_by_id.at(7), r.outputs_by_name.at(r.outputs_by_id.at(7)->cname()));
}

TEST_F(LoaderTest, AlignedPaddingRule) {
    // a value is padded to a 32-byte offset only when it is at least eight
    // times longer than the padding
    for (size_t n : {1, 64}) {
        SCOPED_TRACE(n);
        std::vector<float> vals(n);
        for (size_t i = 0; i < n; ++i)
            vals[i] = float(i + 1);
        Bytes b;
        b.header(ff::kFeatureAligned, 0).dict({kH2DId}).varint(1);
        b.u8(0x00).u8(1).u8(1).u8(1).u8(0x03).str("v").u8(11).raw("cpu:default").varint(n);
        size_t pos = b.b.size(), p = (32 - pos % 32) % 32;
        ASSERT_GT(p, 0u);
        bool padded = 8 * p <= 4 * n;
        if (padded)
            b.raw(std::string(p, '\xee'));
        for (float v : vals)
            b.pod(v);
        b.u8(0x65).varint(1).varint(0).varint(0);
        EXPECT_EQ(n == 64, padded);
        LoadResult r = load(b.b);
        EXPECT_EQ(vals, run_f32(r, r.output_list[0]));
    }
}

TEST_F(LoaderTest, FutureVersionWarnsAndLoads) {
    HandModel m;
    m.feature = ff::kFeatureHasModelVersion;
    std::vector<uint8_t> b = m.bytes();
    uint32_t v = 801101;
    std::memcpy(&b[8], &v, 4);
    int old = set_log_level(2);
    platform::log_capture_start();
    LoadResult r = load(b);
    auto lines = platform::log_capture_stop();
    set_log_level(old);
    bool warned = false;
    for (auto& l : lines)
        warned |= l.text.find("load model from future runtime version=801100 "
                              "model_version=801101") != std::string::npos;
    EXPECT_TRUE(warned);
    EXPECT_EQ(2u, r.output_list.size());
}

TEST_F(LoaderTest, FailedLoadDetachesFromTheTargetGraph) {
    HandModel m;
    std::vector<uint8_t> good = m.bytes();
    m.oprs[3].b.back() = 0x66;
    std::vector<uint8_t> bad = m.bytes();
    LoadConfig cfg;
    cfg.target_graph = ComputingGraph::make();
    EXPECT_EQ("corrupted model", load_error(bad, FileKind::MEMORY, cfg));
    EXPECT_EQ(0u, cfg.target_graph->user_data().get(type_key<OprLoadContext>()).second);
    // operators made before the failure stay, and the graph takes another load
    LoadResult r = load(good, FileKind::MEMORY, cfg);
    EXPECT_EQ(cfg.target_graph, r.graph);
    EXPECT_EQ(std::vector<float>({101, 202, 303}), run_f32(r, r.outputs_by_id.at(7)));
}

TEST_F(LoaderTest, LoadIntoAGraphInTheMiddleOfALoadIsRefusedAndLeavesNoContext) {
    HandModel m;
    const std::vector<uint8_t> b = m.bytes();
    LoadConfig cfg;
    cfg.target_graph = ComputingGraph::make();
    std::string inner_err;
    // a hook that starts a second load into the graph being loaded
    cfg.tensor_hook = [&](const std::string&, bool, const std::shared_ptr<HostTensor>&) {
        if (!inner_err.empty())
            return;
        LoadConfig inner;
        inner.target_graph = cfg.target_graph;
        inner_err = load_error(b, FileKind::MEMORY, inner);
    };
    load(b, FileKind::MEMORY, cfg);
    EXPECT_TRUE(is_assertion_text(inner_err, "got == this")) << inner_err;
    // neither context stays attached, so the graph takes another load
    EXPECT_EQ(0u, cfg.target_graph->user_data().get(type_key<OprLoadContext>()).second);
    LoadConfig again;
    again.target_graph = cfg.target_graph;
    LoadResult r = load(b, FileKind::MEMORY, again);
    EXPECT_EQ(std::vector<float>({101, 202, 303}), run_f32(r, r.outputs_by_id.at(7)));
}

}  // namespace
}  // namespace test
}  // namespace engine

namespace engine {
namespace test {
namespace {

using namespace serialization;

// Off the CPU memory a shared value is filled by the upload at the end of
// the load. A load that fails before it must not leave the unfilled tensor
// in the loader's slots: the next load reads the value again.
// Host inputs can be given new shapes between runs, unless the load says
// every source shape is constant (what recording a sequence needs).
TEST_F(LoaderTest, ConstVarShapeMakesSourceShapesConstant) {
    auto g = ComputingGraph::make();
    VarNode* x = opr::HostToDeviceCopy::make(*g, host_f32(CompNode::load("cpu0"), {3}, 1.f), {},
                                             OprPlacementConfig("x"));
    const std::vector<uint8_t> bytes = dump({x});
    for (bool constant : {false, true}) {
        SCOPED_TRACE(constant);
        LoadConfig cfg;
        cfg.const_var_shape = constant;
        auto loader = GraphLoader::make(make_file(bytes, FileKind::MEMORY));
        LoadResult r = loader->load(cfg, false);
        VarNode* in = r.output_list.at(0);
        auto type = r.graph->static_infer_manager().get_infer_type(in).shape;
        EXPECT_EQ(constant, type == static_infer::InferType::CONST);
        EXPECT_EQ((std::vector<float>{1.f, 1.25f, 1.5f}), run_f32(r, in));
    }
    // a cleared remap function means no remapping
    LoadConfig cleared;
    cleared.comp_node_remap = nullptr;
    LoadResult r = GraphLoader::make(make_file(bytes, FileKind::MEMORY))->load(cleared, false);
    EXPECT_EQ(CompNode::load("cpu0"), r.output_list.at(0)->comp_node());
    // a graph built outside a load is not affected
    auto type = g->static_infer_manager().get_infer_type(x).shape;
    EXPECT_NE(static_infer::InferType::CONST, type);
}

TEST(LoaderFailureTest, FailedLoadKeepsNoUnfilledSharedValue) {
    init_serialization();
    CompNode hexagon = CompNode::load("hexagon0");
    auto g = ComputingGraph::make();
    auto host = host_f32(CompNode::default_cpu(), {5}, 7.f);
    auto t = std::make_shared<DeviceTensor>();
    t->comp_node(hexagon).copy_from(*host);
    VarNode* s = opr::SharedDeviceTensor::make(*g, t, false, OprPlacementConfig("s"));
    VarNode* x = opr::HostToDeviceCopy::make(*g, host_f32(CompNode::load("cpu0"), {3}, 1.f), {},
                                             OprPlacementConfig("x"));
    const std::vector<uint8_t> full = dump({s, x});
    // the same graph hash, cut inside the second operator's value
    const std::vector<uint8_t> cut(full.begin(), full.end() - 10);
    auto loader = GraphLoader::make(make_file(cut, FileKind::MEMORY));
    EXPECT_THROW(loader->load({}, false), EngineError);
    loader->swap_file(make_file(full, FileKind::MEMORY));
    LoadResult r = loader->load({}, true);
    auto& dev = r.output_list.at(0)->owner_opr()->cast_final_safe<opr::SharedDeviceTensor>().dev_data();
    EXPECT_EQ(hexagon, dev->comp_node());
    HostTensor back;
    back.copy_from(*dev);
    hexagon.sync();
    ASSERT_EQ(20u, back.layout().span().dist_byte());
    EXPECT_EQ(0, std::memcmp(host->raw_ptr(), back.raw_ptr(), 20));
    // and a further load shares it
    LoadResult r2 = loader->load({}, true);
    EXPECT_EQ(dev, r2.output_list.at(0)->owner_opr()->cast_final_safe<opr::SharedDeviceTensor>().dev_data());
}

}  // namespace
}  // namespace test
}  // namespace engine
