// The device maker's factory sensor tests.
#pragma once

#include <functional>

#include "com/kestrova/hardware/biometric/fingerprint/1.0/IKstSensorTestCallback.h"
#include "com/kestrova/hardware/biometric/fingerprint/1.0/types.h"
#include "hidl/transport.h"

namespace com {
namespace kestrova {
namespace hardware {
namespace biometric {
namespace fingerprint {
namespace V1_0 {

// Starts the maker's factory tests for a client that has handed in a callback object.
// beginSensorTest takes that object and gives back an id, and finishSensorTest takes such an id.
// The test methods in between take no arguments and return no verdict; IKstSensorTestCallback has
// one result method for each of the four tests.
struct IKestoFingerPrintSensorTest : public ::android::hardware::IBase {
    HIDL_DECLARE_INTERFACE(IKestoFingerPrintSensorTest, "com.kestrova.hardware.biometric.fingerprint@1.0::IKestoFingerPrintSensorTest")

    using beginSensorTest_cb = std::function<void(uint32_t callbackId)>;
    // The id comes back through _hidl_cb, since the method itself returns only a call status; the
    // caller has to keep it for finishSensorTest.
    virtual Return<void> beginSensorTest(const sp<IKstSensorTestCallback>& callback, beginSensorTest_cb _hidl_cb) = 0;
    virtual Return<void> finishSensorTest(uint32_t callbackId) = 0;
    virtual Return<void> selfTest() = 0;
    virtual Return<void> checkerboardTest() = 0;
    virtual Return<void> imagequalityTest() = 0;
    virtual Return<void> otpvalidationTest() = 0;
    // Has neither a _hidl_cb nor a matching method in IKstSensorTestCallback, so the caller learns
    // only whether the call went through.
    virtual Return<void> getSensorInfo() = 0;
};

// call() gets a pointer to the interface method, so &I::name must mean one method only; an
// overload of one of these names would make it ambiguous.
class BpHwKestoFingerPrintSensorTest : public ::android::hardware::details::Proxy<IKestoFingerPrintSensorTest> {
    using I = IKestoFingerPrintSensorTest;

public:
    using Proxy::Proxy;
    Return<void> beginSensorTest(const sp<IKstSensorTestCallback>& callback, beginSensorTest_cb _hidl_cb) override { return call(&I::beginSensorTest, callback, _hidl_cb); }
    Return<void> finishSensorTest(uint32_t callbackId) override { return call(&I::finishSensorTest, callbackId); }
    Return<void> selfTest() override { return call(&I::selfTest); }
    Return<void> checkerboardTest() override { return call(&I::checkerboardTest); }
    Return<void> imagequalityTest() override { return call(&I::imagequalityTest); }
    Return<void> otpvalidationTest() override { return call(&I::otpvalidationTest); }
    Return<void> getSensorInfo() override { return call(&I::getSensorInfo); }
};

}  // namespace V1_0
}  // namespace fingerprint
}  // namespace biometric
}  // namespace hardware
}  // namespace kestrova
}  // namespace com

HIDL_DEFINE_PROXY(::com::kestrova::hardware::biometric::fingerprint::V1_0::IKestoFingerPrintSensorTest, ::com::kestrova::hardware::biometric::fingerprint::V1_0::BpHwKestoFingerPrintSensorTest)
