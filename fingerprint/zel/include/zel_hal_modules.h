// The feature modules as the HAL core sees them (engineering, sensor test,
// navigation with its input device, sense touch). The modules register their
// entry points here once at start-up; an entry left empty means the module is
// not built into this process, and the HAL then goes on without it (no module
// failure ever fails the open).
#pragma once

#include <stdint.h>

#include "zel_hal.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)
typedef struct zel_sense_touch_config {
    uint32_t version;
    uint8_t ground;
    uint8_t press_threshold;
    uint8_t release_threshold;
    uint8_t trigger;  // an authentication waits for a press
    uint8_t release;  // and also for a release
    uint32_t timeout_ms;
} zel_sense_touch_config_t;
#pragma pack(pop)

typedef struct zel_hal_modules {
    // engineering (feature bit 0)
    struct zel_engineering* (*engineering_new)(zel_hal_context_t* hal);
    void (*engineering_destroy)(struct zel_engineering* module);
    void (*add_engineering_service)(struct zel_engineering* module);
    int (*is_img_inj_enabled)(struct zel_engineering* module);
    int32_t (*handle_image_injection)(struct zel_engineering* module);
    void (*set_cancel_image_injection)(struct zel_engineering* module);
    void (*clear_cancel_image_injection)(struct zel_engineering* module);
    void (*handle_image_subscription_auth)(struct zel_engineering* module, int32_t a, int32_t result,
                                           uint32_t statistic1, uint32_t statistic2, uint32_t matched_id);
    void (*handle_image_subscription_enroll)(struct zel_engineering* module, int32_t a, int32_t status,
                                             uint32_t remaining, uint32_t finger_id);
    // sensor test (feature bit 1)
    struct zel_sensortest* (*sensortest_new)(zel_hal_context_t* hal);
    void (*sensortest_destroy)(struct zel_sensortest* module);
    void (*add_sensortest_service)(struct zel_sensortest* module);
    // navigation (feature bit 2)
    int (*create_input_device)(void);
    int (*destroy_input_device)(void);
    int (*report_input_event)(uint32_t event_type, uint32_t trigger_event, int32_t value);
    struct zel_navigation* (*navigation_new)(zel_hal_context_t* hal);
    void (*navigation_destroy)(struct zel_navigation* module);
    void (*add_navigation_service)(struct zel_navigation* module);
    void (*navigation_pause)(struct zel_navigation* module);
    void (*navigation_resume)(struct zel_navigation* module);
    // sense touch (feature bits 4 and 5)
    struct zel_sense_touch* (*sense_touch_new)(zel_hal_context_t* hal);
    void (*sense_touch_destroy)(struct zel_sense_touch* module);
    int (*sense_touch_load_config)(void);
    void (*add_sense_touch_service)(struct zel_sense_touch* module);
    const zel_sense_touch_config_t* (*sense_touch_get_config)(void);
} zel_hal_modules_t;

// Copies the table (NULL clears it). Call before zel_hal_open.
void zel_hal_set_modules(const zel_hal_modules_t* modules);

#ifdef __cplusplus
}
#endif
