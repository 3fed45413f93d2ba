// Compilation of a graph into an executable, and the two executables.
#include "graph/impl/comp_seq.h"

#include <algorithm>
#include <limits>
#include <map>
#include <thread>

#include "dnn/handle.h"
#include "engine/comp_node_env.h"
#include "engine/error.h"
#include "engine/log.h"
#include "graph/graph_opr_functions.h"
#include "graph/impl/computing_graph_impl.h"
#include "graph/optimizer.h"
#include "graph/var_sanity_check.h"
#include "opencl/opencl_property.h"

namespace engine {

namespace {

// Makes a copy that can outlive the catch block and move to another thread. An exception derived
// from EngineError is reduced to its EngineError part; other exceptions keep only their what()
// text.
std::unique_ptr<EngineError> copy_error(const std::exception& e) {
    if (auto* ee = dynamic_cast<const EngineError*>(&e))
        return std::make_unique<EngineError>(*ee);
    return std::make_unique<EngineError>(e.what());
}

// Runs fn; a failure is handed to record instead of escaping.
template <class F, class R>
void run_recorded(F&& fn, R&& record) {
    // The record callback runs inside the handler and is not covered by it, so an exception thrown
    // by record itself does escape.
    try {
        fn();
    } catch (const std::exception& e) {
        record(copy_error(e));
    } catch (...) {
        record(std::make_unique<EngineError>("unknown error"));
    }
}

// Throws a copy, so a caller may pass an error owned by a local unique_ptr that is destroyed while
// the stack unwinds.
[[noreturn]] void raise(const EngineError& err) {
    throw EngineError(err);
}

}  // namespace

/* ---------------- DispatchEnv ---------------- */

DispatchEnv::DispatchEnv(ComputingSequence* seq)
        : m_seq(seq), m_error_sink([this](std::exception_ptr err) {
              // An exception_ptr has no readable type, so it is rethrown here for run_recorded to
              // catch and convert like a task's own failure.
              run_recorded([&] { std::rethrow_exception(err); },
                           [this](std::unique_ptr<EngineError> e) {
                               record_failure(std::move(e));
                           });
          }) {}

// The workers loop over this object's queues and pause state, so the group is dropped before any
// member is destroyed.
DispatchEnv::~DispatchEnv() {
    m_workers.reset();
}

// The last field of the entry is its sync mark. A task queued while no operator is current gets it
// and so runs even after a failure, which is how the end events still get recorded.
void DispatchEnv::dispatch_on_comp_node(CompNode cn, Task&& task) {
    // the events around the operators belong to no operator
    add_task(cn, {std::move(task), m_cur_opr, !m_cur_opr});
}

// Marked sync regardless of the current operator: run_list does not skip this task after an
// earlier one has failed.
void DispatchEnv::dispatch_sync_on_comp_node(CompNode cn, Task&& task) {
    add_task(cn, {std::move(task), m_cur_opr, true});
}

// Level 0 puts all tasks into one list in dispatch order. Other levels keep a list per comp node,
// in order of first use.
void DispatchEnv::add_task(CompNode cn, TaskEntry&& entry) {
    if (!m_level) {
        m_sync_task_queue.push_back(std::move(entry));
        return;
    }
    // Without bit 2 in the level, nodes lacking flag 4 share the default CPU's list. At level 1,
    // two such nodes therefore run their tasks one after another in dispatch order, while at level
    // 2 each has a list of its own.
    if (!CompNode::contain_flag(cn.device_type(), 4) && !(m_level & 2))
        cn = CompNode::default_cpu();
    for (auto& q : m_worker_task_queue)
        if (q.first == cn) {
            q.second->push_back(std::move(entry));
            return;
        }
    // Lists are appended and keep their position, because start pairs list i with worker i.
    m_worker_task_queue.emplace_back(cn, std::make_unique<TaskList>());
    m_worker_task_queue.back().second->push_back(std::move(entry));
}

// The two effects serve different readers: the flag makes run_list skip the remaining ordinary
// tasks, and the stored error is what the sequence raises when it is waited for.
void DispatchEnv::record_failure(std::unique_ptr<EngineError> err) {
    m_run_failed.store(true, std::memory_order_release);
    m_seq->record_async_error(std::move(err));
}

void DispatchEnv::install_runtime_hooks(OperatorNodeBase* opr) {
    auto* graph = ComputingGraphImpl::downcast(opr->owner_graph());
    graph->var_node_mem_manager().install_runtime_hooks(*this, opr);
}

// The worker lists are emptied but stay in place, since workers already spawned hold raw pointers
// to them.
void DispatchEnv::clear() {
    m_sync_task_queue.clear();
    for (auto& q : m_worker_task_queue)
        q.second->clear();
}

// Runs one list on the current thread, either a worker or the caller of start. A failing task does
// not end the loop, as later sync tasks still have to run.
void DispatchEnv::run_list(TaskList& list) {
    // Puts the thread's previous error sink back on exit, so that a run nested inside a task of
    // another run returns to the outer run's sink.
    struct SinkScope {
        const AsyncErrorSink* prev;
        ~SinkScope() { set_thread_async_error_sink(prev); }
    } scope{set_thread_async_error_sink(&m_error_sink)};
    for (auto& entry : list) {
        if (entry.sync || !run_failed())
            run_recorded(entry.task, [this](std::unique_ptr<EngineError> err) {
                record_failure(std::move(err));
            });
        // The pause is looked at after each task, so a running task is finished first and the list
        // stops before the next one. The predicate also covers spurious wakeups.
        std::unique_lock<std::mutex> lk(m_pause_mtx);
        m_pause_cv.wait(lk, [this] { return !m_pause; });
    }
}

// With a single list the calling thread does the work, unless bit 4 of the level asks for a
// worker: level 1 with one list runs inline, level 4 with one list does not. Level 0 has no worker
// lists at all.
bool DispatchEnv::uses_workers() const {
    return m_level && (m_worker_task_queue.size() > 1 || (m_level & 4));
}

// Inline lists have finished when this returns. Lists on workers have only been started, and
// wait_until_run has to follow.
void DispatchEnv::start() {
    {
        std::lock_guard<std::mutex> lk(m_pause_mtx);
        m_pause = false;
    }
    // Cleared before any task can start, so that a failure of the previous run does not make this
    // one skip its tasks.
    m_run_failed.store(false, std::memory_order_relaxed);
    if (!m_level) {
        run_list(m_sync_task_queue);
        return;
    }
    engine_assert(!m_worker_task_queue.empty());
    if (!uses_workers()) {
        run_list(*m_worker_task_queue[0].second);
        return;
    }
    if (!m_workers)
        m_workers = std::make_unique<SyncWorkerGroup>();
    // Starts at the number of existing workers, so a repeated run adds only what is missing: with
    // 2 workers and 3 lists, only list 2 gets a new one.
    for (size_t i = m_workers->nr_workers(); i < m_worker_task_queue.size(); ++i) {
        // The list is owned through a unique_ptr, so this pointer stays valid when the queue
        // vector grows and moves its entries.
        TaskList* list = m_worker_task_queue[i].second.get();
        m_workers->spawn("comp_node_dispatch:" + m_worker_task_queue[i].first.to_string(),
                         [this, list] { run_list(*list); });
    }
    m_workers->start_cycle();
}

// There is nothing to wait for when start ran the tasks on the calling thread. A failure of the
// cycle itself is stored in the sequence and surfaces at its wait, not here.
void DispatchEnv::wait_until_run() {
    if (!uses_workers() || !m_workers)
        return;
    run_recorded([this] { m_workers->wait_cycle(); },
                 [this](std::unique_ptr<EngineError> err) {
                     m_seq->record_async_error(std::move(err));
                 });
}

void DispatchEnv::pause_exec() {
    std::lock_guard<std::mutex> lk(m_pause_mtx);
    m_pause = true;
}

// The mutex is released before the notification, so woken threads can take it at once to test
// m_pause.
void DispatchEnv::resume_exec() {
    {
        std::lock_guard<std::mutex> lk(m_pause_mtx);
        m_pause = false;
    }
    m_pause_cv.notify_all();
}

/* ---------------- RecordingGuard ---------------- */

namespace {

// Guards enabled per operator-library handle. Graphs on other threads may
// record on the same comp node at once: the handle keeps one guard callback
// while any guard is enabled, and a destruction counts as unexpected only
// on a thread that enabled a guard of that handle (recording is per thread).
struct HandleGuards {
    // The total decides when the handle's callbacks go, the per-thread counts decide whose
    // destructions are errors. Two guards on thread A and one on B give a total of 3, with 2 for A
    // and 1 for B.
    size_t nr_enabled = 0;
    std::unordered_map<std::thread::id, size_t> threads;
    // the OpenCL node's memory-release slot the guards filled, if any
    OpenCLProperty* mem_property = nullptr;
};

std::mutex& guard_registry_mutex() {
    static std::mutex mtx;
    return mtx;
}

// guarded by guard_registry_mutex()
std::unordered_map<const dnn::Handle*, HandleGuards>& guard_registry() {
    // The map is not freed, so a guard or a callback that runs during static destruction still
    // finds it.
    static auto* reg = new std::unordered_map<const dnn::Handle*, HandleGuards>();
    return *reg;
}

// Takes the registry mutex itself. That mutex is not recursive, so this must not be called while
// holding it.
bool guarded_on_this_thread(const dnn::Handle* handle) {
    std::lock_guard<std::mutex> lk(guard_registry_mutex());
    auto it = guard_registry().find(handle);
    return it != guard_registry().end() && it->second.threads.count(std::this_thread::get_id());
}

}  // namespace

RecordingGuard::~RecordingGuard() {
    // A guard that was linked but not enabled, like the one build_recorded hands to the graph, has
    // no registry entry and goes straight to the owner cell.
    if (m_enabled) {
        std::lock_guard<std::mutex> lk(guard_registry_mutex());
        auto& reg = guard_registry();
        auto it = reg.find(m_handle);
        if (it != reg.end()) {
            // Looks up the thread stored by enable, since the guard may be destroyed on a
            // different one.
            auto th = it->second.threads.find(m_thread);
            // The entry is erased at zero because guarded_on_this_thread tests only whether the
            // thread is present, not its count.
            if (th != it->second.threads.end() && !--th->second)
                it->second.threads.erase(th);
            if (!--it->second.nr_enabled) {
                // the callbacks that were there before the first guard: none
                m_handle->set_opr_destruct_callback({});
                if (it->second.mem_property)
                    it->second.mem_property->exchange_mem_release_callback({});
                reg.erase(it);
            }
        }
    }
    // Tells the recorded sequence sharing this cell that the graph is gone;
    // RecordedComputingSequence::execute refuses to run until then.
    if (m_owner_cell)
        *m_owner_cell = nullptr;
    // after the callbacks went: these may hold operators of the handle
    m_resources.clear();
}

// Only the first guard of a handle installs the callbacks; later ones just raise the counts. From
// here on, destroying an operator of this handle on this thread raises an error until the guard
// goes.
void RecordingGuard::enable() {
    engine_assert(!m_enabled, "!m_enabled");
    dnn::Handle* handle = m_comp_node.env().dnn_handle();
    {
        std::lock_guard<std::mutex> lk(guard_registry_mutex());
        // The lookup creates the entry, so the failure path below has to erase it again, or an
        // entry with a count of 0 would remain.
        auto& entry = guard_registry()[handle];
        if (!entry.nr_enabled) {
            OpenCLProperty* mem = m_comp_node.device_type() == CompNode::DeviceType::OPENCL
                                          ? m_comp_node.env().opencl_property().get()
                                          : nullptr;
            // a foreign callback would be lost
            if (handle->opr_destruct_callback() || (mem && mem->mem_release_callback())) {
                guard_registry().erase(handle);
                engine_assert_expr("!m_orig_dnn_cb && !m_orig_mem_cb", false);
            }
            if (mem) {
                // the node says whether the release is one nothing recorded refers to
                mem->exchange_mem_release_callback([handle](bool in_fake_exec, void* ptr) {
                    if (in_fake_exec || !guarded_on_this_thread(handle))
                        return;
                    engine_log_error("unexpected mem release %p", ptr);
                    engine_throw("unexpected mem release %p", ptr);
                });
                entry.mem_property = mem;
            }
            handle->set_opr_destruct_callback([handle](dnn::OperatorBase* opr) {
                if (!guarded_on_this_thread(handle))
                    return;
                engine_log_error("unexpected destruction of dnn opr %p", static_cast<void*>(opr));
                engine_throw("unexpected destruction of dnn opr %p", static_cast<void*>(opr));
            });
        }
        ++entry.nr_enabled;
        ++entry.threads[std::this_thread::get_id()];
    }
    // Set after the registry was updated. If something above throws, m_enabled is still false and
    // the destructor does not lower counts that were not raised.
    m_handle = handle;
    m_thread = std::this_thread::get_id();
    m_enabled = true;
}

void RecordingGuard::keep(std::vector<std::shared_ptr<void>>&& resources) {
    for (auto& r : resources)
        m_resources.push_back(std::move(r));
}

/* ---------------- OutputCallbackOpr ---------------- */

OutputCallbackOpr::OutputCallbackOpr(ComputingGraph* graph, const VarNodeArray& inputs,
                                     CompNode cn)
        : SingleCNOperatorNodeBase(graph, OprPlacementConfig().comp_node(cn), "callback"),
          m_cb(std::make_shared<CallbackLists>()) {
    // At least one input is needed, because the output takes its dtype from input 0.
    engine_assert(!inputs.empty(), "!inp.empty()");
    add_input(inputs);
    // The output carries no data. It gives compile a var to put in the destination list, so that
    // the operator becomes part of the sequence.
    add_output(Maybe<std::string>())
            ->add_flag(VarNode::Flag::VOLATILE_CONTENT)
            .add_flag(VarNode::Flag::ALLOW_EMPTY_SHAPE);
    // One callback list per input, at the same index: list j receives the value of input j.
    m_cb->resize(inputs.size());
}

// Lets a callback observe a var whose value is empty, which would otherwise not be allowed as an
// input value.
void OutputCallbackOpr::build_node_prop(NodeProp& prop) {
    SingleCNOperatorNodeBase::build_node_prop(prop);
    for (VarNode* var : input())
        prop.add_dep_type(var, NodeProp::DepType::ALLOW_EMPTY_VALUE);
}

// Takes the smallest int32 value, so that no other operator has a lower priority number.
bool OutputCallbackOpr::update_priority() {
    node_prop().priority(std::numeric_limits<int32_t>::min());
    return true;
}

void OutputCallbackOpr::assign_output_dtypes() {
    // A var accepts a dtype only once, so an output that already has one is left alone.
    if (output(0)->dtype().valid())
        return;
    dnn::DType dtype = input(0)->dtype();
    engine_assert(dtype.valid() && dtype != dnn::dtype::Byte());
    output(0)->dtype(dtype);
}

// An empty constant shape means the output needs no computing, and check_recordable does not count
// it as a non-const shape.
void OutputCallbackOpr::init_output_static_infer_desc() {
    owner_graph()->static_infer_manager().register_shape_infer(
            output(0), static_infer::ShapeInferDesc::make_const(dnn::TensorShape()));
}

// Contiguous inputs are demanded only when a recording level is set, so plain execution leaves the
// memory planner free to use other layouts.
void OutputCallbackOpr::add_input_layout_checks() {
    if (owner_graph()->options().comp_node_seq_record_level)
        for (VarNode* var : input())
            var->require_contiguous_layout();
}

void OutputCallbackOpr::scn_do_execute() {
    std::vector<DeviceTensor> values;
    for (VarNode* var : input())
        values.push_back(var->mutable_dev_tensor());
    // The closure shares ownership of the callback lists and holds its own vector of tensors, so
    // it can run after this function returned, or in a later replay, without touching the
    // operator. The lists are read when it runs, not when it is queued.
    auto call = [cb = m_cb, values]() mutable {
        for (size_t i = 0; i < values.size(); ++i)
            for (auto& f : (*cb)[i])
                f(values[i]);
    };
    // one piece of the node's work, after the kernels whose results the
    // callbacks see: a recording keeps the call for every replay, and a
    // fake run drops it with the kernels
    if (comp_node().device_type() == CompNode::DeviceType::OPENCL) {
        // a node without a queue (none records) orders nothing: call now
        const auto& prop = comp_node().env().opencl_property();
        if (prop && prop->dispatch_user_task)
            prop->dispatch_user_task(std::move(call));
        else
            call();
        return;
    }
    comp_node().env().dispatcher()->dispatch_user_task(std::move(call));
}

/* ---------------- ComputingSequence ---------------- */

ComputingSequence::ComputingSequence(std::shared_ptr<ComputingGraph> graph,
                                     std::unique_ptr<CompSeqExtraInfo> extra_info)
        : m_graph_refkeep(std::move(graph)),
          m_owner_graph(ComputingGraphImpl::downcast(m_graph_refkeep.get())),
          m_have_parent_graph(m_owner_graph->parent_graph() != nullptr),
          m_extra_info(std::move(extra_info)),
          m_env(this) {
    // The shared pointer taken above keeps the graph alive as long as the sequence, which is why
    // the raw m_owner_graph can be used throughout.
    engine_assert(!m_owner_graph->options().imperative_proxy_graph,
                  "!graph->options().imperative_proxy_graph");
}

// An exception must not leave a destructor, so cleanup errors are only logged.
ComputingSequence::~ComputingSequence() {
    try {
        cleanup();
    } catch (const std::exception& e) {
        engine_log_error("failed to clean up a computing sequence: %s", e.what());
    }
    if (state() != 2) {
        // The list is empty after build_recorded handed the run over, so no node is waited for in
        // that case.
        for (CompNode cn : m_used_comp_node) {
            if (!CompNode::contain_flag(cn.device_type(), 16))
                continue;
            try {
                cn.sync();
            } catch (...) {
                // an error nobody waited for goes with the sequence
            }
        }
    }
}

// Can be reached from a newer compile, from comp-node finalization and from the destructor;
// m_cleaned makes the later calls do nothing.
void ComputingSequence::cleanup() {
    if (m_cleaned)
        return;
    // the checker goes after the wait: queued check tasks still use it
    try {
        // A run may still be using the static memory released below. Its error has no caller left
        // to go to and is logged.
        wait_impl(true);
    } catch (const std::exception& e) {
        engine_log_error("error of a retired computing sequence: %s", e.what());
    }
    m_var_sanity_check.reset();
    // Only the current sequence may release the graph's static memory, since otherwise it would
    // take the memory of a newer one.
    if (m_owner_graph->current_comp_seq() == this) {
        m_owner_graph->set_current_comp_seq(nullptr);
        auto& mm = m_owner_graph->var_node_mem_manager();
        mm.release_static_memory();
        mm.drop_seq_records();
    }
    m_cleaned = true;
}

// The recorder goes after cleanup, because cleanup waits for a replay that may still be running.
std::shared_ptr<void> ComputingSequence::on_comp_node_finalize() {
    cleanup();
    drop_recorder();
    return {};
}

// Takes the order once and keeps the pointer without copying the vector, which belongs to the
// graph's sorter.
void ComputingSequence::set_opr_seq(const std::vector<OperatorNodeBase*>* seq) {
    engine_assert(!m_opr_seq && seq, "!m_opr_seq && seq");
    m_opr_seq = seq;
    for (size_t i = 0; i < seq->size(); ++i) {
        // A failed insertion means that an operator occurs twice in the order, which would make
        // its step ambiguous.
        bool ins = m_opr2step.emplace((*seq)[i], i).second;
        engine_assert(ins, "ins.second");
    }
    // Operators are visited in execution order and each one overwrites the entry. A var read at
    // steps 2 and 5 thus ends with the operator of step 5 as its last device-value reader.
    for (OperatorNodeBase* opr : *seq)
        for (auto& kv : opr->node_prop().dep_map())
            if (NodeProp::is_device_value_dep(kv.second))
                m_extra_info->var2recvinfo[kv.first].last_dev_value_reader = opr;
}

// Retires the graph's previous sequence before this one takes its place. This has to precede
// setup_memory_and_inference, because the old sequence's cleanup releases the static memory and
// sequence records of the same manager.
void ComputingSequence::make_current() {
    if (ComputingSequenceBase* prev = m_owner_graph->current_comp_seq()) {
        if (auto* p = dynamic_cast<ComputingSequence*>(prev))
            p->cleanup();
        else
            m_owner_graph->set_current_comp_seq(nullptr);
    }
    if (m_owner_graph->options().var_sanity_check_first_run)
        m_var_sanity_check = std::make_unique<VarSanityCheck>(m_owner_graph);
    m_owner_graph->set_current_comp_seq(this);
}

// The memory manager is set up first, then the updater is built and registered with it. The
// comp-node optimizer comes last, because it needs the value-sync vars found by the updater.
void ComputingSequence::setup_memory_and_inference() {
    auto& mm = m_owner_graph->var_node_mem_manager();
    // Passes the address of m_run_id, so the manager can see the number of the current execution
    // without being called for each one. The sequence must therefore stay at its address.
    mm.setup_for_sequence(*m_extra_info, *m_opr_seq, &m_run_id, nullptr);
    m_infer_updater = std::make_unique<static_infer::InferUpdater>(m_owner_graph,
                                                                   m_extra_info->infer_dest);
    mm.set_infer_updater(m_infer_updater.get());
    m_shape_sync.insert(m_infer_updater->shape_sync_vars().begin(),
                        m_infer_updater->shape_sync_vars().end());
    m_value_sync.insert(m_infer_updater->value_sync_vars().begin(),
                        m_infer_updater->value_sync_vars().end());
    std::unordered_set<VarNode*> persist_sync;
    for (VarNode* var : m_value_sync)
        if (var->contain_flag(VarNode::Flag::PERSISTENT_DEVICE_VALUE))
            persist_sync.insert(var);
    m_owner_graph->seq_comp_node_optimizer().init_seq(*m_opr_seq, persist_sync);
}

ComputingGraph* ComputingSequence::owner_graph() const {
    return m_owner_graph;
}

// An operator outside the sequence yields an empty Maybe, which differs from step 0, the first
// operator.
Maybe<size_t> ComputingSequence::opr_step(const OperatorNodeBase* opr) const {
    auto it = m_opr2step.find(opr);
    if (it == m_opr2step.end())
        return {};
    return it->second;
}

const VarReceiverInfo* ComputingSequence::var_receiver_info(VarNode* var) const {
    auto it = m_extra_info->var2recvinfo.find(var);
    return it == m_extra_info->var2recvinfo.end() ? nullptr : &it->second;
}

AsyncExecutable& ComputingSequence::iter_opr_seq(const OprIter& iter) {
    // the order belongs to the graph's sorter, which a newer compile refilled
    if (m_owner_graph->current_comp_seq() != this)
        engine_throw("only the latest compiled function could be used");
    // Stops at the first operator for which iter returns false; the remaining ones are not
    // visited.
    for (OperatorNodeBase* opr : *m_opr_seq)
        if (!iter(opr))
            break;
    return *this;
}

std::vector<std::pair<VarNode*, int>> ComputingSequence::get_rt_static_source_deps() {
    std::vector<std::pair<VarNode*, int>> ret;
    for (auto& dep : m_infer_updater->rt_static_sources())
        ret.emplace_back(dep.dest, static_cast<int>(dep.type));
    return ret;
}

size_t ComputingSequence::update_static_alloc_plan_and_get_size() {
    if (m_owner_graph->current_comp_seq() != this)
        engine_throw("only the latest compiled function could be used");
    // A new plan may place vars elsewhere, so the previous run has to be finished with the old
    // one. An error of that run is raised here.
    wait_impl(true);
    auto& mm = m_owner_graph->var_node_mem_manager();
    mm.update_static_plan();
    return mm.static_plan_size();
}

void ComputingSequence::clear_device_memory() {
    check_not_finalized();
    if (m_owner_graph->current_comp_seq() == this)
        m_owner_graph->var_node_mem_manager().release_static_memory();
}

// A recording repeats its commands with the memory they were recorded on, so whatever could move
// storage between runs is a reason to refuse. A refusal is logged and returns false: execution
// then goes on without a recorder, and only build_recorded turns it into an error.
bool ComputingSequence::check_recordable() {
    const auto& opt = m_owner_graph->options();
    if (m_used_comp_node.size() > 1) {
        engine_log_error("can not enable CompNodeSeqRecorder because more than one comp nodes "
                         "are involved: %zu",
                         m_used_comp_node.size());
        return false;
    }
    if (opt.force_dynamic_alloc) {
        engine_log_error("can not enable CompNodeSeqRecorder due to force_dynamic_alloc");
        return false;
    }
    if (m_have_parent_graph) {
        engine_log_error("can not enable CompNodeSeqRecorder because it has parent graph.");
        return false;
    }
    auto& infer_mgr = m_owner_graph->static_infer_manager();
    using F = VarNode::Flag;
    bool non_const = false;
    for (OperatorNodeBase* opr : *m_opr_seq)
        for (VarNode* var : opr->output()) {
            auto type = infer_mgr.get_infer_type(var).shape;
            // Vars with a persistent device value are exempt, since their storage does not come
            // from the per-run allocation. The others must be statically planned and have a shape
            // that can be inferred statically.
            if (!var->contain_flag(F::PERSISTENT_DEVICE_VALUE) &&
                (var->contain_flag(F::NO_SYS_MEM_ALLOC | F::NO_SYS_STATIC_MEM_ALLOC |
                                   F::RT_FORCE_DYNAMIC_MEM_ALLOC) ||
                 !static_infer::is_static_infer_type(type))) {
                engine_log_error("can not enable CompNodeSeqRecorder because var storage not "
                                 "static: %s",
                                 dump_var_info(var).c_str());
                return false;
            }
            // A shape can be statically inferable and still depend on an input. This is accepted
            // with a warning, because a change of such a shape between runs would not fit the
            // recording.
            if (type != static_infer::InferType::NO_DESC &&
                type != static_infer::InferType::CONST)
                non_const = true;
        }
    if (non_const)
        engine_log_warn("Non-const var shape detected. Make sure all shapes are constant. Check "
                        "whether 'const_var_shape' is set in GraphLoadConfig under record mode");
    CompNode cn = m_used_comp_node.at(0);
    // Created only to learn whether the node supports recording, and dropped on return;
    // execute_impl makes the real one.
    std::unique_ptr<CompNodeSeqRecorder> trial;
    try {
        trial = cn.create_seq_recorder();
    } catch (const EngineError&) {
        // the default CPU node refuses outright; it is an unsupported node
    }
    if (!trial) {
        engine_log_error("can not enable CompNodeSeqRecorder on unsupported comp node %s",
                         cn.to_string().c_str());
        return false;
    }
    return true;
}

// Done once per sequence. The comp nodes are only collected here, because the node optimizer and
// the graph passes have finished by now.
void ComputingSequence::first_exec_setup() {
    engine_assert(m_first_exec);
    m_used_comp_node.clear();
    for (OperatorNodeBase* opr : *m_opr_seq)
        for (VarNode* var : opr->output())
            if (std::find(m_used_comp_node.begin(), m_used_comp_node.end(), var->comp_node()) ==
                m_used_comp_node.end())
                m_used_comp_node.push_back(var->comp_node());
    const auto& opt = m_owner_graph->options();
    if (opt.comp_node_seq_record_level)
        m_enable_comp_node_seq_recorder = check_recordable();
    // Recording works per thread, so a recorded sequence uses level 0, where all tasks run in
    // order on the calling thread.
    m_env.set_level(m_enable_comp_node_seq_recorder ? 0 : opt.dispatch_level);
    m_event_start.clear();
    m_event_end.clear();
    for (CompNode cn : m_used_comp_node) {
        size_t flags = 0;
        // A sequence with a parent graph gets no start event and no timer on its end event, so
        // get_prev_exec_time reports 0 for it.
        if (!m_have_parent_graph) {
            m_event_start[cn] = cn.create_event(CompNode::Event::NEED_TIMER);
            flags = CompNode::Event::NEED_TIMER;
        }
        m_event_end[cn] = cn.create_event(flags);
    }
    m_first_exec = false;
}

// Fills the lists without computing anything: each operator's execute queues its tasks, and they
// run when m_env starts. The lists are reused by later executions as long as the event version is
// unchanged.
void ComputingSequence::build_dispatch_lists() {
    if (m_first_exec)
        first_exec_setup();
    m_env.clear();
    if (!m_have_parent_graph)
        for (auto& kv : m_event_start) {
            CompNode::Event* ev = kv.second.get();
            m_env.dispatch_on_comp_node(kv.first, [ev] { ev->record(); });
        }
    for (OperatorNodeBase* opr : *m_opr_seq) {
        // Tags the tasks queued by this operator, so that they are skipped once the run has
        // failed.
        m_env.set_cur_opr(opr);
        opr->execute(m_env);
    }
    // Must be cleared before the end events are queued. They would otherwise count as tasks of the
    // last operator, be skipped after a failure, and leave wait_impl with an event that this run
    // did not record.
    m_env.set_cur_opr(nullptr);
    for (auto& kv : m_event_end) {
        CompNode::Event* ev = kv.second.get();
        m_env.dispatch_on_comp_node(kv.first, [ev] { ev->record(); });
    }
    // Handlers can add tasks while the lists are built, so a change in the graph's event receivers
    // makes execute_impl build them again.
    m_dispatch_version = m_owner_graph->event().version();
}

// The checks and kept resources describe this one recording, so they go with it.
void ComputingSequence::drop_recorder() {
    m_recorder.reset();
    m_recorder_deps = {};
}

// A throwing check is how a dependency says that it has changed. It counts as an answer and not as
// an error of the run; with no checks the recording is valid.
bool ComputingSequence::recording_still_valid() {
    // e.g. a host input on new bytes: the recording would read the old ones
    for (auto& check : m_recorder_deps.checks) {
        try {
            check();
        } catch (const std::exception& e) {
            engine_log_debug("recording dropped: %s", e.what());
            return false;
        }
    }
    return true;
}

AsyncExecutable& ComputingSequence::execute() {
    execute_impl(nullptr);
    return *this;
}

// One execution: lock the static memory, finish the previous run, allocate, build the lists if
// needed, then compute, record or replay. The guard is null except when called from
// build_recorded.
void ComputingSequence::execute_impl(RecordingGuard* guard) {
    check_not_finalized();
    auto& smm = *m_owner_graph->static_mem_manager();
    if (!smm.try_lock_exec())
        engine_throw("double-lock on StaticDeviceMemoryManager");
    // Releases the execution lock on each way out, including exceptions and the early return of a
    // fake run.
    struct Unlock {
        StaticDeviceMemoryManager& smm;
        ~Unlock() {
            try {
                smm.unlock_exec();
            } catch (...) {
            }
        }
    } unlock{smm};

    // A root sequence finishes its previous run first, so an error of that run is thrown here and
    // the new one does not start. A sequence with a parent skips this.
    if (!m_have_parent_graph)
        wait_impl(false);
    if (m_owner_graph->current_comp_seq() != this)
        engine_throw("only the latest compiled function could be used");
    ++m_run_id;
    m_prev_exec_time.invalidate();
    m_replayed = false;
    auto& opt = m_owner_graph->options();
    // True when static memory changed, which makes an existing recording useless as it refers to
    // the old addresses.
    bool static_changed = m_owner_graph->var_node_mem_manager().allocate_static_memory();
    // The checker serves the first run only. It goes before the version comparison below, which
    // decides whether the lists are rebuilt.
    if (m_run_id > 1)
        m_var_sanity_check.reset();
    m_owner_graph->event().signal(CompSeqExecBeforeStartEvent{
            m_owner_graph, this, nullptr, &m_used_comp_node, m_owner_graph->event().version()});
    if (m_first_exec || m_owner_graph->event().version() != m_dispatch_version)
        build_dispatch_lists();

    std::unique_ptr<CompNodeSeqRecorder> new_recorder;
    if (m_enable_comp_node_seq_recorder) {
        bool later = m_run_id > 1 && opt.comp_node_seq_record_level < 2;
        if (opt.fake_next_exec && (m_var_sanity_check || later))
            engine_throw("if m_fake_next_exec and m_enable_comp_node_seq_recorder are both set, "
                         "they can only be set at the first run and var sanity check should be "
                         "disabled");
        // A recording that no longer fits is treated like moved memory: it is dropped, and the
        // same rules decide when to record again.
        if (m_recorder && !recording_still_valid())
            static_changed = true;
        if (static_changed)
            drop_recorder();
        if (!m_recorder) {
            CompNode cn = m_used_comp_node.at(0);
            // On nodes with flag 2, the first run and runs after a change execute without
            // recording, so one-off work stays out of it. With stable memory, run 1 is plain, run
            // 2 records and run 3 replays; on other nodes run 1 already records.
            bool plain = (m_var_sanity_check || m_run_id == 1 || static_changed) &&
                         CompNode::contain_flag(cn.device_type(), 2) && !opt.fake_next_exec;
            if (!plain) {
                engine_assert(m_used_comp_node.size() == 1,
                              "m_comp_seq->m_used_comp_node.size() == 1");
                new_recorder = cn.create_seq_recorder();
                engine_assert(new_recorder, "m_recorder");
                // A fake run goes through the lists twice. This first pass is bracketed as fake
                // and only lets the kernels prepare; the pass after it is the one that is
                // recorded.
                if (opt.fake_next_exec) {
                    new_recorder->enter_fake_exec(cn);
                    m_env.start();
                    m_env.wait_until_run();
                    new_recorder->exit_fake_exec(cn);
                }
            }
        }
    }
    // Enabled between the two passes: operators may still be destroyed during preparation, but not
    // once the recorded pass can refer to them.
    if (guard)
        guard->enable();

    // A fake run without a recorder executes nothing. It zeroes the static memory and clears the
    // option, so the next execution is a real one.
    if (opt.fake_next_exec && !m_enable_comp_node_seq_recorder) {
        engine_assert(!m_have_parent_graph, "m_fake_next_exec should only be set on root graph");
        opt.fake_next_exec = false;
        smm.fill_zero();
        return;
    }
    bool replay_failed = false;
    auto record = [this, &replay_failed](std::unique_ptr<EngineError> err) {
        replay_failed = true;
        record_async_error(std::move(err));
    };
    bool recording_failed = false;
    // Replays only a recording from an earlier execution. When a new recorder is active, the lists
    // have to run so that it sees their commands.
    if (m_recorder && !new_recorder) {
        run_recorded([this] { m_recorder->replay(); }, record);
        m_replayed = true;
    } else {
        m_env.start();
        m_env.wait_until_run();
        recording_failed = new_recorder && m_env.run_failed();
    }
    // a fake run that made a recording computed nothing: its end events are
    // in the recording, so there is nothing to wait for until it is replayed
    bool computed = true;
    if (new_recorder) {
        new_recorder->stop(m_used_comp_node.at(0));
        if (opt.fake_next_exec) {
            opt.fake_next_exec = false;
            computed = false;
        } else {
            // Outside a fake run the fresh recording is replayed at once, so this same execution
            // delivers results.
            run_recorded([&] { new_recorder->replay(); }, record);
            m_replayed = true;
        }
        m_recorder = std::move(new_recorder);
        // Emptied first, because the loop appends to it and entries of an earlier recording must
        // not stay.
        m_recorder_deps = {};
        for (OperatorNodeBase* opr : *m_opr_seq)
            collect_opr_replay_deps(opr, m_recorder_deps);
    }
    // a failed replay, or the recording of a failed run, which lacks what
    // the lists skipped, is not trusted again: the next execution starts over
    if ((replay_failed || recording_failed) && opt.comp_node_seq_record_level < 2)
        drop_recorder();
    if (m_have_parent_graph)
        m_owner_graph->event().signal(
                CompSeqExecFinishedEvent{false, false, m_owner_graph, this});
    // Makes the next wait do its work. After a fake recording the flag keeps its value, as no end
    // event has been signalled.
    if (computed)
        m_wait_finished = false;
}

AsyncExecutable& ComputingSequence::wait() {
    wait_impl(true);
    return *this;
}

// The user_sync argument does not change the waiting; it is handed to subgraphs and reported in
// the finish event.
void ComputingSequence::wait_impl(bool user_sync) {
    if (m_wait_finished)
        return;
    check_not_finalized();
    for (ComputingGraphImpl* sub : m_owner_graph->subgraphs())
        if (auto* seq = dynamic_cast<ComputingSequence*>(sub->current_comp_seq()))
            seq->wait_impl(user_sync);
    for (CompNode cn : m_used_comp_node) {
        auto it = m_event_end.find(cn);
        if (it == m_event_end.end())
            continue;
        // An error of one node is stored so that the remaining nodes are still waited for; it is
        // raised at the end.
        run_recorded([&] { it->second->host_wait(); },
                     [this](std::unique_ptr<EngineError> err) {
                         record_async_error(std::move(err));
                     });
    }
    // Set before the signal and the throw, so the error is reported once and a second wait returns
    // at once.
    m_wait_finished = true;
    m_owner_graph->event().signal(CompSeqExecFinishedEvent{user_sync, true, m_owner_graph, this});
    if (std::unique_ptr<EngineError> err = take_async_error()) {
        m_owner_graph->event().signal(CompSeqExecErrorEvent{});
        raise(*err);
    }
}

// Valid only after a wait. The value is cached until the next execution invalidates it.
double ComputingSequence::get_prev_exec_time() const {
    engine_assert(m_wait_finished, "m_wait_finished");
    if (m_prev_exec_time.valid())
        return m_prev_exec_time.val();
    if (m_have_parent_graph)
        return 0;
    double ret = 0;
    for (CompNode cn : m_used_comp_node) {
        auto s = m_event_start.find(cn);
        auto e = m_event_end.find(cn);
        if (s == m_event_start.end() || e == m_event_end.end())
            continue;
        // Nodes work side by side, so the longest one counts, not the sum: times of 3 and 5 give
        // 5.
        ret = std::max(ret, s->second->elapsed_time(*e->second));
    }
    m_prev_exec_time.emplace(ret);
    return ret;
}

// Makes the recording with a fake execution, then moves everything it needs into a
// RecordedComputingSequence. This sequence is left without recorder, events and nodes, and the
// result can be executed once the graph is destroyed.
std::unique_ptr<AsyncExecutable> ComputingSequence::build_recorded() {
    auto& opt = m_owner_graph->options();
    // Called directly, because whether recording is possible must be known before the execution
    // starts.
    first_exec_setup();
    if (!m_enable_comp_node_seq_recorder)
        engine_throw("can not enable comp_node_seq_record_level=2; more details are included in "
                     "previous log messages");
    engine_assert(m_used_comp_node.size() == 1, "m_used_comp_node.size() == 1");
    CompNode cn = m_used_comp_node[0];
    auto guard = std::make_unique<RecordingGuard>(cn);
    engine_assert(!opt.fake_next_exec, "!m_owner_graph->options().fake_next_exec");
    // The option belongs to the graph, so a failed execution has to reset it; on success
    // execute_impl does that itself.
    opt.fake_next_exec = true;
    try {
        execute_impl(guard.get());
    } catch (...) {
        opt.fake_next_exec = false;
        throw;
    }
    // A fake run leaves nothing to wait for, so wait_impl would not raise its errors. They are
    // taken out by hand instead.
    m_wait_finished = true;
    if (std::unique_ptr<EngineError> err = take_async_error())
        raise(*err);

    // The recorded sequence and the graph's guard share this cell. The guard sets it to null when
    // it goes, which tells the sequence that the graph no longer exists.
    auto owner_cell = std::make_shared<ComputingGraph*>(m_owner_graph);
    auto rec = std::make_unique<RecordedComputingSequence>(owner_cell);
    auto graph_guard = std::make_shared<RecordingGuard>(cn);
    graph_guard->link(owner_cell);
    std::unordered_set<OperatorNodeBase*> in_seq(m_opr_seq->begin(), m_opr_seq->end());
    // the recording execution collected them, once per operator
    rec->m_keep_alive = std::move(m_recorder_deps.keep);
    rec->m_replay_checks = std::move(m_recorder_deps.checks);
    m_recorder_deps = {};
    // operators outside the sequence never run again: their checks go
    ReplayDeps others;
    // Resources of operators outside the sequence are kept with the graph's guard and end with it,
    // while those the recording needs live in rec.
    for (auto& opr : m_owner_graph->all_oprs())
        if (!in_seq.count(opr.get()))
            collect_opr_replay_deps(opr.get(), others);
    graph_guard->keep(std::move(others.keep));
    m_owner_graph->set_recording_guard(graph_guard);

    // Takes the storage away from the manager, so it outlives the release_static_memory call in
    // this sequence's cleanup. With a single comp node at most one block is expected.
    std::vector<DeviceTensorStorage> storages =
            m_owner_graph->var_node_mem_manager().take_held_storages();
    if (storages.size() > 1)
        engine_throw("can not unpack vector of size %zu into %zu elements", storages.size(),
                     static_cast<size_t>(1));
    rec->m_static_storage = std::move(storages);
    engine_assert(m_event_start.size() == 1 && m_event_end.size() == 1,
                  "m_event_start.size() == 1 && m_event_end.size() == 1");
    // The recorded commands include these events, so they must live as long as the recorder.
    rec->m_event_start = std::move(m_event_start.begin()->second);
    rec->m_event_end = std::move(m_event_end.begin()->second);
    m_event_start.clear();
    m_event_end.clear();
    // Leaves the destructor of this sequence no node to synchronize.
    m_used_comp_node.clear();
    rec->m_recorder = std::move(m_recorder);
    // what users kept with the graph and with the sequence lives on with
    // the recording
    rec->m_graph_user_data.take_from(m_owner_graph->user_data());
    rec->m_user_data.take_from(m_user_data);
    // Ends the ban on destroying operators now that the recording owns what it needs. If something
    // above throws, the unique_ptr ends it too.
    guard.reset();
    return rec;
}

/* ---------------- RecordedComputingSequence ---------------- */

RecordedComputingSequence::~RecordedComputingSequence() {
    // Waits before the storage and the recorder are destroyed, as a replay may still be using
    // them. The end event is null after finalization.
    try {
        if (!m_wait_finished && m_event_end)
            m_event_end->host_wait();
    } catch (...) {
        // an error of a run nobody waited for goes with the sequence
    }
}

// The memory is cleared first, because that call still waits on the end event dropped below.
std::shared_ptr<void> RecordedComputingSequence::on_comp_node_finalize() {
    clear_device_memory();
    m_replay_checks.clear();
    m_keep_alive.clear();
    m_event_start.reset();
    m_event_end.reset();
    return {};
}

AsyncExecutable& RecordedComputingSequence::execute() {
    check_not_finalized();
    if (*m_owner_cell)
        engine_throw("owner graph should be destroyed before using AsyncExecutable compiled "
                     "with comp_node_seq_record_level=2");
    if (!m_recorder)
        engine_throw("graph memory already cleared");
    m_prev_exec_time.invalidate();
    // An error of the previous replay is raised by this wait, and no new replay is started then.
    if (!m_wait_finished)
        wait();
    // The checks run before m_wait_finished is cleared, so a failed one leaves the sequence idle
    // and the call can be repeated.
    for (auto& check : m_replay_checks) {
        try {
            check();
        } catch (const EngineError& e) {
            throw_engine_error(e);  // checks raise unlogged; here it fails the run
        }
    }
    m_wait_finished = false;
    run_recorded([this] { m_recorder->replay(); },
                 [this](std::unique_ptr<EngineError> err) {
                     // The first error is kept; later ones are usually its consequence.
                     if (!m_error)
                         m_error = std::move(err);
                 });
    return *this;
}

AsyncExecutable& RecordedComputingSequence::wait() {
    check_not_finalized();
    if (m_wait_finished)
        return *this;
    run_recorded([this] { m_event_end->host_wait(); },
                 [this](std::unique_ptr<EngineError> err) {
                     if (!m_error)
                         m_error = std::move(err);
                 });
    m_wait_finished = true;
    if (m_error) {
        // Moved out before the throw, so the error is raised once and the sequence can be executed
        // again.
        std::unique_ptr<EngineError> err = std::move(m_error);
        raise(*err);
    }
    return *this;
}

double RecordedComputingSequence::get_prev_exec_time() const {
    // The timer events can be compared only after the replay has finished. The result is cached
    // until the next execute.
    engine_assert(m_wait_finished, "m_wait_finished");
    if (!m_prev_exec_time.valid())
        m_prev_exec_time.emplace(m_event_start->elapsed_time(*m_event_end));
    return m_prev_exec_time.val();
}

namespace {
// Marked noreturn so that the callers below, which have return types, need no return statement.
[[noreturn]] void unsupported_on_recorded(const char* what) {
    engine_throw("%s unsupported on RecordedComputingSequence", what);
}
}  // namespace

AsyncExecutable& RecordedComputingSequence::iter_opr_seq(const OprIter&) {
    unsupported_on_recorded("iter_opr_seq");
}
std::vector<std::pair<VarNode*, int>> RecordedComputingSequence::get_rt_static_source_deps() {
    unsupported_on_recorded("get_rt_static_source_deps");
}
size_t RecordedComputingSequence::get_run_id() const {
    unsupported_on_recorded("get_run_id");
}
size_t RecordedComputingSequence::update_static_alloc_plan_and_get_size() {
    unsupported_on_recorded("update_static_alloc_plan_and_get_size");
}

// Waits before freeing what a replay uses and drops its error. Later calls of execute then fail
// with the message that the memory was cleared.
void RecordedComputingSequence::clear_device_memory() {
    if (!m_wait_finished && m_event_end) {
        try {
            wait();
        } catch (...) {
        }
    }
    m_static_storage.clear();
    m_recorder.reset();
}

/* ---------------- compile ---------------- */

std::unique_ptr<AsyncExecutable> ComputingGraphImpl::compile(const OutputSpec& out_spec) {
    if (m_recording_guard)
        engine_throw("graphs with comp_node_seq_record_level==2 can only be compiled once");
    if (out_spec.empty())
        engine_throw("empty output spec given to ComputingGraph::compile");
    // A previous compile changed operator properties and comp nodes of this same graph; both are
    // undone before the new one looks at them.
    m_topo_sorter->restore_opr_prop();
    m_seq_comp_node_opt->restore_comp_nodes();

    // the output spec's vars, then their extra dependencies
    const TypeInfo* shape_hint_type = graph_opr_functions().shape_hint_type;
    bool has_shape_hint = false;
    VarNodeArray dest;
    // dest[i] belongs to out_spec[i], and the callback code below relies on that. Extra
    // dependencies are therefore only appended behind these entries.
    for (auto& item : out_spec) {
        engine_assert(item.first && item.first->owner_graph() == this);
        dest.push_back(item.first);
    }
    {
        std::vector<VarNode*> pending;
        std::unordered_set<OperatorNodeBase*> walked;
        // Called for each operator the traversal reaches. Extra dependencies are put aside in
        // pending and not added at once, as the traversal is still running.
        auto on_opr = [&](OperatorNodeBase* opr) {
            if (opr->owner_graph() != this)
                engine_throw("owner graph changes in ExtraDependencyMerger; opr: %s{%s}",
                             opr->cname(), opr->dyn_typeinfo()->name);
            walked.insert(opr);
            if (shape_hint_type && opr->dyn_typeinfo() == shape_hint_type)
                has_shape_hint = true;
            for (VarNode* o : opr->output()) {
                auto it = m_extra_deps.find(o);
                if (it != m_extra_deps.end())
                    pending.insert(pending.end(), it->second.begin(), it->second.end());
            }
        };
        OprDepTraversal trav(nullptr, on_opr);
        size_t nr_spec = dest.size();
        for (size_t i = 0; i < nr_spec; ++i)
            trav.add(dest[i]);
        // Extra dependencies may bring their own: adding a var can put more into pending. The loop
        // ends because operators already walked are skipped.
        while (!pending.empty()) {
            VarNode* var = pending.back();
            pending.pop_back();
            if (walked.count(var->owner_opr()))
                continue;
            trav.add(var);
            // Output 0 stands for the whole operator, since the aim is just to have it run.
            dest.push_back(var->owner_opr()->output(0));
        }
    }
    engine_assert(!options().enable_sublinear_memory_opt, "!options().enable_sublinear_memory_opt");
    gopt::GraphOptimizer().add_passes_for_options(options().inference_opt, true).apply_inplace(dest);
    if (has_shape_hint) {
        if (m_parent_graph)
            engine_throw("can not use ShapeHint in subgraph");
        gopt::GraphOptimizer().add_pass<gopt::UnbuiltPass>("remove_shape_hint").apply_inplace(dest);
    }
    // Runs after the graph passes, since these may have replaced vars in dest.
    m_seq_comp_node_opt->optimize_comp_nodes(dest);
    engine_assert(!options().enable_memory_swap, "!options().enable_memory_swap");
    if (options().dynamic_graph_outputs) {
        using F = VarNode::Flag;
        // Vars that already opt out of static or system allocation need no change. The others are
        // moved to dynamic allocation, which contradicts a flag that forbids it.
        for (VarNode* var : dest) {
            if (var->contain_flag(F::NO_SYS_MEM_ALLOC | F::NO_SYS_STATIC_MEM_ALLOC))
                continue;
            if (var->contain_flag(F::DISALLOW_RT_FORCE_DYNAMIC_MEM_ALLOC))
                engine_throw("Can not force graph output dynamic alloc with "
                             "DISALLOW_RT_FORCE_DYNAMIC_MEM_ALLOC flag, var: %s",
                             dump_var_info(var).c_str());
            var->add_flag(F::NO_SYS_STATIC_MEM_ALLOC);
        }
        // Covers all of dest, including the vars skipped above. It happens before callbacks
        // replace entries of dest, so the flags land on the requested outputs themselves.
        for (VarNode* var : dest)
            var->add_flag(F::NO_MEM_RECLAIM);
    }

    // callbacks: one operator per (owner operator, comp node)
    std::map<std::pair<size_t, size_t>, std::pair<VarNodeArray, std::vector<std::vector<size_t>>>>
            groups;
    // The key holds only the address of the node's implementation, so the CompNode itself is kept
    // beside it.
    std::map<std::pair<size_t, size_t>, CompNode> group_cn;
    for (size_t i = 0; i < out_spec.size(); ++i) {
        if (!out_spec[i].second)
            continue;
        VarNode* var = dest[i];
        auto key = std::make_pair(var->owner_opr()->id(),
                                  reinterpret_cast<size_t>(var->comp_node().impl()));
        group_cn[key] = var->comp_node();
        auto& g = groups[key];
        // A var requested twice becomes one input with two callbacks: out_spec entries 0 and 3 on
        // the same var give the index list {0, 3}.
        auto it = std::find(g.first.begin(), g.first.end(), var);
        if (it == g.first.end()) {
            g.first.push_back(var);
            g.second.emplace_back();
            // Computed again, because push_back may have moved the elements.
            it = g.first.end() - 1;
        }
        g.second[it - g.first.begin()].push_back(i);
    }
    for (auto& kv : groups) {
        auto& vars = kv.second.first;
        OperatorNodeBase* opr =
                insert_opr(std::make_unique<OutputCallbackOpr>(this, vars, group_cn[kv.first]));
        auto& cb_opr = opr->cast_final_safe<OutputCallbackOpr>();
        // Cleared on the operator that insert_opr returned, so that the lists hold only the
        // callbacks of this compile.
        cb_opr.reset_callbacks();
        auto& lists = cb_opr.callbacks();
        for (size_t j = 0; j < vars.size(); ++j)
            for (size_t i : kv.second.second[j]) {
                engine_assert(out_spec[i].second && j < lists.size(), "cb && i < m_cb.size()");
                lists[j].push_back(out_spec[i].second);
                // The callback's output replaces the requested var as destination. The var is
                // still computed, being an input of the callback operator.
                dest[i] = cb_opr.output(0);
            }
    }

    auto extra_info = std::make_unique<CompSeqExtraInfo>();
    const auto& seq = m_topo_sorter->get_comp_seq(*extra_info, dest);
    // Counts per entry, not per var: when two requests ended at the same callback output, its
    // count rises by 2.
    for (VarNode* var : dest)
        ++extra_info->var2recvinfo[var].nr_direct_comp_req;

    std::shared_ptr<ComputingGraph> self = shared_from_this();
    auto comp_seq = std::make_unique<ComputingSequence>(self, std::move(extra_info));
    comp_seq->user_data().add(std::make_shared<OutputVarList>(
            OutputVarList{std::vector<VarNode*>(dest.begin(), dest.end())}));
    // The order of these calls matters: the operator order is needed by the setup, and
    // make_current must retire the old sequence before the new memory is planned.
    comp_seq->set_opr_seq(&seq);
    comp_seq->make_current();
    comp_seq->setup_memory_and_inference();
    // Optional: execute_impl allocates as well, so without this the allocation is merely put off
    // to the first execution.
    if (options().static_alloc_on_compile)
        m_var_node_mem_manager->allocate_static_memory();
    m_var_node_mem_manager->optimize_started(false);
    event().signal(CompSeqOrderDeterminedEvent{this, comp_seq.get()});

    uint8_t level = options().comp_node_seq_record_level;
    if (level < 2)
        return comp_seq;
    if (level != 2)
        engine_throw("invalid comp_node_seq_record_level: %u", static_cast<unsigned>(level));
    if (options().fake_next_exec || options().var_sanity_check_first_run)
        engine_throw("both fake_next_exec and var_sanity_check_first_run must be false when "
                     "comp_node_seq_record_level is 2");
    // The sequence built here is destroyed on return; only the recorded one reaches the caller.
    return comp_seq->build_recorded();
}

}  // namespace engine
