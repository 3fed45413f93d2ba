/*
 * Runs a single registered dumper or loader over a plain byte vector, without a whole model around
 * it. dumped_records finds the dumper by the operator's type and collects what it writes;
 * run_loader finds the loader by id and lets it read from the context it is given. Tensor and
 * shared buffer calls throw, so only operators with plain records can be run this way.
 */
#include "support/record_contexts.h"

#include <cstring>

#include "engine/error.h"
#include "engine/log.h"
#include "opr/io.h"
#include "serialization/encoding.h"
#include "serialization/opr_registry.h"

namespace engine {
namespace test {

using namespace serialization;

void CaptureDumpContext::dump_tensor(const std::string&, const HostTensor&, TensorDumpMethod) {
    engine_throw("no tensor records in a record capture");
}

void CaptureDumpContext::write(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + n);
}

std::shared_ptr<HostTensor> BytesLoadContext::load_tensor() {
    engine_throw("no tensor records in a record file");
}

std::shared_ptr<DeviceTensor> BytesLoadContext::load_shared_tensor() {
    engine_throw("no tensor records in a record file");
}

// m_pos never passes the size, so the subtraction cannot wrap, as m_pos + n could. A refused read
// moves nothing: with 10 bytes and m_pos 8, asking for 3 throws and consumed() stays 8.
void BytesLoadContext::read(void* dst, size_t n) {
    if (n > m_bytes.size() - m_pos)
        engine_throw("short read");
    std::memcpy(dst, m_bytes.data() + m_pos, n);
    m_pos += n;
}

SharedBuffer BytesLoadContext::read_shared_buffer(size_t) {
    engine_throw("no shared buffers in a record file");
}

std::vector<uint8_t> dumped_records(OperatorNodeBase& opr, bool param_tags) {
    const OprRegistry* reg = OprRegistry::find_by_type(opr.dyn_typeinfo());
    engine_assert(reg && reg->dumper);
    CaptureDumpContext ctx(param_tags);
    reg->dumper(ctx, opr);
    return ctx.bytes;
}

OperatorNodeBase* run_loader(uint64_t persist_id, OprLoadContext& ctx, const VarNodeArray& inputs,
                             const OprPlacementConfig& config) {
    const OprRegistry* reg = OprRegistry::find_by_id(persist_id);
    engine_assert(reg && reg->loader);
    return reg->loader(ctx, inputs, config);
}

std::string error_text(const std::function<void()>& fn) {
    int old = set_log_level(3);
    std::string msg = "<no error>";
    try {
        fn();
    } catch (const EngineError& e) {
        msg = e.what();
        if (!msg.empty() && msg.back() == '\n')
            msg.pop_back();
    }
    set_log_level(old);
    return msg;
}

// The tensor is zeroed because the test gives it no values of its own.
VarNode* host_var(ComputingGraph& graph, const dnn::TensorShape& shape, dnn::DType dtype,
                  const std::string& name) {
    auto t = std::make_shared<HostTensor>(CompNode::load("cpu0"), shape, dtype);
    std::memset(t->raw_ptr(), 0, t->layout().span().dist_byte());
    return opr::HostToDeviceCopy::make(graph, t, {}, OprPlacementConfig(name));
}

// The length counts bytes, not characters.
std::vector<uint8_t> name_field(const std::string& name) {
    auto len = write_varint(name.size());
    std::vector<uint8_t> out(len.data, len.data + len.size);
    out.insert(out.end(), name.begin(), name.end());
    return out;
}

}  // namespace test
}  // namespace engine
