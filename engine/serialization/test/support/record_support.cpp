/*
 * Feeds hand-made records to registered loaders and picks an operator's records out of dumped
 * models. The search helpers look for the stored name field, length included, and take the bytes
 * after it as the parameters; they need a name that occurs once. RecordGraph supplies graphs and
 * inputs, and expect_tagged_records combines it with RecordLoadContext and load_records to check
 * that each loader verifies its tag and reads a record of the stated size.
 */
#include "support/record_support.h"

#include <algorithm>

#include "opr/io.h"
#include "serialization/encoding.h"

namespace engine {
namespace test {

using namespace serialization;

RecordLoadContext::RecordLoadContext(ComputingGraph& graph, std::vector<uint8_t> bytes,
                                     bool tags, uint32_t format, uint32_t model_version)
        : OprLoadContext(format, model_version), m_graph(graph), m_bytes(std::move(bytes)) {
    m_param_tag_enabled = tags;
}

std::shared_ptr<HostTensor> RecordLoadContext::load_tensor() {
    engine_throw("no tensor record in this context");
}

std::shared_ptr<DeviceTensor> RecordLoadContext::load_shared_tensor() {
    engine_throw("no tensor record in this context");
}

void RecordLoadContext::read(void* dst, size_t n) {
    // Comparing with what is left avoids the overflow m_pos + n could have. m_pos moves only after
    // a full read, so consumed() counts successful reads alone.
    if (n > m_bytes.size() - m_pos)
        engine_throw("short read: %zu bytes wanted, %zu left", n, m_bytes.size() - m_pos);
    std::memcpy(dst, m_bytes.data() + m_pos, n);
    m_pos += n;
}

// The bytes are copied into a vector that the buffer owns, so they stay valid after the context is
// gone.
SharedBuffer RecordLoadContext::read_shared_buffer(size_t n) {
    auto s = std::make_shared<std::vector<uint8_t>>(n);
    read(s->data(), n);
    SharedBuffer b;
    b.data = s->data();
    b.owner = s;
    b.size = n;
    return b;
}

OperatorNodeBase* load_records(uint64_t persist_id, OprLoadContext& ctx,
                               const VarNodeArray& inputs, const OprPlacementConfig& config) {
    const OprRegistry* reg = OprRegistry::find_by_id(persist_id);
    // An unknown id and an entry without a loader give the same error.
    if (!reg || !reg->loader)
        engine_throw("no loader for %llx", static_cast<unsigned long long>(persist_id));
    return reg->loader(ctx, inputs, config);
}

std::vector<uint8_t> dumped_records(OperatorNodeBase& opr, bool param_tags) {
    const OprRegistry* reg = OprRegistry::find_by_type(opr.dyn_typeinfo());
    engine_assert(reg && reg->dumper);
    RecordDumpContext ctx(param_tags);
    reg->dumper(ctx, opr);
    return ctx.bytes;
}

namespace {

// Where the name field of name starts in dump, with *twice set when it is
// found again after that.
std::vector<uint8_t>::const_iterator find_name(const std::vector<uint8_t>& dump,
                                               const std::vector<uint8_t>& field, bool* twice) {
    // The length in front keeps "in1" from matching the start of "in10". The second search begins
    // one byte after the first hit, and only if there was one. The returned iterator points into
    // dump, which must outlive it.
    auto first = std::search(dump.begin(), dump.end(), field.begin(), field.end());
    *twice = first != dump.end() &&
             std::search(first + 1, dump.end(), field.begin(), field.end()) != dump.end();
    return first;
}

}  // namespace

// On success *why is left untouched; it alone tells a failure from an empty record when
// expected_size is 0. Example: the field of "probe" is 6 bytes, so a hit at 100 gives start 106;
// with expected_size 8 the end byte must be at 114, and bytes 106 to 113 are returned.
std::vector<uint8_t> params_between_name_and_end(const std::vector<uint8_t>& dump,
                                                 const std::string& name, size_t expected_size,
                                                 std::string* why) {
    std::vector<uint8_t> field = name_field(name);
    bool twice = false;
    auto first = find_name(dump, field, &twice);
    if (first == dump.end()) {
        *why = "name not found";
        return {};
    }
    if (twice) {
        *why = "name found twice";
        return {};
    }
    size_t start = static_cast<size_t>(first - dump.begin()) + field.size();
    // The extra 1 is the end byte, which the next check reads.
    if (dump.size() - start < expected_size + 1) {
        *why = "dump ends early";
        return {};
    }
    if (dump[start + expected_size] != file_format::kOprEndByte) {
        *why = "no end byte after the expected records";
        return {};
    }
    return std::vector<uint8_t>(dump.begin() + start, dump.begin() + start + expected_size);
}

// Returns offsets as a half-open range, for callers that change the bytes in place or compare
// them. A missing or repeated name is an assertion here, not a message, and the end byte is not
// checked.
std::pair<size_t, size_t> records_after_name(const std::vector<uint8_t>& dump,
                                             const std::string& name, size_t record_size) {
    std::vector<uint8_t> field = name_field(name);
    bool twice = false;
    auto first = find_name(dump, field, &twice);
    engine_assert(first != dump.end() && !twice);
    size_t start = static_cast<size_t>(first - dump.begin()) + field.size();
    engine_assert(dump.size() - start >= record_size);
    return {start, start + record_size};
}

// Returns all bytes from after the name to the end of the model, which is the form record_then_end
// takes. A missing name fails the test and returns nothing; a repeated one fails it too, but the
// first hit is still used.
std::vector<uint8_t> dumped_record(const VarNodeArray& outputs, const std::string& name) {
    GraphDumpOptions opt;
    opt.var_name_level = 0;
    opt.store_opr_names = true;
    std::vector<uint8_t> bytes = dump(outputs, opt);
    std::vector<uint8_t> field = name_field(name);
    bool twice = false;
    auto hit = find_name(bytes, field, &twice);
    EXPECT_NE(bytes.cend(), hit) << name;
    if (hit == bytes.cend())
        return {};
    EXPECT_FALSE(twice) << name << " named twice";
    // the caller finds the end byte by the record's size
    return std::vector<uint8_t>(hit + static_cast<ptrdiff_t>(field.size()), bytes.cend());
}

::testing::AssertionResult record_then_end(const std::vector<uint8_t>& rest,
                                           const std::vector<uint8_t>& record) {
    // This check keeps both the comparison and the index of the end byte within rest. Bytes after
    // the end byte are ignored.
    if (rest.size() < record.size() + 1)
        return ::testing::AssertionFailure() << "only " << rest.size() << " bytes follow";
    if (!std::equal(record.begin(), record.end(), rest.begin()))
        return ::testing::AssertionFailure() << "record bytes differ";
    if (rest[record.size()] != file_format::kOprEndByte)
        return ::testing::AssertionFailure() << "no end byte after the record";
    return ::testing::AssertionSuccess();
}

std::vector<uint8_t> name_field(const std::string& name) {
    // str returns a reference to the temporary, so b is copied out before the temporary dies.
    return Bytes().str(name).b;
}

namespace {

std::shared_ptr<HostTensor> zero_host(CompNode cn, const dnn::TensorShape& shape,
                                      dnn::DType dtype) {
    auto t = std::make_shared<HostTensor>(cn, shape, dtype);
    std::memset(t->raw_ptr(), 0, t->layout().span().dist_byte());
    return t;
}

}  // namespace

VarNode* host_var(ComputingGraph& graph, const dnn::TensorShape& shape, dnn::DType dtype,
                  const std::string& name) {
    return opr::HostToDeviceCopy::make(graph, zero_host(CompNode::load("cpu0"), shape, dtype), {},
                                       OprPlacementConfig(name));
}

RecordGraph::RecordGraph() : graph(ComputingGraph::make()), cn(CompNode::load("cpu0")) {}

// The number in the name is the tensor's index in hosts: the first input is "in0", the second
// "in1".
VarNode* RecordGraph::input(const dnn::TensorShape& shape, dnn::DType dtype) {
    hosts.push_back(zero_host(cn, shape, dtype));
    std::string name = "in" + std::to_string(hosts.size() - 1);
    return opr::HostToDeviceCopy::make(*graph, hosts.back(), {}, OprPlacementConfig(name));
}

VarNode* RecordGraph::ints(const std::vector<int32_t>& vals) {
    HostTensor t(cn, dnn::TensorShape{vals.size()}, dnn::dtype::Int32());
    // An empty vector may have a null data(), which memcpy must not get even for zero bytes; the
    // result is then a tensor of shape {0}.
    if (!vals.empty())
        std::memcpy(t.raw_ptr(), vals.data(), vals.size() * sizeof(int32_t));
    return opr::ImmutableTensor::make(*graph, t);
}

// Each case runs twice on a fresh graph, once with its tag and once with a wrong one, followed by
// c.size zero bytes.
void expect_tagged_records(const std::vector<TaggedRecordCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool right : {true, false}) {
            RecordGraph g;
            VarNodeArray inputs;
            for (size_t i = 0; i < c.nr_input; ++i)
                inputs.push_back(g.input({1, 3, 4, 4}));
            Bytes b;
            // Flipping the lowest bit always gives a different tag, such as 7 for 6.
            b.u32(right ? c.tag : c.tag ^ 1u);
            for (size_t i = 0; i < c.size; ++i)
                b.u8(0);
            RecordLoadContext ctx(*g.graph, b.b, true);
            // the make may refuse these inputs; the record is read first
            std::string err = error_of([&] { load_records(c.id, ctx, inputs); });
            // An error from the make is accepted here, as long as it is not about the tag and the
            // whole record was read: 4 tag bytes plus c.size, so 12 for a size of 8.
            if (right) {
                EXPECT_EQ(std::string::npos, err.find("pack.tag")) << err;
                EXPECT_EQ(4 + c.size, ctx.consumed()) << err;
            } else {
                EXPECT_TRUE(is_assertion_text(err, "pack.tag == Param::TAG")) << err;
            }
        }
    }
}

}  // namespace test
}  // namespace engine
