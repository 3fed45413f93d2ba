#pragma once
// Operator order of a sequence (topological sort with priorities) and the
// comp-node side of a sequence: stream propagation, ready events and the
// input waits of every operator. Both run on the compiling thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/comp_node.h"
#include "graph/graph.h"
#include "graph/static_infer.h"

namespace engine {

class ComputingGraphImpl;
class ReadyEventWaiter;

// What the sort learns about the sequence: receiver counts per var and the
// inference traits the sequence reads.
struct CompSeqExtraInfo {
    std::unordered_map<VarNode*, VarReceiverInfo> var2recvinfo;
    static_infer::DepVal infer_dest;
};

class TopoSorter {
public:
    using OprSeq = std::vector<OperatorNodeBase*>;

    explicit TopoSorter(ComputingGraphImpl* graph) : m_owner_graph(graph) {}
    ~TopoSorter();

    // Undoes the dependency types the previous sort added.
    void restore_opr_prop();
    // The order of the operators the dest vars need.
    const OprSeq& get_comp_seq(CompSeqExtraInfo& extra_info, const VarNodeArray& dest);

private:
    struct NodeTrait;
    struct State;
    struct ModifiedDep {
        OperatorNodeBase* opr;
        VarNode* var;
        uint32_t prev_type;
    };

    void add_comp_order_dep(OperatorNodeBase* opr, VarNode* var);

    ComputingGraphImpl* const m_owner_graph;
    OprSeq m_seq;
    std::vector<ModifiedDep> m_modified_dep_map_log;
};

class SeqCompNodeAssigner {
public:
    enum class StreamPropType : uint32_t { NONE = 0, WEAK = 1, STRONG = 2 };
    struct StreamPropInfo {
        int stream = 0;
        StreamPropType prop_type = StreamPropType::NONE;
    };
    using PropFunction = std::function<StreamPropInfo(const std::vector<StreamPropInfo>& inputs)>;

    explicit SeqCompNodeAssigner(ComputingGraphImpl* graph);
    ~SeqCompNodeAssigner();

    void register_stream_var(VarNode* var, int stream, StreamPropType prop_type);
    void register_propagate_function(VarNode* var, PropFunction func);
    StreamPropInfo get_stream_mark(VarNode* var) const;
    // Drops what was registered for a var whose operator failed insertion,
    // before its address can be reused.
    void forget_var(VarNode* var);

    void restore_comp_nodes();
    void optimize_comp_nodes(const VarNodeArray& dest);
    // value_sync: PERSISTENT_DEVICE_VALUE vars whose value the sequence
    // takes from the executed var.
    void init_seq(const std::vector<OperatorNodeBase*>& seq,
                  const std::unordered_set<VarNode*>& value_sync = {});
    size_t latest_wait_step(CompNode waiting, CompNode source, size_t step) const;

    // Unlinks and frees the ready-event waiters of the sequence.
    void drop_seq_records();

private:
    void change_stream(VarNode* var, int stream);

    ComputingGraphImpl* const m_owner_graph;
    std::vector<std::pair<VarNode*, CompNode>> m_comp_node_to_restore;
    std::unordered_set<OperatorNodeBase*> m_comp_node_changed_oprs;
    std::unordered_map<VarNode*, StreamPropInfo> m_stream_var;
    std::unordered_map<VarNode*, PropFunction> m_var2prop_func;
    std::unordered_map<VarNode*, std::unique_ptr<ReadyEventWaiter>> m_ready_event;
    // waiting node -> source node -> (step, producer step), ascending
    std::unordered_map<CompNode,
                       std::unordered_map<CompNode, std::vector<std::pair<size_t, size_t>>,
                                          CompNode::Hash>,
                       CompNode::Hash>
            m_wait_history;
};

}  // namespace engine
