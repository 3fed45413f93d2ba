// HAL core: open and close in their fixed order, the short operations, going
// idle and queuing tasks on the single worker.
#include <cutils/properties.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hal_internal.h"
#include "platform/clock.h"
#include "zel_lock.h"
#include "zel_tee_kpi.h"

namespace zel_hal {

// Serves client operations on one HAL context and runs the long ones on a single worker thread. An
// operation that starts a task takes the context lock, brings the worker to idle, stores its
// arguments in the context and queues the task, whose results reach the client later through the
// notify functions. Cancelling means raising the sensor and injection cancel flags, waiting for
// the worker and lowering the flags again. Navigation is paused while a task runs and resumed when
// it ends. The globals here carry checkin records and finger state between the tasks and the
// client calls.
std::atomic<std::uint8_t> g_finger_lost_detection{1};
checkin_unlock_info_t g_unlock;
checkin_enroll_info_t g_enroll;
std::atomic<std::uint64_t> g_reject_burst_ms{0};

namespace {

// Written once at start-up, before any open.
zel_hal_modules_t g_modules;

using zel::Lock;

bool navigation_on(const zel_hal_context_t* c) { return zel_tee_navigation_enabled(c->tee) != 0; }
bool engineering_on(const zel_hal_context_t* c) { return zel_tee_engineering_enabled(c->tee) != 0; }

void navigation_pause(zel_hal_context_t* c) {
    if (c->navigation && modules().navigation_pause) modules().navigation_pause(c->navigation);
}
void navigation_resume(zel_hal_context_t* c) {
    if (c->navigation && modules().navigation_resume) modules().navigation_resume(c->navigation);
}
// Raises or clears the cancel request of image injection. It checks the module pointer itself, so
// callers may use it when no engineering module was created.
void injection_cancel(zel_hal_context_t* c, bool set) {
    if (!c->engineering) return;
    auto fn = set ? modules().set_cancel_image_injection : modules().clear_cancel_image_injection;
    if (fn) fn(c->engineering);
}

// Waits for the worker's task, then resumes navigation. Under the HAL lock.
void resume_locked(zel_hal_context_t* c) {
    zel_worker_join_task(c->worker);
    if (navigation_on(c)) navigation_resume(c);
}

// The request names the group the HAL works for. Until a group is set the
// current group is the "none" id, which no request may name.
bool is_current_group(const zel_hal_context_t* c, uint32_t gid) {
    return gid != ZEL_NO_GROUP && gid == current_gid(c);
}

// Wraps the queued task on the worker thread. Navigation is resumed here, while the worker still
// counts as busy, so zel_worker_join_task returns only after that resume too.
void hal_work_func(void* argument) {
    auto* c = static_cast<zel_hal_context_t*>(argument);
    if (c->current_task) c->current_task(c->current_arg);
    if (navigation_on(c)) navigation_resume(c);
}

// Under the HAL lock: ends what runs and hands the task to the worker.
void queue_task(zel_hal_context_t* c, zel_task_fn_t task) {
    fingerprint_hal_goto_idle(c);
    zel_worker_join_task(c->worker);
    if (navigation_on(c)) navigation_pause(c);
    c->current_task = task;
    c->current_arg = c;
    // A task queued here can be stopped by zel_cancel; only fingerprint_hal_do_async_work can ask
    // for the opposite.
    c->keep_on_cancel = 0;
    zel_worker_run_task(c->worker, hal_work_func, c);
}

// Worker loop: report idle, wait for a task or the stop flag, take the task out of its slot and
// run it with the mutex released. The mutex must be free during the task, or joiners and
// zel_worker_destroy could not even begin to wait.
void* worker_function(void* argument) {
    auto* w = static_cast<zel_worker_t*>(argument);
    for (;;) {
        pthread_mutex_lock(&w->lock);
        w->busy = 0;
        // Wakes the threads in zel_worker_join_task, which wait for busy to drop.
        pthread_cond_broadcast(&w->cond);
        while (!w->task && !w->stop) pthread_cond_wait(&w->cond, &w->lock);
        // Stop is tested before the slot, so a task still waiting there when stop is set is not
        // started.
        if (w->stop) {
            pthread_mutex_unlock(&w->lock);
            return nullptr;
        }
        zel_task_fn_t task = w->task;
        void* task_arg = w->task_arg;
        // Busy is set in the same locked section that empties the slot. A caller back from
        // zel_worker_run_task therefore finds the worker busy until the task is done, and a join
        // right after it cannot slip through early.
        w->busy = 1;
        w->task = nullptr;
        w->task_arg = nullptr;
        // Tells zel_worker_run_task that its task has been taken.
        pthread_cond_broadcast(&w->cond);
        pthread_mutex_unlock(&w->lock);
        task(task_arg);
    }
}

const char* open_failed = "%s failed";

}  // namespace

const zel_hal_modules_t& modules() { return g_modules; }

// Wall-clock time in milliseconds, with the microseconds cut off: 12 s and 345678 us give 12345.
// It can jump when the system clock is set, so touch durations use monotonic_raw_ms instead.
std::uint64_t wall_ms() {
    struct timeval tv;
    vyn_gettimeofday(&tv);
    return static_cast<std::uint64_t>(tv.tv_sec) * 1000u + static_cast<std::uint64_t>(tv.tv_usec) / 1000u;
}

// Milliseconds from a clock that setting the system time does not move. do_authenticate measures
// the length of a touch with it.
std::int64_t monotonic_raw_ms() {
    struct timespec ts;
    vyn_clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void notify_acquired(zel_hal_context_t* c, std::int32_t code) {
    if (c->callbacks && c->callbacks->on_acquired) c->callbacks->on_acquired(c->callback_context, code);
}
void notify_error(zel_hal_context_t* c, std::int32_t code) {
    if (c->callbacks && c->callbacks->on_error) c->callbacks->on_error(c->callback_context, code);
}
void notify_enroll_result(zel_hal_context_t* c, std::uint32_t fid, std::uint32_t gid, std::uint32_t remaining) {
    if (c->callbacks && c->callbacks->on_enroll_result)
        c->callbacks->on_enroll_result(c->callback_context, fid, gid, remaining);
}
void notify_authenticated(zel_hal_context_t* c, std::uint32_t fid, std::uint32_t gid, const std::uint8_t* token,
                          std::uint32_t length) {
    if (c->callbacks && c->callbacks->on_authenticated)
        c->callbacks->on_authenticated(c->callback_context, fid, gid, token, length);
}
void notify_removed(zel_hal_context_t* c, std::uint32_t fid, std::uint32_t gid, std::uint32_t remaining) {
    if (c->callbacks && c->callbacks->on_removed) c->callbacks->on_removed(c->callback_context, fid, gid, remaining);
}
void notify_enumerate(zel_hal_context_t* c, std::uint32_t fid, std::uint32_t gid, std::uint32_t remaining) {
    if (c->callbacks && c->callbacks->on_enumerate)
        c->callbacks->on_enumerate(c->callback_context, fid, gid, remaining);
}

}  // namespace zel_hal

using namespace zel_hal;

// Copies the table, so the caller need not keep its own. Null resets the entries to empty, which
// the HAL treats as modules that do not exist.
extern "C" void zel_hal_set_modules(const zel_hal_modules_t* table) {
    g_modules = table ? *table : zel_hal_modules_t{};
}

// Allocates a zeroed worker and starts its thread; the caller owns it and releases it with
// zel_worker_destroy. Returns null when the memory or the thread cannot be had.
extern "C" zel_worker_t* zel_worker_new(void) {
    auto* w = static_cast<zel_worker_t*>(calloc(1, sizeof(zel_worker_t)));
    if (!w) return nullptr;
    pthread_mutex_init(&w->lock, nullptr);
    pthread_cond_init(&w->cond, nullptr);
    const int r = pthread_create(&w->thread, nullptr, worker_function, w);
    if (r != 0) {
        HLOGE("%s pthread_create failed %i\n", __func__, r);
        // thread_started is still 0 here, so the destroy skips pthread_join on a thread that does
        // not exist.
        zel_worker_destroy(w);
        return nullptr;
    }
    w->thread_started = 1;
    return w;
}

// Puts a task into the one-place slot and returns once the worker has taken it, not when it has
// finished. If the worker is still busy, the call blocks until the earlier task ends. Callers join
// first, so that a waiting task is not overwritten. It must not be called from the worker itself,
// which could not empty the slot.
extern "C" void zel_worker_run_task(zel_worker_t* worker, zel_task_fn_t task, void* argument) {
    if (!worker || !task) return;
    pthread_mutex_lock(&worker->lock);
    worker->task = task;
    worker->task_arg = argument;
    pthread_cond_broadcast(&worker->cond);
    while (worker->task && !worker->stop) pthread_cond_wait(&worker->cond, &worker->lock);
    pthread_mutex_unlock(&worker->lock);
}

// Waits until the worker is idle, without asking the running task to stop. Called from a task it
// would wait for itself forever. A null worker returns at once, which zel_hal_close needs after an
// open that failed early.
extern "C" void zel_worker_join_task(zel_worker_t* worker) {
    if (!worker) return;
    pthread_mutex_lock(&worker->lock);
    while (worker->busy) pthread_cond_wait(&worker->cond, &worker->lock);
    pthread_mutex_unlock(&worker->lock);
}

// Lets a running task finish, ends the thread and frees the worker. Raise the cancel flags first
// if the task may be waiting for a finger, since the stop flag is read only between tasks.
extern "C" void zel_worker_destroy(zel_worker_t* worker) {
    if (!worker) return;
    pthread_mutex_lock(&worker->lock);
    worker->stop = 1;
    pthread_cond_broadcast(&worker->cond);
    pthread_mutex_unlock(&worker->lock);
    if (worker->thread_started) pthread_join(worker->thread, nullptr);
    pthread_mutex_destroy(&worker->lock);
    pthread_cond_destroy(&worker->cond);
    free(worker);
}

// Ends the current task and leaves the worker idle with navigation paused. Callers in this file
// hold the HAL lock, which keeps another client call from queuing a task in between. To get
// navigation back, follow it with a resume or with a task, which resumes at its end.
extern "C" void fingerprint_hal_goto_idle(zel_hal_context_t* device) {
    if (!device) return;
    zel_tee_set_cancel(device->sensor);
    if (engineering_on(device)) injection_cancel(device, true);
    zel_worker_join_task(device->worker);
    // Cleared only after the join: earlier, the running task could miss the request, and left set,
    // it would still be there for the next task.
    zel_tee_clear_cancel(device->sensor);
    if (engineering_on(device)) injection_cancel(device, false);
    // Comes after the join because hal_work_func resumes navigation at the end of a task and would
    // undo an earlier pause.
    if (navigation_on(device)) navigation_pause(device);
}

extern "C" void fingerprint_hal_resume(zel_hal_context_t* device) {
    if (!device) return;
    resume_locked(device);
}

// Queues a module's own work. Unlike queue_task it does not cancel the running task but waits for
// it to end by itself, and it does not take the HAL lock. With a nonzero keep_on_cancel,
// zel_cancel leaves the work running.
extern "C" void fingerprint_hal_do_async_work(zel_hal_context_t* device, zel_task_fn_t task, void* argument,
                                              uint32_t keep_on_cancel) {
    if (!device || !task) return;
    zel_worker_join_task(device->worker);
    if (navigation_on(device)) navigation_pause(device);
    device->current_task = task;
    device->current_arg = argument;
    device->keep_on_cancel = keep_on_cancel;
    zel_worker_run_task(device->worker, hal_work_func, device);
}

// Builds the context step by step: TEE, sensor, bio, input device, hardware authentication,
// worker, then the optional modules. Returns 0 with the context in device, -1 when a step fails
// and -9 when memory is short; device stays null on failure. A module that cannot be created does
// not fail the open. The callback table is kept by pointer, so it must outlive the context.
extern "C" int zel_hal_open(zel_hal_context_t** device, const zel_hal_callbacks_t* callbacks, void* context) {
    static const char kName[] = "zel_hal_open";
    HLOGD("%s", kName);
    if (!device) return -1;
    *device = nullptr;
    auto* c = static_cast<zel_hal_context_t*>(malloc(sizeof(zel_hal_context_t)));
    if (!c) return -9;
    // The zeroed fields let zel_hal_close see which parts exist when the open fails halfway.
    memset(c, 0, sizeof *c);
    c->callbacks = callbacks;
    c->callback_context = context;
    c->current_gid = ZEL_NO_GROUP;
    pthread_mutex_init(&c->lock, nullptr);
    g_finger_lost_detection.store(1);
    g_reject_burst_ms.store(0);
    registerBoostCallback(nullptr, nullptr);
    const zel_hal_modules_t& m = modules();
    // One way out for the steps below: zel_hal_close releases what has been built so far and frees
    // the context itself.
    auto fail = [&] {
        HLOGE(open_failed, kName);
        zel_hal_close(c);
        return -1;
    };

    if (!(c->tee = zel_tee_init())) return fail();
    if (zel_tee_log_build_info(c->tee) != 0) {
        HLOGE("%s, An error occured get build info.", kName);
        // The open goes on, but with the feature bits cleared.
        c->tee->supported_features = 0;
    }
    if (!(c->sensor = zel_tee_sensor_init(c->tee))) return fail();
    if (!(c->bio = zel_tee_bio_init(c->tee))) return fail();

    char build[PROPERTY_VALUE_MAX] = {};
    property_get("ro.bootimage.build.fingerprint", build, "");
    HLOGD("ro.bootimage.build.fingerprint: [%s]", build);
    if (strstr(build, "_factory")) {
        HLOGI("disable navigation");
        // Clears one bit and leaves the others alone: a feature mask of 7 becomes 3.
        c->tee->supported_features &= ~4u;
    }
    if (navigation_on(c) && m.create_input_device && m.create_input_device() != 0) {
        HLOGE("%s Failed to create input device.", kName);
        return fail();
    }
    if (zel_tee_init_hw_auth(c->tee) != 0) return fail();
    if (!(c->worker = zel_worker_new())) return fail();

    if (engineering_on(c) && m.engineering_new && (c->engineering = m.engineering_new(c)) &&
        m.add_engineering_service)
        m.add_engineering_service(c->engineering);
    if (zel_tee_sensortest_enabled(c->tee) && m.sensortest_new && (c->sensortest = m.sensortest_new(c)) &&
        m.add_sensortest_service)
        m.add_sensortest_service(c->sensortest);
    if (zel_tee_sensetouch_enabled(c->tee) && m.sense_touch_new) {
        c->sense_touch = m.sense_touch_new(c);
        if (m.sense_touch_load_config) m.sense_touch_load_config();
        if (c->sense_touch && m.add_sense_touch_service) m.add_sense_touch_service(c->sense_touch);
    }
    if (navigation_on(c) && m.navigation_new && (c->navigation = m.navigation_new(c)) && m.add_navigation_service)
        m.add_navigation_service(c->navigation);

    checkin_lib_version();
    memset(&g_unlock, 0, sizeof g_unlock);
    memset(&g_enroll, 0, sizeof g_enroll);
    *device = c;
    // resume_locked expects the lock to be held. Here it waits for the idle worker and switches
    // navigation on, as no task is queued yet.
    Lock lock(&c->lock);
    resume_locked(c);
    return 0;
}

// Takes down a complete or half-built context and frees it, so the pointer is dead afterwards.
// Waiting for the lock lets an operation in progress finish, but no other call may start on this
// context any more.
extern "C" void zel_hal_close(zel_hal_context_t* device) {
    if (!device) return;
    HLOGD("%s", __func__);
    zel_hal_context_t* c = device;
    const zel_hal_modules_t& m = modules();
    pthread_mutex_lock(&c->lock);
    if (c->tee) {
        if (c->sensor) zel_tee_set_cancel(c->sensor);
        injection_cancel(c, true);
        // The modules and the sensor may be in use by the running task, so the worker must be idle
        // before they are destroyed.
        zel_worker_join_task(c->worker);
        if (c->sensor) zel_tee_clear_cancel(c->sensor);
        injection_cancel(c, false);
        navigation_pause(c);
        if (c->sensortest && m.sensortest_destroy) m.sensortest_destroy(c->sensortest);
        if (c->engineering && m.engineering_destroy) m.engineering_destroy(c->engineering);
        if (c->navigation && m.navigation_destroy) m.navigation_destroy(c->navigation);
        if (c->sense_touch && m.sense_touch_destroy) m.sense_touch_destroy(c->sense_touch);
        c->sensortest = nullptr;
        c->engineering = nullptr;
        c->navigation = nullptr;
        c->sense_touch = nullptr;
        // The feature test reads the TEE handle, so this has to come before zel_tee_release.
        if (navigation_on(c) && m.destroy_input_device) m.destroy_input_device();
    }
    zel_worker_destroy(c->worker);
    c->worker = nullptr;
    zel_tee_sensor_release(c->sensor);
    c->sensor = nullptr;
    c->bio = nullptr;  // the same record as the TEE handle
    zel_tee_release(c->tee);
    c->tee = nullptr;
    // Wipes the enrolment token before the memory goes back to the heap; a plain memset ahead of
    // free could be optimised away.
    explicit_bzero(c->hat, sizeof c->hat);
    pthread_mutex_unlock(&c->lock);
    pthread_mutex_destroy(&c->lock);
    free(c);
}

// Stops the current task, fetches an enrolment challenge from the TEE and resumes navigation.
// Returns 0 when there is no device or the request fails.
extern "C" uint64_t zel_pre_enroll(zel_hal_context_t* device) {
    HLOGD("%s", __func__);
    if (!device) return 0;
    Lock lock(&device->lock);
    fingerprint_hal_goto_idle(device);
    uint64_t challenge = 0;
    const int32_t r = zel_tee_get_enrol_challenge(device->tee, &challenge);
    if (r != 0) {
        HLOGE("%s failed %i", __func__, r);
        challenge = 0;
    }
    HLOGD("%s challenge %lu", __func__, static_cast<unsigned long>(challenge));
    resume_locked(device);
    return challenge;
}

extern "C" int zel_post_enroll(zel_hal_context_t* device) {
    (void)device;
    HLOGD("%s", __func__);
    return 0;
}

// Returns the id cached by the last group switch or enrolment without asking the TEE. It is 0
// until a group is set, or when the id could not be read.
extern "C" uint64_t zel_get_authenticator_id(zel_hal_context_t* device) {
    HLOGD("%s", __func__);
    if (!device) return 0;
    Lock lock(&device->lock);
    return __atomic_load_n(&device->authenticator_id, __ATOMIC_ACQUIRE);
}

// Switches to another group: loads its template file and instance data, sets the group id in the
// TEE, and only then records path, id and authenticator id. Any failure returns -1 and keeps the
// old group. Naming the current group returns 0 at once, and the path is then not looked at.
extern "C" int zel_set_active_group(zel_hal_context_t* device, uint32_t gid, const char* path) {
    static const char kName[] = "zel_set_active_group";
    HLOGD("%s", kName);
    if (!device || !path) return -1;
    if (gid == current_gid(device)) return 0;
    Lock lock(&device->lock);
    fingerprint_hal_goto_idle(device);
    int32_t error = 0;
    char db_path[ZEL_HAL_DB_PATH_MAX];
    const int n = snprintf(db_path, sizeof db_path, "%s/%s", path, ZEL_DB_FILE_NAME);
    // snprintf returns the length the full path needs, so a value equal to the buffer size already
    // means the last character was cut.
    if (n < 0 || static_cast<size_t>(n) >= sizeof db_path) {
        error = ZEL_ERROR_STORAGE;
    } else {
        // Kept only once the group is set: a refused switch leaves the
        // current group's database where it was.
        int32_t r = zel_tee_load_template_db(device->tee, db_path);
        if (r != 0) {
            HLOGE("%s: zel_tac_load_user_db failed with error %s", kName, zel_error_str(zel_decode_result(r)));
            error = -1;
        }
        if (error == 0 && (r = zel_tee_load_instance_data(device->bio)) != 0) {
            HLOGE("%s: zel_tee_load_instance_data failed with error %s", kName, zel_error_str(zel_decode_result(r)));
            error = r;
        }
        if (error == 0 && (r = zel_tee_set_gid(device->bio, gid)) != 0) error = r;
        // The application may now hold the new file's templates while the
        // old group stays current: give it the old group's file back, or its
        // next store would write them over that file.
        if (error != 0 && device->db_path[0] != '\0') {
            if ((r = zel_tee_load_template_db(device->tee, device->db_path)) != 0)
                HLOGE("%s: zel_tac_load_user_db failed with error %s", kName, zel_error_str(zel_decode_result(r)));
            if ((r = zel_tee_load_instance_data(device->bio)) != 0)
                HLOGE("%s: zel_tee_load_instance_data failed with error %s", kName,
                      zel_error_str(zel_decode_result(r)));
        }
        if (error == 0) {
            memcpy(device->db_path, db_path, sizeof db_path);
            // Published with release order because current_gid reads it without the lock.
            __atomic_store_n(&device->current_gid, gid, __ATOMIC_RELEASE);
            uint64_t id = 0;
            if ((r = zel_tee_get_template_db_id(device->bio, &id)) != 0) {
                HLOGE("%s failed to get auth id %i", kName, r);
                // The switch still counts as done; clients see authenticator id 0 instead of the
                // old group's id.
                id = 0;
            }
            set_authenticator_id(device, id);
        }
    }
    if (error != 0) HLOGE("%s failed %s", kName, zel_error_str(zel_decode_result(error)));
    resume_locked(device);
    return error == 0 ? 0 : -1;
}

// Starts authentication for the current group. A return of 0 means the task was queued; match,
// reject and error arrive through the callbacks.
extern "C" int zel_authenticate(zel_hal_context_t* device, uint64_t operation_id, uint32_t gid) {
    static const char kName[] = "zel_authenticate";
    HLOGD("%s", kName);
    if (!device) return -1;
    HLOGD("%s operation_id %lu", kName, static_cast<unsigned long>(operation_id));
    if (!is_current_group(device, gid)) {
        HLOGE("%s finger.gid != current_gid", kName);
        return -1;
    }
    Lock lock(&device->lock);
    // Idles before operation_id is written, since a running do_authenticate may still read the old
    // one. The second idle inside queue_task then finds nothing to stop.
    fingerprint_hal_goto_idle(device);
    device->operation_id = operation_id;
    queue_task(device, do_authenticate);
    return 0;
}

// Checks the group and the exact token size, keeps a copy of the token in the context and queues
// do_enroll. The caller's buffer is not needed after the return.
extern "C" int zel_enroll(zel_hal_context_t* device, const uint8_t* token, uint32_t length, uint32_t gid,
                          uint32_t timeout) {
    static const char kName[] = "zel_enroll";
    (void)timeout;
    HLOGD("%s", kName);
    if (!device) return -1;
    if (!is_current_group(device, gid)) {
        HLOGE("%s finger.gid != current_gid", kName);
        return -1;
    }
    if (length != ZEL_HAT_SIZE || !token) {
        HLOGE("%s hat size mismatch %u", kName, length);
        return -1;
    }
    Lock lock(&device->lock);
    fingerprint_hal_goto_idle(device);  // the running task may still read the old token
    memcpy(device->hat, token, ZEL_HAT_SIZE);
    queue_task(device, do_enroll);
    return 0;
}

// Queues the removal of one finger, or of all fingers of the group when fid is 0. A wrong group
// gives -2, a missing device -1.
extern "C" int zel_remove(zel_hal_context_t* device, uint32_t gid, uint32_t fid) {
    static const char kName[] = "zel_remove";
    HLOGD("%s", kName);
    if (!device) return -1;
    if (!is_current_group(device, gid)) {
        HLOGE("%s gid != current_gid, nothing to remove", kName);
        return -2;
    }
    HLOGD("%s(fid=%u gid=%u)", kName, fid, gid);
    Lock lock(&device->lock);
    fingerprint_hal_goto_idle(device);
    device->remove_fid = fid;
    queue_task(device, do_remove);
    return 0;
}

extern "C" int zel_enumerate(zel_hal_context_t* device) {
    HLOGD("%s", __func__);
    if (!device) return -1;
    Lock lock(&device->lock);
    // This task takes no arguments from the context, so the idle inside queue_task is enough.
    queue_task(device, do_enumerate);
    return 0;
}

// Stops the current task, unless it was queued with keep_on_cancel, and sends error 5 in both
// cases. The tasks stay silent on cancellation, so the client hears of it once, from here. The
// callback runs under the HAL lock and must not call an operation that takes it.
extern "C" int zel_cancel(zel_hal_context_t* device) {
    HLOGD("%s", __func__);
    if (!device) return -1;
    Lock lock(&device->lock);
    if (device->keep_on_cancel == 0) {
        fingerprint_hal_goto_idle(device);
        resume_locked(device);
    }
    notify_error(device, 5);
    const uint64_t burst = g_reject_burst_ms.load();
    // The burst must be more than two seconds old: one stamped at 10000 ms is passed over at 12000
    // and handled from 12001 on.
    if (burst != 0 && wall_ms() >= burst + 2001) {
        checkin_temp_data();
        g_reject_burst_ms.store(0);
    }
    return 0;
}

extern "C" int zel_set_finger_lost_detection(uint8_t enable) {
    HLOGD("%s", __func__);
    // Only the lowest bit counts, so 2 switches detection off. The stored 0 or 1 matters because
    // do_authenticate computes 1 - detection.
    g_finger_lost_detection.store(enable & 1u);
    return 0;
}
