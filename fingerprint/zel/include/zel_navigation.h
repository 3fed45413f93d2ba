// Navigation: while the sensor is idle the trusted application turns finger
// movements into navigation events; a worker of this module polls them and
// forwards them through the process-wide uinput device "uinput-zel".
// Lock order: HAL lock, module lock, then the stop lock or the configuration
// lock. The loop never takes the module lock: pause and disable hold it while
// they wait for the loop to end.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "zel_hal.h"
#include "zel_irq.h"
#include "zel_tee.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZEL_NAV_EVENT_TYPE_KEY 0x10000u
#define ZEL_NAV_EVENT_TYPE_FORCE 0x20000u
#define ZEL_NAV_INPUT_NAME "uinput-zel"
#define ZEL_NAV_KEY_DECLARED 622
#define ZEL_NAV_FORCE_AXIS 2
#define ZEL_NAV_FORCE_MAX 255
#define ZEL_NAV_PERIOD_US 6666

struct zel_navigation;
typedef struct zel_navigation_ops {
    void (*set_config)(struct zel_navigation* module, const zel_nav_config_t* config);
    void (*get_config)(struct zel_navigation* module, zel_nav_config_t* config);
    void (*set_enabled)(struct zel_navigation* module, uint8_t enable);
    uint8_t (*get_enabled)(struct zel_navigation* module);
} zel_navigation_ops_t;

typedef struct zel_navigation {
    zel_navigation_ops_t ops;
    pthread_mutex_t lock;         // the module lock: enabled, paused
    pthread_mutex_t stop_lock;    // guards stop
    pthread_mutex_t config_lock;  // guards config and config_pending; never held while waiting
    zel_tee_t* tee;
    zel_irq_t* irq;
    zel_worker_t* worker;
    uint8_t enabled;
    uint8_t paused;
    uint8_t stop;
    zel_nav_config_t config;
    uint8_t config_pending;
    uint32_t config_generation;  // counts set_config calls, so a loop start never overwrites a newer one
    uint8_t has_sense_touch;  // a sense-touch configuration was loaded at creation
    uint8_t force_reporting;
} zel_navigation_t;

zel_navigation_t* zel_navigation_new(zel_hal_context_t* hal);
void zel_navigation_destroy(zel_navigation_t* module);
void zel_navigation_pause(zel_navigation_t* module);
void zel_navigation_resume(zel_navigation_t* module);

// 0, -17 when a device exists, -6 on a failure.
int create_input_device(void);
int destroy_input_device(void);
// 0, -10 for an event without a mapping, -6 when the device write fails.
int report_input_event(uint32_t event_type, uint32_t trigger_event, int32_t value);

#ifdef __cplusplus
}
#endif
