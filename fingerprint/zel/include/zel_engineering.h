// Engineering module: the raw and enhanced debug images of a capture, one
// subscriber of every HAL capture, one injector that replaces the sensor's
// captures, and capture, verification and enrolment tasks on a separate test
// template database. Raw and enhanced images only ever go to in-process
// subscribers; nothing logs or stores them.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "zel_hal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZEL_TEST_DB_PATH "/data/zel/test.db"
#define ZEL_DEBUG_KIND_RAW 1u
#define ZEL_DEBUG_KIND_ENHANCED 2u

typedef struct zel_hal_img_data {
    uint32_t format;  // 0 raw, 1 enhanced
    uint8_t* buffer;  // heap block owned by the descriptor
    uint32_t size;
} zel_hal_img_data_t;

typedef struct zel_capture_data {
    uint32_t mode;  // 0 plain capture, 1 authentication or verification, 2 enrolment
    int32_t capture_status;
    int32_t identify_status;
    int32_t template_update_status;
    int32_t enrol_status;
    int32_t cac_result;
    uint32_t finger_id;
    int32_t remaining;
    uint32_t statistic1;
    uint32_t statistic2;
    zel_hal_img_data_t raw;
    zel_hal_img_data_t enhanced;
} zel_capture_data_t;

typedef void (*zel_capture_cb_t)(void* context, zel_capture_data_t* data);
typedef int32_t (*zel_image_request_cb_t)(void* context, zel_hal_img_data_t* out);
typedef void (*zel_image_cancel_cb_t)(void* context);
typedef void (*zel_build_info_text_cb_t)(const char* text, void* context);

struct zel_engineering;
typedef struct zel_engineering_ops {
    void (*get_sensor_size)(struct zel_engineering* m, uint16_t* width, uint16_t* height);
    int32_t (*set_img_subscr_cb)(struct zel_engineering* m, zel_capture_cb_t callback, void* context);
    int32_t (*handle_image_subscription)(struct zel_engineering* m);
    int32_t (*handle_image_subscription_enroll)(struct zel_engineering* m, int32_t capture_status,
                                                int32_t enrol_status, int32_t remaining, uint32_t finger_id);
    int32_t (*handle_image_subscription_auth)(struct zel_engineering* m, int32_t capture_status,
                                              int32_t identify_status, uint32_t statistic1, uint32_t statistic2,
                                              uint32_t finger_id);
    int (*is_img_inj_enabled)(struct zel_engineering* m);
    int32_t (*set_img_inj_cb)(struct zel_engineering* m, zel_image_request_cb_t request, zel_image_cancel_cb_t cancel,
                              void* context);
    int32_t (*handle_image_injection)(struct zel_engineering* m);
    void (*set_cancel_image_injection)(struct zel_engineering* m);
    void (*clear_cancel_image_injection)(struct zel_engineering* m);
    int32_t (*start_capture)(struct zel_engineering* m, zel_capture_cb_t callback, uint32_t mode, void* context);
    int32_t (*cancel_capture)(struct zel_engineering* m);
    int32_t (*set_enroll_token)(struct zel_engineering* m, const uint8_t* token, uint32_t length);
    int32_t (*get_enroll_challenge)(struct zel_engineering* m, uint64_t* challenge);
    int32_t (*get_build_info)(struct zel_engineering* m, zel_build_info_text_cb_t callback, void* context);
} zel_engineering_ops_t;

typedef struct zel_engineering {
    zel_engineering_ops_t ops;
    pthread_mutex_t lock;  // the module lock: registrations, flags, sensor size
    void* subscr_context;
    zel_capture_cb_t subscr_cb;
    void* inj_context;
    zel_image_request_cb_t inj_request_cb;
    uint8_t inj_cancel;
    zel_image_cancel_cb_t inj_cancel_cb;
    uint16_t width;
    uint16_t height;
    zel_capture_cb_t capture_cb;
    void* capture_context;
    zel_hal_context_t* hal;
} zel_engineering_t;

zel_engineering_t* zel_engineering_new(zel_hal_context_t* hal);
void zel_engineering_destroy(zel_engineering_t* module);
int32_t zel_hal_ext_get_raw_image(zel_engineering_t* module, zel_hal_img_data_t* image);
int32_t zel_hal_ext_get_enhanced_image(zel_engineering_t* module, zel_hal_img_data_t* image);
void zel_hal_ext_free_image(zel_hal_img_data_t* image);

#ifdef __cplusplus
}
#endif
