#pragma once
// Operator load and dump contexts over plain bytes, for running one
// registered loader or dumper by itself (tags and formats the graph loader
// and dumper never use included).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dnn/basic_types.h"
#include "graph/graph.h"
#include "serialization/opr_context.h"

namespace engine {
namespace test {

class CaptureDumpContext final : public serialization::OprDumpContext {
public:
    explicit CaptureDumpContext(bool param_tags = false, uint32_t format = 0)
            : OprDumpContext(format) {
        m_param_tag_enabled = param_tags;
    }
    void dump_tensor(const std::string& name, const HostTensor& tensor,
                     serialization::TensorDumpMethod method) override;
    const serialization::GraphDumpOptions& config() const override { return m_options; }
    void write(const void* data, size_t n) override;

    std::vector<uint8_t> bytes;

private:
    serialization::GraphDumpOptions m_options;
};

class BytesLoadContext final : public serialization::OprLoadContext {
public:
    BytesLoadContext(ComputingGraph& graph, std::vector<uint8_t> bytes, bool param_tags = false,
                     uint32_t format = 0, uint32_t model_version = 0)
            : OprLoadContext(format, model_version), m_graph(graph), m_bytes(std::move(bytes)) {
        m_param_tag_enabled = param_tags;
    }
    ComputingGraph& graph() override { return m_graph; }
    std::shared_ptr<HostTensor> load_tensor() override;
    std::shared_ptr<DeviceTensor> load_shared_tensor() override;
    const serialization::LoadConfig& config() const override { return m_config; }
    // Fails "short read" past the end.
    void read(void* dst, size_t n) override;
    serialization::SharedBuffer read_shared_buffer(size_t n) override;

    size_t consumed() const { return m_pos; }

private:
    ComputingGraph& m_graph;
    std::vector<uint8_t> m_bytes;
    size_t m_pos = 0;
    serialization::LoadConfig m_config;
};

// The records the registered dumper of opr's type writes.
std::vector<uint8_t> dumped_records(OperatorNodeBase& opr, bool param_tags = false);

// The registered loader of persist_id.
OperatorNodeBase* run_loader(uint64_t persist_id, serialization::OprLoadContext& ctx,
                             const VarNodeArray& inputs,
                             const OprPlacementConfig& config = OprPlacementConfig());

// The engine error fn raises (without its trailing newline), or "<no error>".
std::string error_text(const std::function<void()>& fn);

// A host input var of that shape and dtype on cpu0.
VarNode* host_var(ComputingGraph& graph, const dnn::TensorShape& shape,
                  dnn::DType dtype = dnn::dtype::Float32(), const std::string& name = "x");

// The stored bytes of a name field (varint length, text).
std::vector<uint8_t> name_field(const std::string& name);

}  // namespace test
}  // namespace engine
