// The stand-in client library: hands each request to the simulated
// application registered under the started name, or to a raw byte source.
#include "ovs_teeclient.h"

#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ovs_teeclient_control.h"

// C linkage keeps the names unmangled and default visibility exports them, both of which a lookup
// by dlsym needs.
#define OVS_EXPORT extern "C" __attribute__((visibility("default")))

// Holds the application's name, not its callbacks: each request looks the name up again, so
// registering it anew also affects handles already started.
struct ovs_app_handle {
    std::string name;
    uint32_t buffer_size;
};

namespace {

std::mutex g_mutex;  // guards everything below
std::map<std::string, ovs_sim_app_t> g_apps;
std::map<std::string, uint32_t> g_calls;
// Non-null means raw mode, which takes precedence over registered applications.
ovs_byte_source_fn g_raw = nullptr;
void* g_raw_user = nullptr;
int g_start_result = 0;
uint32_t g_open = 0;

// Takes g_mutex itself, so exported functions call it before locking. They also call it before
// checking arguments, so rejected calls are counted.
void count(const char* function) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_calls[function];
}

// A source may deliver less than asked. If it gives 1 of 4 bytes, the other 3 become zero, so an
// exhausted source yields zeros and not stale memory.
void raw_fill(ovs_byte_source_fn source, void* user, uint8_t* out, size_t n) {
    size_t got = source(user, out, n);
    if (got < n) memset(out + got, 0, n - got);
}

// Uses the machine's byte order: on a little-endian one, a source that ends after the bytes 01 02
// gives 0x0201.
uint32_t raw_word(ovs_byte_source_fn source, void* user) {
    uint8_t b[4];
    raw_fill(source, user, b, 4);
    uint32_t v;
    memcpy(&v, b, 4);
    return v;
}

// Copies the callbacks out under the lock, and the callers invoke them after it is released, so a
// callback may use the control functions without deadlock. The user pointer must stay valid until
// the request returns, even if the application is cleared meanwhile.
bool find_app(const ovs_app_handle_t* handle, ovs_sim_app_t* app, ovs_byte_source_fn* raw, void** raw_user) {
    std::lock_guard<std::mutex> lock(g_mutex);
    *raw = g_raw;
    *raw_user = g_raw_user;
    if (g_raw) return true;
    auto it = handle ? g_apps.find(handle->name) : g_apps.end();
    if (it == g_apps.end()) return false;
    *app = it->second;
    return true;
}

int ctl_register(const char* name, const ovs_sim_app_t* app) {
    if (!name || !app) return -1;
    std::lock_guard<std::mutex> lock(g_mutex);
    // The struct is copied, and an existing registration of that name is replaced.
    g_apps[name] = *app;
    return 0;
}
void ctl_clear_apps() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_apps.clear();
}
void ctl_set_raw(ovs_byte_source_fn source, void* user) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Source and user change under one lock, so find_app cannot pair one source with another's
    // user pointer.
    g_raw = source;
    g_raw_user = user;
}
void ctl_start_result(int result) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_start_result = result;
}
uint32_t ctl_call_count(const char* function) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_calls.find(function ? function : "");
    return it == g_calls.end() ? 0 : it->second;
}
void ctl_clear_calls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
}
uint32_t ctl_open_apps() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_open;
}

// Initialised by position, so the order must match the fields of ovs_teeclient_control_t.
const ovs_teeclient_control_t kControl = {ctl_register, ctl_clear_apps, ctl_set_raw, ctl_start_result,
                                          ctl_call_count, ctl_clear_calls, ctl_open_apps};

}  // namespace

OVS_EXPORT const ovs_teeclient_control_t* ovs_teeclient_control(void) { return &kControl; }

OVS_EXPORT int qsc_start_app(ovs_app_handle_t** handle, const char* app_name, uint32_t buffer_size) {
    count("qsc_start_app");
    if (!handle || !app_name || buffer_size == 0) return -1;
    std::lock_guard<std::mutex> lock(g_mutex);
    // A configured result comes after the argument checks but before the name lookup, so it also
    // applies to unregistered names. *handle is written only on success.
    if (g_start_result) return g_start_result;
    if (!g_raw && !g_apps.count(app_name)) return -2;
    *handle = new ovs_app_handle{app_name, buffer_size};
    ++g_open;
    return 0;
}

OVS_EXPORT int qsc_shutdown_app(ovs_app_handle_t** handle) {
    count("qsc_shutdown_app");
    // A successful shutdown clears the caller's pointer, so repeating it through the same variable
    // ends here and g_open is lowered once.
    if (!handle || !*handle) return -1;
    delete *handle;
    *handle = nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    --g_open;
    return 0;
}

OVS_EXPORT int ovs_qsee_cmd_req_in_data(ovs_app_handle_t* handle, void* send_buf, uint32_t send_len, void* in_data,
                                        uint32_t in_len, void* resp_buf, uint32_t resp_len) {
    count("ovs_qsee_cmd_req_in_data");
    (void)in_data;
    (void)in_len;
    // The reply length is a 4-byte word at offset 16 of the message, so 20 bytes are the least
    // that can hold it.
    if (!handle || !send_buf || send_len < 20 || send_len > handle->buffer_size) return -1;
    ovs_sim_app_t app{};
    ovs_byte_source_fn raw = nullptr;
    void* raw_user = nullptr;
    if (!find_app(handle, &app, &raw, &raw_user)) return -2;
    auto* msg = static_cast<uint8_t*>(send_buf);
    auto* reply = static_cast<uint8_t*>(resp_buf);
    if (raw) {
        // The source is consumed in a fixed order: status, reply length, reply bytes. The length
        // is whatever the source gives and may exceed resp_len, while the body is filled to
        // resp_len.
        uint32_t status = raw_word(raw, raw_user);
        uint32_t data_len = raw_word(raw, raw_user);
        memcpy(msg + 16, &data_len, 4);
        if (reply && resp_len) raw_fill(raw, raw_user, reply, resp_len);
        return static_cast<int>(status);
    }
    if (!app.command) return -3;
    // Without a reply buffer the application is told its length is 0, whatever the caller passed.
    return app.command(app.user, msg, send_len, reply, reply ? resp_len : 0);
}

#ifndef OVS_TEECLIENT_OMIT_SEND
// Present for the binding only; the agent never sends through them.
OVS_EXPORT int ovs_issue_send_modified_cmd_req(ovs_app_handle_t*, void*, uint32_t, void*, uint32_t) {
    count("ovs_issue_send_modified_cmd_req");
    return -1;
}
#endif

OVS_EXPORT int ovs_issue_send_modified_cmd_req_in_data(ovs_app_handle_t*, void*, uint32_t, void*, uint32_t, void*,
                                                       uint32_t) {
    count("ovs_issue_send_modified_cmd_req_in_data");
    return -1;
}

#ifndef OVS_TEECLIENT_OMIT_KEYMASTER
OVS_EXPORT int ovs_keymaster_issue_send_modified_cmd_req(ovs_app_handle_t* handle, const void* req, uint32_t req_len,
                                                         void* resp, uint32_t* resp_len) {
    count("ovs_keymaster_issue_send_modified_cmd_req");
    if (!handle || !req || !resp || !resp_len) return -1;
    ovs_sim_app_t app{};
    ovs_byte_source_fn raw = nullptr;
    void* raw_user = nullptr;
    if (!find_app(handle, &app, &raw, &raw_user)) return -2;
    if (raw) {
        uint32_t result = raw_word(raw, raw_user);
        // Fills the whole capacity and leaves *resp_len as it was, so the caller sees a response
        // of full length.
        raw_fill(raw, raw_user, static_cast<uint8_t*>(resp), *resp_len);
        return static_cast<int>(result);
    }
    if (!app.keymaster) return -3;
    return app.keymaster(app.user, static_cast<const uint8_t*>(req), req_len, static_cast<uint8_t*>(resp), resp_len);
}
#endif
