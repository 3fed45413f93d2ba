// Sense touch: the force channel of the sensor used as a pressure button.
// The calibration lives in a 13-byte file; the loaded configuration is one
// process-wide record, published under its own lock so that a reload is never
// read half-written.
#pragma once

#include <stdint.h>

#include "zel_hal.h"
#include "zel_hal_modules.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZEL_SENSE_TOUCH_CALIBRATION_FILE "/data/zel/calibration_sense_touch.dat"
#define ZEL_SENSE_TOUCH_AUTHMODE_PROPERTY "persist.vendor.zel.st.authmode"
#define ZEL_SENSE_TOUCH_TIMEOUT_PROPERTY "persist.vendor.zel.st.timeout"
#define ZEL_SENSE_TOUCH_VERSION 1u

struct zel_sense_touch;
typedef struct zel_sense_touch_ops {
    int32_t (*get_force)(struct zel_sense_touch* module, uint8_t* force);
    int32_t (*is_supported)(struct zel_sense_touch* module, uint8_t* answer);
    int32_t (*store_calibration_data)(uint8_t ground, uint8_t threshold);
    int32_t (*set_auth_mode)(uint8_t trigger, uint8_t release, uint32_t timeout_ms);
    // Copies the loaded configuration; -1 when none is loaded.
    int32_t (*read_config)(zel_sense_touch_config_t* config);
} zel_sense_touch_ops_t;

typedef struct zel_sense_touch {
    zel_sense_touch_ops_t ops;
    zel_hal_context_t* hal;
} zel_sense_touch_t;

zel_sense_touch_t* zel_sense_touch_new(zel_hal_context_t* hal);
void zel_sense_touch_destroy(zel_sense_touch_t* module);
// 0 or -6.
int zel_sense_touch_load_config(void);
// A copy of the loaded configuration private to the calling thread, valid
// until its next call; NULL when nothing was ever loaded.
const zel_sense_touch_config_t* zel_sense_touch_get_config(void);
// 1 with a copy of the loaded configuration, 0 when nothing is loaded.
int zel_sense_touch_copy_config(zel_sense_touch_config_t* out);
void zel_sense_touch_set_auth_mode(uint8_t trigger, uint8_t release, uint32_t timeout_ms);
// Forgets the loaded configuration (tests and HAL re-open).
void zel_sense_touch_reset(void);

#ifdef __cplusplus
}
#endif
