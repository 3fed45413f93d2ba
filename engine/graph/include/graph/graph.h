#pragma once
// The computing graph: owner of operator nodes and their vars. Graph
// operators' make functions hand new nodes to insert_opr, which merges equal
// nodes, folds a few constant patterns, initialises outputs and announces
// the node. A graph is built, compiled and run from one thread at a time.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "dnn/inline_vector.h"
#include "engine/comp_node.h"
#include "engine/error.h"
#include "engine/utils/graph_events.h"
#include "engine/utils/maybe.h"
#include "engine/utils/user_data_slots.h"
#include "graph/operator_node.h"
#include "graph/var_node.h"

namespace engine {

namespace static_infer {
class InferManager;
}

class ComputingGraph;

struct VarReceiverInfo {
    size_t nr_direct_comp_req = 0;
    size_t dev_value = 0;
    OperatorNodeBase* last_dev_value_reader = nullptr;
    size_t shape = 0;
    size_t host_value = 0;
    size_t allow_empty_value = 0;

    std::string to_string() const;
};

// What a compiled graph hands back: execute runs one prediction without
// waiting for it; wait blocks until the comp nodes finished it and raises
// the first error that a worker recorded meanwhile (once).
class AsyncExecutable : public CompNodeBoundObject {
public:
    using OprIter = std::function<bool(OperatorNodeBase*)>;

    ~AsyncExecutable() override = default;
    virtual AsyncExecutable& execute() = 0;
    virtual AsyncExecutable& wait() = 0;
    // Seconds between the start and end events of the last waited run.
    virtual double get_prev_exec_time() const;
    virtual AsyncExecutable& iter_opr_seq(const OprIter& iter);
    virtual std::vector<std::pair<VarNode*, int>> get_rt_static_source_deps();
    virtual size_t get_run_id() const;
    virtual size_t update_static_alloc_plan_and_get_size();
    virtual void clear_device_memory();
    virtual ComputingGraph* owner_graph() const;

    // Records of the executable's users (compile puts its final output
    // vars here: OutputVarList).
    UserDataSlots& user_data() { return m_user_data; }

protected:
    AsyncExecutable() = default;
    std::shared_ptr<void> on_comp_node_finalize() override { return {}; }

    UserDataSlots m_user_data;
};

// The output vars that compile ended with, in spec order (callback entries
// replaced by their callback operator's output).
struct OutputVarList {
    std::vector<VarNode*> vars;
};

// The part of a computing sequence that the graph itself uses.
class ComputingSequenceBase : public AsyncExecutable {
public:
    // Position of opr in the sequence's operator order.
    virtual Maybe<size_t> opr_step(const OperatorNodeBase* opr) const = 0;
    // Null when the sequence does not know the var.
    virtual const VarReceiverInfo* var_receiver_info(VarNode* var) const = 0;
    // Whether the sequence takes the var's shape or value from the executed
    // var (its inference updater's sync sets).
    virtual bool syncs_shape_from_var(VarNode*) const { return false; }
    virtual bool syncs_value_from_var(VarNode*) const { return false; }

    // The first error wins; the next wait raises it.
    void record_async_error(std::unique_ptr<EngineError> error);
    std::unique_ptr<EngineError> take_async_error();

protected:
    std::mutex m_async_error_mtx;  // guards m_async_error
    std::unique_ptr<EngineError> m_async_error;
};

// Device memory of a graph's vars; replaceable (tests count and version it).
class DeviceMemoryAllocator {
public:
    static constexpr int64_t VERSION_INVALID = -1;

    virtual ~DeviceMemoryAllocator() = default;
    // Both grow dest to at least size bytes.
    virtual void alloc_static(ComputingGraph* graph, DeviceTensorStorage& dest, size_t size);
    virtual void alloc_dynamic(VarNode* var, DeviceTensorStorage& dest, size_t size);
    virtual void* alloc_raw(CompNode cn, size_t size);
    // Storages of another version are taken again.
    virtual int64_t static_alloc_version(ComputingGraph* graph) const;
};

// The static device memory of a graph (shared between graphs that share
// it). One execution at a time holds it.
class StaticDeviceMemoryManager {
public:
    StaticDeviceMemoryManager();
    void set_allocator(std::shared_ptr<DeviceMemoryAllocator> allocator) {
        m_allocator = std::move(allocator);
    }
    const std::shared_ptr<DeviceMemoryAllocator>& allocator() const { return m_allocator; }
    // Null when nothing was allocated for the node.
    const DeviceTensorStorage* storage(CompNode cn) const;
    DeviceTensorStorage& get_or_create_storage(CompNode cn);
    void clear() { m_storage.clear(); }

    // The in-use flag: false when another execution holds it.
    bool try_lock_exec() { return !m_in_exec.exchange(true); }
    void unlock_exec();

    int64_t version() const { return m_version; }
    // Drops the storages when they belong to another version.
    void set_version(int64_t version);
    // Drops every storage; the largest owner count of a storage's bytes (1
    // for an allocation still pending).
    size_t release();
    // Zero bytes in every CPU storage, in order with each node's work.
    void fill_zero();

private:
    std::shared_ptr<DeviceMemoryAllocator> m_allocator;
    std::unordered_map<CompNode, DeviceTensorStorage, CompNode::Hash> m_storage;
    std::atomic<bool> m_in_exec{false};
    int64_t m_version = DeviceMemoryAllocator::VERSION_INVALID;
};

// Switches of the inference passes, read by compilation.
struct InferenceOptions {
    bool half_io_float_compute = false;
    bool half_io_half_compute = false;
    bool merge_conv_bias_activation = false;
    bool merge_conv_bias_residual = false;
    bool free_weights_after_preprocess = false;
    bool fuse_input_preprocess = false;
    int32_t layout_target = 0;  // 0: no layout conversion
};

class ComputingGraph : public std::enable_shared_from_this<ComputingGraph>,
                       public CompNodeBoundObject {
public:
    struct Options {
        bool mem_plan_optimization = true;
        bool static_mem_optimization = true;
        bool seq_comp_node_optimization = true;
        InferenceOptions inference_opt;
        int16_t rewrite_level = 2;
        uint16_t mem_log_level = 1;
        uint16_t dispatch_level = 1;
        bool force_dynamic_alloc = false;
        bool dynamic_graph_outputs = false;
        bool var_sanity_check_first_run = true;
        bool static_alloc_on_compile = false;
        bool fake_next_exec = false;
        bool enable_sublinear_memory_opt = false;
        bool enable_memory_swap = false;
        uint8_t comp_node_seq_record_level = 0;
        bool imperative_proxy_graph = false;
        bool bn_stats_out_of_place = false;
        // constant convolution filters are preprocessed once for their
        // algorithm
        bool weight_preprocess = false;
    };

    using Callback = std::function<void(DeviceTensor&)>;
    using OutputSpecItem = std::pair<VarNode*, Callback>;
    using OutputSpec = std::vector<OutputSpecItem>;

    static std::shared_ptr<ComputingGraph> make();

    ~ComputingGraph() override;

    virtual size_t next_node_id() = 0;
    virtual std::unique_ptr<AsyncExecutable> compile(const OutputSpec& out_spec) = 0;
    virtual std::vector<std::unique_ptr<AsyncExecutable>> compile_parts(
            const std::vector<OutputSpec>& out_specs) = 0;
    // The node that now stands for opr. opr is left empty when the graph
    // took it; when an equal node is returned, opr still owns the new node.
    virtual OperatorNodeBase* insert_opr(std::unique_ptr<OperatorNodeBase>&& opr) = 0;
    virtual void* alloc_var_node() = 0;
    virtual void free_var_node(void* ptr) = 0;
    virtual ComputingSequenceBase* current_comp_seq() = 0;
    virtual const VarReceiverInfo& var_receiver_info(VarNode* var) const = 0;
    virtual std::string get_mem_allocation_info() const = 0;
    virtual VarNode* find_var_by_id(size_t id) const = 0;
    virtual static_infer::InferManager& static_infer_manager() = 0;
    virtual void share_device_memory_with(ComputingGraph& other) = 0;
    virtual void set_device_memory_allocator(std::shared_ptr<DeviceMemoryAllocator> allocator) = 0;
    virtual const DeviceTensorStorage* static_device_storage(CompNode cn) const = 0;
    virtual void clear_device_memory() = 0;
    virtual void set_as_subgraph(ComputingGraph& parent) = 0;
    virtual size_t nr_oprs() const = 0;
    virtual void record_async_error(std::unique_ptr<EngineError> error) = 0;

    Options& options() { return m_options; }
    const Options& options() const { return m_options; }
    GraphEvents& event() { return m_event; }
    UserDataSlots& user_data() { return m_user_data; }
    size_t id() const { return m_id; }

protected:
    ComputingGraph();

private:
    GraphEvents m_event;
    Options m_options;
    UserDataSlots m_user_data;
    size_t m_id;
};

/* ---------------- events ---------------- */
namespace event {

struct OprInserted {
    bool is_dedup;
    OperatorNodeBase* opr;
};
struct SubgraphAssociated {
    ComputingGraph* par_graph;
    ComputingGraph* sub_graph;
};
struct CompSeqOrderDetermined {
    ComputingGraph* graph;
    AsyncExecutable* exec;
};
struct CompSeqExecBeforeStart {
    ComputingGraph* graph;
    AsyncExecutable* exec;
    void* env;
    const void* used_comp_node;
    uint64_t seq_version;
};
struct CompSeqExecFinished {
    bool user_sync;
    bool device_finished;
    ComputingGraph* graph;
    AsyncExecutable* exec;
};
struct OprExecStart {
    OperatorNodeBase* opr;
    ExecEnv* env;
};
struct OprExecKernelStart {
    OperatorNodeBase* opr;
    ExecEnv* env;
};
struct OprExecKernelEnd {
    OperatorNodeBase* opr;
    ExecEnv* env;
};
struct OprExecFinished {
    OperatorNodeBase* opr;
    ExecEnv* env;
};
struct KernelStartOnCompNode {
    OperatorNodeBase* opr;
    CompNode comp_node;
};
struct KernelEndOnCompNode {
    OperatorNodeBase* opr;
    CompNode comp_node;
};
struct StaticMemAlloc {
    bool* need_realloc;
    CompNode comp_node;
    size_t alloc_size;
};
struct CompSeqExecError {};
struct InputWaitsDone {
    OperatorNodeBase* opr;
    CompNode comp_node;
};

}  // namespace event

using OprInsertedEvent = event::OprInserted;
using SubgraphAssociatedEvent = event::SubgraphAssociated;
using CompSeqOrderDeterminedEvent = event::CompSeqOrderDetermined;
using CompSeqExecBeforeStartEvent = event::CompSeqExecBeforeStart;
using CompSeqExecFinishedEvent = event::CompSeqExecFinished;
using OprExecStartEvent = event::OprExecStart;
using OprExecKernelStartEvent = event::OprExecKernelStart;
using OprExecKernelEndEvent = event::OprExecKernelEnd;
using OprExecFinishedEvent = event::OprExecFinished;
using KernelStartOnCompNodeEvent = event::KernelStartOnCompNode;
using KernelEndOnCompNodeEvent = event::KernelEndOnCompNode;
using StaticMemAllocEvent = event::StaticMemAlloc;
using CompSeqExecErrorEvent = event::CompSeqExecError;
using InputWaitsDoneEvent = event::InputWaitsDone;

// Frees a graph right after compiling it; the reference must be the only one.
void release_unique_graph(std::shared_ptr<ComputingGraph>&& ptr);
inline void release_unique_graph(std::shared_ptr<ComputingGraph>& ptr) {
    release_unique_graph(std::move(ptr));
}

// Visits every operator after everything it depends on, each once.
class OprDepTraversal {
public:
    using ExtraDep = std::unordered_map<OperatorNodeBase*, VarNodeArray>;
    using Callback = std::function<void(OperatorNodeBase*)>;

    OprDepTraversal(const ExtraDep* extra_dep, Callback cb)
            : m_extra_dep(extra_dep), m_cb(std::move(cb)) {}

    void add(VarNode* var);
    void add(OperatorNodeBase* opr);

private:
    const ExtraDep* m_extra_dep;
    Callback m_cb;
    ComputingGraph* m_owner_graph = nullptr;
    std::unordered_map<OperatorNodeBase*, bool> m_visited;
};

// Maps vars of an older graph to vars of a newer one (loop bodies).
class InterGraphVarTransformer {
public:
    using Transform = std::function<VarNode*(VarNode*)>;

    static void register_to(ComputingGraph* dest, const ComputingGraph* src,
                            const Transform& trans);
    // Null when dest has none.
    static const InterGraphVarTransformer* get(const ComputingGraph& dest);

    VarNode* trans(VarNode* src) const;
    const ComputingGraph* src() const { return m_graph_src; }
    ComputingGraph* dest() const { return m_graph_dest; }

private:
    ComputingGraph* m_graph_dest = nullptr;
    const ComputingGraph* m_graph_src = nullptr;
    Transform m_trans;
};

// Makes opr the graph's and returns output 0 of the node standing for it.
VarNode* insert_and_get_output0(std::unique_ptr<OperatorNodeBase> opr);

}  // namespace engine
