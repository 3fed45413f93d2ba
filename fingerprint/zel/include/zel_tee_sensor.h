// The fingerprint sensor behind the trusted application's sensor commands and
// the interrupt line: captures, finger waits, cancellation, force button,
// OTP, MQT, hardware id and the sensor tests.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "zel_irq.h"
#include "zel_tee.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_QUALIFY_CAPTURE_RETRIES 4
#define ZEL_HWID_PROPERTY "vendor.hw.fingerprint.hwid"

// The TEE handle comes first: group 5 wrappers take this handle.
typedef struct zel_tee_sensor {
    zel_tee_t* tee;
    pthread_mutex_t sensor_lock;  // guards cancel
    uint32_t cancel;
    zel_irq_t* irq;
    uint32_t last_cac_result;
    uint8_t capture_no_wait;
} zel_tee_sensor_t;

typedef struct zel_otp_info {
    uint8_t bytes[104];
} zel_otp_info_t;

typedef struct zel_mqt_limits {
    uint8_t bytes[24];
} zel_mqt_limits_t;

typedef struct zel_sensortest_input {
    uint8_t bytes[28];
} zel_sensortest_input_t;

typedef void (*zel_boost_fn_t)(void* context, int32_t milliseconds);
void registerBoostCallback(zel_boost_fn_t fn, void* context);

zel_tee_sensor_t* zel_tee_sensor_init(zel_tee_t* tee);
void zel_tee_sensor_release(zel_tee_sensor_t* sensor);
int32_t sensor_command(zel_tee_sensor_t* sensor, uint32_t command);

int32_t zel_tee_set_cancel(zel_tee_sensor_t* sensor);
int32_t zel_tee_clear_cancel(zel_tee_sensor_t* sensor);
uint32_t zel_tee_sensor_cancelled(zel_tee_sensor_t* sensor);
int32_t zel_tee_status_irq(zel_tee_sensor_t* sensor);
int32_t zel_tee_deep_sleep(zel_tee_sensor_t* sensor);
int32_t zel_tee_check_finger_lost(zel_tee_sensor_t* sensor);
int32_t zel_tee_wait_finger_lost(zel_tee_sensor_t* sensor);
int32_t zel_tee_wait_finger_down(zel_tee_sensor_t* sensor);

int32_t zel_tee_capture_image(zel_tee_sensor_t* sensor, uint8_t wait);
int32_t zel_tee_capture_image_with_time(zel_tee_sensor_t* sensor, uint8_t wait, uint32_t* milliseconds,
                                        uint8_t deep_sleep);
int32_t zel_tee_capture_image_internal(zel_tee_sensor_t* sensor, uint8_t wait, uint32_t* milliseconds,
                                       uint8_t deep_sleep);
uint32_t zel_tee_get_last_cac_result(zel_tee_sensor_t* sensor);

int32_t zel_tee_early_stop_ctrl(zel_tee_sensor_t* sensor, uint8_t* value);
int32_t zel_tee_get_sensor_force_value(zel_tee_sensor_t* sensor, uint8_t* force);
int32_t zel_tee_is_sensor_force_supported(zel_tee_sensor_t* sensor, uint8_t* supported);
int32_t zel_tee_wait_for_button_down_force(zel_tee_sensor_t* sensor, uint32_t timeout_ms, uint8_t threshold);
int32_t zel_tee_wait_for_button_up_force(zel_tee_sensor_t* sensor, uint32_t timeout_ms, uint8_t threshold);
int32_t zel_tee_get_sensor_otp_info(zel_tee_sensor_t* sensor, zel_otp_info_t* otp);
int32_t zel_tee_get_mqt_limits(zel_tee_sensor_t* sensor, zel_mqt_limits_t* limits);
void readHardwareID(zel_tee_sensor_t* sensor);

// ---- group 5: sensor tests
int32_t zel_tee_sensortest_is_test_supported(zel_tee_sensor_t* sensor, uint32_t test, uint32_t* supported);
int32_t zel_tee_sensortest_capture_uncalibrated(zel_tee_sensor_t* sensor);
// length: capacity of out on entry, the log's length (or 0) on return.
int32_t zel_tee_sensortest_get_log(zel_tee_sensor_t* sensor, uint32_t* length, uint8_t* out);
int32_t zel_tee_sensortest_test_command(zel_tee_sensor_t* sensor, uint32_t command, uint32_t* value);
// Test 0 is the self test; the return value is its code (7: sensor or command
// failure), result 6 marks an interrupt-pin failure.
int32_t zel_tee_sensortest_run_test(zel_tee_sensor_t* sensor, uint32_t test, uint32_t wait_ms,
                                    zel_sensortest_input_t* input, uint32_t* out, uint32_t* result,
                                    uint32_t* out2);

#ifdef __cplusplus
}
#endif
