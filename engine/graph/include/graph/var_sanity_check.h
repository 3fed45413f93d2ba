#pragma once
// A debugging aid of the first execution of a compiled graph: a checksum of
// every var's device bytes when its producer ran, compared whenever an
// operator reads the var, before and after that operator's kernels. A kernel
// that writes memory it does not own fails the run with "var sanity check
// failed: ...". The checks run on the vars' comp nodes, in order with their
// kernels.
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "engine/comp_node.h"
#include "engine/tensor.h"
#include "engine/utils/graph_events.h"

namespace engine {

class ComputingGraph;
class ExecEnv;
class OperatorNodeBase;
class VarNode;
struct VarReceiverInfo;

class VarSanityCheck {
public:
    // Two words: the checksum proper and the last 32-bit value.
    struct ChecksumResult {
        uint32_t checksum = 0;
        union {
            int32_t iv;
            float fv;
        } last_val{0};

        bool operator==(const ChecksumResult& rhs) const {
            return checksum == rhs.checksum && last_val.iv == rhs.last_val.iv;
        }
        bool operator!=(const ChecksumResult& rhs) const { return !(*this == rhs); }
        // "{checksum:0x%x, last_int:%d, last_float:%g}"
        std::string to_string() const;
    };

    explicit VarSanityCheck(ComputingGraph* graph);
    virtual ~VarSanityCheck();

    // Raises "empty output var after node execution: ..." unless the var's
    // value is present or allowed to be empty.
    static void check_output_not_empty(VarNode* var, const VarReceiverInfo& info);

    // The checksum of a var's bytes as they are now (both words 0 for a var
    // without elements); on the calling thread.
    ChecksumResult compute_checksum(VarNode* var, const DeviceTensor& value);

private:
    using Step = void (VarSanityCheck::*)(OperatorNodeBase*, VarNode*, const DeviceTensor&);

    void on_kernel_start(OperatorNodeBase* opr, ExecEnv* env);
    void on_kernel_end(OperatorNodeBase* opr, ExecEnv* env);
    void dispatch_input_checks(OperatorNodeBase* opr, ExecEnv* env, Step step);
    void check_var(OperatorNodeBase* opr, VarNode* var, const DeviceTensor& value);
    void check_input_after_kernel(OperatorNodeBase* opr, VarNode* var, const DeviceTensor& value);
    void record_output(VarNode* var, const DeviceTensor& value);

    ComputingGraph* const m_owner_graph;
    // guards m_thread_workspaces
    std::mutex m_workspace_mtx;
    std::unordered_map<std::thread::id,
                       std::unordered_map<CompNode, DeviceTensorStorage, CompNode::Hash>>
            m_thread_workspaces;
    // guards m_var_checksums and m_modified_vars; never held over a checksum
    std::mutex m_checksum_mtx;
    std::unordered_map<VarNode*, ChecksumResult> m_var_checksums;
    std::unordered_set<VarNode*> m_modified_vars;
    GraphEvents::Handle m_on_kernel_start, m_on_kernel_end;
};

}  // namespace engine
