/* The authentication token a fingerprint HAL receives and produces. */
#ifndef VYN_HARDWARE_HW_AUTH_TOKEN_H
#define VYN_HARDWARE_HW_AUTH_TOKEN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Packed, so challenge starts at byte 1 and timestamp at byte 29, both unaligned: copy such fields
   out rather than taking plain pointers to them. Changing a field's size moves everything after
   it, including the hmac. */
typedef struct __attribute__((packed)) {
    uint8_t version;
    uint64_t challenge;
    uint64_t user_id;
    uint64_t authenticator_id;
    uint32_t authenticator_type; /* network order */
    uint64_t timestamp;          /* network order */
    uint8_t hmac[32];
} hw_auth_token_t;

#ifdef __cplusplus
static_assert(sizeof(hw_auth_token_t) == 69, "token is 69 bytes");
static_assert(offsetof(hw_auth_token_t, user_id) == 9, "user id at bytes 9-16");
static_assert(offsetof(hw_auth_token_t, hmac) == 37, "hmac last");
}
#endif

#endif
