// The fingerprint service interface of android.hardware.biometrics.fingerprint@2.1.
#pragma once

#include "android/hardware/biometrics/fingerprint/2.1/IBiometricsFingerprintClientCallback.h"
#include "android/hardware/biometrics/fingerprint/2.1/types.h"
#include "hidl/transport.h"

namespace android {
namespace hardware {
namespace biometrics {
namespace fingerprint {
namespace V2_1 {

// Both the serving object and the proxy below implement this interface, so a changed signature
// must change in BpHwBiometricsFingerprint and in the implementing classes too, or they no longer
// override it.
struct IBiometricsFingerprint : public ::android::hardware::IBase {
    HIDL_DECLARE_INTERFACE(IBiometricsFingerprint, "android.hardware.biometrics.fingerprint@2.1::IBiometricsFingerprint")

    // Returns the device id, 0 when nothing was stored.
    virtual Return<uint64_t> setNotify(const sp<IBiometricsFingerprintClientCallback>& clientCallback) = 0;
    virtual Return<uint64_t> preEnroll() = 0;
    // The length of hat is part of its type: an array of any size other than 69 bytes is a
    // different type and does not compile here.
    virtual Return<RequestStatus> enroll(const hidl_array<uint8_t, 69>& hat, uint32_t gid,
                                         uint32_t timeoutSec) = 0;
    virtual Return<RequestStatus> postEnroll() = 0;
    virtual Return<uint64_t> getAuthenticatorId() = 0;
    virtual Return<RequestStatus> cancel() = 0;
    virtual Return<RequestStatus> enumerate() = 0;
    // The group comes before the finger, while onRemoved reports the finger first. Both are
    // uint32_t, so swapped arguments compile without a word.
    virtual Return<RequestStatus> remove(uint32_t gid, uint32_t fid) = 0;
    virtual Return<RequestStatus> setActiveGroup(uint32_t gid, const hidl_string& storePath) = 0;
    virtual Return<RequestStatus> authenticate(uint64_t operationId, uint32_t gid) = 0;
};

// Each override passes the matching interface member and its arguments to call(). Several methods
// share a signature, for example cancel, enumerate and postEnroll, so naming the wrong member
// still compiles and shows up only at run time. A Return can also carry a failed call, which is
// separate from the RequestStatus inside it.
class BpHwBiometricsFingerprint : public ::android::hardware::details::Proxy<IBiometricsFingerprint> {
    using I = IBiometricsFingerprint;

public:
    using Proxy::Proxy;
    Return<uint64_t> setNotify(const sp<IBiometricsFingerprintClientCallback>& c) override {
        return call(&I::setNotify, c);
    }
    Return<uint64_t> preEnroll() override { return call(&I::preEnroll); }
    Return<RequestStatus> enroll(const hidl_array<uint8_t, 69>& hat, uint32_t gid, uint32_t timeoutSec) override {
        return call(&I::enroll, hat, gid, timeoutSec);
    }
    Return<RequestStatus> postEnroll() override { return call(&I::postEnroll); }
    Return<uint64_t> getAuthenticatorId() override { return call(&I::getAuthenticatorId); }
    Return<RequestStatus> cancel() override { return call(&I::cancel); }
    Return<RequestStatus> enumerate() override { return call(&I::enumerate); }
    Return<RequestStatus> remove(uint32_t gid, uint32_t fid) override { return call(&I::remove, gid, fid); }
    Return<RequestStatus> setActiveGroup(uint32_t gid, const hidl_string& path) override {
        return call(&I::setActiveGroup, gid, path);
    }
    Return<RequestStatus> authenticate(uint64_t operationId, uint32_t gid) override {
        return call(&I::authenticate, operationId, gid);
    }
};

}  // namespace V2_1
}  // namespace fingerprint
}  // namespace biometrics
}  // namespace hardware
}  // namespace android

// Pairs the interface with its proxy class. It stands at global scope with fully qualified names,
// after both classes are complete.
HIDL_DEFINE_PROXY(::android::hardware::biometrics::fingerprint::V2_1::IBiometricsFingerprint,
                  ::android::hardware::biometrics::fingerprint::V2_1::BpHwBiometricsFingerprint)
