// The enrolment workflow: opens an enrolment in the trusted application,
// drives finger-on, process and finger-off steps until the template is
// complete, stores it under the user's label and closes the enrolment.
// Runs only on the task thread.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <new>

#include "fps_checkin_zor.h"
#include "ree_flow_common.h"
#include "ree_platform_android.h"

using namespace zor_flow;

namespace {

constexpr char kTag[] = "REE_ENROLL";
constexpr uint32_t kStart = 16, kStep = 17;
constexpr uint32_t kEnrollTotal = 20;

// One non-zero byte of a 644-byte criteria block. The tables list these bytes alone, so an offset
// must stay below 644 for fill_block, which doesn't check it.
struct Criteria {
    uint16_t offset;
    uint8_t value;
};

const Criteria kBlockA[] = {{0, 3},    {48, 16},  {50, 97},  {53, 45},  {54, 45},  {56, 72},
                            {68, 85},  {69, 80},  {73, 255}, {88, 16},  {90, 97},  {93, 45},
                            {94, 45},  {96, 72},  {108, 85}, {109, 80}, {113, 255}};
const Criteria kBlockB[] = {{0, 3},   {44, 16}, {49, 45},  {52, 72},  {65, 40}, {70, 40},
                            {84, 16}, {89, 45}, {92, 72},  {105, 40}, {110, 40}};

template <size_t N>
void fill_block(uint8_t (&block)[644], const Criteria (&table)[N]) {
    // The blocks start as uninitialised stack memory, so the zeros must go in before the table's
    // values.
    memset(block, 0, sizeof block);
    for (const Criteria& c : table) block[c.offset] = c.value;
}

// The enrolment's checkin record and counters: one enrolment at a time (the
// task thread runs one task).
checkin_zor_enroll_info_t g_checkin;
uint64_t g_capture_sum_ms = 0;

// Both times mark the start of the current touch. The wall time feeds the capture average in the
// checkin record, the other one the elapsed-time log. The loop restarts them after each successful
// interrupt wait in the finger-on state, so that wait isn't counted.
struct Timers {
    uint64_t touch_wall_ms = 0;
    uint64_t touch_mono_us = 0;
    void restart() {
        touch_wall_ms = wall_ms();
        touch_mono_us = REE_GET_TIME();
    }
};

void set_trigger_type(ree_zor_agent_t* a) {
    REE_LOG(4, kTag, "entered, trigger_type = %d", static_cast<int>(a->enroll_trigger_type));
    uint8_t payload[8];
    const uint32_t key = 0x01084004;
    // The key's low half goes first. For 0x01084004 a little-endian machine stores 04 40 08 01,
    // the same bytes as the whole key, and the trigger type fills bytes 4 to 7.
    const uint16_t set = key & 0xFFFF, id = key >> 16;
    memcpy(payload, &set, 2);
    memcpy(payload + 2, &id, 2);
    memcpy(payload + 4, &a->enroll_trigger_type, 4);
    ree_set_zor_prop(a, payload, 4);
}

void get_enrollment_fid(ree_zor_agent_t* a) {
    uint32_t fid = 0, size = 0;
    zor_ec ec = ree_get_zor_prop(a, 0x01022006, &fid, 4, &size);
    if (ec != ZOR_OK || size < 4) {
        REE_LOG(6, kTag, "Failed to get enrollment session [0x%02X]", ec);
        return;
    }
    a->enroll_fid = fid;
}

zor_ec send(ree_zor_agent_t* a, uint32_t event, zor_exec_result_t* r) { return send_step(a, kStep, event, nullptr, 0, r); }

void finish(ree_zor_agent_t* a) {
    a->enroll_trigger_type = 1;
    set_trigger_type(a);
}

void start_failed(ree_zor_agent_t* a, zor_ec ec) {
    REE_LOG(6, kTag, "Failed to start workflow [0x%04X]", ec);
    if (ec == ZOR_SENSOR_ERROR || ec == ZOR_DEVICE_OPEN_FAILED) ree_sensor_error_shutdown(a, 0, 0);
    REE_LOG(6, kTag, "Failed in enrollment [0x%02X]", ec);
    notify(a, 1001, nullptr, 0);
    finish(a);
}

// Accepted-touch bookkeeping and the events of one process result.
void on_process(ree_zor_agent_t* a, uint32_t ftx) {
    if (ftx == kFtxNotComplete || ftx == kFtxDone) {
        notify(a, 1022, nullptr, 0);
        // The last count is kept for completion. With a total of 20 and 19 enrolled,
        // kFtxNotComplete leaves 19 and reports 1 remaining; kFtxDone makes it 20 and reports 0.
        // Earlier touches count under either result.
        if (a->enrolled_count + 1 == a->enroll_total) {
            if (ftx == kFtxDone) ++a->enrolled_count;
        } else {
            ++a->enrolled_count;
        }
        REE_LOG(3, kTag, "Current enrolled count = %d", static_cast<int>(a->enrolled_count));
        const uint32_t remaining = a->enroll_total > a->enrolled_count ? a->enroll_total - a->enrolled_count : 0;
        const zor_event_record_t record{a->gid, a->enroll_fid, remaining, 0, nullptr};
        notify(a, 1038, &record, sizeof record);
    } else if (ftx == kFtxDuplicate) {
        notify(a, 1008, nullptr, 0);
    } else if (ftx == kFtxRedundant) {
        notify(a, 1007, nullptr, 0);
    } else {
        notify(a, 1013, nullptr, 0);
    }
}

// Stores the finished template; its checkin line follows the store, so that
// the line never claims a template the application refused.
zor_ec store(ree_zor_agent_t* a, uint64_t start_wall_ms) {
    char label[256];
    snprintf(label, sizeof label, "User-%llu", static_cast<unsigned long long>(a->user_id));
    // Taken before the store is sent, so the recorded enrolment time leaves out the store itself.
    const uint64_t end = wall_ms();

    uint8_t identity[ZOR_IDENTITY_RECORD_SIZE] = {};
    const uint32_t n = static_cast<uint32_t>(strlen(label));
    // The total covers 13 bytes ahead of the label, the label and its terminator. User 10 gives
    // "User-10": n is 7, name_size 8 and total 21. Byte 8 and the terminator are the zeros from
    // the initialiser.
    const uint32_t total = n + 14, name_size = n + 1;
    memcpy(identity, &total, 4);
    memcpy(identity + 4, &a->common_info.identity_type, 4);
    memcpy(identity + 9, &name_size, 4);
    memcpy(identity + 13, label, n);
    const zor_param_t params[2] = {param_ptr(0x40040105, ZOR_IDENTITY_RECORD_SIZE, identity),
                                   param_inline(0x20050101, 4, 0)};
    zor_exec_result_t r{};
    zor_ec ec = send_step(a, kStep, kStepStore, params, 2, &r);

    g_checkin.f_id = a->enroll_fid;
    // A refused store keeps the 0xFFFF that ree_enrollment_proc_execute put there.
    if (ec == ZOR_OK) g_checkin.result = 0;
    // The average capture time per processed touch: 900 ms over 3 touches gives 300. The test
    // avoids a division by zero.
    g_checkin.cap_time = g_checkin.process_cnt ? static_cast<uint32_t>(g_capture_sum_ms / g_checkin.process_cnt) : 0;
    // Only the low 16 bits are kept: 70000 ms is recorded as 4464.
    g_checkin.enr_time = static_cast<uint16_t>((end - start_wall_ms) & 0xFFFF);
    checkin_enroll_data(&g_checkin);
    flow_read_registration(a);
    if (ec != ZOR_OK) {
        REE_LOG(6, kTag, "Failed to store template [0x%02X]", ec);
        return ec;
    }
    // The stored finger goes with the completion: a host reports a finished
    // enrolment on this event, never on the progress of the last touch.
    const zor_event_record_t record{a->gid, a->enroll_fid, 0, 0, nullptr};
    notify(a, 1000, &record, sizeof record);
    return ZOR_OK;
}

}  // namespace

// Builds the enrolment start message and sends it. The entries hold addresses of the two stack
// blocks, the heap policy, the token and other agent fields, so all of these must stay unchanged
// until send_step returns. The caller must have ended any earlier workflow and clears the token
// afterwards.
extern "C" zor_ec ree_enrollment_start(ree_zor_agent_t* a) {
    REE_LOG(4, kTag, "entered");
    if (!a) return ZOR_INVALID_ARG;
    const SensorValues sv = sensor_type_values(a);
    uint8_t block_a[644], block_b[644];
    fill_block(block_a, kBlockA);
    fill_block(block_b, kBlockB);
    auto* policy = static_cast<uint8_t*>(calloc(1, 36));
    if (!policy) {
        REE_LOG(6, kTag, "Failed to alloc enroll policy");
        return ZOR_NO_MEMORY;
    }
    const uint32_t four = 2, twelve = 0x7FFFFFFF;
    policy[0] = 20;
    memcpy(policy + 4, &four, 4);
    policy[8] = 30;
    memcpy(policy + 12, &twelve, 4);
    for (size_t i : {21, 25, 27, 29, 31, 33}) policy[i] = 2;
    a->enroll_total = kEnrollTotal;
    const zor_common_info_t& ci = a->common_info;
    // The path's size counts its terminator and can't exceed the array, even when the path fills
    // it. The last entry may be all zeros, yet the count sent stays 17.
    const zor_param_t params[17] = {
        param_ptr(0x21040101, 72, a->token),
        param_ptr(0x40040101, 8, ci.capture_type),
        param_ptr(0x40048102, 8, ci.datastore_type),
        param_ptr(0x40040106, 36, policy),
        param_ptr(0x61040108, 644, block_a),
        param_ptr(0x6104010B, 644, block_b),
        param_inline(0x6104010E, 4, a->enroll_finger_off_shortcut),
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
    zor_ec ec = send_step(a, kStart, 0, params, 17, nullptr);
    flow_started(a, ec, ZOR_WORKFLOW_ENROLL);
    free(policy);
    return ec;
}

// Runs one enrolment as a loop over three states: finger-on captures until an image is accepted,
// process has that image evaluated, and finger-off waits for a lift before the next capture. The
// loop ends on kFtxDone, on a cancel or on a failed step or wait. The host learns the outcome from
// events; a failed start or a cancel still returns ZOR_OK.
extern "C" zor_ec ree_enrollment_proc_execute(ree_zor_agent_t* a) {
    if (!a) {
        REE_LOG(6, kTag, "p_ca_impl is invalid");
        return ZOR_INVALID_ARG;
    }
    REE_LOG(4, kTag, "entered");
    if (a->current_workflow != ZOR_WORKFLOW_NONE) flow_workflow_end(a, a->current_workflow);
    zor_ec ec = ree_enrollment_start(a);
    // The token's only use was the start message.
    memset(a->token, 0, sizeof a->token);
    flow_read_registration(a);
    if (ec != ZOR_OK) {
        start_failed(a, ec);
        return ZOR_OK;
    }
    if ((ec = flow_check_vbt(a, kTag)) != ZOR_OK) {
        start_failed(a, ec);
        return ZOR_OK;
    }
    set_trigger_type(a);
    // Read once the enrolment is open, because the progress, completion and checkin records all
    // carry enroll_fid.
    get_enrollment_fid(a);

    memset(&g_checkin, 0, sizeof g_checkin);
    g_checkin.result = 0xFFFF;
    g_capture_sum_ms = 0;
    const uint64_t start_wall = wall_ms();
    Timers timers;
    timers.restart();

    uint32_t state = kFingerOn, ftx = kFtxNone;
    zor_exec_result_t r{};
    while (ftx != kFtxDone) {
        REE_LOG(3, kTag, "finger_status --- %s", kFingerStateNames[state]);
        if (state == kFingerOn) {
            const uint8_t io_cancel = ree_io_get_prop(a->io);
            REE_LOG(3, kTag, "=== STATE_FINGER_ON ===, %d : %d", a->is_execution_canceled.load(), io_cancel);
            // A cancel is seen here, before a capture, from either the agent's flag or the io
            // property; the other two states don't test for it themselves.
            if (a->is_execution_canceled.load() || io_cancel) {
                REE_LOG(4, kTag, "enroll cancel!");
                break;
            }
            ec = send(a, kStepCapture, &r);
            REE_LOG(3, kTag, "zor_ec: 0x%02X", ec);
            // The fields are read before ec is judged, because a sensor error status is acted on
            // below even when ec reports a failure too.
            const uint32_t status = u32_at(r, kOffStatus), capture = u32_at(r, kOffCapture),
                           condition = u32_at(r, kOffCondition);
            if (ec == ZOR_OK && status == 0) {
                if (capture == kFtcSkip && condition == 0) {
                    if ((ec = ree_evt_wait_interrupt(a)) != ZOR_OK) break;
                    timers.restart();
                    continue;
                }
                REE_LOG(3, kTag, "ftc: %d, finger_condition: %d", static_cast<int>(capture), static_cast<int>(condition));
                if (r.image) ree_get_zor_pending_response(a, kPendingImage, r.image, r.image_length);
                if (capture == kFtcDone) {
                    REE_LOG(3, kTag, "goto STATE_FINGER_PROCESS!");
                    ++g_checkin.process_cnt;
                    // Time from the last restart to the accepted image. store divides the sum by
                    // process_cnt, so the two must grow together.
                    g_capture_sum_ms += wall_ms() - timers.touch_wall_ms;
                    state = kFingerProcess;
                    continue;
                }
                REE_LOG(3, kTag, "goto ree_evt_finger_on_callback!");
                ree_evt_finger_on_callback(a, reinterpret_cast<const uint32_t*>(r.capture_result + kOffCondition));
                REE_GET_TIME_DIFF("Total enrollment", timers.touch_mono_us);
                ++g_checkin.bad_img;
                // Condition 18 goes to finger-off first, so that the same touch isn't captured
                // again; condition 5 just waits for the next interrupt.
                if (capture == kFtcSkip && condition >= 17) {
                    REE_LOG(3, kTag, "Finger image detected but not be accepted, waiting for finger off");
                    state = kFingerOff;
                    continue;
                }
                if ((ec = ree_evt_wait_interrupt(a)) != ZOR_OK) break;
                timers.restart();
                continue;
            }
            if (status == ZOR_SENSOR_ERROR) {
                ree_sensor_error_shutdown(a, kStep, 1);
                return ZOR_SENSOR_ERROR;
            }
            // A good ec with some other non-zero status captures again at once, without waiting
            // for an interrupt.
            if (ec != ZOR_OK) break;
            continue;
        }
        if (state == kFingerProcess) {
            REE_LOG(3, kTag, "=== STATE_FINGER_PROCESS ===");
            if ((ec = send(a, kStepProcess, &r)) != ZOR_OK) break;
            ftx = u32_at(r, kOffProcess);
            on_process(a, ftx);
            if (r.image) ree_notify_and_dump_image(a, r.image, r.image_length);
            REE_GET_TIME_DIFF("Total enrollment", timers.touch_mono_us);
            // A duplicate touch takes one more step, kStepSkip. Its reply goes to a separate
            // result and isn't examined, so it can't end the enrolment.
            if (ftx == kFtxDuplicate) {
                ++g_checkin.immobile;
                zor_exec_result_t ack{};
                send(a, kStepSkip, &ack);
            }
            state = kFingerOff;
            continue;
        }
        // kFingerOff
        REE_LOG(3, kTag, "=== STATE_FINGER_OFF ===");
        if ((ec = send(a, kStepFingerOff, &r)) != ZOR_OK) break;
        // With the shortcut set, one finger-off step is enough and the condition isn't tested.
        // Otherwise conditions such as 1 (empty) or 17 (wet) count as lifted, while 16 sleeps up
        // to 19 ms and waits for an interrupt before asking again.
        if (a->enroll_finger_off_shortcut || finger_lifted(u32_at(r, kOffCondition))) {
            state = kFingerOn;
            continue;
        }
        sleep_ms(static_cast<uint32_t>(rand() % 20));
        if ((ec = ree_evt_wait_interrupt(a)) != ZOR_OK) break;
    }
    REE_LOG(3, kTag, "exec_result.enroll_status.result.ftx: %d", static_cast<int>(ftx));
    bool failed = false;
    if (ftx == kFtxDone) {
        // A refused store is a failed enrolment, never a completed one.
        failed = store(a, start_wall) != ZOR_OK;
    } else {
        REE_LOG(4, kTag, "ZOR_EVT_CANCEL");
        zor_exec_result_t cancel{};
        send(a, kStepCancel, &cancel);
    }
    ec = flow_workflow_end(a, ZOR_WORKFLOW_ENROLL);
    if (ec != ZOR_OK || failed) {
        REE_LOG(6, kTag, "Failed in enrollment [0x%02X]", ec);
        notify(a, 1001, nullptr, 0);
    }
    finish(a);
    return ZOR_OK;
}

// Asks the application for the percentage through the helper: a buffer with the four-byte key is
// reserved, committed to a node and dispatched, and the first reply byte is the answer. A missing
// buffer or reply gives 0 and ZOR_FAILED; an empty reply gives 0 and ZOR_OK. The null checks
// return without writing percent.
extern "C" zor_ec ree_get_enrollment_percentage(ree_zor_agent_t* a, uint8_t* percent) {
    if (!a || !percent || !a->helper) return ZOR_FAILED;
    izor_agent_helper_impl_t* h = a->helper;
    uint8_t* buffer = h->fntbl->izor_reserve_cmd_buffer(h, 4, 4);
    if (!buffer) {
        *percent = 0;
        return ZOR_FAILED;
    }
    const uint32_t key = 0x01074004;
    memcpy(buffer, &key, 4);
    zor_buffer_node_t* node = h->fntbl->izor_commit_cmd_buffer(h, buffer, 4);
    h->fntbl->dispatcher_ex(h, 0xFFFFFFFF, node, 0);
    uint32_t length = 0;
    uint8_t* reply = h->fntbl->izor_get_resp_buffer(h, node, &length);
    if (!reply) {
        *percent = 0;
        return ZOR_FAILED;
    }
    *percent = length ? reply[0] : 0;
    h->fntbl->izor_release_resp_buffer(h, reply);
    REE_LOG(3, kTag, "Current enrolled percentage = %d", *percent);
    return ZOR_OK;
}
