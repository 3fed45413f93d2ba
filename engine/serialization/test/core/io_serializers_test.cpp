// Serializers of the data-entry and tensor-holding operators, AddUpdate, the
// Nnlib operators and the multi-axis indexing family, and the shallow copies
// registered beside them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "dnn/handle.h"
#include "dnn/tensor_format.h"
#include "engine/comp_node_env.h"
#include "engine/error.h"
#include "opr/basic_arith.h"
#include "opr/indexing.h"
#include "opr/io.h"
#include "opr/nnlib.h"
#include "opr/split_concat.h"
#include "opr/utility.h"
#include "support/load_fuzz_target.h"
#include "support/model_support.h"
#include "support/record_support.h"

#if __has_include("serialization/shallow_copy.h")
#include "serialization/shallow_copy.h"
// Defined only when the header is found; shallow_copy() below uses it to choose how it gets the
// env argument that a registered copy takes.
#define VYN_TEST_HAVE_COPY_ENV 1
#endif

namespace engine {
namespace test {
namespace {

using namespace serialization;

// These ids go into the dict of a hand-built model so that an operator record there can name its
// type. RecordsAndTheirCopies looks up the same three values in the registry, so an id that
// changes fails there as well as in the hand-built models.
constexpr uint64_t kAddUpdateId = 0xf11aa711766d98e8ULL;
constexpr uint64_t kWithFormatId = 0x87c714eb24feeedcULL;
constexpr uint64_t kIncrMultiAxisId = 0xe115fd589c153faaULL;

// An empty part is found at position 0, so has(s, "") is true for any s. MalformedHolderRecords
// has rows with an empty expected text and therefore also checks that there was an error at all.
bool has(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

// Calls the shallow copy registered for opr's type.
OperatorNodeBase* shallow_copy(const OperatorNodeBase& opr, const VarNodeArray& inputs,
                               const OprPlacementConfig& config = {}) {
    // The lookup goes by the runtime type, so callers can pass a plain OperatorNodeBase. The
    // assertion stops here, before the call, if the type has no record or its record has no copy
    // function.
    const OprRegistry* rec = OprRegistry::find_by_type(opr.dyn_typeinfo());
    engine_assert(rec && rec->shallow_copy);
#ifdef VYN_TEST_HAVE_COPY_ENV
    ShallowCopyEnv env;
    return rec->shallow_copy(env, opr, inputs, config);
#else
    // the copies under test read nothing of the env
    alignas(64) static const unsigned char blank[512] = {};
    return rec->shallow_copy(*reinterpret_cast<const ShallowCopyEnv*>(blank), opr, inputs, config);
#endif
}

// What a dumper wrote and handed over, without a file.
class RecordingDumpContext final : public OprDumpContext {
public:
    // One entry per dump_tensor() call, in call order. The value is a copy of the bytes, so it can
    // be examined after the tensor that was handed over is gone.
    struct Tensor {
        std::string name;
        TensorDumpMethod method;
        dnn::TensorLayout layout;
        std::vector<uint8_t> value;
    };
    // The format number reaches the dumper through the base class and can change what it writes:
    // HostToDeviceCopy writes three bytes for format 0 and none for format 1.
    explicit RecordingDumpContext(uint32_t format) : OprDumpContext(format) {}
    void dump_tensor(const std::string& name, const HostTensor& t,
                     TensorDumpMethod method) override {
        Tensor r{name, method, t.layout(), {}};
        // For INPUT_NO_VALUE the value stays empty and the tensor's memory is not read. For the
        // other methods the byte count is that of the layout's span, so any gaps the strides leave
        // between rows are copied too.
        if (method != TensorDumpMethod::INPUT_NO_VALUE)
            r.value.assign(t.raw_ptr(), t.raw_ptr() + t.layout().span().dist_byte());
        tensors.push_back(std::move(r));
    }
    // Dumpers that ask for options get the defaults, because nothing here changes m_options.
    const GraphDumpOptions& config() const override { return m_options; }
    // Successive writes are joined into one run of bytes. The boundaries between calls are lost,
    // so tests check the total size and the position of fields, not the number of writes.
    void write(const void* data, size_t n) override {
        auto p = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + n);
    }
    std::vector<uint8_t> bytes;
    std::vector<Tensor> tensors;

private:
    GraphDumpOptions m_options;
};

// Calls the registered dumper without a GraphDumper around it, so ctx receives what that operator
// writes and no file header or other operator. The type must have a record with a dumper. An error
// passes through to the caller, which can catch it with error_of().
void dump_with(RecordingDumpContext& ctx, OperatorNodeBase& opr) {
    OprRegistry::find_by_type(opr.dyn_typeinfo())->dumper(ctx, opr);
}

std::vector<float> values_of(const DeviceTensor& dev) {
    HostTensor h;
    h.copy_from(dev);
    // The copy may still be queued on the comp node. Waiting here makes sure the host memory is
    // filled before the floats are read from it.
    dev.comp_node().sync();
    return std::vector<float>(h.ptr<float>(), h.ptr<float>() + h.shape().total_nr_elems());
}

// Reads total_nr_elems() consecutive floats from the start, so the tensor has to be Float32 and
// densely laid out.
std::vector<float> values_of(const HostTensor& h) {
    return std::vector<float>(h.ptr<float>(), h.ptr<float>() + h.shape().total_nr_elems());
}

// Gives the in-memory bytes of the floats, in the machine's own byte order, as a pattern for
// contains() to look for in a dumped model.
std::vector<uint8_t> float_bytes(const std::vector<float>& v) {
    std::vector<uint8_t> b(v.size() * sizeof(float));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

// Holds the graph that the source operators of a test are built in. Var nodes handed out by the
// helpers belong to that graph, so they are usable only while m_graph still points to it.
class IoSerializersTest : public ::testing::Test {
protected:
    // Tests that loop over cases call this again for a fresh graph per case, which lets them reuse
    // operator names such as "x" and "data". Var nodes from the previous round must not be used
    // afterwards. init_serialization() therefore runs many times in one process and has to allow
    // that.
    void SetUp() override {
        init_serialization();
        m_graph = ComputingGraph::make();
        m_graph->options().var_sanity_check_first_run = false;
    }
    // The name is given through the placement config. It becomes the operator's name, which
    // describe() prints and which the dumped tensor record carries.
    VarNode* host_input(const std::string& name, const dnn::TensorShape& shape, float base) {
        return opr::HostToDeviceCopy::make(*m_graph, host_f32(m_cn, shape, base), {},
                                           OprPlacementConfig(name));
    }
    VarNode* int_input(const std::string& name, const std::vector<int32_t>& vals,
                       dnn::TensorShape shape = {}) {
        // Without a shape the values form one axis: {0, 4} gives shape {2}. A batched index passes
        // its shape, as with {0, 4, 1, 2} and {2, 2}, which gives the rows (0, 4) and (1, 2).
        if (!shape.ndim)
            shape = {vals.size()};
        auto t = std::make_shared<HostTensor>(m_cn, shape, dnn::dtype::Int32());
        // The byte count comes from vals, not from the shape, so a given shape must have exactly
        // as many elements as vals: fewer would overrun the tensor, more would leave a tail unset.
        std::memcpy(t->raw_ptr(), vals.data(), vals.size() * sizeof(int32_t));
        return opr::HostToDeviceCopy::make(*m_graph, t, {}, OprPlacementConfig(name));
    }

    CompNode m_cn = CompNode::load("cpu0");
    std::shared_ptr<ComputingGraph> m_graph;
};

/* ---------------- HostToDeviceCopy ---------------- */

TEST_F(IoSerializersTest, HostToDeviceCopyWithAndWithoutValue) {
    // The two rounds differ in the flag byte of the tensor record: 0x09 without a value and 0x0b
    // with one. The difference is bit 0x02, the same bit that the hand-built tensor records
    // further down set when floats follow.
    for (uint8_t dumped : {0, 1}) {
        SCOPED_TRACE(int(dumped));
        SetUp();
        opr::HostToDeviceCopy::Param p;
        p.default_value_dumped = dumped;
        p.host_memory_forwarding = 0;
        // a value no other record of the file holds
        auto host = host_f32(m_cn, {2, 3}, 1234.5f);
        VarNode* x = opr::HostToDeviceCopy::make(*m_graph, host, p, OprPlacementConfig("x"));
        std::vector<uint8_t> bytes = dump({x});
        // The check works in both directions: the raw floats must be in the file when the value is
        // dumped, and must be absent when it is not.
        EXPECT_EQ(dumped != 0, contains(bytes, float_bytes(values_of(*host))));
        // the record, then the named tensor record
        EXPECT_TRUE(contains(bytes, {1, dumped, 0, uint8_t(dumped ? 0x0b : 0x09), 1, 'x'}));

        LoadResult r = load(bytes);
        auto& got = r.output_list.at(0)->owner_opr()->cast_final_safe<opr::HostToDeviceCopy>();
        EXPECT_EQ(dumped, got.param().default_value_dumped);
        EXPECT_EQ(0, got.param().host_memory_forwarding);
        ASSERT_TRUE(r.tensors_by_name.count("x"));
        // The operator and the name table must refer to the same host tensor, so that a user who
        // fills in tensors_by_name["x"] feeds the loaded operator. An equal copy would not do.
        EXPECT_EQ(got.host_data(), r.tensors_by_name.at("x"));
        EXPECT_TRUE(got.host_data()->shape().eq_shape({2, 3}));
        // Without a dumped value only the shape is known after loading. The contents of the host
        // tensor are not defined by the file, so they are not compared.
        if (dumped) {
            EXPECT_EQ(values_of(*host), values_of(*got.host_data()));
        }
    }
}

// Separates the operator's own record from the tensor it hands over. Format 0 has both, format 1
// only the tensor, and the tensor's name and dump method must be the same in the two.
TEST_F(IoSerializersTest, HostToDeviceCopyRecordOnlyInFormatZero) {
    VarNode* x = host_input("x", {3}, 1.f);
    for (uint32_t format : {0u, 1u}) {
        RecordingDumpContext ctx(format);
        dump_with(ctx, *x->owner_opr());
        EXPECT_EQ(format ? 0u : 3u, ctx.bytes.size());
        ASSERT_EQ(1u, ctx.tensors.size());
        EXPECT_EQ("x", ctx.tensors[0].name);
        // host_input() passes a default parameter, and with that the value goes into the dump.
        EXPECT_EQ(TensorDumpMethod::INPUT_WITH_VALUE, ctx.tensors[0].method);
    }
}

/* ---------------- AddUpdate ---------------- */

TEST_F(IoSerializersTest, AddUpdateRecordWords) {
    // Here beta_bits is the raw 32-bit pattern of the scalar and beta_enum is the dtype number
    // expected in the word after it. The second row gives beta another dtype than alpha and bias,
    // which shows that the dtype is written per scalar and not once for the record.
    struct Case {
        const char* name;
        dnn::DType beta_dtype;
        uint32_t beta_bits;
        uint32_t beta_enum;
    } cases[] = {
            {"three Float32", dnn::dtype::Float32(), 0x40000000u, 0},  // 2.0f
            {"Int32 beta", dnn::dtype::Int32(), 7u, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // one update per dest
        VarNode* dest = host_input(std::string("d") + c.name, {3}, 1.f);
        VarNode* delta = host_input("e", {3}, 2.f);
        opr::AddUpdateParam p;
        float alpha = 0.5f, bias = -1.f;
        p.alpha->set_raw(dnn::dtype::Float32(), &alpha);
        // A new scalar is built from the bit pattern. For the first row the four bytes are read as
        // the float 2.0, for the second as the integer 7.
        p.beta = std::make_shared<DTypeScalar>(c.beta_dtype, &c.beta_bits);
        p.bias->set_raw(dnn::dtype::Float32(), &bias);
        // the node cannot be inserted here (no library operator), only built
        opr::AddUpdate node(dest, delta, p, {});
        RecordingDumpContext ctx(0);
        dump_with(ctx, node);
        // Three scalars of one 4-byte value and one 4-byte dtype number each make 3 * 8 = 24
        // bytes. The size is asserted first because the memcpy into w reads that many.
        ASSERT_EQ(24u, ctx.bytes.size());
        uint32_t w[6];
        std::memcpy(w, ctx.bytes.data(), 24);
        // The floats are compared as bit patterns, since the record holds the words and not
        // converted numbers.
        uint32_t alpha_bits, bias_bits;
        std::memcpy(&alpha_bits, &alpha, 4);
        std::memcpy(&bias_bits, &bias, 4);
        // The words come in pairs of value and dtype, in the order alpha, beta, bias. Float32 has
        // the number 0, so w[1] and w[5] are 0 in both rows.
        EXPECT_EQ(alpha_bits, w[0]);
        EXPECT_EQ(0u, w[1]);
        EXPECT_EQ(c.beta_bits, w[2]);
        EXPECT_EQ(c.beta_enum, w[3]);
        EXPECT_EQ(bias_bits, w[4]);
        EXPECT_EQ(0u, w[5]);
    }
}

// y = a + b as in HandModel, then an AddUpdate on (y, a) with the given
// record and input count.
std::vector<uint8_t> add_update_model(const std::vector<int32_t>& enums, size_t nr_input) {
    HandModel m;
    m.dict.push_back(kAddUpdateId);
    Bytes rec;
    // The input count sits in the upper three bits of the byte: two inputs give 0x43 and one gives
    // 0x23. The low bits are 3 here, where the id was appended to HandModel's dict, and 0 in the
    // tests that replace the dict with a single id.
    rec.u8(uint8_t(nr_input << 5 | 3));
    if (nr_input == 2)
        rec.varint(1).varint(4);
    else
        rec.varint(1);
    // Writes the pairs that AddUpdateRecordWords checks: the bits of 1.0f and then the dtype
    // number. The enums must hold three numbers for a complete record. They are signed and
    // unchecked here, so a case can put in a number that stands for no dtype.
    for (int32_t e : enums)
        rec.u32(0x3f800000u).pod(e);
    // The operator records built by hand in these tests end with the byte 0x65. It is added last,
    // after everything the operator's loader reads.
    m.oprs.push_back(rec.u8(0x65));
    return m.bytes();
}

TEST_F(IoSerializersTest, AddUpdateLoaderChecks) {
    // Each row is wrong in one respect and sound in the others, so the error found belongs to the
    // check in question. The first row has nothing wrong in its record and must therefore get as
    // far as making the node.
    struct Case {
        const char* name;
        std::vector<int32_t> enums;
        size_t nr_input;
        std::string want;  // part of the error
    } cases[] = {
            // the record is read; making the node fails for want of the kind
            {"Float32 scalars", {0, 0, 0}, 2, "operator kind AddUpdate is not built in this system"},
            {"one input", {0, 0, 0}, 1, "inputs.size() == arity"},
            {"quantized enum", {0, 100000, 0}, 2,
             "cannot construct parameterized DType via DType::from_enum"},
            {"unknown enum", {0, 0, 99}, 2, "bad DTypeEnum value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // load_error() gives the text of the error, or "<no error>" when the load succeeds. Only a
        // part is compared because an assertion text may hold more than its expression.
        std::string err = load_error(add_update_model(c.enums, c.nr_input));
        EXPECT_TRUE(has(err, c.want)) << err;
    }
}

TEST_F(IoSerializersTest, AddUpdateCopy) {
    VarNode* dest = host_input("d", {3}, 1.f);
    VarNode* delta = host_input("e", {3}, 2.f);
    // Built directly on the stack and not inserted in the graph, which is enough for a copy
    // function that reads the parameter and config of its source.
    opr::AddUpdate node(dest, delta, {}, {});
    EXPECT_TRUE(is_assertion_text(error_of([&] { shallow_copy(node, {dest}); }),
                                  "inputs.size() == 2"));
    // With the right number of inputs the copy passes its size check and goes on to make the node,
    // which fails for the missing kind. The whole text is compared here.
    EXPECT_EQ("operator kind AddUpdate is not built in this system",
              error_of([&] { shallow_copy(node, {dest, delta}); }));
}

/* ---------------- Nnlib ---------------- */

TEST_F(IoSerializersTest, NnlibOperatorsRoundTrip) {
    opr::NnlibEmptyConst::Param ec;
    // The bytes 0xa0, 0xa1 and so on differ from each other, so finding them in the dump also
    // shows that their order is kept.
    for (size_t i = 0; i < ec.size(); ++i)
        ec[i] = uint8_t(0xa0 + i);
    // This operator has no input var to take a comp node from, so the config has to name one.
    VarNode* e = opr::NnlibEmptyConst::make(*m_graph, ec, OprPlacementConfig("ec").comp_node(m_cn));
    VarNode* x = host_input("x", {1, 4}, 1.f);
    opr::NnlibOperator::Param p;
    p.op_data = 0x1122334455667788ULL;
    // The fields have to agree with each other: 1 * 4 elements of 4 bytes are the 16 bytes in
    // nbytes. The same description is used twice below, which gives the operator two outputs.
    opr::NnlibTensorInfo info;
    info.rank = 2;
    info.dims[0] = 1;
    info.dims[1] = 4;
    info.elementsize = 4;
    info.nbytes = 16;
    p.output_tensor_info = {info, info};
    VarNodeArray outs = opr::NnlibOperator::make({x, e}, std::move(p), OprPlacementConfig("nn"));
    auto& src = outs.at(0)->owner_opr()->cast_final_safe<opr::NnlibOperator>();
    // The parameter was moved into the operator, so p can't be used for the comparison any more
    // and the bytes are taken from the operator itself.
    std::string param_bytes = opr::NnlibOperator::dump_param(src.param());

    std::vector<uint8_t> bytes = dump({outs[0], outs[1]});
    // The parameter is stored as a 32-bit length followed by that many bytes. Searching for the
    // two together checks the length as well as the contents.
    uint32_t n = uint32_t(param_bytes.size());
    Bytes sized;
    sized.u32(n).raw(param_bytes);
    EXPECT_TRUE(contains(bytes, sized.b));
    std::vector<uint8_t> ec_bytes(ec.begin(), ec.end());
    EXPECT_TRUE(contains(bytes, ec_bytes));

    LoadResult r = load(bytes);
    ASSERT_EQ(2u, r.output_list.size());
    auto& got = r.output_list[0]->owner_opr()->cast_final_safe<opr::NnlibOperator>();
    // Both outputs must come from one loaded operator. Two operators with one output each would
    // also give an output list of size 2.
    EXPECT_EQ(r.output_list[1]->owner_opr(), &got);
    EXPECT_EQ(param_bytes, opr::NnlibOperator::dump_param(got.param()));
    ASSERT_EQ(2u, got.input().size());
    // The second input is checked by type and parameter, so swapped inputs or a lost constant
    // would show here.
    EXPECT_EQ(ec, got.input(1)->owner_opr()->cast_final_safe<opr::NnlibEmptyConst>().param());
}

// The operator's loader has to refuse a record with no inputs and a parameter with bytes left
// over. The constant's loader, by contrast, accepts inputs and ignores them.
TEST_F(IoSerializersTest, NnlibLoaderFailures) {
    constexpr uint64_t kNnlibId = 0x2c01491139ff113eULL;
    constexpr uint64_t kEmptyConstId = 0x8ae33c917f30787aULL;
    opr::NnlibOperator::Param p;
    p.output_tensor_info.resize(1);
    p.output_tensor_info[0].rank = 1;
    p.output_tensor_info[0].dims[0] = 4;
    p.output_tensor_info[0].elementsize = 4;
    p.output_tensor_info[0].nbytes = 16;
    std::string good = opr::NnlibOperator::dump_param(p);
    // Takes the length from the string it is given. For good + "j" the length covers the extra
    // byte too, so the reader gets past the length and the parameter parser is the one that finds
    // the junk.
    auto sized = [](const std::string& s) { return Bytes().u32(uint32_t(s.size())).raw(s); };
    struct Case {
        const char* name;
        Bytes opr;
        std::string want;
    } cases[] = {
            {"operator without inputs", Bytes().u8(0x03).raw(sized(good).b),
             "NnlibOperator should have >= 1 input(s)"},
            {"junk after the parameter", Bytes().u8(0x23).varint(1).raw(sized(good + "j").b),
             "junk at end of nnlib param"},
            {"empty const ignores its inputs",
             // on comp-node table entry 0
             Bytes().u8(0x4b).varint(1).varint(2).u8(0x02).raw(std::string(16, '\0')),
             "<no error>"},
    };
    // The row is not const because the end marker is appended to its own byte string below. Each
    // row is used once.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandModel m;
        // The expected text also selects the operator: the one row that must load is the constant,
        // and the failing rows are NnlibOperator records.
        m.dict.push_back(c.want == "<no error>" ? kEmptyConstId : kNnlibId);
        m.oprs.push_back(c.opr.u8(0x65));
        std::string err = load_error(m.bytes());
        EXPECT_TRUE(has(err, c.want)) << err;
    }
}

/* ---------------- tensors with formats and holders ---------------- */

// An image2d pack-4 layout as the CPU handle rebuilds it from a file.
dnn::TensorLayout image2d_layout(CompNode cn, const dnn::TensorShape& shape) {
    // The format string is a 32-bit type word followed by one byte, five bytes together. The same
    // bytes are expected in a dumped file by SharedDeviceTensorWithFormatKeepsFormatAndValues.
    Bytes bin;
    bin.u32(1).u8(1);
    dnn::TensorLayout layout(shape, dnn::dtype::Float32());
    // A format is rebuilt for a particular operator library, so the handle of the comp node has to
    // be passed along with the string.
    layout.format = dnn::TensorFormat::deserialize(
            std::string(bin.b.begin(), bin.b.end()), opr::get_dnn_handle(cn));
    // The constructor set strides before the format was known. They have to be computed again by
    // the format itself, otherwise the layout would claim the image format with strides that do
    // not belong to it.
    layout.format.impl()->init_strides(layout);
    return layout;
}

std::shared_ptr<DeviceTensor> dev_in_layout(CompNode cn, const dnn::TensorLayout& layout,
                                            float base) {
    auto dev = std::make_shared<DeviceTensor>(cn, layout);
    // Converting the layout to a shape drops its strides and format, so the host values are
    // written densely, in plain order.
    auto host = host_f32(cn, dnn::TensorShape(layout), base);
    // Copies into the layout that dev already has. An ordinary copy could give dev the plain
    // layout of the host tensor and lose the format that the caller asked for.
    dev->copy_from_fixlayout(*host);
    // The host tensor is released when this function returns, so a copy still queued on the node
    // has to finish first.
    cn.sync();
    return dev;
}

TEST_F(IoSerializersTest, SharedDeviceTensorWithFormatKeepsFormatAndValues) {
    dnn::TensorLayout layout = image2d_layout(m_cn, {2, 3, 8});
    // Guards the test itself: if the helper gave a default format, the comparisons below would
    // pass without saying anything about image formats.
    ASSERT_EQ(dnn::TensorFormat::Type::IMAGE2D_PACK4, layout.format.type());
    auto dev = dev_in_layout(m_cn, layout, 3.f);
    VarNode* v = opr::SharedDeviceTensorWithFormat::make(*m_graph, dev, false,
                                                        OprPlacementConfig("w"));
    std::vector<uint8_t> bytes = dump({v});
    // the value in plain layout, then the format string
    Bytes fmt;
    // Length 5, then the type word 1 and the byte 1, which are the 4 + 1 bytes that
    // image2d_layout() deserializes.
    fmt.u32(5).u32(1).u8(1);
    EXPECT_TRUE(contains(bytes, fmt.b));
    EXPECT_TRUE(contains(bytes, float_bytes(values_of(*dev))));

    LoadResult r = load(bytes);
    auto& got = r.output_list.at(0)->owner_opr()->cast_final_safe<opr::SharedDeviceTensorWithFormat>();
    // The file has the values in plain order, so the loader must convert them back. Format,
    // strides and values are compared separately, because right values in a plain layout would
    // still be wrong here.
    EXPECT_EQ(layout.format, got.dev_data()->format());
    EXPECT_TRUE(got.dev_data()->layout().eq_layout(layout));
    EXPECT_EQ(values_of(*dev), values_of(*got.dev_data()));
    EXPECT_EQ(m_cn, got.dev_data()->comp_node());
}

TEST_F(IoSerializersTest, FormatStringRefusals) {
    // one plain tensor record on a new comp node, then the format string
    HandModel m;
    // The dict holds one id, so the operator is entry 0 and its record starts with 0x00: no inputs
    // and type 0. With it the operators and outputs of HandModel have to be replaced as well.
    m.dict = {kWithFormatId};
    m.shared_count = 0;
    struct Case {
        const char* name;
        Bytes fmt;
        std::string want;
    } cases[] = {
            {"default format", Bytes().u32(4).u32(0), "<no error>"},
            {"unknown type word", Bytes().u32(4).u32(7), "invalid tensor format type in deserialize"},
            {"image2d of wrong size", Bytes().u32(6).u32(1).u8(1).u8(0), "size == sizeof(SerializePack)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes o;
        // After the head byte comes the tensor record: the flag 0x02 for a value, the comp node
        // "cpu:default" with its length 11, the single dimension 3 and three floats. The format
        // string follows directly, so a wrong length above would shift all that comes after it.
        o.u8(0x00).u8(0x02).u8(11).raw("cpu:default").varint(3).pod(1.f).pod(2.f).pod(3.f)
                .raw(c.fmt.b).u8(0x65);
        // The model is reused from row to row. Operators and outputs are assigned again, not
        // appended, so nothing of the previous row remains.
        m.oprs = {o};
        m.outputs = Bytes().varint(1).varint(0).varint(1);
        std::string err = load_error(m.bytes());
        // The wrong-size row has 4 + 1 + 1 = 6 bytes where an image format has five. Its length
        // word does match its bytes, so the record is read in full and the format's own size check
        // is what refuses it.
        EXPECT_TRUE(has(err, c.want)) << err;
    }
}

// A record that lies about holding a value would leave the weights as
// whatever the new device memory held.
TEST_F(IoSerializersTest, FormatTensorWithoutValueIsRefused) {
    HandModel m;
    m.dict = {kWithFormatId};
    m.shared_count = 0;
    // The round with a value is the control. It must load, which shows that the missing value, and
    // not some other part of the record, causes the refusal in the second round.
    for (bool with_value : {true, false}) {
        SCOPED_TRACE(with_value);
        Bytes o;
        o.u8(0x00).u8(with_value ? 0x02 : 0x00).u8(11).raw("cpu:default").varint(3);
        // The flag and the floats go together: without bit 0x02 no floats follow and the reader
        // goes straight on to the format string.
        if (with_value)
            o.pod(1.f).pod(2.f).pod(3.f);
        m.oprs = {o.u32(4).u32(0).u8(0x65)};
        m.outputs = Bytes().varint(1).varint(0).varint(1);
        EXPECT_EQ(with_value ? "<no error>" : "SharedDeviceTensorWithFormat in model file has no value",
                  load_error(m.bytes()));
    }
}

TEST_F(IoSerializersTest, MultipleHolderCountBlockAndNames) {
    VarNodeArray m = opr::MultipleDeviceTensorHolder::make(
            *m_graph,
            {dev_f32(m_cn, {2}, 1.f), dev_f32(m_cn, {3}, 2.f), dev_f32(m_cn, {4}, 3.f)},
            OprPlacementConfig("m"));
    // The tensors differ in length and in first value, so a changed order shows in the names as
    // well as in the results.
    ASSERT_EQ(3u, m.size());
    std::vector<std::string> names;
    for (VarNode* v : m)
        names.push_back(v->cname());
    std::vector<uint8_t> bytes;
    // The dumper is made by hand because this test needs its own options and the summary it
    // returns. The summary lists the names in the order in which the tensors were written.
    auto dumper = GraphDumper::make(std::make_unique<VectorOutputFile>(&bytes));
    GraphDumpOptions opt;
    opt.shared_value_names = true;
    DumpSummary sum = dumper->dump(m, opt);
    EXPECT_EQ(names, sum.shared_names);
    Bytes count;
    // The operator stores its number of tensors as a sized block: length 4, then the count 3.
    count.u32(4).u32(3);
    EXPECT_TRUE(contains(bytes, count.b));

    auto loader = GraphLoader::make(make_file(bytes, FileKind::MEMORY));
    LoadResult r = loader->load({}, false);
    // The loader keeps one slot per shared tensor, in file order. The size is asserted before the
    // loop indexes the slots.
    ASSERT_EQ(3u, loader->shared_tensor_slots().size());
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(names[i], loader->shared_tensor_slots()[i].name);
    // The fixture switches this off for its own graph only. A loaded graph is a new one and needs
    // the same setting before it runs.
    r.graph->options().var_sanity_check_first_run = false;
    EXPECT_EQ(run_outputs(*m_graph, m), run_outputs(*r.graph, r.output_list));
}

TEST_F(IoSerializersTest, HolderOfCountZeroIsRefused) {
    constexpr uint64_t kWithFormatHolderId = 0xbe4b82d4436017aeULL;
    // Both holder types, with and without formats, must refuse the empty holder in the same way,
    // so the model is built twice with only the id changed.
    for (uint64_t id : {kMultipleId, kWithFormatHolderId}) {
        HandModel m;
        m.dict = {id};
        m.shared_count = 0;
        m.oprs = {Bytes().u8(0x00).u32(4).u32(0).u8(0x65)};
        m.outputs = Bytes().varint(0);
        std::string err = load_error(m.bytes());
        EXPECT_TRUE(has(err, "in model file holds no tensor")) << err;
        // The block now has length 5 and five bytes, while its first four still say zero. The
        // assertion about the length has to win, which shows that the size is checked before the
        // count is used.
        m.oprs = {Bytes().u8(0x00).u32(5).u32(0).u8(0).u8(0x65)};
        EXPECT_TRUE(is_assertion_text(load_error(m.bytes()), "t.size() == sizeof(nr)"));
    }
}

// Holder records whose counts, tensors or format strings do not hold
// together fail with an engine error.
TEST_F(IoSerializersTest, MalformedHolderRecords) {
    constexpr uint64_t kWithFormatHolderId = 0xbe4b82d4436017aeULL;
    // One tensor record on one axis of n elements with the floats 0, 1, 2 up to n - 1. The format
    // string is left out, so rows for the holder with formats add their own or lack one on
    // purpose.
    auto tensor = [](size_t n) {
        Bytes t;
        t.u8(0x02).u8(11).raw("cpu:default").varint(n);
        for (size_t i = 0; i < n; ++i)
            t.pod(float(i));
        return t;
    };
    Bytes image4 = Bytes().u32(5).u32(1).u8(1);
    struct Case {
        const char* name;
        uint64_t id;
        // This is the number that the file header gives for shared tensors, while count further
        // down is the operator's own. The rows let the two agree or disagree, as with a header of
        // 1 and a count of 0xffffffff.
        uint64_t shared_count;
        Bytes body;  // after the count block
        uint32_t count;
        std::string want;  // part of the error
    } cases[] = {
            {"count near 2^32, one record", kMultipleId, 1, tensor(3), 0xffffffffu,
             "holds more shared tensor records than the 1 its header counts"},
            // the operator's end marker read as the next record
            {"header and count near 2^32", kMultipleId, 0xffffffffu, tensor(3), 0xffffffffu,
             "meta.has_value"},
            {"truncated value", kMultipleId, 1,
             Bytes().u8(0x02).u8(11).raw("cpu:default").varint(4).pod(1.f), 1, "tensor value"},
            {"no format string", kWithFormatHolderId, 1, tensor(4), 1, ""},
            {"format length past the end", kWithFormatHolderId, 1, tensor(4).u32(0xfffffff0u), 1,
             ""},
            {"image format on 3 columns", kWithFormatHolderId, 1,
             Bytes().u8(0x0a).u8(11).raw("cpu:default").varint(1).varint(3).pod(0.f).pod(1.f)
                     .pod(2.f).raw(image4.b),
             1,
             "bad shape: 3"},
            {"image format on one axis", kWithFormatHolderId, 1, tensor(4).raw(image4.b), 1,
             "layout.ndim > m_align_axis"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandModel m;
        m.dict = {c.id};
        m.shared_count = c.shared_count;
        // The end marker follows the body even when the body is too short. A reader that goes on
        // too far meets 0x65 first and takes it for data, as the second row expects.
        m.oprs = {Bytes().u8(0x00).u32(4).u32(c.count).raw(c.body.b).u8(0x65)};
        m.outputs = Bytes().varint(1).varint(0).varint(1);
        std::string err = load_error(m.bytes());
        // Two rows have an empty expected text, which has() accepts for any string, even "<no
        // error>". This line is what makes them fail when the load succeeds.
        EXPECT_NE("<no error>", err);
        EXPECT_TRUE(has(err, c.want)) << err;
    }
}

// A holder with formats, loaded twice by one loader: the second load takes
// the converted shared tensors as they are, and both graphs keep theirs.
TEST_F(IoSerializersTest, FormatHolderLoadedTwiceByOneLoader) {
    dnn::TensorLayout image = image2d_layout(m_cn, {2, 8});
    auto t0 = dev_in_layout(m_cn, image, 1.f);
    // The second tensor has the same shape in the plain format. One holder then has a tensor that
    // needs conversion next to one that does not.
    auto t1 = dev_f32(m_cn, {2, 8}, 100.f);
    VarNodeArray m = opr::MultipleDeviceTensorWithFormatHolder::make(*m_graph, {t0, t1},
                                                                     OprPlacementConfig("m"));
    opr::Elemwise::Param add;
    add.mode = opr::Elemwise::Mode::ADD;
    // Only the plain tensor m[1] goes into the sum. The image tensor m[0] is dumped as an output
    // of its own, so that the holder can be reached from the load result, and it is compared by
    // values below.
    VarNode* y = opr::Elemwise::make({m[1], host_input("x", {2, 8}, 0.5f)}, add,
                                     OprPlacementConfig("y"));
    auto want = run_outputs(*m_graph, {y});
    // The order matters below: output 0 is the sum that gets run, and output 1 leads to the
    // holder.
    std::vector<uint8_t> bytes = dump({y, m[0]});

    auto loader = GraphLoader::make(make_file(bytes, FileKind::MEMORY));
    LoadResult r1 = loader->load({}, false);
    r1.graph->options().var_sanity_check_first_run = false;
    auto holder_of = [](const LoadResult& r) -> const opr::MultipleDeviceTensorWithFormatHolder& {
        return r.output_list.at(1)->owner_opr()->cast_final_safe<opr::MultipleDeviceTensorWithFormatHolder>();
    };
    EXPECT_EQ(want, run_outputs(*r1.graph, {r1.output_list[0]}));
    const DeviceTensor* first0 = holder_of(r1).values()[0].get();
    // The addresses are taken before the second load, because that load is what might replace the
    // storage.
    uint8_t* first_ptr0 = first0->raw_ptr();
    uint8_t* first_ptr1 = holder_of(r1).values()[1]->raw_ptr();

    LoadResult r2 = loader->load({}, true);
    r2.graph->options().var_sanity_check_first_run = false;
    EXPECT_EQ(want, run_outputs(*r2.graph, {r2.output_list[0]}));
    // The first graph runs again after the second load. If that load had converted or refilled the
    // shared tensors once more, the result would differ here.
    EXPECT_EQ(want, run_outputs(*r1.graph, {r1.output_list[0]}));
    for (const LoadResult* r : {&r1, &r2}) {
        const auto& vals = holder_of(*r).values();
        EXPECT_EQ(image.format, vals[0]->format());
        EXPECT_TRUE(vals[0]->layout().eq_layout(image));
        EXPECT_EQ(values_of(*t0), values_of(*vals[0]));
        EXPECT_EQ(values_of(*t1), values_of(*vals[1]));
    }
    // no new storage under the first graph
    EXPECT_EQ(first_ptr0, holder_of(r1).values()[0]->raw_ptr());
    EXPECT_EQ(first_ptr1, holder_of(r1).values()[1]->raw_ptr());
    // The second graph uses the memory of the first, so loading twice does not hold the weights
    // twice.
    EXPECT_EQ(first_ptr0, holder_of(r2).values()[0]->raw_ptr());
}

// Off the CPU memory the value arrives with the deferred upload; a second
// load finds no upload queued and must keep the filled storage.
TEST_F(IoSerializersTest, FormatHolderOffCpuLoadedTwice) {
    CompNode hexagon = CompNode::load("hexagon0");
    auto t0 = std::make_shared<DeviceTensor>();
    auto host = host_f32(CompNode::default_cpu(), {5}, 7.f);
    // Setting the comp node on the empty tensor first makes the copy allocate on hexagon0. The
    // host side lives on the default CPU node.
    t0->comp_node(hexagon).copy_from(*host);
    auto t1 = std::make_shared<DeviceTensor>();
    auto host1 = host_f32(CompNode::default_cpu(), {3}, -4.f);
    t1->comp_node(hexagon).copy_from(*host1);
    VarNodeArray m = opr::MultipleDeviceTensorWithFormatHolder::make(*m_graph, {t0, t1},
                                                                     OprPlacementConfig("m"));
    std::vector<uint8_t> bytes = dump(m);
    auto loader = GraphLoader::make(make_file(bytes, FileKind::MEMORY));
    LoadResult r1 = loader->load({}, false);
    LoadResult r2 = loader->load({}, true);
    // Both results are read back only after the second load, so the check covers the first graph's
    // tensors as well. The tensors have 5 and 3 elements, which keeps them distinguishable.
    for (const LoadResult* r : {&r1, &r2}) {
        auto& got = r->output_list.at(0)->owner_opr()->cast_final_safe<opr::MultipleDeviceTensorWithFormatHolder>();
        ASSERT_EQ(2u, got.values().size());
        EXPECT_EQ(hexagon, got.values()[0]->comp_node());
        EXPECT_EQ(values_of(*host), values_of(*got.values()[0]));
        EXPECT_EQ(values_of(*host1), values_of(*got.values()[1]));
    }
}

// An OpenCL node over host memory whose operator library pads image rows
// to 64 bytes, as device libraries do; the CPU library pads nothing.
class PaddedImageNode final : public CompNode::Impl {
public:
    // The free function is given twice, for device and for host memory, since both come from the
    // same allocator. The OpenCL environment is set up with a null pointer, so the node has the
    // type of an OpenCL node and no device behind it.
    PaddedImageNode(const CompNode::Locator& physical, const CompNode::Locator& logical)
            : Impl(free_fn, free_fn) {
        m_locator = physical;
        m_locator_logical = logical;
        m_env.init_opencl(this, nullptr);
    }
    const void* type_id() const override { return &m_tag; }
    void* alloc_device(size_t size) override { return std::aligned_alloc(64, round64(size)); }
    void* alloc_host(size_t size) override { return std::aligned_alloc(64, round64(size)); }
    // The copies are plain memcpy calls that are finished on return. That is why sync() has
    // nothing to wait for and create_event() can return an empty pointer.
    void copy_to_host(void* d, const void* s, size_t n) override { std::memcpy(d, s, n); }
    void copy_to_device(void* d, const void* s, size_t n) override { std::memcpy(d, s, n); }
    void peer_copy_to(Impl*, void* d, const void* s, size_t n) override { std::memcpy(d, s, n); }
    // Has to match the alignment passed to aligned_alloc above, since callers rely on it when they
    // place tensors.
    size_t get_mem_addr_alignment() override { return 64; }
    std::unique_ptr<CompNode::Event> create_event(size_t) override { return {}; }
    void sync() override {}
    const void* mem_node() override { return &m_tag; }
    std::pair<size_t, size_t> get_mem_status_bytes() override { return {}; }

private:
    // Rounds up to a multiple of 64, which aligned_alloc expects of its size: 1 becomes 64, 64
    // stays 64 and 65 becomes 128.
    static size_t round64(size_t n) { return (n + 63) / 64 * 64; }
    static void free_fn(Impl*, void* p) { std::free(p); }
    int m_tag = 0;
};

class PaddedImageHandle final : public dnn::CpuHandle {
public:
    explicit PaddedImageHandle(dnn::ComputingHandle* c)
            : CpuHandle(c, dnn::HandleType::FALLBACK) {}
    // The only difference from the ordinary CPU library. Image rows take up a multiple of 64
    // bytes, so a layout computed on this node is larger than the one the file was dumped from.
    size_t image2d_pitch_alignment() const override { return 64; }
};

// The deferred upload stages each value at an offset of its own: a value
// laid out in a padded format takes its padded span there, and neither runs
// into the next value nor past the staging memory.
TEST_F(IoSerializersTest, FormatHolderUploadedInPaddedFormat) {
    // kept for the process: the comp-node table holds it until exit
    static PaddedImageNode* node = nullptr;
    // Describes one device. The node is made on the first call and returned again later, so all
    // users see the same object.
    OpenCLCompNodeFactory factory;
    factory.nr_devices = [] { return 1; };
    factory.load = [](const CompNode::Locator& physical, const CompNode::Locator& logical) {
        if (!node)
            node = std::make_unique<PaddedImageNode>(physical, logical).release();
        return static_cast<CompNode::Impl*>(node);
    };
    factory.make_dnn_handle = [](CompNodeContext&) -> std::unique_ptr<dnn::Handle> {
        // The computing handle is static and shared, because the dnn handles made from it can be
        // many and must not outlive it.
        static dnn::ComputingHandle* computing =
                dnn::create_computing_handle(dnn::create_cpu_device_handle(), 0);
        return std::make_unique<PaddedImageHandle>(computing);
    };
    register_opencl_comp_node_factory(factory);
    // Puts an empty factory back when the test ends, also when an ASSERT returns early, so that
    // later tests do not find this node. It is declared before the load result, which is therefore
    // destroyed first.
    struct Unregister {
        ~Unregister() { register_opencl_comp_node_factory({}); }
    } unregister;

    // rows of 16 bytes, padded to 64 on the node
    VarNodeArray m = opr::MultipleDeviceTensorWithFormatHolder::make(
            *m_graph,
            {dev_in_layout(m_cn, image2d_layout(m_cn, {2, 4}), 1.f),
             dev_in_layout(m_cn, image2d_layout(m_cn, {3, 4}), 50.f)},
            OprPlacementConfig("m"));
    std::vector<uint8_t> bytes = dump(m);
    LoadConfig config;
    // The model was dumped from cpu0. The remap moves its tensors to the OpenCL node during
    // loading, so the layouts are computed again with the padding of that node.
    config.comp_node_remap = [](CompNode::Locator& loc) {
        loc.type = CompNode::DeviceType::OPENCL;
        loc.device = 0;
    };
    LoadResult r;
    ASSERT_EQ("<no error>", error_of([&] { r = load(bytes, FileKind::MEMORY, config); }));
    auto& got = r.output_list.at(0)
                        ->owner_opr()
                        ->cast_final_safe<opr::MultipleDeviceTensorWithFormatHolder>();
    ASSERT_EQ(2u, got.values().size());
    const DeviceTensor& a = *got.values()[0];
    const DeviceTensor& b = *got.values()[1];
    EXPECT_EQ(CompNode::DeviceType::OPENCL, a.comp_node().device_type());
    // Strides count elements, so a padded row is 16 floats, or 64 bytes, although it holds only 4
    // floats.
    EXPECT_EQ(64, a.layout().stride[0] * 4);
    // Two rows of 64 bytes give 128, and three rows in the next line give 192. Without padding the
    // spans would be 32 and 48, so offsets computed from plain sizes would be too close together.
    EXPECT_EQ(128u, a.layout().span().dist_byte());
    EXPECT_EQ(192u, b.layout().span().dist_byte());
    const uint8_t* a_end = a.raw_ptr() + a.layout().span().dist_byte();
    const uint8_t* b_end = b.raw_ptr() + b.layout().span().dist_byte();
    // The two ranges may lie in either order but must not overlap. Ending exactly where the other
    // begins is allowed.
    EXPECT_TRUE(a_end <= b.raw_ptr() || b_end <= a.raw_ptr());
}

TEST_F(IoSerializersTest, VolatileSharedTensorSharedAcrossLoadsAndCopied) {
    auto dev = dev_f32(m_cn, {4}, 2.f);
    VarNode* v = opr::VolatileSharedDeviceTensor::make(*m_graph, dev, OprPlacementConfig("vol"));
    std::vector<uint8_t> bytes = dump({v});
    auto loader = GraphLoader::make(make_file(bytes, FileKind::MEMORY));
    LoadResult r1 = loader->load({}, false);
    LoadResult r2 = loader->load({}, true);
    auto held = [](const LoadResult& r) {
        return r.output_list.at(0)->owner_opr()->cast_final_safe<opr::VolatileSharedDeviceTensor>().dev_data();
    };
    // Compares the pointers, not the values: both loads by one loader must hold the same tensor
    // object.
    EXPECT_EQ(held(r1), held(r2));
    EXPECT_EQ(values_of(*dev), values_of(*held(r1)));

    OperatorNodeBase* c = shallow_copy(*v->owner_opr(), {}, OprPlacementConfig("copy"));
    // The copy gets a new name and keeps the source's tensor object, so a change made through one
    // is seen by the other.
    EXPECT_EQ(dev, c->cast_final_safe<opr::VolatileSharedDeviceTensor>().dev_data());
    EXPECT_TRUE(is_assertion_text(error_of([&] { shallow_copy(*v->owner_opr(), {v}); }),
                                  "inputs.empty()"));
}

/* ---------------- multi-axis indexing ---------------- */

struct IndexingKind {
    const char* name;
    bool modify;
    bool batched;
    // One signature for all the operators, so that the tests can run in a single loop. The reading
    // kinds ignore value and mod; the modifying kinds need a value var.
    std::function<VarNode*(VarNode* data, VarNode* value, const opr::IndexDesc& desc,
                           opr::IndexDescOprBase::Modifier mod)>
            make;
};

template <class T>
IndexingKind get_kind(const char* name, bool batched = false) {
    // The first flag is false for operators that only read. The value and the modifier are left
    // unnamed because T::make has no place for them here.
    return {name, false, batched,
            [](VarNode* d, VarNode*, const opr::IndexDesc& desc, opr::IndexDescOprBase::Modifier) {
                return T::make(d, desc);
            }};
}
template <class T>
IndexingKind modify_kind(const char* name, bool batched = false) {
    // The empty braces stand for the default config, which has to be passed because the modifier
    // comes after it.
    return {name, true, batched,
            [](VarNode* d, VarNode* v, const opr::IndexDesc& desc,
               opr::IndexDescOprBase::Modifier mod) { return T::make(d, v, desc, {}, mod); }};
}

std::vector<IndexingKind> indexing_kinds() {
    using namespace opr;
    // The batched flag has to be set for the three batched operators, since the tests use it to
    // choose a two-axis index var.
    return {get_kind<IndexingMultiAxisVec>("IndexingMultiAxisVec"),
            modify_kind<IndexingSetMultiAxisVec>("IndexingSetMultiAxisVec"),
            modify_kind<IndexingIncrMultiAxisVec>("IndexingIncrMultiAxisVec"),
            get_kind<MeshIndexing>("MeshIndexing"),
            get_kind<BatchedMeshIndexing>("BatchedMeshIndexing", true),
            modify_kind<IncrMeshIndexing>("IncrMeshIndexing"),
            modify_kind<BatchedIncrMeshIndexing>("BatchedIncrMeshIndexing", true),
            modify_kind<SetMeshIndexing>("SetMeshIndexing"),
            modify_kind<BatchedSetMeshIndexing>("BatchedSetMeshIndexing", true)};
}

// (entry axis, presence flags) in descriptor order, and the names of the
// operators of its vars
std::string describe(const opr::IndexDesc& desc) {
    // Var nodes of a loaded graph have other addresses than those dumped, so vars are identified
    // by their operators' names. An absent var is printed as "-", which makes the presence flags
    // part of the text.
    std::string s;
    auto name = [](VarNode* v) { return v ? v->owner_opr()->name() : std::string("-"); };
    for (const opr::AxisIndexer& a : desc)
        s += std::to_string(a.axis) + ":" + name(a.begin) + "," + name(a.end) + "," +
             name(a.step) + "," + name(a.idx) + " ";
    return s;
}

TEST_F(IoSerializersTest, IndexingMasksRebuildDescriptors) {
    for (const IndexingKind& k : indexing_kinds()) {
        SCOPED_TRACE(k.name);
        SetUp();
        VarNode* data = host_input("data", {4, 5}, 1.f);
        VarNode* value = k.modify ? host_input("value", {2, 2}, 9.f) : nullptr;
        VarNode* b = int_input("b", {1});
        VarNode* e = int_input("e", {3});
        // batched: one row of indices per row of the sliced data
        VarNode* idx = k.batched ? int_input("idx", {0, 4, 1, 2}, {2, 2}) : int_input("idx", {0, 4});
        // Rows 1 and 2 through the interval and columns 0 and 4 through the index give a 2 x 2
        // part, which is the shape of value.
        opr::IndexDesc desc = {opr::AxisIndexer::make_interval(0, b, e, nullptr),
                               opr::AxisIndexer::make_index(-1, idx)};
        VarNode* out = k.make(data, value, desc, {});
        auto& src = *out->owner_opr();
        std::string want = describe(static_cast<opr::IndexDescOprBase&>(src).index_desc());
        // The entries come out as -1 and then 0, though they were given the other way round: the
        // descriptor is ordered by the axis number as written. The mask below depends on that
        // order.
        EXPECT_EQ("-1:-,-,-,idx 0:b,e,-,- ", want);

        RecordingDumpContext ctx(0);
        dump_with(ctx, src);
        // The first byte is the number of entries, then come five bytes per entry: the axis and
        // the flags for begin, end, step and idx. Axis -1 is stored as 0xff with only idx set;
        // axis 0 has begin and end set.
        const uint8_t mask[11] = {2, 0xff, 0, 0, 0, 1, 0, 1, 1, 0, 0};
        // One count byte and room for seven entries of five bytes make 36. Two entries use 11 of
        // them, and the remaining 25 have to be zero.
        ASSERT_EQ(36u, ctx.bytes.size());
        EXPECT_EQ(0, std::memcmp(mask, ctx.bytes.data(), sizeof(mask)));
        EXPECT_EQ(std::vector<uint8_t>(25, 0), std::vector<uint8_t>(ctx.bytes.begin() + 11, ctx.bytes.end()));

        LoadResult r = load(dump({out}));
        OperatorNodeBase* got = r.output_list.at(0)->owner_opr();
        EXPECT_EQ(src.dyn_typeinfo(), got->dyn_typeinfo());
        // The record holds flags and no vars, so the loader has to deal out the operator's inputs
        // to the flagged places in order. Equal names show that b, e and idx went back where they
        // came from.
        EXPECT_EQ(want, describe(static_cast<opr::IndexDescOprBase*>(got)->index_desc()));
        EXPECT_EQ(src.input().size(), got->input().size());
    }
}

TEST_F(IoSerializersTest, IndexingReplacerRefusedByDumpKeptByCopy) {
    for (const IndexingKind& k : indexing_kinds()) {
        // The reading kinds have no modifier to pass, so this test has nothing to check on them.
        if (!k.modify)
            continue;
        SCOPED_TRACE(k.name);
        SetUp();
        VarNode* data = host_input("data", {4, 5}, 1.f);
        VarNode* value = host_input("value", {4, 2}, 9.f);
        VarNode* idx = k.batched ? int_input("idx", {0, 4, 1, 2, 0, 1, 3, 3}, {4, 2})
                                 : int_input("idx", {0, 4});
        // The modifier must return a tensor of the data's shape. It holds dest by value and the
        // counter by reference, so it can be called only while this round of the loop lasts.
        auto dest = std::make_shared<DeviceTensor>(m_cn, dnn::TensorShape{4, 5});
        size_t calls = 0;
        opr::IndexDescOprBase::Modifier mod = [dest, &calls](const dnn::TensorShape&) {
            ++calls;
            return *dest;
        };
        opr::IndexDesc desc = {opr::AxisIndexer::make_index(1, idx)};
        auto& src = *k.make(data, value, desc, mod)->owner_opr();
        RecordingDumpContext ctx(0);
        // A function can't be stored in a model file, so the dumper must refuse the operator
        // before writing something that would load with other behaviour.
        EXPECT_TRUE(is_assertion_text(error_of([&] { dump_with(ctx, src); }),
                                      "!opr.input_tensor_replacer()",
                                      "can not dump opr with non-empty input_tensor_replacer()"));

        VarNode* idx2 = k.batched ? int_input("idx2", {1, 2, 1, 2, 1, 2, 1, 2}, {4, 2})
                                  : int_input("idx2", {1, 2});
        VarNode* value2 = host_input("value2", {4, 2}, 3.f);
        OperatorNodeBase* c = shallow_copy(src, {data, value2, idx2});
        ASSERT_EQ(src.dyn_typeinfo(), c->dyn_typeinfo());
        auto& copy = static_cast<opr::MultiAxisIndexingBase&>(*c);
        ASSERT_TRUE(copy.input_tensor_replacer());
        // Calling the copy's replacer raises the counter of the original function, which shows
        // that the function itself was carried over. The count of exactly 1 also shows that
        // neither the dump attempt nor the copy called it.
        copy.input_tensor_replacer()(dnn::TensorShape{4, 5});
        EXPECT_EQ(1u, calls);
        // The axis and the flags come from the source, the var from the new inputs, which are
        // given as data, value and then the index vars in descriptor order.
        EXPECT_EQ("1:-,-,-,idx2 ", describe(copy.index_desc()));
        EXPECT_EQ(value2, c->input(1));
        EXPECT_TRUE(is_assertion_text(error_of([&] { shallow_copy(src, {data}); }),
                                      "inputs.size() >= 2"));
        // Two inputs are enough for the first check, but the descriptor still wants an index var.
        // The inputs and the flagged places do not come out even, and the second assertion reports
        // it.
        EXPECT_TRUE(is_assertion_text(error_of([&] { shallow_copy(src, {data, value2}); }),
                                      "inp_begin == inp_end"));
    }
}

TEST_F(IoSerializersTest, IndexingLoaderRefusals) {
    // HandModel's vars: a 0, s 1, b 2, y 3; IndexingIncrMultiAxisVec on them
    auto model = [](size_t nr_input, const std::vector<uint8_t>& mask) {
        HandModel m;
        m.dict.push_back(kIncrMultiAxisId);
        Bytes o;
        o.u8(uint8_t(nr_input << 5 | 3));
        for (size_t i = 0; i < nr_input; ++i)
            o.varint(i + 1);
        // The masks in the rows give only their first bytes. The rest is filled with zeros up to
        // the full 36, so the record has its proper size and the refusal is due to its contents.
        std::vector<uint8_t> rec(36, 0);
        std::copy(mask.begin(), mask.end(), rec.begin());
        m.oprs.push_back(o.raw(rec).u8(0x65));
        return m.bytes();
    };
    struct Case {
        const char* name;
        size_t nr_input;
        std::vector<uint8_t> mask;
        std::string expr;
    } cases[] = {
            {"one input", 1, {0}, "inputs.size() >= 2"},
            {"flags ask for a var not given", 3, {2, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1},
             "inp_begin == inp_end"},
            {"a var no flag asks for", 4, {1, 0, 0, 0, 0, 1}, "inp_begin == inp_end"},
    };
    // Data and value take two inputs, and each set flag takes one more. The second row flags two
    // index vars and so needs 4 inputs but has 3; the third flags one and needs 3 but has 4.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string err = load_error(model(c.nr_input, c.mask));
        EXPECT_TRUE(is_assertion_text(err, c.expr)) << err;
    }
    // The two inputs satisfy the count check, which leaves the entry count of 8 as the thing to
    // refuse. The record has room for 7, so larger counts would read past it.
    std::string err = load_error(model(2, {8}));
    EXPECT_TRUE(has(err, "bad IndexDescMask: 8 entries, at most 7")) << err;
}

/* ---------------- shallow copies ---------------- */

TEST_F(IoSerializersTest, DataEntryCopiesShareWhatTheyHold) {
    opr::HostToDeviceCopy::Param p;
    // Set by hand so that the copy can be seen to take over the parameter and not build a default
    // one.
    p.value_infer_enabled = 0;
    auto host = host_f32(m_cn, {3}, 1.f);
    VarNode* x = opr::HostToDeviceCopy::make(*m_graph, host, p, OprPlacementConfig("x"));
    auto& hc = shallow_copy(*x->owner_opr(), {}, OprPlacementConfig("x2"))
                       ->cast_final_safe<opr::HostToDeviceCopy>();
    // The same host tensor object is shared, so new values written to it reach both operators.
    EXPECT_EQ(host, hc.host_data());
    EXPECT_EQ(0, hc.param().value_infer_enabled);

    auto dev = dev_f32(m_cn, {3}, 2.f);
    VarNode* s = opr::SharedDeviceTensor::make(*m_graph, dev, true, OprPlacementConfig("s"));
    auto& sc = shallow_copy(*s->owner_opr(), {})->cast_final_safe<opr::SharedDeviceTensor>();
    EXPECT_EQ(dev, sc.dev_data());
    EXPECT_TRUE(sc.const_value());

    // the copy of a constant is the graph's operator of that value object
    VarNode* c = opr::ImmutableTensor::make(*m_graph, *host_f32(m_cn, {64}, 0.f));
    EXPECT_EQ(c->owner_opr(), shallow_copy(*c->owner_opr(), {}));
    // These operators take no inputs, and their copies must say so instead of ignoring what they
    // were given.
    for (VarNode* src : {x, s, c})
        EXPECT_TRUE(is_assertion_text(error_of([&] { shallow_copy(*src->owner_opr(), {src}); }),
                                      "inputs.empty()"));
}

// Copies into another graph share what the source holds and outlive the
// source graph.
TEST_F(IoSerializersTest, DataEntryCopiesIntoAnotherGraph) {
    auto host = host_f32(m_cn, {3}, 1.f);
    auto dev = dev_f32(m_cn, {3}, 2.f);
    auto vol = dev_f32(m_cn, {3}, 3.f);
    // The order is used further down, where copies[0] and copies[1] are cast to the first two
    // types.
    VarNodeArray src = {
            opr::HostToDeviceCopy::make(*m_graph, host, {}, OprPlacementConfig("x")),
            opr::SharedDeviceTensor::make(*m_graph, dev, false, OprPlacementConfig("s")),
            opr::VolatileSharedDeviceTensor::make(*m_graph, vol, OprPlacementConfig("v")),
            // large enough to own its value object
            opr::ImmutableTensor::make(*m_graph, *host_f32(m_cn, {64}, 4.f)),
            opr::ImmutableTensor::make(*m_graph, *host_f32(m_cn, {1}, 5.f),
                                       OprPlacementConfig().comp_node(m_cn))};
    // The expected values are computed now, because the source graph no longer exists when the
    // copies run.
    auto want = run_outputs(*m_graph, src);
    auto other = ComputingGraph::make();
    other->options().var_sanity_check_first_run = false;
    VarNodeArray copies;
    for (VarNode* v : src) {
        SCOPED_TRACE(v->owner_opr()->dyn_typeinfo()->name);
        OperatorNodeBase* c =
                shallow_copy_opr(*v->owner_opr(), {}, {}, ShallowCopyEnv(other.get()));
        // Without the env's graph a copy would land beside its source. Asserted first, since a
        // copy left in the source graph would be destroyed with it.
        ASSERT_EQ(other.get(), c->owner_graph());
        EXPECT_EQ(v->owner_opr()->dyn_typeinfo(), c->dyn_typeinfo());
        copies.push_back(c->output(0));
    }
    EXPECT_EQ(host, copies[0]->owner_opr()->cast_final_safe<opr::HostToDeviceCopy>().host_data());
    EXPECT_EQ(dev, copies[1]->owner_opr()->cast_final_safe<opr::SharedDeviceTensor>().dev_data());
    // Drops the source graph, and with it the vars in src, which must not be touched from here on.
    // The copies have to keep their tensors alive themselves.
    m_graph.reset();
    EXPECT_EQ(want, run_outputs(*other, copies));
}

TEST_F(IoSerializersTest, CopyOnlyTypes) {
    struct Row {
        const char* name;
        const TypeInfo* type;
        uint64_t id;
    } rows[] = {
            {"ParamPackSplit", opr::ParamPackSplit::typeinfo(), 0x72d3d4bbef243269ULL},
            {"ParamPackConcat", opr::ParamPackConcat::typeinfo(), 0x466ab7adfa744135ULL},
            {"CallbackInjector", opr::CallbackInjector::typeinfo(), 0x0730676d10738e25ULL},
            {"RequireInputDynamicStorage", opr::RequireInputDynamicStorage::typeinfo(),
             0xfcc5c82d1020915aULL},
            {"ShapeHint", opr::ShapeHint::typeinfo(), 0xc75e6ff386fe460dULL},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The lookups by id and by type must arrive at the same record, and that record must point
        // back to the type.
        const OprRegistry* rec = OprRegistry::find_by_id(r.id);
        ASSERT_NE(nullptr, rec);
        EXPECT_EQ(rec, OprRegistry::find_by_type(r.type));
        EXPECT_EQ(r.type, rec->type);
        // With neither dumper nor loader the type can be copied within a process but not stored.
        // The unversioned id of 0 goes with that: there is no older record form to read.
        EXPECT_FALSE(rec->dumper);
        EXPECT_FALSE(rec->loader);
        EXPECT_TRUE(rec->shallow_copy);
        EXPECT_EQ(0u, rec->unversioned_type_id);
        // a model naming the id finds no loader
        HandModel m;
        // The id is known to the registry, so the load gets past the lookup and must stop at the
        // missing loader, with the id printed in decimal.
        m.dict.push_back(r.id);
        m.oprs.push_back(Bytes().u8(0x23).varint(1).u8(0x65));
        std::string err = load_error(m.bytes());
        EXPECT_EQ("operator type " + std::to_string(r.id) + " can not be loaded from a model file",
                  err);
    }
}

TEST_F(IoSerializersTest, CopyOnlyTypesCopy) {
    VarNode* x = host_input("x", {2, 3}, 1.f);
    VarNode* x2 = host_input("x2", {2, 3}, 5.f);

    // The parts of 2 and 4 elements together cover the 6 elements of x.
    VarNodeArray parts = opr::ParamPackSplit::make(x, {0, 2}, {{2}, {4}});
    auto& split = parts[0]->owner_opr()->cast_final_safe<opr::ParamPackSplit>();
    auto& sc = shallow_copy(split, {x2})->cast_final_safe<opr::ParamPackSplit>();
    EXPECT_EQ(x2, sc.input(0));
    EXPECT_EQ(split.offsets(), sc.offsets());
    ASSERT_EQ(2u, sc.shapes().size());
    EXPECT_TRUE(sc.shapes()[1].eq_shape({4}));

    int calls = 0;
    opr::CallbackInjector::Param cp([&calls](const std::vector<DeviceTensor>&) { ++calls; });
    cp.invoke_for_static_infer = false;
    VarNode* cb = opr::CallbackInjector::make({x}, cp);
    // The source has one input and the copy gets two, which the callback operator accepts.
    // RequireInputDynamicStorage and ShapeHint below insist on exactly one.
    auto& cc = shallow_copy(*cb->owner_opr(), {x2, x})->cast_final_safe<opr::CallbackInjector>();
    EXPECT_EQ(2u, cc.input().size());
    EXPECT_FALSE(cc.param().invoke_for_static_infer);
    // Calls the function through the copy. The counter belongs to the original lambda, so its
    // increase shows that the copy kept that function.
    cc.param().callback({});
    EXPECT_EQ(1, calls);

    VarNode* rd = opr::RequireInputDynamicStorage::make(x);
    EXPECT_EQ(x2, shallow_copy(*rd->owner_opr(), {x2})->input(0));
    EXPECT_TRUE(is_assertion_text(error_of([&] { shallow_copy(*rd->owner_opr(), {x, x2}); }),
                                  "inputs.size() == 1"));

    VarNode* sh = opr::ShapeHint::make(x, {6, 1}, true);
    auto& hc = shallow_copy(*sh->owner_opr(), {x2})->cast_final_safe<opr::ShapeHint>();
    EXPECT_TRUE(hc.shape().eq_shape({6, 1}));
    EXPECT_TRUE(hc.is_const());
    EXPECT_TRUE(is_assertion_text(error_of([&] { shallow_copy(*sh->owner_opr(), {}); }),
                                  "inputs.size() == 1"));

    // a dump of a copy-only type names it
    std::string err = error_of([&] { dump({cb}); });
    // The dumper has to fail for a type without a record for dumping, and the two parts checked
    // tell the user what is missing and what to do.
    EXPECT_TRUE(has(err, "registry not found for operator")) << err;
    EXPECT_TRUE(has(err, "please contract the authors to add serialization support for it"));
}

// The typed records of these types, their ids, and which keep the default
// shallow copy.
TEST_F(IoSerializersTest, RecordsAndTheirCopies) {
    using Fn = OperatorNodeBase* (*)(const ShallowCopyEnv&, const OperatorNodeBase&,
                                     const VarNodeArray&, const OprPlacementConfig&);
    // Elemwise serves as the known case of the default copy. The other records are compared with
    // it, because the default function itself is not named here.
    const OprRegistry* elemwise = OprRegistry::find_by_type(opr::Elemwise::typeinfo());
    ASSERT_NE(nullptr, elemwise);
    auto is_default = [&](const OprRegistry* rec) {
        // Different stored callable types mean different copies. The reverse does not hold: all
        // plain functions of this signature have one type, so the pointers must be compared too.
        if (rec->shallow_copy.target_type() != elemwise->shallow_copy.target_type())
            return false;
        const Fn* a = rec->shallow_copy.target<Fn>();
        const Fn* b = elemwise->shallow_copy.target<Fn>();
        // Both pointers are null when the stored callable is not a plain function. The types were
        // already found equal, so that counts as the default.
        return !a || *a == *b;
    };
    struct Row {
        const TypeInfo* type;
        // True for the types that register a copy function of their own, for example to carry over
        // a replacer or a shared tensor. For the others the record must hold the same default as
        // Elemwise.
        bool own;
        uint64_t id, unversioned;
    } rows[] = {
            {opr::AddUpdate::typeinfo(), true, 0xf11aa711766d98e8ULL, 0xc5f9b31e81485f85ULL},
            {opr::NnlibOperator::typeinfo(), false, 0x2c01491139ff113eULL, 0x0bf3f9998f804c14ULL},
            {opr::NnlibEmptyConst::typeinfo(), false, 0x8ae33c917f30787aULL, 0x740c420c496155cdULL},
            {opr::IndexingMultiAxisVec::typeinfo(), false, 0xe28cb86cb8fa0857ULL, 0xe7fcdd9c15385967ULL},
            {opr::IndexingSetMultiAxisVec::typeinfo(), true, 0x70e43b5c35d2b296ULL, 0x198935b0eb621ac3ULL},
            {opr::IndexingIncrMultiAxisVec::typeinfo(), true, 0xe115fd589c153faaULL, 0x993de3ac58017686ULL},
            {opr::MeshIndexing::typeinfo(), false, 0xf0f2a5dbe523e69cULL, 0xa59adfa163cdfabbULL},
            {opr::BatchedMeshIndexing::typeinfo(), false, 0xb46262b6495a638aULL, 0x9cfc8a5ce18af53fULL},
            {opr::IncrMeshIndexing::typeinfo(), true, 0xe917ca5fca445231ULL, 0xec6fea1cddfe9706ULL},
            {opr::BatchedIncrMeshIndexing::typeinfo(), true, 0xdf040baf9610c785ULL, 0x28297ac4225c8140ULL},
            {opr::SetMeshIndexing::typeinfo(), true, 0x8120596f333573a1ULL, 0xb4c24765942db71eULL},
            {opr::BatchedSetMeshIndexing::typeinfo(), true, 0xaeb54ac9c5679f9fULL, 0x06c8141d0ebf5cc8ULL},
            {opr::HostToDeviceCopy::typeinfo(), true, 0x21d09889fd709229ULL, 0x9f9db55d661d5f11ULL},
            {opr::SharedDeviceTensor::typeinfo(), true, 0x4bb6b1881c563cf2ULL, 0x546f1693eb92309fULL},
            {opr::SharedDeviceTensorWithFormat::typeinfo(), false, 0x87c714eb24feeedcULL, 0xf3995e9f9fc2de09ULL},
            {opr::VolatileSharedDeviceTensor::typeinfo(), true, 0x6752bcb3d59fa18fULL, 0x782afebef856a1b8ULL},
            {opr::ImmutableTensor::typeinfo(), true, 0x60d52856bbd5a2b1ULL, 0x71fef6bc913ac154ULL},
            {opr::MultipleDeviceTensorHolder::typeinfo(), false, 0x13267eddd4493d87ULL, 0x55614b5b9d6423aeULL},
            {opr::MultipleDeviceTensorWithFormatHolder::typeinfo(), false, 0xbe4b82d4436017aeULL, 0x00d80125618f5ca1ULL},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.type->name);
        const OprRegistry* rec = OprRegistry::find_by_type(r.type);
        ASSERT_NE(nullptr, rec);
        EXPECT_EQ(rec, OprRegistry::find_by_id(r.id));
        EXPECT_EQ(r.unversioned, rec->unversioned_type_id);
        EXPECT_TRUE(rec->dumper && rec->loader && rec->shallow_copy);
        EXPECT_EQ(!r.own, is_default(rec));
    }
}


/* ---------------- the loader's fuzz target over these types ---------------- */

// Dumped models of the types above, as seeds. With VYN_IO_SEED_DIR set the
// seeds are also written there, for the fuzz corpus.
std::vector<std::pair<std::string, std::vector<uint8_t>>> io_seeds() {
    // Builds its own graph and does not use the fixture's. The graph may go away on return, since
    // the seeds are finished byte strings.
    CompNode cn = CompNode::load("cpu0");
    auto g = ComputingGraph::make();
    auto in = [&](const char* name, const dnn::TensorShape& shape, float base) {
        return opr::HostToDeviceCopy::make(*g, host_f32(cn, shape, base), {},
                                           OprPlacementConfig(name));
    };
    auto ints = [&](const char* name, std::vector<int32_t> v) {
        auto t = std::make_shared<HostTensor>(cn, dnn::TensorShape{v.size()}, dnn::dtype::Int32());
        std::memcpy(t->raw_ptr(), v.data(), v.size() * 4);
        return opr::HostToDeviceCopy::make(*g, t, {}, OprPlacementConfig(name));
    };
    std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
    VarNode* data = in("data", {4, 5}, 1.f);
    opr::IndexDesc desc = {opr::AxisIndexer::make_interval(0, ints("b", {1}), ints("e", {3}), nullptr),
                           opr::AxisIndexer::make_index(1, ints("idx", {0, 4}))};
    VarNode* get = opr::IndexingMultiAxisVec::make(data, desc);
    VarNode* set = opr::IndexingSetMultiAxisVec::make(data, in("value", {2, 2}, 0.f), desc);
    // Reading and writing through the same descriptor go into one model, so a mutated seed can
    // reach both loaders and the vars they share.
    seeds.emplace_back("indexing", dump({get, set}));

    dnn::TensorLayout image = image2d_layout(cn, {2, 8});
    // Mixes an image-format tensor with a plain one of another shape, so that both the converting
    // and the plain path lie within one seed.
    VarNodeArray m = opr::MultipleDeviceTensorWithFormatHolder::make(
            *g, {dev_in_layout(cn, image, 1.f), dev_f32(cn, {3}, 2.f)}, OprPlacementConfig("m"));
    VarNode* w = opr::SharedDeviceTensorWithFormat::make(*g, dev_in_layout(cn, image, 5.f));
    VarNode* v = opr::VolatileSharedDeviceTensor::make(*g, dev_f32(cn, {2}, 3.f),
                                                       OprPlacementConfig("vol"));
    opr::HostToDeviceCopy::Param no_value;
    // Gives the fuzz target a tensor record that has a shape but no value, next to the other
    // records that do have one.
    no_value.default_value_dumped = 0;
    VarNode* x = opr::HostToDeviceCopy::make(*g, host_f32(cn, {3}, 0.f), no_value,
                                             OprPlacementConfig("nv"));
    seeds.emplace_back("holders", dump({m[0], m[1], w, v, x}));

    opr::NnlibEmptyConst::Param ec{};
    VarNode* e = opr::NnlibEmptyConst::make(*g, ec, OprPlacementConfig("ec").comp_node(cn));
    opr::NnlibOperator::Param p;
    p.output_tensor_info.resize(1);
    p.output_tensor_info[0].rank = 1;
    p.output_tensor_info[0].dims[0] = 4;
    p.output_tensor_info[0].elementsize = 4;
    p.output_tensor_info[0].nbytes = 16;
    seeds.emplace_back("nnlib", dump(opr::NnlibOperator::make({in("n", {4}, 1.f), e}, std::move(p))));

    if (const char* dir = std::getenv("VYN_IO_SEED_DIR"))
        for (const auto& sd : seeds) {
            // Opening the file creates no directory, so the one named by the variable has to
            // exist. Binary mode keeps the bytes unchanged on platforms that translate line ends.
            std::ofstream f(std::string(dir) + "/" + sd.first + ".bin", std::ios::binary);
            f.write(reinterpret_cast<const char*>(sd.second.data()),
                    static_cast<std::streamsize>(sd.second.size()));
        }
    return seeds;
}

TEST_F(IoSerializersTest, FuzzTargetOverTheseTypes) {
    auto seeds = io_seeds();
    // The fuzz target expects one leading byte that selects the kind and then the model. The seeds
    // themselves are stored without that byte.
    auto run = [](uint8_t kind, const std::vector<uint8_t>& model) {
        std::vector<uint8_t> input(1, kind);
        input.insert(input.end(), model.begin(), model.end());
        return LLVMFuzzerTestOneInput(input.data(), input.size());
    };
    // The counter runs on across calls, and other tests of the process may have raised it, so only
    // the difference is compared.
    size_t before = fuzz_loads_accepted();
    for (const auto& sd : seeds) {
        SCOPED_TRACE(sd.first);
        ASSERT_EQ(0, run(0, sd.second));
    }
    // every seed loads, and its dump loads again
    EXPECT_EQ(seeds.size(), fuzz_loads_accepted() - before);
    // The fixed start value makes the sequence of mutations the same in each run, so the round
    // number printed on a failure is enough to find the input again.
    std::mt19937_64 rng(77);
    for (size_t i = 0; i < 1500; ++i) {
        // Takes a copy, so mutations do not pile up in the seeds from round to round.
        std::vector<uint8_t> b = seeds[rng() % seeds.size()].second;
        // Between one and three changes per model. About one in five cuts the model off after pos,
        // the others flip a single bit.
        for (size_t k = 1 + rng() % 3; k-- > 0;) {
            size_t pos = rng() % b.size();
            // Keeps pos + 1 bytes and so at least one. The model never becomes empty, which the
            // remainder by b.size() needs on the next change.
            if (rng() % 5 == 0)
                b.resize(pos + 1);
            else
                b[pos] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
        // A mutated model may load or be refused with an engine error, and both return 0. What
        // must not happen is a crash or an error that escapes the target.
        ASSERT_EQ(0, run(static_cast<uint8_t>(rng() % 3), b)) << i;
    }
}

}  // namespace
}  // namespace test
}  // namespace engine
