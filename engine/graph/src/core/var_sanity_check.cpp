/*
 * Detects device values that change between being produced and being read, by comparing checksums.
 * When a kernel ends, its outputs are checked for emptiness and the checksums of those with device
 * readers are recorded in m_var_checksums. Inputs are hashed before and again after the kernel
 * that reads them, and compared with that record. A task on the comp node first takes the tensor,
 * then the node's dispatcher hashes it, so checks may run on several threads. One mutex guards the
 * checksum records and another the table of workspaces.
 */
#include "graph/var_sanity_check.h"

#include <algorithm>
#include <cstring>

#include "dnn/handle.h"
#include "dnn/oprs/checksum.h"
#include "engine/comp_node_env.h"
#include "engine/error.h"
#include "graph/graph.h"
#include "graph/graph_opr_functions.h"
#include "graph/operator_node.h"
#include "graph/var_node.h"

namespace engine {

namespace {

dnn::Checksum* get_comp_node_checksum_opr(CompNode cn) {
    auto* opr = dynamic_cast<dnn::Checksum*>(cn.env().dnn_handle()->checksum_opr());
    engine_assert(opr, "the handle's checksum operator is not a Checksum");
    return opr;
}

// A copy of the var's device tensor as its producer left it; the check
// task reads these bytes later, on the node's own thread.
DeviceTensor snapshot(VarNode* var) {
    return var->mutable_dev_tensor();
}

}  // namespace

// Prints the last value as an integer and as a float, since the dtype of the hashed data is not
// kept in the result.
std::string VarSanityCheck::ChecksumResult::to_string() const {
    return ssprintf("{checksum:0x%x, last_int:%d, last_float:%g}", checksum, last_val.iv,
                    static_cast<double>(last_val.fv));
}

VarSanityCheck::VarSanityCheck(ComputingGraph* graph) : m_owner_graph(graph) {
    auto& ev = graph->event();
    // The callbacks hold a raw `this`, so the returned handles are kept as members and the
    // registrations must not outlive this object.
    m_on_kernel_start = ev.register_receiver<OprExecKernelStartEvent>(
            [this](const OprExecKernelStartEvent& e) { on_kernel_start(e.opr, e.env); });
    m_on_kernel_end = ev.register_receiver<OprExecKernelEndEvent>(
            [this](const OprExecKernelEndEvent& e) { on_kernel_end(e.opr, e.env); });
}

VarSanityCheck::~VarSanityCheck() {
    {
        std::lock_guard<std::mutex> lk(m_workspace_mtx);
        m_thread_workspaces.clear();
    }
    m_on_kernel_start.release();
    m_on_kernel_end.release();
}

void VarSanityCheck::check_output_not_empty(VarNode* var, const VarReceiverInfo& info) {
    // nobody needs the value: a weight freed after preprocessing keeps only
    // its layout
    if (var->contain_flag(VarNode::Flag::MEMORY_NO_NEED))
        return;
    // dev_tensor() would raise on an invalid tensor, so the mutable accessor is used. A var with a
    // shape whose tensor is not valid passes; the error below is for a missing shape or a valid
    // tensor without elements.
    const DeviceTensor& dv = var->mutable_dev_tensor();
    if (var->shape().ndim && (!var->dev_tensor_valid() || !dv.empty()))
        return;
    bool allow_empty = var->contain_flag(VarNode::Flag::ALLOW_EMPTY_SHAPE);
    if (allow_empty) {
        // Every reader of the value has to accept an empty one. With two device readers and one
        // host reader, allow_empty_value must be 3; at 2, one reader cannot cope and the check
        // raises.
        if (info.allow_empty_value == info.dev_value + info.host_value)
            return;
    } else if (var->contain_flag(VarNode::Flag::NO_ALLOC_IF_UNUSED)) {
        // Such a var may stay unallocated, but only if no receiver of any listed kind exists.
        if (!info.nr_direct_comp_req && !info.dev_value && !info.shape && !info.host_value &&
            !info.allow_empty_value)
            return;
    }
    engine_throw("empty output var after node execution: %s (allow=%d receiver=%s)",
                 dump_var_info(var).c_str(), allow_empty ? 1 : 0, info.to_string().c_str());
}

// Hashes the raw bytes under `value`. Device types without a check, tensors shared by the caller
// and tensors with nothing to read return the default result unhashed.
VarSanityCheck::ChecksumResult VarSanityCheck::compute_checksum(VarNode* var,
                                                                const DeviceTensor& value) {
    ChecksumResult ret;
    CompNode cn = var->comp_node();
    auto type = cn.device_type();
    if (type == CompNode::DeviceType::FPGA || type == CompNode::DeviceType::MC40)
        return ret;
    // the caller owns a shared tensor's bytes and may change them any time
    const TypeInfo* owner = var->owner_opr()->dyn_typeinfo();
    auto funcs = graph_opr_functions();
    if ((funcs.shared_device_tensor_type && owner == funcs.shared_device_tensor_type) ||
        (funcs.volatile_shared_device_tensor_type &&
         owner == funcs.volatile_shared_device_tensor_type))
        return ret;
    const dnn::TensorLayout& layout = value.layout();
    if (!layout.ndim || !layout.total_nr_elems() || !value.storage().raw_storage())
        return ret;
    // The whole byte span is hashed as one flat array, gaps included. Three float32 elements at a
    // stride of two lie at bytes 0, 8 and 16, so 20 bytes are read although the values take 12.
    // low_byte shifts the start for layouts that reach below their origin.
    auto span = layout.span();
    size_t nr_bytes = static_cast<size_t>(static_cast<ptrdiff_t>(span.high_byte) - span.low_byte);
    dnn::TensorLayout bytes({nr_bytes}, dnn::dtype::Byte());
    uint8_t* ptr = value.raw_ptr() + span.low_byte;

    DeviceTensorStorage* workspace;
    {
        // The lock covers only the table lookup. Entries are kept per thread and comp node, so the
        // hashing itself can run outside it.
        std::lock_guard<std::mutex> lk(m_workspace_mtx);
        auto& per_cn = m_thread_workspaces[std::this_thread::get_id()];
        auto it = per_cn.find(cn);
        if (it == per_cn.end())
            it = per_cn.emplace(cn, DeviceTensorStorage(cn)).first;
        workspace = &it->second;
    }
    dnn::Checksum* opr = get_comp_node_checksum_opr(cn);
    size_t ws_size = opr->get_workspace_in_bytes(bytes);
    dnn::Workspace ws;
    if (ws_size) {
        // only this thread uses its workspace; it only grows
        workspace->ensure_size(ws_size);
        ws = dnn::Workspace(workspace->ptr(), ws_size);
    }
    dnn::Checksum::Result r = opr->exec({ptr, bytes}, ws);
    ret.checksum = r.checksum;
    ret.last_val.iv = r.last_val.iv;
    return ret;
}

void VarSanityCheck::on_kernel_start(OperatorNodeBase* opr, ExecEnv* env) {
    dispatch_input_checks(opr, env, &VarSanityCheck::check_var);
}

void VarSanityCheck::on_kernel_end(OperatorNodeBase* opr, ExecEnv* env) {
    for (VarNode* var : opr->output()) {
        CompNode cn = var->comp_node();
        ComputingGraph* graph = m_owner_graph;
        // Dispatched for each output, before the filter below, so an output that is never hashed
        // is still checked for emptiness.
        env->dispatch_on_comp_node(cn, [graph, var] {
            check_output_not_empty(var, graph->var_receiver_info(var));
        });
        const VarReceiverInfo& info = graph->var_receiver_info(var);
        if (!info.dev_value || var->contain_flag(VarNode::Flag::VOLATILE_CONTENT))
            continue;
        // Two stages: the outer task takes the tensor at its place in the node's sequence, and the
        // inner one hashes that value instead of asking the var again later.
        env->dispatch_on_comp_node(cn, [this, var, cn] {
            DeviceTensor value = snapshot(var);
            cn.env().dispatcher()->dispatch([this, var, value] { record_output(var, value); });
        });
    }
    // Checking the inputs a second time exposes a kernel that wrote into memory it should only
    // read.
    dispatch_input_checks(opr, env, &VarSanityCheck::check_input_after_kernel);
}

// Queues `step` for each input read as a device value. It serves both kernel events; only the step
// differs.
void VarSanityCheck::dispatch_input_checks(OperatorNodeBase* opr, ExecEnv* env, Step step) {
    std::vector<std::pair<VarNode*, uint32_t>> deps(opr->node_prop().dep_map().begin(),
                                                    opr->node_prop().dep_map().end());
    // Sorting by id makes the order of the checks independent of the map's iteration order.
    std::sort(deps.begin(), deps.end(),
              [](auto& a, auto& b) { return a.first->id() < b.first->id(); });
    for (auto& dep : deps) {
        if (!NodeProp::is_device_value_dep(dep.second))
            continue;
        VarNode* var = dep.first;
        CompNode cn;
        // Picks the comp node to check on: the var's own if an output runs there, else the node
        // whose waiting entry lists the var, else that of the first output. The operator therefore
        // needs at least one output.
        for (VarNode* o : opr->output())
            if (o->comp_node() == var->comp_node())
                cn = var->comp_node();
        if (!cn.valid()) {
            for (auto& entry : opr->input_waiting_spec().val())
                if (std::find(entry.vars.begin(), entry.vars.end(), var) != entry.vars.end()) {
                    cn = entry.comp_node;
                    break;
                }
        }
        if (!cn.valid())
            cn = opr->output(0)->comp_node();
        bool after = step == &VarSanityCheck::check_input_after_kernel;
        env->dispatch_on_comp_node(cn, [this, opr, var, cn, step, after] {
            if (after) {
                // an output in the input's own memory: the operator was meant
                // to write there
                const DeviceTensor& in = var->mutable_dev_tensor();
                // Without raw storage the pointer stays null and the overlap test below never
                // matches, so the input is still checked.
                const uint8_t* in_ptr = in.storage().raw_storage() ? in.raw_ptr() : nullptr;
                for (VarNode* o : opr->output())
                    if (in_ptr && o->dev_tensor_valid() && o->dev_tensor().raw_ptr() == in_ptr)
                        return;
            }
            DeviceTensor value = snapshot(var);
            cn.env().dispatcher()->dispatch(
                    [this, opr, var, value, step] { (this->*step)(opr, var, value); });
        });
    }
}

void VarSanityCheck::check_var(OperatorNodeBase* opr, VarNode* var, const DeviceTensor& value) {
    if (var->contain_flag(VarNode::Flag::MEMORY_NO_NEED))
        return;
    // Hashing comes before the lock, so a large tensor does not block other threads' checks.
    ChecksumResult c = compute_checksum(var, value);
    std::unique_lock<std::mutex> lk(m_checksum_mtx);
    // Remembers that this operator updates its inputs, so record_output later accepts a different
    // checksum for the var.
    if (opr->node_prop().contain(NodeProp::Flag::FORCE_UPDATE_INPUT_VAR))
        m_modified_vars.insert(var);
    auto it = m_var_checksums.find(var);
    if (it != m_var_checksums.end()) {
        // Copied while locked, because the comparison and the error text use it after the unlock.
        ChecksumResult r = it->second;
        lk.unlock();
        if (r == c)
            return;
        engine_throw("var sanity check failed: var: %s (checksum: expect=%s got=%s); "
                     "receiver: %s{%s}(%zu);",
                     dump_var_info(var).c_str(), r.to_string().c_str(), c.to_string().c_str(),
                     opr->cname(), opr->dyn_typeinfo()->name, opr->id());
    }
    // A persistent value may be read without having been recorded. The first reader's checksum
    // then becomes the reference. The lock has been held since the lookup, so the insertion cannot
    // collide.
    if (var->contain_flag(VarNode::Flag::PERSISTENT_DEVICE_VALUE)) {
        auto rst = m_var_checksums.emplace(var, c);
        engine_assert(rst.second);
        return;
    }
    lk.unlock();
    engine_assert_expr("var->contain_flag(VarNode::Flag::PERSISTENT_DEVICE_VALUE)", false,
                       "var checksum uncomputed, and its owner opr is not "
                       "PERSISTENT_DEVICE_VALUE: %s",
                       dump_var_info(var).c_str());
}

// Same comparison as check_var, kept as a separate function because dispatch_input_checks
// recognises the after-kernel pass by its address.
void VarSanityCheck::check_input_after_kernel(OperatorNodeBase* opr, VarNode* var,
                                              const DeviceTensor& value) {
    check_var(opr, var, value);
}

void VarSanityCheck::record_output(VarNode* var, const DeviceTensor& value) {
    if (!value.layout().ndim)
        return;
    ChecksumResult c = compute_checksum(var, value);
    std::unique_lock<std::mutex> lk(m_checksum_mtx);
    // emplace leaves an existing entry alone, so the first checksum stays the reference. A repeat
    // is accepted only for a persistent var that was marked as modified or still has the same
    // checksum.
    auto rst = m_var_checksums.emplace(var, c);
    if (rst.second)
        return;
    bool ok = var->contain_flag(VarNode::Flag::PERSISTENT_DEVICE_VALUE) &&
              (m_modified_vars.count(var) || rst.first->second == c);
    if (ok)
        return;
    ChecksumResult r = rst.first->second;
    lk.unlock();
    engine_assert_expr("rst.second || (var->contain_flag( VarNode::Flag::PERSISTENT_DEVICE_VALUE) "
                       "&& (m_modified_vars.count(var) || rst.first->second == checksum))",
                       false, "var recorded before produced: %s; checksum: record=%s calc=%s",
                       dump_var_info(var).c_str(), r.to_string().c_str(), c.to_string().c_str());
}

}  // namespace engine
