// Navigation module: enable, pause and resume around HAL tasks, and the poll
// loop that forwards the trusted application's navigation events.
#include "zel_navigation.h"

#include <android/log.h>
#include <stdlib.h>
#include <string.h>

#include "platform/clock.h"
#include "zel_sense_touch.h"
#include "zel_lock.h"
#include "zel_tee_sensor.h"

#define NLOGD(...) __android_log_print(ANDROID_LOG_DEBUG, nullptr, __VA_ARGS__)
#define NLOGE(...) __android_log_print(ANDROID_LOG_ERROR, nullptr, __VA_ARGS__)

namespace {

constexpr uint32_t kKeyType = ZEL_NAV_EVENT_TYPE_KEY;
constexpr uint32_t kForceType = ZEL_NAV_EVENT_TYPE_FORCE;
constexpr uint32_t kAlgoError = 8;

using zel::Lock;

// stop_loop sets the flag from another thread, hence the lock.
bool stop_requested(zel_navigation_t* n) {
    Lock lock(&n->stop_lock);
    return n->stop != 0;
}

// The monotonic clock does not jump when the wall time is set. 2 s and 500000 ns give 2000500.
int64_t now_us() {
    struct timespec ts;
    vyn_clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void press_release(uint32_t type, uint32_t trigger) {
    report_input_event(type, trigger, 1);
    report_input_event(type, trigger, 0);
}

// Lives for one run of poll_loop. previous_finger is -1 until the first sample. button_down
// follows the force and ends at the release threshold, while button_pressed lasts until the finger
// lifts and holds back navigation events meanwhile.
struct LoopState {
    int32_t previous_finger = -1;
    uint8_t button_down = 0;
    uint8_t button_pressed = 0;
    uint8_t gesture_during_force = 0;
    int32_t last_force = 0;
    int64_t period_start = 0;
};

void handle_force(zel_navigation_t* n, LoopState& s, int32_t force) {
    static const char kName[] = "nav_loop";
    if (force != -1 && force != s.last_force) {
        NLOGD("%s Reporting raw force: %d over input device.", kName, force);
        report_input_event(kForceType, 0, force);
        s.last_force = force;
    }
    zel_sense_touch_config_t cfg;
    if (!n->has_sense_touch || !zel_sense_touch_copy_config(&cfg)) return;
    // Two thresholds keep the button from flickering. With press 100 and release 60, a force of
    // 120 presses, 80 changes nothing and 50 releases. A press threshold of 0 turns presses off,
    // and a gesture seen earlier in the same touch blocks them.
    if (s.gesture_during_force == 0 && cfg.press_threshold != 0 && force >= cfg.press_threshold) {
        if (!s.button_down) {
            report_input_event(kForceType, 1, 1);
            s.button_pressed = 1;
        }
        s.button_down = 1;
        s.gesture_during_force = 0;
    } else if (force <= cfg.release_threshold) {
        if (s.button_down) report_input_event(kForceType, 1, 0);
        s.button_down = 0;
    }
}

// false ends the loop.
bool wait_for_request(zel_navigation_t* n, LoopState& s, uint32_t request) {
    static const char kName[] = "nav_loop";
    if (request == 1 || request == 2) {
        NLOGD(request == 1 ? "%s ZEL_NAV_REQUEST_WAIT_IRQ_HIGH" : "%s ZEL_NAV_REQUEST_WAIT_IRQ_LOW", kName);
        // A cancel and a read error both give a non-zero result and so end the loop.
        return zel_irq_wait(n->irq, request == 1 ? 1 : 0) == 0;
    }
    if (request == 0) {
        // period_start is 0 on the first pass, so elapsed is then the whole clock value and
        // normally no sleep follows. Later passes sleep for the rest: with a period of 20000 and
        // 5000 elapsed, 15000.
        const int64_t elapsed = now_us() - s.period_start;
        if (elapsed <= ZEL_NAV_PERIOD_US - 1) vyn_usleep(static_cast<useconds_t>(ZEL_NAV_PERIOD_US - elapsed));
        s.period_start = now_us();
    }
    return true;
}

// Runs until a stop, a failed poll of the trusted application or a failed wait. Each pass handles
// the finger change first, then the event, then the force, as the event decides whether the force
// may press the button.
void poll_loop(zel_navigation_t* n) {
    static const char kName[] = "nav_loop";
    LoopState s;
    while (!stop_requested(n)) {
        zel_nav_data_t data;
        memset(&data, 0, sizeof data);
        if (zel_tee_nav_poll_data(n->tee, &data) != 0) return;
        const uint32_t event = data.words[0];
        const int32_t force = static_cast<int32_t>(data.words[1]);
        const int32_t finger = static_cast<int32_t>(data.words[2]);
        const uint32_t request = data.words[3];

        // The first sample only sets the baseline. After it, 0 to 1 sends 0x266 and 1 to 0 sends
        // 0x267.
        if (finger != s.previous_finger && s.previous_finger != -1)
            press_release(kKeyType, finger == 1 ? 0x266u : 0x267u);
        s.previous_finger = finger;

        bool skip_force = false;
        if (s.button_pressed == 0 && event != 0) {
            NLOGD("%s Got navigation event: %d", kName, static_cast<int>(event));
            if (event == kAlgoError) {
                NLOGD("%s ALGO_ERROR not reporting to android", kName);
                s.button_pressed = 0;
                skip_force = true;
            } else {
                // Set only with force reporting on; it then blocks a force press until the finger
                // lifts.
                s.gesture_during_force |= n->force_reporting;
                press_release(kKeyType, event);
            }
        }
        if (!skip_force && n->force_reporting) handle_force(n, s, force);
        // Comes after handle_force, so a release is still judged with the state of the ending
        // touch.
        if (finger == 0) {
            s.gesture_during_force = 0;
            s.button_pressed = 0;
        }
        if (!wait_for_request(n, s, request)) return;
    }
}

// Task of the worker. Once zel_tee_nav_init has succeeded, every path leads through
// zel_tee_nav_exit, also when reading the configuration back fails.
void nav_loop(void* argument) {
    static const char kName[] = "nav_loop";
    auto* n = static_cast<zel_navigation_t*>(argument);
    zel_nav_config_t config;
    bool pending;
    uint32_t generation;
    {
        // Copied under the lock so that the calls into the trusted application run without it and
        // set_config does not have to wait for them.
        Lock lock(&n->config_lock);
        config = n->config;
        pending = n->config_pending != 0;
        generation = n->config_generation;
    }
    if (pending && zel_tee_nav_set_config(n->tee, &config) != 0) {
        NLOGE("%s - zel_tee_nav_set_config failed", kName);
        return;
    }
    if (zel_tee_nav_init(n->tee) != 0) {
        NLOGE("%s - zel_tee_nav_init failed", kName);
        return;
    }
    if (zel_tee_nav_get_config(n->tee, &config) != 0) {
        NLOGE("%s zel_tee_nav_get_config failed", kName);
    } else {
        {
            // A set_config made since the start stays: it goes out at the next start.
            Lock lock(&n->config_lock);
            // If the copy was taken at generation 3 and set_config has since made it 4, the
            // configuration read back is dropped.
            if (n->config_generation == generation) n->config = config;
        }
        poll_loop(n);
    }
    zel_tee_nav_exit(n->tee);
}

// Under the module lock: ends a running loop and waits for it.
void stop_loop(zel_navigation_t* n) {
    // The cancel wakes a loop blocked in zel_irq_wait, and the flag ends one that is polling or
    // sleeping; either alone could miss the loop.
    zel_irq_set_cancel(n->irq);
    {
        Lock lock(&n->stop_lock);
        n->stop = 1;
    }
    // stop_lock must be free here, since the loop takes it to see the flag. The flag may be reset
    // only after the join, or the loop could miss it.
    zel_worker_join_task(n->worker);
    {
        Lock lock(&n->stop_lock);
        n->stop = 0;
    }
    // A byte left behind would cancel a wait of the next run.
    zel_irq_clear_cancel(n->irq);
}

// Only stores the configuration. A running loop keeps its own until the next start.
void set_config(zel_navigation* n, const zel_nav_config_t* config) {
    NLOGD("%s", "set_config");
    if (!n || !config) return;
    Lock lock(&n->config_lock);
    n->config = *config;
    n->config_pending = 1;
    ++n->config_generation;
}

void get_config(zel_navigation* n, zel_nav_config_t* config) {
    NLOGD("%s", "get_config");
    if (!n || !config) return;
    Lock lock(&n->config_lock);
    *config = n->config;
}

// A loop is started only when the module is enabled and not paused. Enabling while paused just
// records the wish, and zel_navigation_resume then starts the loop.
void set_enabled(zel_navigation* n, uint8_t enable) {
    NLOGD("%s", "set_enabled");
    if (!n) return;
    Lock lock(&n->lock);
    const bool running = n->enabled && !n->paused;
    if (enable && !n->enabled && !n->paused) {
        zel_worker_run_task(n->worker, nav_loop, n);
    } else if (!enable && running) {
        stop_loop(n);
    }
    n->enabled = enable ? 1 : 0;
}

uint8_t get_enabled(zel_navigation* n) {
    NLOGD("%s", "get_enabled");
    if (!n) return 0;
    Lock lock(&n->lock);
    return n->enabled;
}

}  // namespace

extern "C" zel_navigation_t* zel_navigation_new(zel_hal_context_t* hal) {
    NLOGD("%s", "zel_navigation_new");
    if (!hal) return nullptr;
    auto* n = static_cast<zel_navigation_t*>(calloc(1, sizeof(zel_navigation_t)));
    if (!n) return nullptr;
    pthread_mutex_init(&n->lock, nullptr);
    pthread_mutex_init(&n->stop_lock, nullptr);
    pthread_mutex_init(&n->config_lock, nullptr);
    n->irq = zel_irq_init();
    // Borrowed from the HAL context; zel_navigation_destroy does not release it.
    n->tee = hal->tee;
    n->force_reporting = zel_tee_sensetouch_enabled(hal->tee) ? 1 : 0;
    if (n->force_reporting) n->has_sense_touch = zel_sense_touch_copy_config(nullptr) ? 1 : 0;
    n->worker = zel_worker_new();
    if (!n->irq || !n->worker) {
        zel_navigation_destroy(n);
        return nullptr;
    }
    n->ops = {set_config, get_config, set_enabled, get_enabled};
    // Enabled but paused: no loop runs until the first zel_navigation_resume.
    n->enabled = 1;
    n->paused = 1;
    return n;
}

extern "C" void zel_navigation_destroy(zel_navigation_t* module) {
    NLOGD("%s", "zel_navigation_destroy");
    if (!module) return;
    // The worker goes first because its task uses the irq object and the locks torn down below.
    zel_worker_destroy(module->worker);
    zel_irq_release(module->irq);
    pthread_mutex_destroy(&module->config_lock);
    pthread_mutex_destroy(&module->stop_lock);
    pthread_mutex_destroy(&module->lock);
    free(module);
}

// A second pause finds paused already set and stops nothing. enabled is left alone, so resume
// knows whether to start the loop again.
extern "C" void zel_navigation_pause(zel_navigation_t* module) {
    NLOGD("%s", "zel_navigation_pause");
    if (!module) return;
    Lock lock(&module->lock);
    if (module->enabled && !module->paused) stop_loop(module);
    module->paused = 1;
}

extern "C" void zel_navigation_resume(zel_navigation_t* module) {
    NLOGD("%s", "zel_navigation_resume");
    if (!module) return;
    Lock lock(&module->lock);
    // The check of paused keeps a repeated resume from queuing a second loop.
    if (module->enabled && module->paused) zel_worker_run_task(module->worker, nav_loop, module);
    module->paused = 0;
}
