/*
 * Keeps the values a forward loop produces so that its gradient loop can read them back in reverse
 * order. Record operators in the forward body push values into a SavedVarRecord, which fills two
 * device buckets in turn while a worker thread moves full ones to host memory; ReplayOpr in the
 * gradient body pops them and has earlier blocks brought back. MutableStateSaver owns the records
 * and enables those the compiled gradient needs. For a run the order is setup_for_record, the
 * forward values, finish_forward, the pops, then on_grad_finish, which must come before the next
 * setup.
 */
#include "opr/loop_saver.h"

#include <cstring>

#include "engine/log.h"
#include "opr/internal/scaffold.h"

namespace engine {
namespace opr {

using static_infer::DepType;
using static_infer::SourceType;
using Flag = VarNode::Flag;

namespace {

struct CopyWorkerKey {};
// The address of the static is the key, so it cannot coincide with a key made elsewhere; the
// stored value plays no part.
const void* copy_worker_key() {
    static const char key = 0;
    return &key;
}

// Gives a record operator an output with no contents, just so it can be named in a compile
// request. The dtype is set by hand since no value is computed that would determine it.
VarNode* add_placeholder_output(OperatorNodeBase& opr) {
    VarNode* out = opr_add_output(opr, {});
    uint32_t f = Flag::ALLOW_EMPTY_SHAPE | Flag::VOLATILE_CONTENT;
    out->modify_flag(f, out->flag() | f);
    out->dtype(dnn::dtype::Float32());
    return out;
}

// Picks where host copies are queued: another stream of the same device if the device type has the
// flag, otherwise the compute node itself.
CompNode copy_comp_node_of(CompNode cn) {
    return CompNode::contain_flag(cn.device_type(), 8) ? cn.change_stream(-3) : cn;
}

}  // namespace

/* ---------------- LoopRecCopyWorker ---------------- */

LoopRecCopyWorker::~LoopRecCopyWorker() {
    std::unique_lock<std::mutex> lk(m_mtx);
    bool running = !m_should_stop;
    // stop() takes the same non-recursive mutex and joins a thread that needs it too, so the lock
    // must be released first.
    lk.unlock();
    if (running)
        stop();
    // Tasks still queued are dropped with their promises, so a future still held for one reports a
    // broken promise rather than blocking for good.
    m_tasks.clear();
}

// Workers are kept per comp node under this file's key, and the lambda supplies a new one; records
// on the same node thus share a thread.
std::shared_ptr<LoopRecCopyWorker> LoopRecCopyWorker::get(CompNode cn) {
    engine_assert_expr("node.valid()", cn.valid());
    auto obj = get_comp_node_object(cn, copy_worker_key(), [cn]() -> std::shared_ptr<void> {
        return std::make_shared<LoopRecCopyWorker>("looprec:" + cn.to_string());
    });
    return std::static_pointer_cast<LoopRecCopyWorker>(obj);
}

void LoopRecCopyWorker::add_user() {
    // Held across start() and the count change, so a second user cannot return before the thread
    // runs, and a start cannot interleave with a stop.
    std::lock_guard<std::mutex> lk(m_user_mtx);
    if (m_nr_users.load() == 0)
        start();
    m_nr_users.fetch_add(1);
}

void LoopRecCopyWorker::remove_user() {
    std::lock_guard<std::mutex> lk(m_user_mtx);
    size_t nr = m_nr_users.load();
    engine_assert(nr);
    // The last user stops and joins the thread before the count drops to zero. Calling this
    // without a matching add_user fails the assertion.
    if (nr == 1)
        stop();
    m_nr_users.fetch_sub(1);
}

bool LoopRecCopyWorker::running() const {
    std::lock_guard<std::mutex> lk(const_cast<std::mutex&>(m_mtx));
    return !m_should_stop;
}

void LoopRecCopyWorker::start() {
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        engine_assert_expr("m_should_stop && m_worker_threads.empty() && m_worker_tids.empty()",
                           m_should_stop && m_worker_threads.empty() && m_worker_tids.empty());
        m_should_stop = false;
    }
    m_worker_threads.emplace_back([this] { worker_loop(); });
    // Waits until the worker has registered its id. The lock is released between looks, because
    // the worker needs the same mutex to do so.
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(m_mtx);
            if (m_worker_tids.size() == 1)
                break;
        }
        std::this_thread::yield();
    }
}

void LoopRecCopyWorker::stop() {
    {
        // Setting the flag under the mutex keeps the worker from missing the wake-up between its
        // check and its wait.
        std::lock_guard<std::mutex> lk(m_mtx);
        m_should_stop = true;
    }
    m_cv.notify_all();
    // Joined without the mutex, as the worker must lock it to see the flag. A task in progress is
    // finished first, while tasks still queued stay unrun.
    for (auto& t : m_worker_threads)
        t.join();
    std::lock_guard<std::mutex> lk(m_mtx);
    m_worker_threads.clear();
    m_worker_tids.clear();
}

void LoopRecCopyWorker::worker_loop() {
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_worker_tids.push_back(std::this_thread::get_id());
    }
    for (;;) {
        std::unique_lock<std::mutex> lk(m_mtx);
        if (m_should_stop)
            return;
        if (m_tasks.empty()) {
            // Waits without a predicate; the loop checks the stop flag and the queue again after
            // each wake-up, so a spurious one is harmless.
            m_cv.wait(lk);
            continue;
        }
        auto task = std::move(m_tasks.front());
        m_tasks.pop_front();
        // Unlocked while the task runs so that add_task does not block. With a single worker
        // thread, tasks run one at a time in the order they were added.
        lk.unlock();
        try {
            task.first();
            task.second.set_value();
        } catch (...) {
            // An exception is stored for whoever holds the future, and wait_bucket rethrows it on
            // the calling thread; the worker goes on with the next task.
            task.second.set_exception(std::current_exception());
        }
    }
}

std::future<void> LoopRecCopyWorker::add_task(Task task) {
    std::promise<void> p;
    // The future must be taken before the promise moves into the queue. A task added while the
    // thread is stopped just waits there.
    std::future<void> f = p.get_future();
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_tasks.emplace_back(std::move(task), std::move(p));
    }
    m_cv.notify_all();
    return f;
}

/* ---------------- MutableStateSaver ---------------- */

MutableStateSaver::MutableStateSaver(Loop* owner) : m_owner(owner) {
    // The callback captures this saver, so the destructor clears it if the loop still has its
    // descriptor.
    owner->desc().saver_items = [this](ComputingGraph::OutputSpec& spec) {
        add_compile_items(spec);
    };
}

MutableStateSaver::~MutableStateSaver() {
    if (m_owner && m_owner->m_desc)
        m_owner->desc().saver_items = nullptr;
    // The order list holds raw pointers into m_entries, so it is emptied before their owners.
    m_entry_order.clear();
    m_entries.clear();
}

// A variable may be added once. One that is already an ALL output gets no entry, since its stacked
// rows can be read directly; any other gets a record and both kinds of record operator, of which
// add_compile_items later requests at most one.
void MutableStateSaver::add_var(VarNode* var) {
    bool ins = m_vars.insert(var).second;
    engine_assert_expr("ins.second", ins);
    auto& fwd = static_cast<LoopFwdDesc&>(m_owner->desc());
    if (fwd.all_spec_of(var))
        return;
    auto entry = std::make_unique<SaverEntry>();
    entry->var = var;
    entry->record = std::make_unique<SavedVarRecord>(this, entry.get());
    ComputingGraph* g = var->owner_graph();
    entry->record_value_out = insert_and_get_output0(
            std::make_unique<RecordValueOpr>(var, entry->record.get(), false));
    entry->record_shape_out = insert_and_get_output0(
            std::make_unique<RecordShapeOpr>(var, entry->record.get()));
    (void)g;
    // The raw pointer stays valid after the move below, because moving the unique_ptr does not
    // move the entry it owns.
    m_entry_order.push_back(entry.get());
    m_entries[var] = std::move(entry);
}

// Gives null for a variable that was not added, and also for one skipped by add_var because an ALL
// output covers it.
MutableStateSaver::SaverEntry* MutableStateSaver::entry(VarNode* var) {
    auto it = m_entries.find(var);
    return it == m_entries.end() ? nullptr : it->second.get();
}

void MutableStateSaver::disable() {
    m_enabled = false;
    for (SaverEntry* e : m_entry_order) {
        e->value_needed = e->shape_needed = false;
        e->record->set_enabled(false);
    }
}

void MutableStateSaver::add_compile_items(ComputingGraph::OutputSpec& spec) {
    for (SaverEntry* e : m_entry_order) {
        // Recording values also records the shape, since on_fwd_value calls update_shape, so the
        // shape operator is requested only when no value is needed.
        if (e->value_needed)
            spec.push_back({e->record_value_out, {}});
        else if (e->shape_needed)
            spec.push_back({e->record_shape_out, {}});
    }
}

// Works out from the compiled gradient which variables it really uses. A ReplayOpr in the
// execution sequence needs its values; one that shows up just as a static inference source needs
// its shape alone. The sequence must be scanned first, because the second pass skips entries
// already marked for values. A second call without disable() in between fails the assertion.
void MutableStateSaver::enable_for_grad(AsyncExecutable& g) {
    engine_assert(!m_enabled, "multiple loop grads currently not supported");
    m_enabled = true;
    g.iter_opr_seq([this](OperatorNodeBase* opr) {
        if (!opr->same_type<ReplayOpr>())
            return true;
        SavedVarRecord* rec = opr->cast_final_safe<ReplayOpr>().record();
        engine_assert_expr("rec->owner_saver() == this", rec->owner_saver() == this);
        rec->entry()->value_needed = true;
        rec->set_enabled(true);
        return true;
    });
    for (auto& dep : g.get_rt_static_source_deps()) {
        OperatorNodeBase* o = dep.first->owner_opr();
        if (!o->same_type<ReplayOpr>())
            continue;
        // Replay operators register only their shape with static inference, so no other kind of
        // dependency may appear here.
        engine_assert_expr("i.type == cg::static_infer::DepType::SHAPE",
                           dep.second == static_cast<int>(DepType::SHAPE));
        SavedVarRecord* rec = o->cast_final_safe<ReplayOpr>().record();
        engine_assert_expr("rec->owner_saver() == this", rec->owner_saver() == this);
        if (!rec->entry()->value_needed)
            rec->entry()->shape_needed = true;
    }
}

// Yields the variable that holds var's value for the current gradient iteration. If an ALL output
// has an owner variable, it is the row of that output chosen by the counter, and nothing is saved
// twice; otherwise a ReplayOpr pops it from the record.
VarNode* MutableStateSaver::replay(VarNode* var, LoopDescImpl& d) {
    auto& fwd = static_cast<LoopFwdDesc&>(m_owner->desc());
    if (LoopOutputSpec* s = fwd.all_spec_of(var)) {
        if (s->m_var_owner) {
            VarNode* all = d.add_input(s->m_var_owner, false);
            return make_row_of_var(all, d.get_counter_var());
        }
    }
    SaverEntry* e = entry(var);
    engine_assert(e);
    VarNode* counter = d.get_counter_var();
    return insert_and_get_output0(
            std::make_unique<ReplayOpr>(counter, e->record.get(), OprPlacementConfig()));
}

void MutableStateSaver::on_grad_finish() {
    engine_assert(m_enabled);
    // Goes over disabled records too, because one used for its shape alone must also forget that
    // shape before the next run.
    for (SaverEntry* e : m_entry_order)
        e->record->on_grad_finish();
}

void MutableStateSaver::setup_for_record(int32_t swap_interval) {
    for (SaverEntry* e : m_entry_order) {
        // A shape left over means the previous gradient run was not closed, and its saved state
        // would mix with the new one.
        engine_assert_expr("!m_var_shape.ndim", !e->record->var_shape().ndim,
                           "on_grad_finish() not called");
        e->record->setup_for_record(swap_interval);
    }
}

void MutableStateSaver::finish_forward() {
    for (SaverEntry* e : m_entry_order)
        if (e->record->enabled())
            e->record->finish_forward();
}

void MutableStateSaver::warn_copy_not_finished(const std::string& pos) {
    // One warning per saver, however many records or iterations are late.
    if (m_warned)
        return;
    m_warned = true;
    engine_log_warn("Loop %s: %s: copy not finished when new value becomes available; consider "
                    "increase swap_interval (cur setting: %d); this warning would be presented "
                    "only once",
                    m_owner->cname(), pos.c_str(), m_swap_interval);
}

/* ---------------- SavedVarRecord ---------------- */

SavedVarRecord::SavedVarRecord(MutableStateSaver* saver, MutableStateSaver::SaverEntry* entry)
        : m_owner_saver(saver), m_entry(entry) {
    m_comp_node = entry->var->comp_node();
    // If the variable has no comp node yet, that of the loop's counter provider is used, as
    // buffers and events need a valid one.
    if (!m_comp_node.valid())
        m_comp_node = saver->owner()->desc().counter_provider()->comp_node();
    m_copy_comp_node = copy_comp_node_of(m_comp_node);
    // Being counted as a user keeps the worker thread running for as long as this record lives.
    m_worker = LoopRecCopyWorker::get(m_comp_node);
    m_worker->add_user();
}

SavedVarRecord::~SavedVarRecord() {
    // queued tasks name the buckets: they must end first
    for (auto& b : m_buckets)
        if (b.copy_task_need_wait && b.copy_task.valid()) {
            try {
                b.copy_task.wait();
            } catch (...) {
            }
        }
    // Must follow the waits above: the last user stops the thread, which would leave queued copies
    // unrun and their futures pending.
    m_worker->remove_user();
}

size_t SavedVarRecord::nr_saved_buckets() {
    // The worker writes into this container during downloads, so even reading its size takes the
    // lock.
    std::lock_guard<std::mutex> lk(m_saved_mtx);
    return m_saved_buckets.size();
}

void SavedVarRecord::setup_for_record(int32_t swap_interval) {
    m_swap_interval = swap_interval;
}

void SavedVarRecord::finish_forward() {
    size_t n = nr_saved_buckets();
    // The newest saved bucket is still intact on the device when the forward loop ends, so its
    // host block need not be loaded. Seven values at interval 2 save rows 0-1, 2-3 and 4-5; the
    // buckets still hold 4-5 and 6, so 2 of the 3 blocks remain to be brought back.
    m_saved_buckets_pop_remain = n ? n - 1 : 0;
}

void SavedVarRecord::update_shape(const dnn::TensorShape& shape) {
    // Zero dimensions means no shape yet. The first value of a run sets it, and later iterations
    // must match because a bucket's rows share one layout.
    if (!m_var_shape.ndim)
        m_var_shape = shape;
    else
        engine_assert_expr("m_var_shape.eq_shape(shape)", m_var_shape.eq_shape(shape));
}

void SavedVarRecord::wait_bucket(Bucket& b) {
    if (b.copy_task_need_wait) {
        // get() rethrows a failure from the worker and leaves the future invalid, so the flag is
        // cleared to prevent a second get. With nothing pending, only the check below is done.
        b.copy_task.get();
        b.copy_task_need_wait = false;
    }
    engine_assert_expr("!copy_task_running", !b.copy_task_running.load());
}

// Makes a bucket of m_swap_interval rows, so interval 5 and value shape {3, 4} give {5, 3, 4}. The
// shape must have been set by update_shape before this.
void SavedVarRecord::alloc_bucket(Bucket& b) {
    dnn::TensorShape shape = m_var_shape;
    engine_assert_expr("shape.ndim + 1 < TensorShape::MAX_NDIM",
                       shape.ndim + 1 < dnn::TensorShape::MAX_NDIM, "tensor shape ndim too large");
    dnn::TensorShape full;
    full.ndim = shape.ndim + 1;
    full[0] = static_cast<size_t>(m_swap_interval);
    for (size_t i = 0; i < shape.ndim; ++i)
        full[i + 1] = shape[i];
    dnn::DType dt = m_entry->var->dtype();
    b.buf = DeviceTensor(m_comp_node, full, dt);
    b.buf.raw_ptr();
    // A second handle on the same memory, but tied to the copy node, so transfers are queued there
    // instead of among the compute kernels. The assertion below confirms that both name one
    // address.
    b.buf_on_copy_stream.reset(b.buf.storage(), b.buf.layout());
    b.buf_on_copy_stream.comp_node(m_copy_comp_node);
    engine_assert_expr("buf_on_copy_stream.raw_ptr() == buf.raw_ptr()",
                       b.buf_on_copy_stream.raw_ptr() == b.buf.raw_ptr());
    // on_grad_finish drops the device buffers but keeps this one, so it is reused as long as the
    // shape stays the same.
    if (b.buf_host.empty() || !b.buf_host.shape().eq_shape(full))
        b.buf_host = HostTensor(m_copy_comp_node, full, dt);
    // Events are made once per bucket. comp2copy is recorded on the compute node for the copy node
    // to wait on, and hd the other way round; two groups let a new upload be set up while the
    // previous one is still in flight.
    if (!b.ev_grp[0].comp2copy) {
        for (auto& g : b.ev_grp) {
            g.comp2copy = m_comp_node.create_event(0);
            g.hd = m_copy_comp_node.create_event(0);
        }
    }
    engine_assert_expr("ev_grp[0].comp2copy->comp_node() == comp_node",
                       b.ev_grp[0].comp2copy->comp_node() == m_comp_node);
    engine_assert_expr("ev_grp[0].hd->comp_node() == cn_copy",
                       b.ev_grp[0].hd->comp_node() == m_copy_comp_node);
}

// Runs on the worker thread and moves a full bucket to its own host block.
void SavedVarRecord::download(Bucket& b, size_t slot, size_t size) {
    std::unique_ptr<uint8_t[]> block(new uint8_t[size]);
    uint8_t* dst = block.get();
    {
        std::lock_guard<std::mutex> lk(m_saved_mtx);
        // The slot was reserved by on_fwd_value, which may be appending another at this moment,
        // hence the lock. dst stays valid after the move and can be filled unlocked, because the
        // heap block itself does not move.
        m_saved_buckets.at(slot) = std::move(block);
    }
    auto& g = b.ev_grp[b.ev_grp_cur];
    // The copy may start only after the compute node has written the bucket's last row, which is
    // when this event was recorded.
    g.comp2copy->device_wait(m_copy_comp_node);
    b.buf_host.copy_from_fixlayout(b.buf_on_copy_stream);
    g.hd->record();
    // The device copy is asynchronous; without this wait memcpy could read buf_host before the
    // data has arrived.
    g.hd->host_wait();
    std::memcpy(dst, b.buf_host.raw_ptr(), size);
    // Cleared as the last step, since wait_bucket checks it once the task's future is ready.
    bool p = b.copy_task_running.exchange(false);
    engine_assert(p);
}

void SavedVarRecord::upload(Bucket& b, int32_t e) {
    engine_assert_expr("ev_grp_idx == dest.ev_grp_cur", e == b.ev_grp_cur);
    // An earlier upload may still be reading buf_host. It used the other event group, so that
    // group's event is awaited before memcpy overwrites the buffer.
    if (b.h2d_pending)
        b.ev_grp[1 - e].hd->host_wait();
    std::memcpy(b.buf_host.raw_ptr(), b.host_block.get(), b.buf_host.layout().span().dist_byte());
    b.host_block.reset();
    // Holds the transfer back until compute work queued before the pop, which may still read the
    // old rows, is done.
    b.ev_grp[e].comp2copy->device_wait(m_copy_comp_node);
    b.buf_on_copy_stream.copy_from_fixlayout(b.buf_host);
    // Not waited for here: the task ends while the transfer may still run, and pop_value makes the
    // compute node wait for this event.
    b.ev_grp[e].hd->record();
    b.h2d_pending = true;
    bool p = b.copy_task_running.exchange(false);
    engine_assert(p);
}

void SavedVarRecord::on_fwd_value(const DeviceTensor& value) {
    // Done before the enabled check, so the shape is known and checked even if values are not
    // being kept.
    update_shape(value.shape());
    if (!m_enabled)
        return;
    engine_assert(m_swap_interval > 0, "setup_for_record() not called");
    // A full bucket is handed over only when a further value arrives. With interval 2, four values
    // save the first bucket alone, and the second stays on the device for the first pops.
    if (m_idx == m_swap_interval) {
        Bucket& src = m_buckets[m_cur];
        engine_assert_expr("!src.copy_task_need_wait", !src.copy_task_need_wait);
        bool p = src.copy_task_running.exchange(true);
        engine_assert(!p);
        size_t size = src.buf_host.layout().span().dist_byte();
        engine_assert(size);
        size_t k;
        {
            std::lock_guard<std::mutex> lk(m_saved_mtx);
            // The slot is appended here rather than on the worker, so blocks are indexed in the
            // order their buckets were filled.
            m_saved_buckets.emplace_back();
            k = m_saved_buckets.size() - 1;
        }
        Bucket* bp = &src;
        src.copy_task = m_worker->add_task([this, bp, k, size] { download(*bp, k, size); });
        src.copy_task_need_wait = true;
        m_idx = 0;
        m_cur = 1 - m_cur;
    }
    Bucket& dest = m_buckets[m_cur];
    // Before the first row is written, the bucket's earlier download must be over, or new rows
    // would replace data still being copied out. Having to wait means the copies are slower than
    // the loop, hence the warning.
    if (m_idx == 0) {
        if (dest.copy_task_running.load())
            m_owner_saver->warn_copy_not_finished(ssprintf("fwd at %d", m_elem_unpop));
        else if (dest.buf.empty())
            alloc_bucket(dest);
        wait_bucket(dest);
        if (dest.buf.empty())
            alloc_bucket(dest);
    }
    engine_assert_expr("bucket.buf.comp_node() == comp_node",
                       dest.buf.comp_node().valid() && dest.buf.comp_node() == m_comp_node);
    DeviceTensor row = dest.buf.batch_view(m_idx);
    engine_assert_expr("layout.ndim && layout.dtype.valid()",
                       row.layout().ndim && row.layout().dtype.valid());
    row.copy_from_fixlayout(value);
    ++m_idx;
    // Recorded right after the last row's copy is queued; download waits on this event.
    if (m_idx == m_swap_interval)
        dest.ev_grp[dest.ev_grp_cur].comp2copy->record();
    ++m_elem_unpop;
}

// Walks back through what on_fwd_value stored, newest first. For seven values at interval 2, value
// 6 comes from the current bucket. The next call finds it drained, starts loading values 2-3 into
// it, switches to the other bucket and returns 5, then 4; the call after that loads 0-1 and
// switches back to read 3.
DeviceTensor SavedVarRecord::pop_value() {
    engine_assert(m_elem_unpop > 0);
    --m_idx;
    if (m_idx < 0) {
        Bucket& dest = m_buckets[m_cur];
        // The current bucket is drained, so the count left, this value included, is a multiple of
        // the interval. At just one interval the rest is already in the other bucket and no block
        // may be left to load.
        if (m_elem_unpop < 2 * m_swap_interval) {
            engine_assert(!m_saved_buckets_pop_remain);
        } else {
            // Set for the bucket the first switch lands on: its forward download may still be
            // reading the memory that is about to be overwritten.
            if (dest.wait_before_reuse) {
                wait_bucket(dest);
                dest.wait_before_reuse = false;
            }
            engine_assert_expr("!dest.copy_task_need_wait", !dest.copy_task_need_wait);
            bool p = dest.copy_task_running.exchange(true);
            engine_assert(!p);
            engine_assert(m_saved_buckets_pop_remain);
            --m_saved_buckets_pop_remain;
            {
                std::lock_guard<std::mutex> lk(m_saved_mtx);
                dest.host_block = std::move(m_saved_buckets.at(m_saved_buckets_pop_remain));
            }
            engine_assert_expr(
                    "!dest.buf_host.empty() && dest.buf_host.layout().eq_layout(dest.buf.layout()) "
                    "&& dest.buf_host.layout().eq_layout( dest.buf_on_copy_stream.layout())",
                    !dest.buf_host.empty() && dest.buf_host.layout().eq_layout(dest.buf.layout()) &&
                            dest.buf_host.layout().eq_layout(dest.buf_on_copy_stream.layout()));
            // Changing groups leaves the previous upload's event untouched, so the new task can
            // still wait on it. The group index is passed to the task by value.
            dest.ev_grp_cur = 1 - dest.ev_grp_cur;
            dest.ev_grp[dest.ev_grp_cur].comp2copy->record();
            Bucket* bp = &dest;
            int32_t e = dest.ev_grp_cur;
            dest.copy_task = m_worker->add_task([this, bp, e] { upload(*bp, e); });
            dest.copy_task_need_wait = true;
        }
        m_idx = m_swap_interval - 1;
        m_cur = 1 - m_cur;
        Bucket& nb = m_buckets[m_cur];
        // The first switch reaches a bucket left on the device by the forward loop, so there is no
        // upload to wait for, only a possible download to remember.
        if (m_first_pop) {
            nb.wait_before_reuse = true;
            m_first_pop = false;
        } else {
            if (nb.copy_task_running.load())
                m_owner_saver->warn_copy_not_finished(
                        ssprintf("grad at %d remaining", m_elem_unpop));
            // The task records hd, so it must have ended before the compute node is told to wait
            // on that event; the event then covers the transfer itself.
            wait_bucket(nb);
            engine_assert(nb.buf.comp_node().valid());
            nb.ev_grp[nb.ev_grp_cur].hd->device_wait(m_comp_node);
        }
    }
    --m_elem_unpop;
    // The result is a view into the bucket, not a copy, and its contents last only until that
    // bucket is loaded again.
    return m_buckets[m_cur].buf.batch_view(m_idx);
}

void SavedVarRecord::on_grad_finish() {
    // Each recorded value must have been popped. A disabled record passes, as it counted none, and
    // still has its shape cleared below.
    engine_assert(!m_saved_buckets_pop_remain && !m_elem_unpop, "grad opr not executed");
    m_var_shape = dnn::TensorShape();
    if (!m_enabled)
        return;
    m_cur = m_idx = 0;
    m_first_pop = true;
    for (auto& b : m_buckets) {
        wait_bucket(b);
        b.wait_before_reuse = false;
        b.h2d_pending = false;
        engine_assert_expr("!i.copy_task_running.load() && !i.copy_task_need_wait",
                           !b.copy_task_running.load() && !b.copy_task_need_wait);
        // Gives the device memory back between runs; the host buffer and the events stay for the
        // next one.
        b.buf = DeviceTensor();
        b.buf_on_copy_stream = DeviceTensor();
    }
    {
        std::lock_guard<std::mutex> lk(m_saved_mtx);
        m_saved_buckets.clear();
    }
    // Zero makes the next on_fwd_value fail its assertion unless setup_for_record is called first.
    m_swap_interval = 0;
}

/* ---------------- record and replay operators ---------------- */

RecordValueOpr::RecordValueOpr(VarNode* var, SavedVarRecord* rec, bool shape_only)
        : SingleCNOperatorNodeBase(var->owner_graph(), OprPlacementConfig(), "record_val"),
          m_rec(rec),
          m_shape_only(shape_only) {
    add_input({var});
    add_placeholder_output(*this);
    // Keyed by its own address, so the graph cannot merge two record operators on one variable
    // that feed different records.
    add_dedup_key<PODHash<const void*>>(static_cast<const void*>(this));
}

void RecordValueOpr::init_output_static_infer_desc() {
    owner_graph()->static_infer_manager().register_shape_infer(
            output(0), static_infer::ShapeInferDesc::make_const({}));
}

void RecordValueOpr::build_node_prop(NodeProp& prop) {
    SingleCNOperatorNodeBase::build_node_prop(prop);
}

void RecordValueOpr::scn_do_execute() {
    const DeviceTensor& v = input(0)->dev_tensor();
    // on_fwd_value also takes the shape, so both branches leave it recorded.
    if (m_shape_only)
        m_rec->update_shape(v.shape());
    else
        m_rec->on_fwd_value(v);
}

RecordShapeOpr::RecordShapeOpr(VarNode* var, SavedVarRecord* rec)
        : SingleCNOperatorNodeBase(var->owner_graph(), OprPlacementConfig(), "record_val"),
          m_rec(rec) {
    add_input({var});
    add_placeholder_output(*this);
    add_dedup_key<PODHash<const void*>>(static_cast<const void*>(this));
}

void RecordShapeOpr::init_output_static_infer_desc() {
    owner_graph()->static_infer_manager().register_shape_infer(
            output(0), static_infer::ShapeInferDesc::make_const({}));
}

void RecordShapeOpr::build_node_prop(NodeProp& prop) {
    SingleCNOperatorNodeBase::build_node_prop(prop);
    // Asks for the input's shape alone, so this operator by itself does not require the value to
    // be computed.
    prop.reset_dep_type({input(0)}, {static_cast<uint32_t>(NodeProp::DepType::SHAPE)});
}

void RecordShapeOpr::scn_do_execute() {
    m_rec->update_shape(input(0)->shape());
}

ReplayOpr::ReplayOpr(VarNode* counter, SavedVarRecord* rec, const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(counter->owner_graph(), config,
                                   ssprintf("replay(%s)", rec->entry()->var->cname())),
          m_rec(rec) {
    add_input({counter});
    VarNode* out = opr_add_output(*this, {});
    out->dtype(rec->entry()->var->dtype());
    // Keyed by the record, so equal replays with the same counter can be merged. That matters
    // because each execution pops a value, and two operators on one record would take turns
    // consuming it.
    add_dedup_key<PODHash<const void*>>(static_cast<const void*>(rec));
}

void ReplayOpr::init_output_static_infer_desc() {
    SavedVarRecord* rec = m_rec;
    owner_graph()->static_infer_manager().register_shape_infer(
            output(0), {SourceType::MUTABLE_SRC,
                        {},
                        [rec](dnn::TensorShape& dest, const static_infer::InferInput&) {
                            // The shape is unknown until the forward loop has recorded one, and
                            // unknown again after on_grad_finish. Being a mutable source, it is
                            // asked for anew instead of being fixed at compile time.
                            if (!rec->var_shape().ndim)
                                return false;
                            dest = rec->var_shape();
                            return true;
                        }});
}

void ReplayOpr::build_node_prop(NodeProp& prop) {
    SingleCNOperatorNodeBase::build_node_prop(prop);
    prop.reset_dep_type({input(0)}, {NodeProp::DepType::HOST_VALUE |
                                     NodeProp::DepType::OUTPUT_SHAPE_VALUE});
}

int32_t ReplayOpr::get_counter() {
    const DeviceTensor& iv = owner_graph()->static_infer_manager().infer_value(input(0));
    engine_assert_expr("iv.shape().is_scalar()", iv.layout().ndim == 1 && iv.shape()[0] == 1);
    return iv.ptr<int32_t>()[0];
}

// The value is popped while memory is planned, because the output is placed directly on the
// bucket's row. The address changes between iterations, so planning has to be dynamic and must
// happen once per iteration.
void ReplayOpr::plan_output_memory(bool dynamic) {
    engine_assert(dynamic);
    m_prev_idx = get_counter();
    DeviceTensor row = m_rec->pop_value();
    output(0)->plan_memory(&row);
    m_expected_dev_ptr = row.raw_ptr();
    // The row belongs to a bucket that later pops refill, so the output must not be marked as
    // memory to be held through the run.
    engine_assert(!output(0)->contain_flag(VarNode::Flag::NO_MEM_RECLAIM));
}

void ReplayOpr::scn_do_execute() {
    // Nothing is computed here. The checks confirm that execution belongs to the iteration whose
    // value was popped and that the output still sits on that row.
    engine_assert(m_prev_idx == get_counter());
    engine_assert(m_expected_dev_ptr == output(0)->dev_tensor().raw_ptr());
}

}  // namespace opr
}  // namespace engine
