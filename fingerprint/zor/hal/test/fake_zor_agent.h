// Control of the fake agent library: every entry records its call, results
// are scripted, and the registered procedure is there to emit events.
#pragma once

#include <stdint.h>

#include "zor_api.h"

enum { FAKE_ENTRY_COUNT = 14, FAKE_MAX_CALLS = 64, FAKE_MAX_BYTES = 96 };

struct fake_zor_call {
    uint32_t entry;        // index in the binding table
    uint64_t args[5];      // the scalar arguments after the handle
    void* handle;
    const void* pointer;   // the first pointer argument
    uint8_t bytes[FAKE_MAX_BYTES];  // what it designated (token, input)
    uint32_t nbytes;
    bool out_len_null;
};

struct fake_zor_state {
    uint32_t results[FAKE_ENTRY_COUNT];
    uint64_t pre_enroll_value;
    uint64_t authenticator_id;
    bool init_gives_null;
    uint32_t extra_out_value;   // written to out (4 bytes) when out_length >= 4
    uint32_t extra_out_length;  // written back to *out_length
    fake_zor_call calls[FAKE_MAX_CALLS];
    uint32_t ncalls;
    zor_event_proc_t proc;
    uint32_t live_agents;
};

extern "C" fake_zor_state* fake_zor_control(void);
