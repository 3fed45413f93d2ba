// The agent helper: a reference-counted object with an 18-slot function
// table that serialises parameter lists, manages command and reply buffers,
// serves the trusted application's callback requests and keeps a pending
// reply. Made by the factory g_zor_ext_factory.
#pragma once

#include <stdint.h>

#include "ree_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZOR_HELPER_INTERFACE_ID 0xA0F024C4u
#define ZOR_CMD_CALLBACK_REPLY 0x5000u
#define ZOR_CMD_FETCH_MORE 0x5001u
#define ZOR_RESULT_RECORD_SIZE 352u

// One parameter: value through the pointer, or inline when it is null.
typedef struct {
    uint32_t tag;
    uint32_t size;
    const void* value;
    uint8_t inline_value[8];
} zor_param_t;

typedef zor_ec (*zor_execute_fn)(void* user_data, uint32_t cmd, const void* input, uint32_t input_length,
                                 uint8_t* reply, uint32_t reply_capacity, uint32_t* reply_length);

typedef struct {
    zor_execute_fn execute;
    void* user_data;
    uint32_t command_header_size;
    uint32_t command_trailer_size;
    uint32_t reply_header_size;
    uint32_t reply_trailer_size;
} zor_execution_t;

typedef zor_ec (*zor_callback_handler_fn)(const uint8_t* input, uint32_t input_length, uint8_t* output,
                                          uint32_t output_capacity, uint32_t* output_length);

// Ended by an entry whose handler is null.
typedef struct {
    uint32_t id;
    zor_callback_handler_fn handler;
} zor_callback_entry_t;

typedef struct izor_agent_helper_impl_t izor_agent_helper_impl_t;
typedef struct zor_buffer_node zor_buffer_node_t;

typedef struct {
    uint32_t (*fntbl__addref)(izor_agent_helper_impl_t* self);
    uint32_t (*fntbl__release)(izor_agent_helper_impl_t* self);
    zor_ec (*fntbl__zor_is_supported)(izor_agent_helper_impl_t* self, uint32_t what);
    zor_ec (*fntbl__zor_set)(izor_agent_helper_impl_t* self, uint32_t what, const void* value, uint32_t size);
    zor_ec (*fntbl__zor_get)(izor_agent_helper_impl_t* self, uint32_t what, void* value, uint32_t* size);
    zor_ec (*set_execution)(izor_agent_helper_impl_t* self, const zor_execution_t* record);
    zor_ec (*set_callback_handlers)(izor_agent_helper_impl_t* self, const zor_callback_entry_t* table);
    zor_ec (*dispatcher)(izor_agent_helper_impl_t* self, uint32_t cmd, const uint8_t* input, uint32_t input_length,
                         uint8_t* reply, uint32_t reply_capacity, uint32_t* reply_length, uint32_t key);
    zor_ec (*dispatcher_ex)(izor_agent_helper_impl_t* self, uint32_t cmd, zor_buffer_node_t* node, uint32_t key);
    uint8_t* (*izor_reserve_cmd_buffer)(izor_agent_helper_impl_t* self, uint32_t command_size, uint32_t reply_size);
    zor_buffer_node_t* (*izor_commit_cmd_buffer)(izor_agent_helper_impl_t* self, uint8_t* data, uint32_t used);
    uint8_t* (*izor_get_resp_buffer)(izor_agent_helper_impl_t* self, zor_buffer_node_t* node, uint32_t* length);
    void (*izor_release_resp_buffer)(izor_agent_helper_impl_t* self, uint8_t* data);
    uint32_t (*register_handle)(izor_agent_helper_impl_t* self, void* pointer, uint32_t value);
    zor_ec (*unregister_handle)(izor_agent_helper_impl_t* self, uint32_t id, uint32_t value);
    zor_ec (*send_message)(izor_agent_helper_impl_t* self, uint32_t cmd, uint32_t event, const zor_param_t* params,
                           uint32_t count, void* result);
    const uint8_t* (*refer_pending_response)(izor_agent_helper_impl_t* self, uint32_t* length, uint32_t* count);
    zor_ec (*send_message_ex)(izor_agent_helper_impl_t* self, uint32_t cmd, uint32_t event,
                              const zor_param_t* params, uint32_t count, const void* extra, uint32_t extra_length,
                              void* result);
} izor_agent_helper_fntbl_t;

// The object starts with its function table.
struct izor_agent_helper_impl_t {
    const izor_agent_helper_fntbl_t* fntbl;
};

typedef struct zor_ext_factory zor_ext_factory_t;
typedef struct {
    uint32_t (*fntbl__addref)(zor_ext_factory_t* self);
    uint32_t (*fntbl__release)(zor_ext_factory_t* self);
    zor_ec (*fntbl__zor_is_supported)(zor_ext_factory_t* self, uint32_t what);
    zor_ec (*fntbl__zor_set)(zor_ext_factory_t* self, uint32_t what, const void* value, uint32_t size);
    zor_ec (*fntbl__zor_get)(zor_ext_factory_t* self, uint32_t what, void* value, uint32_t* size);
    zor_ec (*makeinstance)(zor_ext_factory_t* self, uint32_t interface_id, izor_agent_helper_impl_t** out);
} zor_ext_factory_fntbl_t;

struct zor_ext_factory {
    const zor_ext_factory_fntbl_t* fntbl;
    uint32_t live_instances;
    uint32_t references;
};

REE_API extern zor_ext_factory_t g_zor_ext_factory;
REE_API zor_ec zor_ext_makefactory(zor_ext_factory_t** out);
REE_API zor_ec izor_agent_helper_impl_t_cotr(izor_agent_helper_impl_t** out);
REE_API void izor_agent_helper_impl_t_dtor(izor_agent_helper_impl_t* self);

// Test hook: how often the helper's own 0x5001 fetches may repeat before the
// dispatcher gives up, how many callback requests one command may make, and
// the largest callback message it accepts.
#define ZOR_MAX_FETCH_ROUNDS 16u
#define ZOR_MAX_CALLBACK_ROUNDS 4096u
#define ZOR_MAX_CALLBACK_BYTES (1u << 20)

#ifdef __cplusplus
}
#endif
