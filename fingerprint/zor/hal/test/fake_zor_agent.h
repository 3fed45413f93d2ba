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
    // Counted on every call, also past the call log and from any thread.
    uint32_t entry_calls[FAKE_ENTRY_COUNT];
    uint32_t stale_calls;      // entries given a handle that is not a live agent
    uint32_t extra_cmd_calls;  // zor_extra_api calls with cmd == counted_cmd
    uint32_t counted_cmd;
    // When set, zor_extra_api waits for hold_release and notes whether its
    // agent was released while it ran.
    bool hold_extra;
    bool extra_held;
    bool hold_release;
    bool released_during_call;
};

extern "C" fake_zor_state* fake_zor_control(void);
// The lock that guards the state while calls run on several threads.
extern "C" void fake_zor_lock(void);
extern "C" void fake_zor_unlock(void);
