// A stand-in agent library with the fourteen entry points; FAKE_OMIT drops
// one of them to build a library that lacks that name.
#include "fake_zor_agent.h"

#include <string.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#ifndef FAKE_OMIT
// Logs each agent call with its arguments and answers with values that the test has put into
// g_state. An entry's number is its position in the module's symbol table, from 0 for init to 13
// for the extra call, and indexes entry_calls and results. Handles come from init and stay in
// g_live until uninit, which is how calls on a released agent are noticed. The default of -1
// matches no entry, so the full set is exported.
#define FAKE_OMIT -1
#endif

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
fake_zor_state g_state;
std::mutex g_mu;
// Each init hands out a fresh handle, so that a call on a released agent shows.
[[maybe_unused]] std::set<const void*> g_live;

// Counts the call even when the log is full, but then returns null, so callers must check before
// they fill in arguments.
fake_zor_call* record(uint32_t entry, void* handle) {
    std::lock_guard<std::mutex> lock(g_mu);
    ++g_state.entry_calls[entry];
    // Init is exempt, as it passes the address of the caller's handle variable and not a live
    // agent.
    if (entry != 0 && g_live.count(handle) == 0) ++g_state.stale_calls;
    if (g_state.ncalls >= FAKE_MAX_CALLS) return nullptr;
    fake_zor_call* c = &g_state.calls[g_state.ncalls++];
    memset(c, 0, sizeof *c);
    c->entry = entry;
    c->handle = handle;
    return c;
}

// Keeps the address as well as the content, cut to FAKE_MAX_BYTES, so a test can compare either.
void keep_bytes(fake_zor_call* c, const void* p, uint32_t n) {
    if (c == nullptr) return;
    c->pointer = p;
    if (p == nullptr) return;
    c->nbytes = n < uint32_t{FAKE_MAX_BYTES} ? n : uint32_t{FAKE_MAX_BYTES};
    memcpy(c->bytes, p, c->nbytes);
}
}  // namespace

// The mutex is not recursive: a thread that holds it must not call an agent entry, which would
// lock it again.
EXPORT void fake_zor_lock(void) { g_mu.lock(); }
EXPORT void fake_zor_unlock(void) { g_mu.unlock(); }
EXPORT fake_zor_state* fake_zor_control(void) { return &g_state; }

#if FAKE_OMIT != 0
EXPORT zor_ec zor_init_sdk(ree_zor_agent_t** handle) {
    record(0, handle);
    std::lock_guard<std::mutex> lock(g_mu);
    // A scripted failure returns without writing *handle or counting an agent.
    if (g_state.results[0] != 0) return g_state.results[0];
    if (g_state.init_gives_null) {
        *handle = nullptr;
        return 0;
    }
    *handle = reinterpret_cast<ree_zor_agent_t*>(new char);
    g_live.insert(*handle);
    ++g_state.live_agents;
    return 0;
}
#endif
#if FAKE_OMIT != 1
EXPORT zor_ec zor_uninit_sdk(ree_zor_agent_t* a) {
    // Comes before the erase; afterwards even a proper uninit would be counted as stale.
    record(1, a);
    std::lock_guard<std::mutex> lock(g_mu);
    // A second uninit of the same handle erases nothing, so it neither lowers the count nor
    // deletes twice.
    if (g_live.erase(a) != 0) {
        --g_state.live_agents;
        delete reinterpret_cast<char*>(a);
    }
    return g_state.results[1];
}
#endif
#if FAKE_OMIT != 2
EXPORT zor_ec zor_cancel(ree_zor_agent_t* a) { record(2, a); return g_state.results[2]; }
#endif
#if FAKE_OMIT != 3
EXPORT zor_ec zor_set_active_group(ree_zor_agent_t* a, uint32_t gid, const char* path) {
    fake_zor_call* c = record(3, a);
    if (c) c->args[0] = gid;
    // The terminating zero is kept too, so a path of three characters records four bytes.
    keep_bytes(c, path, path ? static_cast<uint32_t>(strlen(path) + 1) : 0);
    return g_state.results[3];
}
#endif
#if FAKE_OMIT != 4
EXPORT zor_ec zor_acquisition(ree_zor_agent_t* a) { record(4, a); return g_state.results[4]; }
#endif
#if FAKE_OMIT != 5
EXPORT uint64_t zor_pre_enroll(ree_zor_agent_t* a) { record(5, a); return g_state.pre_enroll_value; }
#endif
#if FAKE_OMIT != 6
EXPORT zor_ec zor_enroll(ree_zor_agent_t* a, const uint8_t* token, uint32_t len, uint32_t gid, uint64_t uid,
                         uint32_t timeout) {
    fake_zor_call* c = record(6, a);
    if (c) {
        c->args[0] = len;
        c->args[1] = gid;
        c->args[2] = uid;
        c->args[3] = timeout;
    }
    keep_bytes(c, token, len);
    return g_state.results[6];
}
#endif
#if FAKE_OMIT != 7
EXPORT zor_ec zor_post_enroll(ree_zor_agent_t* a) { record(7, a); return g_state.results[7]; }
#endif
#if FAKE_OMIT != 8
EXPORT uint64_t zor_get_authenticator_id(ree_zor_agent_t* a) { record(8, a); return g_state.authenticator_id; }
#endif
#if FAKE_OMIT != 9
EXPORT zor_ec zor_authenticate(ree_zor_agent_t* a, uint64_t op, uint32_t gid) {
    fake_zor_call* c = record(9, a);
    if (c) {
        c->args[0] = op;
        c->args[1] = gid;
    }
    return g_state.results[9];
}
#endif
#if FAKE_OMIT != 10
EXPORT zor_ec zor_remove(ree_zor_agent_t* a, uint32_t gid, uint32_t fid) {
    fake_zor_call* c = record(10, a);
    if (c) {
        c->args[0] = gid;
        c->args[1] = fid;
    }
    return g_state.results[10];
}
#endif
#if FAKE_OMIT != 11
EXPORT zor_ec zor_enumerate(ree_zor_agent_t* a) { record(11, a); return g_state.results[11]; }
#endif
#if FAKE_OMIT != 12
EXPORT void zor_set_on_callback_proc(ree_zor_agent_t* a, zor_event_proc_t proc) {
    fake_zor_call* c = record(12, a);
    {
        std::lock_guard<std::mutex> lock(g_mu);
        if (c) c->pointer = reinterpret_cast<const void*>(proc);
        g_state.proc = proc;
    }
    // Called after the lock is dropped, so the procedure may itself use the lock or call an entry.
    // The event arrives before registration returns, so a client must have its callback in place
    // by then.
    if (proc) proc(ZOR_EVT_CALLBACK_REGISTERED, nullptr, 0);
}
#endif
#if FAKE_OMIT != 13
EXPORT zor_ec zor_extra_api(ree_zor_agent_t* a, uint32_t cmd, const uint8_t* in, uint32_t in_length, uint8_t* out,
                            uint32_t* out_length) {
    fake_zor_call* c = record(13, a);
    std::unique_lock<std::mutex> lock(g_mu);
    if (c) {
        c->args[0] = cmd;
        c->args[1] = in_length;
        // Logs the capacity that was passed in, before the scripted length overwrites it below.
        c->args[2] = out_length ? *out_length : 0;
        c->out_len_null = out_length == nullptr;
    }
    keep_bytes(c, in, in_length);
    if (cmd == g_state.counted_cmd) ++g_state.extra_cmd_calls;
    // Parks the call until the test sets hold_release, so that a close can be attempted while it
    // is running.
    if (g_state.hold_extra) {
        g_state.extra_held = true;
        while (!g_state.hold_release) {
            // Unlocked during the sleep; otherwise neither the test nor an uninit could get the
            // lock.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lock.lock();
        }
        // A handle that is no longer live here was released while this call was still using it.
        if (g_live.count(a) == 0) g_state.released_during_call = true;
    }
    // With room for fewer than four bytes nothing is copied, yet the scripted length is still
    // reported.
    if (out != nullptr && out_length != nullptr && *out_length >= 4) memcpy(out, &g_state.extra_out_value, 4);
    if (out_length != nullptr) *out_length = g_state.extra_out_length;
    return g_state.results[13];
}
#endif
