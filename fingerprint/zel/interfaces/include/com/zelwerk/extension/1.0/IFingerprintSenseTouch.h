// The force button: force reading, calibration and authentication mode.
#pragma once

#include <functional>

#include "com/zelwerk/extension/1.0/types.h"
#include "hidl/transport.h"

namespace com {
namespace zelwerk {
namespace extension {
namespace V1_0 {

// Reads the force button, stores the outcome of its calibration and chooses how a press takes part
// in authentication. Every method answers through a callback that runs before the call returns.
// The two that change something report a bool there, so a caller has two things to check: that the
// call went through, and that the service accepted it.
struct IFingerprintSenseTouch : public ::android::hardware::IBase {
    HIDL_DECLARE_INTERFACE(IFingerprintSenseTouch, "com.zelwerk.extension@1.0::IFingerprintSenseTouch")

    using getForce_cb = std::function<void(uint32_t force)>;
    virtual Return<void> getForce(getForce_cb _hidl_cb) = 0;
    using isSupported_cb = std::function<void(bool supported)>;
    virtual Return<void> isSupported(isSupported_cb _hidl_cb) = 0;
    using finishCalibration_cb = std::function<void(bool success)>;
    // ground and threshold have the same type, so swapping them still compiles; the order is
    // ground first.
    virtual Return<void> finishCalibration(uint32_t ground, uint32_t threshold, finishCalibration_cb _hidl_cb) = 0;
    using setAuthMode_cb = std::function<void(bool success)>;
    // The mode is a typed enum, unlike the timeout, so the two arguments can't be swapped by
    // accident.
    virtual Return<void> setAuthMode(SenseTouchAuthenticationMode mode, uint32_t timeout, setAuthMode_cb _hidl_cb) = 0;
    using readConfig_cb = std::function<void(const SenseTouchConfig& config)>;
    // There is no success flag beside the config; the record has its own valid member, to be
    // looked at before the other values.
    virtual Return<void> readConfig(readConfig_cb _hidl_cb) = 0;
};

// The _hidl_cb is passed on as the last argument, after the inputs, in the order of the interface.
class BpHwFingerprintSenseTouch : public ::android::hardware::details::Proxy<IFingerprintSenseTouch> {
    using I = IFingerprintSenseTouch;

public:
    using Proxy::Proxy;
    Return<void> getForce(getForce_cb _hidl_cb) override { return call(&I::getForce, _hidl_cb); }
    Return<void> isSupported(isSupported_cb _hidl_cb) override { return call(&I::isSupported, _hidl_cb); }
    Return<void> finishCalibration(uint32_t ground, uint32_t threshold, finishCalibration_cb _hidl_cb) override { return call(&I::finishCalibration, ground, threshold, _hidl_cb); }
    Return<void> setAuthMode(SenseTouchAuthenticationMode mode, uint32_t timeout, setAuthMode_cb _hidl_cb) override { return call(&I::setAuthMode, mode, timeout, _hidl_cb); }
    Return<void> readConfig(readConfig_cb _hidl_cb) override { return call(&I::readConfig, _hidl_cb); }
};

}  // namespace V1_0
}  // namespace extension
}  // namespace zelwerk
}  // namespace com

HIDL_DEFINE_PROXY(::com::zelwerk::extension::V1_0::IFingerprintSenseTouch, ::com::zelwerk::extension::V1_0::BpHwFingerprintSenseTouch)
