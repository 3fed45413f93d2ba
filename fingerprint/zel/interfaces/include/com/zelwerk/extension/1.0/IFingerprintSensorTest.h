// Factory tests of the sensor and their captures.
#pragma once

#include <functional>

#include "com/zelwerk/extension/1.0/ISensorTestCallback.h"
#include "com/zelwerk/extension/1.0/ISensorTestCaptureCallback.h"
#include "com/zelwerk/extension/1.0/types.h"
#include "hidl/transport.h"

namespace com {
namespace zelwerk {
namespace extension {
namespace V1_0 {

// Lists the sensor tests, runs one of them and takes test captures. A client picks a SensorTest
// from the list of getSensorTests and hands it to runSensorTest, whose result goes to the
// ISensorTestCallback passed along. Captures report to a callback type of their own,
// ISensorTestCaptureCallback, and each of the two jobs has its own cancel method.
struct IFingerprintSensorTest : public ::android::hardware::IBase {
    HIDL_DECLARE_INTERFACE(IFingerprintSensorTest, "com.zelwerk.extension@1.0::IFingerprintSensorTest")

    using getSensorInfo_cb = std::function<void(const SensorInfo& info)>;
    virtual Return<void> getSensorInfo(getSensorInfo_cb _hidl_cb) = 0;
    using getSensorTests_cb = std::function<void(const hidl_vec<SensorTest>& tests)>;
    virtual Return<void> getSensorTests(getSensorTests_cb _hidl_cb) = 0;
    // Takes the whole SensorTest record and not an index, so a request doesn't depend on the order
    // of the list.
    virtual Return<void> runSensorTest(const sp<ISensorTestCallback>& callback, const SensorTest& test, const SensorTestInput& input) = 0;
    virtual Return<void> cancelSensorTest() = 0;
    // Two bools stand side by side, so a swapped pair compiles without a warning: waitForFinger
    // comes first, then uncalibrated.
    virtual Return<void> capture(const sp<ISensorTestCaptureCallback>& callback, bool waitForFinger, bool uncalibrated) = 0;
    virtual Return<void> cancelCapture() = 0;
};

class BpHwFingerprintSensorTest : public ::android::hardware::details::Proxy<IFingerprintSensorTest> {
    using I = IFingerprintSensorTest;

public:
    using Proxy::Proxy;
    Return<void> getSensorInfo(getSensorInfo_cb _hidl_cb) override { return call(&I::getSensorInfo, _hidl_cb); }
    Return<void> getSensorTests(getSensorTests_cb _hidl_cb) override { return call(&I::getSensorTests, _hidl_cb); }
    Return<void> runSensorTest(const sp<ISensorTestCallback>& callback, const SensorTest& test, const SensorTestInput& input) override { return call(&I::runSensorTest, callback, test, input); }
    Return<void> cancelSensorTest() override { return call(&I::cancelSensorTest); }
    Return<void> capture(const sp<ISensorTestCaptureCallback>& callback, bool waitForFinger, bool uncalibrated) override { return call(&I::capture, callback, waitForFinger, uncalibrated); }
    Return<void> cancelCapture() override { return call(&I::cancelCapture); }
};

}  // namespace V1_0
}  // namespace extension
}  // namespace zelwerk
}  // namespace com

HIDL_DEFINE_PROXY(::com::zelwerk::extension::V1_0::IFingerprintSensorTest, ::com::zelwerk::extension::V1_0::BpHwFingerprintSensorTest)
