// Result codes of the first fingerprint stack: 0 success, negative errors,
// positive statuses. Results of the trusted application may arrive encoded
// (module in bits 26-30, code in bits 20-25); decode before comparing.
#pragma once

#include <stdint.h>

#define ZEL_OK 0
#define ZEL_ERROR_NOT_FOUND (-1)
#define ZEL_ERROR_PAL (-5)
#define ZEL_ERROR_IO (-6)
#define ZEL_ERROR_CANCELLED (-7)
#define ZEL_ERROR_UNKNOWN (-8)
#define ZEL_ERROR_MEMORY (-9)
#define ZEL_ERROR_PARAMETER (-10)
#define ZEL_ERROR_TEST_FAILED (-11)
#define ZEL_ERROR_TIMEDOUT (-12)
#define ZEL_ERROR_SENSOR (-13)
#define ZEL_ERROR_SPI (-14)
#define ZEL_ERROR_NOT_SUPPORTED (-15)
#define ZEL_ERROR_OTP (-16)
#define ZEL_ERROR_STATE (-17)
#define ZEL_ERROR_PN (-18)
#define ZEL_ERROR_DEAD_PIXELS (-19)
#define ZEL_ERROR_TEMPLATE_CORRUPTED (-20)
#define ZEL_ERROR_CRC (-21)
#define ZEL_ERROR_STORAGE (-22)
#define ZEL_ERROR_MAXIMUM_REACHED (-23)
#define ZEL_ERROR_MINIMUM_NOT_REACHED (-24)
#define ZEL_ERROR_SENSOR_LOW_COVERAGE (-25)
#define ZEL_ERROR_SENSOR_LOW_QUALITY (-26)
#define ZEL_ERROR_SENSOR_FINGER_NOT_STABLE (-27)
#define ZEL_ERROR_TOO_MANY_FAILED_ATTEMPTS (-28)
#define ZEL_ERROR_ALREADY_ENROLLED (-29)

#define ZEL_STATUS_WAIT_TIME 1
#define ZEL_STATUS_FINGER_PRESENT 2
#define ZEL_STATUS_FINGER_LOST 3
#define ZEL_STATUS_BAD_QUALITY 4
#define ZEL_STATUS_FINGER_ALREADY_ENROLLED 5
#define ZEL_STATUS_ENROLL_PROGRESS 6
#define ZEL_STATUS_ENROLL_LOW_COVERAGE 7
#define ZEL_STATUS_ENROLL_TOO_SIMILAR 8
#define ZEL_STATUS_ENROLL_LOW_QUALITY 9
#define ZEL_STATUS_ENROLL_LOW_MOBILITY 10

#ifdef __cplusplus
extern "C" {
#endif

// The plain value of a possibly encoded result.
int32_t zel_decode_result(int32_t result);
// Name of a plain value; "UNKNOWN ERROR" outside the named ones.
const char* zel_error_str(int32_t code);

#ifdef __cplusplus
}
#endif
