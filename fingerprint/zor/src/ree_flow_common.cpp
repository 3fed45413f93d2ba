/*
 * Gives the workflow units their shared tools: it packs tagged parameter entries, sends a step,
 * ends a workflow, names finger conditions and reads the clocks. The entries go to send_step,
 * which turns their count into bytes and hands one command to ree_cmd_handler. flow_check_vbt ends
 * the current workflow through flow_workflow_end, so it belongs after a start that has recorded
 * that workflow in the agent.
 */
#include "ree_flow_common.h"

#include <stdio.h>

#include "platform/clock.h"
#include "ree_platform_android.h"

namespace zor_flow __attribute__((visibility("hidden"))) {

const char* const kFingerStateNames[5] = {"STATE_FINGER_ON", "STATE_FINGER_NAVI", "STATE_FINGER_PROCESS",
                                          "STATE_FINGER_OFF", "STATE_FINGER_STORE"};

SensorValues sensor_type_values(const ree_zor_agent_t* a) {
    if (a->common_info.capture_type[0] != 2) return {0, 0, 0};
    if (a->common_info.capture_type[1] == 7) return {800, 48, 500};
    return {4000, 24, 4000};
}

zor_param_t param_ptr(uint32_t tag, uint32_t size, const void* value) {
    zor_param_t p{};
    p.tag = tag;
    p.size = size;
    p.value = value;
    return p;
}

zor_param_t param_inline(uint32_t tag, uint32_t size, uint32_t value) {
    zor_param_t p{};
    p.tag = tag;
    p.size = size;
    // Four bytes are copied whatever size says, so an entry of size 1 still carries the whole
    // word.
    memcpy(p.inline_value, &value, 4);
    return p;
}

zor_param_t param_datastore(const ree_zor_agent_t* a) {
    // The zero entry keeps its place in the array, so a caller can pass a fixed count with or
    // without a datastore.
    if (!a->common_info.p_cb_datastore) return zor_param_t{};
    return param_inline(0xA2048101, 4, a->common_info.datastore_handle_id);
}

zor_ec send_step(ree_zor_agent_t* a, uint32_t cmd, uint32_t event, const zor_param_t* params, uint32_t count,
                 zor_exec_result_t* result) {
    zor_command_t c{cmd, event, params, static_cast<uint32_t>(count * sizeof(zor_param_t)), nullptr, 0};
    return ree_cmd_handler(a, &c, result);
}

zor_ec flow_workflow_end(ree_zor_agent_t* a, uint32_t workflow) {
    if (!a || workflow >= ZOR_WORKFLOW_COUNT) {
        REE_LOG(6, "REE_CA", "p_ca_impl or workflow is invalid");
        return ZOR_INVALID_ARG;
    }
    zor_ec ec = send_step(a, zor_workflow_end_commands[workflow], 0, nullptr, 0, nullptr);
    // A failed end command leaves the workflow recorded, while the power fields below are cleared
    // on either result.
    if (ec == ZOR_OK) a->current_workflow = ZOR_WORKFLOW_NONE;
    a->tee_spi_powered = 0;
    a->sensor_power_mode = 0;
    return ec;
}

void flow_read_registration(ree_zor_agent_t* a) {
    uint8_t record[ZOR_REGISTRATION_SIZE] = {};
    uint32_t size = 0;
    ree_get_zor_prop(a, ZOR_PROP_REGISTRATION, record, sizeof record, &size);
}

const char* condition_name(uint32_t c, const char* fallback) {
    static const char* const low[] = {"ZOR_FP_IMG_NONE", "ZOR_FP_IMG_EMPTY", "ZOR_FP_IMG_FUZZY_EMPTY",
                                      "ZOR_NON_FP_IMG",  "ZOR_WATER_IMG",    "ZOR_SLIDE_IMG"};
    static const char* const high[] = {"ZOR_FP_IMG_NORMAL",  "ZOR_FP_IMG_WET",  "ZOR_FP_IMG_DRY",
                                       "ZOR_FP_IMG_THINNED", "ZOR_FP_IMG_WORN", "ZOR_FP_IMG_TOO_PARTIAL",
                                       "ZOR_FP_IMG_PARTIAL"};
    if (c < 6) return low[c];
    // Values 16 to 22 map to indexes 0 to 6: 17 gives high[1], the wet name. 6 to 15 and 23
    // upwards get the fallback.
    if (c >= 16 && c <= 22) return high[c - 16];
    return fallback;
}

zor_ec flow_check_vbt(ree_zor_agent_t* a, const char* tag) {
    uint8_t vbt = 0;
    uint32_t size = 0;
    zor_ec ec = ree_get_zor_prop(a, ZOR_PROP_SENSOR_VBT, &vbt, 1, &size);
    // A failed or empty read doesn't stop the workflow; only a value really read can.
    if (ec != ZOR_OK || size == 0) return ZOR_OK;
    REE_LOG(3, tag, "Sensor vbt = 0x%X", vbt);
    if (vbt < 0xFE) return ZOR_OK;
    REE_LOG(6, tag, "Sensor vbt = 0x%X, error detect, power down", vbt);
    flow_workflow_end(a, a->current_workflow);
    return ZOR_DEVICE_OPEN_FAILED;
}

uint64_t wall_ms() {
    timeval tv;
    vyn_gettimeofday(&tv);
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

uint64_t mono_us() {
    timespec ts;
    vyn_clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void sleep_ms(uint32_t ms) { vyn_usleep(static_cast<useconds_t>(ms) * 1000u); }

}  // namespace zor_flow
