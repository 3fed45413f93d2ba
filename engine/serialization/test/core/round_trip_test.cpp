// Graphs of the data-entry operators and Elemwise chains dump, reload
// through every memory file and compute the same bits; golden bytes of the
// dumper.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine/log.h"
#include "graph/optimizer.h"
#include "opr/basic_arith.h"
#include "opr/io.h"
#include "opr/utility.h"
#include "platform/log_capture.h"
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

// One row of dump options. The name goes into the failure trace, and extra_names also decides the
// order in which the loaded outputs are expected.
struct OptionCase {
    const char* name;
    int32_t var_name_level;
    bool store_opr_names;
    bool store_opr_priority;
    bool extra_names;
};

// Dumps the same sample graph under each option row and loads the bytes through each file kind.
// Outputs, placement, names and priorities of the loaded graph are compared with the source graph.
TEST_F(RoundTripTest, SampleGraphOnTwoNodesEveryFileKind) {
    const OptionCase cases[] = {
            {"defaults", 1, true, false, false},
            {"all names, priorities, extra names", 2, true, true, true},
            {"nothing named", 0, false, false, false},
    };
    // Output 0 lives on cpu0 and output 1 on cpu1, so a loader that put everything on one node
    // would fail the comp-node checks below.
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
        // Gives the operators the priorities -1, -2, -3 and so on in visiting order and records
        // them. It must run before the dump, or the file would hold the old priorities.
        OprDepTraversal trav(nullptr, [&](OperatorNodeBase* opr) {
            opr->node_prop().priority(--prio);
            prios.push_back(prio);
        });
        for (VarNode* v : s.outputs)
            trav.add(v);
        std::vector<uint8_t> bytes = dump(s.outputs, opt);
        // Computed once from the source graph; each file kind is compared with this result.
        auto expected = run_outputs(*s.graph, s.outputs);

        for (FileKind kind : kAllFileKinds) {
            SCOPED_TRACE(std::string(oc.name) + " / " + file_kind_name(kind));
            LoadResult r = load(bytes, kind);
            r.graph->options().var_sanity_check_first_run = false;
            ASSERT_EQ(2u, r.output_list.size());
            // The extra names list y1 as "second" before y0 as "first", and the file keeps that
            // order, so y1 is at index 0 and y0 at index 1.
            VarNode* y0 = r.output_list[oc.extra_names ? 1 : 0];
            VarNode* y1 = r.output_list[oc.extra_names ? 0 : 1];
            EXPECT_EQ(cpu0, y0->comp_node());
            EXPECT_EQ(cpu1, y1->comp_node());
            // The outputs are passed back in source order, so the comparison does not depend on
            // the reordering.
            EXPECT_EQ(expected, run_outputs(*r.graph, {y0, y1}));
            // The key is the id the var had in the dumped graph, not its id in the loaded one.
            EXPECT_EQ(y0, r.outputs_by_id.at(s.outputs[0]->id()));
            if (oc.var_name_level > 0) {
                EXPECT_EQ(y0, r.outputs_by_name.at("y0"));
                EXPECT_EQ(y1, r.outputs_by_name.at("y1"));
            }
            // Extra names are added to the vars' own names and do not replace them: y0 is found
            // both as "y0" and as "first".
            if (oc.extra_names) {
                EXPECT_EQ(y1, r.outputs_by_name.at("second"));
                EXPECT_EQ(y0, r.outputs_by_name.at("first"));
            }
            if (oc.store_opr_names) {
                EXPECT_EQ("y0", y0->owner_opr()->name());
            }
            // host inputs are listed by name with their values
            ASSERT_TRUE(r.tensors_by_name.count("x"));
            // Checked for the row "nothing named" as well: an input keeps its name in the file
            // whatever the name options say.
            EXPECT_EQ(cpu0, r.tensors_by_name.at("x")->comp_node());
            std::vector<int32_t> got;
            OprDepTraversal t2(nullptr,
                               [&](OperatorNodeBase* opr) { got.push_back(opr->node_prop().priority()); });
            // Same order as in the source traversal, y0 before y1, because the priority lists are
            // compared element by element.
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
    // The highest byte read below is b[82], the last of the dtype map.
    ASSERT_GT(b.size(), 83u);
    EXPECT_TRUE(std::equal(ff::kModelMagic, ff::kModelMagic + 7, b.begin()));
    EXPECT_EQ(0x4a, b[7]);
    // Fixed header offsets used here: version at 8, graph hash at 12, type dictionary at 28. The
    // fields are copied out with memcpy because a byte buffer gives no alignment for wider types.
    uint32_t version;
    std::memcpy(&version, &b[8], 4);
    EXPECT_EQ(801100u, version);
    // five types: five ids and a 0, then every constant is Float32
    uint64_t ids[6];
    // Six slots of 8 bytes take 48 bytes, so the dtype map starts at 28 + 48 = 76.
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
        // Changes the host input in place before the dump. The dumper writes the value it finds
        // then, so the two files differ in their value bytes.
        if (opr->same_type<opr::HostToDeviceCopy>())
            opr->cast_final_safe<opr::HostToDeviceCopy>().host_data()->ptr<float>()[0] = 99.f;
    });
    trav.add(other.outputs[0]);
    std::vector<uint8_t> b2 = dump(other.outputs);
    uint64_t hash2;
    std::memcpy(&hash2, &b2[12], 8);
    // Shows that the changed value did reach the file; without this the equal hashes would prove
    // nothing.
    EXPECT_NE(b, b2);
    EXPECT_EQ(hash, hash2);
}

TEST_F(RoundTripTest, NamedTensorRecordOnKnownNode) {
    auto g = ComputingGraph::make();
    CompNode cn = CompNode::load("cpu0");
    // Written first, so that cpu0 is already in the file's comp-node table when the record of
    // "big" refers to it.
    VarNode* a = opr::SharedDeviceTensor::make(*g, dev_f32(cn, {2}, 0.f));
    // In the expected bytes the dims 1, 3, 224, 224 follow the name. 224 needs two bytes with the
    // high group first: 1 * 128 + 0x60 = 224, written 0x81 0x60.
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
    // The copy from the device may still be running; reading the host memory before the sync could
    // see old bytes.
    dev->comp_node().sync();
    // Element i of the source holds 0.25 * i, so element 1000 must be 250, which a float holds
    // exactly.
    EXPECT_EQ(0.25f * 1000, host.ptr<float>()[1000]);
}

TEST_F(RoundTripTest, DumperRefusals) {
    CompNode cn = CompNode::load("cpu0");
    SampleGraph s = make_sample_graph(cn, cn);
    // Dumps and returns the error text, or "<no error>" when the dump is accepted, so both results
    // can be compared as strings.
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
    // An extra name is accepted just for a var in the output list. This one is an input of the
    // operator that makes y0.
    stray.extra_output_names = {{"inner", inner}};
    EXPECT_NE(std::string::npos, error(s.outputs, stray).find("not a dumped output"));
    // two outputs of one name at level 1, accepted at level 0
    auto g = ComputingGraph::make();
    // p and q are different vars with the same name, used for both name checks below: the one on
    // output names and the one on shared values.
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
    // The dump ran at the default name level, so listing one var twice does not count as a
    // duplicated name.
    EXPECT_EQ(2u, r.output_list.size());
    // Both entries are the same var; the loader does not build a second copy.
    EXPECT_EQ(r.output_list[0], r.output_list[1]);
    GraphDumpOptions shared_names;
    // Level 0 turns off the output name check, so the separate check on names of shared values is
    // the one that fires.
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
    // The layout promises 3 floats, 12 bytes, while the storage holds none. The dumper has to
    // compare the two before it reads the value.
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
    // The same dumper appends a second model to the buffer. It starts at first.total_bytes and is
    // self-contained, as loader2 shows by reading it alone.
    DumpSummary second = dumper->dump({s.outputs[0]});
    EXPECT_EQ(buf.size(), first.total_bytes + second.total_bytes);
    EXPECT_EQ(std::vector<std::string>({"x", "x1"}), first.input_names);
    EXPECT_EQ(std::vector<std::string>({"y0", "y1"}), first.output_names);
    // Four Elemwise operators, two host inputs and one each of the three other data-entry types: 4
    // + 2 + 3 = 9.
    EXPECT_EQ(9u, first.nr_opr);
    // Gets the whole buffer, so it must stop at the end of the first model and ignore the bytes
    // that follow.
    auto loader = GraphLoader::make(std::make_unique<InputFileMemory>(buf.data(), buf.size()));
    EXPECT_EQ(2u, loader->load({}, false).output_list.size());
    // Given memory that begins at the second model, so nothing in that model may refer back to the
    // first.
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
    // m[1] has the shape of the other values and is added into y. m[0] has 77 elements and cannot
    // be, so it is an output of its own; this way every stored tensor is compared.
    VarNodeArray m = opr::MultipleDeviceTensorHolder::make(
            *g, {dev_f32(cn, {77}, 5.f), dev_f32(cn, {1001}, 0.5f)}, OprPlacementConfig("m"));
    VarNode* y = opr::Elemwise::make({opr::Elemwise::make({x, w}, add, {}), c}, add, {});
    y = opr::Elemwise::make({y, m[1]}, add, {});
    auto want = run_outputs(*g, {y, m[0]});
    const std::vector<uint8_t> bytes = dump({y, m[0]});
    for (FileKind kind : kAllFileKinds) {
        SCOPED_TRACE(file_kind_name(kind));
        // One loader serves both passes below, unlike the other tests, which load once from each
        // loader.
        auto loader = GraphLoader::make(make_file(bytes, kind));
        LoadResult r1 = loader->load({}, false);
        r1.graph->options().var_sanity_check_first_run = false;
        EXPECT_EQ(want, run_outputs(*r1.graph, r1.output_list));
        std::string err = "<no error>";
        try {
            // r1 is still alive here, so the second graph is built while the first one is in use.
            LoadResult r2 = loader->load({}, true);
            r2.graph->options().var_sanity_check_first_run = false;
            EXPECT_EQ(want, run_outputs(*r2.graph, r2.output_list));
            // Runs the first graph again after the second load, which must not have disturbed the
            // values r1 uses.
            EXPECT_EQ(want, run_outputs(*r1.graph, r1.output_list));
        } catch (const EngineError& e) {
            err = e.what();
        }
        // The first load moved values inside the caller's buffer, so the buffer no longer holds
        // the file as dumped and a second read is refused. The other kinds leave the bytes as they
        // were.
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

namespace engine {
namespace test {
namespace {

using namespace serialization;

// Counts where the 8 bytes of id occur in hay, in the host's byte order and at any offset, aligned
// or not.
size_t count_of(const std::vector<uint8_t>& hay, uint64_t id) {
    std::vector<uint8_t> needle(8);
    std::memcpy(needle.data(), &id, 8);
    size_t n = 0;
    // Each search starts one byte after the start of the last match, so overlapping matches count
    // too.
    for (auto it = hay.begin();
         (it = std::search(it, hay.end(), needle.begin(), needle.end())) != hay.end(); ++it)
        ++n;
    return n;
}

// Eight types: the six most frequent fill the dictionary (equal counts by
// smaller id first); each of the other two is written as its u64 id in its
// first record and by dictionary index in the second.
TEST_F(RoundTripTest, EightTypesDictionaryAndTypeCodesSixAndSeven) {
    CompNode cn = CompNode::load("cpu0");
    auto g = ComputingGraph::make();
    g->options().var_sanity_check_first_run = false;
    // Everything collected here is added into y, so each operator is reachable from the single
    // dumped output and gets counted.
    VarNodeArray terms;
    for (int i = 0; i < 4; ++i)
        terms.push_back(opr::HostToDeviceCopy::make(*g, host_f32(cn, {4}, float(i)), {},
                                                    OprPlacementConfig(ssprintf("x%d", i))));
    VarNodeArray w;
    for (int i = 0; i < 3; ++i)
        w.push_back(opr::SharedDeviceTensor::make(*g, dev_f32(cn, {4}, 10.f * i), false,
                                                  OprPlacementConfig(ssprintf("w%d", i))));
    terms.insert(terms.end(), w.begin(), w.end());
    // Each pass adds one immutable, one multiple-tensor and one Identity operator, which gives
    // these three types a count of 2.
    for (int i = 0; i < 2; ++i) {
        terms.push_back(opr::ImmutableTensor::make(*g, *host_f32(cn, {4}, 100.f + i)));
        terms.push_back(opr::MultipleDeviceTensorHolder::make(
                *g, {dev_f32(cn, {4}, -3.f - i)}, OprPlacementConfig(ssprintf("m%d", i)))[0]);
        terms.push_back(opr::Identity::make(terms[i]));
    }
    // Copy and MarkNoBroadcast also reach a count of 2. With the loop above that makes five types
    // competing for the three slots left after Elemwise, H2D and shared.
    terms.push_back(opr::Copy::make(terms[2]));
    terms.push_back(opr::Copy::make(terms[3]));
    terms.push_back(opr::MarkNoBroadcast::make(w[0]));
    terms.push_back(opr::MarkNoBroadcast::make(w[1]));
    opr::Elemwise::Param add;
    add.mode = opr::Elemwise::Mode::ADD;
    VarNode* y = terms[0];
    // Four inputs, three shared values, six terms from the loop and four from the calls above make
    // 17 terms, joined by 16 additions.
    for (size_t i = 1; i < terms.size(); ++i)
        y = opr::Elemwise::make({y, terms[i]}, add);
    auto want = run_outputs(*g, {y});

    // Of the five types with count 2, Copy and MarkNoBroadcast have the largest ids, so they are
    // the two left out of the dictionary.
    const uint64_t kCopyId = 0x8e1c47fb74ca3905ULL, kMarkId = 0xadc1ed1627e96eb4ULL,
                   kIdentityId = 0x2fa1135e38a4c2a0ULL;
    std::vector<uint8_t> b = dump({y});
    uint64_t dict[6];
    std::memcpy(dict, &b[28], sizeof(dict));
    // Elemwise 15, H2D 4, shared 3, then count 2 by id
    EXPECT_EQ(std::vector<uint64_t>({kElemwiseId, kH2DId, kSharedId, kMultipleId, kIdentityId,
                                     kImmutableId}),
              std::vector<uint64_t>(dict, dict + 6));
    // no ending 0 after six ids: the dtype map follows
    EXPECT_EQ(std::vector<uint8_t>({0, 8, 8, 8, 8, 8, 8}),
              std::vector<uint8_t>(b.begin() + 76, b.begin() + 83));
    // Copy has two records but its id appears once in the file: the first record writes it in full
    // and the second refers to it by index. An id in the header dictionary as well would make the
    // count 2.
    EXPECT_EQ(1u, count_of(b, kCopyId));
    EXPECT_EQ(1u, count_of(b, kMarkId));
    for (FileKind kind : kAllFileKinds) {
        SCOPED_TRACE(file_kind_name(kind));
        LoadResult r = load(b, kind);
        r.graph->options().var_sanity_check_first_run = false;
        EXPECT_EQ(want, run_outputs(*r.graph, r.output_list));
    }
}

// A dictionary entry with two inputs at distances 1 and 3 and nothing else
// in its header: 0x42 0x01 0x03, the record, the end byte.
TEST_F(RoundTripTest, OperatorRecordGoldenBytes) {
    CompNode cn = CompNode::load("cpu0");
    auto g = ComputingGraph::make();
    VarNode* a = opr::HostToDeviceCopy::make(*g, host_f32(cn, {3}, 1.f), {},
                                             OprPlacementConfig("a"));
    // Not used by y. It takes var id 1, so that the two inputs of y lie at distances 1 and 3 and
    // not at 1 and 2.
    VarNode* b = opr::HostToDeviceCopy::make(*g, host_f32(cn, {3}, 2.f), {},
                                             OprPlacementConfig("b"));
    VarNode* c = opr::HostToDeviceCopy::make(*g, host_f32(cn, {3}, 3.f), {},
                                             OprPlacementConfig("c"));
    // Not connected to y. It brings a third type into the dictionary, with the same count as
    // Elemwise, so the position of Elemwise is decided by id.
    VarNode* s = opr::SharedDeviceTensor::make(*g, dev_f32(cn, {3}, 4.f));
    opr::Elemwise::Param sub;
    // SUB depends on the order of its operands, so the record must list c before a although a has
    // the smaller id.
    sub.mode = opr::Elemwise::Mode::SUB;
    // vars a 0, b 1, c 2: c at distance 1, a at distance 3
    VarNode* y = opr::Elemwise::make({c, a}, sub);
    GraphDumpOptions opt;
    opt.var_name_level = 0;
    opt.store_opr_names = false;
    // H2D (3) first, then shared and Elemwise (one each) by id
    std::vector<uint8_t> bytes = dump({a, b, c, y, s}, opt);
    // Distances count back from the next var id, 3: c is 3 - 2 = 1 and a is 3 - 0 = 3.
    EXPECT_TRUE(contains(bytes, {0x42, 0x01, 0x03, 0x18, 0, 0, 0, 0x65}));
}

// The summary: value bytes, shared names in write order, output names by
// position at level 0; a NaN constant is written with one warning and
// loads; a VOLATILE_CONTENT output is refused.
TEST_F(RoundTripTest, SummaryNanWarningAndVolatileOutput) {
    CompNode cn = CompNode::load("cpu0");
    auto g = ComputingGraph::make();
    g->options().var_sanity_check_first_run = false;
    auto nan_host = host_f32(cn, {3}, 1.f);
    // One NaN and one infinity in the same constant; the test expects a single warning for the
    // tensor, the one about the NaN.
    nan_host->ptr<float>()[1] = std::nanf("");
    nan_host->ptr<float>()[2] = INFINITY;
    VarNode* c = opr::ImmutableTensor::make(*g, *nan_host);
    VarNode* w = opr::SharedDeviceTensor::make(*g, dev_f32(cn, {5}, 0.f), false,
                                               OprPlacementConfig("w"));
    VarNode* v = opr::SharedDeviceTensor::make(*g, dev_f32(cn, {2}, 0.f), false,
                                               OprPlacementConfig("v"));
    VarNode* x = opr::HostToDeviceCopy::make(*g, host_f32(cn, {3}, 1.f), {},
                                             OprPlacementConfig("x"));
    GraphDumpOptions opt;
    opt.var_name_level = 0;
    opt.shared_value_names = true;
    std::vector<uint8_t> buf;
    auto dumper = GraphDumper::make(std::make_unique<VectorOutputFile>(&buf));
    // The old level is put back after the capture, so later tests log as before.
    int old = set_log_level(2);
    platform::log_capture_start();
    DumpSummary sum = dumper->dump({v, c, w, x}, opt);
    auto lines = platform::log_capture_stop();
    set_log_level(old);
    size_t warnings = 0;
    for (auto& l : lines)
        warnings += l.text.find("invalid tensor value in : nan") != std::string::npos;
    EXPECT_EQ(1u, warnings);
    // At level 0 the names are built from the position in the output list, even for vars that have
    // a name of their own.
    EXPECT_EQ(std::vector<std::string>({"unnamed0", "unnamed1", "unnamed2", "unnamed3"}),
              sum.output_names);
    // The order is that of writing, v before w, although w was created first.
    EXPECT_EQ(std::vector<std::string>({"v", "w"}), sum.shared_names);
    EXPECT_EQ(std::vector<std::string>({"x"}), sum.input_names);
    // v has 2 elements, c 3, w 5 and x 3: 13 floats, 52 bytes.
    EXPECT_EQ((2u + 3u + 5u + 3u) * 4, sum.value_bytes);
    EXPECT_EQ(4u, sum.nr_opr);
    EXPECT_EQ(buf.size(), sum.total_bytes);
    uint64_t stored;
    // The summary must report the same hash that the header stores at byte 12.
    std::memcpy(&stored, &buf[12], 8);
    EXPECT_EQ(stored, sum.graph_hash);
    LoadResult r = load(buf);
    auto got = run_outputs(*r.graph, {r.output_list[1]});
    float f[3];
    // The values are checked one at a time because a NaN compares unequal to itself.
    std::memcpy(f, got[0].data(), 12);
    EXPECT_EQ(1.f, f[0]);
    EXPECT_TRUE(std::isnan(f[1]));
    EXPECT_EQ(INFINITY, f[2]);

    // a flag the graph lets only a memory-less var take after creation
    uint32_t volatile_flags = static_cast<uint32_t>(VarNode::Flag::VOLATILE_CONTENT) |
                              static_cast<uint32_t>(VarNode::Flag::MEMORY_NO_NEED);
    // The first argument selects the bits to change, the second gives the new flags. This comes
    // last because x stays marked and can no longer be dumped.
    x->modify_flag(volatile_flags, x->flag() | volatile_flags);
    std::string err;
    try {
        dump({x});
    } catch (const EngineError& e) {
        err = e.what();
    }
    EXPECT_TRUE(is_assertion_text(err, "!i.node()->contain_flag(VarNode::Flag::VOLATILE_CONTENT)",
                                  "can not dump var with VOLATILE_CONTENT flag: x"))
            << err;
}

// An operator without serializer stops the dump with the operator attached
// to the error.
TEST_F(RoundTripTest, UnregisteredTypeNamesItsOperator) {
    CompNode cn = CompNode::load("cpu0");
    auto g = ComputingGraph::make();
    VarNode* x = opr::HostToDeviceCopy::make(*g, host_f32(cn, {3}, 1.f), {},
                                             OprPlacementConfig("x"));
    // CallbackInjector has no registry record, so the dump fails when it looks up the type of this
    // operator.
    VarNode* y = opr::CallbackInjector::make(
            x, opr::CallbackInjector::Param([](const std::vector<DeviceTensor>&) {}));
    // The buffer ends up with 28 bytes. The type dictionary starts at offset 28 in a finished
    // model, so the refusal comes before any of it is written.
    std::vector<uint8_t> buf;
    auto dumper = GraphDumper::make(std::make_unique<VectorOutputFile>(&buf));
    OperatorNodeBase* named = nullptr;
    std::string err;
    try {
        dumper->dump({y});
    } catch (const EngineError& e) {
        err = e.what();
        // The operator travels with the error object and not in its text, so it has to be fetched
        // inside the handler.
        named = gopt::opr_of_error(e);
    }
    // Position 0 means that the message begins with this text; whatever follows it is not checked.
    EXPECT_EQ(0u, err.find("registry not found for operator ; please contract the authors to "
                           "add serialization support for it"))
            << err;
    EXPECT_EQ(y->owner_opr(), named);
    // after the header
    EXPECT_EQ(28u, buf.size());
}

}  // namespace
}  // namespace test
}  // namespace engine
