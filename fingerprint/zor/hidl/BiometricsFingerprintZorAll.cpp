// Client proxies of vendor.orvaliszor.hardware.fingerprint@4.0 over the
// in-process runtime. Calls cross no parcel: arguments and results travel
// as they are, in declaration order.
#include "vendor/orvaliszor/hardware/fingerprint/4.0/IBiometricsFingerprintZor.h"

namespace vendor {
namespace orvaliszor {
namespace hardware {
namespace fingerprint {
namespace V4_0 {

Return<void> BpHwBiometricsFingerprintZor::extra_api(int32_t cmd, const hidl_vec<uint8_t>& data,
                                                     extra_api_cb _hidl_cb) {
    return call(&IBiometricsFingerprintZor::extra_api, cmd, data, std::move(_hidl_cb));
}

Return<int32_t> BpHwBiometricsFingerprintZor::setNotifyInline(const sp<IBiometricsFingerprintZorCallback>& callback) {
    return call(&IBiometricsFingerprintZor::setNotifyInline, callback);
}

Return<int32_t> BpHwBiometricsFingerprintZor::inlineCancel() { return call(&IBiometricsFingerprintZor::inlineCancel); }

Return<void> BpHwBiometricsFingerprintZorCallback::ipc_callback(int32_t event, int32_t value1, int32_t value2,
                                                                const hidl_vec<uint8_t>& data, int32_t length) {
    return callOneway(&IBiometricsFingerprintZorCallback::ipc_callback, event, value1, value2, data, length);
}

}  // namespace V4_0
}  // namespace fingerprint
}  // namespace hardware
}  // namespace orvaliszor
}  // namespace vendor
