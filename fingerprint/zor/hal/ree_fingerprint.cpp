// The fingerprint hardware module: glue between the framework's device record
// and the agent library, which is bound by name when the device opens.
#include "ree_fingerprint.h"

#include <dlfcn.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <type_traits>

#include "ree_platform_android.h"

// Opens the agent library, fills a device record with function pointers and hands it to the
// framework, whose calls are then forwarded through the bound table in syms. Events come back
// through fingerprint_notify_callback, which turns them into framework messages or inline results
// for callbacks held in global atomics. That procedure reaches the agent only when set_notify
// runs, so inline results depend on it as well. Exported calls that need the agent find the device
// through g_zor_dev under a counted guard. Close unpublishes the device and waits for that count
// to reach zero before it shuts the agent down.
#define HAL_TAG "REE_HAL_LIB"
#define HAL_LOG(priority, ...) ree_output_log((priority), HAL_TAG, "ree_fingerprint", __func__, __LINE__, __VA_ARGS__)
#define HAL_LOGE(...) HAL_LOG(6, __VA_ARGS__)
#define HAL_LOGD(...) HAL_LOG(3, __VA_ARGS__)

extern "C" {
REE_HAL_EXPORT std::atomic<zor_fingerprint_device_t*> g_zor_dev{nullptr};
REE_HAL_EXPORT std::atomic<fingerprint_notify_t> g_notify_callback{nullptr};
// Process-wide, not per device: the reserved-word setter and extra_set_notify_inline both store
// here, and the latest store wins.
REE_HAL_EXPORT std::atomic<zor_inline_callback_t> g_extra_inline_callback{nullptr};
}

namespace {

const char kAgentLibrary[] = "libree_zor_agent.so";

// Matched to slots purely by position: fp_get_lib_sym takes the next name for each bind call.
// Swapping two names would still compile and load, but would put one function's address in
// another's slot.
const char* const kAgentSymbols[ZOR_AGENT_SYM_COUNT] = {
    "zor_init_sdk",   "zor_uninit_sdk",           "zor_cancel",       "zor_set_active_group", "zor_acquisition",
    "zor_pre_enroll", "zor_enroll",               "zor_post_enroll",  "zor_get_authenticator_id",
    "zor_authenticate", "zor_remove",             "zor_enumerate",    "zor_set_on_callback_proc",
    "zor_extra_api",
};

// Each slot has the type the agent's header declares, so a signature that
// drifts from the header fails to compile here.
#define SAME_AS_HEADER(f) \
    static_assert(std::is_same<decltype(zor_agent_syms_t::f), decltype(&::f)>::value, #f)
// These checks matter because the binder casts untyped dlsym results to the slot types, where the
// compiler cannot notice a wrong signature.
SAME_AS_HEADER(zor_init_sdk);
SAME_AS_HEADER(zor_uninit_sdk);
SAME_AS_HEADER(zor_cancel);
SAME_AS_HEADER(zor_set_active_group);
SAME_AS_HEADER(zor_acquisition);
SAME_AS_HEADER(zor_pre_enroll);
SAME_AS_HEADER(zor_enroll);
SAME_AS_HEADER(zor_post_enroll);
SAME_AS_HEADER(zor_get_authenticator_id);
SAME_AS_HEADER(zor_authenticate);
SAME_AS_HEADER(zor_remove);
SAME_AS_HEADER(zor_enumerate);
SAME_AS_HEADER(zor_set_on_callback_proc);
SAME_AS_HEADER(zor_extra_api);

// Expects s->lib to be open and binds all the slots or fails as a whole. On failure it has already
// closed the library and cleared lib, so the caller has only the table left to free.
bool fp_get_lib_sym(zor_agent_syms_t* s) {
    const char* missing = nullptr;
    int index = 0;
    // A generic lambda, since the slots have different function pointer types and each must be
    // cast to its own.
    auto bind = [&](auto& slot) {
        const char* name = kAgentSymbols[index++];
        // After the first miss the remaining binds do nothing, so the log names the first missing
        // symbol in table order.
        if (missing != nullptr) return;
        void* sym = dlsym(s->lib, name);
        if (sym == nullptr) {
            missing = name;
            return;
        }
        // decltype(slot) is a reference type; stripping the reference leaves the function pointer
        // type that the cast needs.
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
    };
    bind(s->zor_init_sdk);
    bind(s->zor_uninit_sdk);
    bind(s->zor_cancel);
    bind(s->zor_set_active_group);
    bind(s->zor_acquisition);
    bind(s->zor_pre_enroll);
    bind(s->zor_enroll);
    bind(s->zor_post_enroll);
    bind(s->zor_get_authenticator_id);
    bind(s->zor_authenticate);
    bind(s->zor_remove);
    bind(s->zor_enumerate);
    bind(s->zor_set_on_callback_proc);
    bind(s->zor_extra_api);
    if (missing == nullptr) return true;
    HAL_LOGE("dlsym: Error Loading %s", missing);
    dlclose(s->lib);
    s->lib = nullptr;
    return false;
}

// The device record as allocated: the framework's record, then how many
// extra-export calls still use it.
struct DeviceSlot {
    zor_fingerprint_device_t device;
    // Guarded by g_users_mutex. It starts at zero because the slot comes from calloc.
    uint32_t users;
};
// slot_of's cast, and the free of the device pointer in fingerprint_close, both rely on this
// offset being zero.
static_assert(offsetof(DeviceSlot, device) == 0, "the framework's record comes first");

// The extra exports reach the device through g_zor_dev from vendor threads
// that the framework's close does not order: close waits for them.
std::mutex g_users_mutex;
// Signalled when a device's user count falls to zero; retire rechecks its own device's count, so a
// signal for another device does no harm.
std::condition_variable g_users_done;

// Valid only for records that fingerprint_open allocated inside a DeviceSlot; for any other
// record, users would lie beyond its end.
DeviceSlot* slot_of(zor_fingerprint_device_t* z) { return reinterpret_cast<DeviceSlot*>(z); }

// The published device, kept alive while the guard lives.
class PublishedDevice {
public:
    // Loading the pointer and raising the count happen under one lock, which retire also takes.
    // Either the count is raised before retire looks at it, or the device is already unpublished
    // and the guard stays empty. With the load outside the lock, close could free the record
    // before it was counted.
    PublishedDevice() {
        std::lock_guard<std::mutex> lock(g_users_mutex);
        zor_fingerprint_device_t* z = g_zor_dev.load();
        if (z == nullptr || z->syms == nullptr) return;
        device_ = z;
        ++slot_of(z)->users;
    }
    ~PublishedDevice() {
        if (device_ == nullptr) return;
        std::lock_guard<std::mutex> lock(g_users_mutex);
        // The decrement is the last access to the slot: once the mutex is released, a waiting
        // close may free it.
        if (--slot_of(device_)->users == 0) g_users_done.notify_all();
    }
    PublishedDevice(const PublishedDevice&) = delete;
    PublishedDevice& operator=(const PublishedDevice&) = delete;
    zor_fingerprint_device_t* get() const { return device_; }

private:
    // Stays null when no device was published, so callers must test get() before using it.
    zor_fingerprint_device_t* device_ = nullptr;
};

// Unpublishes the device (unless a later open replaced it) and waits until
// no extra-export call still holds it.
void retire(zor_fingerprint_device_t* z) {
    std::unique_lock<std::mutex> lock(g_users_mutex);
    // A copy, because a failed exchange overwrites expected with the current pointer while z is
    // still needed for the wait.
    zor_fingerprint_device_t* expected = z;
    // If device A is opened, then B, and A is closed, g_zor_dev holds B: the exchange fails and B
    // stays published.
    g_zor_dev.compare_exchange_strong(expected, nullptr);
    // The wait gives up the mutex while it sleeps, so guards can lower the count. Once z is
    // unpublished no new guard can pick it up, so the count can only fall.
    g_users_done.wait(lock, [z] { return slot_of(z)->users == 0; });
}

// The cast works because the framework's record is the first member of zor_fingerprint_device_t.
zor_fingerprint_device_t* as_zor(struct fingerprint_device* dev) {
    return reinterpret_cast<zor_fingerprint_device_t*>(dev);
}

// The device and its bound entries, or null when the record is incomplete.
zor_fingerprint_device_t* usable(struct fingerprint_device* dev) {
    zor_fingerprint_device_t* z = as_zor(dev);
    return (z != nullptr && z->syms != nullptr) ? z : nullptr;
}

// Folds every nonzero agent code into 1, which keeps agent failures apart from the 3 that the
// device operations return for an unusable argument.
int mapped(zor_ec rc) { return rc == 0 ? 0 : 1; }

struct Words {
    // In order: gid, fid, remaining, length.
    uint32_t w[4];
    const void* pointer;
};

// The record's fields, or false when it is missing or shorter than 24 bytes.
bool read_record(const void* data, uint32_t size, Words* out) {
    if (data == nullptr || size < sizeof(zor_event_record_t)) return false;
    zor_event_record_t r;
    // Copied rather than cast, so the event data needs no particular alignment.
    memcpy(&r, data, sizeof r);
    out->w[0] = r.gid;
    out->w[1] = r.fid;
    out->w[2] = r.remaining;
    out->w[3] = r.length;
    // Only the address is taken over; the bytes behind it must stay valid until the event has been
    // handled.
    out->pointer = r.pointer;
    return true;
}

// Translates one agent event and calls the framework on the same thread. The message lives on this
// stack frame, so the pointer given to notify is good only during that call.
void hidl_notify_callback(uint32_t event_id, const void* data, uint32_t size) {
    fingerprint_notify_t notify = g_notify_callback.load();
    if (notify == nullptr) return;
    fingerprint_msg_t msg;
    // Fields that a case leaves alone go out as zero, such as the token of an authentication
    // without a full one.
    memset(&msg, 0, sizeof msg);
    Words r;
    switch (event_id) {
        // Known events that produce no message for the framework.
        case 1002: case 1023: return;
        case 1001: msg.type = FINGERPRINT_ERROR; msg.data.error = FINGERPRINT_ERROR_UNABLE_TO_PROCESS; break;
        case 1003: case 1012: msg.type = FINGERPRINT_ERROR; msg.data.error = FINGERPRINT_ERROR_CANCELED; break;
        case 1027: msg.type = FINGERPRINT_ERROR; msg.data.error = FINGERPRINT_ERROR_HW_UNAVAILABLE; break;
        case 1039: msg.type = FINGERPRINT_ERROR; msg.data.error = FINGERPRINT_ERROR_TIMEOUT; break;
        case 1040: msg.type = FINGERPRINT_ERROR; msg.data.error = FINGERPRINT_ERROR_UNABLE_TO_PROCESS; break;
        case 1007: msg.type = FINGERPRINT_ACQUIRED; msg.data.acquired.acquired_info = FINGERPRINT_ACQUIRED_DETECTED; break;
        case 1008: case 1013: case 1019:
            msg.type = FINGERPRINT_ACQUIRED;
            msg.data.acquired.acquired_info = FINGERPRINT_ACQUIRED_INSUFFICIENT;
            break;
        case 1015: msg.type = FINGERPRINT_ACQUIRED; msg.data.acquired.acquired_info = FINGERPRINT_ACQUIRED_PARTIAL; break;
        case 1017: msg.type = FINGERPRINT_ACQUIRED; msg.data.acquired.acquired_info = FINGERPRINT_ACQUIRED_TOO_FAST; break;
        case 1021:
            HAL_LOGD("Set info to 0x07D0");
            msg.type = FINGERPRINT_ACQUIRED;
            msg.data.acquired.acquired_info = 2000;
            break;
        case 1022:
            HAL_LOGD("Set info to 0x07D1");
            msg.type = FINGERPRINT_ACQUIRED;
            msg.data.acquired.acquired_info = 2001;
            break;
        case 11002: case 11102:
            msg.type = FINGERPRINT_ACQUIRED;
            // 11002 is reported as 1002 and 11102 as 1102.
            msg.data.acquired.acquired_info = static_cast<int32_t>(event_id - 10000);
            break;
        case 1010: case 1011:
            if (!read_record(data, size, &r)) return;
            msg.type = FINGERPRINT_AUTHENTICATED;
            msg.data.authenticated.finger.gid = r.w[0];
            msg.data.authenticated.finger.fid = r.w[2];
            // The token is copied only when the record points to at least a whole one; a longer
            // buffer is cut to the token's size, and otherwise hat stays zero.
            if (r.pointer != nullptr && r.w[3] >= sizeof(hw_auth_token_t))
                memcpy(&msg.data.authenticated.hat, r.pointer, sizeof(hw_auth_token_t));
            break;
        case 1000: case 1038:
            if (!read_record(data, size, &r)) return;
            // The framework takes "nothing remaining" for a stored template:
            // that is the agent's 1000, which follows the store. Progress
            // that leaves nothing precedes it and is not passed on.
            if (event_id == 1038 && r.w[2] == 0) return;
            msg.type = FINGERPRINT_TEMPLATE_ENROLLING;
            msg.data.enroll.finger.gid = r.w[0];
            msg.data.enroll.finger.fid = r.w[1];
            // Event 1000 reports zero whatever the record says, while 1038 with 3 remaining
            // reports 3.
            msg.data.enroll.samples_remaining = event_id == 1000 ? 0 : r.w[2];
            break;
        case 1200: case 1201:
            if (!read_record(data, size, &r)) return;
            msg.type = event_id == 1200 ? FINGERPRINT_TEMPLATE_ENUMERATING : FINGERPRINT_TEMPLATE_REMOVED;
            // A removal is filled in through data.enumerated too, which holds only as long as both
            // union members have the same layout.
            msg.data.enumerated.finger.gid = r.w[0];
            msg.data.enumerated.finger.fid = r.w[1];
            msg.data.enumerated.remaining_templates = r.w[2];
            break;
        default: return;
    }
    notify(&msg);
}

void inline_notify_callback(const void* data, uint32_t size) {
    zor_inline_callback_t callback = g_extra_inline_callback.load();
    if (callback == nullptr) {
        HAL_LOGE("inline callback handler is NULL!");
        return;
    }
    // Three words are needed, so anything under 12 bytes is dropped.
    if (data == nullptr || size < 3 * sizeof(uint32_t)) return;
    uint32_t words[3];
    memcpy(words, data, sizeof words);
    // The first incoming word is replaced by 2000: {7, 5, 9} is delivered as {2000, 5, 9, 0, 0,
    // 0}. The result is a local, so a callback that wants to keep it must copy it.
    zor_inline_result_t result = {2000, words[1], words[2], {0, 0, 0}};
    HAL_LOGD("EVENT_INLINE_RESULT value1: %d, value2: %d", result.value1, result.value2);
    callback(&result);
}

// The one procedure registered with the agent; it runs on whichever thread the agent calls from.
void fingerprint_notify_callback(uint32_t event_id, const void* data, uint32_t size) {
    HAL_LOGD("event_id = %d", event_id);
    switch (event_id) {
        // This list has the same event numbers as the switch in hidl_notify_callback. A new
        // framework event must be added to both, or it ends in the default branch here.
        case 1000: case 1001: case 1002: case 1003: case 1007: case 1008: case 1010: case 1011: case 1012: case 1013:
        case 1015: case 1017: case 1019: case 1021: case 1022: case 1023: case 1027: case 1038: case 1039:
        case 1040: case 1200: case 1201: case 11002: case 11102:
            hidl_notify_callback(event_id, data, size);
            break;
        case ZOR_EVT_INLINE_RESULT:
            inline_notify_callback(data, size);
            break;
        default:
            break;
    }
}

// The bound functions live in the library, so the agent must be shut down before this runs and
// nothing may call through syms afterwards.
void release(zor_agent_syms_t* syms) {
    if (syms == nullptr) return;
    if (syms->lib != nullptr) dlclose(syms->lib);
    free(syms);
}

// The order matters: retire lets running vendor calls finish, the agent is shut down while its
// code is still loaded, and then the binding and the record go. A failed shutdown changes only the
// return value; everything is released all the same.
int fingerprint_close(struct hw_device_t* common) {
    zor_fingerprint_device_t* z = reinterpret_cast<zor_fingerprint_device_t*>(common);
    if (z == nullptr || z->syms == nullptr) return 3;
    retire(z);
    int rc = mapped(z->syms->zor_uninit_sdk(z->handle));
    release(z->syms);
    free(z);
    return rc;
}

int fingerprint_set_notify_callback(struct fingerprint_device* dev, fingerprint_notify_t notify) {
    zor_fingerprint_device_t* z = usable(dev);
    if (z == nullptr || notify == nullptr) return 3;
    z->device.notify = notify;
    // Stored before the procedure is registered, because the agent may send an event from within
    // the registration. In the reverse order such an event would find no callback and be dropped.
    g_notify_callback.store(notify);
    z->syms->zor_set_on_callback_proc(z->handle, fingerprint_notify_callback);
    return 0;
}

uint64_t fingerprint_pre_enroll(struct fingerprint_device* dev) {
    zor_fingerprint_device_t* z = usable(dev);
    if (z == nullptr) return 3;
    return z->syms->zor_pre_enroll(z->handle);
}

int fingerprint_enroll(struct fingerprint_device* dev, const hw_auth_token_t* hat, uint32_t gid, uint32_t timeout_sec) {
    zor_fingerprint_device_t* z = usable(dev);
    if (z == nullptr || hat == nullptr) return 3;
    // The agent is given the device's own copy, which stays put after the framework's buffer is
    // gone, until the next enrolment or close.
    memcpy(&z->token, hat, sizeof z->token);
    uint64_t user_id;
    // hw_auth_token_t is packed: one version byte and an eight-byte challenge put user_id at byte
    // 9. Copying its bytes avoids an unaligned 64-bit read.
    memcpy(&user_id, reinterpret_cast<const uint8_t*>(&z->token) + offsetof(hw_auth_token_t, user_id), sizeof user_id);
    return mapped(z->syms->zor_enroll(z->handle, reinterpret_cast<const uint8_t*>(&z->token),
                                      sizeof(hw_auth_token_t), gid, user_id, timeout_sec));
}

int fingerprint_post_enroll(struct fingerprint_device* dev) {
    zor_fingerprint_device_t* z = usable(dev);
    if (z == nullptr) return 3;
    return mapped(z->syms->zor_post_enroll(z->handle));
}

uint64_t fingerprint_get_authenticator_id(struct fingerprint_device* dev) {
    zor_fingerprint_device_t* z = usable(dev);
    if (z == nullptr) return 3;
    return z->syms->zor_get_authenticator_id(z->handle);
}

int fingerprint_cancel(struct fingerprint_device* dev) {
    zor_fingerprint_device_t* z = usable(dev);
    if (z == nullptr) return 3;
    return mapped(z->syms->zor_cancel(z->handle));
}

int fingerprint_enumerate(struct fingerprint_device* dev) {
    zor_fingerprint_device_t* z = usable(dev);
    if (z == nullptr) return 3;
    return mapped(z->syms->zor_enumerate(z->handle));
}

int fingerprint_remove(struct fingerprint_device* dev, uint32_t gid, uint32_t fid) {
    zor_fingerprint_device_t* z = usable(dev);
    if (z == nullptr) return 3;
    return mapped(z->syms->zor_remove(z->handle, gid, fid));
}

int fingerprint_set_active_group(struct fingerprint_device* dev, uint32_t gid, const char* store_path) {
    zor_fingerprint_device_t* z = usable(dev);
    if (z == nullptr) return 3;
    return mapped(z->syms->zor_set_active_group(z->handle, gid, store_path));
}

int fingerprint_authenticate(struct fingerprint_device* dev, uint64_t operation_id, uint32_t gid) {
    zor_fingerprint_device_t* z = usable(dev);
    if (z == nullptr) return 3;
    return mapped(z->syms->zor_authenticate(z->handle, operation_id, gid));
}

int fingerprint_do_extra_api(struct fingerprint_device* dev, int32_t cmd, const void* in, int32_t in_len, void* out,
                             int32_t out_len) {
    zor_fingerprint_device_t* z = usable(dev);
    if (z == nullptr) return 3;
    // Negative lengths would reach the agent as huge unsigned ones.
    if (in_len < 0 || out_len < 0) return 1;
    // Tells the agent the buffer's capacity. The caller passed its length by value, so a count the
    // agent writes back stays in this local.
    uint32_t local_out_len = static_cast<uint32_t>(out_len);
    return mapped(z->syms->zor_extra_api(z->handle, static_cast<uint32_t>(cmd), static_cast<const uint8_t*>(in),
                                         static_cast<uint32_t>(in_len), static_cast<uint8_t*>(out), &local_out_len));
}

int fingerprint_set_notify_extra_callback(struct fingerprint_device*, zor_extra_callback_t) {
    HAL_LOGD("Not implemented");
    return 0;
}

int fingerprint_set_notify_inline_callback(struct fingerprint_device* dev, zor_inline_callback_t callback) {
    // The device is only checked for null, since the callback is stored for the whole process.
    if (dev == nullptr || callback == nullptr) return 3;
    g_extra_inline_callback.store(callback);
    return 0;
}

// Returns 3 without an output pointer, 17 when memory runs out and 1 when loading, binding or
// initialising fails. Each failure undoes the steps before it, and *device is written only on
// success.
int fingerprint_open(const hw_module_t* module, const char*, struct hw_device_t** device) {
    if (device == nullptr) {
        HAL_LOGE("NULL device on open");
        return 3;
    }
    auto* syms = static_cast<zor_agent_syms_t*>(calloc(1, sizeof(zor_agent_syms_t)));
    if (syms == nullptr) return 17;
    // RTLD_NOW resolves the library's function references here, so an unresolved one fails the
    // open and not a later call.
    syms->lib = dlopen(kAgentLibrary, RTLD_NOW);
    if (syms->lib == nullptr) {
        // Read once and kept, because dlerror clears its message when it is called.
        const char* err = dlerror();
        HAL_LOGE("failed to load %s [%s]", kAgentLibrary, err ? err : "");
        HAL_LOGE("Get zor symbols failed");
        free(syms);
        return 1;
    }
    if (!fp_get_lib_sym(syms)) {
        HAL_LOGE("Get zor symbols failed");
        // The binder has already closed the library, so only the table remains.
        free(syms);
        return 1;
    }
    ree_zor_agent_t* handle = nullptr;
    // A success code with a null handle counts as a failure too, since every later call passes the
    // handle on.
    if (syms->zor_init_sdk(&handle) != 0 || handle == nullptr) {
        HAL_LOGE("ZOR initialization failed");
        // A failed init leaves no agent behind; the library and binding go too.
        release(syms);
        return 1;
    }
    // The whole slot is allocated, not just the device, so that the user count sits behind the
    // record. Zeroed memory also leaves unused reserved words null.
    auto* slot = static_cast<DeviceSlot*>(calloc(1, sizeof(DeviceSlot)));
    zor_fingerprint_device_t* z = slot != nullptr ? &slot->device : nullptr;
    if (z == nullptr) {
        // Must come before release, which unloads the code being called.
        syms->zor_uninit_sdk(handle);
        release(syms);
        return 17;
    }
    z->device.common.tag = HARDWARE_DEVICE_TAG;
    z->device.common.version = FINGERPRINT_MODULE_API_VERSION_2_1;
    z->device.common.module = const_cast<hw_module_t*>(module);
    z->device.common.close = fingerprint_close;
    z->device.notify = nullptr;
    z->device.set_notify = fingerprint_set_notify_callback;
    z->device.pre_enroll = fingerprint_pre_enroll;
    z->device.enroll = fingerprint_enroll;
    z->device.post_enroll = fingerprint_post_enroll;
    z->device.get_authenticator_id = fingerprint_get_authenticator_id;
    z->device.cancel = fingerprint_cancel;
    z->device.enumerate = fingerprint_enumerate;
    z->device.remove = fingerprint_remove;
    z->device.set_active_group = fingerprint_set_active_group;
    z->device.authenticate = fingerprint_authenticate;
    // The reserved words are untyped, so callers must cast them back to the matching typedefs in
    // the header; the compiler cannot check that the two agree.
    z->device.reserved[ZOR_DEV_DO_EXTRA_API] = reinterpret_cast<void*>(&fingerprint_do_extra_api);
    z->device.reserved[ZOR_DEV_SET_EXTRA_CALLBACK] = reinterpret_cast<void*>(&fingerprint_set_notify_extra_callback);
    z->device.reserved[ZOR_DEV_SET_INLINE_CALLBACK] = reinterpret_cast<void*>(&fingerprint_set_notify_inline_callback);
    z->handle = handle;
    z->syms = syms;
    *device = &z->device.common;
    // Published last, since a vendor thread may use the device as soon as it is visible. A second
    // open replaces the pointer, while the earlier device still works through the framework's own
    // record.
    g_zor_dev.store(z);
    return 0;
}

hw_module_methods_t fingerprint_module_methods = {fingerprint_open};

}  // namespace

extern "C" {

// The hardware loader finds this record by its symbol name, so it needs C linkage and default
// visibility.
REE_HAL_EXPORT fingerprint_module_t HAL_MODULE_INFO_SYM = {
    {
        HARDWARE_MODULE_TAG,
        FINGERPRINT_MODULE_API_VERSION_2_1,
        HARDWARE_HAL_API_VERSION,
        "zor.fingerprint",
        "ZOR Fingerprint HAL",
        "Zor Sensor Technology",
        &fingerprint_module_methods,
        nullptr,
        {},
    },
};

int set_finger_lost_detection(unsigned enable) {
    HAL_LOGD("set_finger_lost_detection %d", enable);
    // The guard must span the agent call; it is released when the function returns.
    PublishedDevice use;
    zor_fingerprint_device_t* z = use.get();
    if (z == nullptr) return 3;
    // Only the lowest bit counts: 3 switches detection on, 2 switches it off.
    uint8_t on = static_cast<uint8_t>(enable & 1u);
    return mapped(z->syms->zor_extra_api(z->handle, ZOR_EXTRA_FINGER_LOST_DETECTION, &on, 1, nullptr, nullptr));
}

uint32_t do_extra_api_in(unsigned cmd, void* in, unsigned in_len) {
    HAL_LOGD("do_extra_api_in enter!");
    PublishedDevice use;
    zor_fingerprint_device_t* z = use.get();
    if (z == nullptr) return 0;
    // Starts at zero, so the caller gets 0 when the agent writes nothing, just as it does without
    // a device.
    uint32_t value = 0;
    uint32_t length = sizeof value;
    z->syms->zor_extra_api(z->handle, cmd, static_cast<const uint8_t*>(in), in_len, reinterpret_cast<uint8_t*>(&value),
                           &length);
    return value;
}

int extra_cancel(void) {
    HAL_LOGD("extra_cancel enter");
    PublishedDevice use;
    zor_fingerprint_device_t* z = use.get();
    if (z != nullptr) z->syms->zor_cancel(z->handle);
    return 0;
}

// Needs no open device, so a client may register before the framework opens one.
int extra_set_notify_inline(zor_inline_callback_t callback) {
    HAL_LOGD("extra_set_notify_inline enter");
    if (callback == nullptr) return 3;
    g_extra_inline_callback.store(callback);
    return 0;
}

int start_inline_service(void) { return 0; }

}  // extern "C"
