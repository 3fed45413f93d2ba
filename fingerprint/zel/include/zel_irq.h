// The sensor's interrupt line as published by its kernel driver in sysfs, and
// a blocking wait for one of its levels that another thread can cancel.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zel_irq {
    int device_dir;    // sysfs device directory, read-only; -1 when none
    int cancel_read;   // cancel pipe; -1 when none
    int cancel_write;
} zel_irq_t;

// Finds the entry of class_dir whose attribute's first 31 bytes contain value.
// Returns 1 with out_path = "<class_dir>/<entry>/", else 0.
int zel_sysfs_path_by_attr(const char* attribute, const char* value, const char* class_dir, char* out_path,
                           size_t path_size);

// The waiter of the "zel2120" sensor under "/sys/class/fingerprint", or NULL.
zel_irq_t* zel_irq_init(void);
void zel_irq_release(zel_irq_t* irq);

// 0 once the line has level (0 or 1), -7 when cancelled, -6 on an error.
int zel_irq_wait(zel_irq_t* irq, int level);
// From any thread: every wait that does not find its level at once returns -7
// until the matching clear. 0, or -6 when the cancel cannot be written.
int zel_irq_set_cancel(zel_irq_t* irq);
// 0, also when no cancel is pending; -6 when the read fails.
int zel_irq_clear_cancel(zel_irq_t* irq);
// The line's level (0-9), or -6.
int zel_irq_status(zel_irq_t* irq);

#ifdef __cplusplus
}
#endif
