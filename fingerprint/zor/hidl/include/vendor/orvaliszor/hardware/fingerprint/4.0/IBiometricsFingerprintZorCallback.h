// The inline-result callback interface of vendor.orvaliszor.hardware.fingerprint@4.0.
#pragma once

#include "hidl/transport.h"

namespace vendor {
namespace orvaliszor {
namespace hardware {
namespace fingerprint {
namespace V4_0 {

using ::android::sp;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;

// Declares the one-method interface through which a service reports events back to its client,
// together with the proxy that stands in for the client's object on the service side. The proxy
// forwards ipc_callback as a oneway call, so its return does not show that the receiver has run.
// The data vector and length travel as separate arguments.
struct IBiometricsFingerprintZorCallback : public ::android::hardware::IBase {
    HIDL_DECLARE_INTERFACE(IBiometricsFingerprintZorCallback,
                           "vendor.orvaliszor.hardware.fingerprint@4.0::IBiometricsFingerprintZorCallback")

    // oneway
    virtual Return<void> ipc_callback(int32_t event, int32_t value1, int32_t value2, const hidl_vec<uint8_t>& data,
                                      int32_t length) = 0;
};

class BpHwBiometricsFingerprintZorCallback
    : public ::android::hardware::details::Proxy<IBiometricsFingerprintZorCallback> {
public:
    using Proxy::Proxy;
    Return<void> ipc_callback(int32_t event, int32_t value1, int32_t value2, const hidl_vec<uint8_t>& data,
                              int32_t length) override;
};

}  // namespace V4_0
}  // namespace fingerprint
}  // namespace hardware
}  // namespace orvaliszor
}  // namespace vendor

// Placed after the namespaces close, so both types are spelled out from the global scope.
HIDL_DEFINE_PROXY(::vendor::orvaliszor::hardware::fingerprint::V4_0::IBiometricsFingerprintZorCallback,
                  ::vendor::orvaliszor::hardware::fingerprint::V4_0::BpHwBiometricsFingerprintZorCallback)
