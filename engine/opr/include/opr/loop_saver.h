#pragma once
// The per-loop store of the values that side-effecting body operators write
// in every forward iteration, so that a backward run can replay them newest
// first. Each saved var keeps two device buckets of swap_interval values;
// a full bucket is copied to a host block by the comp node's copy worker
// while the other fills, and brought back ahead of use in the backward run.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "opr/loop_impl.h"

namespace engine {
namespace opr {

class SavedVarRecord;

// One copy thread per comp node, shared by the records on that node.
class LoopRecCopyWorker {
public:
    using Task = std::function<void()>;

    explicit LoopRecCopyWorker(std::string name) : m_name(std::move(name)) {}
    ~LoopRecCopyWorker();

    // The worker of cn, created on first request.
    static std::shared_ptr<LoopRecCopyWorker> get(CompNode cn);

    const std::string& name() const { return m_name; }
    // The first user starts the thread, the last one stops it.
    void add_user();
    void remove_user();
    size_t nr_users() const { return m_nr_users.load(); }
    std::future<void> add_task(Task task);
    bool running() const;

private:
    void start();
    void stop();
    void worker_loop();

    std::string m_name;
    std::atomic<size_t> m_nr_users{0};
    // the user count and the thread's start and stop change together:
    // records come and go on several threads
    std::mutex m_user_mtx;
    std::mutex m_mtx;  // guards the queue, m_should_stop and m_worker_tids
    std::condition_variable m_cv;
    std::deque<std::pair<Task, std::promise<void>>> m_tasks;
    bool m_should_stop = true;
    std::vector<std::thread> m_worker_threads;
    std::vector<std::thread::id> m_worker_tids;
};

class MutableStateSaver {
public:
    struct SaverEntry {
        VarNode* var = nullptr;
        bool value_needed = false;
        bool shape_needed = false;
        std::unique_ptr<SavedVarRecord> record;
        VarNode* record_value_out = nullptr;
        VarNode* record_shape_out = nullptr;
    };

    explicit MutableStateSaver(Loop* owner);
    ~MutableStateSaver();

    Loop* owner() const { return m_owner; }
    void add_var(VarNode* var);
    void set_swap_interval(int32_t v) { m_swap_interval = v; }
    int32_t swap_interval() const { return m_swap_interval; }
    bool enabled() const { return m_enabled; }
    // The owner graph compiles again: nothing is needed until a gradient
    // asks.
    void disable();
    void enable_for_grad(AsyncExecutable& grad_exec);
    // A body var of the backward graph holding var's value at the backward
    // counter.
    VarNode* replay(VarNode* var, LoopDescImpl& grad_desc);
    void on_grad_finish();

    // Used by the loop run.
    void setup_for_record(int32_t swap_interval);
    void finish_forward();
    // The record operators the body compile lists.
    void add_compile_items(ComputingGraph::OutputSpec& spec);

    bool knows(VarNode* var) const { return m_vars.count(var); }
    SaverEntry* entry(VarNode* var);
    // Writes the copy-not-finished warning once per saver.
    void warn_copy_not_finished(const std::string& pos);
    bool warned() const { return m_warned; }

private:
    Loop* m_owner;
    bool m_warned = false;
    bool m_enabled = true;
    int32_t m_swap_interval = 0;
    std::unordered_map<VarNode*, std::unique_ptr<SaverEntry>> m_entries;
    std::vector<SaverEntry*> m_entry_order;
    std::unordered_set<VarNode*> m_vars;
};

class SavedVarRecord {
public:
    struct Bucket {
        std::atomic<bool> copy_task_running{false};
        DeviceTensor buf, buf_on_copy_stream;
        HostTensor buf_host;
        bool h2d_pending = false;
        struct EvGrp {
            std::unique_ptr<CompNode::Event> comp2copy, hd;
        } ev_grp[2];
        int32_t ev_grp_cur = 0;
        std::unique_ptr<uint8_t[]> host_block;
        std::future<void> copy_task;
        bool copy_task_need_wait = false;
        bool wait_before_reuse = false;
    };

    SavedVarRecord(MutableStateSaver* saver, MutableStateSaver::SaverEntry* entry);
    ~SavedVarRecord();

    MutableStateSaver* owner_saver() const { return m_owner_saver; }
    MutableStateSaver::SaverEntry* entry() const { return m_entry; }
    bool enabled() const { return m_enabled; }
    void set_enabled(bool e) { m_enabled = e; }
    const dnn::TensorShape& var_shape() const { return m_var_shape; }
    int32_t swap_interval() const { return m_swap_interval; }
    int32_t elem_unpop() const { return m_elem_unpop; }
    size_t saved_buckets_pop_remain() const { return m_saved_buckets_pop_remain; }
    size_t nr_saved_buckets();

    void setup_for_record(int32_t swap_interval);
    void finish_forward();
    // One forward value of the var.
    void on_fwd_value(const DeviceTensor& value);
    void update_shape(const dnn::TensorShape& shape);
    // The bucket row holding the next replayed value (newest first).
    DeviceTensor pop_value();
    void on_grad_finish();

private:
    void alloc_bucket(Bucket& b);
    void wait_bucket(Bucket& b);
    void download(Bucket& b, size_t slot, size_t size);
    void upload(Bucket& b, int32_t ev_grp_idx);

    std::shared_ptr<LoopRecCopyWorker> m_worker;
    MutableStateSaver* m_owner_saver;
    MutableStateSaver::SaverEntry* m_entry;
    Bucket m_buckets[2];
    int32_t m_cur = 0;
    int32_t m_idx = 0;
    int32_t m_swap_interval = 0;
    int32_t m_elem_unpop = 0;
    size_t m_saved_buckets_pop_remain = 0;
    std::mutex m_saved_mtx;  // guards m_saved_buckets
    std::vector<std::unique_ptr<uint8_t[]>> m_saved_buckets;
    dnn::TensorShape m_var_shape;
    bool m_enabled = false;
    bool m_first_pop = true;
    CompNode m_comp_node, m_copy_comp_node;
};

// Saves one forward value per iteration ("record_val").
class RecordValueOpr final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    RecordValueOpr(VarNode* var, SavedVarRecord* rec, bool shape_only);

private:
    void init_output_static_infer_desc() override;
    void build_node_prop(NodeProp& prop) override;
    void scn_do_execute() override;

    SavedVarRecord* m_rec;
    bool m_shape_only;
};

// The shape-only counterpart: only the var's shape is kept.
class RecordShapeOpr final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    RecordShapeOpr(VarNode* var, SavedVarRecord* rec);

private:
    void init_output_static_infer_desc() override;
    void build_node_prop(NodeProp& prop) override;
    void scn_do_execute() override;

    SavedVarRecord* m_rec;
};

// The saved value at the backward counter ("replay(<var>)").
class ReplayOpr final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    ReplayOpr(VarNode* counter, SavedVarRecord* rec, const OprPlacementConfig& config);
    SavedVarRecord* record() const { return m_rec; }

private:
    void init_output_static_infer_desc() override;
    void build_node_prop(NodeProp& prop) override;
    void plan_output_memory(bool dynamic) override;
    void scn_do_execute() override;
    int32_t get_counter();

    SavedVarRecord* m_rec;
    int32_t m_prev_idx = -1;
    void* m_expected_dev_ptr = nullptr;
};

}  // namespace opr
}  // namespace engine
