// The navigation workflow: reuses the verification the application has open
// as workflow 5 and turns single and double clicks into gesture events.
// Runs only on the task thread.
#include <string.h>

#include "ree_flow_common.h"
#include "ree_platform_android.h"

using namespace zor_flow;

namespace {

constexpr char kTag[] = "REE_NAVI";
// Both the navigation event and the closing cancel go out under step 33; only the event number
// differs.
constexpr uint32_t kStep = 33, kStepNavi = 9;
constexpr size_t kOffGesture = 340, kOffLastCondition = 344;

// An unlisted code gives an empty string instead of null, so the result can go straight into a %s
// log argument.
const char* gesture_name(uint32_t code) {
    switch (code) {
        case 0: return "ZOR_NAVI_NONE";
        case 5: return "ZOR_NAVI_SINGLE_CLICK";
        case 6: return "ZOR_NAVI_DOUBLE_CLICK";
        default: return "";
    }
}

// The record carries just the group id; the other fields stay zero and the pointer null, as there
// is no finger or token to report for a gesture.
void gesture_event(ree_zor_agent_t* a, uint32_t id) {
    const zor_event_record_t record{a->gid, 0, 0, 0, nullptr};
    notify(a, id, &record, sizeof record);
}

}  // namespace

// Gesture 5 sends driver event 6 and host event 1300, gesture 6 sends 7 and 1301. Any other code,
// 0 included, is only logged. Both fields are read from the reply by byte offset, so r must be a
// reply whose status the caller has already found to be zero.
extern "C" void ree_navigation_callback_evt_process(ree_zor_agent_t* a, const zor_exec_result_t* r) {
    const uint32_t gesture = u32_at(*r, kOffGesture);
    REE_LOG(3, kTag, "navigation type = %s", gesture_name(gesture));
    REE_LOG(4, kTag, "entered, navi_act_type = %d", static_cast<int>(gesture));
    if (gesture == 5) {
        send_navi_event_to_driver(a->io, 6);
        gesture_event(a, 1300);
    } else if (gesture == 6) {
        send_navi_event_to_driver(a->io, 7);
        gesture_event(a, 1301);
    }
    REE_LOG(3, kTag, "navi_finger_last_condition = %s", condition_name(u32_at(*r, kOffLastCondition), ""));
}

// The verification start has already recorded its own workflow through flow_started; the second
// call here, given the same result code, records navigation instead.
extern "C" zor_ec ree_navigation_start(ree_zor_agent_t* a) {
    REE_LOG(4, kTag, "entered");
    if (!a) return ZOR_INVALID_ARG;
    zor_ec ec = ree_verification_start(a);
    flow_started(a, ec, ZOR_WORKFLOW_NAVIGATION);
    return ec;
}

extern "C" zor_ec ree_navigation_proc_execute(ree_zor_agent_t* a) {
    if (!a) {
        REE_LOG(6, kTag, "p_ca_impl is invalid");
        return ZOR_INVALID_ARG;
    }
    REE_LOG(4, kTag, "entered");
    flow_read_registration(a);
    // Verification and navigation share one open session, so switching between them only changes
    // the label and skips both the start and the VBT check.
    if (a->current_workflow == ZOR_WORKFLOW_VERIFY || a->current_workflow == ZOR_WORKFLOW_NAVIGATION) {
        a->current_workflow = ZOR_WORKFLOW_NAVIGATION;
    } else {
        // Another workflow still open has to be ended before a new start.
        if (a->current_workflow != ZOR_WORKFLOW_NONE) flow_workflow_end(a, a->current_workflow);
        zor_ec ec = ree_navigation_start(a);
        if (ec == ZOR_OK) ec = flow_check_vbt(a, kTag);
        if (ec != ZOR_OK) {
            REE_LOG(6, kTag, "Failed to start workflow [0x%04X]", ec);
            if (ec == ZOR_SENSOR_ERROR || ec == ZOR_DEVICE_OPEN_FAILED) ree_sensor_error_shutdown(a, 0, 0);
            REE_LOG(6, kTag, "Failed in navigation [0x%02X]", ec);
            return ZOR_OK;
        }
    }
    for (;;) {
        REE_LOG(3, kTag, "finger_status --- %s", kFingerStateNames[kFingerNavi]);
        zor_exec_result_t r{};
        zor_ec ec = send_step(a, kStep, kStepNavi, nullptr, 0, &r);
        // The status is read before ec is looked at, so a sensor error reaches the shutdown path
        // whatever send_step returned. r is zeroed beforehand, so an unfilled reply reads as
        // status 0.
        const uint32_t status = u32_at(r, kOffStatus);
        if (status == ZOR_SENSOR_ERROR) {
            ree_sensor_error_shutdown(a, kStep, 1);
            return ZOR_SENSOR_ERROR;
        }
        if (ec != ZOR_OK) break;
        if (status != 0) {
            if (a->is_execution_canceled.load()) break;
            // The retry sends the step again without waiting for an interrupt, so the cancel flag
            // tested just above is what ends a run of nonzero statuses.
            continue;
        }
        ree_navigation_callback_evt_process(a, &r);
        // The sensor is off only during the wait. Power comes back before the result is tested, so
        // an interrupted wait also leaves it on for the cancel step.
        ree_switch_tee_spi_power_state(a, 0);
        REE_LOG(3, kTag, "set sensor to power off mode NAVI!");
        zor_ec w = ree_evt_wait_interrupt(a);
        REE_LOG(3, kTag, "set sensor to power on mode NAVI!!");
        ree_switch_tee_spi_power_state(a, 1);
        if (w != ZOR_OK) break;
    }
    // Every way out of the loop except a sensor error passes here. A failed cancel is only logged,
    // and the caller still gets ZOR_OK.
    zor_exec_result_t cancel{};
    zor_ec ec = send_step(a, kStep, kStepCancel, nullptr, 0, &cancel);
    if (ec != ZOR_OK) REE_LOG(6, kTag, "Failed in navigation [0x%02X]", ec);
    return ZOR_OK;
}
