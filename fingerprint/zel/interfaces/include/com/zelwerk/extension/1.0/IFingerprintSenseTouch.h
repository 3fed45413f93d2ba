// The force button: force reading, calibration and authentication mode.
#pragma once

#include <functional>

#include "com/zelwerk/extension/1.0/types.h"
#include "hidl/transport.h"

namespace com {
namespace zelwerk {
namespace extension {
namespace V1_0 {

struct IFingerprintSenseTouch : public ::android::hardware::IBase {
    HIDL_DECLARE_INTERFACE(IFingerprintSenseTouch, "com.zelwerk.extension@1.0::IFingerprintSenseTouch")

    virtual Return<uint32_t> getForce() = 0;
    virtual Return<bool> isSupported() = 0;
    virtual Return<bool> finishCalibration(uint32_t ground, uint32_t threshold) = 0;
    virtual Return<bool> setAuthMode(SenseTouchAuthenticationMode mode, uint32_t timeout) = 0;
    using readConfig_cb = std::function<void(const SenseTouchConfig& config)>;
    virtual Return<void> readConfig(readConfig_cb _hidl_cb) = 0;
};

class BpHwFingerprintSenseTouch : public ::android::hardware::details::Proxy<IFingerprintSenseTouch> {
    using I = IFingerprintSenseTouch;

public:
    using Proxy::Proxy;
    Return<uint32_t> getForce() override { return call(&I::getForce); }
    Return<bool> isSupported() override { return call(&I::isSupported); }
    Return<bool> finishCalibration(uint32_t ground, uint32_t threshold) override { return call(&I::finishCalibration, ground, threshold); }
    Return<bool> setAuthMode(SenseTouchAuthenticationMode mode, uint32_t timeout) override { return call(&I::setAuthMode, mode, timeout); }
    Return<void> readConfig(readConfig_cb _hidl_cb) override { return call(&I::readConfig, _hidl_cb); }
};

}  // namespace V1_0
}  // namespace extension
}  // namespace zelwerk
}  // namespace com

HIDL_DEFINE_PROXY(::com::zelwerk::extension::V1_0::IFingerprintSenseTouch, ::com::zelwerk::extension::V1_0::BpHwFingerprintSenseTouch)
