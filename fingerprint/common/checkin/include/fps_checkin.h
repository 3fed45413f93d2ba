// Checkin lines of the first fingerprint stack.
#pragma once

#include <stdint.h>

#include "fps_checkin_files.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct checkin_enroll_info {
    uint32_t f_id;      // finger id of the new template; 0 when the enrolment did not complete
    uint16_t result;    // 2 after too many failed attempts, else 0
    uint32_t cap_time;  // average capture time, ms
    uint16_t enr_time;  // enrolment duration, whole seconds
    uint8_t immobile;   // samples reported too similar
    uint8_t bad_img;    // samples of low quality
} checkin_enroll_info_t;

typedef struct checkin_unlock_info {
    uint32_t result;       // 2 accepted, 0 rejected
    uint8_t rj_cnt;        // consecutive rejects before this line
    uint32_t cap_time;     // capture time of the last image, ms
    uint16_t mt_time;      // touch start to decision, ms
    uint32_t quality;      // quality x 1000 + coverage
    uint8_t vendor_flag;   // 1 when finger-lost detection was switched off
} checkin_unlock_info_t;

// Appends an FPS_ENROLL line to the data file. Returns the node_write result.
int checkin_enroll_data(const checkin_enroll_info_t* info);
// Appends an FPS_UNLOCK line: to the data file when result is non-zero, to the
// temp file when it is 0. Returns the node_write result.
int checkin_unlock_data(const checkin_unlock_info_t* info);
// Moves at most 20 pending lines from the temp file to the data file and
// deletes the temp file. Returns the number moved (0 on failure).
int checkin_temp_data(void);
// Writes the four version files. Returns the result of the last write.
int checkin_lib_version(void);

#ifdef __cplusplus
}
#endif
