// Sensor device I/O through "/dev/zrfp0" and the panel monitor on kernel
// uevents.
#pragma once

#include <stdint.h>

#include "ree_thread.h"
#include "ree_types.h"

#ifdef __cplusplus
#include <atomic>

// One per agent. The cancel flag is written by a submitter's thread while the
// task thread waits, hence atomic.
struct ree_io_device_t {
    int32_t fd;                               // 0 when closed
    std::atomic<uint8_t> is_execution_canceled;
    const uint8_t* interrupt_trigger;         // 3 bytes
    uint32_t power_state;
    int32_t panel_socket;                     // -1 when not open
};
extern "C" {
#else
typedef struct ree_io_device_t ree_io_device_t;
#endif

enum {
    REE_IO_RESET = 4,
    REE_IO_POWER = 5,
    REE_IO_GET_RESOURCE = 0x11,
    REE_IO_FREE_RESOURCE = 0x12,
    REE_IO_SET_KEY_EVENT = 0x31,
    REE_IO_CONFIG_INTERRUPT = 0xA4,
    REE_IO_CLEAR_INTERRUPT = 0xA5,
    REE_IO_PIN_HIGH = 0xAD,
    REE_IO_PIN_LOW = 0xAE,
    REE_IO_GET_HWINFO = 0xB4,
};

REE_API extern const uint8_t edge_trigger_falling[3];
REE_API extern const uint8_t edge_trigger_raising[3];
REE_API extern const uint8_t level_trigger_low[3];
REE_API extern const uint8_t level_trigger_high[3];

// Runs after every try of an interrupt wait that did not see the interrupt.
typedef struct {
    void (*callback)(void* user_data);
    void* user_data;
} ree_io_wait_context_t;

REE_API zor_ec ree_io_device_open(ree_io_device_t** record);
REE_API zor_ec ree_io_device_close(ree_io_device_t* record);
REE_API zor_ec ree_io_device_reset(ree_io_device_t* record);
REE_API zor_ec ree_io_device_power_control(ree_io_device_t* record, uint32_t mode);
REE_API zor_ec ree_io_device_wakelock_enable(ree_io_device_t* record, uint32_t on);
REE_API zor_ec ree_io_set_spi_clock(ree_io_device_t* record, uint32_t on);
REE_API zor_ec ree_io_get_resource(ree_io_device_t* record);
REE_API zor_ec ree_io_free_resource(ree_io_device_t* record);
REE_API zor_ec ree_io_set_pin(ree_io_device_t* record, uint32_t level);
REE_API zor_ec ree_io_set_key_event(ree_io_device_t* record, uint32_t event);
REE_API zor_ec ree_io_get_hwinfo(ree_io_device_t* record);
REE_API zor_ec ree_io_get_power_state(ree_io_device_t* record, uint32_t* state);
REE_API zor_ec ree_io_set_prop(ree_io_device_t* record, uint32_t property, const uint8_t* value, uint32_t size);
REE_API uint8_t ree_io_get_prop(ree_io_device_t* record);
REE_API zor_ec ree_io_is_interrupt_triggered(ree_io_device_t* record, uint32_t tries, uint32_t per_try_ms,
                                             int32_t total_ms, const ree_io_wait_context_t* context);
// The monitor thread's body: returns when the monitor is stopped (0) or its
// set-up fails (1, 3).
REE_API zor_ec ree_io_get_panel_status(ree_io_device_t* record, uint8_t* screen_on, ree_semaphore_t semaphore);

// Stop of the panel loop: signalled by thread_manager_uninitialize before it
// joins the monitor, cleared before a monitor starts.
void ree_io_stop_panel_monitor(void);
void ree_io_reset_panel_monitor(void);

// The process-wide driver transfer record.
REE_API extern uint32_t xfer[4];

#ifdef __cplusplus
}
#endif
