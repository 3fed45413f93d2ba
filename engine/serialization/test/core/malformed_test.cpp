// Malformed model files are refused with their texts, never crash: every
// truncation of valid files, broken references, unknown ids and the size
// cases. Run under ASan+UBSan on CI.
#include <gtest/gtest.h>

#include <functional>

#include "support/model_support.h"

namespace engine {
namespace test {
namespace {

using namespace serialization;
namespace ff = file_format;

class MalformedTest : public ::testing::Test {
protected:
    void SetUp() override { init_serialization(); }
};

// Replaces operator i of the hand model.
std::function<void(HandModel&)> opr(size_t i, Bytes b) {
    // The lambda copies i and b because it is called after the temporary Bytes is gone. oprs[i] is
    // not range-checked, so i must name an operator the model already has.
    return [i, b](HandModel& m) { m.oprs[i] = b; };
}

// The head byte is just the dictionary index, which means no inputs. The record closes with 0x65,
// the end byte the loader demands, so that a refusal comes from the tensor bytes and not from the
// ending.
Bytes tensor_opr(uint64_t type_code, Bytes tensor) {
    Bytes b;
    b.u8(static_cast<uint8_t>(type_code));
    if (type_code == 0)
        b.u8(1).u8(1).u8(1);
    b.raw(tensor.b);
    return b.u8(0x65);
}

TEST_F(MalformedTest, EveryTruncationOfValidFilesFails) {
    CompNode cn = CompNode::load("cpu0");
    SampleGraph s = make_sample_graph(cn, cn);
    GraphDumpOptions all;
    // These options add names, priorities and output names to the second file, so that cuts fall
    // inside the optional parts too.
    all.var_name_level = 2;
    all.store_opr_priority = true;
    all.extra_output_names = {{"o", s.outputs[0]}};
    HandModel hand;
    const std::vector<std::vector<uint8_t>> files = {dump(s.outputs), dump(s.outputs, all),
                                                     hand.bytes()};
    for (const auto& full : files) {
        for (FileKind kind : kAllFileKinds) {
            // Lengths run from 0, the empty file, to one byte short of the whole. The full file
            // must then load, which shows that the cut alone caused the failures.
            for (size_t n = 0; n < full.size(); ++n) {
                std::vector<uint8_t> cut(full.begin(), full.begin() + n);
                std::string err = load_error(cut, kind);
                ASSERT_NE("<no error>", err) << file_kind_name(kind) << " length " << n;
            }
            EXPECT_EQ("<no error>", load_error(full, kind));
        }
    }
}

TEST_F(MalformedTest, Table) {
    // 2^40 elements of 4 bytes make 2^42 = 4398046511104 bytes, which can be computed but is more
    // than the file holds. 2^40 * 2^40 = 2^80 does not fit in 64 bits, so that row fails on the
    // element count itself.
    const uint64_t kBig = uint64_t(1) << 40;
    // Each row is one edit of a model that otherwise loads. If expr is set, the error must be that
    // assertion; if not, text has to occur in it, and with both empty any failure will do.
    // Operator 3 sees three vars, and distance d names var 3 - d: distance 4 gives -1, which wraps
    // to 18446744073709551615 in the message.
    struct Case {
        const char* name;
        std::function<void(HandModel&)> change;
        std::string expr;  // assertion text, or empty for an engine error
        std::string text;  // the error's (extra) message, or a part of it
    } cases[] = {
            {"bad magic", [](HandModel& m) { m.dict.clear(); }, "", ""},  // placeholder, below
            {"feature bit 7", [](HandModel& m) { m.feature = 0x80; }, "!f.rev0",
             "unsupported feature"},
            {"graph hash 0", [](HandModel& m) { m.hash = 0; }, "m_graph_hash",
             "invalid graph hash; maybe error occurred during graph dump"},
            {"dictionary entry missing", [](HandModel& m) { m.dict.resize(2); }, "",
             "type id index out of range: idx=2 size=2"},
            {"dictionary index past the end", opr(3, Bytes().u8(0x46).varint(9)), "",
             "type id index out of range: idx=9 size=3"},
            {"dictionary index past 64 bits",
             opr(3, Bytes().u8(0x46).raw(std::string(10, '\xff')).u8(0x01)), "",
             "varint in model file exceeds 64 bits"},
            {"unknown type id", opr(3, Bytes().u8(0x07).u64(12345).u8(0x65)), "",
             "failed to find opr with type 12345, use python env config.dump_registered_oprs() "
             "to get a dict that maps from opr id to opr name"},
            // var n - 0 is var n, one past the last
            {"input distance 0", opr(3, HandModel::elemwise_add(0, 1)), "",
             "invalid vector at(): idx=3 size=3"},
            {"input distance beyond the vars", opr(3, HandModel::elemwise_add(1, 4)), "",
             "invalid vector at(): idx=18446744073709551615 size=3"},
            {"comp-node table index", opr(3, Bytes().u8(0x4a).varint(1).varint(3).u8(2 | 5 << 2)),
             "", "invalid vector at(): idx=5 size=1"},
            {"tensor comp-node index",
             opr(1, tensor_opr(1, Bytes().u8(0x02).u8(0x85).varint(1).u32(0))), "",
             "invalid vector at(): idx=5 size=1"},
            {"tensor on table entry 0 of an empty table",
             [](HandModel& m) {
                 // This has to be operator 0, since later records find the first one's comp node
                 // already in the table. Flag byte 0x06 picks entry 0 without an index byte.
                 m.oprs[0] = tensor_opr(1, Bytes().u8(0x06).varint(1).u32(0));
             },
             "", "invalid vector at(): idx=0 size=0"},
            {"output var index", [](HandModel& m) { m.outputs = Bytes().varint(1).varint(4).varint(0); },
             "", "invalid vector at(): idx=4 size=4"},
            {"end byte", [](HandModel& m) { m.oprs[3].b.back() = 0x66; }, "", "corrupted model"},
            {"shared count 2^63", [](HandModel& m) { m.shared_count = uint64_t(1) << 63; },
             "m_cur_shared_tensor_idx == m_loader->m_shared_tensor_map.size()", ""},
            {"more shared records than counted", [](HandModel& m) { m.shared_count = 0; }, "",
             "model file holds more shared tensor records than the 0 its header counts"},
            {"shared record without value",
             opr(1, tensor_opr(1, Bytes().u8(0x04).varint(3))), "meta.has_value", ""},
            {"65-bit operator count",
             [](HandModel& m) {
                 // Ten bytes of 7 bits each: the first nine fill bits 0 to 62, which leaves room
                 // for one bit of the tenth, but 0x7f sets seven.
                 m.opr_count = Bytes().u8(0x82).raw(std::string(8, '\xff')).u8(0x7f);
             },
             "", "varint in model file exceeds 64 bits"},
            {"element count overflows",
             opr(1, tensor_opr(1, Bytes().u8(0x0e).varint(kBig).varint(kBig))), "",
             "element count overflows"},
            {"byte span overflows",
             opr(1, tensor_opr(1, Bytes().u8(0x06).varint(uint64_t(1) << 62))), "", ""},
            {"value beyond the file", opr(1, tensor_opr(1, Bytes().u8(0x06).varint(kBig))), "",
             "tensor value of 4398046511104 bytes exceeds the"},
            {"string beyond the file",
             [](HandModel& m) {
                 // With this feature a name follows the head byte of an operator record, so the
                 // varint is read as its length: 1000 bytes promised, one written.
                 m.feature = ff::kFeatureHasOprNames;
                 m.oprs[0] = Bytes().u8(0x00).varint(1000).raw("x");
             },
             "", "string of 1000 bytes exceeds the"},
            {"string too long",
             [](HandModel& m) {
                 m.feature = ff::kFeatureHasOprNames;
                 // 1048577 is 1024 * 1024 + 1, the first length above the limit. No name bytes
                 // follow, so the limit must be tested before the length is compared with the rest
                 // of the file.
                 m.oprs[0] = Bytes().u8(0x00).varint(1048577);
             },
             "len <= 1024 * 1024", "string too long: length=1048577"},
            {"ndim above 7",
             opr(1, tensor_opr(1, Bytes().u8(0x1e).varint(8))), "",
             "tensor record has 8 dimensions; at most 7 are supported"},
            {"ndim 0", opr(1, tensor_opr(1, Bytes().u8(0x1e).varint(0))), "",
             "tensor record has no dimensions"},
            {"unknown dtype enum",
             opr(1, tensor_opr(1, Bytes().u8(0xe6).varint(50).varint(1).u32(0))), "", ""},
            {"dtype enum past 32 bits",
             opr(1, tensor_opr(1, Bytes().u8(0xe6).varint(uint64_t(1) << 32))), "",
             "dtype enum out of range in model file: 4294967296"},
            {"constant without value",
             [](HandModel& m) {
                 // The only shared record is replaced below, so the header's count drops to 0 with
                 // it. The new dictionary entry gets index 3, the type code passed to tensor_opr.
                 m.shared_count = 0;
                 m.dict.push_back(kImmutableId);
                 // Flag byte 0x04 lacks the value bit 0x02. The missing value must be reported
                 // before the 2^40 elements matter.
                 m.oprs[1] = tensor_opr(3, Bytes().u8(0x04).varint(uint64_t(1) << 40));
             },
             "", "ImmutableTensor in model file has no value"},
            {"holder count block beyond the file",
             [](HandModel& m) {
                 m.dict.push_back(kMultipleId);
                 // A holder's tensor count comes as a sized buffer: a u32 length, then that many
                 // bytes. Here only a huge length is given.
                 m.oprs[1] = Bytes().u8(0x03).u32(0xffffffffu);
             },
             "", "sized buffer of 4294967295 bytes exceeds the"},
            {"holder count block of 3 bytes",
             [](HandModel& m) {
                 m.dict.push_back(kMultipleId);
                 m.oprs[1] = Bytes().u8(0x03).u32(3).u8(1).u8(0).u8(0);
             },
             "t.size() == sizeof(nr)", ""},
            {"holder with no tensor",
             [](HandModel& m) {
                 m.dict.push_back(kMultipleId);
                 m.oprs[1] = Bytes().u8(0x03).u32(4).u32(0);
             },
             "", "MultipleDeviceTensorHolder in model file holds no tensor"},
            {"holder count beyond its records",
             [](HandModel& m) {
                 m.dict.push_back(kMultipleId);
                 Bytes b;
                 // The 4-byte block is well formed but claims 0x7fffffff tensors with one record
                 // behind it. The header's count of 1 stops the load, not the end of the file.
                 b.u8(0x03).u32(4).u32(0x7fffffff).u8(0x06).varint(1).u32(0);
                 m.oprs[1] = b;
             },
             "", "model file holds more shared tensor records than the 1 its header counts"},
            {"output name of no output",
             [](HandModel& m) {
                 m.feature = ff::kFeatureHasOutputNames;
                 // Names refer to outputs by var id. The model's outputs are 7 and 8, so 99
                 // matches none.
                 m.tail = Bytes().varint(1).str("ghost").varint(99);
             },
             "", "output name ghost refers to output id 99, which is not an output of the model"},
            {"input on a source operator",
             opr(2, Bytes().u8(0x20).varint(1).u8(1).u8(1).u8(1)), "inputs.empty()", ""},
            {"Elemwise of the wrong arity", opr(3, Bytes().u8(0x22).varint(1).u32(16).u8(0x65)),
             "", "expects 2 inputs; got 1 actually"},
            {"bad locator text",
             [](HandModel& m) {
                 Bytes b;
                 // A host input whose four-character locator text does not parse; the row asks
                 // only for some failure.
                 b.u8(0x00).u8(1).u8(1).u8(1).u8(0x03).str("a").u8(4).raw("zz:q").varint(3);
                 m.oprs[0] = b;
             },
             "", ""},
    };
    for (const Case& c : cases) {
        HandModel m;
        if (std::string(c.name) == "bad magic") {
            std::vector<uint8_t> b = m.bytes();
            // Patched in the finished bytes, not through change(): the seventh byte goes from 0x31
            // to 0x30, the last byte of the magic in the message.
            b[6] ^= 1;
            for (FileKind kind : kAllFileKinds)
                EXPECT_EQ(0u, load_error(b, kind).find("magic check failed: expect 56594e47524631, "
                                                       "get 56594e47524630"))
                        << c.name;
            continue;
        }
        c.change(m);
        std::vector<uint8_t> b = m.bytes();
        for (FileKind kind : kAllFileKinds) {
            SCOPED_TRACE(std::string(c.name) + " / " + file_kind_name(kind));
            std::string err = load_error(b, kind);
            // Streams must fail as well; only the wording of their size errors is excused below.
            ASSERT_NE("<no error>", err);
            // a file of unknown size finds its end only when it reads there
            if (kind == FileKind::STREAM && c.text.find("exceeds the") != std::string::npos)
                continue;
            if (!c.expr.empty())
                EXPECT_TRUE(is_assertion_text(err, c.expr, c.text)) << err;
            else
                EXPECT_NE(std::string::npos, err.find(c.text)) << err;
        }
    }
}

}  // namespace
}  // namespace test
}  // namespace engine
