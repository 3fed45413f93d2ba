// Parameter records of Copy, the sorting, multi-type elemwise, random,
// generator and utility operators: round trips byte for byte where the
// make succeeds here, exact reads before the make's failure where it does
// not, input counts, the older Cumsum record, the stored dtype of Alloc,
// flag bytes and the compatibility form of one ElemwiseMultiType mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "../src/core/utility_serializers.h"
#include "data/utility/utility_fixtures.h"
#include "opr/basic_arith.h"
#include "opr/elemwise_multi_type.h"
#include "opr/io.h"
#include "opr/rand.h"
#include "opr/sorting.h"
#include "opr/tensor_gen.h"
#include "opr/utility.h"
#include "serialization/shallow_copy.h"
#include "support/model_support.h"
#include "support/record_support.h"

namespace engine {
namespace test {
namespace {

using namespace serialization;
using dnn::TensorShape;
namespace dt = dnn::dtype;

// These ids are what load_records and OprRegistry::find_by_id are called with, and a dumped file
// holds the same eight bytes ahead of the operator's name. Two tests find an id in a dump by its
// bytes and overwrite it, so a constant here has to match the registered id bit for bit. Cumsum
// has two ids, one for each record layout.
constexpr uint64_t kCopyId = 0x8e1c47fb74ca3905ULL;
constexpr uint64_t kCumsumOldId = 0x04a8ec0378366419ULL;
constexpr uint64_t kArgmaxId = 0xa001d36fb062bb67ULL;
constexpr uint64_t kArgminId = 0x3e87314f4f25baf3ULL;
constexpr uint64_t kArgsortId = 0x2d0855a4f892fc9aULL;
constexpr uint64_t kArgsortBwdId = 0xc5a266f3f671241fULL;
constexpr uint64_t kCondTakeId = 0x97edb07c379b365cULL;
constexpr uint64_t kTopKId = 0x04bfd849ba331b3fULL;
constexpr uint64_t kCumsumId = 0x3b0994d186dfb0f8ULL;
constexpr uint64_t kElemwiseMultiTypeId = 0x4bc31f74af14dcb1ULL;
constexpr uint64_t kFuseMulAdd3I8CompatId = 0xdc24c7c65fffa9bcULL;
constexpr uint64_t kUniformRNGId = 0xfcdbdacbcbcb3b3fULL;
constexpr uint64_t kGaussianRNGId = 0xe143cc4a3c7f4198ULL;
constexpr uint64_t kAllocId = 0x14980c1587cb2341ULL;
constexpr uint64_t kLinspaceId = 0xe5045fab0fbe8cadULL;
constexpr uint64_t kEyeId = 0x4c06d843e5ec7926ULL;
constexpr uint64_t kMarkDynamicId = 0xc7c3c0890778d858ULL;
constexpr uint64_t kMarkNoBroadcastId = 0xadc1ed1627e96eb4ULL;
constexpr uint64_t kIdentityId = 0x2fa1135e38a4c2a0ULL;
constexpr uint64_t kAssertEqualId = 0x11013543f90ccd9bULL;
constexpr uint64_t kPersistentOutputStorageId = 0xd348f250297322eaULL;

class UtilitySerializerTest : public ::testing::Test {
protected:
    // The tests look operators up in the registry by id, so it has to be filled before a test body
    // starts. gtest calls this before each test, so the call is repeated within one process.
    void SetUp() override { init_serialization(); }
};

// Gives a function that casts the operator to T and returns the bytes of its param. The cast
// doubles as a type check, so using the function on a loaded or copied operator also proves its
// class. It suits operators whose record is the param itself; Alloc stores a dtype number instead
// and has its own function in the table.
template <class T>
std::function<std::vector<uint8_t>(OperatorNodeBase&)> records_of() {
    return [](OperatorNodeBase& o) { return record_bytes(o.cast_final_safe<T>().param()); };
}

// For operators that carry no param: the expected record is a single zero byte. The result of the
// cast is dropped, as the cast is there to fail when the operator is not a T.
template <class T>
std::function<std::vector<uint8_t>(OperatorNodeBase&)> empty_record() {
    return [](OperatorNodeBase& o) {
        o.cast_final_safe<T>();
        return std::vector<uint8_t>{0};
    };
}

// The int32_t parameter fixes the width at four bytes, so an axis, a mode or a dtype number passed
// as a plain literal gives a record of the right size.
std::vector<uint8_t> i32_bytes(int32_t v) {
    return record_bytes(v);
}

// Shared by the tests so that the record fed in and the record expected back come from the same
// values. The record is eight bytes: the float, the flag byte and three more bytes that keep their
// defaults here.
opr::AssertEqualParam assert_param() {
    opr::AssertEqualParam p;
    p.maxerr = 0.25f;
    p.verbose = true;
    return p;
}

// build has to hand its config to the operator under test and return an output of that same
// operator, because the test reaches it through owner_opr() and finds its record in the file by
// the config's name. records computes the expected bytes from a live operator and is applied to
// the original, the loaded and the copied one.
struct RoundTripCase {
    const char* what;
    // Written out by hand rather than taken from sizeof, so a param that grows or shrinks fails
    // the test even when dump and load still agree with each other.
    size_t record_size;
    std::function<VarNode*(RecordGraph&, const OprPlacementConfig&)> build;
    std::function<std::vector<uint8_t>(OperatorNodeBase&)> records;
};

// Each row goes through three stages: the built operator's bytes are compared with those in the
// dump, then with the operator loaded from that dump, then with a copy made in memory. Comparing
// against the same want each time shows which stage loses a byte.
TEST_F(UtilitySerializerTest, RecordsRoundTripByteForByte) {
    const RoundTripCase cases[] = {
            {"Copy", 1,
             [](RecordGraph& g, const OprPlacementConfig& c) {
                 return opr::Copy::make(g.input({2, 3}), c);
             },
             empty_record<opr::Copy>()},
            {"Argmax", 4,
             [](RecordGraph& g, const OprPlacementConfig& c) {
                 opr::Argmax::Param p;
                 p.axis = 1;
                 return opr::Argmax::make(g.input({2, 3}), p, c);
             },
             records_of<opr::Argmax>()},
            {"ElemwiseMultiType", 4,
             [](RecordGraph& g, const OprPlacementConfig& c) {
                 opr::ElemwiseMultiType::Param p;
                 p.mode = opr::ElemwiseMultiType::Mode::FUSE_MUL_ADD3_IXxF32xF32xI8;
                 return opr::ElemwiseMultiType::make(
                         {g.input({4}, dt::Int16()), g.input({4}), g.input({4})}, p, c);
             },
             records_of<opr::ElemwiseMultiType>()},
            {"UniformRNG", 8,
             [](RecordGraph& g, const OprPlacementConfig& c) {
                 opr::UniformRNGParam p;
                 // Each byte gets a different value, 0x10, 0x11 and so on, so that a swapped,
                 // shifted or dropped byte shows up in the comparison. An even fill would hide
                 // that.
                 for (size_t i = 0; i < p.bytes.size(); ++i)
                     p.bytes[i] = static_cast<uint8_t>(0x10 + i);
                 return opr::UniformRNG::make(g.ints({2, 3}), p, c);
             },
             records_of<opr::UniformRNG>()},
            {"GaussianRNG", 16,
             [](RecordGraph& g, const OprPlacementConfig& c) {
                 opr::GaussianRNGParam p;
                 // Starts at 0x20 where the uniform case starts at 0x10, so the two fills share no
                 // value.
                 for (size_t i = 0; i < p.bytes.size(); ++i)
                     p.bytes[i] = static_cast<uint8_t>(0x20 + i);
                 return opr::GaussianRNG::make(g.ints({2, 3}), p, c);
             },
             records_of<opr::GaussianRNG>()},
            {"Alloc", 4,
             [](RecordGraph& g, const OprPlacementConfig& c) {
                 return opr::Alloc::make(g.ints({2, 3}), dt::Int32(), c);
             },
             [](OperatorNodeBase& o) {
                 // There is no param to compare, so the expected record is derived from the
                 // output: the enum number of its dtype as four bytes. The cast only checks the
                 // class.
                 o.cast_final_safe<opr::Alloc>();
                 return i32_bytes(static_cast<int32_t>(o.output(0)->dtype().enumv()));
             }},
            {"Linspace", 1,
             [](RecordGraph& g, const OprPlacementConfig& c) {
                 opr::LinspaceParam p;
                 p.endpoint = false;
                 return opr::Linspace::make(g.input({1}), g.input({1}), g.ints({5}), p, c);
             },
             records_of<opr::Linspace>()},
            {"Eye", 8,
             [](RecordGraph& g, const OprPlacementConfig& c) {
                 opr::EyeParam p;
                 p.k = 1;
                 // The field holds the dtype's enum number as an int32. It sits at offset 4,
                 // behind k, which is the offset the out-of-range test below overwrites.
                 p.dtype = static_cast<int32_t>(dnn::DTypeEnum::Int32);
                 return opr::Eye::make(g.ints({3, 4}), p, c);
             },
             records_of<opr::Eye>()},
            {"MarkDynamic", 1,
             [](RecordGraph& g, const OprPlacementConfig& c) {
                 return opr::MarkDynamic::make(g.input({2, 3}), c);
             },
             empty_record<opr::MarkDynamic>()},
            {"MarkNoBroadcast", 1,
             [](RecordGraph& g, const OprPlacementConfig& c) {
                 return opr::MarkNoBroadcast::make(g.input({2, 3}), c);
             },
             empty_record<opr::MarkNoBroadcast>()},
            {"Identity", 1,
             [](RecordGraph& g, const OprPlacementConfig& c) {
                 return opr::Identity::make(g.input({2, 3}), c);
             },
             empty_record<opr::Identity>()},
            {"AssertEqual with err", 8,
             [](RecordGraph& g, const OprPlacementConfig& c) {
                 // The err var is passed in, so the operator starts with three inputs and the
                 // input count compared after loading is three as well. The form with two inputs
                 // has a test of its own below.
                 return opr::AssertEqual::make(g.input({2, 3}), g.input({2, 3}), g.input({1}),
                                               assert_param(), c);
             },
             records_of<opr::AssertEqual>()},
            {"PersistentOutputStorage", 4,
             [](RecordGraph& g, const OprPlacementConfig& c) {
                 opr::PersistentOutputStorageParam p;
                 p.share_key = 5;
                 return opr::PersistentOutputStorage::make(g.input({2, 3}), p, c);
             },
             records_of<opr::PersistentOutputStorage>()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordGraph g;
        VarNode* out = c.build(g, OprPlacementConfig("subject"));
        OperatorNodeBase* orig = out->owner_opr();
        std::vector<uint8_t> want = c.records(*orig);
        // An ASSERT, since the lookups below use record_size to find where the record ends and
        // would compare the wrong bytes if it were off.
        ASSERT_EQ(c.record_size, want.size());
        GraphDumpOptions opt;
        opt.var_name_level = 0;
        std::vector<uint8_t> bytes = dump({out}, opt);
        std::string why;
        EXPECT_EQ(want, params_between_name_and_end(bytes, "subject", c.record_size, &why))
                << why;
        // a file that ends inside the records fails to load
        const auto records = records_after_name(bytes, "subject", c.record_size);
        // cut is the number of bytes kept, and both ends of the range are tried. At records.first
        // the file stops just before the byte at that offset, and at records.second the rest of
        // the file is still missing, so that prefix has to be refused too.
        for (size_t cut = records.first; cut <= records.second; ++cut)
            EXPECT_NE("<no error>", load_error(std::vector<uint8_t>(
                                            bytes.begin(), bytes.begin() + cut)))
                    << cut;
        LoadResult r = load(bytes);
        ASSERT_EQ(1u, r.output_list.size());
        OperatorNodeBase* loaded = r.output_list[0]->owner_opr();
        // Type info is compared by pointer, so this asks for the very same operator class, not one
        // with an equal name.
        EXPECT_EQ(orig->dyn_typeinfo(), loaded->dyn_typeinfo());
        EXPECT_EQ("subject", loaded->name());
        EXPECT_EQ(orig->input().size(), loaded->input().size());
        EXPECT_EQ(want, c.records(*loaded));

        // again through the memory copy, onto the inputs of another graph
        RecordGraph other;
        // The twin is built for its inputs alone. Taking them from the finished operator, not from
        // the graph helper, gives the copy the right count, shapes and dtypes in the right order,
        // all owned by the other graph.
        VarNodeArray inputs = c.build(other, OprPlacementConfig("twin"))->owner_opr()->input();
        OperatorNodeBase* copy =
                copy_via_memory(ShallowCopyEnv(), *orig, inputs, OprPlacementConfig("copied"));
        // The copy has to land in the graph that owns the new inputs, although orig lives in g.
        EXPECT_EQ(other.graph.get(), copy->owner_graph());
        EXPECT_EQ(orig->dyn_typeinfo(), copy->dyn_typeinfo());
        // Compares the vars by pointer and in order: the copy must use the given inputs
        // themselves.
        EXPECT_EQ(inputs, copy->input());
        EXPECT_EQ(want, c.records(*copy));
    }
}

// The record is given as bytes because these operators cannot be built here, so there is no live
// one to dump. kind is kept apart from what because both Cumsum layouts end in the same make and
// name the same kind in the error.
struct MakeFailsCase {
    const char* what;
    uint64_t id;
    std::vector<uint8_t> record;
    std::function<VarNodeArray(RecordGraph&)> inputs;
    const char* kind;  // the library kind the make refuses
};

// The two checks belong together: the error text shows that the loader got as far as make, and the
// consumed count shows that it had read the whole record by then. A loader that read too little
// could still reach make with wrong values.
TEST_F(UtilitySerializerTest, UnbuiltKindsReadTheirRecordsThenFailInMake) {
    opr::CondTake::Param cond;
    cond.mode = 2;
    cond.val = 1.5f;
    cond.eps = 0.5f;
    opr::TopK::Param top;
    top.mode = opr::TopK::Param::Mode::VALUE_IDX_SORTED;
    opr::Cumsum::Param cum;
    cum.axis = 1;
    cum.exclusive = 0;
    cum.reverse = 1;
    const MakeFailsCase cases[] = {
            {"Argmin", kArgminId, i32_bytes(1),
             [](RecordGraph& g) { return VarNodeArray{g.input({2, 3})}; }, "Argmin"},
            {"Argsort", kArgsortId, i32_bytes(1),
             [](RecordGraph& g) { return VarNodeArray{g.input({2, 3})}; }, "Argsort"},
            {"ArgsortBackward", kArgsortBwdId, {0},
             [](RecordGraph& g) {
                 return VarNodeArray{g.input({2, 3}), g.input({2, 3}, dt::Int32()),
                                     g.input({2, 3})};
             },
             "ArgsortBackward"},
            {"CondTake", kCondTakeId, record_bytes(cond),
             [](RecordGraph& g) { return VarNodeArray{g.input({2, 3}), g.input({2, 3})}; },
             "CondTake"},
            {"TopK", kTopKId, record_bytes(top),
             [](RecordGraph& g) { return VarNodeArray{g.input({2, 3}), g.ints({2})}; }, "TopK"},
            {"Cumsum", kCumsumId, record_bytes(cum),
             [](RecordGraph& g) { return VarNodeArray{g.input({2, 3})}; }, "Cumsum"},
            {"Cumsum, older form", kCumsumOldId, {0xff, 0xff, 0xff, 0xff, 3, 2, 9, 9},
             [](RecordGraph& g) { return VarNodeArray{g.input({2, 3})}; }, "Cumsum"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordGraph g;
        VarNodeArray inputs = c.inputs(g);
        RecordLoadContext ctx(*g.graph, c.record);
        // error_of turns a thrown error into its text and gives "<no error>" when nothing is
        // thrown, so a make that unexpectedly succeeds fails the search below instead of passing
        // unnoticed.
        std::string err = error_of([&] { load_records(c.id, ctx, inputs); });
        EXPECT_NE(std::string::npos,
                  err.find(std::string("operator ") + c.kind + " is not built for handle type"))
                << err;
        // Holds for the older Cumsum record as well: its last two bytes, 9 and 9 here, are read
        // although they carry no value into the param.
        EXPECT_EQ(c.record.size(), ctx.consumed());
    }
}

// Pins how the older layout maps to the current param. Bytes 0 to 3 are the axis, low byte first,
// byte 4 is exclusive and byte 5 is reverse. An axis of -1 becomes 7, while -2, 2 and 7 stay as
// they are. The flags follow the low bit: 3 gives 1 and 0xff gives 1, but 2 and 0x80 give 0.
TEST_F(UtilitySerializerTest, OlderCumsumRecordUpgrade) {
    struct Case {
        uint8_t stored[8];
        int32_t axis;
        uint8_t exclusive, reverse;
    };
    const Case cases[] = {
            {{0xff, 0xff, 0xff, 0xff, 3, 2, 0xaa, 0x55}, 7, 1, 0},
            {{0xfe, 0xff, 0xff, 0xff, 0, 1, 0, 0}, -2, 0, 1},
            {{2, 0, 0, 0, 0x80, 0xff, 1, 1}, 2, 0, 1},
            {{7, 0, 0, 0, 1, 0, 0, 0}, 7, 1, 0},
    };
    for (const auto& c : cases) {
        opr::Cumsum::Param p = upgrade_cumsum_param(c.stored);
        EXPECT_EQ(c.axis, p.axis);
        EXPECT_EQ(c.exclusive, p.exclusive);
        EXPECT_EQ(c.reverse, p.reverse);
        // The last two stored bytes must not leak into the new record. The first row stores 0xaa
        // and 0x55 there and still expects zeros.
        EXPECT_EQ(0, p.reserved[0]);
        EXPECT_EQ(0, p.reserved[1]);
    }
}

// With tags on, each loader reads its record's TAG, then the record.
TEST_F(UtilitySerializerTest, TaggedRecordsOfEveryType) {
    // After the name and id, a row holds the tag, the record size and the number of inputs. The
    // tag belongs to the record type, not to the operator: Argmax and Argmin share one, and so do
    // the operators whose record is the single empty byte. The two Cumsum layouts are both eight
    // bytes long but have different tags.
    const std::vector<TaggedRecordCase> cases = {
            {"Copy", kCopyId, 0xc6c094bcu, 1, 1},
            {"Argmax", kArgmaxId, 0x32b73caeu, 4, 1},
            {"Argmin", kArgminId, 0x32b73caeu, 4, 1},
            {"Argsort", kArgsortId, 0xb26f4f30u, 4, 1},
            {"ArgsortBackward", kArgsortBwdId, 0xc6c094bcu, 1, 3},
            {"CondTake", kCondTakeId, 0x2bc09e48u, 12, 2},
            {"TopK", kTopKId, 0x43456cd5u, 4, 2},
            {"Cumsum", kCumsumId, 0x2e237fc8u, 8, 1},
            {"Cumsum, older form", kCumsumOldId, 0x707a6d02u, 8, 1},
            {"ElemwiseMultiType", kElemwiseMultiTypeId, 0x0856f2f6u, 4, 3},
            {"FuseMulAdd3I8Compat", kFuseMulAdd3I8CompatId, 0xc6c094bcu, 1, 3},
            {"UniformRNG", kUniformRNGId, 0x169de47eu, 8, 1},
            {"GaussianRNG", kGaussianRNGId, 0x3db9fd9cu, 16, 1},
            {"Alloc", kAllocId, 0xc9be54ffu, 4, 1},
            {"Linspace", kLinspaceId, 0x24b7caf4u, 1, 3},
            {"Eye", kEyeId, 0xcee37055u, 8, 1},
            {"MarkDynamic", kMarkDynamicId, 0xc6c094bcu, 1, 1},
            {"MarkNoBroadcast", kMarkNoBroadcastId, 0xc6c094bcu, 1, 1},
            {"Identity", kIdentityId, 0xc6c094bcu, 1, 1},
            {"AssertEqual", kAssertEqualId, 0xa259da47u, 8, 2},
            {"PersistentOutputStorage", kPersistentOutputStorageId, 0xa109af17u, 4, 1},
    };
    expect_tagged_records(cases);
}

// assertion is the text of the condition that has to fail. It tells the loaders with a fixed arity
// from AssertEqual, which accepts two or three inputs and names three in its message.
struct CountCase {
    const char* what;
    uint64_t id;
    size_t record_size;
    size_t nr_input;
    const char* assertion;
};

// The order matters: the count is checked first, so a refused operator leaves the reader where it
// was. ElemwiseMultiType is not in the table because it reads its record before its inputs are
// checked, as the next test shows.
TEST_F(UtilitySerializerTest, InputCountsFailBeforeTheRecordIsRead) {
    const CountCase cases[] = {
            {"AssertEqual, 4 inputs", kAssertEqualId, 8, 4, "inputs.size() == 3"},
            {"AssertEqual, 1 input", kAssertEqualId, 8, 1, "inputs.size() == 3"},
            {"FuseMulAdd3I8Compat, 2 inputs", kFuseMulAdd3I8CompatId, 1, 2,
             "inputs.size() == arity"},
            {"Copy, 2 inputs", kCopyId, 1, 2, "inputs.size() == arity"},
            {"Argmax, 2 inputs", kArgmaxId, 4, 2, "inputs.size() == arity"},
            {"Argmin, 0 inputs", kArgminId, 4, 0, "inputs.size() == arity"},
            {"Argsort, 2 inputs", kArgsortId, 4, 2, "inputs.size() == arity"},
            {"ArgsortBackward, 2", kArgsortBwdId, 1, 2, "inputs.size() == arity"},
            {"CondTake, 3 inputs", kCondTakeId, 12, 3, "inputs.size() == arity"},
            {"TopK, 1 input", kTopKId, 4, 1, "inputs.size() == arity"},
            {"Cumsum, 2 inputs", kCumsumId, 8, 2, "inputs.size() == arity"},
            {"Cumsum older, 2 inputs", kCumsumOldId, 8, 2, "inputs.size() == arity"},
            {"UniformRNG, 2 inputs", kUniformRNGId, 8, 2, "inputs.size() == arity"},
            {"GaussianRNG, 0 inputs", kGaussianRNGId, 16, 0, "inputs.size() == arity"},
            {"Alloc, 2 inputs", kAllocId, 4, 2, "inputs.size() == arity"},
            {"Linspace, 2 inputs", kLinspaceId, 1, 2, "inputs.size() == arity"},
            {"Eye, 2 inputs", kEyeId, 8, 2, "inputs.size() == arity"},
            {"MarkDynamic, 2 inputs", kMarkDynamicId, 1, 2, "inputs.size() == arity"},
            {"MarkNoBroadcast, 0", kMarkNoBroadcastId, 1, 0, "inputs.size() == arity"},
            {"Identity, 2 inputs", kIdentityId, 1, 2, "inputs.size() == arity"},
            {"PersistentOutputStorage, 2", kPersistentOutputStorageId, 4, 2,
             "inputs.size() == arity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordGraph g;
        VarNodeArray inputs;
        // All inputs get the same shape and dtype whatever the operator would need, as the count
        // alone should cause the failure.
        for (size_t i = 0; i < c.nr_input; ++i)
            inputs.push_back(g.input({2, 3}));
        // A zero-filled record of the right size. Its content does not matter, but its length
        // does: a record that was too short could fail for that reason instead.
        RecordLoadContext ctx(*g.graph, std::vector<uint8_t>(c.record_size));
        std::string err = error_of([&] { load_records(c.id, ctx, inputs); });
        EXPECT_TRUE(is_assertion_text(err, c.assertion)) << err;
        // Nothing may have been read when the count is refused.
        EXPECT_EQ(0u, ctx.consumed());
    }
}

// The number of inputs depends on the mode, so the loader cannot compare it with a fixed arity. It
// reads the mode, passes on whatever inputs it was given and leaves the refusal to make.
TEST_F(UtilitySerializerTest, ElemwiseMultiTypePassesEveryInputToMake) {
    RecordGraph g;
    RecordLoadContext none(*g.graph, i32_bytes(1));
    EXPECT_TRUE(is_assertion_text(
            error_of([&] { load_records(kElemwiseMultiTypeId, none, {}); }), "!inputs.empty()"));
    // The four bytes of the mode are gone even though there was no input at all, which shows that
    // the record is read before the inputs are looked at.
    EXPECT_EQ(4u, none.consumed());
    RecordLoadContext two(*g.graph, i32_bytes(1));
    // Mode 1 works with an Int16 input and two more, as the base record of the out-of-range test
    // shows, so leaving out the last one has to be refused.
    EXPECT_NE("<no error>", error_of([&] {
                  load_records(kElemwiseMultiTypeId, two,
                               {g.input({4}, dt::Int16()), g.input({4})});
              }));
    // a mode that names no mode
    RecordLoadContext bad(*g.graph, i32_bytes(999));
    EXPECT_NE("<no error>", error_of([&] {
                  load_records(kElemwiseMultiTypeId, bad,
                               {g.input({4}, dt::Int16()), g.input({4}), g.input({4})});
              }));
}

// Stored flag bytes other than 0 and 1 load as true and dump again as 1.
TEST_F(UtilitySerializerTest, FlagBytesAreNormalised) {
    RecordGraph g;
    Bytes rec;
    // The layout is the float in four bytes, the flag, then three further bytes. The flag is 0x40,
    // whose low bit is clear, so a loader that tested that bit alone would read it as false. The
    // values 7, 8 and 9 are there to show that the bytes behind the flag are left alone.
    rec.pod(0.5f).u8(0x40).u8(7).u8(8).u8(9);
    RecordLoadContext ctx(*g.graph, rec.b);
    auto* ae = load_records(kAssertEqualId, ctx,
                            {g.input({2, 3}), g.input({2, 3}), g.input({1})});
    const auto& p = ae->cast_final_safe<opr::AssertEqual>().param();
    EXPECT_TRUE(p.verbose);
    Bytes want;
    // Only the flag changes, from 0x40 to 1; the float and the three trailing bytes come back as
    // stored.
    want.pod(0.5f).u8(1).u8(7).u8(8).u8(9);
    EXPECT_EQ(want.b, record_bytes(p));

    // The whole record is one flag byte. 0xfe has a clear low bit and must still load as true,
    // unlike the flags of the older Cumsum record, where the low bit decides.
    RecordLoadContext lin(*g.graph, {0xfe});
    auto* ls = load_records(kLinspaceId, lin, {g.input({1}), g.input({1}), g.ints({3})});
    EXPECT_EQ(std::vector<uint8_t>{1},
              record_bytes(ls->cast_final_safe<opr::Linspace>().param()));
}

// Two inputs build the err var themselves; three take it as given.
TEST_F(UtilitySerializerTest, AssertEqualFormsByInputCount) {
    RecordGraph g;
    VarNode* expect = g.input({2, 3});
    VarNode* get = g.input({2, 3});
    RecordLoadContext two(*g.graph, record_bytes(assert_param()));
    // The loader gets two vars but the operator ends up with three, because the err var is made
    // while loading. The two given ones must keep their places as expect and get.
    auto* built = load_records(kAssertEqualId, two, {expect, get});
    auto& ae = built->cast_final_safe<opr::AssertEqual>();
    // An ASSERT, since the indexed reads that follow need the inputs to be there.
    ASSERT_EQ(3u, ae.input().size());
    EXPECT_EQ(expect, ae.input(0));
    EXPECT_EQ(get, ae.input(1));
    EXPECT_EQ(record_bytes(assert_param()), record_bytes(ae.param()));

    VarNode* err = g.input({1});
    RecordLoadContext three(*g.graph, record_bytes(assert_param()));
    auto* given = load_records(kAssertEqualId, three, {expect, get, err});
    // Compared by pointer, so an err var built anew by the loader would fail here even if it were
    // equal in shape.
    EXPECT_EQ(err, given->input(2));
}

// The record holds a bare enum number. That is enough for Int32 or Uint16, but a quantized dtype
// needs parameters that the number cannot carry, so it is refused with a message of its own.
// Numbers outside the enum, such as 14, get a different message, and the table keeps the two
// failures apart.
TEST_F(UtilitySerializerTest, AllocStoredDtypes) {
    struct Case {
        uint32_t stored;
        const char* error;  // nullptr: loads
    };
    const Case cases[] = {
            {static_cast<uint32_t>(dnn::DTypeEnum::Int32), nullptr},
            {static_cast<uint32_t>(dnn::DTypeEnum::Uint16), nullptr},
            {static_cast<uint32_t>(dnn::DTypeEnum::QuantizedS8),
             "cannot construct parameterized DType via DType::from_enum"},
            {static_cast<uint32_t>(dnn::DTypeEnum::Quantized8Asymm),
             "cannot construct parameterized DType via DType::from_enum"},
            {14, "bad DTypeEnum value"},
            {0xffffffffu, "bad DTypeEnum value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        RecordGraph g;
        RecordLoadContext ctx(*g.graph, record_bytes(c.stored));
        // Assigned inside the lambda, so it stays null when loading throws. It is used only after
        // the ASSERT on "<no error>".
        OperatorNodeBase* opr = nullptr;
        std::string err = error_of([&] { opr = load_records(kAllocId, ctx, {g.ints({2, 3})}); });
        if (!c.error) {
            ASSERT_EQ("<no error>", err);
            EXPECT_EQ(c.stored, static_cast<uint32_t>(opr->output(0)->dtype().enumv()));
        } else {
            EXPECT_NE(std::string::npos, err.find(c.error)) << err;
        }
    }
    // the same rule for Eye's dtype field
    RecordGraph g;
    opr::EyeParam eye;
    // Must give the same message as the quantized rows above, which shows that the number is
    // recognised as a dtype with parameters and not as an unknown value.
    eye.dtype = 100002;
    RecordLoadContext ctx(*g.graph, record_bytes(eye));
    EXPECT_NE(std::string::npos,
              error_of([&] { load_records(kEyeId, ctx, {g.ints({3})}); })
                      .find("cannot construct parameterized DType via DType::from_enum"));
}

// Models that store the compatibility id load into an ElemwiseMultiType of
// mode FUSE_MUL_ADD3_IXxF32xF32xI8; the record's own type has no operator,
// so its dumper refuses whatever it is handed.
TEST_F(UtilitySerializerTest, FuseMulAdd3I8CompatLoadsAsElemwiseMultiType) {
    // Builds the file by hand: dump the current operator, overwrite its id, then swap its
    // four-byte record for the one-byte empty record. The mode is no longer in the file after
    // that, so the mode seen after loading can only come from the loader.
    RecordGraph g;
    VarNodeArray inputs{g.input({4}, dt::Int16()), g.input({4}), g.input({4})};
    opr::ElemwiseMultiType::Param p;
    p.mode = opr::ElemwiseMultiType::Mode::FUSE_MUL_ADD3_IXxF32xF32xI8;
    VarNode* out = opr::ElemwiseMultiType::make(inputs, p, OprPlacementConfig("subject"));
    GraphDumpOptions opt;
    opt.var_name_level = 0;
    std::vector<uint8_t> bytes = dump({out}, opt);
    // the same file with the compatibility id and its empty record
    std::vector<uint8_t> emt_id = record_bytes(kElemwiseMultiTypeId);
    // Takes the first match, which is the id of the single ElemwiseMultiType operator in this
    // dump.
    auto at = std::search(bytes.begin(), bytes.end(), emt_id.begin(), emt_id.end());
    ASSERT_NE(bytes.end(), at);
    std::vector<uint8_t> compat_id = record_bytes(kFuseMulAdd3I8CompatId);
    // Both ids are eight bytes long, so this overwrites in place and moves nothing behind it.
    std::copy(compat_id.begin(), compat_id.end(), at);
    std::string why;
    // Confirms that the four bytes after the name really are the mode record before they are cut
    // out below. Without this the edit could remove something else and the load would fail for an
    // unclear reason.
    std::vector<uint8_t> rec = params_between_name_and_end(bytes, "subject", 4, &why);
    ASSERT_EQ(record_bytes(p), rec) << why;
    // A length byte followed by the text: 7 stands for the seven letters of "subject". Searching
    // for both together avoids a match inside a longer name.
    std::vector<uint8_t> name{7, 's', 'u', 'b', 'j', 'e', 'c', 't'};
    auto name_at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
    size_t rec_off = static_cast<size_t>(name_at - bytes.begin()) + name.size();
    // The record starts eight bytes past the match, behind the length byte and seven letters. Four
    // bytes go out and one comes in, so the file ends up three bytes shorter.
    bytes.erase(bytes.begin() + rec_off, bytes.begin() + rec_off + 4);
    bytes.insert(bytes.begin() + rec_off, 0);
    // the graph hash covers the id: the file is read as written, hash and all
    LoadResult r = load(bytes);
    ASSERT_EQ(1u, r.output_list.size());
    auto& loaded = r.output_list[0]->owner_opr()->cast_final_safe<opr::ElemwiseMultiType>();
    EXPECT_EQ(record_bytes(p), record_bytes(loaded.param()));
    EXPECT_EQ(3u, loaded.input().size());

    // dumping the loaded graph writes the current type and record
    std::vector<uint8_t> again = dump({r.output_list[0]}, opt);
    EXPECT_TRUE(contains(again, emt_id));
    EXPECT_FALSE(contains(again, compat_id));

    // The compatibility id keeps a registry entry with a type of its own. If it shared
    // ElemwiseMultiType's type info, the dumper's type test below would accept the operator and a
    // dump could write the old id again.
    const OprRegistry* reg = OprRegistry::find_by_id(kFuseMulAdd3I8CompatId);
    ASSERT_TRUE(reg && reg->type && reg->dumper);
    EXPECT_NE(opr::ElemwiseMultiType::typeinfo(), reg->type);
    RecordDumpContext dctx;
    EXPECT_TRUE(is_assertion_text(error_of([&] { reg->dumper(dctx, loaded); }),
                                  "T::typeinfo() == dyn_typeinfo()"));
    // The type test has to come before the first write, so a refused operator leaves no partial
    // record behind.
    EXPECT_TRUE(dctx.bytes.empty());
}

// The class a record names as built by its loader is accepted for that
// record only, and only that class: another record's type test is unchanged.
TEST_F(UtilitySerializerTest, LoadedClassIsAcceptedOnlyWhereNamed) {
    // Static because the registry entries point at these objects and outlive the test body. One
    // element per row gives each entry an address of its own, and none of them is the type info of
    // a real operator.
    static const TypeInfo types[3] = {TypeInfo{""}, TypeInfo{""}, TypeInfo{""}};
    // Makes a loader for one row. Either way it reads the ElemwiseMultiType param, since the
    // patched file still holds that four-byte record and the reader has to move past it. It then
    // builds either that operator or a NEGATE of the second input. multi_type is captured by value
    // because the loader lives on in the registry.
    auto read_then = [](bool multi_type) {
        return [multi_type](OprLoadContext& ctx, const VarNodeArray& inputs,
                            const OprPlacementConfig& config) {
            auto p = ctx.read_param<opr::ElemwiseMultiType::Param>();
            if (multi_type)
                return opr::ElemwiseMultiType::make(inputs, p, config)->owner_opr();
            opr::Elemwise::Param neg;
            neg.mode = opr::Elemwise::Mode::NEGATE;
            return opr::Elemwise::make({inputs.at(1)}, neg, config)->owner_opr();
        };
    };
    // loaded_type is what the registry entry claims and builds_multi_type is what its loader does.
    // Loading succeeds only where the two agree; a null claim permits no class besides the entry's
    // own type.
    struct Case {
        const char* what;
        uint64_t id;
        const TypeInfo* loaded_type;
        bool builds_multi_type;
        bool loads;
    };
    const Case cases[] = {
            {"names the class, builds another", 0x7e57000000000a01ULL,
             opr::ElemwiseMultiType::typeinfo(), false, false},
            {"names none, builds the compatibility class", 0x7e57000000000a02ULL, nullptr, true,
             false},
            {"names the class it builds", 0x7e57000000000a03ULL,
             opr::ElemwiseMultiType::typeinfo(), true, true},
    };
    // The index ties a row to its element in types, so the two arrays and this bound have to
    // change together.
    for (size_t i = 0; i < 3; ++i) {
        const Case& c = cases[i];
        if (OprRegistry::find_by_id(c.id))
            continue;  // repeated runs in one process
        OprRegistry r;
        r.type = &types[i];
        r.loaded_type = c.loaded_type;
        r.persist_type_id = c.id;
        // Does nothing, because these ids reach a file by patching and not by a dump.
        r.dumper = [](OprDumpContext&, OperatorNodeBase&) {};
        r.loader = read_then(c.builds_multi_type);
        OprRegistry::add(r);
    }
    RecordGraph g;
    VarNodeArray inputs{g.input({4}, dt::Int16()), g.input({4}), g.input({4})};
    opr::ElemwiseMultiType::Param p;
    p.mode = opr::ElemwiseMultiType::Mode::FUSE_MUL_ADD3_IXxF32xF32xI8;
    GraphDumpOptions opt;
    opt.var_name_level = 0;
    // Dumped once under the real id. Each row then patches its own copy, so one row's id cannot
    // affect the next.
    const std::vector<uint8_t> file = dump(
            {opr::ElemwiseMultiType::make(inputs, p, OprPlacementConfig("subject"))}, opt);
    const std::vector<uint8_t> emt_id = record_bytes(kElemwiseMultiTypeId);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = file;
        auto at = std::search(bytes.begin(), bytes.end(), emt_id.begin(), emt_id.end());
        ASSERT_NE(bytes.end(), at);
        std::vector<uint8_t> id = record_bytes(c.id);
        // Only the id is replaced. The record can stay as it is, since the test loaders read the
        // same param type as the real one.
        std::copy(id.begin(), id.end(), at);
        // The first row claims ElemwiseMultiType but gets an Elemwise, and the second gets an
        // ElemwiseMultiType without having claimed it. Both must fail in the type test, whose
        // message contains "got_type=".
        std::string err = load_error(bytes);
        if (c.loads)
            EXPECT_EQ("<no error>", err);
        else
            EXPECT_NE(std::string::npos, err.find("got_type=")) << err;
    }
    // of the records of this family only the compatibility one names a class
    for (uint64_t id :
         {kCopyId, kCumsumOldId, kArgmaxId, kArgminId, kArgsortId, kArgsortBwdId, kCondTakeId,
          kTopKId, kCumsumId, kElemwiseMultiTypeId, kUniformRNGId, kGaussianRNGId, kAllocId,
          kLinspaceId, kEyeId, kMarkDynamicId, kMarkNoBroadcastId, kIdentityId, kAssertEqualId,
          kPersistentOutputStorageId}) {
        const OprRegistry* reg = OprRegistry::find_by_id(id);
        ASSERT_TRUE(reg) << id;
        // A null loaded_type means that the loader must build the entry's own type. An operator
        // that starts naming another class has to be taken out of this list.
        EXPECT_EQ(nullptr, reg->loaded_type) << id;
    }
}

// Stored field values out of range: the graph built from the base record
// runs, and with the field changed it fails with an engine error when built
// or run, never a crash.
TEST_F(UtilitySerializerTest, StoredFieldsOutOfRangeFailWithEngineErrors) {
    // The field is changed by overwriting four bytes of a working record, so offset plus four must
    // not exceed the record's size. For Eye that is 4 + 4 = 8, exactly its end.
    struct Case {
        const char* what;
        uint64_t id;
        std::vector<uint8_t> record;
        size_t offset;  // of the 32-bit field changed
        std::vector<uint32_t> bad;
        std::function<VarNodeArray(RecordGraph&)> inputs;
    };
    opr::EyeParam eye;
    // The Argmax input has two dimensions, so axes 0 and 1 exist and the base record uses 1. The
    // value 2 is the first one past the end, and 0x80000000 read as an int32 is the lowest
    // negative number, which a check against the upper bound alone would let through.
    const Case cases[] = {
            {"Argmax axis", kArgmaxId, i32_bytes(1), 0, {2, 7, 0x80000000u},
             [](RecordGraph& g) { return VarNodeArray{g.input({2, 3})}; }},
            {"ElemwiseMultiType mode", kElemwiseMultiTypeId, i32_bytes(1), 0, {999, 0xffffffffu},
             [](RecordGraph& g) {
                 return VarNodeArray{g.input({4}, dt::Int16()), g.input({4}), g.input({4})};
             }},
            {"Eye dtype", kEyeId, record_bytes(eye), 4, {14, 100000, 0xffffffffu},
             [](RecordGraph& g) { return VarNodeArray{g.ints({3, 4})}; }},
            {"Alloc dtype", kAllocId, i32_bytes(0), 0, {99, 100003},
             [](RecordGraph& g) { return VarNodeArray{g.ints({3, 4})}; }},
    };
    // Builds a fresh graph on each call, so a failed attempt leaves nothing behind for the next.
    // Loading and running share one error_of because a bad value may be noticed at either point,
    // and the caller accepts both.
    auto build_and_run = [](const Case& c, const std::vector<uint8_t>& record, bool run) {
        return error_of([&] {
            RecordGraph g;
            VarNodeArray inputs = c.inputs(g);
            RecordLoadContext ctx(*g.graph, record);
            OperatorNodeBase* opr = load_records(c.id, ctx, inputs);
            if (run)
                run_outputs(*g.graph, {opr->output(0)});
        });
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Eye has no kernel here: its base record only builds
        bool runs = c.id != kEyeId;
        // The unchanged record has to pass first. Otherwise an error below could come from the
        // inputs or the setup and not from the changed field.
        EXPECT_EQ("<no error>", build_and_run(c, c.record, runs));
        for (uint32_t v : c.bad) {
            std::vector<uint8_t> bad = c.record;
            // Copies the bytes because a field inside a byte vector cannot safely be written
            // through a uint32_t pointer.
            std::memcpy(bad.data() + c.offset, &v, sizeof(v));
            EXPECT_NE("<no error>", build_and_run(c, bad, true)) << v;
        }
    }
}

// Mutated record bytes of every fixture and of dumps of the types built
// here load or fail with an engine error; nothing else escapes.
TEST_F(UtilitySerializerTest, MutatedRecordsFailCleanly) {
    // The fixtures are joined by fresh dumps of Eye and Alloc. Each file must contain an operator
    // named "subject", since the mutations are placed by that name.
    std::vector<std::vector<uint8_t>> files;
    for (const auto& f : utility_fixtures::fixtures())
        files.push_back(f.file);
    {
        RecordGraph g;
        GraphDumpOptions opt;
        opt.var_name_level = 0;
        opr::EyeParam eye;
        files.push_back(dump({opr::Eye::make(g.ints({3, 4}), eye, OprPlacementConfig("subject"))},
                             opt));
    }
    {
        RecordGraph g;
        GraphDumpOptions opt;
        opt.var_name_level = 0;
        files.push_back(dump({opr::Alloc::make(g.ints({2, 3}), dt::Int32(),
                                               OprPlacementConfig("subject"))},
                             opt));
    }
    const std::vector<uint8_t> name{7, 's', 'u', 'b', 'j', 'e', 'c', 't'};
    // A fixed seed repeats the same mutations on each run of a build, so a failure can be
    // reproduced.
    std::mt19937_64 rng(20261219);
    size_t loaded = 0, failed = 0;
    for (const auto& file : files) {
        auto at = std::search(file.begin(), file.end(), name.begin(), name.end());
        ASSERT_NE(file.end(), at);
        size_t begin = static_cast<size_t>(at - file.begin()) + name.size();
        // The window covers up to 24 bytes after the name. The largest record in these tests is 16
        // bytes, so the fields that follow a record get hit as well. Near the end of a file the
        // window shrinks to what is left; at least one byte must remain, as span is used as a
        // divisor below.
        size_t span = std::min<size_t>(24, file.size() - begin);
        for (int k = 0; k < 40; ++k) {
            std::vector<uint8_t> m = file;
            // Changes one to three bytes. The same position can be drawn twice and a byte can be
            // replaced by its own value, so a mutated file may equal the original and load
            // normally.
            for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n)
                m[begin + rng() % span] = static_cast<uint8_t>(rng());
            // Either result is fine for a single file, because a changed byte may still be a valid
            // value. What the test rules out is a third outcome that gets past load_error.
            if (load_error(m) == "<no error>")
                ++loaded;
            else
                ++failed;
        }
    }
    // Without a single failure the mutations would not be reaching anything the loader checks, and
    // the test would prove nothing.
    EXPECT_GT(failed, 0u);
    EXPECT_EQ(files.size() * 40, loaded + failed);
}

// Files whose records the Python writer wrote: the unbuilt types load up to
// their make and fail there, the refused input counts fail with their
// assertions, and the compatibility form loads.
TEST_F(UtilitySerializerTest, PythonWrittenRecords) {
    for (const auto& f : utility_fixtures::fixtures()) {
        SCOPED_TRACE(f.name);
        // A fixture with an error text must fail with a message containing it; a null error means
        // that the file has to load.
        if (f.error) {
            std::string err = load_error(f.file);
            EXPECT_NE(std::string::npos, err.find(f.error)) << err;
            continue;
        }
        LoadResult r = load(f.file);
        ASSERT_EQ(1u, r.output_list.size());
        // Fixtures that load are all expected to be the compatibility form. One that loads as
        // another operator would fail this cast and needs a branch of its own.
        auto& emt = r.output_list[0]->owner_opr()->cast_final_safe<opr::ElemwiseMultiType>();
        EXPECT_EQ(opr::ElemwiseMultiType::Mode::FUSE_MUL_ADD3_IXxF32xF32xI8, emt.param().mode);
        EXPECT_EQ("subject", emt.name());
    }
}

}  // namespace
}  // namespace test
}  // namespace engine
