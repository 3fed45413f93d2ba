// The verification workflow: opens (or reuses) a verification in the
// trusted application, waits for touches, captures, reports the verdict,
// hands the application's authentication token to the host on a match and
// learns from a good match. Runs only on the task thread.
#include <stdlib.h>
#include <string.h>

#include "fps_checkin_zor.h"
#include "platform/clock.h"
#include "ree_flow_common.h"
#include "ree_platform_android.h"

using namespace zor_flow;

// Zero makes the next verification capture at once instead of relying on a new touch. It is set
// through ree_verification_extra_api and put back to 1 when a verification finishes, so a zero has
// to be set again for each run.
std::atomic<uint8_t> g_finger_lost_detection{1};

namespace {

constexpr char kTag[] = "REE_VERIFY";
constexpr uint32_t kStart = 32, kStep = 33;
// An unlock line is written only if the capture took at most this long: 399 ms is reported, 400 ms
// is not.
constexpr uint32_t kLineLimitMs = 399;
constexpr uint32_t kLearnPauseMs = 400;

// One nonzero byte of a 644-byte block: its position and its value.
struct Criteria {
    uint16_t offset;
    uint8_t value;
};

const Criteria kBlockA[] = {
    {0, 3},     {168, 48},  {170, 97},  {173, 45},  {174, 45},  {176, 72},  {188, 85},  {189, 80},
    {193, 255}, {208, 48},  {210, 97},  {213, 45},  {214, 45},  {216, 72},  {228, 85},  {229, 80},
    {233, 255}, {248, 48},  {250, 97},  {253, 45},  {254, 45},  {256, 72},  {268, 85},  {269, 80},
    {273, 255}, {408, 16},  {410, 97},  {413, 45},  {414, 45},  {416, 72},  {428, 85},  {429, 80},
    {433, 255}, {448, 30},  {488, 255}, {489, 255}, {490, 255}, {491, 255}};
const Criteria kBlockB[] = {{0, 3},     {164, 16},  {169, 45}, {172, 72},  {173, 255}, {174, 255},
                            {190, 60},  {204, 16},  {209, 45}, {212, 72},  {213, 255}, {214, 255},
                            {230, 60},  {404, 16},  {409, 45}, {412, 72},  {430, 60}};

// The block is cleared first, so a table needs to list only the nonzero bytes; {170, 97} sets
// block[170] to 97 and leaves its neighbours alone. The parameter type fixes the block at 644
// bytes, and there is no check on offsets, so every table entry must stay below 644.
template <size_t N>
void fill_block(uint8_t (&block)[644], const Criteria (&table)[N]) {
    memset(block, 0, sizeof block);
    for (const Criteria& c : table) block[c.offset] = c.value;
}

// Filled in stages during one verification: cap_time after a capture, mt_time, result and rj_cnt
// in verdict(). It is cleared at the start of each session, so rj_cnt counts the rejections since
// then.
checkin_zor_unlock_info_t g_unlock;

void stamp(timeval* tv) { vyn_gettimeofday(tv); }

// end - start, a negative microsecond part borrowing one second; in ms.
uint32_t diff_ms(const timeval& start, const timeval& end, timeval* out) {
    // From 5 s 900000 us to 7 s 100000 us the raw difference is 2 s and -800000 us; after the
    // borrow it is 1 s and 200000 us, which returns 1200.
    timeval d{end.tv_sec - start.tv_sec, end.tv_usec - start.tv_usec};
    if (d.tv_usec < 0) {
        d.tv_usec += 1000000;
        d.tv_sec -= 1;
    }
    *out = d;
    // An end before the start counts as 0 ms, while *out still receives the negative difference.
    if (d.tv_sec < 0) return 0;
    return static_cast<uint32_t>(d.tv_sec * 1000 + d.tv_usec / 1000);
}

// Packs a property as two 16-bit halves of the key followed by the value: key 0x010B4204 puts
// 0x4204 first and 0x010B second. The buffer leaves 8 bytes for the value, so size must not exceed
// 8. The size passed on counts the value alone, without the 4 header bytes.
void write_prop(ree_zor_agent_t* a, uint32_t key, const void* value, uint32_t size) {
    uint8_t payload[12];
    const uint16_t set = key & 0xFFFF, id = key >> 16;
    memcpy(payload, &set, 2);
    memcpy(payload + 2, &id, 2);
    memcpy(payload + 4, value, size);
    ree_set_zor_prop(a, payload, size);
}

void set_trigger_type(ree_zor_agent_t* a) {
    REE_LOG(4, kTag, "entered, trigger_type = %d", static_cast<int>(a->verify_trigger_type));
    write_prop(a, 0x010B4204, &a->verify_trigger_type, 4);
}

zor_ec send(ree_zor_agent_t* a, uint32_t event, zor_exec_result_t* r) { return send_step(a, kStep, event, nullptr, 0, r); }

void record_event(ree_zor_agent_t* a, uint32_t id) {
    const zor_event_record_t record{a->gid, 0, 0, 0, nullptr};
    notify(a, id, &record, sizeof record);
}

// State of one verification call. r holds the latest capture or match reply, and the flags taken
// from it outlive the reply because the learning decision comes later. fids stays all zero when no
// registration record could be read.
struct Run {
    ree_zor_agent_t* a;
    uint32_t fids[10] = {};
    zor_exec_result_t r{};
    uint8_t palm = 0;
    bool noise = false, slide = false;
    uint32_t match = kFtmNone;
    uint64_t touch_us = 0;
};

// Not matched or matched: the verdict events and the checkin line.
void verdict(Run& run) {
    ree_zor_agent_t* a = run.a;
    zor_exec_result_t copy = run.r;
    // A slide seen in either the capture or the match reply is kept, since the caller uses
    // run.slide after this returns to decide whether to learn.
    run.slide = run.slide || u8_at(copy, kOffSlide) != 0;
    REE_LOG(4, kTag, "entered");
    const uint32_t match = u32_at(copy, kOffMatch);
    if (match == kFtmNotMatch) {
        // A palm ends a mismatch silently: no event, no rejection counted and no image dumped.
        if (run.palm) return;
        // The first test that holds picks the single event sent. With 36 or more here a slide is
        // not looked at, and only the last branch counts as a rejection and updates the unlock
        // line.
        if (u8_at(copy, kOffWfpEmpty) >= 36) {
            record_event(a, 1015);
        } else if (u8_at(copy, kOffSlide)) {
            record_event(a, 1018);
        } else {
            record_event(a, 1011);
            stamp(&checkin_match_tv_end);
            g_unlock.mt_time = static_cast<uint16_t>(diff_ms(checkin_match_tv_start, checkin_match_tv_end,
                                                             &checkin_match_tv_diff));
            g_unlock.result = 0;
            ++g_unlock.rj_cnt;
            if (g_unlock.cap_time <= kLineLimitMs) checkin_unlock_data(&g_unlock);
        }
        if (copy.image) ree_notify_and_dump_image(a, copy.image, copy.image_length);
        return;
    }
    // Anything that is neither a match nor a mismatch is reported as 1009. The caller handles
    // kFtmNone itself and does not bring it here.
    if (match != kFtmMatched) {
        notify(a, 1009, nullptr, 0);
        return;
    }
    stamp(&checkin_match_tv_end);
    g_unlock.mt_time =
        static_cast<uint16_t>(diff_ms(checkin_match_tv_start, checkin_match_tv_end, &checkin_match_tv_diff));
    checkin_append_false_touch(0);
    g_unlock.result = 2;
    // A match ends the run of rejections, so the count is zeroed before the line is written.
    g_unlock.rj_cnt = 0;
    if (g_unlock.cap_time <= kLineLimitMs) checkin_unlock_data(&g_unlock);
    notify(a, 1022, nullptr, 0);

    // The record and the token it points to share one buffer, so the pointer set in event.record
    // stays valid for the whole notify call. The assertion pins the layout at 96 bytes, that is 24
    // for the record and 72 for the token.
    struct {
        zor_event_record_t record;
        uint8_t token[72];
    } event{};
    static_assert(sizeof event == 96, "record and token buffer");
    ree_get_zor_pending_response(a, kPendingToken, event.token, sizeof event.token);
    char user[kLabelMax] = {};
    // Copying one byte less than the zeroed buffer holds keeps a terminator even if the label
    // fills its field.
    memcpy(user, copy.capture_result + kOffLabel, kLabelMax - 1);
    const uint32_t sub_type = u8_at(copy, kOffSubType);
    for (uint32_t i = 0; i < 10; ++i) REE_LOG(3, kTag, "fids[%u] = %u", i, run.fids[i]);
    REE_LOG(3, kTag, "sub_type = %u", sub_type);
    uint32_t fid = 0;
    // The reply names a position in the registered list, not an id: sub_type 3 reports
    // run.fids[3]. A position of 10 or more would read past the array, so it is logged and the
    // match goes out with finger id 0.
    if (sub_type < 10) {
        fid = run.fids[sub_type];
    } else {
        REE_LOG(6, kTag, "sub_type %u outside the finger list", sub_type);
    }
    REE_LOG(3, kTag, "match user = %s, finger_id = %u", user, fid);
    event.record = zor_event_record_t{a->gid, 0, fid, ZOR_AUTH_TOKEN_LENGTH, event.token};
    notify(a, 1010, &event, ZOR_AUTHENTICATED_EVENT_SIZE);
    memset(event.token, 0, sizeof event.token);
    if (copy.image) ree_notify_and_dump_image(a, copy.image, copy.image_length);
}

void restart_touch(Run& run) { run.touch_us = REE_GET_TIME(); }

// A match reply the agent cannot read is a verdict the application did not
// give: the host hears of it as of any unexpected match result.
void report_bad_reply(ree_zor_agent_t* a, zor_ec ec) {
    if (ec != ZOR_BAD_REPLY) return;
    REE_LOG(6, kTag, "unreadable match reply");
    notify(a, 1009, nullptr, 0);
}

// The wait for the next touch after a capture without a usable finger.
// Returns the wait's result (0 with trigger type 0).
zor_ec wait_next_touch(Run& run) {
    ree_zor_agent_t* a = run.a;
    g_unlock.retry_cnt = 0;
    // With trigger type 0 no interrupt is awaited; the caller goes straight back to capturing. The
    // main loop changes the type to 1 from its second round on.
    if (a->verify_trigger_type == 0) {
        REE_LOG(3, kTag, "lost detection, capture image");
        restart_touch(run);
        return ZOR_OK;
    }
    // The exchange reads and clears the request in one step, so a request raised meanwhile by
    // another thread is either handled now or kept for the next wait.
    if (a->screen_monitor && __atomic_exchange_n(&a->die_check_pending, 0, __ATOMIC_ACQ_REL)) ree_die_check(a);
    ree_switch_tee_spi_power_state(a, 0);
    REE_LOG(3, kTag, "set sensor poweroff mode!");
    // The flag is raised only around the blocking wait and lowered whatever the wait returns, so
    // others see it set only while this thread is about to block, blocked or just woken.
    if (a->screen_monitor) a->waiting_for_touch.store(1);
    zor_ec w = ree_evt_wait_interrupt(a);
    if (a->screen_monitor) a->waiting_for_touch.store(0);
    // Timing restarts once the wait is over, so idle time before the touch does not count towards
    // the capture or total figures.
    restart_touch(run);
    stamp(&checkin_capture_tv_start);
    REE_LOG(3, kTag, "set sensor poweron mode!");
    // Power is restored and 1021 is sent even when the wait failed; the caller then leaves its
    // loop on the returned code.
    ree_switch_tee_spi_power_state(a, 1);
    notify(a, 1021, nullptr, 0);
    return w;
}

}  // namespace

// Opens the session used by both verification and navigation. It builds the start parameters from
// the agent's settings and the fixed tables, sends step 32 and records the outcome through
// flow_started. Any workflow already open must be ended by the caller first.
extern "C" zor_ec ree_verification_start(ree_zor_agent_t* a) {
    REE_LOG(4, kTag, "entered");
    if (!a) return ZOR_INVALID_ARG;
    const SensorValues sv = sensor_type_values(a);
    uint8_t match[48] = {};
    const uint16_t m0 = 0x0501;
    const uint32_t m8 = 0x00400000, m44 = 1;
    // The block is assembled with memcpy at fixed byte offsets, which avoids alignment and padding
    // trouble; untouched bytes stay zero.
    memcpy(match, &m0, 2);
    match[2] = 4;
    memcpy(match + 8, &m8, 4);
    match[29] = 100;
    memcpy(match + 44, &m44, 4);
    uint8_t block_a[644], block_b[644];
    fill_block(block_a, kBlockA);
    fill_block(block_b, kBlockB);
    const zor_common_info_t& ci = a->common_info;
    // Several entries point into match, block_a, block_b and the agent, so those must stay alive
    // and unchanged until send_step returns. The path length includes its terminator and is capped
    // at the array size: a two-character path is sent as 3 bytes. The array size has to agree with
    // the 23 passed below.
    const zor_param_t params[23] = {
        param_ptr(0x42040101, 8, ci.capture_type),
        param_ptr(0x42048102, 8, ci.datastore_type),
        param_inline(0x42040103, 4, a->skip_match_step),
        param_inline(0x42040105, 4, 1),
        param_inline(0x42040106, 4, 1),
        param_inline(0x42040109, 4, 1),
        param_ptr(0x4204010A, 48, match),
        param_inline(0x4204010E, 4, 10),
        param_inline(0x4204010F, 4, 500),
        param_inline(0xA0040102, 4, 1536000),
        param_ptr(0x61040108, 644, block_a),
        param_ptr(0x6104010B, 644, block_b),
        param_inline(0x6104010E, 4, a->verify_finger_off_shortcut),
        param_inline(0x62040101, 4, sv.b),
        param_inline(0x62040118, 4, sv.a),
        param_inline(0x62040119, 4, sv.c),
        param_inline(0x62040106, 4, 50),
        param_inline(0x6204011D, 4, 3),
        param_inline(0x6204011F, 1, 10),
        param_ptr(0xA0040101, static_cast<uint32_t>(strnlen(a->path, sizeof a->path - 1) + 1), a->path),
        param_inline(0xA1040102, 4, ci.identity_type),
        param_inline(0x20040102, 4, ci.start_value),
        param_datastore(a),
    };
    zor_ec ec = send_step(a, kStart, 0, params, 23, nullptr);
    flow_started(a, ec, ZOR_WORKFLOW_VERIFY);
    return ec;
}

extern "C" zor_ec ree_verification_extra_api(ree_zor_agent_t*, uint32_t cmd, const uint8_t* in, uint32_t in_length,
                                             uint8_t*, uint32_t*) {
    REE_LOG(4, kTag, "entered, cmd_id %d", static_cast<int>(cmd));
    // Only command 2003 with at least one input byte has an effect. Everything else is ignored and
    // still answered with ZOR_OK, and the output arguments are not written.
    if (cmd == 2003 && in && in_length >= 1) {
        g_finger_lost_detection.store(in[0]);
        REE_LOG(4, kTag, "set lost detection %d", in[0]);
    }
    return ZOR_OK;
}

// Runs one verification as a state machine held in verify_finger_status: finger on captures,
// process matches, finger off waits for the lift and goes back to finger on. The status lives in
// the agent, so a later call resumes from the state left here. Apart from a null agent and a
// sensor error during capture, the result is ZOR_OK and failures reach the host as events.
extern "C" zor_ec ree_verification_proc_execute(ree_zor_agent_t* a) {
    if (!a) {
        REE_LOG(6, kTag, "p_ca_impl is invalid");
        return ZOR_INVALID_ARG;
    }
    REE_LOG(4, kTag, "entered");
    Run run;
    run.a = a;
    {
        uint8_t record[ZOR_REGISTRATION_SIZE] = {};
        uint32_t size = 0;
        // The ten finger ids take up the first 40 bytes of the record, so a shorter one is ignored
        // as a whole rather than used in part.
        if (ree_get_zor_prop(a, ZOR_PROP_REGISTRATION, record, sizeof record, &size) == ZOR_OK && size >= 40) {
            memcpy(run.fids, record, sizeof run.fids);
        }
    }
    zor_ec ec = ZOR_OK;
    bool cancel_sent = false;
    // A session already open for verification or navigation is taken over as it is, without a new
    // start or VBT check.
    if (a->current_workflow == ZOR_WORKFLOW_VERIFY || a->current_workflow == ZOR_WORKFLOW_NAVIGATION) {
        a->current_workflow = ZOR_WORKFLOW_VERIFY;
    } else {
        // The old workflow is closed before the new one starts. If the start fails, ec skips the
        // whole session block, and control falls through to the failure and closing events at the
        // end.
        if (a->current_workflow != ZOR_WORKFLOW_NONE) flow_workflow_end(a, a->current_workflow);
        ec = ree_verification_start(a);
        if (ec == ZOR_OK) ec = flow_check_vbt(a, kTag);
        if (ec != ZOR_OK) {
            REE_LOG(6, kTag, "Failed to start workflow [0x%04X]", ec);
            if (ec == ZOR_SENSOR_ERROR || ec == ZOR_DEVICE_OPEN_FAILED) ree_sensor_error_shutdown(a, 0, 0);
        }
    }
    if (ec == ZOR_OK) {
        ree_die_check(a);
        REE_LOG(3, kTag, "g_finger_lost_detection: %d", g_finger_lost_detection.load());
        memset(&g_unlock, 0, sizeof g_unlock);
        if (g_finger_lost_detection.load() == 0) {
            // The finger is taken to be on the sensor already, so the state left by an earlier run
            // is overridden and the first round captures immediately. The capture clock starts
            // here because no touch wait will start it.
            a->verify_finger_status = kFingerOn;
            a->verify_trigger_type = 0;
            g_unlock.press = 1;
            stamp(&checkin_capture_tv_start);
        }
        set_trigger_type(a);
        write_prop(a, 0x01012006, &a->operation_id, 8);
        restart_touch(run);

        bool first = true, done = false;
        while (ec == ZOR_OK && !done) {
            REE_LOG(3, kTag, "p_ca_impl->verify_info.finger_status --- %s",
                    kFingerStateNames[a->verify_finger_status % 5]);
            REE_LOG(3, kTag, "first_exec:%d, trigger_type: %d", first ? 1 : 0,
                    static_cast<int>(a->verify_trigger_type));
            // Trigger type 0 covers the first round only. The application is told just when the
            // value really changes.
            if (!first && a->verify_trigger_type != 1) {
                a->verify_trigger_type = 1;
                set_trigger_type(a);
            }
            first = false;
            if (a->verify_finger_status == kFingerOff) {
                if ((ec = send(a, kStepFingerOff, &run.r)) != ZOR_OK) break;
                // If the finger is still down, the thread sleeps 0 to 19 ms, waits for an
                // interrupt and asks again; a failed wait ends the loop through ec. With the
                // shortcut set, the reply's condition is not needed.
                if (a->verify_finger_off_shortcut || finger_lifted(u32_at(run.r, kOffCondition))) {
                    a->verify_finger_status = kFingerOn;
                    continue;
                }
                sleep_ms(static_cast<uint32_t>(rand() % 20));
                ec = ree_evt_wait_interrupt(a);
                continue;
            }
            if (a->verify_finger_status == kFingerProcess) {
                // When the match step is skipped, run.r still holds the capture reply, and the
                // verdict below is read from that instead.
                if (!a->skip_match_step) {
                    zor_exec_result_t process{};
                    ec = send(a, kStepProcess, &process);
                    // The palm flag survives only if both replies carry it: capture 1 and process
                    // 0 give 0, so a mismatch is then reported normally instead of being dropped
                    // in verdict().
                    run.palm &= u8_at(process, kOffPalm);
                    REE_LOG(3, kTag, "EVT_PROCESS_FINGER_ON is palm %d result %d", run.palm,
                            static_cast<int>(u32_at(process, kOffMatch)));
                    if (ec != ZOR_OK) {
                        report_bad_reply(a, ec);
                        break;
                    }
                    run.r = process;
                }
                REE_LOG(3, kTag, "last_try_match [%u, %u]", u8_at(run.r, 348), u8_at(run.r, 349));
                run.match = u32_at(run.r, kOffMatch);
                // No match result means the finger was not judged, so the host gets a finger
                // condition and not a verdict.
                if (run.match == kFtmNone) {
                    ree_evt_finger_on_callback(a, reinterpret_cast<const uint32_t*>(run.r.capture_result + kOffCondition));
                } else {
                    verdict(run);
                }
                REE_GET_TIME_DIFF("Total verification", run.touch_us);
                if (run.match == kFtmMatched) {
                    // A noisy or sliding image is not learned from, even though it matched; the
                    // skip event is sent in its place and without the 400 ms pause. The result of
                    // this step is not checked, since the match has already been reported.
                    uint32_t event = kStepLearn;
                    if (run.noise) {
                        REE_LOG(3, kTag, "High noise, skip learning");
                        event = kStepSkip;
                    } else if (run.slide) {
                        REE_LOG(3, kTag, "slide image, skip learning");
                        event = kStepSkip;
                    } else {
                        sleep_ms(kLearnPauseMs);
                    }
                    zor_exec_result_t learn{};
                    send(a, event, &learn);
                    done = true;
                }
                // This also applies after a match: done ends the loop, and the stored state makes
                // the next call begin by waiting for the finger to lift.
                a->verify_finger_status = kFingerOff;
                continue;
            }
            // kFingerOn
            ec = send(a, kStepCapture, &run.r);
            // A fresh capture replaces the palm flag, so nothing carries over from the previous
            // touch.
            run.palm = u8_at(run.r, kOffPalm);
            const uint32_t status = u32_at(run.r, kOffStatus), capture = u32_at(run.r, kOffCapture),
                           condition = u32_at(run.r, kOffCondition);
            // Checked before ec so that a sensor error always takes the shutdown path. The early
            // return bypasses the cancel step and the closing events below.
            if (status == ZOR_SENSOR_ERROR) {
                ree_sensor_error_shutdown(a, kStep, 1);
                return ZOR_SENSOR_ERROR;
            }
            if (ec != ZOR_OK) {
                report_bad_reply(a, ec);
                break;
            }
            if (status != 0) {
                // Capturing again waits for nothing: a cancel must be seen here.
                if (a->is_execution_canceled.load() || ree_io_get_prop(a->io)) {
                    REE_LOG(4, kTag, "verify cancel!");
                    break;
                }
                continue;
            }
            // Nothing usable touched the sensor, so neither the image nor the timing is processed
            // and the loop waits for the next touch.
            if (capture == kFtcSkip && condition == 0) {
                ec = wait_next_touch(run);
                continue;
            }
            if (run.r.image) ree_get_zor_pending_response(a, kPendingImage, run.r.image, run.r.image_length);
            stamp(&checkin_capture_tv_end);
            g_unlock.cap_time = diff_ms(checkin_capture_tv_start, checkin_capture_tv_end, &checkin_capture_tv_diff);
            stamp(&checkin_match_tv_start);
            // Noise and slide are saved now because the process reply will overwrite run.r before
            // the learning decision is made.
            if (capture == kFtcDone) {
                run.noise = u8_at(run.r, kOffNoise) != 0;
                run.slide = u8_at(run.r, kOffSlide) != 0;
                a->verify_finger_status = kFingerProcess;
                continue;
            }
            ree_evt_finger_on_callback(a, reinterpret_cast<const uint32_t*>(run.r.capture_result + kOffCondition));
            REE_GET_TIME_DIFF("Total verification", run.touch_us);
            // With the match step skipped, a process value of 5 in the capture reply sends the
            // loop to finger off, without a further match request.
            if (a->skip_match_step && u32_at(run.r, kOffProcess) == 5) {
                a->verify_finger_status = kFingerOff;
            } else if (capture == kFtcSkip && condition >= 17) {
                REE_LOG(3, kTag, "Finger image detected but not be accepted, waiting for finger off");
                a->verify_finger_status = kFingerOff;
            } else {
                ec = wait_next_touch(run);
            }
        }
        // A match has already been closed by the learn or skip step. Every other exit from the
        // loop needs a cancel, whose result replaces ec, so the final report reflects the cancel
        // and not the error that ended the loop.
        if (run.match != kFtmMatched) {
            zor_exec_result_t cancel{};
            ec = send(a, kStepCancel, &cancel);
            cancel_sent = true;
        }
    }
    (void)cancel_sent;
    if (ec != ZOR_OK) {
        REE_LOG(6, kTag, "Failed in verification [0x%02X]", ec);
        notify(a, 1026, nullptr, 0);
    }
    // Sent after success and failure alike, and after 1026 when there is one, so the host sees the
    // end of the run last.
    notify(a, 1100, nullptr, 0);
    // Puts back the defaults that a zero lost-detection setting changed, and tells the
    // application, so the next verification waits for a touch again.
    a->verify_trigger_type = 1;
    g_finger_lost_detection.store(1);
    set_trigger_type(a);
    return ZOR_OK;
}
