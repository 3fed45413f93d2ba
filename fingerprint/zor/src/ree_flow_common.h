// What the workflow units share: result codes, fields of the capture result,
// finger states, the sensor-type values, the step sender and the units' own
// end step (which, unlike ree_workflow_end, also clears both power flags).
#pragma once

#include <string.h>

#include "ree_zor_agent_impl.h"

namespace zor_flow __attribute__((visibility("hidden"))) {

enum FingerState : uint32_t { kFingerOn = 0, kFingerNavi = 1, kFingerProcess = 2, kFingerOff = 3, kFingerStore = 4 };
extern const char* const kFingerStateNames[5];

enum : uint32_t { kFtcNone = 0, kFtcFail = 1, kFtcSkip = 2, kFtcEndOfDb = 3, kFtcDone = 4 };
enum : uint32_t {
    kFtxNone = 0,
    kFtxNotComplete = 1,
    kFtxDuplicate = 2,
    kFtxQcFail = 3,
    kFtxRedundant = 4,
    kFtxDone = 5,
};
enum : uint32_t { kFtmNone = 0, kFtmNotMatch = 1, kFtmMatched = 2 };

constexpr uint32_t kStepCapture = 1, kStepFingerOff = 2, kStepProcess = 3, kStepStore = 6, kStepLearn = 7,
                   kStepSkip = 0xFE, kStepCancel = 0xFF;
constexpr uint32_t kPendingToken = 0x54415441, kPendingImage = 0x54424352;

// Offsets in the 352-byte capture result.
constexpr size_t kOffStatus = 0, kOffCondition = 4, kOffPalm = 14, kOffWfpEmpty = 42, kOffNoise = 43,
                 kOffSlide = 44, kOffCapture = 48, kOffProcess = 56, kOffMatch = 60, kOffSubType = 76,
                 kOffLabel = 81;
constexpr size_t kLabelMax = 64;

// A run's copy of the acquisition settings, taken whole under the agent's
// settings_mutex so that a concurrent sync shows up in the next run only.
struct AcqSettings {
    char account[256];
    uint32_t count;
    uint32_t times_per_trigger;
    uint32_t mode;  // the wait-for-finger flag
    uint32_t four[2];
    uint8_t gain_count;
    uint8_t gains[15];
    uint32_t purpose;
    uint32_t angle_index;
    uint8_t subtype;
    uint8_t criteria_block[644];
    uint32_t pair[2];
    uint32_t mode_value;
};

// The caller holds a->settings_mutex.
AcqSettings acq_settings_locked(const ree_zor_agent_t* a);
AcqSettings acq_settings(ree_zor_agent_t* a);
// Sends the acquisition start message built from s.
zor_ec acquisition_start_with(ree_zor_agent_t* a, const AcqSettings& s);

inline uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline void wr32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
// Zeroes a secret in a way the compiler keeps.
inline void wipe(void* p, size_t n) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--) *v++ = 0;
}

inline uint32_t u32_at(const zor_exec_result_t& r, size_t offset) { return rd32(r.capture_result + offset); }
inline uint8_t u8_at(const zor_exec_result_t& r, size_t offset) { return r.capture_result[offset]; }

// None, empty, fuzzy empty, water and wet count as a lifted finger.
inline bool finger_lifted(uint32_t condition) {
    return condition == 0 || condition == 1 || condition == 2 || condition == 4 || condition == 17;
}

struct SensorValues {
    uint32_t a;  // 0x62040118
    uint32_t b;  // 0x62040101
    uint32_t c;  // 0x62040119
};
SensorValues sensor_type_values(const ree_zor_agent_t* agent);

zor_param_t param_ptr(uint32_t tag, uint32_t size, const void* value);
zor_param_t param_inline(uint32_t tag, uint32_t size, uint32_t value);
// The datastore handle entry, or an all-zero entry.
zor_param_t param_datastore(const ree_zor_agent_t* agent);

// One step command through the command handler; result may be null.
zor_ec send_step(ree_zor_agent_t* agent, uint32_t cmd, uint32_t event, const zor_param_t* params, uint32_t count,
                 zor_exec_result_t* result);

// The workflow units' end step: 3 for a null agent or a workflow >= 8.
zor_ec flow_workflow_end(ree_zor_agent_t* agent, uint32_t workflow);

// A start message's outcome: the workflow on success, the power flags either way.
inline void flow_started(ree_zor_agent_t* agent, zor_ec ec, uint32_t workflow) {
    if (ec == ZOR_OK) agent->current_workflow = workflow;
    agent->tee_spi_powered = 1;
    agent->sensor_power_mode = 1;
}

// Reads the registration record and drops it: these callers need the read only.
void flow_read_registration(ree_zor_agent_t* agent);

// The finger condition's name, or fallback for a value without one.
const char* condition_name(uint32_t condition, const char* fallback);

// Reads the sensor supply value after a fresh start; 16 (with the workflow
// ended) when it is 0xFE or more.
zor_ec flow_check_vbt(ree_zor_agent_t* agent, const char* tag);

// Wall-clock and monotonic milliseconds.
uint64_t wall_ms();
uint64_t mono_us();
void sleep_ms(uint32_t ms);

}  // namespace zor_flow
