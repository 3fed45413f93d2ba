// The vendor interface of vendor.orvaliszor.hardware.fingerprint@4.0, served
// as "default" by the vendor's fingerprint service.
#pragma once

#include <functional>

#include "hidl/transport.h"
#include "vendor/orvaliszor/hardware/fingerprint/4.0/IBiometricsFingerprintZorCallback.h"

namespace vendor {
namespace orvaliszor {
namespace hardware {
namespace fingerprint {
namespace V4_0 {

struct IBiometricsFingerprintZor : public ::android::hardware::IBase {
    HIDL_DECLARE_INTERFACE(IBiometricsFingerprintZor,
                           "vendor.orvaliszor.hardware.fingerprint@4.0::IBiometricsFingerprintZor")

    // The reply vector reaches the caller through the result callback, on
    // the calling thread, during the call.
    using extra_api_cb = std::function<void(const hidl_vec<uint8_t>& result)>;
    virtual Return<void> extra_api(int32_t cmd, const hidl_vec<uint8_t>& data, extra_api_cb _hidl_cb) = 0;
    virtual Return<int32_t> setNotifyInline(const sp<IBiometricsFingerprintZorCallback>& callback) = 0;
    virtual Return<int32_t> inlineCancel() = 0;
};

class BpHwBiometricsFingerprintZor : public ::android::hardware::details::Proxy<IBiometricsFingerprintZor> {
public:
    using Proxy::Proxy;
    Return<void> extra_api(int32_t cmd, const hidl_vec<uint8_t>& data, extra_api_cb _hidl_cb) override;
    Return<int32_t> setNotifyInline(const sp<IBiometricsFingerprintZorCallback>& callback) override;
    Return<int32_t> inlineCancel() override;
};

}  // namespace V4_0
}  // namespace fingerprint
}  // namespace hardware
}  // namespace orvaliszor
}  // namespace vendor

HIDL_DEFINE_PROXY(::vendor::orvaliszor::hardware::fingerprint::V4_0::IBiometricsFingerprintZor,
                  ::vendor::orvaliszor::hardware::fingerprint::V4_0::BpHwBiometricsFingerprintZor)
