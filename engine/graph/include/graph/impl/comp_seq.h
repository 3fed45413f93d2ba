#pragma once
// What compile makes: the computing sequence that walks its operators'
// dispatch lists on every execution (optionally recording the comp node's
// kernel calls and replaying them), the recorded sequence that replays one
// recording after its graph is gone, and the output-callback operator.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/async_error_sink.h"
#include "engine/comp_node.h"
#include "engine/comp_node_seq_recorder.h"
#include "engine/error.h"
#include "engine/utils/maybe.h"
#include "graph/graph.h"
#include "graph/graph_opr_functions.h"
#include "graph/impl/ready_event.h"
#include "graph/impl/seq_comp_node.h"
#include "graph/operator_node.h"
#include "graph/static_infer.h"

namespace dnn {
class Handle;
}

namespace engine {

class ComputingGraphImpl;
class ComputingSequence;
class VarSanityCheck;

// Task lists of one sequence: one per comp node (or one for everything at
// level 0), run on the calling thread or on one "comp_node_dispatch:" thread
// per list. A task that fails is recorded for the next wait; the lists then
// skip the rest of the run's operator tasks, which would read what was never
// computed, and run only the events, input waits and ready marks, so that no
// other list waits forever for its marks.
class DispatchEnv final : public ExecEnv {
public:
    explicit DispatchEnv(ComputingSequence* seq);
    ~DispatchEnv() override;

    void dispatch_on_comp_node(CompNode cn, Task&& task) override;
    void dispatch_sync_on_comp_node(CompNode cn, Task&& task) override;
    void install_runtime_hooks(OperatorNodeBase* opr) override;
    bool run_failed() const override { return m_run_failed.load(std::memory_order_acquire); }

    int level() const { return m_level; }
    void set_level(int level) { m_level = level; }
    void set_cur_opr(OperatorNodeBase* opr) { m_cur_opr = opr; }
    // Empties the lists but keeps one per comp node seen.
    void clear();
    void start();
    void wait_until_run();
    void pause_exec();
    void resume_exec();

private:
    struct TaskEntry {
        Task task;
        OperatorNodeBase* opr;
        bool sync;  // runs after a failure too (events, waits, ready marks)
    };
    using TaskList = std::vector<TaskEntry>;

    void add_task(CompNode cn, TaskEntry&& entry);
    void run_list(TaskList& list);
    void record_failure(std::unique_ptr<EngineError> err);
    bool uses_workers() const;

    ComputingSequence* const m_seq;
    // errors of kernels that the lists hand a worker-queue node
    const AsyncErrorSink m_error_sink;
    int m_level = 1;
    bool m_pause = false;  // guarded by m_pause_mtx
    std::mutex m_pause_mtx;
    std::condition_variable m_pause_cv;
    TaskList m_sync_task_queue;
    // node-based: workers keep references to the lists
    std::vector<std::pair<CompNode, std::unique_ptr<TaskList>>> m_worker_task_queue;
    std::unique_ptr<SyncWorkerGroup> m_workers;
    OperatorNodeBase* m_cur_opr = nullptr;
    // a task of this run failed: the lists skip every later operator task,
    // whose inputs may never have been computed
    std::atomic<bool> m_run_failed{false};
};

// Installed on the recording comp node's operator-library handle while a
// recording must not lose what it captured.
class RecordingGuard {
public:
    explicit RecordingGuard(CompNode cn) : m_comp_node(cn) {}
    ~RecordingGuard();
    // Operator destructions on this thread fail until the guard goes.
    void enable();
    bool enabled() const { return m_enabled; }
    void keep(std::vector<std::shared_ptr<void>>&& resources);
    // The recorded sequence's view of the graph: cleared with the guard.
    void link(std::shared_ptr<ComputingGraph*> owner_cell) { m_owner_cell = std::move(owner_cell); }

private:
    CompNode m_comp_node;
    bool m_enabled = false;
    dnn::Handle* m_handle = nullptr;
    std::thread::id m_thread;
    std::vector<std::shared_ptr<void>> m_resources;
    std::shared_ptr<ComputingGraph*> m_owner_cell;
};

class ComputingSequence final : public ComputingSequenceBase {
public:
    ComputingSequence(std::shared_ptr<ComputingGraph> graph,
                      std::unique_ptr<CompSeqExtraInfo> extra_info);
    ~ComputingSequence() override;

    AsyncExecutable& execute() override;
    AsyncExecutable& wait() override;
    double get_prev_exec_time() const override;
    AsyncExecutable& iter_opr_seq(const OprIter& iter) override;
    std::vector<std::pair<VarNode*, int>> get_rt_static_source_deps() override;
    size_t get_run_id() const override { return m_run_id; }
    size_t update_static_alloc_plan_and_get_size() override;
    void clear_device_memory() override;
    ComputingGraph* owner_graph() const override;

    Maybe<size_t> opr_step(const OperatorNodeBase* opr) const override;
    const VarReceiverInfo* var_receiver_info(VarNode* var) const override;
    bool syncs_shape_from_var(VarNode* var) const override { return m_shape_sync.count(var); }
    bool syncs_value_from_var(VarNode* var) const override { return m_value_sync.count(var); }

    /* compile steps */
    void set_opr_seq(const std::vector<OperatorNodeBase*>* seq);
    // Becomes the graph's current sequence (the previous one retires).
    void make_current();
    void setup_memory_and_inference();
    std::unique_ptr<AsyncExecutable> build_recorded();

    const std::vector<OperatorNodeBase*>& opr_seq() const { return *m_opr_seq; }
    DispatchEnv& dispatch_env() { return m_env; }
    bool recorder_enabled() const { return m_enable_comp_node_seq_recorder; }
    // Whether the last execution replayed a recording.
    bool replayed() const { return m_replayed; }

private:
    std::shared_ptr<void> on_comp_node_finalize() override;
    void execute_impl(RecordingGuard* guard);
    void wait_impl(bool user_sync);
    void first_exec_setup();
    void build_dispatch_lists();
    void cleanup();
    bool check_recordable();
    void drop_recorder();
    // Runs the checks of the recording's operators; false when one fails.
    bool recording_still_valid();

    std::shared_ptr<ComputingGraph> m_graph_refkeep;
    ComputingGraphImpl* const m_owner_graph;
    bool m_have_parent_graph;
    bool m_wait_finished = true;
    bool m_first_exec = true;
    bool m_enable_comp_node_seq_recorder = false;
    bool m_replayed = false;
    bool m_cleaned = false;
    uint64_t m_run_id = 0;
    uint64_t m_dispatch_version = 0;
    mutable Maybe<double> m_prev_exec_time;
    std::unique_ptr<VarSanityCheck> m_var_sanity_check;
    std::unique_ptr<CompNodeSeqRecorder> m_recorder;
    // what the operators handed over when m_recorder was made: a replay
    // runs the checks first and falls back to the lists when one fails
    ReplayDeps m_recorder_deps;
    const std::vector<OperatorNodeBase*>* m_opr_seq = nullptr;
    std::unordered_map<const OperatorNodeBase*, size_t> m_opr2step;
    std::vector<CompNode> m_used_comp_node;
    std::unordered_map<CompNode, std::unique_ptr<CompNode::Event>, CompNode::Hash> m_event_start,
            m_event_end;
    std::unique_ptr<CompSeqExtraInfo> m_extra_info;
    std::unique_ptr<static_infer::InferUpdater> m_infer_updater;
    std::unordered_set<VarNode*> m_shape_sync, m_value_sync;
    // last: its worker threads run the lists, which name everything above
    DispatchEnv m_env;

    friend class RecordedComputingSequence;
};

// A level-2 sequence: one recording of the comp node's kernel calls, which
// lives on without the graph.
class RecordedComputingSequence final : public AsyncExecutable {
public:
    explicit RecordedComputingSequence(std::shared_ptr<ComputingGraph*> owner_cell)
            : m_owner_cell(std::move(owner_cell)) {}
    ~RecordedComputingSequence() override;

    AsyncExecutable& execute() override;
    AsyncExecutable& wait() override;
    double get_prev_exec_time() const override;
    AsyncExecutable& iter_opr_seq(const OprIter& iter) override;
    std::vector<std::pair<VarNode*, int>> get_rt_static_source_deps() override;
    size_t get_run_id() const override;
    size_t update_static_alloc_plan_and_get_size() override;
    void clear_device_memory() override;
    ComputingGraph* owner_graph() const override { return *m_owner_cell; }
    UserDataSlots& graph_user_data() { return m_graph_user_data; }

private:
    friend class ComputingSequence;
    std::shared_ptr<void> on_comp_node_finalize() override;

    std::shared_ptr<ComputingGraph*> m_owner_cell;
    bool m_wait_finished = true;
    // moved out of the graph when the recording was made
    UserDataSlots m_graph_user_data;
    std::vector<std::shared_ptr<void>> m_keep_alive;
    // run before every replay, in collection order; one that raises fails it
    std::vector<std::function<void()>> m_replay_checks;
    std::vector<DeviceTensorStorage> m_static_storage;
    std::unique_ptr<CompNodeSeqRecorder> m_recorder;
    std::unique_ptr<CompNode::Event> m_event_start, m_event_end;
    mutable Maybe<double> m_prev_exec_time;
    std::unique_ptr<EngineError> m_error;
};

// The operator that compile makes for spec entries with callbacks: calls
// every callback of each input with the input's device tensor, once per
// execution that computes, in order with the comp node's work (a recording
// replays the call itself).
class OutputCallbackOpr final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    using Callback = ComputingGraph::Callback;
    using CallbackLists = std::vector<std::vector<Callback>>;

    OutputCallbackOpr(ComputingGraph* graph, const VarNodeArray& inputs, CompNode cn);
    CallbackLists& callbacks() { return *m_cb; }
    // Fresh empty lists; a run still queued keeps the lists it was given.
    void reset_callbacks() { m_cb = std::make_shared<CallbackLists>(input().size()); }

private:
    void build_node_prop(NodeProp& prop) override;
    bool update_priority() override;
    void assign_output_dtypes() override;
    void init_output_static_infer_desc() override;
    void add_input_layout_checks() override;
    void scn_do_execute() override;
    void keep_alive_for_replay(std::vector<std::shared_ptr<void>>& out) override { out.push_back(m_cb); }

    std::shared_ptr<CallbackLists> m_cb;
};

}  // namespace engine
