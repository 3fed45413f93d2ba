// Test control of the TEE client stand-in. Tests reach it in the loaded
// library through dlsym("ovs_teeclient_control") (the library stays loaded
// while the test holds its own handle, see dlopen RTLD_NOLOAD).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A simulated trusted application, registered by name.
typedef struct {
    void* user;
    // msg: the request (msg_len bytes); the application writes its reply
    // length into the message header and the reply into reply.
    int (*command)(void* user, uint8_t* msg, uint32_t msg_len, uint8_t* reply, uint32_t reply_len);
    // The keymaster exchange; *resp_len in: capacity, out: length written.
    int (*keymaster)(void* user, const uint8_t* req, uint32_t req_len, uint8_t* resp, uint32_t* resp_len);
} ovs_sim_app_t;

// Raw mode: every reply (status word, reply-length word, reply bytes) is read
// from the source; missing bytes are zero.
typedef size_t (*ovs_byte_source_fn)(void* user, uint8_t* out, size_t n);

typedef struct {
    int (*register_app)(const char* name, const ovs_sim_app_t* app);
    void (*clear_apps)(void);
    void (*set_raw_source)(ovs_byte_source_fn source, void* user);  // null: off
    void (*set_start_result)(int result);  // non-zero: starts fail with it
    uint32_t (*call_count)(const char* function);  // calls of an exported function
    void (*clear_calls)(void);
    uint32_t (*open_apps)(void);  // started and not shut down
} ovs_teeclient_control_t;

typedef const ovs_teeclient_control_t* (*ovs_teeclient_control_fn)(void);

#ifdef __cplusplus
}
#endif
