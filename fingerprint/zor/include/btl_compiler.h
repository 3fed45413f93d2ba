// Translator of the trusted application's log: plain lines go to a sink,
// symbol definitions and directives build a symbol table that points into
// the fetched log blocks, and a generate directive hands the table to a code
// generator.
#pragma once

#include <stdint.h>

#include "ree_agent_helper.h"
#include "ree_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BTL_CMD_LOG_RESET 0x7001u
#define BTL_CMD_LOG_READ 0x7002u
#define BTL_FIRST_REQUEST_SIZE 1040u

typedef struct {
    uint64_t tag;
    const char* key;
    const char* value;
    const uint8_t* data;
    uint32_t key_length;
    uint32_t value_length;
    uint32_t data_length;
} btl_symbol_view_t;

typedef struct {
    void* user_data;
    int (*begin)(void* user_data, const char* parameter, uint32_t length);  // nonzero: go on
    int (*end)(void* user_data);                                            // nonzero: success
    int (*entry)(void* user_data, const btl_symbol_view_t* symbol);          // nonzero: go on
} btl_gencode_callbacks_t;

// Receives each plain entry: its 16-byte header and its data.
typedef struct {
    void* user_data;
    void (*function)(void* user_data, const uint8_t* entry, uint32_t length);
} btl_log_sink_t;

typedef struct btl_compiler btl_compiler_t;

REE_API btl_compiler_t* btl_compiler_create(izor_agent_helper_impl_t* helper, const btl_gencode_callbacks_t* callbacks);
REE_API void btl_compiler_delete(btl_compiler_t* compiler);
// 0, 17 (memory, a malformed entry), or the transport's error.
REE_API zor_ec btl_compiler_translate_log(btl_compiler_t* compiler, const btl_log_sink_t* sink);
// 0 when the walk completed or the table is empty, 1 when a callback stopped it.
REE_API zor_ec btl_compiler_induce_gencode_log(btl_compiler_t* compiler, const btl_gencode_callbacks_t* callbacks);
// The walk itself: 1 when it completed, 0 when a callback stopped it; 1
// without any call for an empty table.
REE_API int btl_compiler_gencode(btl_compiler_t* compiler, const btl_gencode_callbacks_t* callbacks,
                                 const char* parameter, uint32_t length);

// For tests: blocks in use and their references.
REE_API uint32_t btl_compiler_blocks_in_use(const btl_compiler_t* compiler);

#ifdef __cplusplus
}
#endif
