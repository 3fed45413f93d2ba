// Receives the result of one sensor test.
#pragma once

#include <functional>

#include "com/zelwerk/extension/1.0/types.h"
#include "hidl/transport.h"

namespace com {
namespace zelwerk {
namespace extension {
namespace V1_0 {

// Brings the outcome of runSensorTest back to the client, which implements the one method; the
// service calls it through the proxy. Code, texts, image and log arrive together in one record.
struct ISensorTestCallback : public ::android::hardware::IBase {
    HIDL_DECLARE_INTERFACE(ISensorTestCallback, "com.zelwerk.extension@1.0::ISensorTestCallback")

    virtual Return<void> onResult(const SensorTestResult& result) = 0;
};

// Used by the service, so here the test's client is the called side.
class BpHwSensorTestCallback : public ::android::hardware::details::Proxy<ISensorTestCallback> {
    using I = ISensorTestCallback;

public:
    using Proxy::Proxy;
    Return<void> onResult(const SensorTestResult& result) override { return call(&I::onResult, result); }
};

}  // namespace V1_0
}  // namespace extension
}  // namespace zelwerk
}  // namespace com

HIDL_DEFINE_PROXY(::com::zelwerk::extension::V1_0::ISensorTestCallback, ::com::zelwerk::extension::V1_0::BpHwSensorTestCallback)
