/*
 * Fetches a key from a keymaster app through a vendor client library loaded just for the call. The
 * library's entry points go into three global pointers, the app is started, one command is
 * exchanged, and then the app is shut down and the library unloaded. Calls must not overlap,
 * because unloading clears those shared pointers.
 */
#include "ree_keymaster_qsee_impl.h"

#include <dlfcn.h>
#include <string.h>

#include "ree_platform_android.h"

namespace {

constexpr char kTag[] = "REE_KEYMASTER";
constexpr char kLibrary[] = "libovs_teeclient_v2.so";
constexpr uint32_t kGetKeyCommand = 0x205;
constexpr uint32_t kResponseSize = 1036;

// Key bytes never outlive the exchange in our buffers.
void wipe(void* p, size_t n) {
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--) *v++ = 0;
}

// Clears the pointers as well, since they would point into unmapped code after dlclose.
void unload(void* library) {
    if (library) dlclose(library);
    f_start_app = nullptr;
    f_shutdown_app = nullptr;
    f_ovs_keymaster_send_cmd = nullptr;
}

}  // namespace

ovs_qsc_start_app_fn f_start_app = nullptr;
ovs_qsc_shutdown_app_fn f_shutdown_app = nullptr;
ovs_keymaster_send_fn f_ovs_keymaster_send_cmd = nullptr;

// *length is the room in key on entry and the key's size on success; on failure neither is
// changed.
extern "C" int32_t get_secure_key(uint8_t* key, uint32_t* length) {
    REE_LOG(4, kTag, "get_secure_key enter");
    if (!key || !length) {
        REE_LOG(6, kTag, "invalid params");
        return -1;
    }
    // By its bare name: the loader's own search, no path root.
    void* library = dlopen(kLibrary, RTLD_LAZY);
    if (!library) {
        const char* err = dlerror();
        REE_LOG(6, kTag, "load library failed %s", kLibrary);
        REE_LOG(6, kTag, "error_msg %s", err ? err : "");
        return -1;
    }
    f_start_app = reinterpret_cast<ovs_qsc_start_app_fn>(dlsym(library, "qsc_start_app"));
    f_shutdown_app = reinterpret_cast<ovs_qsc_shutdown_app_fn>(dlsym(library, "qsc_shutdown_app"));
    f_ovs_keymaster_send_cmd =
        reinterpret_cast<ovs_keymaster_send_fn>(dlsym(library, "ovs_keymaster_issue_send_modified_cmd_req"));
    if (!f_start_app || !f_shutdown_app || !f_ovs_keymaster_send_cmd) {
        REE_LOG(6, kTag, "load function failed");
        unload(library);
        return -1;
    }
    ovs_app_handle_t* app = nullptr;
    int r = f_start_app(&app, REE_KEYMASTER_APP, REE_KEYMASTER_BUFFER_SIZE);
    if (r != 0 || !app) {
        REE_LOG(6, kTag, "start app failed");
        unload(library);
        return -1;
    }
    uint32_t request[2] = {kGetKeyCommand, 2};
    uint8_t response[kResponseSize] = {};
    uint32_t response_length = sizeof response;
    int32_t result = -1;
    r = f_ovs_keymaster_send_cmd(app, request, sizeof request, response, &response_length);
    // The reply holds the status at 0, the key length at 8 and the key from 12, so a 32-byte key
    // ends at 44. Reading before r is checked is fine because the buffer starts zeroed.
    uint32_t status, key_length;
    memcpy(&status, response, 4);
    memcpy(&key_length, response + 8, 4);
    if (r != 0) {
        REE_LOG(6, kTag, "f_ovs_keymaster_send_cmd failed, result = %d", r);
    } else if (status != 0) {
        REE_LOG(6, kTag, "get master key failed , status = %d", static_cast<int>(status));
    } else if (key_length > *length || key_length > REE_KEYMASTER_KEY_MAX) {
        REE_LOG(6, kTag, "output buffer is too short");
    } else {
        memcpy(key, response + 12, key_length);
        *length = key_length;
        result = 0;
    }
    // Runs on success and failure alike once the command was sent.
    wipe(response, sizeof response);
    // Must come before unload, as the function lives in that library.
    if (f_shutdown_app(&app) != 0) REE_LOG(6, kTag, "shutdown keymaster app failed");
    unload(library);
    return result;
}
