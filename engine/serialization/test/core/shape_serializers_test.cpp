// The Subtensor family, shape and layout operators, Concat, Split and
// RelayoutFormat: their records in a dumped model, reloaded and through
// the memory copy; the loaders' input counts and stored-count checks; the
// older stored forms as the Python writer lays them out.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "opr/io.h"
#include "opr/relayout_format.h"
#include "opr/split_concat.h"
#include "opr/subtensor.h"
#include "opr/tensor_manip.h"
#include "data/shape/shape_fixtures.h"
#include "support/model_support.h"
#include "support/record_probe.h"

namespace engine {
namespace test {
namespace {

using namespace serialization;
using namespace opr;

// These ids are stored in dumped models as eight-byte numbers, so a changed value makes existing
// files unreadable. The three "Older" ids belong to forms that are still loaded but no longer
// written.
constexpr uint64_t kSubtensorId = 0x3a2abc8e88a7bc4dULL;
constexpr uint64_t kSetSubtensorId = 0xed3af9d55d55a3a7ULL;
constexpr uint64_t kIncrSubtensorId = 0x07a3dcb93d571f0fULL;
constexpr uint64_t kShapeOfOlderId = 0xcf6b22f53dd1ac95ULL;
constexpr uint64_t kReshapeOlderId = 0x82a946faed669751ULL;
constexpr uint64_t kRelayoutFormatOlderId = 0x656ebbac2bf40e02ULL;
constexpr uint64_t kBroadcastId = 0x3c73ab106bad1ac1ULL;
constexpr uint64_t kDimshuffleId = 0xe2c8823996052a93ULL;
constexpr uint64_t kAxisAddRemoveId = 0x3ee25d678b07fdd6ULL;
constexpr uint64_t kConcatId = 0x0fecc481dc4fe12fULL;
constexpr uint64_t kShapeOfId = 0x05d572d5a603a65aULL;
constexpr uint64_t kReshapeId = 0xa8065dd154f6da37ULL;
constexpr uint64_t kSplitId = 0xed6f2eb5617e173fULL;
constexpr uint64_t kRelayoutFormatId = 0x3e53d5188533250cULL;

// Turns an EngineError into its text without the final newline. If fn returns normally the result
// is a fixed marker, so the comparison fails instead of passing unnoticed.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const EngineError& e) {
        std::string s = e.what();
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        return s;
    }
    return "<no error>";
}

// Builds a stored index mask: a count byte, then five bytes per item, namely the axis and flags
// for begin, end, step and index. A flag of 1 means that one more input var follows.
Bytes mask(std::initializer_list<std::array<uint8_t, 5>> items) {
    Bytes b;
    b.u8(static_cast<uint8_t>(items.size()));
    for (auto& it : items)
        for (uint8_t v : it)
            b.u8(v);
    // Unused entries are written as zeros, so up to seven items give the same size: one item takes
    // 1 + 5 + 30 = 36 bytes.
    for (size_t i = items.size(); i < 7; ++i)
        for (int k = 0; k < 5; ++k)
            b.u8(0);
    return b;
}

// Members are public because the case tables hold lambdas that receive the fixture and call host
// and ints on it.
class ShapeSerializersTest : public ::testing::Test {
public:
    // Also called by hand inside tests to swap in an empty graph. Vars of the previous graph must
    // not be used afterwards unless something else holds on to that graph.
    void SetUp() override {
        init_serialization();
        graph = ComputingGraph::make();
        graph->options().var_sanity_check_first_run = false;
    }
    VarNode* host(const char* name, const dnn::TensorShape& shape) {
        return HostToDeviceCopy::make(*graph, host_f32(CompNode::default_cpu(), shape, 1.f), {},
                                      OprPlacementConfig(name));
    }
    // Makes a one-dimensional Int32 constant, used for indices, interval bounds, target shapes and
    // split sizes.
    VarNode* ints(const std::vector<int32_t>& v) {
        HostTensor t(CompNode::default_cpu(), dnn::TensorShape{v.size()}, dnn::dtype::Int32());
        for (size_t i = 0; i < v.size(); ++i)
            t.ptr<int32_t>()[i] = v[i];
        return ImmutableTensor::make(*graph, t);
    }
    // The shared name by which dumped_record finds the operator under test, in the first dump as
    // well as after reloading.
    static OprPlacementConfig probe() { return OprPlacementConfig("probe"); }

    std::shared_ptr<ComputingGraph> graph;
};

// One operator with the exact bytes of its record. Inputs and operator are built by separate
// functions so that the same inputs can be made again in a second graph.
struct RecordCase {
    const char* name;
    // the probe operator's inputs, in their order, and the probe on them
    std::function<VarNodeArray(ShapeSerializersTest&)> inputs;
    std::function<VarNodeArray(const VarNodeArray&)> make;
    Bytes record;
};

// Takes each operator through three routes, a dump, a reload that is dumped again, and a memory
// copy into another graph, and expects the same record bytes from all of them.
TEST_F(ShapeSerializersTest, RecordsDumpReloadAndCopyByteForByte) {
    using Edit = AxisAddRemove::AxisEdit;
    using T = ShapeSerializersTest;
    using In = const VarNodeArray&;
    // A count of 2, then pairs of kind and axis: (1, 1) removes axis 1 and (0, 2) adds axis 2.
    Bytes axis_edits;
    axis_edits.u32(2).u32(1).u32(1).u32(0).u32(2);
    // Twelve empty pairs fill the table up to its fixed 14 entries, which makes 4 + 14 * 8 = 116
    // bytes.
    for (int i = 0; i < 12; ++i)
        axis_edits.u32(0).u32(0);
    const RecordCase cases[] = {
            {"Subtensor: interval on axis 2, index on axis 0",
             [](T& t) -> VarNodeArray {
                 // The index vars follow x in the order in which the mask's flags claim them:
                 // begin 1 and end 3 for axis 2, then index 1 for axis 0.
                 return {t.host("x", {2, 3, 4}), t.ints({1}), t.ints({3}), t.ints({1})};
             },
             [](In in) -> VarNodeArray {
                 // The missing step is passed as null and stored as flag 0. The result has shape
                 // {3, 2}: axis 0 is dropped and axis 2 keeps elements 1 and 2.
                 IndexDesc d{AxisIndexer::make_interval(2, in[1], in[2], nullptr),
                             AxisIndexer::make_index(0, in[3])};
                 return {Subtensor::make(in[0], d, probe())};
             },
             mask({{2, 1, 1, 0, 0}, {0, 0, 0, 0, 1}})},
            {"SetSubtensor: index on axis 1",
             [](T& t) -> VarNodeArray {
                 // The value has x's shape without axis 1, because an index removes its axis. The
                 // index var comes third, after x and v.
                 return {t.host("x", {2, 3, 4}), t.host("v", {2, 4}), t.ints({2})};
             },
             [](In in) -> VarNodeArray {
                 IndexDesc d{AxisIndexer::make_index(1, in[2])};
                 return {SetSubtensor::make(in[0], in[1], d, probe())};
             },
             mask({{1, 0, 0, 0, 1}})},
            {"IncrSubtensor: stepped interval on axis -1",
             [](T& t) -> VarNodeArray {
                 // Elements 0 and 2 of the last axis are picked by 0:4:2, hence the length 2 at
                 // the end of the value's shape.
                 return {t.host("x", {2, 3, 4}), t.host("v", {2, 3, 2}), t.ints({0}),
                         t.ints({4}), t.ints({2})};
             },
             [](In in) -> VarNodeArray {
                 // The axis is stored as one signed byte, so -1 appears in the mask as 0xff and is
                 // not turned into 2.
                 IndexDesc d{AxisIndexer::make_interval(-1, in[2], in[3], in[4])};
                 return {IncrSubtensor::make(in[0], in[1], d, probe())};
             },
             mask({{0xff, 1, 1, 1, 0}})},
            {"Dimshuffle with an inserted axis",
             [](T& t) -> VarNodeArray { return {t.host("x", {2, 3, 4})}; },
             [](In in) -> VarNodeArray {
                 // The record is nine words: length 4, seven pattern slots with -1 as 0xffffffff
                 // and three zeros of padding, then the input's ndim 3.
                 return {Dimshuffle::make(in[0], {2, -1, 0, 1}, 3, probe())};
             },
             Bytes().u32(4).u32(2).u32(0xffffffffu).u32(0).u32(1).u32(0).u32(0).u32(0).u32(3)},
            {"Dimshuffle with its ndim from the pattern",
             [](T& t) -> VarNodeArray { return {t.host("x", {2, 3})}; },
             [](In in) -> VarNodeArray { return {Dimshuffle::make(in[0], {1, 0}, 0, probe())}; },
             Bytes().u32(2).u32(1).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(2)},
            {"AxisAddRemove: remove then add",
             [](T& t) -> VarNodeArray { return {t.host("x", {2, 1, 4})}; },
             [](In in) -> VarNodeArray {
                 // The edits apply one after the other: {2, 1, 4} becomes {2, 4} and then {2, 4,
                 // 1}, so the second axis number refers to the shape left by the first edit.
                 return {AxisAddRemove::make(in[0], {Edit::make_remove(1), Edit::make_add(2)},
                                             probe())};
             },
             axis_edits},
            {"ShapeOf of axis 1",
             [](T& t) -> VarNodeArray { return {t.host("x", {2, 3, 4})}; },
             [](In in) -> VarNodeArray {
                 OptionalAxisParam p;
                 p.axis = 1;
                 return {ShapeOf::make(in, p, probe())};
             },
             Bytes().u32(1)},
            {"Reshape with unspecified axis 0",
             [](T& t) -> VarNodeArray { return {t.host("x", {2, 3, 4}), t.ints({-1, 6})}; },
             [](In in) -> VarNodeArray {
                 // Axis 0 is the one to be worked out: 24 elements over 6 give 4. The target shape
                 // is an input, so the record holds the axis and nothing else.
                 OptionalAxisParam p;
                 p.axis = 0;
                 return {Reshape::make(in[0], in[1], p, probe())};
             },
             Bytes().u32(0)},
            {"Broadcast",
             [](T& t) -> VarNodeArray { return {t.host("x", {1, 3}), t.ints({2, 3})}; },
             [](In in) -> VarNodeArray { return {Broadcast::make(in[0], in[1], probe())}; },
             Bytes().u8(0)},
            {"Concat on axis -2",
             [](T& t) -> VarNodeArray { return {t.host("x", {2, 3, 4}), t.host("y", {2, 1, 4})}; },
             [](In in) -> VarNodeArray { return {Concat::make(in, -2, probe())}; },
             Bytes().u32(0xfffffffeu)},
            {"Split into three parts on axis 2",
             [](T& t) -> VarNodeArray {
                 // The three sizes 1 + 2 + 1 add up to the 4 elements of axis 2.
                 return {t.host("x", {2, 3, 4}), t.ints({1}), t.ints({2}), t.ints({1})};
             },
             [](In in) -> VarNodeArray {
                 // The sizes are inputs of the operator, which is why the expected record is the
                 // axis alone.
                 auto opt = Split::Options::make_partition(2, {in[1], in[2], in[3]});
                 return Split::make(in[0], opt, probe());
             },
             Bytes().u32(2)},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each case its own graph; otherwise several operators named "probe" and inputs
        // named "x" would pile up in one.
        SetUp();
        VarNodeArray inputs = c.inputs(*this);
        VarNodeArray outs = c.make(inputs);
        OperatorNodeBase* opr = outs[0]->owner_opr();
        // The checks below look the operator up by name, so a wrong owner, for example after a
        // merge or a fold, has to stop the test here.
        ASSERT_EQ("probe", opr->name());
        // Loading passes inputs by position, so the case's list must be the operator's own input
        // order.
        ASSERT_EQ(inputs, opr->input());

        EXPECT_TRUE(record_then_end(dumped_record(outs, "probe"), c.record.b));

        LoadResult r = load(dump(outs));
        ASSERT_EQ(outs.size(), r.output_list.size());
        OperatorNodeBase* back = r.output_list[0]->owner_opr();
        EXPECT_EQ(opr->dyn_typeinfo(), back->dyn_typeinfo());
        EXPECT_EQ(opr->input().size(), back->input().size());
        EXPECT_EQ(opr->output().size(), back->output().size());
        // Compares shapes output by output; for Split this also shows that the parts come back in
        // their order.
        for (size_t i = 0; i < outs.size(); ++i)
            EXPECT_TRUE(outs[i]->shape().eq_shape(r.output_list[i]->shape()))
                    << i << ": " << r.output_list[i]->shape().to_string();
        // Dumping the reloaded model must give the same bytes, so nothing is lost or normalised by
        // a round trip.
        EXPECT_TRUE(record_then_end(dumped_record(r.output_list, "probe"), c.record.b));

        // the same inputs in another graph, so that the copy is not merged
        // with the probe
        auto first = graph;
        // Replaces graph by an empty one. The pointer held in first keeps the old graph alive,
        // since opr is still the source of the copy below.
        SetUp();
        VarNodeArray other = c.inputs(*this);
        OperatorNodeBase* copy =
                copy_via_memory(ShallowCopyEnv(), *opr, other, OprPlacementConfig("probe_copy"));
        EXPECT_EQ(graph.get(), copy->owner_graph());
        EXPECT_EQ(opr->dyn_typeinfo(), copy->dyn_typeinfo());
        EXPECT_EQ(other, copy->input());
        // The copy carries a name of its own, so its record is looked up as "probe_copy", while
        // the bytes must still equal those of the probe.
        EXPECT_TRUE(record_then_end(dumped_record(copy->usable_output(), "probe_copy"),
                                    c.record.b));
    }
}

TEST_F(ShapeSerializersTest, SetSubtensorWithReplacerCopiesButDoesNotDump) {
    VarNode* x = host("x", {2, 3});
    VarNode* v = host("v", {3});
    // An empty tensor is enough, as the graph is never run. The replacer holds it by shared
    // pointer, so it stays valid in whatever copies of the function are made.
    auto target = std::make_shared<DeviceTensor>();
    SetSubtensor::Modifier replacer = [target](const dnn::TensorShape&) { return *target; };
    // SetSubtensor and IncrSubtensor must keep the same rules, so both go through the same steps.
    for (bool incr : {false, true}) {
        SCOPED_TRACE(incr);
        IndexDesc d{AxisIndexer::make_index(0, ints({1}))};
        VarNode* y = incr ? IncrSubtensor::make(x, v, d, probe(), replacer)
                          : SetSubtensor::make(x, v, d, probe(), replacer);
        OperatorNodeBase* opr = y->owner_opr();
        // its output is a placeholder no dumped var can read: the dumper is
        // reached through the memory copy
        EXPECT_TRUE(is_assertion_text(error_of([&] {
                                          // A replacer is a function and has no stored form, so
                                          // the dumper has to refuse it instead of dropping it
                                          // silently.
                                          copy_via_memory(ShallowCopyEnv(), *opr,
                                                          {x, v, ints({0})}, {});
                                      }),
                                      "!opr.input_tensor_replacer()",
                                      "can not dump opr with non-empty input_tensor_replacer()"));
        // onto another index var and name: a new operator that keeps the replacer
        VarNodeArray inputs{x, v, ints({0})};
        // This copy works on the live operator and not on bytes, which is how the function can be
        // handed on.
        OperatorNodeBase* copy = shallow_copy_opr(*opr, inputs, OprPlacementConfig("copied"));
        ASSERT_NE(opr, copy);
        EXPECT_EQ(opr->dyn_typeinfo(), copy->dyn_typeinfo());
        EXPECT_EQ(inputs, copy->input());
        auto& base = static_cast<IndexDescOprBase&>(*copy);
        EXPECT_TRUE(static_cast<bool>(base.input_tensor_replacer()));
        // The description inside the copy must point to the new index var. Had it been taken over
        // unchanged, it would still name the old one, the constant 1.
        EXPECT_EQ(inputs[2], base.index_desc().at(0).idx);
        // The index var is missing from the list, so there are two inputs for an operator with
        // three.
        EXPECT_TRUE(is_assertion_text(
                error_of([&] { shallow_copy_opr(*opr, {x, v}, OprPlacementConfig("c")); }),
                "inputs.size() == opr.input().size()"));
    }
}

TEST_F(ShapeSerializersTest, SplitCopyAndDumpRules) {
    VarNode* x = host("x", {2, 6});
    // Sizes 2 and 4 cover axis 1 of length 6. They are vars, so this Split has three inputs.
    auto by_vars = Split::Options::make_partition(1, {ints({2}), ints({4})});
    OperatorNodeBase* s = Split::make(x, by_vars, probe())[0]->owner_opr();
    // New sizes 3 + 3 still add up to 6 but differ from the old 2 and 4, which tells a copy that
    // uses its new inputs from one that kept the old sizes.
    VarNodeArray inputs{x, ints({3}), ints({3})};
    OperatorNodeBase* copy = shallow_copy_opr(*s, inputs, OprPlacementConfig("copied"));
    EXPECT_EQ(inputs, copy->input());
    ASSERT_EQ(2u, copy->output().size());
    // With the old sizes this would be {2, 4}.
    EXPECT_EQ((dnn::TensorShape{2, 3}).to_string(), copy->output(1)->shape().to_string());

    // The sizes come from a function: for length 6 it returns 5 and 1. x is then the sole input,
    // and there is nothing that could be written to a file.
    auto by_callback = Split::Options::make_callback(
            1, 2, [](size_t n) { return std::vector<size_t>{n - 1, 1}; });
    OperatorNodeBase* cb = Split::make(x, by_callback, probe())[0]->owner_opr();
    EXPECT_TRUE(is_assertion_text(error_of([&] { dump(cb->usable_output()); }),
                                  "opt.method == Method::SPECIFY",
                                  "only Spllit with SPECIFY output shapes can be serialized"));
    const OprRegistry* reg = OprRegistry::find_by_type(Split::typeinfo());
    // Calls the type's copy function straight from the registry, so that its own input checks
    // answer instead of the general count check of shallow_copy_opr.
    EXPECT_TRUE(is_assertion_text(
            error_of([&] { reg->shallow_copy(ShallowCopyEnv(), *cb, {x, ints({1})}, {}); }),
            "inputs.size() == 1"));
    // Two sizes need 1 + 2 = 3 inputs, and two are given.
    EXPECT_TRUE(is_assertion_text(
            error_of([&] { reg->shallow_copy(ShallowCopyEnv(), *s, {x, ints({1})}, {}); }),
            "inputs.size() == 1 + option.partition.size()"));
    OperatorNodeBase* cb_copy = reg->shallow_copy(ShallowCopyEnv(), *cb, {x}, {});
    // The callback was kept and run again: 6 - 1 = 5.
    EXPECT_EQ(5u, cb_copy->output(0)->shape()[1]);
}

// Expected registry entry: the id, the id used without versioning (0 for an older form) and the
// operator type.
struct RowCase {
    uint64_t id, unversioned;
    const TypeInfo* type;  // null: an older stored form
};

// Pins each id to its type and to what the record can do. Current types can load, dump and copy,
// while older forms can just load.
TEST_F(ShapeSerializersTest, RegistryRows) {
    const RowCase rows[] = {
            {kSubtensorId, 0x52cb7ce0df4c8825ULL, Subtensor::typeinfo()},
            {kSetSubtensorId, 0x4f52cdcf23a4efa8ULL, SetSubtensor::typeinfo()},
            {kIncrSubtensorId, 0xaf076e5613b0e42eULL, IncrSubtensor::typeinfo()},
            {kShapeOfOlderId, 0, nullptr},
            {kReshapeOlderId, 0, nullptr},
            {kRelayoutFormatOlderId, 0, nullptr},
            {kBroadcastId, 0x6e25cbb31abdb0faULL, Broadcast::typeinfo()},
            {kDimshuffleId, 0xafb80bbec293ea6cULL, Dimshuffle::typeinfo()},
            {kAxisAddRemoveId, 0xe6dd0c8b5670e6c2ULL, AxisAddRemove::typeinfo()},
            {kConcatId, 0x806e9167b0ba086bULL, Concat::typeinfo()},
            {kShapeOfId, 0x108a555a9ec4f635ULL, ShapeOf::typeinfo()},
            {kReshapeId, 0xba3296a9aa9b5098ULL, Reshape::typeinfo()},
            {kSplitId, 0x35f82c090692b5c7ULL, Split::typeinfo()},
            {kRelayoutFormatId, 0x2a4226fbfa1f1ffdULL, RelayoutFormat::typeinfo()},
    };
    for (const RowCase& r : rows) {
        SCOPED_TRACE(r.id);
        const OprRegistry* rec = OprRegistry::find_by_id(r.id);
        ASSERT_TRUE(rec);
        EXPECT_EQ(r.type, rec->type);
        EXPECT_EQ(r.unversioned, rec->unversioned_type_id);
        EXPECT_TRUE(rec->loader);
        // An older form must have no dumper, or files could be written in it again.
        EXPECT_EQ(r.type != nullptr, static_cast<bool>(rec->dumper));
        EXPECT_EQ(r.type != nullptr, static_cast<bool>(rec->shallow_copy));
        if (r.type) {
            // Looking up by type must lead to the current record, because that is the one whose id
            // gets written.
            EXPECT_EQ(rec, OprRegistry::find_by_type(r.type));
        }
    }
}

// An input count the loader must refuse, with the expression of the assertion that refuses it.
struct CountCase {
    uint64_t id;
    size_t nr_inputs;
    const char* expr;
};

// Calls loaders directly with a wrong number of inputs. Where a count is fixed, as for Reshape
// with its 2, values on both sides of it are tried.
TEST_F(ShapeSerializersTest, LoaderInputCounts) {
    const CountCase cases[] = {
            {kSubtensorId, 0, "inputs.size() >= 1"},
            {kSetSubtensorId, 1, "inputs.size() >= 2"},
            {kIncrSubtensorId, 1, "inputs.size() >= 2"},
            {kDimshuffleId, 2, "inputs.size() == arity"},
            {kAxisAddRemoveId, 0, "inputs.size() == arity"},
            {kReshapeId, 1, "inputs.size() == arity"},
            {kReshapeId, 3, "inputs.size() == arity"},
            {kReshapeOlderId, 1, "inputs.size() == arity"},
            {kBroadcastId, 3, "inputs.size() == arity"},
            {kSplitId, 1, "inputs.size() > 1"},
            {kRelayoutFormatId, 2, "inputs.size() == arity"},
            {kRelayoutFormatOlderId, 0, "inputs.size() == arity"},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.expr + std::string(" for ") + std::to_string(c.nr_inputs));
        VarNodeArray inputs;
        for (size_t i = 0; i < c.nr_inputs; ++i)
            inputs.push_back(host(("x" + std::to_string(i)).c_str(), {2, 3}));
        const OprRegistry* reg = OprRegistry::find_by_id(c.id);
        ASSERT_TRUE(reg);
        // Supplies 200 zero bytes, so a loader that went on to read would find data and move the
        // position instead of failing for lack of input.
        ByteLoadContext ctx(*graph, std::vector<uint8_t>(200, 0));
        EXPECT_TRUE(is_assertion_text(error_of([&] { reg->loader(ctx, inputs, {}); }), c.expr));
        // refused before the record is read
        EXPECT_EQ(0u, ctx.pos());
    }
}

// A record with a bad count or kind, the number of index vars to pass along, and the error it has
// to cause.
struct StoredCase {
    const char* name;
    uint64_t id;
    size_t nr_index_vars;
    Bytes record;
    std::string error;  // an assertion's expression, or the error text
    bool assertion;
};

// The records are full-sized and wrong in their counts or kinds, so each loader reads its fixed
// layout to the end and must then reject the content before making an operator.
TEST_F(ShapeSerializersTest, StoredCountsAreCheckedBeforeUse) {
    // One edit of the unknown kind 2 on axis 0. Thirteen empty pairs bring the table to its 14
    // entries.
    Bytes bad_kind;
    bad_kind.u32(1).u32(2).u32(0);
    for (int i = 0; i < 13; ++i)
        bad_kind.u32(0).u32(0);
    // Claims 15 edits but has the 14 pairs of the fixed table; trusting the count would mean
    // reading beyond it.
    Bytes long_edit;
    long_edit.u32(15);
    for (int i = 0; i < 14; ++i)
        long_edit.u32(0).u32(0);
    // Claims a length of 8. The eight zeros are the seven pattern slots and the ndim word.
    Bytes long_pattern = Bytes().u32(8);
    for (int i = 0; i < 8; ++i)
        long_pattern.u32(0);
    // A count byte of 8 followed by the usual 7 * 5 = 35 bytes of entries.
    Bytes eight_items;
    eight_items.u8(8);
    for (int i = 0; i < 35; ++i)
        eight_items.u8(0);
    const StoredCase cases[] = {
            {"pattern of 8", kDimshuffleId, 0, long_pattern,
             "Dimshuffle pattern exceeds max length of 7", false},
            {"15 edits", kAxisAddRemoveId, 0, long_edit, "m_desc.size() <= Param::MAX_DESC_SIZE",
             true},
            {"edit kind 2", kAxisAddRemoveId, 0, bad_kind,
             "bad AxisAddRemove edit kind 2 at entry 0", false},
            {"mask of 8 items", kSubtensorId, 0, eight_items,
             "bad IndexDescMask: 8 entries, at most 7", false},
            {"mask asks for 2 vars, 1 given", kSubtensorId, 1, mask({{0, 1, 1, 0, 0}}),
             "inp_begin == inp_end", true},
            {"mask asks for 1 var, 2 given", kSubtensorId, 2, mask({{0, 0, 0, 0, 1}}),
             "inp_begin == inp_end", true},
    };
    // Cases with too few or too many index vars must fail alike: all inputs have to be used up
    // exactly when the mask ends.
    for (const StoredCase& c : cases) {
        SCOPED_TRACE(c.name);
        VarNodeArray inputs{host("x", {2, 3})};
        for (size_t i = 0; i < c.nr_index_vars; ++i)
            inputs.push_back(ints({0}));
        const OprRegistry* reg = OprRegistry::find_by_id(c.id);
        std::vector<uint8_t> bytes = c.record.b;
        // Sixteen extra bytes after the record let a loader that reads too far do so, and the
        // position check then reveals it.
        bytes.resize(bytes.size() + 16, 0xee);
        ByteLoadContext ctx(*graph, bytes);
        // Counted after the inputs are made, so a difference can come from the loader alone.
        size_t nr_oprs = graph->nr_oprs();
        std::string err = error_of([&] { reg->loader(ctx, inputs, {}); });
        if (c.assertion)
            EXPECT_TRUE(is_assertion_text(err, c.error)) << err;
        else
            EXPECT_EQ(c.error, err);
        // nothing read past the record, nothing made
        EXPECT_EQ(c.record.b.size(), ctx.pos());
        EXPECT_EQ(nr_oprs, graph->nr_oprs());
        // A fresh graph for the next case, which uses the name "x" again. The first case runs on
        // the graph from the regular set-up.
        SetUp();
    }
}

// With tags on, as the last constructor argument says, each stored parameter block is preceded by
// a tag word that the loader must compare before it uses the values.
TEST_F(ShapeSerializersTest, OlderFormsReadTheirTagWhenTagsAreOn) {
    VarNode* x = host("x", {2, 3, 4});
    const OprRegistry* reg = OprRegistry::find_by_id(kShapeOfOlderId);
    // Four bytes of tag and four of axis, so the position ends at 8. The older axis 0xffffffff,
    // that is -1, is turned into the current value 7.
    ByteLoadContext tagged(*graph, Bytes().u32(0x26e8884eu).u32(0xffffffffu).b, true);
    OperatorNodeBase* opr = reg->loader(tagged, {x}, {});
    EXPECT_EQ(8u, tagged.pos());
    EXPECT_EQ(7, opr->cast_final_safe<ShapeOf>().param().axis);
    // The tag differs from the 0x26e8884e accepted above; the axis 1 behind it would be valid, so
    // the tag is the reason for the refusal.
    ByteLoadContext wrong(*graph, Bytes().u32(0xac607481u).u32(1).b, true);
    EXPECT_TRUE(is_assertion_text(error_of([&] { reg->loader(wrong, {x}, {}); }),
                                  "pack.tag == Param::TAG"));
    const OprRegistry* relayout = OprRegistry::find_by_id(kRelayoutFormatOlderId);
    ByteLoadContext wrong_relayout(*graph, Bytes().u32(0xa4973cb3u).u32(5).b, true);
    // The tag assertion must come before the attempt to make the operator, which would fail with a
    // different text.
    EXPECT_TRUE(is_assertion_text(error_of([&] { relayout->loader(wrong_relayout, {x}, {}); }),
                                  "pack.tag == Param::TAG"));
}

/* ---------------- records written by the Python writer ---------------- */

LoadResult load_fixture(const char* name) {
    const shape_fixtures::Fixture& f = shape_fixtures::fixture(name);
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns one. Loading goes on even if the fixture is empty.
    EXPECT_FALSE(f.file.empty()) << name;
    return load(f.file);
}

std::string fixture_error(const char* name) {
    const shape_fixtures::Fixture& f = shape_fixtures::fixture(name);
    EXPECT_FALSE(f.file.empty()) << name;
    // Counterpart of load_fixture for files that are meant to fail: it gives back the error text
    // for the caller to compare.
    std::string s = load_error(f.file);
    return s;
}

// A file in an older form, the type it must load as, the bytes expected when it is dumped again
// and the output's shape.
struct OlderCase {
    const char* fixture;
    const TypeInfo* type;
    Bytes current;
    std::vector<size_t> shape;
};

// Loads older files and dumps them again. The two "no axis" cases come back with 7 as their axis,
// the others keep the axis number they had.
TEST_F(ShapeSerializersTest, OlderFormsLoadAsCurrentOperators) {
    const OlderCase cases[] = {
            {"older_shape_of_whole", ShapeOf::typeinfo(), Bytes().u32(7), {3}},
            {"older_shape_of_axis2", ShapeOf::typeinfo(), Bytes().u32(2), {1}},
            {"older_reshape_no_axis", Reshape::typeinfo(), Bytes().u32(7), {4, 6}},
            {"older_reshape_axis1", Reshape::typeinfo(), Bytes().u32(1), {4, 6}},
    };
    for (const OlderCase& c : cases) {
        SCOPED_TRACE(c.fixture);
        LoadResult r = load_fixture(c.fixture);
        ASSERT_EQ(1u, r.output_list.size());
        OperatorNodeBase* opr = r.output_list[0]->owner_opr();
        EXPECT_EQ(c.type, opr->dyn_typeinfo());
        EXPECT_EQ("probe", opr->name());
        // The number of dimensions differs from case to case, so the shape is filled in field by
        // field.
        dnn::TensorShape want;
        want.ndim = c.shape.size();
        for (size_t i = 0; i < c.shape.size(); ++i)
            want.shape[i] = c.shape[i];
        EXPECT_EQ(want.to_string(), r.output_list[0]->shape().to_string());
        // written back in the current form
        EXPECT_TRUE(record_then_end(dumped_record(r.output_list, "probe"), c.current.b));
        std::vector<uint8_t> again = dump(r.output_list);
        uint64_t current_id = c.type == ShapeOf::typeinfo() ? kShapeOfId : kReshapeId;
        // Searches the whole file for the eight bytes of the id. The current one must be there,
        // and neither older id may remain.
        EXPECT_TRUE(contains(again, Bytes().u64(current_id).b));
        EXPECT_FALSE(contains(again, Bytes().u64(kShapeOfOlderId).b));
        EXPECT_FALSE(contains(again, Bytes().u64(kReshapeOlderId).b));
    }
}

// A fixture that must not load. The flag tells whether the text is compared as an assertion or
// just searched for in the message.
struct FixtureErrorCase {
    const char* fixture;
    std::string error;  // assertion expression, or a part of the error
    bool assertion;
};

// Same refusals as in the direct loader tests above, but reached through a complete file, which
// shows that the errors survive the way through the full load.
TEST_F(ShapeSerializersTest, PythonWrittenRecordsTheLoaderRefuses) {
    const FixtureErrorCase cases[] = {
            // the make of RelayoutFormat fails in this system: the record was
            // consumed and the make reached
            {"older_relayout_format_mode5", "operator RelayoutFormat is not built", false},
            {"relayout_format", "operator RelayoutFormat is not built", false},
            {"older_reshape_one_input", "inputs.size() == arity", true},
            {"split_one_input", "inputs.size() > 1", true},
            {"concat_single_host_input",
             "opr && (opr->dyn_typeinfo() == registry->type || !registry->type || "
             "opr->same_type<opr::ImmutableTensor>())",
             true},
            {"dimshuffle_pattern_eight", "Dimshuffle pattern exceeds max length of 7", false},
            {"axis_add_remove_fifteen", "m_desc.size() <= Param::MAX_DESC_SIZE", true},
            {"subtensor_mask_asks_too_much", "inp_begin == inp_end", true},
    };
    for (const FixtureErrorCase& c : cases) {
        SCOPED_TRACE(c.fixture);
        // The whole file is loaded here, so the error may carry more text around the part that is
        // looked for.
        std::string err = fixture_error(c.fixture);
        if (c.assertion)
            EXPECT_TRUE(is_assertion_text(err, c.error)) << err;
        else
            EXPECT_NE(std::string::npos, err.find(c.error)) << err;
    }
    // type names are the empty text in this system
    std::string err = fixture_error("concat_single_host_input");
    EXPECT_NE(std::string::npos, err.find("got_type= expected_type=")) << err;
}

// A Concat of one input gives back that input, so the loaded operator is not a Concat. The
// loader's type check lets this pass for an ImmutableTensor, while the same record over a host
// input is refused.
TEST_F(ShapeSerializersTest, SingleInputConcatOfAConstantLoadsAsTheConstant) {
    LoadResult r = load_fixture("concat_single_immutable");
    ASSERT_EQ(1u, r.output_list.size());
    EXPECT_TRUE(r.output_list[0]->owner_opr()->same_type<ImmutableTensor>());
    // Running the graph returns the constant's three floats 1, 2 and 3 unchanged, compared as raw
    // bytes.
    EXPECT_EQ((std::vector<std::vector<uint8_t>>{Bytes().pod(1.f).pod(2.f).pod(3.f).b}),
              run_outputs(*r.graph, r.output_list));
}

}  // namespace
}  // namespace test
}  // namespace engine
