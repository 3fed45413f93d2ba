// The acquisition workflow: captures and stores the configured number of
// images for tooling. Runs only on the task thread.
#include <string.h>

#include <mutex>

#include "ree_flow_common.h"
#include "ree_platform_android.h"

using namespace zor_flow;

namespace {

constexpr char kTag[] = "REE_ACQ";
// kStart carries the parameter list that opens the workflow; kStep is sent once for each step,
// with the step number beside it.
constexpr uint32_t kStart = 64, kStep = 65;
constexpr uint32_t kStepAcqStore = 8;
// A failing application would otherwise be asked to capture forever: the
// repeat waits for nothing, so a cancel may never be seen.
constexpr uint32_t kMaxFailedCaptures = 10;

// Reports how many images are still to come after the one just stored, so a run of three in mode 1
// sends 2, 1 and 0.
void progress(ree_zor_agent_t* a, const AcqSettings& s, uint32_t remaining) {
    const zor_event_record_t record{0, s.subtype, remaining, 0, nullptr};
    notify(a, 1038, &record, sizeof record);
}

// 0 when the loop may go on; the failing result otherwise. *shutdown is set
// when the sensor reported an error and the workflow is already gone.
zor_ec run_loop(ree_zor_agent_t* a, const AcqSettings& s, bool* shutdown) {
    // In a mode other than 0, a finished capture counts only when the condition word is set too.
    const bool wait_flag = s.mode != 0;
    uint32_t remaining = s.count;
    uint32_t state = kFingerOn;
    uint32_t failed_captures = 0;
    zor_ec ec = ZOR_OK;
    // The first pass always runs; the next ones while images remain and
    // nothing failed.
    for (;;) {
        // Each pass does one step: capture, store, finger off, and capture again. With mode 1 and
        // a count of 2, the run stores, reports 1, sends finger off, captures, stores, reports 0
        // and stops without another finger off. A count of 0 still makes one capture pass but
        // stores nothing.
        REE_LOG(3, kTag, "finger_status --- %s", kFingerStateNames[state % 5]);
        // A fresh zeroed result for each pass keeps the status or image of an earlier step from
        // being taken for this one.
        zor_exec_result_t r{};
        if (state == kFingerOn) {
            ec = send_step(a, kStep, kStepCapture, nullptr, 0, &r);
            const uint32_t status = u32_at(r, kOffStatus);
            // Tested before ec, because a sensor error ends the whole workflow and must not be
            // retried as an ordinary failed capture.
            if (status == ZOR_SENSOR_ERROR) {
                ree_sensor_error_shutdown(a, kStep, 1);
                *shutdown = true;
                return ZOR_SENSOR_ERROR;
            }
            if (ec != ZOR_OK || status != 0) {
                // Counts failures in a row, since a good capture sets it back to 0. The tenth one
                // ends the run, so at most nine are retried.
                if (++failed_captures >= kMaxFailedCaptures) {
                    REE_LOG(6, kTag, "capture failed %u times, giving up", failed_captures);
                    return ec != ZOR_OK ? ec : static_cast<zor_ec>(ZOR_FAILED);
                }
                if (a->is_execution_canceled.load()) return ZOR_FAILED;
                // The failure is forgiven, so leaving the loop on the next line reports success
                // and not the error of this capture.
                ec = ZOR_OK;
                if (remaining == 0) break;
                continue;
            }
            failed_captures = 0;
            // The capture is not complete yet: wait for the next interrupt and repeat the same
            // step, as the state stays kFingerOn. A failed wait ends the loop with its error.
            if (u32_at(r, kOffCapture) != kFtcDone || (wait_flag && u32_at(r, kOffCondition) == 0)) {
                ec = ree_evt_wait_interrupt(a);
                if (remaining == 0 || ec != ZOR_OK) break;
                continue;
            }
            if (r.image) {
                ree_get_zor_pending_response(a, kPendingImage, r.image, r.image_length);
                ree_notify_and_dump_image(a, r.image, r.image_length);
            }
            state = kFingerStore;
            if (remaining == 0) break;
            continue;
        }
        if (state == kFingerStore) {
            if ((ec = send_step(a, kStep, kStepAcqStore, nullptr, 0, &r)) != ZOR_OK) break;
            if (r.image) ree_notify_and_dump_image(a, r.image, r.image_length);
            // Mode 1 counts down by one for each stored image; in another mode the first stored
            // image ends the run whatever the count. The comparison keeps the unsigned value from
            // wrapping below 0.
            remaining = s.mode == 1 ? remaining - (remaining != 0) : 0;
            progress(a, s, remaining);
            state = kFingerOff;
            if (remaining == 0) break;
            continue;
        }
        if ((ec = send_step(a, kStep, kStepFingerOff, nullptr, 0, &r)) != ZOR_OK) break;
        state = kFingerOn;
        if (remaining == 0) break;
    }
    return ec;
}

}  // namespace

// Takes no lock itself: the caller must hold settings_mutex, or the copy may mix old and new
// settings. The array sizes come from the AcqSettings side, so the agent's arrays must be at least
// as large.
AcqSettings zor_flow::acq_settings_locked(const ree_zor_agent_t* a) {
    AcqSettings s;
    memcpy(s.account, a->account, sizeof s.account);
    s.count = a->acq_count;
    s.times_per_trigger = a->acq_times_per_trigger;
    s.mode = a->acq_mode;
    memcpy(s.four, a->acq_four, sizeof s.four);
    s.gain_count = a->gain_count;
    memcpy(s.gains, a->gains, sizeof s.gains);
    s.purpose = a->purpose;
    s.angle_index = a->angle_index;
    s.subtype = a->subtype;
    memcpy(s.criteria_block, a->criteria_block, sizeof s.criteria_block);
    memcpy(s.pair, a->acq_pair, sizeof s.pair);
    s.mode_value = a->acq_mode_value;
    return s;
}

AcqSettings zor_flow::acq_settings(ree_zor_agent_t* a) {
    // std::mutex is not recursive, so code that already holds the lock must call
    // acq_settings_locked instead.
    std::lock_guard<std::mutex> lock(a->settings_mutex);
    return acq_settings_locked(a);
}

zor_ec zor_flow::acquisition_start_with(ree_zor_agent_t* a, const AcqSettings& s) {
    REE_LOG(4, kTag, "entered");
    const zor_common_info_t& ci = a->common_info;
    const size_t name = strnlen(s.account, sizeof s.account - 1);
    uint8_t identity[ZOR_IDENTITY_RECORD_SIZE] = {};
    // The record is packed: total size at 0, type at 4, subtype at 8, name size at 9, name at 13.
    // The header is 13 bytes and the terminator one, hence 14. For the name "user" the total is 18
    // and the name size 5; the terminator comes from the zeroed array. memcpy is used because
    // offset 9 is not aligned.
    const uint32_t total = static_cast<uint32_t>(name + 14), name_size = static_cast<uint32_t>(name + 1);
    memcpy(identity, &total, 4);
    memcpy(identity + 4, &ci.identity_type, 4);
    identity[8] = s.subtype;
    memcpy(identity + 9, &name_size, 4);
    memcpy(identity + 13, s.account, name);
    // The block is 16 bytes whatever the count: the count in the first byte, the gains after it,
    // zeros in the rest.
    uint8_t gains[16] = {};
    gains[0] = s.gain_count;
    memcpy(gains + 1, s.gains, sizeof s.gains);
    const uint32_t purpose_angle[2] = {s.purpose, s.angle_index};
    // The number 26 stands here and in the send_step call, and both must follow a change to the
    // list; an array size left too large would add zeroed entries without a compile error. The
    // local buffers named in the list live until send_step has returned.
    const zor_param_t params[26] = {
        param_inline(0x61059843, 4, 1),
        param_inline(0x61051844, 4, 1),
        param_inline(0x61059842, 4, 1),
        param_inline(0x61059845, 4, 1),
        param_inline(0x61059846, 4, 1),
        param_inline(0x61051847, 4, 1),
        param_ptr(0x46040101, 8, ci.capture_type),
        param_ptr(0x46040102, 8, s.pair),
        param_inline(0x46040106, 4, s.times_per_trigger),
        param_inline(0x46040107, 4, s.mode),
        param_ptr(0x46040105, total, identity),
        param_ptr(0x62040112, 16, gains),
        param_inline(0x62040106, 4, 50),
        param_inline(0x6204011D, 4, 3),
        param_inline(0x6204011F, 1, 10),
        param_inline(0x61040105, 4, s.four[0]),
        param_inline(0x61040106, 4, s.four[1]),
        param_ptr(0x61040108, 644, s.criteria_block),
        param_inline(0x6104010D, 4, s.mode_value),
        param_ptr(0xA1040107, 8, purpose_angle),
        param_inline(0x81052042, 4, 1),
        param_inline(0x60040109, 4, 1),
        param_inline(0x80040109, 4, 1),
        param_ptr(0xA0040101, static_cast<uint32_t>(strnlen(a->path, sizeof a->path - 1) + 1), a->path),
        param_inline(0xA1040102, 4, ci.identity_type),
        param_datastore(a),
    };
    zor_ec ec = send_step(a, kStart, 0, params, 26, nullptr);
    // Called on failure too, with the result, so flow_started has to see every outcome of the
    // start message.
    flow_started(a, ec, ZOR_WORKFLOW_ACQUISITION);
    return ec;
}

extern "C" zor_ec ree_acquisition_start(ree_zor_agent_t* a) {
    if (!a) {
        REE_LOG(4, kTag, "entered");
        return ZOR_INVALID_ARG;
    }
    // Takes a fresh copy of the settings, whereas ree_acquisition_proc_execute passes the copy it
    // goes on using for its loop.
    return acquisition_start_with(a, acq_settings(a));
}

extern "C" zor_ec ree_acquisition_proc_execute(ree_zor_agent_t* a) {
    if (!a) {
        REE_LOG(6, kTag, "p_ca_impl is invalid");
        return ZOR_INVALID_ARG;
    }
    REE_LOG(4, kTag, "entered");
    // One copy for the whole run: the start message, the loop and its
    // progress records agree whatever the host syncs meanwhile.
    const AcqSettings settings = acq_settings(a);
    // A workflow already started through ree_acquisition_start is continued without a second start
    // message. A different one that is still open is ended first.
    if (a->current_workflow != ZOR_WORKFLOW_ACQUISITION) {
        if (a->current_workflow != ZOR_WORKFLOW_NONE) flow_workflow_end(a, a->current_workflow);
        zor_ec ec = acquisition_start_with(a, settings);
        if (ec == ZOR_OK) ec = flow_check_vbt(a, kTag);
        if (ec != ZOR_OK) {
            REE_LOG(6, kTag, "Failed to start workflow [0x%04X]", ec);
            if (ec == ZOR_SENSOR_ERROR || ec == ZOR_DEVICE_OPEN_FAILED) ree_sensor_error_shutdown(a, 0, 0);
            REE_LOG(6, kTag, "Failed in acquisition [0x%02X]", ec);
            notify(a, 1001, nullptr, 0);
            // The failure has been reported by event 1001, so the return value is ZOR_OK. Beyond a
            // null agent, only a sensor error during the loop is returned as an error.
            return ZOR_OK;
        }
    }
    if (settings.mode == 0) REE_LOG(4, kTag, "%d <<<<<<<PLEASE PUT OBJECT ON AND PRESS ENTER>>>>>>>", 0);
    bool shutdown = false;
    zor_ec loop = run_loop(a, settings, &shutdown);
    // The shutdown has already taken the workflow down, so it must not be ended again, and neither
    // event 1000 nor 1001 is sent from here.
    if (shutdown) return loop;
    zor_ec ec = flow_workflow_end(a, ZOR_WORKFLOW_ACQUISITION);
    if (ec == ZOR_OK) {
        notify(a, 1000, nullptr, 0);
    } else {
        REE_LOG(6, kTag, "Failed in acquisition [0x%02X]", ec);
        notify(a, 1001, nullptr, 0);
    }
    return ZOR_OK;
}
