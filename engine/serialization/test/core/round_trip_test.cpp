// Graphs of the data-entry operators and Elemwise chains dump, reload
// through every memory file and compute the same bits; golden bytes of the
// dumper.
#include <gtest/gtest.h>

#include "opr/basic_arith.h"
#include "opr/io.h"
#include "support/model_support.h"

namespace engine {
namespace test {
namespace {

using namespace serialization;
namespace ff = file_format;

class RoundTripTest : public ::testing::Test {
protected:
    void SetUp() override { init_serialization(); }
};

struct OptionCase {
    const char* name;
    int32_t var_name_level;
    bool store_opr_names;
    bool store_opr_priority;
    bool extra_names;
};

TEST_F(RoundTripTest, SampleGraphOnTwoNodesEveryFileKind) {
    const OptionCase cases[] = {
            {"defaults", 1, true, false, false},
            {"all names, priorities, extra names", 2, true, true, true},
            {"nothing named", 0, false, false, false},
    };
    CompNode cpu0 = CompNode::load("cpu0"), cpu1 = CompNode::load("cpu1");
    for (const OptionCase& oc : cases) {
        SampleGraph s = make_sample_graph(cpu0, cpu1);
        GraphDumpOptions opt;
        opt.var_name_level = oc.var_name_level;
        opt.store_opr_names = oc.store_opr_names;
        opt.store_opr_priority = oc.store_opr_priority;
        if (oc.extra_names)
            // field 10 reorders the outputs
            opt.extra_output_names = {{"second", s.outputs[1]}, {"first", s.outputs[0]}};
        int32_t prio = 0;
        std::vector<int32_t> prios;
        OprDepTraversal trav(nullptr, [&](OperatorNodeBase* opr) {
            opr->node_prop().priority(--prio);
            prios.push_back(prio);
        });
        for (VarNode* v : s.outputs)
            trav.add(v);
        std::vector<uint8_t> bytes = dump(s.outputs, opt);
        auto expected = run_outputs(*s.graph, s.outputs);

        for (FileKind kind : kAllFileKinds) {
            SCOPED_TRACE(std::string(oc.name) + " / " + file_kind_name(kind));
            LoadResult r = load(bytes, kind);
            r.graph->options().var_sanity_check_first_run = false;
            ASSERT_EQ(2u, r.output_list.size());
            VarNode* y0 = r.output_list[oc.extra_names ? 1 : 0];
            VarNode* y1 = r.output_list[oc.extra_names ? 0 : 1];
            EXPECT_EQ(cpu0, y0->comp_node());
            EXPECT_EQ(cpu1, y1->comp_node());
            EXPECT_EQ(expected, run_outputs(*r.graph, {y0, y1}));
            EXPECT_EQ(y0, r.outputs_by_id.at(s.outputs[0]->id()));
            if (oc.var_name_level > 0) {
                EXPECT_EQ(y0, r.outputs_by_name.at("y0"));
                EXPECT_EQ(y1, r.outputs_by_name.at("y1"));
            }
            if (oc.extra_names) {
                EXPECT_EQ(y1, r.outputs_by_name.at("second"));
                EXPECT_EQ(y0, r.outputs_by_name.at("first"));
            }
            if (oc.store_opr_names) {
                EXPECT_EQ("y0", y0->owner_opr()->name());
            }
            // host inputs are listed by name with their values
            ASSERT_TRUE(r.tensors_by_name.count("x"));
            EXPECT_EQ(cpu0, r.tensors_by_name.at("x")->comp_node());
            std::vector<int32_t> got;
            OprDepTraversal t2(nullptr,
                               [&](OperatorNodeBase* opr) { got.push_back(opr->node_prop().priority()); });
            t2.add(y0);
            t2.add(y1);
            if (oc.store_opr_priority) {
                EXPECT_EQ(prios, got);
            } else {
                // the node's own defaults, not the dumped graph's
                EXPECT_NE(prios, got);
            }
        }
    }
}

TEST_F(RoundTripTest, HeaderFeatureByteAndDtypeMap) {
    SampleGraph s = make_sample_graph(CompNode::load("cpu0"), CompNode::load("cpu0"));
    std::vector<uint8_t> b = dump(s.outputs);
    ASSERT_GT(b.size(), 83u);
    EXPECT_TRUE(std::equal(ff::kModelMagic, ff::kModelMagic + 7, b.begin()));
    EXPECT_EQ(0x4a, b[7]);
    uint32_t version;
    std::memcpy(&version, &b[8], 4);
    EXPECT_EQ(801100u, version);
    // five types: five ids and a 0, then every constant is Float32
    uint64_t ids[6];
    std::memcpy(ids, &b[28], sizeof(ids));
    EXPECT_EQ(0u, ids[5]);
    // Elemwise (4 operators) first, then the two host inputs
    EXPECT_EQ(kElemwiseId, ids[0]);
    EXPECT_EQ(kH2DId, ids[1]);
    EXPECT_EQ(std::vector<uint8_t>({0, 8, 8, 8, 8, 8, 8}),
              std::vector<uint8_t>(b.begin() + 76, b.begin() + 83));
    // the hash field is non-zero and does not change with the values
    uint64_t hash;
    std::memcpy(&hash, &b[12], 8);
    EXPECT_NE(0u, hash);
    SampleGraph other = make_sample_graph(CompNode::load("cpu0"), CompNode::load("cpu0"));
    OprDepTraversal trav(nullptr, [](OperatorNodeBase* opr) {
        if (opr->same_type<opr::HostToDeviceCopy>())
            opr->cast_final_safe<opr::HostToDeviceCopy>().host_data()->ptr<float>()[0] = 99.f;
    });
    trav.add(other.outputs[0]);
    std::vector<uint8_t> b2 = dump(other.outputs);
    uint64_t hash2;
    std::memcpy(&hash2, &b2[12], 8);
    EXPECT_NE(b, b2);
    EXPECT_EQ(hash, hash2);
}

TEST_F(RoundTripTest, NamedTensorRecordOnKnownNode) {
    auto g = ComputingGraph::make();
    CompNode cn = CompNode::load("cpu0");
    VarNode* a = opr::SharedDeviceTensor::make(*g, dev_f32(cn, {2}, 0.f));
    VarNode* big = opr::SharedDeviceTensor::make(*g, dev_f32(cn, {1, 3, 224, 224}, 0.f), false,
                                                 OprPlacementConfig("big"));
    GraphDumpOptions opt;
    opt.shared_value_names = true;
    std::vector<uint8_t> b = dump({a, big}, opt);
    // name, value, comp-node entry 0 already known, four dims, Float32 at 0
    EXPECT_TRUE(contains(b, {0x17, 3, 'b', 'i', 'g', 0x01, 0x03, 0x81, 0x60, 0x81, 0x60}));
    LoadResult r = load(b, FileKind::SHARED_WRITABLE);
    auto& dev = r.output_list[1]->owner_opr()->cast_final_safe<opr::SharedDeviceTensor>().dev_data();
    HostTensor host;
    host.copy_from(*dev);
    dev->comp_node().sync();
    EXPECT_EQ(0.25f * 1000, host.ptr<float>()[1000]);
}

TEST_F(RoundTripTest, DumperRefusals) {
    CompNode cn = CompNode::load("cpu0");
    SampleGraph s = make_sample_graph(cn, cn);
    auto error = [](const VarNodeArray& outs, const GraphDumpOptions& opt) {
        try {
            dump(outs, opt);
        } catch (const EngineError& e) {
            return std::string(e.what());
        }
        return std::string("<no error>");
    };
    GraphDumpOptions stray;
    // names a var the file would not list as an output
    VarNode* inner = s.outputs[0]->owner_opr()->input(0);
    stray.extra_output_names = {{"inner", inner}};
    EXPECT_NE(std::string::npos, error(s.outputs, stray).find("not a dumped output"));
    // two outputs of one name at level 1, accepted at level 0
    auto g = ComputingGraph::make();
    VarNode* p = opr::SharedDeviceTensor::make(*g, dev_f32(cn, {2}, 0.f), false,
                                               OprPlacementConfig("same"));
    VarNode* q = opr::SharedDeviceTensor::make(*g, dev_f32(cn, {2}, 1.f), false,
                                               OprPlacementConfig("same"));
    EXPECT_TRUE(is_assertion_text(error({p, q}, {}), "name_ins", "duplicated output var name: same"));
    GraphDumpOptions level0;
    level0.var_name_level = 0;
    EXPECT_EQ("<no error>", error({p, q}, level0));
    // the same var twice is listed twice
    LoadResult r = load(dump({p, p}));
    EXPECT_EQ(2u, r.output_list.size());
    EXPECT_EQ(r.output_list[0], r.output_list[1]);
    GraphDumpOptions shared_names;
    shared_names.shared_value_names = true;
    shared_names.var_name_level = 0;
    EXPECT_TRUE(is_assertion_text(error({p, q}, shared_names),
                                  "m_used_param_names.insert(meta.name).second",
                                  "duplicated VALUE_SHARED tensor name: same"));
    EXPECT_TRUE(is_assertion_text(error({}, {}), "!output_vars.empty()",
                                  "output_vars in GraphDumper can not be empty"));
    // an input to be dumped with its value whose host tensor has a shape but
    // no memory, as an input loaded without value has
    auto empty = std::make_shared<HostTensor>();
    empty->reset(HostTensorStorage(cn), dnn::TensorLayout({3}, dnn::dtype::Float32()));
    VarNode* in = opr::HostToDeviceCopy::make(*g, empty, {}, OprPlacementConfig("in"));
    EXPECT_NE(std::string::npos,
              error({in}, {}).find("can not dump the value of tensor in: it holds 0 of its 12 "
                                   "bytes"));
}

TEST_F(RoundTripTest, TwoDumpsToOneFileEachLoad) {
    CompNode cn = CompNode::load("cpu0");
    SampleGraph s = make_sample_graph(cn, cn);
    std::vector<uint8_t> buf;
    auto dumper = GraphDumper::make(std::make_unique<VectorOutputFile>(&buf));
    DumpSummary first = dumper->dump(s.outputs);
    DumpSummary second = dumper->dump({s.outputs[0]});
    EXPECT_EQ(buf.size(), first.total_bytes + second.total_bytes);
    EXPECT_EQ(std::vector<std::string>({"x", "x1"}), first.input_names);
    EXPECT_EQ(std::vector<std::string>({"y0", "y1"}), first.output_names);
    EXPECT_EQ(9u, first.nr_opr);
    auto loader = GraphLoader::make(std::make_unique<InputFileMemory>(buf.data(), buf.size()));
    EXPECT_EQ(2u, loader->load({}, false).output_list.size());
    auto loader2 = GraphLoader::make(std::make_unique<InputFileMemory>(
            buf.data() + first.total_bytes, second.total_bytes));
    EXPECT_EQ(1u, loader2->load({}, false).output_list.size());
}

}  // namespace
}  // namespace test
}  // namespace engine

namespace engine {
namespace test {
namespace {

using namespace serialization;

// Values of at least four alignment units are moved in place in a writable
// shared-memory file; the loaded graph still computes the same bits, and
// only the writable file refuses a second pass.
TEST_F(RoundTripTest, LargeValuesThroughEveryFileKindAndASecondLoad) {
    CompNode cn = CompNode::load("cpu0");
    auto g = ComputingGraph::make();
    g->options().var_sanity_check_first_run = false;
    opr::Elemwise::Param add;
    add.mode = opr::Elemwise::Mode::ADD;
    VarNode* x = opr::HostToDeviceCopy::make(*g, host_f32(cn, {1001}, 1.f), {},
                                             OprPlacementConfig("x"));
    VarNode* w = opr::SharedDeviceTensor::make(*g, dev_f32(cn, {1001}, -2.f), false,
                                               OprPlacementConfig("w"));
    VarNode* c = opr::ImmutableTensor::make(*g, *host_f32(cn, {1001}, 3.f),
                                            OprPlacementConfig("c"));
    VarNodeArray m = opr::MultipleDeviceTensorHolder::make(
            *g, {dev_f32(cn, {77}, 5.f), dev_f32(cn, {1001}, 0.5f)}, OprPlacementConfig("m"));
    VarNode* y = opr::Elemwise::make({opr::Elemwise::make({x, w}, add, {}), c}, add, {});
    y = opr::Elemwise::make({y, m[1]}, add, {});
    auto want = run_outputs(*g, {y, m[0]});
    const std::vector<uint8_t> bytes = dump({y, m[0]});
    for (FileKind kind : kAllFileKinds) {
        SCOPED_TRACE(file_kind_name(kind));
        auto loader = GraphLoader::make(make_file(bytes, kind));
        LoadResult r1 = loader->load({}, false);
        r1.graph->options().var_sanity_check_first_run = false;
        EXPECT_EQ(want, run_outputs(*r1.graph, r1.output_list));
        std::string err = "<no error>";
        try {
            LoadResult r2 = loader->load({}, true);
            r2.graph->options().var_sanity_check_first_run = false;
            EXPECT_EQ(want, run_outputs(*r2.graph, r2.output_list));
            EXPECT_EQ(want, run_outputs(*r1.graph, r1.output_list));
        } catch (const EngineError& e) {
            err = e.what();
        }
        if (kind == FileKind::SHARED_WRITABLE)
            EXPECT_TRUE(is_assertion_text(
                    err, "m_usable",
                    "can not read SharedMemProxyImpl again after buf has been modified"))
                    << err;
        else
            EXPECT_EQ("<no error>", err);
    }
}

}  // namespace
}  // namespace test
}  // namespace engine
