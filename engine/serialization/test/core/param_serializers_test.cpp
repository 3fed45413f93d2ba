// Parameter records of the arithmetic, matrix and dnn operators: what the
// dumpers write between an operator's name and its end byte, that a reload
// gives back the same records, the make chosen by input count, tags and
// formats, and the helpers that convert older records.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "opr/basic_arith.h"
#include "opr/blas.h"
#include "opr/dnn_conv.h"
#include "opr/io.h"
#include "opr/pooling.h"
#include "opr/reduce.h"
#include "serialization/opr_registry.h"
#include "serialization/param_records.h"
#include "serialization/shallow_copy.h"
#include "support/model_support.h"
#include "support/record_support.h"

namespace engine {
namespace test {
namespace {

using namespace serialization;
const dnn::DType F32 = dnn::dtype::Float32();

// SetUp runs before each test of the fixture, so init_serialization is called many times in one
// process and must stay repeatable. Tests look types up by persist id or typeinfo straight away,
// which needs the registry filled first.
class ParamSerializersTest : public ::testing::Test {
protected:
    void SetUp() override { init_serialization(); }
};

// Appends each value as four bytes with no count or separator, so words({4, 1, 0}) is a 12-byte
// record. Negative fields need a cast at the call, as in uint32_t(-8), because braces refuse a
// narrowing constant.
std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
    Bytes b;
    for (uint32_t w : ws)
        b.u32(w);
    return b.b;
}

// The first argument is taken by value and grown, so the caller's vector stays as it was. Used to
// put a policy record straight after a parameter record.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Gives the 16 stored bytes of a policy: strategy in 4, padding in 4, limit in 8. The padding
// comes second in the bytes but last in the argument list, so that most callers can leave it at
// zero.
std::vector<uint8_t> policy_bytes(uint32_t strategy, uint64_t limit, uint32_t padding = 0) {
    return Bytes().u32(strategy).u32(padding).u64(limit).b;
}

// The round-trip test finds the records by searching the file for this name, so each build lambda
// must give it to the operator under test and to no other node.
OprPlacementConfig under_test() {
    return OprPlacementConfig("under_test");
}

// Sets only the strategy and the workspace limit. Called with values unlike the default of
// strategy 1 and no limit, it lets a test tell a stored policy from one filled in on load.
ExecutionPolicy policy_of(uint32_t strategy, uint64_t limit) {
    ExecutionPolicy p;
    p.strategy = strategy;
    p.workspace_limit = limit;
    return p;
}

// Reaches the policy through a runtime cast, since the tests hold only the operator's base. The
// result refers into the operator, so it lives no longer than the operator's graph. An operator
// without the policy interface raises an engine error rather than giving back a default.
const ExecutionPolicyState& policy_state(OperatorNodeBase& opr) {
    if (auto* c = dynamic_cast<ExecutionPolicyState*>(&opr))
        return *c;
    engine_throw("operator has no execution policy");
}

// One operator and the exact bytes its dumper must write for it. The build function runs on a
// fresh graph for each case and returns the operator's output variable.
struct RoundTripCase {
    const char* name;
    uint64_t persist_id;
    std::function<VarNode*(ComputingGraph&)> build;
    // All bytes between the operator's name and its end byte 0x65, with any policy included and
    // the end byte left out.
    std::vector<uint8_t> records;
};

// The expected bytes are written out by hand, not taken from a dumper, so a change that alters
// reader and writer alike still fails here. When a dumper gains a field, its old files stop
// loading, so a mismatch in this table means a format change.
std::vector<RoundTripCase> round_trip_cases() {
    using namespace opr;
    std::vector<RoundTripCase> cases;
    // The record is the mode alone: ADD is stored as the word 16. The input count is not part of
    // it.
    cases.push_back({"Elemwise ADD", 0xebb39bdd9278b6daULL,
                     [](ComputingGraph& g) {
                         Elemwise::Param p;
                         p.mode = Elemwise::Mode::ADD;
                         return Elemwise::make({host_var(g, {2, 3}), host_var(g, {2, 3}, F32, "y")},
                                               p, under_test());
                     },
                     words({16})});
    // Three words: mode (MAX is 4), axis and data type. Without a target shape the axis must name
    // a real axis of the input, here 1 of {2, 3}.
    cases.push_back({"Reduce MAX axis 1", 0xe92040b5c01c1a61ULL,
                     [](ComputingGraph& g) {
                         Reduce::Param p;
                         p.mode = Reduce::Mode::MAX;
                         p.axis = 1;
                         return Reduce::make(host_var(g, {2, 3}), p, nullptr, under_test());
                     },
                     words({4, 1, 0})});
    // With a target shape as second input the axis is stored but not held to the input's two axes:
    // 7 must come back as 7. The words are SUM_SQR as 1, axis 7 and FLOAT_O32xC32 as 2.
    cases.push_back({"Reduce to a target shape", 0xe92040b5c01c1a61ULL,
                     [](ComputingGraph& g) {
                         Reduce::Param p;
                         p.mode = Reduce::Mode::SUM_SQR;
                         p.axis = 7;
                         p.data_type = Reduce::Param::DataType::FLOAT_O32xC32;
                         // The target {2, 1} is itself a tensor of two Int32 values, which becomes
                         // a constant node in the graph and the second input of the Reduce.
                         HostTensor shp(CompNode::load("cpu0"), {2}, dnn::dtype::Int32());
                         shp.ptr<int32_t>()[0] = 2;
                         shp.ptr<int32_t>()[1] = 1;
                         VarNode* t = ImmutableTensor::make(g, shp);
                         return Reduce::make(host_var(g, {2, 3}), p, t, under_test());
                     },
                     words({1, 7, 2})});
    // A plain type is one word, 4 for Int32, with nothing after it.
    cases.push_back({"TypeCvt to Int32", 0x72826b476173bf91ULL,
                     [](ComputingGraph& g) {
                         return TypeCvt::make(host_var(g, {2, 3}), dnn::dtype::Int32(),
                                              under_test());
                     },
                     words({4})});
    // A quantized type is longer than a plain one: the word 100002 is followed by the scale as a
    // float, 8 bytes in all. A reader has to look at the first word to know whether a scale
    // follows.
    cases.push_back({"TypeCvt to QuantizedS8", 0x72826b476173bf91ULL,
                     [](ComputingGraph& g) {
                         return TypeCvt::make(host_var(g, {2, 3}), dnn::dtype::QuantizedS8(0.5f),
                                              under_test());
                     },
                     Bytes().u32(100002).pod(0.5f).b});
    // no policy is stored
    cases.push_back({"MatrixMul transposeA", 0xb9a5373325c10ae1ULL,
                     [](ComputingGraph& g) {
                         MatrixMul::Param p;
                         // Transposed, {3, 2} becomes {2, 3}, whose inner 3 matches the rows of b.
                         // The flag is the first of four single bytes; the strategy 5 and limit
                         // 4096 passed below must not show up in the expected bytes.
                         p.transposeA = true;
                         return MatrixMul::make(host_var(g, {3, 2}), host_var(g, {3, 4}, F32, "b"),
                                                p, policy_of(5, 4096), under_test());
                     },
                     Bytes().u8(1).u8(0).u8(0).u8(0).u32(0).u32(0).b});
    // Same 12-byte layout as MatrixMul, with the second flag byte set this time. Transposing turns
    // b's {5, 4} into {4, 5}, so the inner 4 matches.
    cases.push_back({"BatchedMatrixMul transposeB", 0xd30af23c8443fdaaULL,
                     [](ComputingGraph& g) {
                         BatchedMatrixMul::Param p;
                         p.transposeB = true;
                         return BatchedMatrixMul::make(host_var(g, {2, 3, 4}),
                                                       host_var(g, {2, 5, 4}, F32, "b"), p,
                                                       policy_of(3, 99), under_test());
                     },
                     Bytes().u8(0).u8(1).u8(0).u8(0).u32(0).u32(0).b});
    // Ten words and then the 16 policy bytes, 56 in all. Height and width differ in pad (1, 2),
    // stride (2, 1) and dilation (1, 2), so a dumper that swaps a pair or changes the field order
    // gives other bytes.
    cases.push_back({"Convolution padded, strided, dilated", 0x0589235f97273d9fULL,
                     [](ComputingGraph& g) {
                         Convolution::Param p;
                         p.mode = Convolution::Param::Mode::FLIPPED;
                         p.pad_h = 1;
                         p.pad_w = 2;
                         p.stride_h = 2;
                         p.stride_w = 1;
                         p.dilate_h = 1;
                         p.dilate_w = 2;
                         return Convolution::make(host_var(g, {1, 2, 7, 7}),
                                                  host_var(g, {3, 2, 3, 3}, F32, "w"), p,
                                                  policy_of(5, 12345), under_test());
                     },
                     cat(words({1, 1, 2, 2, 1, 1, 2, 0, 0, 0}), policy_bytes(5, 12345))});
    // Eight words: mode (AVERAGE is 1), pad, stride and window as height and width pairs, then
    // format. No policy record follows.
    cases.push_back({"Pooling AVERAGE", 0xc1e5f04e0d4ddc88ULL,
                     [](ComputingGraph& g) {
                         Pooling::Param p;
                         p.mode = Pooling::Param::Mode::AVERAGE;
                         p.pad_h = p.pad_w = 1;
                         p.stride_h = p.stride_w = 1;
                         p.window_h = p.window_w = 3;
                         return Pooling::make(host_var(g, {1, 2, 5, 5}), p, under_test());
                     },
                     words({1, 1, 1, 1, 1, 3, 3, 0})});
    // Eleven words and a policy. The format is the fourth word, ahead of the padding, unlike in a
    // Convolution record where it is the ninth. Only stride_h is set, so the stride words 2, 1
    // also pin the default of stride_w.
    cases.push_back({"ConvBias with bias", 0x327bf927970e4459ULL,
                     [](ComputingGraph& g) {
                         ConvBias::Param p;
                         p.pad_h = p.pad_w = 1;
                         p.stride_h = 2;
                         return ConvBias::make(host_var(g, {1, 2, 5, 5}),
                                               host_var(g, {3, 2, 3, 3}, F32, "w"),
                                               host_var(g, {1, 3, 1, 1}, F32, "b"), p,
                                               policy_of(1, 777), under_test());
                     },
                     cat(words({0, 0, 0, 0, 1, 1, 2, 1, 1, 1, 0}), policy_bytes(1, 777))});
    return cases;
}

// Checks each case three ways against one expected byte string: in the dumped file, after loading
// that file, and after a copy through memory.
TEST_F(ParamSerializersTest, DumpWritesTheTableRecordsAndReloadGivesThemBack) {
    for (const RoundTripCase& c : round_trip_cases()) {
        SCOPED_TRACE(c.name);
        auto graph = ComputingGraph::make();
        VarNode* out = c.build(*graph);
        // The search below relies on this name. A build that dropped it would otherwise look like
        // a fault of the dumper.
        ASSERT_EQ("under_test", out->owner_opr()->name());
        GraphDumpOptions opt;
        opt.var_name_level = 0;  // nothing between the records and the end byte
        std::vector<uint8_t> file = dump({out}, opt);

        // The encoded name field is searched for, not the bare text, so that the match ends
        // exactly where the records begin.
        std::vector<uint8_t> name = name_field("under_test");
        auto at = std::search(file.begin(), file.end(), name.begin(), name.end());
        // Stops the test here, because an offset computed from the end iterator would point past
        // the file.
        ASSERT_NE(file.end(), at);
        size_t start = static_cast<size_t>(at - file.begin()) + name.size();
        // Strictly less, because the byte right after the records is read as well. An equal size
        // would put that index one past the end.
        ASSERT_LT(start + c.records.size(), file.size());
        EXPECT_EQ(c.records, std::vector<uint8_t>(file.begin() + start,
                                                  file.begin() + start + c.records.size()));
        // Finding the end byte directly after the expected bytes shows that the dumper wrote
        // nothing more, which the comparison of a fixed length alone would miss.
        EXPECT_EQ(0x65, file[start + c.records.size()]);
        EXPECT_TRUE(contains(file, Bytes().u64(c.persist_id).b));

        LoadResult r = load(file);
        ASSERT_EQ(1u, r.output_list.size());
        OperatorNodeBase* loaded = r.output_list[0]->owner_opr();
        EXPECT_EQ(out->owner_opr()->dyn_typeinfo(), loaded->dyn_typeinfo());
        EXPECT_EQ("under_test", loaded->name());
        // Dumping the loaded operator again covers fields that the loader might read but not hand
        // to the make.
        EXPECT_EQ(c.records, dumped_records(*loaded));

        // the default shallow copy goes through the same records
        OperatorNodeBase* src = out->owner_opr();
        // The same variables are passed on as inputs, so the check on copy->input() compares node
        // pointers, not just shapes.
        VarNodeArray inputs(src->input().begin(), src->input().end());
        // The copy gets a name of its own. The name is not part of the records, so they must still
        // match byte for byte.
        OperatorNodeBase* copy = serialization::copy_via_memory(
                serialization::ShallowCopyEnv(), *src, inputs, OprPlacementConfig("copied"));
        EXPECT_EQ(src->dyn_typeinfo(), copy->dyn_typeinfo());
        EXPECT_EQ(inputs, copy->input());
        EXPECT_EQ(c.records, dumped_records(*copy));
    }
}

// The policy of a MatrixMul is lost in a round trip: strategy 2 and limit 64 go in, and the
// default comes out. Code that depends on a tuned policy has to set it again after loading.
TEST_F(ParamSerializersTest, MatrixMulReloadsWithTheDefaultPolicy) {
    auto graph = ComputingGraph::make();
    VarNode* out = opr::MatrixMul::make(host_var(*graph, {2, 3}), host_var(*graph, {3, 4}, F32, "b"),
                                        {}, policy_of(2, 64), under_test());
    // Shows that the operator did hold strategy 2 before the dump, so the change seen below comes
    // from the file and not from the make.
    EXPECT_EQ(2u, policy_state(*out->owner_opr()).execution_policy().strategy);
    LoadResult r = load(dump({out}));
    const ExecutionPolicy& p = policy_state(*r.output_list[0]->owner_opr()).execution_policy();
    EXPECT_EQ(1u, p.strategy);
    // All bits set is the default limit, the same value that default_execution_policy gives in
    // OlderPolicyUpgrade.
    EXPECT_EQ(~uint64_t(0), p.workspace_limit);
}

// A Convolution record and its policy as stored, with or without tags.
std::vector<uint8_t> conv_records(bool tags, uint32_t conv_tag = 0xad3d2f4au,
                                  uint32_t policy_padding = 0) {
    // Without tags the result is 40 + 16 = 56 bytes. With them it is 4 + 40 + 4 + 16 = 64, and the
    // policy's tag begins at offset 44. Tests below count on these numbers.
    Bytes b;
    if (tags)
        b.u32(conv_tag);
    b.raw(words({0, 1, 1, 1, 1, 1, 1, 0, 0, 0}));
    if (tags)
        b.u32(0x7495547u);
    b.raw(policy_bytes(6, 4096, policy_padding));
    return b.b;
}

// A file may hold anything in the padding word. It must not reach the operator, and the next dump
// must write zero there, so a load and dump can change these four bytes.
TEST_F(ParamSerializersTest, PolicyPaddingIsNeitherReadNorKept) {
    auto graph = ComputingGraph::make();
    VarNodeArray in{host_var(*graph, {1, 2, 5, 5}), host_var(*graph, {3, 2, 3, 3}, F32, "w")};
    // The tag argument 0 has no effect here, since tags are off; it is given only to reach the
    // padding argument.
    RecordLoadContext ctx(*graph, conv_records(false, 0, 0xdeadbeefu));
    OperatorNodeBase* opr = load_records(0x0589235f97273d9fULL, ctx, in);
    // The padding is skipped but still consumed: 40 parameter bytes plus the full 16 of the
    // policy. A loader that left it out would misplace whatever follows in a file.
    EXPECT_EQ(56u, ctx.consumed());
    const ExecutionPolicy& p = policy_state(*opr).execution_policy();
    EXPECT_EQ(6u, p.strategy);
    EXPECT_EQ(4096u, p.workspace_limit);
    EXPECT_EQ(conv_records(false), dumped_records(*opr));
}

// Stored flag bytes other than 0 and 1 count as set; reserved bytes are
// written as zeros whatever the file held.
TEST_F(ParamSerializersTest, MatrixMulFlagsAndReservedBytes) {
    auto graph = ComputingGraph::make();
    // These shapes multiply only if both flags are taken as set: {3, 2} and {4, 3} become {2, 3}
    // and {3, 4}. With either flag lost the inner sizes differ.
    VarNodeArray in{host_var(*graph, {3, 2}), host_var(*graph, {4, 3}, F32, "b")};
    // The first two bytes are the flags, as 2 and 0x80, and the next two are reserved, as 0xff and
    // 0xee. On dumping, the flags turn into 1 and the reserved bytes into 0.
    RecordLoadContext ctx(*graph, Bytes().u8(2).u8(0x80).u8(0xff).u8(0xee).u32(0).u32(0).b);
    OperatorNodeBase* opr = load_records(0xb9a5373325c10ae1ULL, ctx, in);
    EXPECT_EQ(Bytes().u8(1).u8(1).u8(0).u8(0).u32(0).u32(0).b, dumped_records(*opr));
}

// With tags on, the parameter record and the policy record each carry a tag of their own, and each
// is checked by itself. The tag setting is given to the context, so a reader and a writer must
// agree on it.
TEST_F(ParamSerializersTest, TaggedContextsReadAndWriteTagBeforeEachRecord) {
    auto graph = ComputingGraph::make();
    VarNodeArray in{host_var(*graph, {1, 2, 5, 5}), host_var(*graph, {3, 2, 3, 3}, F32, "w")};
    RecordLoadContext ok(*graph, conv_records(true), true);
    OperatorNodeBase* opr = load_records(0x0589235f97273d9fULL, ok, in);
    EXPECT_EQ(64u, ok.consumed());
    EXPECT_EQ(conv_records(true), dumped_records(*opr, true));

    // The tag is off by one in its last digit; everything after it is valid, so the tag check
    // alone can stop the load.
    RecordLoadContext bad(*graph, conv_records(true, 0xad3d2f4bu), true);
    EXPECT_TRUE(is_assertion_text(
            error_of([&] { load_records(0x0589235f97273d9fULL, bad, in); }),
            "pack.tag == Param::TAG"));
    // the policy's tag is checked too
    auto wrong_policy = conv_records(true);
    // Offset 44 is the first byte of the policy's tag, after the 4-byte tag and 40 bytes of
    // parameters. Flipping its lowest bit turns 0x47 into 0x46 and leaves the length alone.
    wrong_policy[44] ^= 1;
    RecordLoadContext bad_policy(*graph, wrong_policy, true);
    EXPECT_TRUE(is_assertion_text(
            error_of([&] { load_records(0x0589235f97273d9fULL, bad_policy, in); }),
            "pack.tag == Param::TAG"));
}

// Dumping and loading treat an unknown format differently: the dumper returns without writing and
// without an error, while the loader stops with an assertion.
TEST_F(ParamSerializersTest, NonZeroFormatWritesNothingAndFailsLoad) {
    auto graph = ComputingGraph::make();
    VarNodeArray in{host_var(*graph, {1, 2, 5, 5}), host_var(*graph, {3, 2, 3, 3}, F32, "w")};
    RecordLoadContext ctx(*graph, conv_records(false));
    // A valid load in format 0 first, to have a real operator to hand to the dumper and its type
    // to find the registry entry by.
    OperatorNodeBase* opr = load_records(0x0589235f97273d9fULL, ctx, in);
    const OprRegistry* reg = OprRegistry::find_by_type(opr->dyn_typeinfo());
    RecordDumpContext fmt1(false, 1);
    reg->dumper(fmt1, *opr);
    EXPECT_TRUE(fmt1.bytes.empty());

    // The bytes are the ones that loaded above, so only the format number 1 can be the cause of
    // the failure.
    RecordLoadContext load1(*graph, conv_records(false), false, 1);
    EXPECT_TRUE(is_assertion_text(error_of([&] { reg->loader(load1, in, {}); }), "0"));
}

TEST_F(ParamSerializersTest, DumperRefusesAnOperatorOfAnotherType) {
    auto graph = ComputingGraph::make();
    VarNode* x = host_var(*graph, {2, 3});
    // the Reduce dumper handed a host input; and a type without a class
    for (uint64_t id : {0xe92040b5c01c1a61ULL, 0x8ab88603cd248745ULL}) {
        const OprRegistry* reg = OprRegistry::find_by_id(id);
        // A registry entry may exist and still have no dumper, so both are tested before the call.
        ASSERT_TRUE(reg && reg->dumper);
        RecordDumpContext ctx;
        EXPECT_TRUE(is_assertion_text(error_of([&] { reg->dumper(ctx, *x->owner_opr()); }),
                                      "T::typeinfo() == dyn_typeinfo()"));
        // The type check has to come before the first write; a partly written record would spoil
        // the stream.
        EXPECT_TRUE(ctx.bytes.empty());
    }
}

// One load that must fail, shared by several tests below. Where a test reads both text fields, one
// of them must be set: a null assertion sends message to a string search, which does not accept
// null.
struct CountCase {
    const char* name;
    uint64_t persist_id;
    std::vector<uint8_t> records;
    // One Float32 host variable is made for each shape, in this order. An empty list means a load
    // with no inputs.
    std::vector<dnn::TensorShape> inputs;
    const char* assertion;  // nullptr: an engine error holding message
    const char* message;    // nullptr with assertion: any extra message
};

// The records are complete in each case, so the failure comes from the number of inputs or, for a
// one-input Reduce, from the axis. The exact assertion text is compared, so rewording a condition
// in a loader breaks this test.
TEST_F(ParamSerializersTest, InputCountsChooseTheMakeOrFailAsQuoted) {
    const auto conv_bias = cat(words({0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0}), policy_bytes(1, 0));
    const auto conv = cat(words({0, 1, 1, 1, 1, 1, 1, 0, 0, 0}), policy_bytes(1, 0));
    // Twelve zero bytes: the first word covers the four single-byte flags of a MatrixMul record.
    const auto matmul = words({0, 0, 0});
    const auto bn = std::vector<uint8_t>(32, 0);
    const dnn::TensorShape img{1, 2, 5, 5}, flt{3, 2, 3, 3}, bias{1, 3, 1, 1};
    const dnn::TensorShape ch{1, 2, 1, 1};
    // Reduce accepts one input or two, yet 0 and 3 both quote the two-input condition. With one
    // input, axis 7 and -8 are refused, while -7 loads in AcceptedCountsBuildTheirForms. INT_MIN
    // is listed because its negation does not fit in 32 bits. For the Elemwise case the loader
    // passes three inputs on and the make itself counts them.
    const CountCase cases[] = {
            {"ConvBias 1", 0x327bf927970e4459ULL, conv_bias, {img}, "ret", nullptr},
            {"ConvBias 5", 0x327bf927970e4459ULL, conv_bias, {img, flt, bias, img, img}, "ret",
             nullptr},
            {"Convolution 3", 0x0589235f97273d9fULL, conv, {img, flt, flt}, "ret", nullptr},
            {"ConvolutionBackwardFilter 2", 0x793d102de58b0ef8ULL, conv, {img, img}, "ret",
             nullptr},
            {"MatrixMul 1", 0xb9a5373325c10ae1ULL, matmul, {{2, 3}}, "ret", nullptr},
            {"BatchedMatrixMul 3", 0xd30af23c8443fdaaULL, matmul, {{1, 2, 3}, {1, 3, 2}, {1}},
             "ret", nullptr},
            {"BatchNorm 4", 0xf765d8904f9e45bbULL, bn, {img, ch, ch, ch}, "i.size() == 5",
             nullptr},
            {"BatchNormBackward 4", 0x452800d7a9635d9fULL, bn, {img, ch, ch, ch},
             "inputs.size() == arity", nullptr},
            {"Reduce 3", 0xe92040b5c01c1a61ULL, words({0, 0, 0}), {{2, 3}, {2}, {2}},
             "inputs.size() == 2", nullptr},
            {"Reduce 0", 0xe92040b5c01c1a61ULL, words({0, 0, 0}), {}, "inputs.size() == 2",
             nullptr},
            {"Reduce axis 7, one input", 0xe92040b5c01c1a61ULL, words({0, 7, 0}), {{2, 3}},
             nullptr, "DIM error"},
            {"Reduce axis -8, one input", 0xe92040b5c01c1a61ULL, words({0, uint32_t(-8), 0}),
             {{2, 3}}, nullptr, "DIM error"},
            {"Reduce axis INT_MIN, one input", 0xe92040b5c01c1a61ULL,
             words({0, 0x80000000u, 0}), {{2, 3}}, nullptr, "DIM error"},
            {"Pooling 2", 0xc1e5f04e0d4ddc88ULL, words({0, 0, 0, 2, 2, 2, 2, 0}), {img, img},
             "inputs.size() == arity", nullptr},
            {"TypeCvt 2", 0x72826b476173bf91ULL, words({4}), {img, img},
             "inputs.size() == arity", nullptr},
            {"Dot 1", 0x2b02295a8c69e15cULL, {0}, {{3}}, "inputs.size() == arity", nullptr},
            {"Elemwise ADD of 3: make's own check", 0xebb39bdd9278b6daULL, words({16}),
             {{2}, {2}, {2}}, nullptr, "expects 2 inputs; got 3 actually"},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto graph = ComputingGraph::make();
        VarNodeArray in;
        for (const auto& s : c.inputs)
            in.push_back(host_var(*graph, s, dnn::dtype::Float32(), "i" + std::to_string(in.size())));
        // A context keeps its read position, so each case needs a new one.
        RecordLoadContext ctx(*graph, c.records);
        std::string err = error_of([&] { load_records(c.persist_id, ctx, in); });
        if (c.assertion)
            EXPECT_TRUE(is_assertion_text(err, c.assertion)) << err;
        else
            EXPECT_NE(std::string::npos, err.find(c.message)) << err;
    }
}

// The counterpart of the failing counts: the same record bytes load with different numbers of
// inputs, and the count alone picks the form.
TEST_F(ParamSerializersTest, AcceptedCountsBuildTheirForms) {
    auto graph = ComputingGraph::make();
    auto& g = *graph;
    VarNode* src = host_var(g, {1, 2, 5, 5});
    VarNode* flt = host_var(g, {3, 2, 3, 3}, F32, "w");
    VarNode* bias = host_var(g, {1, 3, 1, 1}, F32, "b");
    // The fourth input has the shape of the output: a 3x3 filter over 5x5 without padding gives 5
    // - 3 + 1 = 3 each way, with 3 channels from the filter. This is why the record below has zero
    // padding, unlike the one in the failing cases.
    VarNode* z = host_var(g, {1, 3, 3, 3}, F32, "z");
    const auto conv_bias = cat(words({0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0}), policy_bytes(1, 0));
    for (VarNodeArray in : {VarNodeArray{src, flt}, VarNodeArray{src, flt, bias},
                            VarNodeArray{src, flt, bias, z}}) {
        RecordLoadContext ctx(g, conv_bias);
        OperatorNodeBase* opr = load_records(0x327bf927970e4459ULL, ctx, in);
        EXPECT_EQ(opr::ConvBias::typeinfo(), opr->dyn_typeinfo());
        // The same variables in the same order, so no optional input was dropped or swapped by the
        // chosen make.
        EXPECT_EQ(in, opr->input());
    }
    // axis -7 with one input of seven axes; any axis with a target shape
    VarNode* x7 = host_var(g, {2, 1, 1, 1, 1, 1, 3}, F32, "x7");
    // The lowest axis the one-input form takes; counted from the end, -7 is the first of the seven
    // axes.
    RecordLoadContext r1(g, words({0, uint32_t(-7), 0}));
    EXPECT_EQ(opr::Reduce::typeinfo(),
              load_records(0xe92040b5c01c1a61ULL, r1, {x7})->dyn_typeinfo());
    HostTensor shp(CompNode::load("cpu0"), {1}, dnn::dtype::Int32());
    shp.ptr<int32_t>()[0] = 1;
    VarNode* target = opr::ImmutableTensor::make(g, shp);
    // An axis of 1000 would be refused with one input. Here the target shape decides what is
    // reduced, and the axis is only carried along.
    RecordLoadContext r2(g, words({0, 1000, 0}));
    auto* red = load_records(0xe92040b5c01c1a61ULL, r2, {host_var(g, {4}, F32, "v"), target});
    // Two inputs show that the target shape stayed an input and was not turned into an axis.
    EXPECT_EQ(2u, red->input().size());
}

// Types whose make fails in this system: the loader reads exactly its
// records and stops in the make, with the make's own error.
struct UnbuiltCase {
    const char* name;
    uint64_t persist_id;
    // Bytes the loader must consume, no more and no fewer, before it calls the make.
    size_t record_size;
    size_t nr_inputs;
    // The default lets most rows leave the record out. A row that gives one must make it exactly
    // record_size bytes long, as PowC does with its 4-byte exponent.
    std::vector<uint8_t> record = {};  // empty: words of 1
};

// These operators cannot be built, so their layouts cannot be checked by a round trip. The number
// of bytes consumed is checked instead, and the error shows that the input count was accepted and
// the make was reached.
TEST_F(ParamSerializersTest, UnbuiltTypesReadTheirRecordsThenFailInMake) {
    // The first word of a name must be the operator's kind as the error text spells it; anything
    // after a space is a label. That allows two rows for one kind with different input counts,
    // such as BatchConvBias with 2 and 4.
    const UnbuiltCase cases[] = {
            // exponents 0 and 1 are folded away without a node
            {"PowC", 0xc7e3b970a7ea9f51ULL, 4, 1, Bytes().pod(2.5f).b},
            {"Dot", 0x2b02295a8c69e15cULL, 1, 2},
            {"MatrixInverse", 0xc5fc51762933a3e9ULL, 1, 1},
            {"SVD", 0xe1aa3a2851c4c794ULL, 2, 1},
            {"ConvolutionBackwardData", 0x8ab88603cd248745ULL, 56, 2},
            {"ConvolutionBackwardData with src", 0x8ab88603cd248745ULL, 56, 3},
            {"ConvolutionBackwardFilter", 0x793d102de58b0ef8ULL, 56, 3},
            {"Images2Neibs", 0x1fd3bdfbc60c1609ULL, 32, 1},
            {"Images2NeibsBackward", 0x8383d7076a08cfdcULL, 32, 2},
            {"Local", 0x6e4750844e1c3303ULL, 40, 2},
            {"LocalBackwardData", 0x9bf1b067fd648096ULL, 40, 3},
            {"LocalBackwardFilter", 0xd545acfab2531a7eULL, 40, 3},
            {"GLocal", 0x8f58d38c3c19489bULL, 40, 2},
            {"GLocalBackwardData", 0xbc573f0a0b3cacfbULL, 40, 3},
            {"GLocalBackwardFilter", 0xe16c3a0bec17c314ULL, 40, 3},
            {"LRN", 0x0eb5c6ab46dca7acULL, 16, 1},
            {"LRNBackward", 0xf7166fa105bfd2ecULL, 16, 3},
            {"PoolingBackward", 0xfe6c6ac8c314392fULL, 32, 3},
            {"AdaptivePooling", 0x7ef77f2f9a4f0299ULL, 8, 2},
            {"AdaptivePoolingBackward", 0x5cad0a1d85090293ULL, 8, 4},
            {"ROIPooling", 0x780c2abbf359d096ULL, 8, 3},
            {"ROIPoolingBackward", 0x9ee4378c69376aeaULL, 8, 4},
            {"MaskConvolution", 0xe3633d2a5c212d9fULL, 40, 3},
            {"MaskPropagate", 0x18b1e0951c8cb059ULL, 32, 1},
            {"Convolution3D", 0x36eef72ba63bd7e6ULL, 68, 2},
            {"Convolution3DBackwardData", 0xb79ee11e62876d2eULL, 68, 2},
            {"Convolution3DBackwardFilter", 0x1391dfb0a26ea51cULL, 68, 3},
            {"BatchNorm", 0xf765d8904f9e45bbULL, 32, 3},
            {"BatchNormBackward", 0x452800d7a9635d9fULL, 32, 5},
            {"LocalShare", 0x8f9923aecca80e7cULL, 64, 2},
            {"LocalShareBackwardData", 0x52051253f0b0d0bdULL, 64, 3},
            {"LocalShareBackwardFilter", 0xbabfbda555f3ca21ULL, 64, 3},
            {"ROIAlign", 0x760a60f175e86071ULL, 32, 2},
            {"ROIAlignBackward", 0x4f78c12b198ce147ULL, 32, 4},
            {"DeformableConv", 0x789d17155a4499c9ULL, 56, 4},
            {"DeformableConvBackwardData", 0x402c19e05a172640ULL, 56, 5},
            {"DeformableConvBackwardFilter", 0x93817b74da1c3b4cULL, 56, 5},
            {"Correlation", 0x00bb7387e5bf6a48ULL, 28, 2},
            {"CorrelationBackwardData1", 0x403a18094d5e1783ULL, 28, 3},
            {"CorrelationBackwardData2", 0x5d00378210571db9ULL, 28, 3},
            {"DeformablePSROIPooling", 0xdb7c47b13e49f3c0ULL, 28, 3},
            {"DeformablePSROIPoolingBackward", 0xc87b39b059394869ULL, 28, 5},
            {"BatchConvBias", 0xfc0661c52d1cd43eULL, 60, 2},
            {"BatchConvBias with bias and z", 0xfc0661c52d1cd43eULL, 60, 4},
            {"FakeQuant", 0x020c77b0f189c617ULL, 8, 3},
            {"FakeQuantBackward", 0xb164e5af871d02daULL, 8, 4},
            {"TQT", 0xf9070744075f7aa7ULL, 8, 2},
            {"TQTBackward", 0x6440b6c1272d1d74ULL, 8, 3},
    };
    for (const UnbuiltCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto graph = ComputingGraph::make();
        VarNodeArray in;
        for (size_t i = 0; i < c.nr_inputs; ++i)
            in.push_back(host_var(*graph, {1, 2, 4, 4}, dnn::dtype::Float32(),
                                  "i" + std::to_string(i)));
        // words of 1 (policy strategy 1), then one byte past the records
        std::vector<uint8_t> bytes = c.record;
        // Sets the lowest byte of each little-endian word. A size that is not a multiple of four
        // works too: 2 bytes for SVD become 1, 0.
        if (bytes.empty()) {
            bytes.assign(c.record_size, 0);
            for (size_t i = 0; i < c.record_size; i += 4)
                bytes[i] = 1;
        }
        // The spare byte lets a loader that reads one byte too many succeed in doing so, and the
        // consumed count then gives it away.
        bytes.push_back(0x65);
        RecordLoadContext ctx(*graph, bytes);
        std::string err = error_of([&] { load_records(c.persist_id, ctx, in); });
        // Checked after the failure: the count equals the record size only if all reading was done
        // before the make threw.
        EXPECT_EQ(c.record_size, ctx.consumed()) << err;
        // creating the library operator fails, naming the kind
        std::string kind(c.name, std::strcspn(c.name, " "));
        EXPECT_NE(std::string::npos, err.find(kind + " is not built")) << err;
    }
}

// Words read from a file are input: an out-of-range mode, format or
// compute mode stops in the make with an engine error (the Reduce and
// Pooling modes only when the kernel runs: LateCheckedWordsFailWhenRun).
TEST_F(ParamSerializersTest, OutOfRangeWordsFailInMake) {
    const dnn::TensorShape img{1, 2, 5, 5}, flt{3, 2, 3, 3};
    // Each row spoils one word of a record. In a Convolution record the eighth word is sparse, the
    // ninth the format and the tenth the compute mode. The text fields are not read by this test,
    // so it accepts an error with whatever wording.
    const CountCase cases[] = {
            {"Elemwise mode 56", 0xebb39bdd9278b6daULL, words({56}), {{2}, {2}}, nullptr, ""},
            {"Elemwise mode 0xffffffff", 0xebb39bdd9278b6daULL, words({0xffffffffu}), {{2}},
             nullptr, ""},
            {"Reduce data type 9", 0xe92040b5c01c1a61ULL, words({0, 0, 9}), {{2, 3}}, nullptr,
             ""},
            {"Reduce axis 5 of 2 dims", 0xe92040b5c01c1a61ULL, words({0, 5, 0}), {{2, 3}},
             nullptr, ""},
            {"Convolution mode 2", 0x0589235f97273d9fULL,
             cat(words({2, 0, 0, 1, 1, 1, 1, 0, 0, 0}), policy_bytes(1, 0)), {img, flt}, nullptr,
             ""},
            {"Convolution sparse 2", 0x0589235f97273d9fULL,
             cat(words({0, 0, 0, 1, 1, 1, 1, 2, 0, 0}), policy_bytes(1, 0)), {img, flt}, nullptr,
             ""},
            {"Convolution format 16", 0x0589235f97273d9fULL,
             cat(words({0, 0, 0, 1, 1, 1, 1, 0, 16, 0}), policy_bytes(1, 0)), {img, flt},
             nullptr, ""},
            {"Convolution compute mode 2", 0x0589235f97273d9fULL,
             cat(words({0, 0, 0, 1, 1, 1, 1, 0, 0, 2}), policy_bytes(1, 0)), {img, flt},
             nullptr, ""},
            {"ConvBias format 0xffffffff", 0x327bf927970e4459ULL,
             cat(words({0, 0, 0, 0xffffffffu, 0, 0, 1, 1, 1, 1, 0}), policy_bytes(1, 0)),
             {img, flt}, nullptr, ""},
            {"Pooling format 16", 0xc1e5f04e0d4ddc88ULL, words({0, 0, 0, 1, 1, 2, 2, 16}), {img},
             nullptr, ""},
            {"MatrixMul format 4", 0xb9a5373325c10ae1ULL, words({0, 0, 4}), {{2, 3}, {3, 4}},
             nullptr, ""},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto graph = ComputingGraph::make();
        VarNodeArray in;
        for (const auto& s : c.inputs)
            in.push_back(host_var(*graph, s, F32, "i" + std::to_string(in.size())));
        RecordLoadContext ctx(*graph, c.records);
        std::string err = error_of([&] { load_records(c.persist_id, ctx, in); });
        // error_of returns this text when nothing was thrown, so any other string means the load
        // failed.
        EXPECT_NE("<no error>", err);
    }
}

// Words at the far ends of their type: an axis near INT32_MAX must not
// overflow in the range test, a dtype word outside the enumeration and a
// removed format stop with an error, a record cut short on the short read.
TEST_F(ParamSerializersTest, ExtremeAndTruncatedWordsFailCleanly) {
    const dnn::TensorShape img{1, 2, 5, 5}, flt{3, 2, 3, 3};
    // INT32_MAX-6 is the smallest axis for which adding 7 overflows: 2147483641 + 7 is one more
    // than INT32_MAX. The cut records stop inside a field group: the Convolution policy has 12 of
    // its 16 bytes, MatrixMul 8 of 12, and TypeCvt v2 lacks its last word.
    const CountCase cases[] = {
            {"Reduce axis INT32_MAX, one input", 0xe92040b5c01c1a61ULL,
             words({0, 0x7fffffffu, 0}), {{2, 3}}, nullptr, "DIM error"},
            {"Reduce axis INT32_MAX-6, one input", 0xe92040b5c01c1a61ULL,
             words({0, 0x7ffffff9u, 0}), {{2, 3}}, nullptr, "DIM error"},
            {"Reduce v1 axis INT32_MAX, one input", 0x1039677b31b78c24ULL,
             words({0, 0x7fffffffu}), {{2, 3}}, nullptr, "DIM error"},
            {"TypeCvt enum 99", 0x72826b476173bf91ULL, words({99}), {{2, 3}}, nullptr, ""},
            {"TypeCvt v1 enum 0xffffffff", 0x0100aebffc451691ULL, words({0xffffffffu}),
             {{2, 3}}, nullptr, "bad DTypeEnum value"},
            {"TypeCvt v2 enum -1", 0x3977a112730c6844ULL,
             Bytes().u32(0xffffffffu).pod(1.f).u32(0).b, {{2, 3}}, "false",
             nullptr},
            {"Convolution policy cut short", 0x0589235f97273d9fULL,
             cat(words({0, 0, 0, 1, 1, 1, 1, 0, 0, 0}), words({1, 0, 0})), {img, flt}, nullptr,
             "short read"},
            {"Convolution v0 cut short", 0xbc193eef48c27b7eULL, words({0, 0, 0, 1, 1}),
             {img, flt}, nullptr, "short read"},
            {"MatrixMul cut short", 0xb9a5373325c10ae1ULL, words({0, 0}), {{2, 3}, {3, 4}},
             nullptr, "short read"},
            {"Pooling older format 0x80000000", 0x498add8cddd348feULL,
             words({0, 0, 0, 1, 1, 2, 2, 0x80000000u}), {img}, nullptr,
             "not support NCHW_WINOGRAD NCHW44_WINOGRAD NCHW88_WINOGRAD now"},
            {"Convolution v1 older policy cut short", 0xd60b7d998d3d0dffULL,
             cat(words({0, 0, 0, 1, 1, 1, 1, 0, 0, 0}), words({0, 0})), {img, flt}, nullptr,
             "short read"},
            {"TypeCvt v2 cut short", 0x3977a112730c6844ULL, words({100002, 0}), {{2, 3}},
             nullptr, "short read"},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto graph = ComputingGraph::make();
        VarNodeArray in;
        for (const auto& s : c.inputs)
            in.push_back(host_var(*graph, s, F32, "i" + std::to_string(in.size())));
        RecordLoadContext ctx(*graph, c.records);
        std::string err = error_of([&] { load_records(c.persist_id, ctx, in); });
        // Needed beside the text check, because an empty message is found in every string,
        // including the one that stands for no error.
        EXPECT_NE("<no error>", err);
        if (c.assertion)
            EXPECT_TRUE(is_assertion_text(err, c.assertion)) << err;
        else
            EXPECT_NE(std::string::npos, err.find(c.message)) << err;
    }
}

// Marks where range checks end: these two modes get through loading and building, and the error
// appears only when the graph is executed. A caller cannot take a successful load as proof that
// the mode is valid.
TEST_F(ParamSerializersTest, LateCheckedWordsFailWhenRun) {
    const CountCase cases[] = {
            {"Reduce mode 6", 0xe92040b5c01c1a61ULL, words({6, 1, 0}), {{2, 3}}, nullptr, ""},
            {"Pooling mode 3", 0xc1e5f04e0d4ddc88ULL, words({3, 0, 0, 1, 1, 2, 2, 0}),
             {{1, 2, 5, 5}}, nullptr, ""},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto graph = ComputingGraph::make();
        graph->options().var_sanity_check_first_run = false;
        VarNodeArray in;
        for (const auto& s : c.inputs)
            in.push_back(host_var(*graph, s, F32, "i" + std::to_string(in.size())));
        RecordLoadContext ctx(*graph, c.records);
        // Left outside error_of, so an exception during the load fails the test instead of passing
        // for the expected one.
        OperatorNodeBase* opr = load_records(c.persist_id, ctx, in);
        // Only the run is wrapped, which ties the error to execution.
        std::string err = error_of([&] { run_outputs(*graph, {opr->output(0)}); });
        EXPECT_NE("<no error>", err);
    }
}

// Formats 9 to 11 were removed and the later ones moved down by 3 to close the gap: 12 becomes 9
// and 18 becomes 15. Numbers up to 8 keep their value. The loop goes past both ends, to -1 and 20,
// where the refusal has the same text as for the removed formats.
TEST_F(ParamSerializersTest, FormatRenumbering) {
    const std::string winograd = "not support NCHW_WINOGRAD NCHW44_WINOGRAD NCHW88_WINOGRAD now";
    for (int32_t old = -1; old <= 20; ++old) {
        SCOPED_TRACE(old);
        // The stored word is unsigned, so -1 arrives as 0xffffffff and must be refused as too
        // large, not slip through as a small number.
        uint32_t w = static_cast<uint32_t>(old);
        uint32_t got = 0;
        std::string err = error_of([&] { got = legacy::renumber_format(w); });
        if (old >= 0 && old <= 8) {
            EXPECT_EQ(w, got);
        } else if (old >= 12 && old <= 18) {
            EXPECT_EQ(w - 3, got);
        } else {
            EXPECT_NE(std::string::npos, err.find(winograd)) << err;
        }
    }
}

// Strategies were renumbered, not shifted: 0 to 4 become 1, 5, 2, 6 and 3. The table has five
// entries, so s = 5 must take the error branch before want is indexed.
TEST_F(ParamSerializersTest, OlderPolicyUpgrade) {
    const uint32_t want[] = {1, 5, 2, 6, 3};
    for (uint32_t s = 0; s <= 5; ++s) {
        SCOPED_TRACE(s);
        // The padding is all ones to show that the upgrade writes zero there and does not copy it.
        // The limit needs more than 32 bits, so a cut to a word would show.
        legacy::ExecutionPolicyV0 old{s, 0xffffffffu, 1234567890123ULL};
        ExecutionPolicyParam got;
        std::string err = error_of([&] { got = legacy::upgrade_execution_policy(old); });
        if (s < 5) {
            EXPECT_EQ(want[s], got.strategy);
            EXPECT_EQ(0u, got.padding);
            EXPECT_EQ(1234567890123ULL, got.workspace_limit);
        } else {
            EXPECT_NE(std::string::npos, err.find("This exection policy is not support.")) << err;
        }
    }
    // The policy used where a record holds none, as in a reloaded MatrixMul: strategy 1 and no
    // effective limit.
    ExecutionPolicyParam d = default_execution_policy();
    EXPECT_EQ(1u, d.strategy);
    EXPECT_EQ(~uint64_t(0), d.workspace_limit);
}

// One old word is split into two settings: 3 turns on compute mode 1, and 1 sets the output type
// to Int16. No value does both, so a loader has to apply the two helpers together.
TEST_F(ParamSerializersTest, OlderDataTypeWord) {
    OprPlacementConfig base("n");
    // The base already has an output type, so the test can tell a word that leaves the type alone
    // from one that clears it.
    base.output_dtype(dnn::dtype::Float32());
    // The words 0, 2 and 7 change nothing in either helper; 7 gets no error here.
    for (uint32_t dt : {0u, 1u, 2u, 3u, 7u}) {
        SCOPED_TRACE(dt);
        EXPECT_EQ(dt == 3 ? 1u : 0u, legacy::compute_mode_of_data_type(dt));
        OprPlacementConfig c = legacy::config_of_data_type(base, dt);
        // Both branches are wrapped in DType because the two concrete types have no common type
        // for the conditional.
        EXPECT_EQ(dt == 1 ? dnn::DType(dnn::dtype::Int16()) : dnn::DType(dnn::dtype::Float32()),
                  c.output_dtype());
        // The helper must carry over the rest of the configuration, the name included.
        EXPECT_EQ("n", c.name().val());
    }
}

}  // namespace
}  // namespace test
}  // namespace engine
