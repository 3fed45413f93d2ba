/* The legacy fingerprint device: messages to the framework and the device
 * record's operations. */
#ifndef VYN_HARDWARE_FINGERPRINT_H
#define VYN_HARDWARE_FINGERPRINT_H

#include <stdint.h>

#include "hardware/hardware.h"
#include "hardware/hw_auth_token.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Major in the high byte, minor in the low one: 2.1 becomes (2 << 8) | 1 = 0x0201. */
#define FINGERPRINT_MODULE_API_VERSION_2_1 HARDWARE_MAKE_API_VERSION(2, 1)
/* Given to hw_get_module, this loads "fingerprint.default.so", whose record must carry the same id
   or the load fails with -EINVAL. */
#define FINGERPRINT_HARDWARE_MODULE_ID "fingerprint"

/* Tells which member of fingerprint_msg's union is valid. The numbers cross a binary boundary
   between framework and module and leave out 2, so keep them explicit. */
typedef enum fingerprint_msg_type {
    FINGERPRINT_ERROR = -1,
    FINGERPRINT_ACQUIRED = 1,
    FINGERPRINT_TEMPLATE_ENROLLING = 3,
    FINGERPRINT_TEMPLATE_REMOVED = 4,
    FINGERPRINT_AUTHENTICATED = 5,
    FINGERPRINT_TEMPLATE_ENUMERATING = 6,
} fingerprint_msg_type_t;

typedef enum fingerprint_error {
    FINGERPRINT_ERROR_HW_UNAVAILABLE = 1,
    FINGERPRINT_ERROR_UNABLE_TO_PROCESS = 2,
    FINGERPRINT_ERROR_TIMEOUT = 3,
    FINGERPRINT_ERROR_NO_SPACE = 4,
    FINGERPRINT_ERROR_CANCELED = 5,
    FINGERPRINT_ERROR_UNABLE_TO_REMOVE = 6,
    FINGERPRINT_ERROR_LOCKOUT = 7,
    /* Vendor codes start here: a vendor's own code 5 would travel as 1005, clear of the standard
       codes. */
    FINGERPRINT_ERROR_VENDOR_BASE = 1000,
} fingerprint_error_t;

typedef enum fingerprint_acquired_info {
    FINGERPRINT_ACQUIRED_GOOD = 0,
    FINGERPRINT_ACQUIRED_PARTIAL = 1,
    FINGERPRINT_ACQUIRED_INSUFFICIENT = 2,
    FINGERPRINT_ACQUIRED_IMAGER_DIRTY = 3,
    FINGERPRINT_ACQUIRED_TOO_SLOW = 4,
    FINGERPRINT_ACQUIRED_TOO_FAST = 5,
    FINGERPRINT_ACQUIRED_DETECTED = 6,
    FINGERPRINT_ACQUIRED_VENDOR_BASE = 1000,
} fingerprint_acquired_info_t;

typedef struct fingerprint_finger_id {
    uint32_t gid;
    uint32_t fid;
} fingerprint_finger_id_t;

typedef struct fingerprint_enroll {
    fingerprint_finger_id_t finger;
    uint32_t samples_remaining;
    uint64_t msg;
} fingerprint_enroll_t;

typedef struct fingerprint_iterator {
    fingerprint_finger_id_t finger;
    uint32_t remaining_templates;
} fingerprint_iterator_t;

/* Enumeration and removal share one layout, so only the message type tells the two apart. */
typedef fingerprint_iterator_t fingerprint_enumerated_t;
typedef fingerprint_iterator_t fingerprint_removed_t;

/* Plain words: vendor values (1000 and up) lie outside the enums' ranges. */
typedef struct fingerprint_acquired {
    int32_t acquired_info; /* fingerprint_acquired_info_t or a vendor value */
} fingerprint_acquired_t;

typedef struct fingerprint_authenticated {
    fingerprint_finger_id_t finger;
    hw_auth_token_t hat;
} fingerprint_authenticated_t;

typedef struct fingerprint_msg {
    fingerprint_msg_type_t type;
    /* Read only the member that matches type. The largest is authenticated: an 8-byte finger id
       and a 69-byte token, padded to 80 bytes. */
    union {
        int32_t error; /* fingerprint_error_t or a vendor value */
        fingerprint_enroll_t enroll;
        fingerprint_enumerated_t enumerated;
        fingerprint_removed_t removed;
        fingerprint_acquired_t acquired;
        fingerprint_authenticated_t authenticated;
    } data;
} fingerprint_msg_t;

typedef void (*fingerprint_notify_t)(const fingerprint_msg_t* msg);

/* The function pointers are found by their position, so reordering or inserting one breaks modules
   built against the old layout. */
typedef struct fingerprint_device {
    /* Must stay first: open() hands out a hw_device_t pointer, which the client casts to this
       type. */
    struct hw_device_t common;
    fingerprint_notify_t notify;
    int (*set_notify)(struct fingerprint_device* dev, fingerprint_notify_t notify);
    uint64_t (*pre_enroll)(struct fingerprint_device* dev);
    int (*enroll)(struct fingerprint_device* dev, const hw_auth_token_t* hat, uint32_t gid, uint32_t timeout_sec);
    int (*post_enroll)(struct fingerprint_device* dev);
    uint64_t (*get_authenticator_id)(struct fingerprint_device* dev);
    int (*cancel)(struct fingerprint_device* dev);
    int (*enumerate)(struct fingerprint_device* dev);
    int (*remove)(struct fingerprint_device* dev, uint32_t gid, uint32_t fid);
    int (*set_active_group)(struct fingerprint_device* dev, uint32_t gid, const char* store_path);
    int (*authenticate)(struct fingerprint_device* dev, uint64_t operation_id, uint32_t gid);
    /* Being last, these slots keep their offsets only as long as nothing is inserted above them. */
    void* reserved[4]; /* vendors may place their own operations here */
} fingerprint_device_t;

typedef struct fingerprint_module {
    /* First for the same reason: the loader treats the module's HMI symbol as a hw_module_t. */
    struct hw_module_t common;
} fingerprint_module_t;

#ifdef __cplusplus
}
#endif

#endif
