// Engineering module: debug images, capture subscription, image injection
// and the capture tasks on the test template database.
#include "zel_engineering.h"

#include <android/log.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/path_root.h"
#include "zel_lock.h"
#include "zel_tee_sensor.h"

// No tag is passed, so what identifies a line in the log is the function name put into its text.
#define ELOGD(...) __android_log_print(ANDROID_LOG_DEBUG, nullptr, __VA_ARGS__)
#define ELOGE(...) __android_log_print(ANDROID_LOG_ERROR, nullptr, __VA_ARGS__)

namespace {

using zel::Lock;

// "--> name" on entry, "<-- name" on exit.
class Trace {
public:
    // Only the pointer is kept, so the name must outlive the object; callers pass literals or
    // static arrays. Where a Trace is declared before a Lock, it is destroyed after it, and the
    // exit line is written once the mutex is free.
    explicit Trace(const char* name) : m_name(name) { ELOGD("--> %s", m_name); }
    ~Trace() { ELOGD("<-- %s", m_name); }
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

private:
    const char* m_name;
};

std::string test_db_path() { return platform::rooted_path(ZEL_TEST_DB_PATH); }

void free_captured_images(zel_capture_data_t* d) {
    zel_hal_ext_free_image(&d->raw);
    zel_hal_ext_free_image(&d->enhanced);
}

// Under the module lock: both images, then the subscriber.
int32_t handle_subscription_callback(zel_engineering_t* m, zel_capture_data_t* d) {
    static const char kName[] = "handle_subscription_callback";
    Lock lock(&m->lock);
    int32_t result = zel_hal_ext_get_raw_image(m, &d->raw);
    if (result != 0) {
        ELOGE("%s: zel_hal_ext_get_raw_image: status: %d", kName, result);
    } else {
        result = zel_hal_ext_get_enhanced_image(m, &d->enhanced);
        if (result != 0) ELOGE("%s: zel_get_enhanced_image: status: %d", kName, result);
    }
    // The subscriber is tested again because it may have been removed since has_subscriber
    // released the lock. It runs with the lock held, so it must not call an operation that takes
    // the module lock, such as set_img_subscr_cb. The images are freed right after it returns, so
    // it must copy what it wants to keep.
    if (result == 0 && m->subscr_cb) m->subscr_cb(m->subscr_context, d);
    free_captured_images(d);
    return result;
}

// A cheap early exit that spares the image retrieval when nobody listens. The answer can be out of
// date once the lock is released.
bool has_subscriber(zel_engineering_t* m, const char* name) {
    Lock lock(&m->lock);
    if (m->subscr_cb) return true;
    ELOGD("%s: No image subscription callback registered\n", name);
    return false;
}

void get_sensor_size(zel_engineering* m, uint16_t* width, uint16_t* height) {
    Trace t("get_sensor_size");
    Lock lock(&m->lock);
    if (width) *width = m->width;
    if (height) *height = m->height;
}

int32_t set_img_subscr_cb(zel_engineering* m, zel_capture_cb_t callback, void* context) {
    Trace t("set_img_subscr_cb");
    Lock lock(&m->lock);
    m->subscr_cb = callback;
    // A null callback unsubscribes and drops the context too, so no stale pointer stays behind.
    m->subscr_context = callback ? context : nullptr;
    return 0;
}

int32_t handle_image_subscription(zel_engineering* m) {
    Trace t("handle_image_subscription");
    // Having no subscriber is not an error: the caller gets 0 and no image is fetched.
    if (!has_subscriber(m, "handle_image_subscription")) return 0;
    zel_capture_data_t d = {};
    d.mode = 0;
    return handle_subscription_callback(m, &d);
}

int32_t handle_image_subscription_enroll(zel_engineering* m, int32_t capture_status, int32_t enrol_status,
                                         int32_t remaining, uint32_t finger_id) {
    Trace t("handle_image_subscription_enroll");
    if (!has_subscriber(m, "handle_image_subscription_enroll")) return 0;
    // Zeroing the record gives null image buffers, which makes the later free harmless if
    // retrieval fails early, and leaves the fields that do not apply to enrolment at 0.
    zel_capture_data_t d = {};
    d.mode = 2;
    d.capture_status = capture_status;
    d.enrol_status = enrol_status;
    d.remaining = remaining;
    d.finger_id = finger_id;
    return handle_subscription_callback(m, &d);
}

int32_t handle_image_subscription_auth(zel_engineering* m, int32_t capture_status, int32_t identify_status,
                                       uint32_t statistic1, uint32_t statistic2, uint32_t finger_id) {
    Trace t("handle_image_subscription_auth");
    if (!has_subscriber(m, "handle_image_subscription_auth")) return 0;
    zel_capture_data_t d = {};
    d.mode = 1;
    d.capture_status = capture_status;
    d.identify_status = identify_status;
    d.statistic1 = statistic1;
    d.statistic2 = statistic2;
    d.finger_id = finger_id;
    return handle_subscription_callback(m, &d);
}

int is_img_inj_enabled(zel_engineering* m) {
    Trace t("is_img_inj_enabled");
    Lock lock(&m->lock);
    return m->inj_request_cb != nullptr;
}

int32_t set_img_inj_cb(zel_engineering* m, zel_image_request_cb_t request, zel_image_cancel_cb_t cancel,
                       void* context) {
    Trace t("set_img_inj_cb");
    Lock lock(&m->lock);
    // The callbacks are accepted as a pair or not at all: a request without a cancel clears all
    // three fields. That is why testing the request pointer alone is enough to tell whether
    // injection is on.
    const bool both = request && cancel;
    m->inj_request_cb = both ? request : nullptr;
    m->inj_cancel_cb = both ? cancel : nullptr;
    m->inj_context = both ? context : nullptr;
    return 0;
}

int32_t handle_image_injection(zel_engineering* m) {
    static const char kName[] = "handle_image_injection";
    Trace t(kName);
    zel_image_request_cb_t request;
    void* context;
    {
        Lock lock(&m->lock);
        request = m->inj_request_cb;
        context = m->inj_context;
    }
    // The callback may have been removed after the caller found injection enabled, so the copy
    // taken under the lock is what counts.
    if (!request) return -6;
    zel_hal_img_data_t image = {};
    // Without the module lock, so that a cancel can be set while the
    // injector runs.
    int32_t r = request(context, &image);
    bool cancelled;
    zel_image_cancel_cb_t cancel;
    {
        Lock lock(&m->lock);
        // The state is read again because it may have changed while the injector ran. The cancel
        // callback and its context are taken together, so they belong to the same registration.
        cancelled = m->inj_cancel != 0;
        cancel = m->inj_cancel_cb;
        context = m->inj_context;
    }
    // Cancellation wins over the injector's own result: if the request returned 0 with an image
    // but the flag was set meanwhile, the image is dropped and the result is -7. The flag is not
    // reset here; it stays set until clear_cancel_image_injection.
    if (cancelled) {
        if (cancel) cancel(context);
        ELOGE("%s: Canceled\n", kName);
        r = -7;
    } else if (r != 0) {
        // Any failure of the injector is reported as -6, except -7, which keeps its meaning of
        // cancelled. A return of 5 becomes -6.
        if (r != -7) r = -6;
    } else if (!image.buffer) {
        ELOGE("%s: Failed to get zel image data: status: %d\n", kName, -6);
        r = -6;
    } else {
        r = zel_tee_debug_inject(m->hal->tee, ZEL_DEBUG_KIND_RAW, image.buffer, image.size);
    }
    // Reached on every path after the request. The buffer is released with free, so the injector
    // must allocate it with malloc and gives up ownership.
    zel_hal_ext_free_image(&image);
    return r;
}

void set_cancel_image_injection(zel_engineering* m) {
    Trace t("set_cancel_image_injection");
    Lock lock(&m->lock);
    m->inj_cancel = 1;
}

void clear_cancel_image_injection(zel_engineering* m) {
    Trace t("clear_cancel_image_injection");
    Lock lock(&m->lock);
    m->inj_cancel = 0;
}

// Must be called without the module lock, which is_img_inj_enabled and handle_image_injection take
// themselves. An injected image and a sensor capture both continue to the same retrieval below.
// The caller frees the images, also after an error, since one of them may already be filled.
int32_t capture_images(zel_engineering_t* m, zel_capture_data_t* d) {
    static const char kName[] = "capture_images";
    zel_hal_context_t* hal = m->hal;
    if (is_img_inj_enabled(m)) {
        d->capture_status = handle_image_injection(m);
    } else {
        uint8_t early = 0;
        const int32_t es = zel_tee_early_stop_ctrl(hal->sensor, &early);
        if (es != 0) ELOGE("%s: Setting early stop failed: status: %d", kName, es);
        zel_tee_debug_disable_check_pixels(hal->tee);
        d->capture_status = zel_tee_capture_image(hal->sensor, 1);
        // A cancel overrides whatever the capture returned, even 0, so the images are not fetched.
        if (zel_tee_sensor_cancelled(hal->sensor)) {
            ELOGE("%s: Capture image has been canceled", kName);
            d->capture_status = -7;
        }
        d->cac_result = static_cast<int32_t>(zel_tee_get_last_cac_result(hal->sensor));
        // The second call reuses the variable passed to the first, and is made only if the first
        // one succeeded.
        if (es == 0) {
            const int32_t rs = zel_tee_early_stop_ctrl(hal->sensor, &early);
            if (rs != 0) ELOGE("%s: Restoring early stop failed: status: %d", kName, rs);
        }
    }
    if (d->capture_status == 0) {
        int32_t r = zel_hal_ext_get_enhanced_image(m, &d->enhanced);
        if (r != 0) {
            ELOGE("%s: Failed getting enhanced image: status: %d", kName, r);
        } else {
            r = zel_hal_ext_get_raw_image(m, &d->raw);
            if (r != 0) ELOGE("%s: Failed getting raw image: status: %d", kName, r);
        }
        // A record whose images could not be fetched counts as a failed capture, so callers need
        // to check only the one status.
        if (r != 0) d->capture_status = r;
    }
    return d->capture_status;
}

// The callback and context are copied under the lock and called outside it, so the client may use
// operations that take the module lock.
void execute_capture_callback(zel_engineering_t* m, zel_capture_data_t* d) {
    zel_capture_cb_t cb;
    void* context;
    {
        Lock lock(&m->lock);
        cb = m->capture_cb;
        context = m->capture_context;
        // Zero remaining marks the last record and ends the registration. Plain capture and verify
        // leave the field at 0, so they deliver once. An enrolment reporting 2, -1, 1, 0 keeps the
        // callback for the first three records and drops it with the fourth. Clearing before the
        // call means a callback registered later is not wiped.
        if (d->remaining == 0) {
            m->capture_cb = nullptr;
            m->capture_context = nullptr;
        }
    }
    if (cb && context) {
        cb(context, d);
    } else {
        ELOGE("%s: callback was NULL", "execute_capture_callback");
    }
}

int32_t load_db(zel_hal_context_t* hal, const char* path, const char* name) {
    int32_t r = zel_tee_load_template_db(hal->tee, path);
    if (r != 0) ELOGE("%s: zel_tee_load_template_db: status: %d", name, r);
    r = zel_tee_load_instance_data(hal->bio);
    if (r != 0) ELOGE("%s: zel_tee_load_instance_data: status: %d", name, r);
    return r;
}

int32_t load_test_db(zel_engineering_t* m) {
    ELOGD("%s: current db %s, loading %s", "load_test_db", m->hal->db_path, ZEL_TEST_DB_PATH);
    // The temporary string lives until the end of the full expression, so the pointer stays valid
    // throughout load_db.
    return load_db(m->hal, test_db_path().c_str(), "load_test_db");
}

int32_t save_test_db(zel_engineering_t* m) { return zel_tee_store_template_db(m->hal->tee, test_db_path().c_str()); }

// Undoes load_test_db. Tasks that switch to the test database must end with this, or later work
// would run against the test templates.
void restore_regular_db(zel_engineering_t* m) {
    ELOGD("%s: loading %s", "restore_regular_db", m->hal->db_path);
    load_db(m->hal, m->hal->db_path, "restore_regular_db");
}

// Runs as an asynchronous task with the module as its argument. The mode stays 0 from the
// initialiser, and a failed capture is still delivered, with its status in the record.
void do_capture(void* argument) {
    auto* m = static_cast<zel_engineering_t*>(argument);
    zel_capture_data_t d = {};
    const int32_t r = capture_images(m, &d);
    if (r != 0) ELOGE("%s: capture_images: status: %d", "do_capture", r);
    execute_capture_callback(m, &d);
    free_captured_images(&d);
}

void do_verify(void* argument) {
    static const char kName[] = "do_verify";
    auto* m = static_cast<zel_engineering_t*>(argument);
    zel_capture_data_t d = {};
    int32_t r = load_test_db(m);
    // The template database may already have been replaced when this fails, because the instance
    // data is loaded second; so the regular one is loaded again here too.
    if (r != 0) {
        ELOGE("%s: load_test_db: status: %d", kName, r);
        execute_capture_callback(m, &d);
        restore_regular_db(m);
        return;
    }
    d.mode = 1;
    r = capture_images(m, &d);
    if (r != 0) {
        ELOGE("%s: capture_images: status: %d", kName, r);
    } else {
        uint32_t id = 0;
        d.identify_status = zel_tee_identify(m->hal->bio, &id);
        if (d.identify_status != 0) {
            ELOGE("%s: zel_tee_identify: status: %d", kName, d.identify_status);
        } else {
            d.finger_id = id;
            uint32_t updated = 0;
            // Runs only after a successful identification, while the test database is still
            // loaded. The file is rewritten only if the template really changed.
            const int32_t u = zel_tee_update_template(m->hal->bio, &updated);
            if (u != 0) {
                ELOGE("%s: zel_tee_update_template: status: %d", kName, u);
                d.template_update_status = u;
            } else {
                d.template_update_status = 0;
                if (updated) save_test_db(m);
            }
        }
    }
    // The client gets its record before the images are freed, and on failures as well, with the
    // reason in one of the status fields.
    execute_capture_callback(m, &d);
    free_captured_images(&d);
    restore_regular_db(m);
}

// The file is not removed but overwritten: an empty database is loaded and then stored under the
// test path. Both steps must succeed, or enrolment does not start.
bool delete_test_db(zel_engineering_t* m) {
    static const char kName[] = "delete_test_db";
    int32_t r = zel_tee_load_empty_db(m->hal->bio);
    if (r != 0) {
        ELOGE("%s: zel_tee_load_empty_db: status: %d", kName, r);
        return false;
    }
    r = save_test_db(m);
    if (r != 0) {
        ELOGE("%s: save_test_db: status: %d", kName, r);
        return false;
    }
    return true;
}

// false: the enrolment ends with an error.
bool enrol_loop(zel_engineering_t* m, zel_capture_data_t* d) {
    static const char kName[] = "do_enroll";
    for (;;) {
        // The images must be freed before the memset, which would otherwise overwrite the only
        // pointers to them. After a delivered sample they are already null and this does nothing.
        free_captured_images(d);
        memset(d, 0, sizeof *d);
        d->mode = 2;
        const int32_t status = capture_images(m, d);
        ELOGD("%s: capture_images: status: %d", kName, status);
        if (status == 0) {
            uint32_t remaining = 0;
            const int32_t r = zel_tee_enrol(m->hal->bio, &remaining);
            d->enrol_status = r;
            d->remaining = static_cast<int32_t>(remaining);
            ELOGD("%s: zel_tee_enrol: samples_remaining: %d", kName, d->remaining);
            // Negative is an error, zero means the last sample was taken, and positive asks for
            // more. With a result of 1 and 3 samples remaining, the record is delivered and the
            // loop captures again.
            if (r < 0) {
                ELOGE("%s: zel_tee_enrol: status: %d", kName, r);
                return false;
            }
            if (r == 0) {
                uint32_t fid = 0;
                int32_t e = zel_tee_end_enrol(m->hal->bio, &fid);
                if (e != 0) {
                    ELOGE("%s: zel_tee_end_enrol: status: %d", kName, e);
                } else if ((e = save_test_db(m)) != 0) {
                    ELOGE("%s: save_test_db: status: %d", kName, e);
                }
                if (e != 0) {
                    d->enrol_status = e;
                    return false;
                }
                d->finger_id = fid;
            }
            execute_capture_callback(m, d);
            free_captured_images(d);
            if (d->remaining == 0) return true;
            continue;
        }
        // These outcomes only cost one attempt. The -1 tells the client that no sample was
        // counted, and since it is not 0 the callback stays registered for the next try.
        if (status == ZEL_STATUS_WAIT_TIME || status == ZEL_STATUS_FINGER_LOST ||
            status == ZEL_STATUS_ENROLL_LOW_COVERAGE) {
            if (status == ZEL_STATUS_WAIT_TIME) ELOGD("%s: ZEL_STATUS_WAIT_TIME", kName);
            if (status == ZEL_STATUS_ENROLL_LOW_COVERAGE) ELOGD("%s: ZEL_STATUS_ENROLL_LOW_COVERAGE", kName);
            d->remaining = -1;
            execute_capture_callback(m, d);
            continue;
        }
        // Other capture errors, including the -7 of a cancel, end the enrolment; the caller
        // delivers the record, which still holds the status.
        return false;
    }
}

void do_enroll(void* argument) {
    static const char kName[] = "do_enroll";
    auto* m = static_cast<zel_engineering_t*>(argument);
    zel_hal_context_t* hal = m->hal;
    zel_capture_data_t d = {};
    bool ok = delete_test_db(m);
    if (ok) {
        load_test_db(m);
        d.mode = 2;
        // Lets a test enrolment begin without an authorised token. The switch lasts only for this
        // task and is turned back on below.
        int32_t r = zel_tee_set_token_validation_enable(hal->tee, 0);
        if (r != 0) {
            ELOGE("%s: zel_tee_set_token_validation_enable: status: %d", kName, r);
            ok = false;
        } else if ((r = zel_tee_begin_enrol(hal->bio)) != 0) {
            d.enrol_status = r;
            ELOGE("%s: zel_tee_begin_enrol: status: %d", kName, r);
            ok = false;
        }
    }
    if (ok) ok = enrol_loop(m, &d);
    if (!ok) {
        // The count may still be above 0 from the failed round. Forcing it to 0 makes this the
        // final record and releases the callback.
        d.remaining = 0;
        execute_capture_callback(m, &d);
    }
    // Every path: the regular database back, checking on again, and no
    // challenge left that an earlier token could answer.
    free_captured_images(&d);
    restore_regular_db(m);
    zel_tee_set_token_validation_enable(hal->tee, 1);
    uint64_t challenge = 0;
    const int32_t c = zel_tee_get_enrol_challenge(hal->tee, &challenge);
    if (c != 0) ELOGE("%s: zel_tee_get_enrol_challenge: status: %d\n", "clear_enroll_challenge", c);
}

int32_t start_capture(zel_engineering* m, zel_capture_cb_t callback, uint32_t mode, void* context) {
    static const char kName[] = "start_capture";
    Trace t(kName);
    pthread_mutex_lock(&m->hal->lock);
    // The numbers match the mode field in the delivered records: 0 captures, 1 verifies against
    // the test database, 2 enrols into it.
    zel_task_fn_t task = mode == 0 ? do_capture : mode == 1 ? do_verify : mode == 2 ? do_enroll : nullptr;
    // Idle before the new callback is stored: a capture that is cancelled
    // here delivers its last record to the callback it was started with.
    if (task) fingerprint_hal_goto_idle(m->hal);
    {
        // Taken only after the sensor is idle, because a capture that is ending needs this lock to
        // deliver its last record. The order is the hal lock first, then the module lock.
        Lock lock(&m->lock);
        m->capture_cb = callback;
        m->capture_context = context;
    }
    ELOGD("%s: Using capture mode: %d", kName, static_cast<int>(mode));
    if (task) fingerprint_hal_do_async_work(m->hal, task, m, 1);
    pthread_mutex_unlock(&m->hal->lock);
    return 0;
}

int32_t cancel_capture(zel_engineering* m) {
    Trace t("cancel_capture");
    pthread_mutex_lock(&m->hal->lock);
    // Stops the running task, then lets the hal resume its work. Both happen under the hal lock,
    // so no new capture can start in between through start_capture.
    fingerprint_hal_goto_idle(m->hal);
    fingerprint_hal_resume(m->hal);
    pthread_mutex_unlock(&m->hal->lock);
    return 0;
}

int32_t set_enroll_token(zel_engineering* m, const uint8_t* token, uint32_t length) {
    Trace t("set_enroll_token");
    pthread_mutex_lock(&m->hal->lock);
    // The running task is stopped before the token is passed on, and resume is called whether or
    // not the token was accepted; the caller gets the status of the authorisation.
    fingerprint_hal_goto_idle(m->hal);
    const int32_t r = zel_tee_authorize_enrol(m->hal->tee, token, length);
    if (r != 0) ELOGE("%s: zel_tee_authorize_enrol: status: %d\n", "set_enroll_token", r);
    fingerprint_hal_resume(m->hal);
    pthread_mutex_unlock(&m->hal->lock);
    return r;
}

int32_t get_enroll_challenge(zel_engineering* m, uint64_t* challenge) {
    Trace t("get_enroll_challenge");
    pthread_mutex_lock(&m->hal->lock);
    fingerprint_hal_goto_idle(m->hal);
    const int32_t r = zel_tee_get_enrol_challenge(m->hal->tee, challenge);
    if (r != 0) ELOGE("%s: zel_tee_get_enrol_challenge: status: %d\n", "get_enroll_challenge", r);
    fingerprint_hal_resume(m->hal);
    pthread_mutex_unlock(&m->hal->lock);
    return r;
}

// Packs two values into the single user pointer that the build info call passes through. It lives
// on the stack of get_build_info, so it is valid only until that function returns.
struct BuildInfoCall {
    zel_build_info_text_cb_t callback;
    void* context;
};

void get_build_info_callback(const uint8_t* reply, size_t size, void* user) {
    auto* call = static_cast<BuildInfoCall*>(user);
    // Replies with no byte past the offset are ignored, which also keeps the subtraction below
    // from wrapping around.
    if (!call->callback || !reply || size <= ZEL_BUILD_INFO_TEXT_OFFSET) return;
    // The text is bounded by the reply, whatever the application wrote.
    char text[ZEL_BUILD_INFO_TEXT_MAX + 1];
    const size_t avail = size - ZEL_BUILD_INFO_TEXT_OFFSET;
    // The copy ends at the first zero byte, the end of the reply or the maximum, whichever comes
    // first. With 5 bytes after the offset and a zero in the fourth, n is 3. As n never exceeds
    // the maximum, the terminator always fits.
    const size_t cap = avail < ZEL_BUILD_INFO_TEXT_MAX ? avail : ZEL_BUILD_INFO_TEXT_MAX;
    size_t n = 0;
    while (n < cap && reply[ZEL_BUILD_INFO_TEXT_OFFSET + n] != 0) ++n;
    memcpy(text, reply + ZEL_BUILD_INFO_TEXT_OFFSET, n);
    text[n] = '\0';
    // The text is a local array, so the receiver must copy it if it is needed after the call.
    call->callback(text, call->context);
}

int32_t get_build_info(zel_engineering* m, zel_build_info_text_cb_t callback, void* context) {
    Trace t("get_build_info");
    BuildInfoCall call{callback, context};
    const int32_t r = zel_tee_get_build_info(m->hal->tee, get_build_info_callback, &call);
    if (r != 0) ELOGE("%s: zel_tee_get_build_info: status: %d\n", "get_build_info", r);
    return r;
}

}  // namespace

extern "C" zel_engineering_t* zel_engineering_new(zel_hal_context_t* hal) {
    static const char kName[] = "zel_engineering_new";
    Trace t(kName);
    if (!hal) return nullptr;
    // Zeroed memory means that no callbacks are registered and the injection cancel flag is clear
    // from the start.
    auto* m = static_cast<zel_engineering_t*>(calloc(1, sizeof(zel_engineering_t)));
    if (!m) return nullptr;
    m->hal = hal;
    int16_t w = 0, h = 0;
    pthread_mutex_lock(&hal->lock);
    // Read once and kept for the life of the module; the size of each enhanced image buffer is
    // computed from it.
    const int32_t r = zel_tee_get_enhanced_image_size(hal->tee, &w, &h);
    pthread_mutex_unlock(&hal->lock);
    if (r != 0) {
        ELOGE("%s: zel_tee_get_enhanced_image_size: status: %d\n", kName, r);
        free(m);
        return nullptr;
    }
    m->width = static_cast<uint16_t>(w);
    m->height = static_cast<uint16_t>(h);
    // Filled by position, so the order must match the declaration of the table. Several entries
    // share a signature, for example the set and clear of the injection cancel, and swapping those
    // would still compile.
    m->ops = {get_sensor_size,
              set_img_subscr_cb,
              handle_image_subscription,
              handle_image_subscription_enroll,
              handle_image_subscription_auth,
              is_img_inj_enabled,
              set_img_inj_cb,
              handle_image_injection,
              set_cancel_image_injection,
              clear_cancel_image_injection,
              start_capture,
              cancel_capture,
              set_enroll_token,
              get_enroll_challenge,
              get_build_info};
    // Initialised after the last failing step, so the error paths above need only free the memory.
    pthread_mutex_init(&m->lock, nullptr);
    return m;
}

// Accepts null. The hal is not touched and stays with its owner. Tasks use the module as their
// argument, so none may be running or waiting when this is called.
extern "C" void zel_engineering_destroy(zel_engineering_t* module) {
    Trace t("zel_engineering_destroy");
    if (!module) return;
    pthread_mutex_destroy(&module->lock);
    free(module);
}

// Takes no lock itself, which lets handle_subscription_callback call it with the module lock held.
// The caller owns the buffer, and must free it even when the retrieval fails.
extern "C" int32_t zel_hal_ext_get_raw_image(zel_engineering_t* module, zel_hal_img_data_t* image) {
    static const char kName[] = "zel_hal_ext_get_raw_image";
    if (!module || !image) return ZEL_ERROR_PARAMETER;
    uint32_t size = 0;
    int32_t r = zel_tee_debug_get_retrieve_size(module->hal->tee, ZEL_DEBUG_KIND_RAW, &size);
    if (r != 0) {
        ELOGE("%s: zel_tee_debug_get_retrieve_size: status: %d", kName, r);
        image->size = 0;
        return r;
    }
    image->format = 0;
    // malloc(0) may return null, so at least one byte is requested; a null result then always
    // means that memory ran out.
    image->buffer = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (!image->buffer) {
        ELOGE("%s: Failed to allocate memory for subscription data: status: %d", kName, -9);
        image->size = 0;
        return -9;
    }
    image->size = size;
    r = zel_tee_debug_retrieve(module->hal->tee, ZEL_DEBUG_KIND_RAW, image->buffer, size);
    if (r != 0) ELOGE("%s: zel_tee_debug_retrieve: status: %d", kName, r);
    return r;
}

// Unlike the raw image, the size is not asked for but computed from the stored dimensions: 160 by
// 120 gives 19200 bytes, one per pixel. The format becomes 1 only after a successful retrieval.
extern "C" int32_t zel_hal_ext_get_enhanced_image(zel_engineering_t* module, zel_hal_img_data_t* image) {
    static const char kName[] = "zel_hal_ext_get_enhanced_image";
    if (!module || !image) return ZEL_ERROR_PARAMETER;
    const uint32_t size = static_cast<uint32_t>(module->width) * module->height;  // at most 65535²: no overflow
    image->buffer = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (!image->buffer) {
        ELOGE("%s: Failed to allocate memory for image data: status %d", kName, -9);
        image->size = 0;
        return -9;
    }
    image->size = size;
    const int32_t r = zel_tee_debug_retrieve(module->hal->tee, ZEL_DEBUG_KIND_ENHANCED, image->buffer, size);
    if (r == 0) image->format = 1;
    return r;
}

// Clearing the pointer makes repeated calls harmless, which the enrolment loop relies on: it frees
// after each delivery and again at the start of the next round.
extern "C" void zel_hal_ext_free_image(zel_hal_img_data_t* image) {
    if (!image || !image->buffer) return;
    free(image->buffer);
    image->buffer = nullptr;
    image->size = 0;
}
