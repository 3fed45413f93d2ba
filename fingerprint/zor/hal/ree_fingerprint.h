/* The fingerprint hardware module "zor.fingerprint": device record, agent
 * binding and the extra functions exported for vendor clients. */
#ifndef REE_FINGERPRINT_H
#define REE_FINGERPRINT_H

#include <hardware/fingerprint.h>
#include <stdint.h>

#include "zor_api.h"

#define REE_HAL_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#include <atomic>
extern "C" {
#endif

#define ZOR_AGENT_SYM_COUNT 14

/* Bound in this order; the name table of the binder has the same order. */
typedef struct {
    void* lib;
    zor_ec (*zor_init_sdk)(ree_zor_agent_t** handle);
    zor_ec (*zor_uninit_sdk)(ree_zor_agent_t* agent);
    zor_ec (*zor_cancel)(ree_zor_agent_t* agent);
    zor_ec (*zor_set_active_group)(ree_zor_agent_t* agent, uint32_t gid, const char* path);
    zor_ec (*zor_acquisition)(ree_zor_agent_t* agent);
    uint64_t (*zor_pre_enroll)(ree_zor_agent_t* agent);
    zor_ec (*zor_enroll)(ree_zor_agent_t* agent, const uint8_t* token, uint32_t token_length, uint32_t gid,
                         uint64_t user_id, uint32_t timeout);
    zor_ec (*zor_post_enroll)(ree_zor_agent_t* agent);
    uint64_t (*zor_get_authenticator_id)(ree_zor_agent_t* agent);
    zor_ec (*zor_authenticate)(ree_zor_agent_t* agent, uint64_t operation_id, uint32_t gid);
    zor_ec (*zor_remove)(ree_zor_agent_t* agent, uint32_t gid, uint32_t fid);
    zor_ec (*zor_enumerate)(ree_zor_agent_t* agent);
    void (*zor_set_on_callback_proc)(ree_zor_agent_t* agent, zor_event_proc_t proc);
    zor_ec (*zor_extra_api)(ree_zor_agent_t* agent, uint32_t cmd, const uint8_t* in, uint32_t in_length,
                            uint8_t* out, uint32_t* out_length);
} zor_agent_syms_t;

/* The three vendor operations held in the device's first reserved words. */
typedef int (*zor_do_extra_api_t)(struct fingerprint_device* dev, int32_t cmd, const void* in, int32_t in_len,
                                  void* out, int32_t out_len);
typedef void (*zor_inline_callback_t)(const void* result);
typedef void (*zor_extra_callback_t)(const void* msg);
typedef int (*zor_set_extra_callback_t)(struct fingerprint_device* dev, zor_extra_callback_t callback);
typedef int (*zor_set_inline_callback_t)(struct fingerprint_device* dev, zor_inline_callback_t callback);
enum { ZOR_DEV_DO_EXTRA_API = 0, ZOR_DEV_SET_EXTRA_CALLBACK = 1, ZOR_DEV_SET_INLINE_CALLBACK = 2 };

typedef struct {
    fingerprint_device_t device;
    hw_auth_token_t token; /* the last enrolment token */
    ree_zor_agent_t* handle;
    zor_agent_syms_t* syms;
} zor_fingerprint_device_t;

/* What the inline callback receives: {2000, value1, value2, 0, 0, 0}. */
typedef struct {
    uint32_t event;
    uint32_t value1;
    uint32_t value2;
    uint32_t zero[3];
} zor_inline_result_t;

/* Vendor entries over the published device. A call still running when the
 * framework closes that device delays the close until it returns. */
REE_HAL_EXPORT int set_finger_lost_detection(unsigned enable);
REE_HAL_EXPORT uint32_t do_extra_api_in(unsigned cmd, void* in, unsigned in_len);
REE_HAL_EXPORT int extra_cancel(void);
REE_HAL_EXPORT int extra_set_notify_inline(zor_inline_callback_t callback);
REE_HAL_EXPORT int start_inline_service(void);

#ifdef __cplusplus
}

#include "vendor/orvaliszor/hardware/fingerprint/4.0/IBiometricsFingerprintZor.h"

/* The extra-test client over the vendor interface. One test at a time: the
 * cached service reference and the result word take no lock. */
typedef void (*zor_extra_reply_handler_t)(const ::android::hardware::hidl_vec<uint8_t>& reply);
extern REE_HAL_EXPORT ::android::sp<::vendor::orvaliszor::hardware::fingerprint::V4_0::IBiometricsFingerprintZor>
    g_fingerprint_hal_extra;
extern "C" {
REE_HAL_EXPORT extern uint32_t g_result;
REE_HAL_EXPORT extern zor_extra_reply_handler_t g_extra_cb;
REE_HAL_EXPORT void extra_api_handler(const ::android::hardware::hidl_vec<uint8_t>& reply);
REE_HAL_EXPORT int orva_extra_test(int test_id);
REE_HAL_EXPORT int orva_self_test(void);
REE_HAL_EXPORT int orva_board_test(void);
REE_HAL_EXPORT void orva_server_init(void);
}

/* Single pointers read as they stand by the event procedure. */
extern "C" REE_HAL_EXPORT std::atomic<zor_fingerprint_device_t*> g_zor_dev;
extern "C" REE_HAL_EXPORT std::atomic<fingerprint_notify_t> g_notify_callback;
extern "C" REE_HAL_EXPORT std::atomic<zor_inline_callback_t> g_extra_inline_callback;
static_assert(sizeof(std::atomic<void*>) == sizeof(void*), "atomic pointers keep the data symbol's size");
#endif

#endif
