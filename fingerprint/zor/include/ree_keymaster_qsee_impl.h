// Fetch of the authentication-token key from the keymaster trusted
// application.
#pragma once

#include <stdint.h>

#include "ovs_teeclient.h"
#include "ree_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define REE_KEYMASTER_APP "keymaster64"
#define REE_KEYMASTER_BUFFER_SIZE 9216u
#define REE_KEYMASTER_KEY_MAX 1024u

REE_API extern ovs_qsc_start_app_fn f_start_app;
REE_API extern ovs_qsc_shutdown_app_fn f_shutdown_app;
REE_API extern ovs_keymaster_send_fn f_ovs_keymaster_send_cmd;

// 0 with the key copied and *length set to its length, or -1.
REE_API int32_t get_secure_key(uint8_t* key, uint32_t* length);

#ifdef __cplusplus
}
#endif
