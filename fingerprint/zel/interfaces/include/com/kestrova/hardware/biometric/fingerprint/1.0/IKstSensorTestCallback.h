// Receives the pass or fail of each of the maker's four sensor tests.
#pragma once

#include <functional>

#include "com/kestrova/hardware/biometric/fingerprint/1.0/types.h"
#include "hidl/transport.h"

namespace com {
namespace kestrova {
namespace hardware {
namespace biometric {
namespace fingerprint {
namespace V1_0 {

// Carries test verdicts in the reverse direction: the client that wants the results implements
// this interface, and the service calls it through the proxy. Each test has its own method, so the
// method called tells which test the verdict belongs to, and the argument says only PASS (0) or
// FAIL (1).
struct IKstSensorTestCallback : public ::android::hardware::IBase {
    HIDL_DECLARE_INTERFACE(IKstSensorTestCallback, "com.kestrova.hardware.biometric.fingerprint@1.0::IKstSensorTestCallback")

    virtual Return<void> onSelfTestResult(IKstEventResult result) = 0;
    virtual Return<void> onCheckerboardTestResult(IKstEventResult result) = 0;
    virtual Return<void> onImageQualityTestResult(IKstEventResult result) = 0;
    virtual Return<void> onOtpValidationTestResult(IKstEventResult result) = 0;
};

// Used on the side that reports the results: a call here reaches the object that the client gave
// to beginSensorTest.
class BpHwKstSensorTestCallback : public ::android::hardware::details::Proxy<IKstSensorTestCallback> {
    using I = IKstSensorTestCallback;

public:
    using Proxy::Proxy;
    Return<void> onSelfTestResult(IKstEventResult result) override { return call(&I::onSelfTestResult, result); }
    Return<void> onCheckerboardTestResult(IKstEventResult result) override { return call(&I::onCheckerboardTestResult, result); }
    Return<void> onImageQualityTestResult(IKstEventResult result) override { return call(&I::onImageQualityTestResult, result); }
    Return<void> onOtpValidationTestResult(IKstEventResult result) override { return call(&I::onOtpValidationTestResult, result); }
};

}  // namespace V1_0
}  // namespace fingerprint
}  // namespace biometric
}  // namespace hardware
}  // namespace kestrova
}  // namespace com

// Has to follow both classes, whose full names it uses at global scope.
HIDL_DEFINE_PROXY(::com::kestrova::hardware::biometric::fingerprint::V1_0::IKstSensorTestCallback, ::com::kestrova::hardware::biometric::fingerprint::V1_0::BpHwKstSensorTestCallback)
