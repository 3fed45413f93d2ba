/*
 * Makes model files, by hand or from graphs, loads them back through files in memory and reads the
 * values they compute. make_file wraps bytes as one of the file kinds, and load and load_error run
 * a graph loader over the result. run_outputs compiles vars, and its callbacks copy the values out
 * under a shared lock. HandModel holds a model in pieces that bytes() joins in file order; records
 * refer back to earlier ones, so changing the order of oprs breaks those references.
 */
#include "support/model_support.h"

#include <algorithm>
#include <mutex>

#include "engine/error.h"
#include "engine/log.h"
#include "opr/basic_arith.h"
#include "opr/io.h"

namespace engine {
namespace test {

namespace ff = serialization::file_format;

// The hash goes into the file before shared_count, the reverse of the parameter order.
Bytes& Bytes::header(uint8_t feature, uint64_t shared_count, uint64_t hash) {
    b.insert(b.end(), ff::kModelMagic, ff::kModelMagic + sizeof(ff::kModelMagic));
    u8(feature);
    if (feature & ff::kFeatureHasModelVersion)
        u32(ff::kModelVersion);
    return u64(hash).u64(shared_count);
}

// Six ids take no end mark; the three of HandModel are followed by the u64 0.
Bytes& Bytes::dict(const std::vector<uint64_t>& ids) {
    for (uint64_t id : ids)
        u64(id);
    if (ids.size() < 6)
        u64(0);
    return *this;
}

const char* file_kind_name(FileKind kind) {
    switch (kind) {
        case FileKind::MEMORY:
            return "memory";
        case FileKind::SHARED_READONLY:
            return "shared-readonly";
        default:
            return "shared-writable";
    }
}

namespace {
// For an empty vector m_file is built over the single byte m_dummy; check() refuses to read or
// skip it, and total_size() still reports 0. m_file points into this object, so m_bytes must not
// change after construction, and m_bytes and m_dummy must stay declared before m_file.
class OwningMemoryFile final : public serialization::InputFile, public serialization::SizedInput {
public:
    explicit OwningMemoryFile(std::vector<uint8_t> bytes)
            : m_bytes(std::move(bytes)),
              m_file(m_bytes.empty() ? &m_dummy : m_bytes.data(),
                     m_bytes.empty() ? 1 : m_bytes.size()),
              m_empty(m_bytes.empty()) {}
    void rewind() override { m_file.rewind(); }
    void skip(size_t n) override {
        check(n);
        m_file.skip(n);
    }
    void read(void* dst, size_t n) override {
        check(n);
        m_file.read(dst, n);
    }
    size_t tell() override { return m_file.tell(); }
    size_t total_size() const override { return m_bytes.size(); }

private:
    // an empty file is one byte the reads may not reach
    void check(size_t n) {
        if (m_empty && n)
            engine_throw("empty file");
    }
    std::vector<uint8_t> m_bytes;
    uint8_t m_dummy = 0;
    serialization::InputFileMemory m_file;
    bool m_empty;
};
}  // namespace

std::unique_ptr<serialization::InputFile> make_file(const std::vector<uint8_t>& bytes,
                                                     FileKind kind) {
    // Empty input takes the owning file whatever kind was asked for.
    if (kind == FileKind::MEMORY || bytes.empty())
        return std::make_unique<OwningMemoryFile>(bytes);
    // an exact-size heap block, so that reading past its end shows under ASan
    std::shared_ptr<uint8_t> buf(new uint8_t[bytes.size()], std::default_delete<uint8_t[]>());
    std::memcpy(buf.get(), bytes.data(), bytes.size());
    return serialization::InputFile::open_memory(buf, bytes.size(),
                                                 kind == FileKind::SHARED_WRITABLE);
}

std::vector<uint8_t> dump(const VarNodeArray& outputs, const GraphDumpOptions& options) {
    std::vector<uint8_t> buf;
    auto dumper = serialization::GraphDumper::make(
            std::make_unique<serialization::VectorOutputFile>(&buf));
    dumper->dump(outputs, options);
    return buf;
}

LoadResult load(const std::vector<uint8_t>& bytes, FileKind kind, const LoadConfig& config) {
    auto loader = serialization::GraphLoader::make(make_file(bytes, kind));
    return loader->load(config, false);
}

std::string load_error(const std::vector<uint8_t>& bytes, FileKind kind, const LoadConfig& config) {
    // level 4 would also empty the operator library's own texts
    int old = set_log_level(3);
    std::string msg = "<no error>";
    try {
        load(bytes, kind, config);
    } catch (const EngineError& e) {
        msg = e.what();
        if (!msg.empty() && msg.back() == '\n')
            msg.pop_back();
    }
    set_log_level(old);
    return msg;
}

// Slot i belongs to vars[i], so callbacks may finish in any order. A value that is not contiguous
// leaves an empty entry. The callbacks share ownership of seen and mtx, which stay valid as long
// as the compiled function keeps them.
std::vector<std::vector<uint8_t>> run_outputs(ComputingGraph& graph, const VarNodeArray& vars) {
    auto seen = std::make_shared<std::vector<std::vector<uint8_t>>>(vars.size());
    auto mtx = std::make_shared<std::mutex>();
    ComputingGraph::OutputSpec spec;
    for (size_t i = 0; i < vars.size(); ++i)
        // runs on the comp node's thread, where waiting for the node would
        // block: CPU memory is read directly
        spec.emplace_back(vars[i], [seen, mtx, i](DeviceTensor& t) {
            std::vector<uint8_t> bytes;
            if (t.layout().is_physical_contiguous())
                bytes.assign(t.raw_ptr(), t.raw_ptr() + t.layout().span().dist_byte());
            std::lock_guard<std::mutex> lk(*mtx);
            (*seen)[i] = std::move(bytes);
        });
    auto func = graph.compile(spec);
    func->execute().wait();
    std::lock_guard<std::mutex> lk(*mtx);
    return *seen;
}

// Element i is base + 0.25 * i in flat order: shape {2, 3} with base 1 gives 1, 1.25, 1.5, 1.75,
// 2, 2.25.
std::shared_ptr<HostTensor> host_f32(CompNode cn, const dnn::TensorShape& shape, float base) {
    auto t = std::make_shared<HostTensor>(cn, shape, dnn::dtype::Float32());
    for (size_t i = 0; i < shape.total_nr_elems(); ++i)
        t->ptr<float>()[i] = base + 0.25f * static_cast<float>(i);
    return t;
}

std::shared_ptr<DeviceTensor> dev_f32(CompNode cn, const dnn::TensorShape& shape, float base) {
    auto dev = std::make_shared<DeviceTensor>();
    auto host = host_f32(cn, shape, base);  // alive until the copy is done
    dev->copy_from(*host);
    cn.sync();
    return dev;
}

// x + w runs from -1 to 1.5 and c is 3, 3.25, 3.5 for both rows, so y0 is -3, -1.625, 0, 1.5,
// 3.25, 5.25. m[0] is the larger everywhere and rises in step with x1, so y1 is 4.875 in each
// element.
SampleGraph make_sample_graph(CompNode cn0, CompNode cn1) {
    using namespace opr;
    using Mode = Elemwise::Mode;
    SampleGraph s;
    s.graph = ComputingGraph::make();
    s.graph->options().var_sanity_check_first_run = false;
    auto& g = *s.graph;
    auto ew = [](const VarNodeArray& in, Mode mode, const char* name) {
        Elemwise::Param p;
        p.mode = mode;
        return Elemwise::make(in, p, OprPlacementConfig(name));
    };
    VarNode* x = HostToDeviceCopy::make(g, host_f32(cn0, {2, 3}, 1.f), {},
                                        OprPlacementConfig("x"));
    VarNode* w = SharedDeviceTensor::make(g, dev_f32(cn0, {2, 3}, -2.f), false,
                                          OprPlacementConfig("w"));
    HostTensor cval = *host_f32(cn0, {1, 3}, 3.f);
    VarNode* c = ImmutableTensor::make(g, cval, OprPlacementConfig("c"));
    VarNode* y0 = ew({ew({x, w}, Mode::ADD, "xw"), c}, Mode::MUL, "y0");
    VarNodeArray m = MultipleDeviceTensorHolder::make(
            g, {dev_f32(cn1, {2, 3}, 5.f), dev_f32(cn1, {2, 3}, 0.5f)},
            OprPlacementConfig("m"));
    VarNode* x1 = HostToDeviceCopy::make(g, host_f32(cn1, {2, 3}, 0.125f), {},
                                         OprPlacementConfig("x1"));
    VarNode* y1 = ew({ew({m[0], m[1]}, Mode::MAX, "mm"), x1}, Mode::SUB, "y1");
    s.outputs = {y0, y1};
    return s;
}

// An empty needle is found in any hay that has bytes, but not in an empty one, where begin equals
// end.
bool contains(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

}  // namespace test
}  // namespace engine

namespace engine {
namespace test {
// The text between head and tail is not compared, and with an empty extra anything after the head
// is accepted.
bool is_assertion_text(std::string what, const std::string& expr, const std::string& extra) {
    if (!what.empty() && what.back() == '\n')
        what.pop_back();
    std::string head = "assertion `" + expr + "' failed at ";
    if (what.compare(0, head.size(), head) != 0)
        return false;
    if (extra.empty())
        return true;
    std::string tail = "\nextra message: " + extra;
    // The size test comes first because the subtraction would wrap for a text shorter than tail.
    return what.size() >= tail.size() &&
           what.compare(what.size() - tail.size(), tail.size(), tail) == 0;
}
}  // namespace test
}  // namespace engine

namespace engine {
namespace test {

namespace {
Bytes& floats(Bytes& b, const std::vector<float>& vals) {
    for (float v : vals)
        b.pod(v);
    return b;
}
}  // namespace

// The first record on a comp node spells it out (length 11, then the text); later ones point to
// table entry 0, so new_cn may be false only after a record that had it true.
Bytes HandModel::h2d(const std::string& name, const std::vector<float>& vals, bool new_cn) {
    Bytes b;
    b.u8(0x00);               // dictionary entry 0, no inputs
    b.u8(1).u8(1).u8(1);      // HostToDeviceCopy record: value dumped
    b.u8(new_cn ? 0x03 : 0x07).str(name);  // name, value, (table entry 0)
    if (new_cn)
        b.u8(11).raw("cpu:default");
    b.varint(vals.size());
    return floats(b, vals).u8(0x65);
}

// Flags 0x06 give no name but do use table entry 0, so an h2d record with new_cn must come
// earlier.
Bytes HandModel::shared(const std::vector<float>& vals) {
    Bytes b;
    b.u8(0x01).u8(0x06).varint(vals.size());
    return floats(b, vals).u8(0x65);
}

// Distances count back from the var being made: y is var 3, so (1, 3) takes var 2, b, and var 0,
// a.
Bytes HandModel::elemwise_add(uint64_t d1, uint64_t d2) {
    Bytes b;
    b.u8(0x42).varint(d1).varint(d2).u32(16).u8(0x65);
    return b;
}

HandModel::HandModel() {
    oprs = {h2d("a", {1, 2, 3}, true), shared({10, 20, 30}), h2d("b", {100, 200, 300}, false),
            elemwise_add(1, 3)};
    // Two outputs: var 3 with id 7, then var 1 with id 8.
    outputs.varint(2).varint(3).varint(7).varint(1).varint(8);
}

std::vector<uint8_t> HandModel::bytes() const {
    Bytes b;
    if (legacy_magic)
        b.raw(std::string(reinterpret_cast<const char*>(ff::kLegacyMagic), 8))
                .u64(hash)
                .u64(shared_count);
    else
        b.header(feature, shared_count, hash);
    b.dict(dict);
    if (feature & ff::kFeatureHasDtypeMap)
        for (uint8_t i = 0; i < 7; ++i)
            b.u8(i);
    if (opr_count.b.empty())
        b.varint(oprs.size());
    else
        b.raw(opr_count.b);
    for (auto& o : oprs)
        b.raw(o.b);
    b.raw(outputs.b).raw(tail.b);
    return b.b;
}

// Rebuilds what bytes() puts before oprs[1], then steps into that record. The result fits only
// models without the legacy magic, a dtype map or a replaced operator count, and the 3 needs a
// one-byte dimension, so fewer than 128 elements.
size_t HandModel::shared_value_offset() const {
    Bytes b;
    b.header(feature, shared_count, hash).dict(dict).varint(oprs.size()).raw(oprs[0].b);
    return b.b.size() + 3;  // header byte, flags, dim
}

}  // namespace test
}  // namespace engine
