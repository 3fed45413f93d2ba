/* The agent library's exported interface: the fourteen entry points that a
 * HAL module binds by name, the event ids it reports and the event record.
 * Plain C. Every entry but zor_init_sdk takes the agent handle first. */
#ifndef ZOR_API_H
#define ZOR_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef ZOR_EC_DEFINED
#define ZOR_EC_DEFINED
typedef uint32_t zor_ec; /* 0 success, 1 failure or busy, 3 invalid argument, ... */
#endif

#define ZOR_API __attribute__((visibility("default")))

typedef struct ree_zor_agent ree_zor_agent_t;

/* 24 bytes; events 1010 carry this record followed by the 69-byte token. */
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

/* Called on the agent's task thread or on the caller's thread; data is valid
 * only during the call. It must not call a lock-taking entry point. */
typedef void (*zor_event_proc_t)(uint32_t event_id, const void* data, uint32_t size);

enum {
    ZOR_EVT_CALLBACK_REGISTERED = 1,
    ZOR_EVT_SUCCESS = 1000,
    ZOR_EVT_FAILED = 1001,
    ZOR_EVT_CANCELED = 1003,
    ZOR_EVT_REDUNDANT = 1007,
    ZOR_EVT_DUPLICATE = 1008,
    ZOR_EVT_MATCH_UNEXPECTED = 1009,
    ZOR_EVT_AUTHENTICATED = 1010,
    ZOR_EVT_NOT_MATCH = 1011,
    ZOR_EVT_REJECTED = 1013,
    ZOR_EVT_MOSTLY_EMPTY = 1015,
    ZOR_EVT_FINGER_EMPTY = 1017,
    ZOR_EVT_SLIDE = 1018,
    ZOR_EVT_BAD_IMAGE = 1019,
    ZOR_EVT_WAIT_FINGER = 1020,
    ZOR_EVT_FINGER_DOWN = 1021,
    ZOR_EVT_ACCEPTED = 1022,
    ZOR_EVT_VERIFY_FAILED = 1026,
    ZOR_EVT_HW_UNAVAILABLE = 1027,
    ZOR_EVT_PROGRESS = 1038,
    ZOR_EVT_TIMEOUT = 1039,
    ZOR_EVT_NO_USER_ID = 1040,
    ZOR_EVT_VERIFY_END = 1100,
    ZOR_EVT_ENUMERATED = 1200,
    ZOR_EVT_REMOVED = 1201,
    ZOR_EVT_NAVI_CLICK = 1300,
    ZOR_EVT_NAVI_DOUBLE_CLICK = 1301,
    ZOR_EVT_INLINE_RESULT = 2000,
};

#define ZOR_AUTH_TOKEN_LENGTH 69u
#define ZOR_AUTHENTICATED_EVENT_SIZE 93u

/* Extra commands of zor_extra_api. */
enum {
    ZOR_EXTRA_INLINE_CMD = 3,
    ZOR_EXTRA_SYNC_INI_CONFIG = 2002,
    ZOR_EXTRA_FINGER_LOST_DETECTION = 2003,
    ZOR_EXTRA_INLINE_TEST = 3000,
};

/* *handle must be null; 0 with the new agent stored there, 3 for a null or
 * set handle, otherwise the failing step's code (nothing is left behind). */
ZOR_API zor_ec zor_init_sdk(ree_zor_agent_t** handle);
ZOR_API zor_ec zor_uninit_sdk(ree_zor_agent_t* agent);
/* Cancels the running task and reports 1003. */
ZOR_API zor_ec zor_cancel(ree_zor_agent_t* agent);
/* 1 while another operation holds the lock, 3 for a null agent or path. */
ZOR_API zor_ec zor_set_active_group(ree_zor_agent_t* agent, uint32_t gid, const char* path);
ZOR_API zor_ec zor_acquisition(ree_zor_agent_t* agent);
/* The enrolment challenge; 1 while another operation holds the lock. */
ZOR_API uint64_t zor_pre_enroll(ree_zor_agent_t* agent);
/* token: the 69-byte authentication token (copied; other lengths give 3).
 * gid is not used. Outcome through events. 1 when the task cannot be queued. */
ZOR_API zor_ec zor_enroll(ree_zor_agent_t* agent, const uint8_t* token, uint32_t token_length, uint32_t gid,
                          uint64_t user_id, uint32_t timeout);
ZOR_API zor_ec zor_post_enroll(ree_zor_agent_t* agent);
/* 0 when the read fails or the lock is busy. */
ZOR_API uint64_t zor_get_authenticator_id(ree_zor_agent_t* agent);
/* gid is not used. Outcome through events. 1 when the task cannot be queued. */
ZOR_API zor_ec zor_authenticate(ree_zor_agent_t* agent, uint64_t operation_id, uint32_t gid);
/* fid 0 removes every finger. 3 for a gid other than the active group. */
ZOR_API zor_ec zor_remove(ree_zor_agent_t* agent, uint32_t gid, uint32_t fid);
ZOR_API zor_ec zor_enumerate(ree_zor_agent_t* agent);
/* Sends event 1 through the new procedure at once. */
ZOR_API void zor_set_on_callback_proc(ree_zor_agent_t* agent, zor_event_proc_t proc);
/* Unknown commands give 0. */
ZOR_API zor_ec zor_extra_api(ree_zor_agent_t* agent, uint32_t cmd, const uint8_t* in, uint32_t in_length,
                             uint8_t* out, uint32_t* out_length);

#ifdef __cplusplus
}
#endif

#endif
