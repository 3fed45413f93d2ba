// File and time utilities of the agent.
#pragma once

#include <stdint.h>

#include "ree_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Makes every missing folder of path (mode 0700). 0 when it exists afterwards.
REE_API int ree_mkdirs(const char* path);
// Writes data to path, replacing it (mode 0600, never through a link).
REE_API void ree_dump_file(const char* path, const uint8_t* data, uint32_t length);
// Local time as "YYYYMMDD_HHh_MMm_SSs_mmmms"; text holds at least 27 bytes.
REE_API void ree_format_timestamp_ex(uint64_t time_us, char* text, uint32_t enable);

#ifdef __cplusplus
}
#endif
