// Status codes shared by every unit of the second fingerprint stack's agent.
#pragma once

#include <stdint.h>

#ifndef ZOR_EC_DEFINED
#define ZOR_EC_DEFINED
typedef uint32_t zor_ec;
#endif

enum {
    ZOR_OK = 0,
    ZOR_FAILED = 1,
    ZOR_NOT_HANDLED = 2,
    ZOR_INVALID_ARG = 3,
    ZOR_CREATE_FAILED = 4,
    ZOR_SYS_EINVAL = 5,
    ZOR_BAD_INTERFACE = 8,
    ZOR_CALLBACK_WAITING = 10,
    ZOR_MORE_DATA = 14,
    ZOR_TRY_TIMEOUT = 15,
    ZOR_DEVICE_OPEN_FAILED = 16,
    ZOR_NO_MEMORY = 17,
    ZOR_BAD_HANDLE = 18,
    ZOR_BAD_REPLY = 19,  // the agent's own: a reply whose entries claim more than it holds
    ZOR_TOTAL_TIMEOUT = 84,
    ZOR_SENSOR_ERROR = 86,
};

#define REE_API __attribute__((visibility("default")))
