#pragma once
// Helpers of the per-type serializer tests: operator load and dump contexts
// over plain bytes (tags and formats the graph loader and dumper never use
// included), running one registered loader or dumper by itself, the record
// bytes of a dumped operator, and small graphs to build on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dnn/basic_types.h"
#include "engine/error.h"
#include "engine/log.h"
#include "graph/graph.h"
#include "serialization/opr_context.h"
#include "serialization/opr_registry.h"
#include "support/model_support.h"

namespace engine {
namespace test {

template <class P>
std::vector<uint8_t> record_bytes(const P& p) {
    std::vector<uint8_t> b(sizeof(P));
    std::memcpy(b.data(), &p, sizeof(P));
    return b;
}

// Reads only the given bytes (past them fails as a short file does);
// tensor records are not expected.
class RecordLoadContext final : public serialization::OprLoadContext {
public:
    RecordLoadContext(ComputingGraph& graph, std::vector<uint8_t> bytes, bool tags = false,
                      uint32_t format = 0, uint32_t model_version = 0);
    ComputingGraph& graph() override { return m_graph; }
    std::shared_ptr<HostTensor> load_tensor() override;
    std::shared_ptr<DeviceTensor> load_shared_tensor() override;
    const serialization::LoadConfig& config() const override { return m_config; }
    void read(void* dst, size_t n) override;
    // a private copy of the next n bytes
    serialization::SharedBuffer read_shared_buffer(size_t n) override;
    size_t consumed() const { return m_pos; }

private:
    ComputingGraph& m_graph;
    std::vector<uint8_t> m_bytes;
    size_t m_pos = 0;
    serialization::LoadConfig m_config;
};

// Collects what a dumper writes; tensor records are not expected.
class RecordDumpContext final : public serialization::OprDumpContext {
public:
    explicit RecordDumpContext(bool tags = false, uint32_t format = 0) : OprDumpContext(format) {
        m_param_tag_enabled = tags;
    }
    void dump_tensor(const std::string&, const HostTensor&,
                     serialization::TensorDumpMethod) override {
        engine_throw("no tensor record in this context");
    }
    const serialization::GraphDumpOptions& config() const override { return m_options; }
    void write(const void* data, size_t n) override {
        auto* p = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + n);
    }
    std::vector<uint8_t> bytes;

private:
    serialization::GraphDumpOptions m_options;
};

// Runs the registered loader of persist_id; the built operator.
OperatorNodeBase* load_records(uint64_t persist_id, serialization::OprLoadContext& ctx,
                               const VarNodeArray& inputs,
                               const OprPlacementConfig& config = OprPlacementConfig());

// The records the registered dumper of opr's type writes.
std::vector<uint8_t> dumped_records(OperatorNodeBase& opr, bool param_tags = false);

// The engine error of f without its trailing newline, or "<no error>"; the
// log is kept to errors meanwhile.
template <class F>
std::string error_of(F&& f) {
    struct Quiet {
        int old = set_log_level(3);
        ~Quiet() { set_log_level(old); }
    } quiet;
    try {
        f();
    } catch (const EngineError& e) {
        std::string msg = e.what();
        if (!msg.empty() && msg.back() == '\n')
            msg.pop_back();
        return msg;
    }
    return "<no error>";
}

// The offsets at which the records after the name field of name begin and
// end in dump (the name found once), so a test can cut the file inside them.
std::pair<size_t, size_t> records_after_name(const std::vector<uint8_t>& dump,
                                             const std::string& name, size_t record_size);

// The parameter bytes the dump holds for the operator named name: the bytes
// between its name field and its end byte, when the name occurs once and
// the dump was made without output names or priorities; else empty with
// the reason in *why.
std::vector<uint8_t> params_between_name_and_end(const std::vector<uint8_t>& dump,
                                                 const std::string& name, size_t expected_size,
                                                 std::string* why);

// Dumps outputs without var names, so that an operator's parameter bytes
// run from after its name to the end byte, and returns the bytes after the
// name of the operator named name (which must appear once).
std::vector<uint8_t> dumped_record(const VarNodeArray& outputs, const std::string& name);

// True when rest starts with exactly record and the end byte.
::testing::AssertionResult record_then_end(const std::vector<uint8_t>& rest,
                                           const std::vector<uint8_t>& record);

// The stored bytes of a name field (varint length, text).
std::vector<uint8_t> name_field(const std::string& name);

// A zero-filled host input var of that shape and dtype on cpu0.
VarNode* host_var(ComputingGraph& graph, const dnn::TensorShape& shape,
                  dnn::DType dtype = dnn::dtype::Float32(), const std::string& name = "x");

// One operator type's tagged record: the TAG its loader checks, the bytes
// after it, and how many inputs its make takes.
struct TaggedRecordCase {
    const char* what;
    uint64_t id;
    uint32_t tag;
    size_t size;
    size_t nr_input;
};

// With tags on, each loader reads its record's TAG, then exactly the record;
// a wrong TAG fails "pack.tag == Param::TAG".
void expect_tagged_records(const std::vector<TaggedRecordCase>& cases);

// A graph on cpu0 with host inputs (zero-filled, named in0, in1, ...) and
// Int32 constants.
struct RecordGraph {
    std::shared_ptr<ComputingGraph> graph;
    CompNode cn;
    std::vector<std::shared_ptr<HostTensor>> hosts;

    RecordGraph();
    VarNode* input(const dnn::TensorShape& shape, dnn::DType dtype = dnn::dtype::Float32());
    VarNode* ints(const std::vector<int32_t>& vals);
};

}  // namespace test
}  // namespace engine
