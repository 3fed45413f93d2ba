// The client's callback interface of android.hardware.biometrics.fingerprint@2.1.
#pragma once

#include "android/hardware/biometrics/fingerprint/2.1/types.h"
#include "hidl/transport.h"

namespace android {
namespace hardware {
namespace biometrics {
namespace fingerprint {
namespace V2_1 {

// Calls run the other way here: the client implements this interface and the fingerprint service
// calls it, through the object handed to setNotify. The device id leads the arguments of each
// event.
struct IBiometricsFingerprintClientCallback : public ::android::hardware::IBase {
    HIDL_DECLARE_INTERFACE(IBiometricsFingerprintClientCallback,
                           "android.hardware.biometrics.fingerprint@2.1::IBiometricsFingerprintClientCallback")

    virtual Return<void> onEnrollResult(uint64_t deviceId, uint32_t fingerId, uint32_t groupId,
                                        uint32_t remaining) = 0;
    // FingerprintAcquiredInfo is an alias of int32_t, so the compiler does not notice when
    // acquiredInfo and vendorCode change places.
    virtual Return<void> onAcquired(uint64_t deviceId, FingerprintAcquiredInfo acquiredInfo,
                                    int32_t vendorCode) = 0;
    // token is a vector of variable length, unlike the fixed 69-byte array that enroll takes, so a
    // receiver has to look at its size.
    virtual Return<void> onAuthenticated(uint64_t deviceId, uint32_t fingerId, uint32_t groupId,
                                         const hidl_vec<uint8_t>& token) = 0;
    virtual Return<void> onError(uint64_t deviceId, FingerprintError error, int32_t vendorCode) = 0;
    // The finger comes before the group, the reverse of remove(gid, fid).
    virtual Return<void> onRemoved(uint64_t deviceId, uint32_t fingerId, uint32_t groupId,
                                   uint32_t remaining) = 0;
    virtual Return<void> onEnumerate(uint64_t deviceId, uint32_t fingerId, uint32_t groupId,
                                     uint32_t remaining) = 0;
};

// The proxy the service holds for a client. The short parameter names follow the order of the
// interface. onEnrollResult, onRemoved and onEnumerate have identical signatures, as do onAcquired
// and onError, so a wrong member pointer in one of them compiles and delivers the event to the
// wrong method.
class BpHwBiometricsFingerprintClientCallback
    : public ::android::hardware::details::Proxy<IBiometricsFingerprintClientCallback> {
    using I = IBiometricsFingerprintClientCallback;

public:
    using Proxy::Proxy;
    Return<void> onEnrollResult(uint64_t d, uint32_t f, uint32_t g, uint32_t r) override {
        return call(&I::onEnrollResult, d, f, g, r);
    }
    Return<void> onAcquired(uint64_t d, FingerprintAcquiredInfo a, int32_t v) override {
        return call(&I::onAcquired, d, a, v);
    }
    Return<void> onAuthenticated(uint64_t d, uint32_t f, uint32_t g, const hidl_vec<uint8_t>& t) override {
        return call(&I::onAuthenticated, d, f, g, t);
    }
    Return<void> onError(uint64_t d, FingerprintError e, int32_t v) override {
        return call(&I::onError, d, e, v);
    }
    Return<void> onRemoved(uint64_t d, uint32_t f, uint32_t g, uint32_t r) override {
        return call(&I::onRemoved, d, f, g, r);
    }
    Return<void> onEnumerate(uint64_t d, uint32_t f, uint32_t g, uint32_t r) override {
        return call(&I::onEnumerate, d, f, g, r);
    }
};

}  // namespace V2_1
}  // namespace fingerprint
}  // namespace biometrics
}  // namespace hardware
}  // namespace android

// Pairs the callback interface with its proxy, so that a client passed to a service can be
// represented there by BpHwBiometricsFingerprintClientCallback.
HIDL_DEFINE_PROXY(::android::hardware::biometrics::fingerprint::V2_1::IBiometricsFingerprintClientCallback,
                  ::android::hardware::biometrics::fingerprint::V2_1::BpHwBiometricsFingerprintClientCallback)
