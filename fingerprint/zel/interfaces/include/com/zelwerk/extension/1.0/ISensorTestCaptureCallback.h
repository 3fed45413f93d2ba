// Receives the outcome of a sensor-test capture.
#pragma once

#include <functional>

#include "com/zelwerk/extension/1.0/types.h"
#include "hidl/transport.h"

namespace com {
namespace zelwerk {
namespace extension {
namespace V1_0 {

// Tells the client how a capture of IFingerprintSensorTest went, through one method for acquired
// codes and one for errors. The client implements it and the service calls it through the proxy;
// neither method carries image data.
struct ISensorTestCaptureCallback : public ::android::hardware::IBase {
    HIDL_DECLARE_INTERFACE(ISensorTestCaptureCallback, "com.zelwerk.extension@1.0::ISensorTestCaptureCallback")

    virtual Return<void> onAcquired(int32_t acquiredCode) = 0;
    // Both codes are plain int32_t, so only the method called tells an error from an acquired code
    // of the same number.
    virtual Return<void> onError(int32_t errorCode) = 0;
};

class BpHwSensorTestCaptureCallback : public ::android::hardware::details::Proxy<ISensorTestCaptureCallback> {
    using I = ISensorTestCaptureCallback;

public:
    using Proxy::Proxy;
    Return<void> onAcquired(int32_t acquiredCode) override { return call(&I::onAcquired, acquiredCode); }
    Return<void> onError(int32_t errorCode) override { return call(&I::onError, errorCode); }
};

}  // namespace V1_0
}  // namespace extension
}  // namespace zelwerk
}  // namespace com

HIDL_DEFINE_PROXY(::com::zelwerk::extension::V1_0::ISensorTestCaptureCallback, ::com::zelwerk::extension::V1_0::BpHwSensorTestCaptureCallback)
