// Parameter records of the image operators and of one-hot and remap
// indexing: each type that can be built here survives a dump and a load with
// its records byte for byte; the types whose make fails here read exactly
// their records and then fail in the make; input counts, tags and stored
// field values out of range.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "opr/imgproc.h"
#include "opr/indexing.h"
#include "opr/io.h"
#include "serialization/shallow_copy.h"
#include "support/model_support.h"
#include "support/record_support.h"

namespace engine {
namespace test {
namespace {

using namespace serialization;
using dnn::TensorShape;
namespace dt = dnn::dtype;

// The registry keys that the tests pass to load_records and OprRegistry::find_by_id. They are
// written out as literals, so an id that changes where a type is registered makes these tests fail
// instead of following the change unnoticed.
constexpr uint64_t kWarpPerspectiveId = 0xdf0af09d7156a836ULL;
constexpr uint64_t kWarpPerspectiveBwdDataId = 0xf9ce240493de4c1cULL;
constexpr uint64_t kWarpPerspectiveBwdMatId = 0x6b5d4eda94a03330ULL;
constexpr uint64_t kRotateId = 0x00ae601c1a17e232ULL;
constexpr uint64_t kCvtColorId = 0x42cb97def3264bccULL;
constexpr uint64_t kGaussianBlurId = 0x6bfc366c9104534fULL;
constexpr uint64_t kResizeBwdId = 0x2c3edb2221a0f1d8ULL;
constexpr uint64_t kRemapId = 0xf07e0a067dc3566aULL;
constexpr uint64_t kRemapBwdDataId = 0x880b512ed168da4aULL;
constexpr uint64_t kRemapBwdMatId = 0x0324582788da45a5ULL;
constexpr uint64_t kWarpAffineId = 0x3ab2f06ecc1e6bb0ULL;
constexpr uint64_t kResizeId = 0x3b163f5f973af069ULL;
constexpr uint64_t kDctChannelSelectId = 0xe4542c80f9f0c4b3ULL;
constexpr uint64_t kOneHotId = 0x16738e745961099dULL;
constexpr uint64_t kIndexingRemapId = 0x03f74b803f56b0e5ULL;
constexpr uint64_t kIndexingRemapBwdId = 0x7a7d85c9c9fe0c1eULL;
constexpr uint64_t kSetOneHotId = 0x64df3855d66e8cefULL;

using WPParam = opr::WarpPerspective::Param;

// gtest builds a new fixture and calls SetUp before each test, so init_serialization may run many
// times in one process and must tolerate repeated calls. The registry lookups below depend on it
// having run.
class ImgprocSerializerTest : public ::testing::Test {
protected:
    void SetUp() override { init_serialization(); }
};

// Sets all four fields of the 16-byte record, which lie in the order imode, bmode, format,
// border_value at offsets 0, 4, 8 and 12. Only the format varies between callers, as it has to
// match the layout of the image they pass.
WPParam wp_param(WPParam::Format format) {
    WPParam p;
    p.imode = WPParam::InterpolationMode::CUBIC;
    p.bmode = WPParam::BorderMode::CONSTANT;
    p.format = format;
    p.border_value = 2.5f;
    return p;
}

// This record is also 16 bytes, but its border value comes before the format: imode is at 0,
// border mode at 4, border value at 8 and format at 12. Offsets for WarpPerspective therefore do
// not carry over to it.
opr::WarpAffine::Param affine_param() {
    opr::WarpAffine::Param p;
    p.imode = opr::WarpAffine::Param::InterpolationMode::NEAREST;
    p.border_mode = opr::WarpAffine::Param::BorderMode::CONSTANT;
    p.border_value = 1.5f;
    p.format = opr::WarpAffine::Param::Format::NCHW;
    return p;
}

// An 8-byte record with imode at offset 0 and format at 4. ResizeBackward stores the same record,
// so its case below takes its bytes from here too.
opr::Resize::Param resize_param() {
    opr::Resize::Param p;
    p.imode = opr::Resize::Param::InterpolationMode::NEAREST;
    p.format = opr::Resize::Param::Format::NHWC;
    return p;
}

// Returns a function that casts an operator to T and serialises its param. The original, the
// loaded and the copied operator all go through the same function, so a difference in the bytes
// means a difference in the params. T must be the concrete class of the operator.
template <class T>
std::function<std::vector<uint8_t>(OperatorNodeBase&)> records_of() {
    return [](OperatorNodeBase& o) { return record_bytes(o.cast_final_safe<T>().param()); };
}

// One operator type for the round trip. The build function has to pass on the config it is given,
// because the test finds the record in the dump through the operator name set there.
struct RoundTripCase {
    const char* what;
    // A literal rather than a sizeof, so a record that grows or shrinks fails the test even when
    // dump and load still agree with each other.
    size_t record_size;
    std::function<VarNode*(RecordGraph&, const OprPlacementConfig&)> build;
    std::function<std::vector<uint8_t>(OperatorNodeBase&)> records;
    // Counts every input var, including the output size: Resize has 2, the image and the size.
    size_t nr_input;
};

TEST_F(ImgprocSerializerTest, RecordsRoundTripByteForByte) {
    const RoundTripCase cases[] = {
            {"WarpPerspective without mat_idx", 16,
             [](RecordGraph& g, const OprPlacementConfig& c) {
                 // An NHWC image of 5x6 with 3 channels, one 3x3 matrix and the output size 4x4,
                 // which makes three inputs.
                 return opr::WarpPerspective::make(g.input({1, 5, 6, 3}), g.input({1, 3, 3}),
                                                   g.ints({4, 4}),
                                                   wp_param(WPParam::Format::NHWC), c);
             },
             records_of<opr::WarpPerspective>(), 3},
            {"WarpPerspective with mat_idx", 16,
             [](RecordGraph& g, const OprPlacementConfig& c) {
                 // The index input {0, 1, 1} pairs the three matrices with images 0, 1 and 1 of a
                 // batch of two. It sits between the matrix and the output size and raises the
                 // input count to 4 while the record stays at 16 bytes.
                 return opr::WarpPerspective::make(
                         g.input({2, 3, 5, 6}), g.input({3, 3, 3}), g.ints({0, 1, 1}),
                         g.ints({4, 4}), wp_param(WPParam::Format::NCHW), c);
             },
             records_of<opr::WarpPerspective>(), 4},
            {"Rotate", 1,
             [](RecordGraph& g, const OprPlacementConfig& c) {
                 // The default is clockwise, as the tagged dump in DumpersTestTheOperatorType
                 // shows with its byte 1. Setting false means a loader that ignored the stored
                 // byte would be noticed.
                 dnn::param::Rotate p;
                 p.clockwise = false;
                 return opr::Rotate::make(g.input({1, 4, 5, 3}, dt::Uint8()), p, c);
             },
             records_of<opr::Rotate>(), 1},
            {"CvtColor", 4,
             [](RecordGraph& g, const OprPlacementConfig& c) {
                 // A mode other than 0 keeps the expected record distinct from four zero bytes.
                 dnn::param::CvtColor p;
                 p.mode = 1;
                 return opr::CvtColor::make(g.input({1, 4, 4, 3}, dt::Uint8()), p, c);
             },
             records_of<opr::CvtColor>(), 1},
            {"WarpAffine", 16,
             [](RecordGraph& g, const OprPlacementConfig& c) {
                 return opr::WarpAffine::make(g.input({1, 3, 5, 6}), g.input({1, 2, 3}),
                                              g.ints({4, 4}), affine_param(), c);
             },
             records_of<opr::WarpAffine>(), 3},
            {"Resize", 8,
             [](RecordGraph& g, const OprPlacementConfig& c) {
                 return opr::Resize::make(g.input({1, 5, 6, 3}), g.ints({4, 4}), resize_param(),
                                          c);
             },
             records_of<opr::Resize>(), 2},
            {"IndexingOneHot", 4,
             [](RecordGraph& g, const OprPlacementConfig& c) {
                 // With axis 1 the index has the source shape without that axis: a {2, 3} source
                 // takes a {2} index.
                 opr::IndexingOneHot::Param p;
                 p.axis = 1;
                 return opr::IndexingOneHot::make(g.input({2, 3}), g.input({2}, dt::Int32()), p,
                                                  c);
             },
             records_of<opr::IndexingOneHot>(), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordGraph g;
        // The name "subject" is the marker that the byte searches below look for in the dump.
        VarNode* out = c.build(g, OprPlacementConfig("subject"));
        OperatorNodeBase* orig = out->owner_opr();
        std::vector<uint8_t> want = c.records(*orig);
        // Fatal on mismatch, because the searches and the truncation loop below all use
        // record_size to find the record.
        ASSERT_EQ(c.record_size, want.size());
        GraphDumpOptions opt;
        opt.var_name_level = 0;
        std::vector<uint8_t> bytes = dump({out}, opt);
        std::string why;
        // Compares the bytes in the file itself and not just the reloaded values, so a dumper and
        // a loader that are wrong in the same way cannot cancel out. On failure why carries the
        // helper's explanation.
        EXPECT_EQ(want, params_between_name_and_end(bytes, "subject", c.record_size, &why))
                << why;
        // a file that ends inside the records fails to load
        const auto records = records_after_name(bytes, "subject", c.record_size);
        // Each cut keeps the first cut bytes of the file. Both ends of the range are tried, so a
        // span of 4 bytes gives five truncated files, and each has to be refused by the load.
        for (size_t cut = records.first; cut <= records.second; ++cut)
            EXPECT_NE("<no error>", load_error(std::vector<uint8_t>(
                                            bytes.begin(), bytes.begin() + cut)))
                    << cut;
        LoadResult r = load(bytes);
        // Fatal, since the next line takes the first output without a further check.
        ASSERT_EQ(1u, r.output_list.size());
        OperatorNodeBase* loaded = r.output_list[0]->owner_opr();
        EXPECT_EQ(orig->dyn_typeinfo(), loaded->dyn_typeinfo());
        EXPECT_EQ("subject", loaded->name());
        EXPECT_EQ(c.nr_input, loaded->input().size());
        EXPECT_EQ(want, c.records(*loaded));

        // again through the memory copy, onto the inputs of another graph
        RecordGraph other;
        // Builds the same operator in a second graph only to obtain inputs of matching count,
        // shape and type. The twin operator itself is not looked at again.
        VarNodeArray inputs = c.build(other, OprPlacementConfig("twin"))->owner_opr()->input();
        // The copy gets its params from orig but its inputs and name from the arguments, so it has
        // to end up in the graph that owns those inputs, not in the graph of orig.
        OperatorNodeBase* copy =
                copy_via_memory(ShallowCopyEnv(), *orig, inputs, OprPlacementConfig("copied"));
        EXPECT_EQ(other.graph.get(), copy->owner_graph());
        EXPECT_EQ(orig->dyn_typeinfo(), copy->dyn_typeinfo());
        // Compares the var pointers: the copy must be attached to exactly these vars, in this
        // order.
        EXPECT_EQ(inputs, copy->input());
        EXPECT_EQ(want, c.records(*copy));
    }
}

// A type whose record can be read here but whose operator cannot be made. The inputs must have a
// count the loader accepts, or the load would stop at the count check before reaching the make.
struct MakeFailsCase {
    const char* what;
    uint64_t id;
    std::vector<uint8_t> record;
    std::function<VarNodeArray(RecordGraph&)> inputs;
    const char* kind;  // the library kind the make refuses
};

// Gives the bytes 1, 2, 3 and so on up to n, so that no two neighbours are equal; past 255 the
// values wrap to 0. GaussianBlur uses it for its 20 bytes, filled without going through a param
// struct.
std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i + 1);
    return b;
}

// Two checks work together for each case: the error text shows that the load got as far as the
// make of the right kind, and the consumed count shows that the whole record was read by then.
TEST_F(ImgprocSerializerTest, UnbuiltTypesReadTheirRecordsThenFailInMake) {
    auto wp = record_bytes(wp_param(WPParam::Format::NCHW));
    opr::Remap::Param remap;
    remap.imode = opr::Remap::Param::InterpolationMode::NEAREST;
    remap.format = opr::Remap::Param::Format::NHWC;
    remap.scalar = 3.f;
    opr::DctChannelSelectParam dct;
    dct.format = opr::DctChannelSelectParam::Format::NCHW4;
    dct.dct_block_size = 4;
    opr::IndexingOneHot::Param axis1;
    axis1.axis = 1;
    const MakeFailsCase cases[] = {
            {"WarpPerspectiveBackwardData, 3 inputs", kWarpPerspectiveBwdDataId, wp,
             [](RecordGraph& g) {
                 // The matrix comes first here, then the 4x4 array with the shape of the warp
                 // output, then the 5x6 image. The backward for the matrix below starts with the
                 // image instead.
                 return VarNodeArray{g.input({1, 3, 3}), g.input({1, 3, 4, 4}),
                                     g.input({1, 3, 5, 6})};
             },
             "WarpPerspectiveBackwardData"},
            {"WarpPerspectiveBackwardData, 4 inputs", kWarpPerspectiveBwdDataId, wp,
             [](RecordGraph& g) {
                 // With an index, both matrices use image 0, so the 4x4 array has a batch of 2
                 // while the image keeps a batch of 1. The index follows directly after the
                 // matrix.
                 return VarNodeArray{g.input({2, 3, 3}), g.ints({0, 0}), g.input({2, 3, 4, 4}),
                                     g.input({1, 3, 5, 6})};
             },
             "WarpPerspectiveBackwardData"},
            {"WarpPerspectiveBackwardMat, 3 inputs", kWarpPerspectiveBwdMatId, wp,
             [](RecordGraph& g) {
                 // Order for the matrix gradient: image, matrix, then the 4x4 array. In the
                 // four-input form the index again comes right after the matrix, which makes it
                 // the third input.
                 return VarNodeArray{g.input({1, 3, 5, 6}), g.input({1, 3, 3}),
                                     g.input({1, 3, 4, 4})};
             },
             "WarpPerspectiveBackwardMat"},
            {"WarpPerspectiveBackwardMat, 4 inputs", kWarpPerspectiveBwdMatId, wp,
             [](RecordGraph& g) {
                 return VarNodeArray{g.input({1, 3, 5, 6}), g.input({2, 3, 3}), g.ints({0, 0}),
                                     g.input({2, 3, 4, 4})};
             },
             "WarpPerspectiveBackwardMat"},
            {"GaussianBlur", kGaussianBlurId, counting(20),
             [](RecordGraph& g) { return VarNodeArray{g.input({1, 5, 6, 3})}; }, "GaussianBlur"},
            {"ResizeBackward", kResizeBwdId, record_bytes(resize_param()),
             [](RecordGraph& g) {
                 return VarNodeArray{g.input({1, 4, 4, 3}), g.input({1, 5, 6, 3})};
             },
             "ResizeBackward"},
            {"Remap", kRemapId, record_bytes(remap),
             [](RecordGraph& g) {
                 // The map holds two numbers for each pixel of a 4x4 output, hence its last
                 // dimension of 2.
                 return VarNodeArray{g.input({1, 5, 6, 3}), g.input({1, 4, 4, 2})};
             },
             "Remap"},
            {"RemapBackwardData", kRemapBwdDataId, record_bytes(remap),
             [](RecordGraph& g) {
                 return VarNodeArray{g.input({1, 4, 4, 2}), g.input({1, 4, 4, 3}),
                                     g.input({1, 5, 6, 3})};
             },
             "RemapBackwardData"},
            {"RemapBackwardMat", kRemapBwdMatId, record_bytes(remap),
             [](RecordGraph& g) {
                 return VarNodeArray{g.input({1, 5, 6, 3}), g.input({1, 4, 4, 2}),
                                     g.input({1, 4, 4, 3})};
             },
             "RemapBackwardMat"},
            {"DctChannelSelect, 1 input", kDctChannelSelectId, record_bytes(dct),
             [](RecordGraph& g) { return VarNodeArray{g.input({1, 4, 8, 8}, dt::Uint8())}; },
             "DctChannelSelect"},
            {"DctChannelSelect, 3 inputs", kDctChannelSelectId, record_bytes(dct),
             [](RecordGraph& g) {
                 // The pair {0, 4} spans the four entries of the last input. The largest entry,
                 // 15, is the last index of a 4x4 block, matching the dct_block_size of 4 set
                 // above.
                 return VarNodeArray{g.input({1, 1, 8, 8}, dt::Uint8()), g.ints({0, 4}),
                                     g.ints({0, 1, 2, 15})};
             },
             "DctChannelSelect"},
            {"IndexingSetOneHot", kSetOneHotId, record_bytes(axis1),
             [](RecordGraph& g) {
                 // The third input keeps axis 1 with length 1, so {2, 1} supplies one value for
                 // each of the two rows of the {2, 3} data.
                 return VarNodeArray{g.input({2, 3}), g.input({2}, dt::Int32()),
                                     g.input({2, 1})};
             },
             "IndexingSetOneHot"},
            {"IndexingRemap", kIndexingRemapId, {1},
             [](RecordGraph& g) {
                 // Each of the two rows of the map holds two coordinates into the {3, 4} source,
                 // so the result has shape {2}. That is the shape of the first input in the
                 // backward case below.
                 return VarNodeArray{g.input({3, 4}), g.input({2, 2}, dt::Int32())};
             },
             "IndexingRemap"},
            {"IndexingRemapBackward", kIndexingRemapBwdId, {1},
             [](RecordGraph& g) {
                 return VarNodeArray{g.input({2}), g.input({2, 2}, dt::Int32()),
                                     g.input({3, 4})};
             },
             "IndexingRemapBackward"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordGraph g;
        VarNodeArray inputs = c.inputs(g);
        // No tag flag is passed, so the context holds the bare record and nothing before it.
        RecordLoadContext ctx(*g.graph, c.record);
        std::string err = error_of([&] { load_records(c.id, ctx, inputs); });
        EXPECT_NE(std::string::npos,
                  err.find(std::string("operator ") + c.kind + " is not built for handle type"))
                << err;
        // The count is still readable after the throw. A smaller number would mean the make was
        // reached with fields unread, a larger one that the loader ran past its record.
        EXPECT_EQ(c.record.size(), ctx.consumed());
    }
}

// A wrong input count for one type, with the assertion it has to trigger and the number of bytes
// read before that.
struct CountCase {
    const char* what;
    uint64_t id;
    size_t record_size;
    size_t nr_input;
    const char* assertion;
    size_t consumed;  // the choosing types read their record first
};

TEST_F(ImgprocSerializerTest, InputCounts) {
    // WarpPerspective and its two backward types take 3 or 4 inputs, and DctChannelSelect takes 3
    // or 1. Any other count ends in the check of the last alternative, so even 2 inputs to
    // WarpPerspective report "inputs.size() == 4". The remaining types have one fixed arity,
    // checked before a byte is read, hence their 0.
    const CountCase cases[] = {
            {"WarpPerspective, 5 inputs", kWarpPerspectiveId, 16, 5, "inputs.size() == 4", 16},
            {"WarpPerspective, 2 inputs", kWarpPerspectiveId, 16, 2, "inputs.size() == 4", 16},
            {"WarpPerspectiveBackwardData, 5", kWarpPerspectiveBwdDataId, 16, 5,
             "inputs.size() == 4", 16},
            {"WarpPerspectiveBackwardMat, 5", kWarpPerspectiveBwdMatId, 16, 5,
             "inputs.size() == 4", 16},
            {"DctChannelSelect, 2 inputs", kDctChannelSelectId, 12, 2, "inputs.size() == 1", 12},
            {"DctChannelSelect, 4 inputs", kDctChannelSelectId, 12, 4, "inputs.size() == 1", 12},
            {"Rotate, 2 inputs", kRotateId, 1, 2, "inputs.size() == arity", 0},
            {"CvtColor, 0 inputs", kCvtColorId, 4, 0, "inputs.size() == arity", 0},
            {"GaussianBlur, 2 inputs", kGaussianBlurId, 20, 2, "inputs.size() == arity", 0},
            {"Resize, 3 inputs", kResizeId, 8, 3, "inputs.size() == arity", 0},
            {"ResizeBackward, 1 input", kResizeBwdId, 8, 1, "inputs.size() == arity", 0},
            {"Remap, 3 inputs", kRemapId, 16, 3, "inputs.size() == arity", 0},
            {"RemapBackwardData, 2", kRemapBwdDataId, 16, 2, "inputs.size() == arity", 0},
            {"RemapBackwardMat, 4", kRemapBwdMatId, 16, 4, "inputs.size() == arity", 0},
            {"WarpAffine, 4 inputs", kWarpAffineId, 16, 4, "inputs.size() == arity", 0},
            {"IndexingOneHot, 3 inputs", kOneHotId, 4, 3, "inputs.size() == arity", 0},
            {"IndexingSetOneHot, 2 inputs", kSetOneHotId, 4, 2, "inputs.size() == arity", 0},
            {"IndexingRemap, 1 input", kIndexingRemapId, 1, 1, "inputs.size() == arity", 0},
            {"IndexingRemapBackward, 2", kIndexingRemapBwdId, 1, 2, "inputs.size() == arity", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordGraph g;
        VarNodeArray inputs;
        // One shape serves all cases, since the count check fires before any make could look at
        // the shapes.
        for (size_t i = 0; i < c.nr_input; ++i)
            inputs.push_back(g.input({1, 3, 4, 4}));
        // The content is zero because only its length matters here: the choosing types read
        // through it before they count the inputs.
        RecordLoadContext ctx(*g.graph, std::vector<uint8_t>(c.record_size));
        std::string err = error_of([&] { load_records(c.id, ctx, inputs); });
        EXPECT_TRUE(is_assertion_text(err, c.assertion)) << err;
        EXPECT_EQ(c.consumed, ctx.consumed());
    }
}

TEST_F(ImgprocSerializerTest, TaggedContextReadsTheTagFirst) {
    RecordGraph g;
    VarNode* src = g.input({1, 4, 5, 3}, dt::Uint8());
    Bytes good;
    // Four bytes of tag and one byte of record, which gives the 5 consumed bytes expected below.
    good.u32(0xc3613b17u).u8(0);
    RecordLoadContext ctx(*g.graph, good.b, true);
    auto* rot = load_records(kRotateId, ctx, {src});
    EXPECT_EQ(5u, ctx.consumed());
    EXPECT_FALSE(rot->cast_final_safe<opr::Rotate>().param().clockwise);

    Bytes bad;
    // The tag is off by one and the record byte is the same, so the tag alone causes the failure.
    bad.u32(0xc3613b18u).u8(0);
    RecordLoadContext wrong(*g.graph, bad.b, true);
    EXPECT_TRUE(is_assertion_text(error_of([&] { load_records(kRotateId, wrong, {src}); }),
                                  "pack.tag == Param::TAG"));

    // With 1 as the last argument the loader refuses outright: the assertion it fails has the bare
    // condition 0. The dumper given the same value writes nothing, as the end of
    // DumpersTestTheOperatorType checks.
    RecordLoadContext format1(*g.graph, {0}, false, 1);
    EXPECT_TRUE(is_assertion_text(error_of([&] { load_records(kRotateId, format1, {src}); }),
                                  "0"));
}

// With tags on, each loader reads its record's TAG, then the record.
TEST_F(ImgprocSerializerTest, TaggedRecordsOfEveryType) {
    // Each row gives the type, its id, the tag, the record size and an accepted input count. The
    // tag belongs to the record and not to the operator, so types that store the same record
    // repeat it, such as Resize and ResizeBackward. For types with two forms one accepted count is
    // enough.
    const std::vector<TaggedRecordCase> cases = {
            {"WarpPerspective", kWarpPerspectiveId, 0xdc8f3fe6u, 16, 3},
            {"WarpPerspectiveBackwardData", kWarpPerspectiveBwdDataId, 0xdc8f3fe6u, 16, 3},
            {"WarpPerspectiveBackwardMat", kWarpPerspectiveBwdMatId, 0xdc8f3fe6u, 16, 3},
            {"Rotate", kRotateId, 0xc3613b17u, 1, 1},
            {"CvtColor", kCvtColorId, 0x51511696u, 4, 1},
            {"GaussianBlur", kGaussianBlurId, 0xbf84c666u, 20, 1},
            {"ResizeBackward", kResizeBwdId, 0xe30738bdu, 8, 2},
            {"Remap", kRemapId, 0xea2afe8eu, 16, 2},
            {"RemapBackwardData", kRemapBwdDataId, 0xea2afe8eu, 16, 3},
            {"RemapBackwardMat", kRemapBwdMatId, 0xea2afe8eu, 16, 3},
            {"WarpAffine", kWarpAffineId, 0xb7880241u, 16, 3},
            {"Resize", kResizeId, 0xe30738bdu, 8, 2},
            {"DctChannelSelect", kDctChannelSelectId, 0x0e370034u, 12, 1},
            {"IndexingOneHot", kOneHotId, 0x32b73caeu, 4, 2},
            {"IndexingSetOneHot", kSetOneHotId, 0x32b73caeu, 4, 3},
            {"IndexingRemap", kIndexingRemapId, 0xbb03d2a1u, 1, 2},
            {"IndexingRemapBackward", kIndexingRemapBwdId, 0xbb03d2a1u, 1, 3},
    };
    expect_tagged_records(cases);
}

// The types without a graph class have a type of their own in the
// registry that no operator has: their dumpers refuse every operator, and
// the others refuse an operator of another class.
TEST_F(ImgprocSerializerTest, DumpersTestTheOperatorType) {
    // A Rotate operator acts as the foreign operator for every id in the list, so kRotateId is
    // left out and tested separately after the loop.
    RecordGraph g;
    dnn::param::Rotate p;
    VarNode* rot = opr::Rotate::make(g.input({1, 4, 5, 3}, dt::Uint8()), p);
    const uint64_t ids[] = {kWarpPerspectiveBwdDataId, kWarpPerspectiveBwdMatId,
                            kGaussianBlurId,           kResizeBwdId,
                            kRemapId,                  kRemapBwdDataId,
                            kRemapBwdMatId,            kDctChannelSelectId,
                            kWarpPerspectiveId,        kCvtColorId,
                            kWarpAffineId,             kResizeId,
                            kOneHotId,                 kIndexingRemapId,
                            kIndexingRemapBwdId,       kSetOneHotId};
    for (uint64_t id : ids) {
        SCOPED_TRACE(id);
        const OprRegistry* reg = OprRegistry::find_by_id(id);
        // Fatal, because the checks below dereference reg and call its dumper.
        ASSERT_TRUE(reg && reg->type && reg->dumper && reg->loader);
        EXPECT_NE(opr::Rotate::typeinfo(), reg->type);
        RecordDumpContext ctx;
        EXPECT_TRUE(is_assertion_text(error_of([&] { reg->dumper(ctx, *rot->owner_opr()); }),
                                      "T::typeinfo() == dyn_typeinfo()"));
        // The type test has to come before the first write; otherwise a refused operator would
        // leave part of a record in the output.
        EXPECT_TRUE(ctx.bytes.empty());
    }
    // The same operator through its own dumper: the tag comes first, then 1 for the default
    // clockwise rotation.
    RecordDumpContext tagged(true);
    OprRegistry::find_by_id(kRotateId)->dumper(tagged, *rot->owner_opr());
    Bytes want;
    want.u32(0xc3613b17u).u8(1);
    EXPECT_EQ(want.b, tagged.bytes);
    RecordDumpContext format1(false, 1);
    OprRegistry::find_by_id(kRotateId)->dumper(format1, *rot->owner_opr());
    EXPECT_TRUE(format1.bytes.empty());
}

// A stored Rotate byte other than 0 and 1 is a clockwise rotation, and
// dumps again as 1.
TEST_F(ImgprocSerializerTest, RotateFlagByteIsNormalised) {
    RecordGraph g;
    VarNode* src = g.input({1, 4, 5, 3}, dt::Uint8());
    // The lowest bit of 0x82 is clear, so a loader that tested only that bit would read false. Any
    // non-zero byte has to count as true, and the param then serialises as 1.
    RecordLoadContext ctx(*g.graph, {0x82});
    auto* rot = load_records(kRotateId, ctx, {src});
    EXPECT_EQ(std::vector<uint8_t>{1},
              record_bytes(rot->cast_final_safe<opr::Rotate>().param()));
}

// Field values out of range, as a file may hold them: the graph built from
// the default record runs, and with one field out of range it fails with an
// engine error when built or run, never a crash.
TEST_F(ImgprocSerializerTest, StoredFieldsOutOfRangeFailWithEngineErrors) {
    // One u32 field of one record, given by its byte offset. The offset plus 4 must stay within
    // the record, as for the WarpAffine format at 12 in 16 bytes.
    struct Case {
        const char* what;
        uint64_t id;
        std::vector<uint8_t> record;
        size_t offset;  // of the u32 field set out of range
        std::function<VarNodeArray(RecordGraph&)> inputs;
        bool base_runs;  // the warps have float kernels on the ARM level only
    };
    auto wp_inputs = [](RecordGraph& g) {
        return VarNodeArray{g.input({1, 3, 5, 6}), g.input({1, 3, 3}), g.ints({4, 4})};
    };
    auto affine_inputs = [](RecordGraph& g) {
        return VarNodeArray{g.input({1, 5, 6, 3}), g.input({1, 2, 3}), g.ints({4, 4})};
    };
    auto resize_inputs = [](RecordGraph& g) {
        return VarNodeArray{g.input({1, 3, 5, 6}), g.ints({4, 4})};
    };
    auto cvt_inputs = [](RecordGraph& g) {
        return VarNodeArray{g.input({1, 4, 4, 3}, dt::Uint8())};
    };
    // The stored axis is 0 here, so the index has the length 3 that remains of {2, 3}, unlike the
    // {2} index used with axis 1.
    auto one_hot_inputs = [](RecordGraph& g) {
        return VarNodeArray{g.input({2, 3}), g.input({3}, dt::Int32())};
    };
    auto wp = record_bytes(WPParam{});
    auto affine = record_bytes(opr::WarpAffine::Param{});
    auto resize = record_bytes(opr::Resize::Param{});
    // The border values, at offset 12 for WarpPerspective and 8 for WarpAffine, have no row: they
    // are floats, not choices from a fixed set.
    const Case cases[] = {
            {"WarpPerspective imode", kWarpPerspectiveId, wp, 0, wp_inputs, false},
            {"WarpPerspective bmode", kWarpPerspectiveId, wp, 4, wp_inputs, false},
            {"WarpPerspective format", kWarpPerspectiveId, wp, 8, wp_inputs, false},
            {"WarpAffine imode", kWarpAffineId, affine, 0, affine_inputs, false},
            {"WarpAffine border mode", kWarpAffineId, affine, 4, affine_inputs, false},
            {"WarpAffine format", kWarpAffineId, affine, 12, affine_inputs, false},
            {"Resize imode", kResizeId, resize, 0, resize_inputs, true},
            {"Resize format", kResizeId, resize, 4, resize_inputs, true},
            {"CvtColor mode", kCvtColorId, {0, 0, 0, 0}, 0, cvt_inputs, true},
            {"IndexingOneHot axis", kOneHotId, {0, 0, 0, 0}, 0, one_hot_inputs, true},
    };
    // Load and run share one error_of call, so a bad field may be refused at either stage. Each
    // call builds its own graph, and a failed attempt leaves nothing behind for the next one.
    auto build_and_run = [](const Case& c, const std::vector<uint8_t>& record) {
        return error_of([&] {
            RecordGraph g;
            VarNodeArray inputs = c.inputs(g);
            RecordLoadContext ctx(*g.graph, record);
            OperatorNodeBase* opr = load_records(c.id, ctx, inputs);
            run_outputs(*g.graph, {opr->output(0)});
        });
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The control run: it shows that the inputs and the rest of the record work, so a failure
        // below comes from the overwritten field.
        if (c.base_runs) {
            EXPECT_EQ("<no error>", build_and_run(c, c.record));
        }
        // 99 is a small value beyond the valid ones, while 0xffffffff has every bit set and reads
        // as -1 when taken as signed, which matters for a field such as the axis.
        for (uint32_t v : {99u, 0xffffffffu}) {
            // Works on a copy, so the second value starts again from the intact record.
            std::vector<uint8_t> bad = c.record;
            std::memcpy(bad.data() + c.offset, &v, sizeof(v));
            EXPECT_NE("<no error>", build_and_run(c, bad)) << v;
        }
    }
}

// A stored border mode that names no mode (or one this kernel does not
// take), on the kernel that maps border positions through it: the load or
// the run fails, and nothing outside the image is read.
TEST_F(ImgprocSerializerTest, UnknownWarpBorderModeFailsBeforeTheKernel) {
    // Only mode 0 is expected to run. It is the control for the others, which use the same graph,
    // matrix and remaining fields.
    for (uint32_t bmode : {0u, 5u, 6u, 7u, 99u, 0xffffffffu}) {
        SCOPED_TRACE(bmode);
        RecordGraph g;
        VarNode* src = g.input({1, 1, 4, 4}, dt::Int8());
        VarNode* mat = g.input({1, 3, 3});
        // a shift that samples left of and above the image
        const float m[9] = {1, 0, -3, 0, 1, -3, 0, 0, 1};
        // hosts.back() is the storage of the input made last, so this has to come before another
        // input is created. The nine floats fill the {1, 3, 3} matrix. With the shift of -3,
        // output position (0, 0) samples (-3, -3) and only (3, 3) reaches the image, at (0, 0), so
        // nearly every pixel depends on the border mode.
        std::memcpy(g.hosts.back()->raw_ptr(), m, sizeof(m));
        WPParam p = wp_param(WPParam::Format::NCHW);
        // Replaces the CUBIC set by wp_param; the CONSTANT border mode from there is overwritten
        // in the bytes below.
        p.imode = WPParam::InterpolationMode::LINEAR;
        std::vector<uint8_t> rec = record_bytes(p);
        // The border mode is patched at offset 4 of the serialised bytes, as a file would deliver
        // it, because values such as 99 have no enumerator to assign.
        std::memcpy(rec.data() + 4, &bmode, sizeof(bmode));
        RecordLoadContext ctx(*g.graph, rec);
        std::string err = error_of([&] {
            OperatorNodeBase* opr = load_records(kWarpPerspectiveId, ctx, {src, mat, g.ints({4, 4})});
            run_outputs(*g.graph, {opr->output(0)});
        });
        // Without this branch the test would also pass if the graph failed for every mode.
        if (bmode == 0)
            EXPECT_EQ("<no error>", err);
        else
            EXPECT_NE("<no error>", err);
    }
}

}  // namespace
}  // namespace test
}  // namespace engine
