// Checkin lines of the second fingerprint stack: the first stack's files and
// writer with its own values, extra fields and reject timing.
#pragma once

#include <stdint.h>
#include <sys/time.h>

#include "fps_checkin_files.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct checkin_zor_enroll_info {
    uint32_t f_id;
    uint16_t result;
    uint32_t cap_time;     // average ms from touch to process decision
    uint16_t enr_time;     // total ms, kept in 16 bits
    uint8_t immobile;      // duplicate touches
    uint8_t bad_img;       // rejected touches
    uint8_t process_cnt;
} checkin_zor_enroll_info_t;

typedef struct checkin_zor_unlock_info {
    uint32_t result;       // 2 matched, otherwise not
    uint8_t rj_cnt;
    uint32_t cap_time;
    uint16_t mt_time;
    uint32_t quality;
    uint8_t press;
    uint8_t retry_cnt;
} checkin_zor_unlock_info_t;

// Wall-clock milliseconds; 0 = unset. Guarded by the checkin functions' lock:
// read them only while no checkin call runs.
extern double last_failed_ts;
extern double jitter_last_ts;
extern double jitter_current_ts;

// Filled by the verification workflow.
extern struct timeval checkin_capture_tv_start;
extern struct timeval checkin_capture_tv_end;
extern struct timeval checkin_capture_tv_diff;
extern struct timeval checkin_match_tv_start;
extern struct timeval checkin_match_tv_end;
extern struct timeval checkin_match_tv_diff;

int checkin_enroll_data(const checkin_zor_enroll_info_t* info);
// A match goes to the data file; a reject to the temp file unless it came
// within 1000 ms of the previous reject.
int checkin_unlock_data(const checkin_zor_unlock_info_t* info);
// Moves pending lines; after a cancel only when the fifth consecutive reject
// is at least 5000 ms old. Returns the number moved.
int checkin_append_false_touch(int after_cancel);
int checkin_lib_version(void);

#ifdef __cplusplus
}
#endif
