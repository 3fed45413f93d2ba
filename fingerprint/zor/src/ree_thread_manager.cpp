/*
 * Runs one task at a time on a dedicated thread, with idle work in between. Two semaphores with a
 * maximum of 1 drive it: AVAILABLE_Q holds the token that gives the right to queue, and TASK_Q
 * tells the thread that something is queued. A submitter takes the token, fills the shared task
 * slots and posts TASK_Q; the thread runs the task and then posts the token back. When the token
 * is out, a submitter first asks the running task to cancel and then waits. The operation lock is
 * the same token held by a caller, while trylock_operation uses a semaphore of its own.
 */
#include "ree_thread_manager.h"

#include <atomic>
#include <mutex>
#include <new>

#include "ree_io_control.h"
#include "ree_platform_android.h"

namespace {

constexpr char kTag[] = "REE_THREAD";
// Indexed by the wait value, in the order of queue_wait_time_str: no limit, no wait, 500 ms.
constexpr int32_t kWaitMs[3] = {-1, 0, 500};
// One second, in the microseconds that REE_GET_TIME returns.
constexpr uint64_t kInlineWaitUs = 1000000;

// Process-wide manager state. The semaphores order the task hand-over; the
// atomics cover what a submitter and the task thread read at the same time.
struct State {
    std::atomic<ree_semaphore_t> available_q{nullptr};
    std::atomic<ree_semaphore_t> task_q{nullptr};
    // Created by the first trylock_operation, not by thread_manager_init.
    std::atomic<ree_semaphore_t> op_sem{nullptr};
    // There is a single slot for kind, function and agent; holding the token is what keeps a
    // second submitter from overwriting them.
    std::atomic<uint32_t> pending_kind{TASK_EMPTY};
    std::atomic<ree_task_fn> task_fn{nullptr};
    std::atomic<ree_task_fn> idle_fn{nullptr};
    std::atomic<void*> agent{nullptr};
    std::atomic<ree_cancel_fn> cancel_fn{nullptr};
    // Read only to choose log lines; the token does the actual locking.
    std::atomic<bool> in_operation{false};
    // Zero means that no inline command is awaited; any other value holds back idle work.
    std::atomic<uint64_t> inline_start{0};
    std::mutex cancel_mutex;
    uint32_t cancel_waiters = 0;  // under cancel_mutex
    // Plain handles without a lock, so calls that start or stop these threads must not overlap.
    ree_thread_t task_thread = 0;
    ree_thread_t monitor_thread = 0;
};

State g;

const char* name_of(const char* const* names, uint32_t count, uint32_t v) { return v < count ? names[v] : "?"; }

// Only selects the log text in take_token.
enum class Caller { Normal, OperationLock };

// Takes the token, cancelling a running task when needed.
bool take_token(Caller caller) {
    // Must not be reached from inside a task: the task loop returns the token only after the task
    // function does, so the wait below would never end.
    uint32_t r = queue_pop(AVAILABLE_Q, WAIT_IMMEDIATELY);
    if (r == POP_TIMEOUT) {
        REE_LOG(3, kTag, "+++ POP_TIMEOUT");
        ree_cancel_fn cancel = g.cancel_fn.load();
        // With nothing to cancel by, a busy token is reported as failure at once instead of being
        // waited for.
        if (!cancel) {
            if (caller == Caller::OperationLock) {
                REE_LOG(6, kTag, "g_pfcancel_lpAddress is NULL ,cannot be used to cancel, break");
            } else {
                REE_LOG(6, kTag, "g_pfcancel_lpAddress is NULL, cannot be used to cancel, break");
            }
            return false;
        }
        void* agent = g.agent.load();
        // The cancel state stays on while any caller waits for the token:
        // a task that another caller queues meanwhile ends at once instead of
        // keeping the waiting ones out. The first in sets it, the last out
        // clears it.
        {
            std::lock_guard<std::mutex> lock(g.cancel_mutex);
            // Called under the mutex, so setting and clearing cannot swap order between callers.
            // The cancel function must not come back into take_token, because the mutex is not
            // recursive.
            if (g.cancel_waiters++ == 0) cancel(agent, 1);
        }
        REE_LOG(3, kTag, "+++ queue_pop(AVAILABLE_Q, WAIT_FOREVER) ");
        // Has no time limit: it relies on the running task noticing the cancel state and
        // returning.
        r = queue_pop(AVAILABLE_Q, WAIT_FOREVER);
        REE_LOG(3, kTag, "+++ queue_pop(AVAILABLE_Q, WAIT_FOREVER) ok");
        {
            std::lock_guard<std::mutex> lock(g.cancel_mutex);
            // The caller already owns the token but has not queued anything yet, so once the last
            // waiter clears the state, its own task starts uncancelled.
            if (--g.cancel_waiters == 0) cancel(agent, 0);
        }
    }
    if (r != POP_OK) {
        REE_LOG(6, kTag, "Wait available return %u", r);
        return false;
    }
    REE_LOG(3, kTag, "+++ POP_OK");
    return true;
}

// Set on the task thread only: what it sends belongs to a task.
thread_local bool t_task_thread = false;

void* task_thread_main(void*) {
    t_task_thread = true;
    REE_LOG(4, kTag, "enter");
    // Lets idle work run once per quiet period. After it has run, the thread waits without limit,
    // and any other kind of pass resets the flag.
    bool idle_ran = false;
    zor_ec last = ZOR_OK;
    for (;;) {
        REE_LOG(3, kTag, "NEW LOOP");
        uint32_t wait = idle_ran ? WAIT_FOREVER : WAIT_IDLE;
        REE_LOG(3, kTag, "+++ queue_pop(TASK_Q, %s) ", queue_wait_time_str[wait]);
        uint32_t r = queue_pop(TASK_Q, wait);
        uint32_t kind;
        if (r == POP_OK) {
            kind = g.pending_kind.load();
        } else if (r == POP_TIMEOUT) {
            REE_LOG(3, kTag, "+++ POP_TIMEOUT");
            uint64_t start = g.inline_start.load();
            // An inline command holds idle work back for at most about a second. The check happens
            // on 500 ms timeouts, so the hold ends at the first timeout at or after 1000000 us,
            // and idle work can run in that same pass. A start later than now wraps the unsigned
            // difference and counts as expired.
            if (start && REE_GET_TIME() - start >= kInlineWaitUs) {
                REE_LOG(4, kTag, "Wait inline command timeout");
                g.inline_start.store(0);
            }
            // Idle work needs the token like any task, so that no submitter changes the shared
            // slots meanwhile. If an operation lock has the token, the thread stays in the wait
            // below until thread_unlock_operation queues TASK_EMPTY.
            if (queue_pop(AVAILABLE_Q, WAIT_IMMEDIATELY) == POP_OK) {
                kind = TASK_IDLE;
            } else {
                // A submitter holds the token and is about to queue.
                queue_pop(TASK_Q, WAIT_FOREVER);
                kind = g.pending_kind.load();
            }
        } else {
            REE_LOG(6, kTag, "Wait available return %u", r);
            kind = TASK_EMPTY;
        }
        REE_LOG(3, kTag, "going to do task = %d", static_cast<int>(kind));
        if (kind != TASK_IDLE) idle_ran = false;

        bool leave = false;
        switch (kind) {
            case TASK_EMPTY:
                REE_LOG(3, kTag, "=== TASK_EMPTY");
                break;
            case TASK_IDLE:
                // While an inline command is awaited, the pass does nothing and idle_ran stays
                // false, so the next timeout tries again.
                if (!g.inline_start.load()) {
                    REE_LOG(3, kTag, "=== TASK_IDLE start");
                    if (ree_task_fn idle = g.idle_fn.load()) last = idle(g.agent.load());
                    REE_LOG(3, kTag, "=== TASK_IDLE end");
                    idle_ran = true;
                }
                break;
            case TASK_PROCESS: {
                ree_task_fn fn = g.task_fn.load();
                if (!fn) {
                    REE_LOG(6, kTag, "process cannot be excuted, pflpAddress=NULL");
                    leave = true;
                    break;
                }
                REE_LOG(3, kTag, "=== TASK_PROCESS start");
                last = fn(g.agent.load());
                REE_LOG(3, kTag, "=== TASK_PROCESS end, zor_ec = 0x%02X", last);
                break;
            }
            case TASK_CANCEL:
                REE_LOG(3, kTag, "=== TASK_CANCEL");
                break;
            case TASK_EXIT:
                REE_LOG(3, kTag, "=== TASK_EXIT");
                leave = true;
                break;
            default:
                REE_LOG(6, kTag, "none excutable");
                break;
        }
        // On exit the token is kept, so no submitter can queue work between the end of this thread
        // and the release of the queues.
        if (leave) break;
        REE_LOG(3, kTag, "task excuted");
        // Returns whichever token this pass was run under: the submitter's, the operation lock's
        // or the one taken for idle work.
        queue_add(AVAILABLE_Q, TASK_EMPTY);
        REE_LOG(3, kTag, "task excuted , clear");
    }
    REE_LOG(4, kTag, "end, zor_ec = 0x%02X", last);
    return nullptr;
}

// Each pointer is taken out of the shared state before its semaphore is freed. Null entries are
// accepted, which covers a half-finished init and an op_sem that was never created. No thread may
// still be waiting on them.
void release_queues() {
    REE_LOG(3, kTag, "*** queue_deinit enter");
    ree_semaphore_t s = g.available_q.exchange(nullptr);
    ree_semaphore_release(&s);
    s = g.task_q.exchange(nullptr);
    ree_semaphore_release(&s);
    s = g.op_sem.exchange(nullptr);
    ree_semaphore_release(&s);
}

}  // namespace

// Only marks that init succeeded; the real state is in g, so a second manager must not be created
// while one is live.
struct ree_thread_manager {
    int unused;
};

// These tables are indexed by the numeric values of the constants, so their order must follow
// them.
const char* const task_str[5] = {"TASK_EMPTY", "TASK_IDLE", "TASK_PROCESS", "TASK_CANCEL", "TASK_EXIT"};
const char* const queue_task_type_str[2] = {"AVAILABLE_Q", "TASK_Q"};
const char* const queue_wait_time_str[3] = {"WAIT_FOREVER", "WAIT_IMMEDIATELY", "WAIT_IDLE"};
const char* const queue_pop_result_str[4] = {"POP_OK", "POP_FAILED", "POP_TIMEOUT", "POP_ABANDONED"};

// Takes one count from the chosen semaphore. POP_TIMEOUT covers both an expired wait and an
// immediate try that found nothing; other wait errors become POP_ABANDONED.
extern "C" uint32_t queue_pop(uint32_t type, uint32_t wait) {
    const char* tname = name_of(queue_task_type_str, 2, type);
    const char* wname = name_of(queue_wait_time_str, 3, wait);
    REE_LOG(3, kTag, "*** queue_pop(%s, %s) enter", tname, wname);
    if (type > TASK_Q) {
        REE_LOG(6, kTag, "*** queue_pop(%s, %s) the type is wrong", tname, wname);
        return POP_FAILED;
    }
    // An unknown wait value is logged and then treated as an immediate try.
    int32_t ms = 0;
    if (wait > WAIT_IDLE) {
        REE_LOG(6, kTag, "*** queue_pop(%s, %s) the wait_type is wrong", tname, wname);
    } else {
        ms = kWaitMs[wait];
    }
    ree_semaphore_t s = type == AVAILABLE_Q ? g.available_q.load() : g.task_q.load();
    zor_ec ec = ree_semaphore_wait(s, ms);
    uint32_t result = POP_ABANDONED;
    if (ec == ZOR_OK) {
        result = POP_OK;
    } else if (ec == ZOR_FAILED) {
        result = POP_TIMEOUT;
    } else {
        REE_LOG(6, kTag, "failed to wait type %d, thread_result = %u", static_cast<int>(type), ec);
    }
    REE_LOG(3, kTag, "*** queue_pop() result = %s", queue_pop_result_str[result]);
    return result;
}

extern "C" void queue_add(uint32_t type, uint32_t kind) {
    const char* tname = name_of(queue_task_type_str, 2, type);
    const char* kname = name_of(task_str, 5, kind);
    REE_LOG(3, kTag, "*** queue_add(%s, %s) enter", tname, kname);
    if (type == AVAILABLE_Q) {
        ree_semaphore_post(g.available_q.load());
    } else if (type == TASK_Q) {
        // Stored before the post, because the post may wake the task thread at once and it would
        // otherwise read the previous kind. For AVAILABLE_Q the kind is only logged.
        g.pending_kind.store(kind);
        ree_semaphore_post(g.task_q.load());
    }
    REE_LOG(3, kTag, "*** queue_add(%s, %s) end", tname, kname);
}

extern "C" zor_ec thread_manager_init(ree_thread_manager_t** handle) {
    if (!handle || *handle) return ZOR_INVALID_ARG;
    auto* h = new (std::nothrow) ree_thread_manager{0};
    if (!h) return ZOR_NO_MEMORY;
    REE_LOG(3, kTag, "*** queue_init enter");
    ree_semaphore_t a = nullptr, t = nullptr;
    // The token starts out free, while TASK_Q starts empty so that the thread finds nothing to
    // run.
    zor_ec r = ree_semaphore_create(&a, 1, 1);
    REE_LOG(4, kTag, "zor_semaphore_create AVAILABLE_Q result = %d", r);
    r = ree_semaphore_create(&t, 0, 1);
    REE_LOG(4, kTag, "zor_semaphore_create TASK_Q result = %d", r);
    // Everything the thread reads must be in place before it is created. The idle function, agent
    // and cancel function are left alone, so they may be set before init.
    g.available_q.store(a);
    g.task_q.store(t);
    g.pending_kind.store(TASK_EMPTY);
    g.task_fn.store(nullptr);
    g.in_operation.store(false);
    g.inline_start.store(0);
    r = ZOR_CREATE_FAILED;
    if (a && t) r = ree_thread_create(&g.task_thread, task_thread_main, nullptr);
    if (r != ZOR_OK) {
        REE_LOG(6, kTag, "ree_thread_create failed return = %d", r);
        release_queues();
        delete h;
        return ZOR_FAILED;
    }
    *handle = h;
    return ZOR_OK;
}

// Must not run on the task thread, which it joins. The order matters: get the token, queue the
// exit, join both threads, and only then free the semaphores they use.
extern "C" void thread_manager_uninitialize(ree_thread_manager_t* handle) {
    if (!handle) return;
    REE_LOG(4, kTag, "enter");
    if (!take_token(Caller::Normal)) {
        // Without the token the task thread would never see the exit and the
        // join would hang: wait for the running task to give it back.
        queue_pop(AVAILABLE_Q, WAIT_FOREVER);
    }
    g.task_fn.store(nullptr);
    queue_add(TASK_Q, TASK_EXIT);
    // Comes before the joins, since joining the monitor waits until its function returns.
    ree_io_stop_panel_monitor();
    ree_thread_release(&g.task_thread);
    ree_thread_release(&g.monitor_thread);
    release_queues();
    delete handle;
}

extern "C" void thread_manager_set_cancel_func(ree_cancel_fn function) { g.cancel_fn.store(function); }

extern "C" uint32_t thread_manager_on_task_thread(void) { return t_task_thread ? 1 : 0; }

// The agent slot is shared with tasks: each queued task replaces it, so the idle function receives
// whichever agent was stored last.
extern "C" void thread_manager_set_idle_task(ree_task_fn function, void* agent) {
    g.idle_fn.store(function);
    g.agent.store(agent);
}

extern "C" zor_ec thread_manager_run_monitor_task(ree_thread_fn function, void* agent) {
    // Waits for an earlier monitor to return and clears its handle; with the handle still set,
    // ree_thread_create would start nothing and report ZOR_OK. The reset then falls between the
    // two threads.
    ree_thread_release(&g.monitor_thread);
    ree_io_reset_panel_monitor();
    zor_ec r = ree_thread_create(&g.monitor_thread, function, agent);
    if (r != ZOR_OK) {
        REE_LOG(6, kTag, "ree_thread_create failed return = %d", r);
        return ZOR_FAILED;
    }
    return ZOR_OK;
}

extern "C" void thread_manager_stop_monitor_task(void) {
    if (!g.monitor_thread) return;
    ree_io_stop_panel_monitor();
    ree_thread_release(&g.monitor_thread);
}

// start_us must come from the same clock as REE_GET_TIME, since the task loop subtracts the two.
// Zero lifts the hold on idle work.
extern "C" void thread_manager_set_wait_inline_command_start_time(uint64_t start_us) {
    g.inline_start.store(start_us);
}

// ZOR_OK means that the task was queued, not that it has finished.
extern "C" zor_ec thread_manager_run_task_prepared(ree_task_fn function, void* agent, uint32_t kind,
                                                   void (*prepare)(void*), void* argument) {
    REE_LOG(3, kTag, "+++ thread_manager_run_task enter, task = %d", static_cast<int>(kind));
    REE_LOG(3, kTag, "+++ queue_pop(AVAILABLE_Q, WAIT_IMMEDIATELY) ");
    zor_ec ec = ZOR_FAILED;
    if (take_token(Caller::Normal)) {
        g.agent.store(agent);
        // Runs on the caller's thread while it holds the token, so neither a task nor idle work is
        // running and data they read can be changed here.
        if (prepare) prepare(argument);
        g.task_fn.store(function);
        queue_add(TASK_Q, kind);
        ec = ZOR_OK;
    }
    REE_LOG(3, kTag, "+++ thread_manager_run_task end");
    return ec;
}

extern "C" zor_ec thread_manager_run_task(ree_task_fn function, void* agent, uint32_t kind) {
    return thread_manager_run_task_prepared(function, agent, kind, nullptr, nullptr);
}

// When this returns after getting the token, the earlier task has ended. The queued TASK_CANCEL
// does no work itself; its pass through the loop gives the token back. If the token was free, the
// cancel function is not called.
extern "C" void thread_manager_cancel_task(void) {
    if (!take_token(Caller::Normal)) return;
    g.task_fn.store(nullptr);
    queue_add(TASK_Q, TASK_CANCEL);
}

// On success the caller keeps the token, so no task or idle work starts until
// thread_unlock_operation. A running task is cancelled and waited for first.
extern "C" zor_ec thread_try_lock_operation(void) {
    REE_LOG(4, kTag, "enter");
    if (g.in_operation.load()) REE_LOG(4, kTag, "during a operation");
    zor_ec ec = ZOR_FAILED;
    if (take_token(Caller::OperationLock)) {
        g.in_operation.store(true);
        ec = ZOR_OK;
    }
    REE_LOG(4, kTag, "end, zor_ec = 0x%02X", ec);
    return ec;
}

// Call only after thread_try_lock_operation succeeded, because this gives back the token taken
// there.
extern "C" void thread_unlock_operation(void) {
    if (!g.in_operation.load()) REE_LOG(4, kTag, "not in a operation");
    g.in_operation.store(false);
    REE_LOG(4, kTag, "enter");
    // The token returns by way of the task thread: TASK_EMPTY wakes it and the end of its loop
    // posts AVAILABLE_Q. This also makes idle work due again after the next quiet 500 ms.
    queue_add(TASK_Q, TASK_EMPTY);
    REE_LOG(4, kTag, "end");
}

// For operation 0 this waits without limit until the lock is free; other values fail at once.
extern "C" zor_ec trylock_operation(uint32_t operation) {
    ree_semaphore_t s = g.op_sem.load();
    if (!s) {
        ree_semaphore_t made = nullptr;
        ree_semaphore_create(&made, 1, 1);
        // Two first callers may both create a semaphore. The loser's exchange fails and loads the
        // winner's pointer into s, so it frees its own and both use the same one.
        if (!g.op_sem.compare_exchange_strong(s, made)) {
            ree_semaphore_release(&made);
        } else {
            s = made;
        }
    }
    zor_ec ec = ZOR_FAILED;
    if (operation == 0) ec = ree_semaphore_wait(s, -1);
    REE_LOG(4, kTag, "operation = %d, zor_ec = 0x%02X", static_cast<int>(operation), ec);
    return ec;
}

extern "C" zor_ec unlock_operation(uint32_t operation) {
    zor_ec ec = ZOR_FAILED;
    // Unlocking while the lock is free finds the semaphore full and returns ZOR_NOT_HANDLED, as
    // does unlocking before it was created.
    if (operation == 0) ec = ree_semaphore_post(g.op_sem.load()) == ZOR_OK ? ZOR_OK : ZOR_NOT_HANDLED;
    REE_LOG(4, kTag, "operation = %d ,zor_ec 0x%02X", static_cast<int>(operation), ec);
    return ec;
}
