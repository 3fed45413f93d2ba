// The extra-test client of the module: one vendor command (3, the test id)
// to the vendor service, whose reply word is the test's result.
#include <android/log.h>
#include <string.h>

#include "ree_fingerprint.h"

using ::android::sp;
using ::android::hardware::hidl_vec;
using ::vendor::orvaliszor::hardware::fingerprint::V4_0::IBiometricsFingerprintZor;

// Sends a numbered test to the vendor service and returns the word that comes back.
// orva_extra_test finds the service on first use and caches it; the reply passes through
// g_extra_cb to extra_api_handler, which leaves its value in g_result for the return.
#define EXTRA_LOG(...) __android_log_print(ANDROID_LOG_DEBUG, nullptr, __VA_ARGS__)

REE_HAL_EXPORT sp<IBiometricsFingerprintZor> g_fingerprint_hal_extra;

extern "C" {
REE_HAL_EXPORT uint32_t g_result = 1;
// A replacement handler must set g_result itself, or the test returns the preset 1.
REE_HAL_EXPORT zor_extra_reply_handler_t g_extra_cb = extra_api_handler;

void extra_api_handler(const hidl_vec<uint8_t>& reply) {
    EXTRA_LOG("extra_api_handler enter !!!! ");
    // The reply comes from another process: a short one is not read past.
    if (reply.size() < 4) {
        EXTRA_LOG("extra_api_handler reply of %zu bytes ignored", reply.size());
        return;
    }
    const uint8_t* b = reply.data();
    // The reply has its high byte first: 00 00 04 4E gives 1102. The request goes the other way
    // round, with 1102 sent as 4E 04 00 00.
    g_result = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
               static_cast<uint32_t>(b[2]) << 8 | b[3];
    EXTRA_LOG("extra_api_handler return %x %x %x %x %d ", b[0], b[1], b[2], b[3], static_cast<int>(g_result));
}

int orva_extra_test(int test_id) try {
    EXTRA_LOG("orva_extra_test start");
    if (!g_fingerprint_hal_extra) {
        EXTRA_LOG("IBiometricsFingerprintZor tryGetService");
        // Does not wait for the service. A failed lookup caches nothing, so the next test tries
        // again.
        g_fingerprint_hal_extra = IBiometricsFingerprintZor::tryGetService("default", false);
        if (!g_fingerprint_hal_extra) {
            EXTRA_LOG("IBiometricsFingerprintZor error");
            return -1;
        }
    }
    const uint32_t id = static_cast<uint32_t>(test_id);
    hidl_vec<uint8_t> data{static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id >> 16),
                           static_cast<uint8_t>(id >> 24)};
    // Preset to 1, so a transport error or a short reply does not return the previous test's
    // result.
    g_result = 1;
    zor_extra_reply_handler_t handler = g_extra_cb;
    auto status = g_fingerprint_hal_extra->extra_api(3, data, [handler](const hidl_vec<uint8_t>& reply) {
        if (handler) handler(reply);
    });
    // The status has to be checked: a HIDL return object aborts the process if a transport error
    // goes unexamined.
    if (!status.isOk()) EXTRA_LOG("transport error !!!");
    EXTRA_LOG("extra_api_handler return %d", static_cast<int>(g_result));
    return static_cast<int>(g_result);
} catch (...) {
    return 1;
}

int orva_self_test(void) { return orva_extra_test(1102); }

int orva_board_test(void) { return orva_extra_test(1100); }

void orva_server_init(void) { EXTRA_LOG("orva_server_init start"); }
}
