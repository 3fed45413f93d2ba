#include "support/record_support.h"

#include <algorithm>

#include "opr/io.h"

namespace engine {
namespace test {

RecordLoadContext::RecordLoadContext(ComputingGraph& graph, std::vector<uint8_t> bytes,
                                     bool tags, uint32_t format)
        : OprLoadContext(format, 0), m_graph(graph), m_bytes(std::move(bytes)) {
    m_param_tag_enabled = tags;
}

std::shared_ptr<HostTensor> RecordLoadContext::load_tensor() {
    engine_throw("no tensor record in this context");
}

std::shared_ptr<DeviceTensor> RecordLoadContext::load_shared_tensor() {
    engine_throw("no tensor record in this context");
}

void RecordLoadContext::read(void* dst, size_t n) {
    if (n > m_bytes.size() - m_pos)
        engine_throw("short read: %zu bytes wanted, %zu left", n, m_bytes.size() - m_pos);
    std::memcpy(dst, m_bytes.data() + m_pos, n);
    m_pos += n;
}

serialization::SharedBuffer RecordLoadContext::read_shared_buffer(size_t) {
    engine_throw("no shared buffer in this context");
}

OperatorNodeBase* load_records(uint64_t persist_id, RecordLoadContext& ctx,
                               const VarNodeArray& inputs, const OprPlacementConfig& config) {
    const serialization::OprRegistry* reg = serialization::OprRegistry::find_by_id(persist_id);
    if (!reg || !reg->loader)
        engine_throw("no loader for %llx", static_cast<unsigned long long>(persist_id));
    return reg->loader(ctx, inputs, config);
}

std::vector<uint8_t> params_between_name_and_end(const std::vector<uint8_t>& dump,
                                                 const std::string& name, size_t expected_size,
                                                 std::string* why) {
    // names of fewer than 128 bytes: a one-byte varint length
    std::vector<uint8_t> field{static_cast<uint8_t>(name.size())};
    field.insert(field.end(), name.begin(), name.end());
    auto first = std::search(dump.begin(), dump.end(), field.begin(), field.end());
    if (first == dump.end()) {
        *why = "name not found";
        return {};
    }
    if (std::search(first + 1, dump.end(), field.begin(), field.end()) != dump.end()) {
        *why = "name found twice";
        return {};
    }
    size_t start = static_cast<size_t>(first - dump.begin()) + field.size();
    if (dump.size() - start < expected_size + 1) {
        *why = "dump ends early";
        return {};
    }
    if (dump[start + expected_size] != 0x65) {
        *why = "no end byte after the expected records";
        return {};
    }
    return std::vector<uint8_t>(dump.begin() + start, dump.begin() + start + expected_size);
}

RecordGraph::RecordGraph() : graph(ComputingGraph::make()), cn(CompNode::load("cpu0")) {}

VarNode* RecordGraph::input(const dnn::TensorShape& shape, dnn::DType dtype) {
    auto host = std::make_shared<HostTensor>(cn, shape, dtype);
    std::memset(host->raw_ptr(), 0, host->layout().span().dist_byte());
    hosts.push_back(host);
    std::string name = "in" + std::to_string(hosts.size() - 1);
    return opr::HostToDeviceCopy::make(*graph, host, {}, OprPlacementConfig(name));
}

VarNode* RecordGraph::ints(const std::vector<int32_t>& vals) {
    HostTensor t(cn, dnn::TensorShape{vals.size()}, dnn::dtype::Int32());
    if (!vals.empty())
        std::memcpy(t.raw_ptr(), vals.data(), vals.size() * sizeof(int32_t));
    return opr::ImmutableTensor::make(*graph, t);
}

}  // namespace test
}  // namespace engine
