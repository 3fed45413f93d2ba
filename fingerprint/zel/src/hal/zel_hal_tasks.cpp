// The worker tasks: authentication, enrolment, removal and enumeration, with
// the capture and reporting helpers they share. They run only on the HAL
// worker and never take the HAL lock.
#include <cutils/properties.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "hal_internal.h"
#include "platform/clock.h"
#include "platform/kill_point.h"
#include "platform/kill_points.h"
#include "zel_tee_kpi.h"

using namespace zel_hal;

namespace {

// Carries out authentication, enrolment, removal and enumeration on the worker thread, one task at
// a time. Authentication and enrolment loop over capture_image, which takes a picture from the
// sensor or from the engineering module's injection, and feed it to the TEE until a result, an
// error or a cancellation ends the loop. Outcomes go to the client through the notify functions,
// and figures gathered in g_unlock and g_enroll go to checkin. Changes to templates are made in
// the TEE first and then stored to the group's file, which is loaded again when storing an
// enrolment or a removal fails.
constexpr int kMinFqStart = 15;
constexpr int kMaxFailures = 5;
constexpr int kDefaultFalseTouch = 38;
constexpr useconds_t kResultPauseUs = 400000;
constexpr std::uint32_t kPressEvent = 0x20000;
constexpr std::uint32_t kTriggerEvent = 2;

bool engineering_on(const zel_hal_context_t* c) { return zel_tee_engineering_enabled(c->tee) != 0; }

// Process id 0 means the calling thread, here the worker. A failure is logged and authentication
// goes on without the pinning.
void pin_to_cpu7() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(7, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) HLOGE("%s sched_setaffinity failed", "do_authenticate");
}

// Room for the application's template limit; NULL with count 0 when none.
// A limit the list command refuses anyway allocates nothing.
std::uint32_t* id_list(const zel_hal_context_t* c, std::uint32_t* capacity) {
    *capacity = zel_tee_get_max_number_of_templates(c->tee);
    if (*capacity == 0 || *capacity >= ZEL_FINGER_IDS_MAX) {
        *capacity = 0;
        return nullptr;
    }
    return static_cast<std::uint32_t*>(calloc(*capacity, sizeof(std::uint32_t)));
}

// Makes the TEE's templates match the stored file again after a change that could not be saved.
// Failures are only logged, as the callers are already reporting an error.
void reload_db(zel_hal_context_t* c, const char* name) {
    int32_t r = zel_tee_load_template_db(c->tee, c->db_path);
    if (r != 0) HLOGE("%s: zel_tac_load_user_db failed with error %s", name, zel_error_str(zel_decode_result(r)));
    r = zel_tee_load_instance_data(c->bio);
    if (r != 0)
        HLOGE("%s: zel_tee_load_instance_data failed with error %s", name, zel_error_str(zel_decode_result(r)));
}

// Sense-touch press and release after a captured image (force sensors only).
int32_t force_trigger(zel_hal_context_t* c, int32_t status) {
    const zel_hal_modules_t& m = modules();
    // Without a force sensor, the module or its configuration, the capture status passes through
    // unchanged.
    if (!zel_tee_force_sensor_enabled(c->tee) || !c->sense_touch || !m.sense_touch_get_config) return status;
    const zel_sense_touch_config_t* cfg = m.sense_touch_get_config();
    if (!cfg) return status;
    // Waits for the button force only after a good image. A failed or timed-out press replaces the
    // status, so the image is not used further and the release step below is skipped.
    if (status == 0 && cfg->trigger) {
        const int32_t r = zel_decode_result(
                zel_tee_wait_for_button_down_force(c->sensor, cfg->timeout_ms, cfg->press_threshold));
        if (r == 0) {
            if (m.report_input_event) m.report_input_event(kPressEvent, kTriggerEvent, 1);
        } else {
            status = r;
        }
    }
    if (status == 0 && cfg->release) {
        const int32_t r = zel_decode_result(
                zel_tee_wait_for_button_up_force(c->sensor, cfg->timeout_ms, cfg->release_threshold));
        // A timeout counts as released, so a finger that keeps pressing still yields the release
        // event and the image stays usable.
        if (r == 0 || r == ZEL_ERROR_TIMEDOUT) {
            if (m.report_input_event) m.report_input_event(kPressEvent, kTriggerEvent, 0);
            status = 0;
        } else {
            status = r;
        }
    }
    return status;
}

}  // namespace

// Logs a capture status under the caller's name: the statuses expected in normal use at debug
// level, others as errors, and 0 not at all.
extern "C" void log_capture_status(const char* name, int32_t status) {
    switch (status) {
        case 0: return;
        case ZEL_STATUS_WAIT_TIME: HLOGD("%s ZEL_STATUS_WAIT_TIME", name); return;
        case ZEL_STATUS_FINGER_LOST: HLOGD("%s ZEL_STATUS_FINGER_LOST", name); return;
        case ZEL_STATUS_BAD_QUALITY: HLOGD("%s ZEL_STATUS_BAD_QUALITY", name); return;
        case ZEL_STATUS_ENROLL_LOW_COVERAGE: HLOGD("%s ZEL_STATUS_ENROLL_LOW_COVERAGE", name); return;
        default: HLOGE("%s, capture_status: %d", name, status); return;
    }
}

// Passes an acquired code to the client of the context registered with it. do_authenticate
// registers it for the length of the task and takes it out again at the end.
extern "C" void boost_callback(void* context, int32_t code) {
    if (context) notify_acquired(static_cast<zel_hal_context_t*>(context), code);
}

// Takes one image and returns its status: 0 for a usable image, negative for an error, other
// values for a capture that gave none. When injection is enabled, the engineering module supplies
// the image and neither capture times nor force events are recorded.
extern "C" int32_t capture_image(zel_hal_context_t* c, uint8_t wait_for_finger, uint8_t enrolling) {
    const zel_hal_modules_t& m = modules();
    if (engineering_on(c) && c->engineering && m.is_img_inj_enabled && m.handle_image_injection &&
        m.is_img_inj_enabled(c->engineering))
        return m.handle_image_injection(c->engineering);
    uint32_t ms = 0;
    int32_t status = zel_tee_capture_image_with_time(c->sensor, wait_for_finger, &ms, enrolling);
    // The unlock record keeps the time of the latest capture, while the enrolment record adds them
    // up for the average taken at the end of do_enroll.
    g_unlock.cap_time = ms;
    g_enroll.cap_time += ms;
    // Captures that do not wait for a finger skip the force step and so send no press or release
    // events.
    if (wait_for_finger) status = force_trigger(c, status);
    return status;
}

// Reports the end of one touch. Before phase 2 no identification has given a verdict, so the
// client gets only an acquired code, and neither the failure count nor the checkin record changes.
// In phase 2 a nonzero finger_id sends the match with its token, and 0 sends a reject without one.
extern "C" void send_notification(zel_hal_context_t* c, uint32_t finger_id, int32_t capture_status, int phase,
                                  int* fail_count) {
    log_capture_status("send_notification", capture_status);
    if (phase != 2) {
        notify_acquired(c, capture_status == ZEL_STATUS_FINGER_LOST ? 5 : 2);
        return;
    }
    uint8_t token[ZEL_HAT_SIZE] = {};
    uint32_t length = 0;
    if (finger_id != 0) {
        if (zel_tee_get_auth_result(c->tee, token, sizeof token) != 0) {
            explicit_bzero(token, sizeof token);
            return;
        }
        length = ZEL_HAT_SIZE;
    } else if (fail_count) {
        ++*fail_count;
    }
    notify_acquired(c, 0);
    // The token pointer is valid only during the callback, as the buffer is wiped right after it.
    // A reject passes null and length 0.
    notify_authenticated(c, finger_id, current_gid(c), length ? token : nullptr, length);
    explicit_bzero(token, sizeof token);
    // Holds the worker for 0.4 s after a result, which also delays the next capture.
    vyn_usleep(kResultPauseUs);
    if (finger_id != 0) {
        g_unlock.result = 2;
        g_unlock.rj_cnt = 0;
        checkin_temp_data();
        g_reject_burst_ms.store(0);
    } else {
        g_unlock.result = 0;
        g_unlock.rj_cnt = static_cast<uint8_t>(g_unlock.rj_cnt + 1);
        // The fifth reject in a row stamps the time that zel_cancel later compares with its two
        // seconds; a match sets both the count and the stamp back to 0.
        if (g_unlock.rj_cnt >= kMaxFailures) g_reject_burst_ms.store(wall_ms());
    }
    // Checkin gets a copy, so the shared record itself is not handed out.
    const checkin_unlock_info_t copy = g_unlock;
    checkin_unlock_data(&copy);
}

// Authenticates until a finger matches, five touches are rejected, an error occurs or the task is
// cancelled. A touch may take several captures: phase 0 waits for a new touch, 1 means captured
// without a verdict, 2 means identification gave one. The touch is judged when the finger leaves,
// its time is up or a match is found, and the state then returns to phase 0.
extern "C" void do_authenticate(void* context) {
    static const char kName[] = "do_authenticate";
    auto* c = static_cast<zel_hal_context_t*>(context);
    char value[PROPERTY_VALUE_MAX] = {};
    property_get("vendor.false_touch_quality", value, "0");
    int threshold = atoi(value);
    // A nonzero property value wins. Otherwise the threshold is 38 with finger-lost detection on
    // and 0 with it off, where no quality falls below it. Text that is not a number reads as 0 and
    // so takes the default.
    if (threshold == 0) threshold = g_finger_lost_detection.load() ? kDefaultFalseTouch : 0;
    HLOGD("%s: False Touch Quality Property values is %d finger_lost_detction: %d", kName, threshold,
          g_finger_lost_detection.load());

    int32_t result = zel_tee_set_auth_challenge(c->tee, c->operation_id);
    if (result == 0) {
        memset(&g_unlock, 0, sizeof g_unlock);
        registerBoostCallback(boost_callback, c);
        pin_to_cpu7();
        int phase = 0;
        uint32_t best_coverage = 0;
        int min_fq = kMinFqStart;
        int fail_count = 0;
        int64_t touch_start = monotonic_raw_ms();
        for (;;) {
            uint32_t matched = 0;
            zel_identify_details_t details = {};
            g_unlock.cap_time = 0;
            g_unlock.mt_time = 0;
            g_unlock.quality = 0;
            const uint8_t detection = g_finger_lost_detection.load();
            g_unlock.vendor_flag = static_cast<uint8_t>(1 - detection);
            zel_tee_kpi_start_sequence(c->tee, phase == 0);
            const int limit = detection ? 300 : 350;
            HLOGD("%s DIFF_TIMEOUT: %d\n", kName, limit);

            // Only the first capture of a touch waits for the finger; repeats within the touch
            // take the next image at once.
            const int32_t status = capture_image(c, phase == 0 && detection, 0);
            if (status < 0) {
                zel_tee_deep_sleep(c->sensor);
                result = status;
                break;
            }
            // A cancel can arrive after the image was taken, so it is checked again before any
            // matching is done.
            if (zel_tee_sensor_cancelled(c->sensor)) {
                zel_tee_deep_sleep(c->sensor);
                result = ZEL_ERROR_CANCELLED;
                break;
            }
            // The clock starts after the first capture, so the wait for the finger does not count
            // towards the limit.
            if (phase == 0) touch_start = monotonic_raw_ms();

            int32_t identify_status = 0;
            if (status == 0) {
                identify_status = zel_tee_identify_image_status(c->bio, &matched, &details);
                // Remembered over the captures of one touch, to judge it when its last capture
                // gave no image.
                if (matched == 0) best_coverage = std::max(best_coverage, details.coverage);
                if (engineering_on(c) && c->engineering) {
                    zel_identify_statistics_t stats = {};
                    if (zel_tee_get_identify_statistics(c->bio, &stats) != 0)
                        HLOGE("%s failed to get identify statistics", "handle_kpi_statistics");
                    if (modules().handle_image_subscription_auth)
                        modules().handle_image_subscription_auth(c->engineering, 0, result, stats.values[1],
                                                                 stats.values[2], matched);
                }
                if (identify_status < 0) {
                    zel_tee_deep_sleep(c->sensor);
                    result = identify_status;
                    break;
                }
                // Identify status 4 is no verdict: the phase stays where it was and the touch may
                // be captured again.
                if (identify_status != 4) phase = 2;
            }
            if (phase == 0) phase = 1;
            const int64_t elapsed = monotonic_raw_ms() - touch_start;
            HLOGE("%s capture_status: %d, identify_status: %d,%d  id: %u, DIFF_TIMEOUT: %d", kName, status,
                  identify_status, phase, matched, limit);
            // Limits the time to what the 16-bit field holds: 70000 ms is stored as 65535 instead
            // of wrapping to 4464.
            g_unlock.mt_time = static_cast<uint16_t>(std::clamp<int64_t>(elapsed, 0, UINT16_MAX));
            // Packs two figures into one number: quality 40 and coverage 75 become 40075.
            g_unlock.quality = details.quality * 1000u + details.coverage;

            int64_t q = 0;
            // Otherwise the touch is still open: the loop captures again, keeping the phase, the
            // start time and the best coverage.
            if (status == ZEL_STATUS_FINGER_LOST || elapsed >= limit || matched != 0) {
                q = status == 0 ? details.quality : best_coverage;
                HLOGD("%s,  min_fq: %d, quality: %d:%d  coverage: %d\n", kName, min_fq, static_cast<int>(q),
                      details.quality, details.coverage);
                // Such a touch is dropped without telling the client or counting a failure. This
                // applies to a match too when its quality is below min_fq.
                if (status == ZEL_STATUS_BAD_QUALITY || identify_status == 4 || q < min_fq) {
                    HLOGD("%s, ignore this attempt! \n", kName);
                } else if (matched != 0) {
                    send_notification(c, matched, status, phase, &fail_count);
                } else {
                    HLOGD("%s false-touch: quality=%d, threshold=%d", kName, static_cast<int>(q), threshold);
                    // An unmatched touch below the threshold counts as a false touch, and each one
                    // raises the bar for later touches. With threshold 38 and quality 20, six such
                    // touches lift min_fq from 15 to 21, and the next touch of quality 20 is
                    // already dropped by the check above. min_fq stops rising at the threshold.
                    if (q < threshold) {
                        if (min_fq < threshold) {
                            ++min_fq;
                            HLOGD("%s, min_fq increased: %d \n", kName, min_fq);
                        }
                    } else if (status == ZEL_STATUS_FINGER_LOST && g_finger_lost_detection.load() == 0) {
                        // The finger left early on purpose: nothing to report.
                        // Read now, not at the pass start: the device maker's
                        // finger-down event comes while this touch is captured.
                    } else {
                        send_notification(c, 0, status == ZEL_STATUS_ENROLL_LOW_COVERAGE ? 3 : status, phase,
                                          &fail_count);
                    }
                }
                best_coverage = 0;
                phase = 0;
                // Switching detection off holds for one touch; the next touch starts with it on
                // again.
                g_finger_lost_detection.store(1);
            }

            zel_tee_deep_sleep(c->sensor);
            if (status == 0) {
                if (identify_status == 4) {
                    // Status 4 skips the template update and stores the database as it stands.
                    zel_tee_store_template_db(c->tee, c->db_path);
                } else if (identify_status == 0) {
                    uint32_t updated = 0;
                    // After a regular identification the TEE may refine its template. The file is
                    // written only if something changed, and a negative answer ends the task.
                    const int32_t r = zel_tee_update_template(c->bio, &updated);
                    if (r < 0) {
                        result = r;
                        break;
                    }
                    if (r == 0 && updated) zel_tee_store_template_db(c->tee, c->db_path);
                }
            }
            // The same quality test as above, so a match that was dropped for low quality does not
            // end the task.
            if (q >= min_fq && matched != 0) break;
            if (fail_count >= kMaxFailures) {
                HLOGD("%s failed %d times", kName, fail_count);
                // Borrows the cancelled code to end the task without notify_error below, since the
                // client has already received the five rejects.
                result = ZEL_ERROR_CANCELLED;
                break;
            }
        }
    }

    // Unregistered on every way out, so a late boost event does not reach the client after the
    // task has ended.
    registerBoostCallback(nullptr, nullptr);
    g_finger_lost_detection.store(1);
    zel_tee_kpi_stop_sequence(c->tee);
    if (result != 0) {
        const int32_t decoded = zel_decode_result(result);
        HLOGE("%s failed %s", kName, zel_error_str(decoded));
        // A cancellation is not reported here because zel_cancel sends its own error code.
        if (decoded != ZEL_ERROR_CANCELLED) notify_error(c, 1);
    }
    if (zel_tee_log_to_file_enabled(c->tee)) zel_tee_write_ta_log(kName, c->tee);
}

// Enrols one finger: authorises with the token from the context, collects images until the TEE
// needs no more, then saves the new template. The client sees progress with finger id 0 and the
// remaining steps, and at the end the real id with 0 remaining.
extern "C" void do_enroll(void* context) {
    static const char kName[] = "do_enroll";
    auto* c = static_cast<zel_hal_context_t*>(context);
    const zel_hal_modules_t& m = modules();
    const uint32_t gid = current_gid(c);
    memset(&g_enroll, 0, sizeof g_enroll);
    struct timeval start;
    vyn_gettimeofday(&start);
    uint32_t remaining = 0;
    uint32_t attempts = 0;
    int32_t result = 0;
    int steps = 0;

    auto tell_engineering = [&](int32_t status, uint32_t left, uint32_t fid) {
        if (engineering_on(c) && c->engineering && m.handle_image_subscription_enroll)
            m.handle_image_subscription_enroll(c->engineering, 0, status, left, fid);
    };

    // The token must be accepted before the enrolment begins; if not, the loop is skipped and the
    // error is reported below.
    result = zel_tee_authorize_enrol(c->tee, c->hat, ZEL_HAT_SIZE);
    if (result == 0) {
        zel_tee_kpi_start(c->tee);
        result = zel_tee_begin_enrol(c->bio);
    }
    bool completed = false;
    while (result == 0) {
        const int32_t status = capture_image(c, 1, 1);
        log_capture_status(kName, status);
        // Captures the user can simply repeat: the client gets a hint, the attempt is counted, and
        // no image goes to zel_tee_enrol.
        if (status == ZEL_STATUS_WAIT_TIME || status == ZEL_STATUS_FINGER_LOST ||
            status == ZEL_STATUS_ENROLL_LOW_COVERAGE) {
            notify_acquired(c, status == ZEL_STATUS_WAIT_TIME ? 2 : status == ZEL_STATUS_FINGER_LOST ? 5 : 1);
            ++attempts;
            continue;
        }
        if (status != 0) {
            if (status < 0) result = status;
            break;  // 0 and above end the task quietly
        }
        ++attempts;
        // A negative answer ends the enrolment with an error, 0 means the template is complete,
        // and positive values say how this image was received while the loop goes on.
        const int32_t enroll_status = zel_tee_enrol(c->bio, &remaining);
        if (enroll_status < 0) {
            result = enroll_status;
            break;
        }
        if (enroll_status == 0) {
            completed = true;
            break;
        }
        switch (enroll_status) {
            case ZEL_STATUS_ENROLL_PROGRESS:
                notify_enroll_result(c, 0, gid, remaining);
                notify_acquired(c, 0);
                break;
            case ZEL_STATUS_ENROLL_LOW_COVERAGE: notify_acquired(c, 1); break;
            case ZEL_STATUS_ENROLL_TOO_SIMILAR:
                // Counted for checkin as a finger that was not moved; the client gets the
                // unchanged kind of progress call plus code 1000 as a hint.
                g_enroll.immobile = static_cast<uint8_t>(g_enroll.immobile + 1);
                notify_enroll_result(c, 0, gid, remaining);
                notify_acquired(c, 1000);
                break;
            case ZEL_STATUS_ENROLL_LOW_QUALITY:
                g_enroll.bad_img = static_cast<uint8_t>(g_enroll.bad_img + 1);
                notify_acquired(c, 3);
                break;
            case ZEL_STATUS_ENROLL_LOW_MOBILITY: notify_acquired(c, 1001); break;
            default: HLOGE("%s, unexpected enroll_status %d", "enroll_notify", enroll_status); break;
        }
        tell_engineering(enroll_status, remaining, 0);
        kill_point(KP_ZEL_ENROLL_STEP);
        ++steps;
    }

    if (completed) {
        uint32_t fid = 0;
        result = zel_tee_end_enrol(c->bio, &fid);
        if (result == 0) {
            kill_point(KP_ZEL_ENROLL_ENDED);
            result = zel_tee_store_template_db(c->tee, c->db_path);
            if (result != 0) {
                // The new template exists only in the TEE's memory at this point. Loading the file
                // again drops it, so a finger reported as failed cannot be matched later.
                reload_db(c, kName);
            } else if (zel_tee_sensor_cancelled(c->sensor)) {
                HLOGD("%s cancelled enroll", "enroll_save_template");
                // A cancel can arrive while the template is being saved. The finger is then
                // deleted and the file stored again, before the client has been told of its id.
                zel_tee_delete_template(c->bio, fid);
                zel_tee_store_template_db(c->tee, c->db_path);
                result = ZEL_ERROR_CANCELLED;
            } else {
                uint64_t id = 0;
                const int32_t r = zel_tee_get_template_db_id(c->bio, &id);
                if (r != 0) {
                    HLOGE("%s failed to get auth id %i", kName, r);
                    // The finger is already stored, so a missing id does not fail the enrolment;
                    // clients read 0 until it is set again.
                    id = 0;
                }
                set_authenticator_id(c, id);
                g_enroll.f_id = fid;
                notify_enroll_result(c, fid, gid, 0);
                tell_engineering(0, remaining, fid);
            }
        }
    }

    // Only the application's commands set a result; a status where they must
    // answer 0 fails the enrolment like an error (the capture statuses that
    // end the loop quietly never get here).
    if (result != 0) {
        const int32_t decoded = zel_decode_result(result);
        HLOGE("%s failed %s", kName, zel_error_str(decoded));
        // Translates the TEE's error into the client's codes. Cancellation sends nothing, as
        // zel_cancel reports it, and errors without a case of their own become code 1.
        switch (decoded) {
            case ZEL_ERROR_ALREADY_ENROLLED:
                notify_error(c, 1000);
                tell_engineering(result, remaining, 0);
                break;
            case ZEL_ERROR_TOO_MANY_FAILED_ATTEMPTS:
                g_enroll.result = 2;
                notify_error(c, 2);
                break;
            case ZEL_ERROR_PARAMETER: notify_error(c, 2); break;
            case ZEL_ERROR_STORAGE: notify_error(c, 4); break;
            case ZEL_ERROR_TIMEDOUT: notify_error(c, 3); break;
            case ZEL_ERROR_CANCELLED: break;
            default: notify_error(c, 1); break;
        }
    }

    zel_tee_kpi_stop(c->tee);
    if (zel_tee_log_to_file_enabled(c->tee)) zel_tee_write_ta_log(kName, c->tee);
    // A run with fewer than two attempts is not sent to checkin, which also keeps the division
    // below away from zero.
    if (attempts >= 2) {
        // Turns the sum into an average: 900 ms over 3 attempts becomes 300.
        g_enroll.cap_time /= attempts;
        struct timeval now;
        vyn_gettimeofday(&now);
        int64_t seconds = static_cast<int64_t>(now.tv_sec) - start.tv_sec;
        // Counts full seconds only: from 10.9 s to 13.1 s the seconds differ by 3, but the smaller
        // microsecond part takes one off, leaving 2.
        if (now.tv_usec < start.tv_usec) --seconds;
        g_enroll.enr_time = static_cast<uint16_t>(std::clamp<int64_t>(seconds, 0, UINT16_MAX));
        const checkin_enroll_info_t copy = g_enroll;
        checkin_enroll_data(&copy);
    }
}

// Deletes one finger, or the whole group when remove_fid is 0, storing the file after each
// deletion. The client hears of each finger as soon as its removal is on file. The first failure
// stops the loop, sends error 6 and reloads the database.
extern "C" void do_remove(void* context) {
    static const char kName[] = "do_remove";
    auto* c = static_cast<zel_hal_context_t*>(context);
    const uint32_t gid = current_gid(c);
    const uint32_t target = c->remove_fid;
    uint32_t capacity = 0;
    uint32_t single = target;
    // A single finger uses a local variable as a list of one, so both cases share the loop below
    // and only the group list comes from the heap.
    uint32_t* ids = target != 0 ? &single : id_list(c, &capacity);
    uint32_t count = 0;
    int32_t failure = 0;
    if (target != 0) {
        count = 1;
    } else {
        // Passes the room in the list in and gets the number of fingers back.
        count = capacity;
        failure = zel_tee_get_finger_ids(c->bio, &count, ids);
        if (failure == 0 && count == 0) {
            // With nothing to remove the client still gets one call, with finger id 0 and 0
            // remaining, so it does not wait in vain.
            notify_removed(c, 0, gid, 0);
            free(ids);
            return;
        }
        // Keeps the loop inside the allocated list should the TEE report more fingers than there
        // is room for.
        count = std::min(count, capacity);
    }
    for (uint32_t i = 0; failure == 0 && i < count; ++i) {
        // A finger that is not found counts as removed: it is reported like the others, but
        // nothing is stored because nothing changed.
        const int32_t r = zel_tee_delete_template(c->bio, ids[i]);
        if (r == 0) {
            const int32_t s = zel_tee_store_template_db(c->tee, c->db_path);
            if (s != 0) {
                HLOGE("%s store_template_db failed %i", kName, s);
                failure = s;
                break;
            }
        } else if (zel_decode_result(r) != ZEL_ERROR_NOT_FOUND) {
            HLOGE("%s delete_template failed %i", kName, r);
            failure = r;
            break;
        }
        // The count runs down to 0: for three fingers the client sees 2, 1 and 0 remaining.
        notify_removed(c, ids[i], gid, count - i - 1);
    }
    if (ids != &single) free(ids);
    if (failure == 0) {
        // Removing a whole group ends with one extra call with finger id 0, as in the empty case
        // above.
        if (target == 0) notify_removed(c, 0, gid, 0);
        return;
    }
    notify_error(c, 6);
    HLOGE("%s failed %i, reloading db", kName, ZEL_ERROR_PAL);
    // A deletion that could not be stored has already happened in memory; the reload brings that
    // finger back, in line with what the client was told.
    reload_db(c, kName);
}

// Reports the stored fingers one by one with a falling remaining count, so two fingers give 1 and
// then 0. An empty group gives a single call with finger id 0, and a failure gives error 2.
extern "C" void do_enumerate(void* context) {
    static const char kName[] = "do_enumerate";
    auto* c = static_cast<zel_hal_context_t*>(context);
    const uint32_t gid = current_gid(c);
    uint32_t capacity = 0;
    uint32_t* ids = id_list(c, &capacity);
    uint32_t count = capacity;
    // count goes in as the room in the list and comes back as the number of fingers.
    const int32_t r = zel_tee_get_finger_ids(c->bio, &count, ids);
    if (r != 0) {
        notify_error(c, 2);
        HLOGE("%s failed %s", kName, zel_error_str(zel_decode_result(r)));
    } else if (count == 0) {
        notify_enumerate(c, 0, gid, 0);
    } else {
        count = std::min(count, capacity);
        for (uint32_t i = 0; i < count; ++i) notify_enumerate(c, ids[i], gid, count - i - 1);
    }
    // The list may be null when the template limit gave no room; free accepts that.
    free(ids);
}
