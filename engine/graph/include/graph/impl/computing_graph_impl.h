#pragma once
// The graph implementation. Members are declared in construction order;
// clearing destroys the graph-level records before the operators, and the
// operators in reverse insertion order.
#include <atomic>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/utils/object_pool.h"
#include "graph/graph.h"
#include "graph/static_infer.h"
#include "graph/impl/seq_comp_node.h"
#include "graph/var_mem_manager.h"

namespace engine {

class RecordingGuard;

class ComputingGraphImpl final : public ComputingGraph {
public:
    ComputingGraphImpl();
    ~ComputingGraphImpl() override;

    static ComputingGraphImpl* downcast(ComputingGraph* graph);

    size_t next_node_id() override;
    std::unique_ptr<AsyncExecutable> compile(const OutputSpec& out_spec) override;
    std::vector<std::unique_ptr<AsyncExecutable>> compile_parts(
            const std::vector<OutputSpec>& out_specs) override;
    OperatorNodeBase* insert_opr(std::unique_ptr<OperatorNodeBase>&& opr) override;
    void* alloc_var_node() override;
    void free_var_node(void* ptr) override;
    ComputingSequenceBase* current_comp_seq() override { return m_current_comp_seq; }
    const VarReceiverInfo& var_receiver_info(VarNode* var) const override;
    std::string get_mem_allocation_info() const override;
    VarNode* find_var_by_id(size_t id) const override;
    static_infer::InferManager& static_infer_manager() override { return *m_static_infer_manager; }
    VarMemoryManager& var_node_mem_manager() { return *m_var_node_mem_manager; }
    TopoSorter& topo_sorter() { return *m_topo_sorter; }
    SeqCompNodeAssigner& seq_comp_node_optimizer() { return *m_seq_comp_node_opt; }
    void share_device_memory_with(ComputingGraph& other) override;
    void set_device_memory_allocator(std::shared_ptr<DeviceMemoryAllocator> allocator) override;
    const DeviceTensorStorage* static_device_storage(CompNode cn) const override;
    void clear_device_memory() override;
    void set_as_subgraph(ComputingGraph& parent) override;
    size_t nr_oprs() const override { return m_opr_refkeeper.size(); }
    void record_async_error(std::unique_ptr<EngineError> error) override;

    // Vars computed whenever the key var is; created empty on first use.
    VarNodeArray& extra_deps_of(VarNode* var) { return m_extra_deps[var]; }
    const std::unordered_map<VarNode*, VarNodeArray>& extra_deps() const { return m_extra_deps; }

    Maybe<size_t> opr_step_in_comp_seq(OperatorNodeBase* opr);

    // Set by compilation (the compile issue); the previous one goes stale.
    void set_current_comp_seq(ComputingSequenceBase* seq) { m_current_comp_seq = seq; }
    // The level-2 recording link; a graph that has one compiles no more.
    void set_recording_guard(std::shared_ptr<RecordingGuard> guard) { m_recording_guard = std::move(guard); }

    ComputingGraphImpl* parent_graph() const { return m_parent_graph; }
    const std::vector<ComputingGraphImpl*>& subgraphs() const { return m_subgraphs; }
    const std::vector<std::unique_ptr<OperatorNodeBase>>& all_oprs() const {
        return m_opr_refkeeper;
    }
    // The operators that read a var, in first-read order; null when unknown.
    const std::vector<OperatorNodeBase*>* var_receiver(VarNode* var) const;

    const std::shared_ptr<StaticDeviceMemoryManager>& static_mem_manager() const {
        return m_static_mem_manager;
    }
    OperatorNodeBase* opr_being_inserted() const {
        return m_static_infer_manager->register_allowed_opr();
    }
    // Settles the output shapes of an inserted operator again (freeze: and
    // marks them frozen); the shallow copy calls it on a remembered copy.
    void finish_opr_insertion(OperatorNodeBase* opr, bool freeze);

private:
    std::shared_ptr<void> on_comp_node_finalize() override;
    void clear();

    // De-duplication table: buckets by hash in insertion order, and the
    // operators that folding put in place of vars.
    struct OprDedupTable {
        std::unordered_map<uint64_t, std::vector<OperatorNodeBase*>> buckets;
        std::unordered_map<VarNode*, OperatorNodeBase*> folded;
    };

    OperatorNodeBase* insert_opr_imperative(std::unique_ptr<OperatorNodeBase>&& opr);
    OperatorNodeBase* dedup_lookup(OperatorNodeBase* opr);
    OperatorNodeBase* dedup_insert_with_folding(OperatorNodeBase* opr);
    OperatorNodeBase* fold_broadcast_of_broadcast(VarNode* var);
    OperatorNodeBase* fold_typecvt_of_broadcast(VarNode* var);
    OperatorNodeBase* fold_constant_value(VarNode* var);
    VarNode* make_const_shape_var(const dnn::TensorShape& shape, const OprPlacementConfig& config,
                                  CompNode fallback);
    bool check_const_value_infer(VarNode* var);

    std::unordered_map<VarNode*, VarNodeArray> m_extra_deps;
    // the level-2 recording link; set by compilation
    std::shared_ptr<RecordingGuard> m_recording_guard;
    ObjectPool m_var_node_pool;
    ComputingGraphImpl* m_parent_graph = nullptr;
    std::vector<ComputingGraphImpl*> m_subgraphs;
    ComputingSequenceBase* m_current_comp_seq = nullptr;
    std::shared_ptr<size_t> m_node_id_counter;
    std::vector<std::unique_ptr<OperatorNodeBase>> m_opr_refkeeper;
    std::unordered_map<VarNode*, std::vector<OperatorNodeBase*>> m_var_receiver;
    std::shared_ptr<StaticDeviceMemoryManager> m_static_mem_manager;
    std::unique_ptr<static_infer::InferManager> m_static_infer_manager;
    std::unique_ptr<OprDedupTable> m_opr_dedup_table;
    // kept past clear(): vars may still ask it while they are destroyed
    std::unique_ptr<VarMemoryManager> m_var_node_mem_manager;
    std::unique_ptr<TopoSorter> m_topo_sorter;
    std::unique_ptr<SeqCompNodeAssigner> m_seq_comp_node_opt;
    bool m_cleared = false;
};

}  // namespace engine
