#pragma once
// Helpers of the per-type serializer tests: a load context over the bytes
// of one operator's parameter records (counting what the loader read), the
// record bytes of a dumped operator, and a small graph to build on.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/error.h"
#include "graph/graph.h"
#include "serialization/opr_context.h"
#include "serialization/opr_registry.h"

namespace engine {
namespace test {

template <class P>
std::vector<uint8_t> record_bytes(const P& p) {
    std::vector<uint8_t> b(sizeof(P));
    std::memcpy(b.data(), &p, sizeof(P));
    return b;
}

// Reads only the given bytes; tensor records are not expected.
class RecordLoadContext final : public serialization::OprLoadContext {
public:
    RecordLoadContext(ComputingGraph& graph, std::vector<uint8_t> bytes, bool tags = false,
                      uint32_t format = 0);
    ComputingGraph& graph() override { return m_graph; }
    std::shared_ptr<HostTensor> load_tensor() override;
    std::shared_ptr<DeviceTensor> load_shared_tensor() override;
    const serialization::LoadConfig& config() const override { return m_config; }
    void read(void* dst, size_t n) override;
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

// Runs the registered loader of persist_id over bytes; the built operator.
OperatorNodeBase* load_records(uint64_t persist_id, RecordLoadContext& ctx,
                               const VarNodeArray& inputs,
                               const OprPlacementConfig& config = OprPlacementConfig());

// The engine error of f without its trailing newline, or "<no error>".
template <class F>
std::string error_of(F&& f) {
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

// The parameter bytes the dump holds for the operator named name: the bytes
// between its name field and its end byte, when the name occurs once and
// the dump was made without output names or priorities; else empty with
// the reason in *why.
std::vector<uint8_t> params_between_name_and_end(const std::vector<uint8_t>& dump,
                                                 const std::string& name, size_t expected_size,
                                                 std::string* why);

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
