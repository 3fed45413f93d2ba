// Switches and configures the navigation gestures.
#pragma once

#include <functional>

#include "com/zelwerk/extension/1.0/types.h"
#include "hidl/transport.h"

namespace com {
namespace zelwerk {
namespace extension {
namespace V1_0 {

// Switches the navigation gestures on or off and moves their configuration between client and
// service. The switch and the configuration are separate, each with its own setter and getter, and
// both getters answer through a callback before the call returns.
struct IFingerprintNavigation : public ::android::hardware::IBase {
    HIDL_DECLARE_INTERFACE(IFingerprintNavigation, "com.zelwerk.extension@1.0::IFingerprintNavigation")

    virtual Return<void> setNavigation(bool enabled) = 0;
    using getNavigationConfig_cb = std::function<void(const NavigationConfig& config)>;
    virtual Return<void> getNavigationConfig(getNavigationConfig_cb _hidl_cb) = 0;
    // Sends all 24 bytes at once, as there is no call for a single one; to change a part, a client
    // reads the config, edits it and writes it back whole.
    virtual Return<void> setNavigationConfig(const NavigationConfig& config) = 0;
    using isEnabled_cb = std::function<void(bool enabled)>;
    virtual Return<void> isEnabled(isEnabled_cb _hidl_cb) = 0;
};

// A method added to the interface needs its override here too, or this class stays abstract and
// can't be created.
class BpHwFingerprintNavigation : public ::android::hardware::details::Proxy<IFingerprintNavigation> {
    using I = IFingerprintNavigation;

public:
    using Proxy::Proxy;
    Return<void> setNavigation(bool enabled) override { return call(&I::setNavigation, enabled); }
    Return<void> getNavigationConfig(getNavigationConfig_cb _hidl_cb) override { return call(&I::getNavigationConfig, _hidl_cb); }
    Return<void> setNavigationConfig(const NavigationConfig& config) override { return call(&I::setNavigationConfig, config); }
    Return<void> isEnabled(isEnabled_cb _hidl_cb) override { return call(&I::isEnabled, _hidl_cb); }
};

}  // namespace V1_0
}  // namespace extension
}  // namespace zelwerk
}  // namespace com

HIDL_DEFINE_PROXY(::com::zelwerk::extension::V1_0::IFingerprintNavigation, ::com::zelwerk::extension::V1_0::BpHwFingerprintNavigation)
