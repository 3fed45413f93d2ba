// The fingerprint service object: serves IBiometricsFingerprint over the HAL
// core and forwards the HAL's callbacks to the client's callback.
#pragma once

#include <mutex>

#include "android/hardware/biometrics/fingerprint/2.1/IBiometricsFingerprint.h"
#include "zel_hal.h"

class zel_hidl : public ::android::hardware::biometrics::fingerprint::V2_1::IBiometricsFingerprint {
public:
    using ClientCallback = ::android::hardware::biometrics::fingerprint::V2_1::IBiometricsFingerprintClientCallback;
    using RequestStatus = ::android::hardware::biometrics::fingerprint::V2_1::RequestStatus;
    template <typename T>
    using Return = ::android::hardware::Return<T>;

    zel_hidl();
    ~zel_hidl() override;

    // 0, or the open's non-zero result.
    int init();

    Return<uint64_t> setNotify(const ::android::sp<ClientCallback>& clientCallback) override;
    Return<uint64_t> preEnroll() override;
    Return<RequestStatus> enroll(const ::android::hardware::hidl_array<uint8_t, 69>& hat, uint32_t gid,
                                 uint32_t timeoutSec) override;
    Return<RequestStatus> postEnroll() override;
    Return<uint64_t> getAuthenticatorId() override;
    Return<RequestStatus> cancel() override;
    Return<RequestStatus> enumerate() override;
    Return<RequestStatus> remove(uint32_t gid, uint32_t fid) override;
    Return<RequestStatus> setActiveGroup(uint32_t gid, const ::android::hardware::hidl_string& storePath) override;
    Return<RequestStatus> authenticate(uint64_t operationId, uint32_t gid) override;

    // The HAL's callbacks; context is the zel_hidl object.
    static void on_enroll_result(void* context, uint32_t fid, uint32_t gid, uint32_t remaining);
    static void on_acquired(void* context, int32_t code);
    static void on_authenticated(void* context, uint32_t fid, uint32_t gid, const uint8_t* token, uint32_t length);
    static void on_error(void* context, int32_t code);
    static void on_removed(void* context, uint32_t fid, uint32_t gid, uint32_t remaining);
    static void on_enumerate(void* context, uint32_t fid, uint32_t gid, uint32_t remaining);

    uint64_t device_id() const { return reinterpret_cast<uintptr_t>(this); }

private:
    // Runs body(self) under the callback lock once a client is registered.
    template <typename Body>
    static void with_client(void* context, const char* method, Body&& body);

    std::mutex m_callback_lock;               // guards m_client
    ::android::sp<ClientCallback> m_client;   // empty until setNotify
    zel_hal_callbacks_t m_hal_callbacks;
    zel_hal_context_t* m_device = nullptr;    // empty when the open failed
};

// The service process: opens the HAL, registers the services and serves
// binder calls until the pool returns. Returns 0.
int zel_fingerprint_service_main();
