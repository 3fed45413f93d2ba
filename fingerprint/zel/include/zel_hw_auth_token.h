// The 69-byte hardware authentication token the fingerprint trusted
// application issues and checks. Shared by the stack and the simulated
// application of the tests. Multi-byte fields are big-endian except the
// challenge and the ids, which the platform keeps in host order.
#pragma once

#define ZEL_HAT_SIZE 69
#define ZEL_HAT_VERSION_OFFSET 0
#define ZEL_HAT_CHALLENGE_OFFSET 1
#define ZEL_HAT_USER_ID_OFFSET 9
#define ZEL_HAT_AUTHENTICATOR_ID_OFFSET 17
#define ZEL_HAT_AUTHENTICATOR_TYPE_OFFSET 25  // u32, big-endian
#define ZEL_HAT_TIMESTAMP_OFFSET 29           // u64 milliseconds, big-endian
#define ZEL_HAT_HMAC_OFFSET 37                // HMAC-SHA256 over bytes 0-36
#define ZEL_HAT_HMAC_SIZE 32
#define ZEL_HAT_VERSION 0
#define ZEL_HAT_TYPE_FINGERPRINT 2
