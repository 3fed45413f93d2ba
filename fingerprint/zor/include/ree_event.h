// The agent's event record and event procedure.
#pragma once

#include <stdint.h>

typedef struct {
    uint32_t gid;
    uint32_t fid;
    uint32_t remaining;
    uint32_t length;
    const void* pointer;
} zor_event_record_t;

#ifdef __cplusplus
static_assert(sizeof(zor_event_record_t) == 24, "event record is 24 bytes");
#endif

typedef void (*zor_event_proc_t)(uint32_t event_id, const void* data, uint32_t size);
