// Transport to the fingerprint trusted application through the vendor TEE
// client library, and the message framing of every command.
#pragma once

#include <stdint.h>

#include "ree_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZOR_TA_NAME "ortzappf"
#define ZOR_TA_BUFFER_SIZE 9216u
#define ZOR_PROCESS_ID 224u
#define ZOR_MSG_HEADER_SIZE 20u
#define ZOR_MSG_ROUNDING 1024u

// Message header; the payload follows at byte 20.
typedef struct {
    uint32_t process_id;
    uint32_t zor_cmd_id;
    uint32_t zor_cmd_id_seq;
    uint32_t reserved;
    uint32_t data_len;
} zor_msg_t;

REE_API zor_ec transporter_connect(void);
REE_API zor_ec transporter_disconnect(void);
// message: one buffer for the request and the reply header. *reply_length in:
// the reply capacity, out: the application's reply length (never above the
// capacity).
REE_API zor_ec transfer_to_core(uint8_t* message, uint32_t size, uint8_t* reply, uint32_t* reply_length);
REE_API zor_ec ree_opm_do_command(uint32_t cid, const void* payload, uint32_t length, uint8_t* reply,
                                  uint32_t* reply_length);
REE_API zor_ec ree_opm_shut_down_core(void);

#ifdef __cplusplus
}
#endif
