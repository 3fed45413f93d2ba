// The agent context and the agent core: command routing to the trusted
// application, power states, properties, sensor identity and die check,
// finger events, the interrupt wait, the idle task and the cancel function.
#pragma once

#include <stdint.h>

#include "ree_agent_helper.h"
#include "ree_callback_manager.h"
#include "ree_io_control.h"
#include "ree_thread.h"
#include "ree_thread_manager.h"
#include "ree_types.h"
#include "zor_api.h"

#ifdef __cplusplus
#include <atomic>
#include <mutex>
extern "C" {
#endif

enum {
    ZOR_WORKFLOW_NONE = 0,
    ZOR_WORKFLOW_TEMPLATE = 1,
    ZOR_WORKFLOW_ENROLL = 2,
    ZOR_WORKFLOW_VERIFY = 3,
    ZOR_WORKFLOW_ACQUISITION = 4,
    ZOR_WORKFLOW_NAVIGATION = 5,
    ZOR_WORKFLOW_INLINE = 6,
    ZOR_WORKFLOW_INLINE_ACQUISITION = 7,
    ZOR_WORKFLOW_COUNT = 8,
};

REE_API extern const char* const zor_workflow_names[ZOR_WORKFLOW_COUNT];
REE_API extern const uint32_t zor_workflow_end_commands[ZOR_WORKFLOW_COUNT];

// Property keys: propid * 0x10000 + propset.
#define ZOR_PROP_MANAGER_VERSION 0x00010000u
#define ZOR_PROP_SENSOR_VBT 0x011A6204u
#define ZOR_PROP_DEVICE_ID 0x01276204u
#define ZOR_PROP_AUTHENTICATOR_ID 0x01032104u
#define ZOR_PROP_REGISTRATION 0x01022005u
#define ZOR_REGISTRATION_SIZE 312u
#define ZOR_IDENTITY_RECORD_SIZE 269u
#define ZOR_IDENTITY_NAME_MAX 255u

// One command to the trusted application. payload is a zor_param_t array
// (payload_length bytes) or raw bytes, as the command requires.
typedef struct {
    uint32_t cmd;
    uint32_t event;
    const void* payload;
    uint32_t payload_length;
    void* reply;
    uint32_t reply_length;
} zor_command_t;

typedef struct {
    uint8_t capture_result[ZOR_RESULT_RECORD_SIZE];
    uint8_t* reply;
    uint32_t response_size;  // capacity on entry, reply length on return
    uint8_t* image;
    uint32_t image_length;
} zor_exec_result_t;

typedef struct {
    uint32_t capture_type[2];
    uint32_t datastore_type[2];
    uint32_t identity_type;
    ree_callback_datastore_t* p_cb_datastore;
    uint32_t datastore_handle_id;
    uint32_t start_value;  // 1 after init, sent with the workflow starts
} zor_common_info_t;

#ifdef __cplusplus
}  // extern "C"

// One per agent, zero-filled at creation. Fields read by one thread while
// another writes them are atomic; the rest are touched only by the holder of
// the thread manager's token (the task thread or a caller under the
// operation lock).
struct ree_zor_agent {
    uint32_t gid = 0;
    uint64_t user_id = 0;
    char path[256] = {};
    uint32_t revalidate = 0;
    // Enrolment.
    uint32_t enroll_fid = 0;
    uint32_t enroll_timeout = 0;
    uint32_t enrolled_count = 0;
    uint32_t enroll_total = 0;
    uint32_t token_length = 0;
    uint8_t token[72] = {};  // the caller's 69 bytes and three zeros
    uint32_t enroll_trigger_type = 1;
    uint32_t enroll_finger_off_shortcut = 0;
    uint32_t enroll_flag = 0;
    // Verification.
    uint64_t operation_id = 0;
    uint32_t verify_trigger_type = 1;
    uint32_t verify_finger_off_shortcut = 0;
    uint32_t skip_match_step = 1;
    uint32_t verify_setting = 0;
    uint32_t inline_test_id = 0;
    uint32_t verify_finger_status = 0;
    char manager_version[128] = {};
    zor_common_info_t common_info = {};
    // Acquisition settings, the account name first: the host's settings
    // sync writes them from its own thread, so writers and the runs' copies
    // hold settings_mutex.
    std::mutex settings_mutex;
    char account[256] = {};
    uint32_t acq_count = 1;
    uint32_t acq_times_per_trigger = 10;
    uint32_t acq_mode = 1;
    uint32_t acq_four[2] = {4, 4};
    int32_t thh_offset = 0;
    int32_t thl_offset = 0;
    uint8_t gain_count = 1;
    uint8_t gains[15] = {48};
    uint32_t purpose = 0;
    uint32_t angle_index = 0;
    uint8_t subtype = 5;
    uint8_t criteria_block[644] = {};
    uint32_t acq_pair[2] = {3, 2};
    uint32_t acq_mode_value = 0;
    // Factory tests: the caller of a blocking test waits on its semaphore
    // while the task thread writes its output.
    std::atomic<uint32_t> inline_cmd{0};
    uint8_t* inline_out = nullptr;
    uint32_t* inline_out_length = nullptr;
    ree_semaphore_t inline_semaphore = nullptr;
    ree_semaphore_t image_semaphore = nullptr;
    // Held by a blocking test's caller from its first step to its last: the
    // semaphores above and the application's workflow 6 serve one at a time.
    std::mutex inline_mutex;
    uint8_t image_test_callback = 0;  // the verdict goes out as event 2000
    // The inline command of the queued image test (0 for the direct one): the
    // finger wait keys on it, not on the last command any caller stored.
    uint32_t image_test_cid = 0;
    uint32_t image_test_result = 0;
    ree_thread_manager_t* thread_manager = nullptr;
    // The cancel function reaches the device from another thread while the
    // task may release it: io_mutex guards that release and the cancel's use.
    ree_io_device_t* io = nullptr;
    std::mutex io_mutex;
    uint32_t current_workflow = 0;
    std::atomic<zor_event_proc_t> proc{nullptr};
    zor_ext_factory_t* factory = nullptr;
    izor_agent_helper_impl_t* helper = nullptr;
    uint8_t hw_unavailable = 0;
    uint8_t screen_monitor = 0;
    uint64_t last_die_check = 0;
    std::atomic<uint8_t> is_execution_canceled{0};
    uint8_t die_check_pending = 0;  // written by the monitor thread: __atomic only
    std::atomic<uint8_t> waiting_for_touch{0};
    ree_semaphore_t sensor_id_semaphore = nullptr;
    ree_semaphore_t screen_semaphore = nullptr;
    uint32_t tee_spi_powered = 0;
    uint32_t sensor_power_mode = 0;
    // Task thread only: the finger wait polls the device, so a release asked
    // for from inside the wait (its die-check callback) is finished after it.
    uint8_t in_interrupt_wait = 0;
    uint8_t release_deferred = 0;
};

extern "C" {
#endif

// Sends an event through the registered procedure on the calling thread.
REE_API zor_ec notify(ree_zor_agent_t* agent, uint32_t event_id, const void* data, uint32_t size);

REE_API zor_ec ree_cmd_handler(ree_zor_agent_t* agent, zor_command_t* command, zor_exec_result_t* result);
REE_API zor_ec ree_execute_non_capture_task(ree_zor_agent_t* agent, zor_command_t* command,
                                            zor_exec_result_t* result);
REE_API zor_ec ree_execute_capture_task(ree_zor_agent_t* agent, zor_command_t* command, zor_exec_result_t* result);
REE_API zor_ec ree_execute_cmd(void* user_data, uint32_t cid, const void* payload, uint32_t length, uint8_t* reply,
                               uint32_t capacity, uint32_t* reply_length);
REE_API zor_ec ree_workflow_end(ree_zor_agent_t* agent, uint32_t workflow);
REE_API zor_ec ree_init_hw(ree_zor_agent_t* agent);
REE_API zor_ec ree_uninit_hw(ree_zor_agent_t* agent);
REE_API zor_ec ree_switch_tee_spi_power_state(ree_zor_agent_t* agent, uint32_t on);
REE_API void ree_notify_sensor_power_mode_state(ree_zor_agent_t* agent, uint32_t on);
REE_API zor_ec ree_init_sensor(ree_zor_agent_t* agent);
REE_API zor_ec ree_read_sensor_id(ree_zor_agent_t* agent);
REE_API zor_ec ree_read_sensor_id_execute(ree_zor_agent_t* agent);
REE_API zor_ec ree_die_check(ree_zor_agent_t* agent);
REE_API zor_ec ree_get_zor_prop(ree_zor_agent_t* agent, uint32_t key, void* buffer, uint32_t size,
                                uint32_t* reply_size);
REE_API zor_ec ree_set_zor_prop(ree_zor_agent_t* agent, const void* payload, uint32_t value_size);
REE_API void ree_set_ta_log_level(ree_zor_agent_t* agent);
REE_API zor_ec ree_cancel_execute(ree_zor_agent_t* agent, uint32_t flag);
REE_API zor_ec ree_idle_task_execute(ree_zor_agent_t* agent);
REE_API zor_ec ree_check_screen_status(ree_zor_agent_t* agent);
REE_API uint32_t ree_evt_finger_on_callback(ree_zor_agent_t* agent, const uint32_t* finger_condition);
REE_API zor_ec ree_evt_wait_interrupt(ree_zor_agent_t* agent);
REE_API zor_ec ree_task_in_wait_interrupt(ree_zor_agent_t* agent);
REE_API zor_ec ree_get_zor_pending_response(ree_zor_agent_t* agent, uint32_t key, void* destination, uint32_t size);
REE_API zor_ec ree_notify_and_dump_image(ree_zor_agent_t* agent, const uint8_t* data, uint32_t length);
REE_API void ree_otg_read_sensor_id(ree_zor_agent_t* agent);

// Sensor-error shutdown. cancel_command != 0 selects the form used by a
// failing step: that step is cancelled (event 0xFF) and the workflow ended
// before event 1027; otherwise 1027 comes first and end_workflow says whether
// the running workflow is ended.
REE_API void ree_sensor_error_shutdown(ree_zor_agent_t* agent, uint32_t cancel_command, uint32_t end_workflow);

// Workflows.
REE_API zor_ec ree_enrollment_start(ree_zor_agent_t* agent);
REE_API zor_ec ree_enrollment_proc_execute(ree_zor_agent_t* agent);
REE_API zor_ec ree_get_enrollment_percentage(ree_zor_agent_t* agent, uint8_t* percent);
REE_API zor_ec ree_verification_start(ree_zor_agent_t* agent);
REE_API zor_ec ree_verification_proc_execute(ree_zor_agent_t* agent);
REE_API zor_ec ree_verification_extra_api(ree_zor_agent_t* agent, uint32_t cmd, const uint8_t* in,
                                          uint32_t in_length, uint8_t* out, uint32_t* out_length);
REE_API extern std::atomic<uint8_t> g_finger_lost_detection;

// Acquisition, navigation and factory tests.
REE_API zor_ec ree_acquisition_start(ree_zor_agent_t* agent);
REE_API zor_ec ree_acquisition_proc_execute(ree_zor_agent_t* agent);
REE_API zor_ec ree_navigation_start(ree_zor_agent_t* agent);
REE_API zor_ec ree_navigation_proc_execute(ree_zor_agent_t* agent);
REE_API void ree_navigation_callback_evt_process(ree_zor_agent_t* agent, const zor_exec_result_t* result);
REE_API zor_ec send_navi_event_to_driver(ree_io_device_t* device, uint32_t event_code);
REE_API zor_ec ree_inline_test_proc_execute(ree_zor_agent_t* agent);
REE_API zor_ec ree_inline_image_test_proc_excute(ree_zor_agent_t* agent);
REE_API zor_ec ree_inline_die_broken_test(ree_zor_agent_t* agent);
REE_API zor_ec ree_inline_image_test_callback(ree_zor_agent_t* agent, uint8_t* out, uint32_t* out_length);
REE_API zor_ec ree_inline_invoke_cmd(ree_zor_agent_t* agent, const uint8_t* in, uint32_t in_length, uint8_t* out,
                                     uint32_t* out_length);
REE_API zor_ec ree_inline_test_handler(ree_zor_agent_t* agent, const uint32_t* ids, uint32_t count, uint8_t* out,
                                       uint32_t* out_length);
REE_API zor_ec ree_inline_register_test(ree_zor_agent_t* agent, uint8_t* out, uint32_t* out_length);
REE_API zor_ec ree_inline_common_dot_test(ree_zor_agent_t* agent, uint8_t* out, uint32_t* out_length);
REE_API zor_ec ree_inline_normal_scan_dot_test(ree_zor_agent_t* agent, uint8_t* out, uint32_t* out_length);
REE_API zor_ec ree_inline_snr_test_cali(ree_zor_agent_t* agent, uint8_t* out, uint32_t* out_length);
REE_API zor_ec ree_inline_snr_test(ree_zor_agent_t* agent, uint8_t* out, uint32_t* out_length);
REE_API zor_ec ree_inline_interrupt_test(ree_zor_agent_t* agent, uint8_t* out, uint32_t* out_length);
REE_API zor_ec ree_inline_image_test(ree_zor_agent_t* agent, uint8_t* out, uint32_t* out_length);

#ifdef __cplusplus
}
#endif
