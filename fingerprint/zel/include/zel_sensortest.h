// Sensor-test module: the factory tests the trusted application offers, run
// one at a time on the HAL worker, and a test capture.
#pragma once

#include <stdint.h>

#include "zel_engineering.h"
#include "zel_hal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TESTS_MAX 16
#define ZEL_SENSORTEST_NAME_MAX 64
#define ZEL_SENSORTEST_DESCRIPTION_MAX 128
#define ZEL_SENSORTEST_STAMP_MAX 64
#define ZEL_SENSORTEST_INPUT_MAX 256

#pragma pack(push, 1)
typedef struct zel_hal_ext_sensortest_test {
    char name[ZEL_SENSORTEST_NAME_MAX];
    char description[ZEL_SENSORTEST_DESCRIPTION_MAX];
    uint8_t stamp;
    char stamp_text[ZEL_SENSORTEST_STAMP_MAX];
} zel_hal_ext_sensortest_test_t;
#pragma pack(pop)

typedef struct zel_hal_ext_sensortest_tests {
    zel_hal_ext_sensortest_test_t tests[TESTS_MAX];
    uint32_t count;
} zel_hal_ext_sensortest_tests_t;

typedef struct zel_hal_ext_sensortest_test_result {
    uint32_t result_code;  // 0 pass, 1 fail, 2 cancelled, 3 not supported, 4 error
    char result_text[128];
    int32_t error_code;
    char error_text[64];
    uint8_t image_present;
    zel_hal_img_data_t image;
    char* log;
} zel_hal_ext_sensortest_test_result_t;

// The module quality test's limits, as the group 5 input area holds them.
#pragma pack(push, 1)
typedef struct zel_mqt_test_limits {
    int32_t snr_limit_preset;
    float snr_threshold;
    int32_t snr_cropping_left;
    int32_t snr_cropping_top;
    int32_t snr_cropping_right;
    int32_t snr_cropping_bottom;
    int32_t snr_error;
} zel_mqt_test_limits_t;
#pragma pack(pop)

typedef void (*zel_sensortest_result_cb_t)(void* context, zel_hal_ext_sensortest_test_result_t* result);
typedef void (*zel_sensortest_code_cb_t)(void* context, int32_t code);

struct zel_sensortest;
typedef struct zel_sensortest_ops {
    int32_t (*get_sensor_info)(struct zel_sensortest* m, zel_otp_info_t* otp);
    int32_t (*get_sensor_tests)(struct zel_sensortest* m, zel_hal_ext_sensortest_tests_t* list);
    int32_t (*run_sensor_test)(struct zel_sensortest* m, const zel_hal_ext_sensortest_test_t* test,
                               const char* input, void* context, zel_sensortest_result_cb_t result_cb);
    void (*cancel_sensor_test)(struct zel_sensortest* m);
    int32_t (*capture)(struct zel_sensortest* m, uint8_t wait_for_finger, uint8_t uncalibrated, void* context,
                       zel_sensortest_code_cb_t acquired_cb, zel_sensortest_code_cb_t error_cb);
    void (*cancel_capture)(struct zel_sensortest* m);
} zel_sensortest_ops_t;

typedef struct zel_sensortest {
    zel_sensortest_ops_t ops;
    zel_hal_ext_sensortest_test_t test;
    char input[ZEL_SENSORTEST_INPUT_MAX];
    void* result_context;
    zel_sensortest_result_cb_t result_cb;
    uint8_t wait_for_finger;
    uint8_t uncalibrated;
    void* capture_context;
    zel_sensortest_code_cb_t acquired_cb;
    zel_sensortest_code_cb_t error_cb;
    zel_hal_context_t* hal;
    zel_engineering_t* engineering;
} zel_sensortest_t;

zel_sensortest_t* zel_sensortest_new(zel_hal_context_t* hal);
void zel_sensortest_destroy(zel_sensortest_t* module);

// The overrides of the module quality test ("snr=", "snrlimitpreset=",
// "snrcropping=", "stabilizationms=", ";"-separated, first four items). Works
// on a NUL-terminated copy of at most 256 bytes; out-of-range numbers are
// ignored.
void zel_sensortest_apply_overrides(const char* input, size_t size, zel_mqt_test_limits_t* limits,
                                    uint32_t* wait_ms);

#ifdef __cplusplus
}
#endif
