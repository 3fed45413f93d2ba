// Each Rec class overrides every method of its interface with `override`
// and is instantiated: the build fails when a header lacks a method, has
// another signature or declares one more. Every method is then called through
// the proxy; the recorded names show that each reaches its own method.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "com/zelwerk/extension/1.0/IImageCaptureCallback.h"
#include "com/zelwerk/extension/1.0/IImageInjectionCallback.h"
#include "com/zelwerk/extension/1.0/ISensorTestCallback.h"
#include "com/zelwerk/extension/1.0/ISensorTestCaptureCallback.h"
#include "com/zelwerk/extension/1.0/IFingerprintEngineering.h"
#include "com/zelwerk/extension/1.0/IFingerprintNavigation.h"
#include "com/zelwerk/extension/1.0/IFingerprintSenseTouch.h"
#include "com/zelwerk/extension/1.0/IFingerprintSensorTest.h"
#include "com/kestrova/hardware/biometric/fingerprint/1.0/IKstSensorTestCallback.h"
#include "com/kestrova/hardware/biometric/fingerprint/1.0/IKestoFingerPrint.h"
#include "com/kestrova/hardware/biometric/fingerprint/1.0/IKestoFingerPrintSensorTest.h"
#include "hidl_pool_fixture.h"

namespace {

using ::android::sp;
using ::android::hardware::Return;
using ::android::hardware::Void;

// Names of the methods called, in order.
class Recorder {
public:
    // Appends the name and a closing semicolon, so two calls give "onAcquired;onError;". The tests
    // compare this whole string, which checks order and number of the calls as well as their
    // names.
    void note(const char* name) {
        // The served method may run on another thread than the test body that reads the list.
        // Holding the lock over both appends also keeps a name and its semicolon together.
        std::lock_guard<std::mutex> g(m_lock);
        m_calls += name;
        m_calls += ";";
    }
    // Returns a copy made under the lock, so the caller can compare it while further calls come
    // in.
    std::string calls() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_calls;
    }

private:
    std::mutex m_lock;  // guards m_calls
    std::string m_calls;
};

namespace zelwerkextension10 {
using namespace ::com::zelwerk::extension::V1_0;

// Recorder is a second base, so each object keeps its own list. The tests reach calls() through
// the pointer to the concrete class, because the interface doesn't have it.
class RecImageCaptureCallback : public IImageCaptureCallback, public Recorder {
public:
    Return<void> onImageCaptured(const ImageCaptureData&) override { note("onImageCaptured"); return Void(); }
};

class RecImageInjectionCallback : public IImageInjectionCallback, public Recorder {
public:
    // Notes the name before it answers, as the other methods with a callback do. The empty image
    // is enough, since the test only counts that the answer arrives.
    Return<void> onImageRequested(onImageRequested_cb _hidl_cb) override { note("onImageRequested"); _hidl_cb(hidl_vec<uint8_t>{}); return Void(); }
    Return<void> onInjectionCancelled() override { note("onInjectionCancelled"); return Void(); }
};

class RecSensorTestCallback : public ISensorTestCallback, public Recorder {
public:
    Return<void> onResult(const SensorTestResult&) override { note("onResult"); return Void(); }
};

class RecSensorTestCaptureCallback : public ISensorTestCaptureCallback, public Recorder {
public:
    Return<void> onAcquired(int32_t) override { note("onAcquired"); return Void(); }
    Return<void> onError(int32_t) override { note("onError"); return Void(); }
};

// The start methods ignore the callback objects they get, so nothing is sent back to them and no
// names appear in their own lists.
class RecFingerprintEngineering : public IFingerprintEngineering, public Recorder {
public:
    Return<void> getSensorSize(getSensorSize_cb _hidl_cb) override { note("getSensorSize"); _hidl_cb(SensorSize{}); return Void(); }
    Return<void> startImageSubscription(const sp<IImageCaptureCallback>&) override { note("startImageSubscription"); return Void(); }
    Return<void> stopImageSubscription() override { note("stopImageSubscription"); return Void(); }
    Return<void> startImageInjection(const sp<IImageInjectionCallback>&) override { note("startImageInjection"); return Void(); }
    Return<void> stopImageInjection() override { note("stopImageInjection"); return Void(); }
    Return<void> startCapture(const sp<IImageCaptureCallback>&, uint32_t) override { note("startCapture"); return Void(); }
    Return<void> cancelCapture() override { note("cancelCapture"); return Void(); }
    Return<void> setEnrollToken(const hidl_vec<uint8_t>&) override { note("setEnrollToken"); return Void(); }
    // All eight bytes differ, so a value cut to 32 bits (0x55667788) or with its bytes in another
    // order would not match in the test.
    Return<void> getEnrollChallenge(getEnrollChallenge_cb _hidl_cb) override { note("getEnrollChallenge"); _hidl_cb(0x1122334455667788ull); return Void(); }
    Return<void> getBuildInfo(getBuildInfo_cb _hidl_cb) override { note("getBuildInfo"); _hidl_cb(hidl_string{}); return Void(); }
};

class RecFingerprintNavigation : public IFingerprintNavigation, public Recorder {
public:
    Return<void> setNavigation(bool) override { note("setNavigation"); return Void(); }
    Return<void> getNavigationConfig(getNavigationConfig_cb _hidl_cb) override { note("getNavigationConfig"); _hidl_cb(NavigationConfig{}); return Void(); }
    Return<void> setNavigationConfig(const NavigationConfig&) override { note("setNavigationConfig"); return Void(); }
    // Answers true because the test's variable starts as false; a lost answer would then show.
    Return<void> isEnabled(isEnabled_cb _hidl_cb) override { note("isEnabled"); _hidl_cb(true); return Void(); }
};

class RecFingerprintSenseTouch : public IFingerprintSenseTouch, public Recorder {
public:
    Return<void> getForce(getForce_cb _hidl_cb) override { note("getForce"); _hidl_cb(0xA5u); return Void(); }
    Return<void> isSupported(isSupported_cb _hidl_cb) override { note("isSupported"); _hidl_cb(true); return Void(); }
    // Answers with a check of its own inputs: 12 and 34 give true, while the swapped pair 34 and
    // 12 would give false. The bool therefore proves that both values arrive in the right places.
    Return<void> finishCalibration(uint32_t ground, uint32_t threshold, finishCalibration_cb _hidl_cb) override { note("finishCalibration"); _hidl_cb(ground == 12u && threshold == 34u); return Void(); }
    // Works like finishCalibration: true only for RELEASE (2) together with 500, so one answer
    // covers the enum and the integer.
    Return<void> setAuthMode(SenseTouchAuthenticationMode mode, uint32_t timeout, setAuthMode_cb _hidl_cb) override { note("setAuthMode"); _hidl_cb(mode == SenseTouchAuthenticationMode::RELEASE && timeout == 500u); return Void(); }
    Return<void> readConfig(readConfig_cb _hidl_cb) override { note("readConfig"); _hidl_cb(SenseTouchConfig{}); return Void(); }
};

// The void methods leave only their names behind; the two getters also send a value-initialized
// answer, which the test counts.
class RecFingerprintSensorTest : public IFingerprintSensorTest, public Recorder {
public:
    Return<void> getSensorInfo(getSensorInfo_cb _hidl_cb) override { note("getSensorInfo"); _hidl_cb(SensorInfo{}); return Void(); }
    Return<void> getSensorTests(getSensorTests_cb _hidl_cb) override { note("getSensorTests"); _hidl_cb(hidl_vec<SensorTest>{}); return Void(); }
    Return<void> runSensorTest(const sp<ISensorTestCallback>&, const SensorTest&, const SensorTestInput&) override { note("runSensorTest"); return Void(); }
    Return<void> cancelSensorTest() override { note("cancelSensorTest"); return Void(); }
    Return<void> capture(const sp<ISensorTestCaptureCallback>&, bool, bool) override { note("capture"); return Void(); }
    Return<void> cancelCapture() override { note("cancelCapture"); return Void(); }
};

using ZelwerkExtension10 = vyn_test::PoolFixture;

// Each block serves one interface, fetches it as a client and calls every method once or more,
// then compares the recorded names and the number of answers. A failed ASSERT leaves the whole
// test, so later blocks don't run; a failed EXPECT lets them go on.
TEST_F(ZelwerkExtension10, EveryMethodReachesItsImplementationThroughTheProxy) {
    // Counts the answers that reach the lambdas. It is atomic so that the count stays right
    // whichever thread runs a lambda.
    std::atomic<int> delivered{0};
    {
        // Keeps the concrete type, which the block needs at its end to read calls(); the client's
        // pointer p has only the interface type.
        auto served = sp<RecImageCaptureCallback>::make();
        // "default" serves in every block without a clash, because a service is looked up by its
        // interface together with its name.
        ASSERT_EQ(::android::OK, served->registerAsService("default"));
        sp<IImageCaptureCallback> p = IImageCaptureCallback::getService();
        // isRemote() matters here: a pointer straight to the served object would pass all later
        // checks without touching the proxy. ASSERT also keeps a null p from being used below.
        ASSERT_TRUE(p && p->isRemote());
        // A value-initialized record will do, since the block checks which method is reached and
        // not what the record contains.
        EXPECT_TRUE(p->onImageCaptured(ImageCaptureData{}).isOk());
        EXPECT_EQ("onImageCaptured;", served->calls());
        // exchange(0) returns the count and clears it for the next block. Zero is expected, as
        // this interface has no method that answers through a callback.
        EXPECT_EQ(0, delivered.exchange(0));
    }
    {
        auto served = sp<RecImageInjectionCallback>::make();
        ASSERT_EQ(::android::OK, served->registerAsService("default"));
        sp<IImageInjectionCallback> p = IImageInjectionCallback::getService();
        ASSERT_TRUE(p && p->isRemote());
        // The generic lambda takes whatever the callback type passes, so the same form fits all
        // answers whose value doesn't matter.
        EXPECT_TRUE(p->onImageRequested([&](auto&&...) { delivered++; }).isOk());
        EXPECT_TRUE(p->onInjectionCancelled().isOk());
        EXPECT_EQ("onImageRequested;onInjectionCancelled;", served->calls());
        // Only onImageRequested has an answer; onInjectionCancelled adds nothing to the count.
        EXPECT_EQ(1, delivered.exchange(0));
    }
    {
        auto served = sp<RecSensorTestCallback>::make();
        ASSERT_EQ(::android::OK, served->registerAsService("default"));
        sp<ISensorTestCallback> p = ISensorTestCallback::getService();
        ASSERT_TRUE(p && p->isRemote());
        EXPECT_TRUE(p->onResult(SensorTestResult{}).isOk());
        EXPECT_EQ("onResult;", served->calls());
        EXPECT_EQ(0, delivered.exchange(0));
    }
    {
        auto served = sp<RecSensorTestCaptureCallback>::make();
        ASSERT_EQ(::android::OK, served->registerAsService("default"));
        sp<ISensorTestCaptureCallback> p = ISensorTestCaptureCallback::getService();
        ASSERT_TRUE(p && p->isRemote());
        EXPECT_TRUE(p->onAcquired(int32_t{}).isOk());
        EXPECT_TRUE(p->onError(int32_t{}).isOk());
        // Two methods with the same parameter type: if the proxy mixed them up, the calls would
        // still succeed and only this string would show it.
        EXPECT_EQ("onAcquired;onError;", served->calls());
        EXPECT_EQ(0, delivered.exchange(0));
    }
    {
        auto served = sp<RecFingerprintEngineering>::make();
        ASSERT_EQ(::android::OK, served->registerAsService("default"));
        sp<IFingerprintEngineering> p = IFingerprintEngineering::getService();
        ASSERT_TRUE(p && p->isRemote());
        EXPECT_TRUE(p->getSensorSize([&](auto&&...) { delivered++; }).isOk());
        // Passes a new callback object as the argument. The recording service drops it, so this
        // shows that a call with an interface argument goes through, not that the object can be
        // called back.
        EXPECT_TRUE(p->startImageSubscription(sp<RecImageCaptureCallback>::make()).isOk());
        EXPECT_TRUE(p->stopImageSubscription().isOk());
        EXPECT_TRUE(p->startImageInjection(sp<RecImageInjectionCallback>::make()).isOk());
        EXPECT_TRUE(p->stopImageInjection().isOk());
        EXPECT_TRUE(p->startCapture(sp<RecImageCaptureCallback>::make(), uint32_t{}).isOk());
        EXPECT_TRUE(p->cancelCapture().isOk());
        EXPECT_TRUE(p->setEnrollToken(hidl_vec<uint8_t>{}).isOk());
        // Starts at 0, which differs from the value the service sends, so the comparison fails if
        // the lambda doesn't run.
        uint64_t challenge = 0;
        EXPECT_TRUE(p->getEnrollChallenge([&](uint64_t c) { challenge = c; delivered++; }).isOk());
        EXPECT_EQ(0x1122334455667788ull, challenge);
        EXPECT_TRUE(p->getBuildInfo([&](auto&&...) { delivered++; }).isOk());
        // All ten names in the order of the calls above; a method added to the block needs its
        // name here at the same place.
        EXPECT_EQ("getSensorSize;startImageSubscription;stopImageSubscription;startImageInjection;stopImageInjection;startCapture;cancelCapture;setEnrollToken;getEnrollChallenge;getBuildInfo;", served->calls());
        // Three answers: getSensorSize, getEnrollChallenge and getBuildInfo. The other seven
        // methods have no callback of this kind.
        EXPECT_EQ(3, delivered.exchange(0));
    }
    {
        auto served = sp<RecFingerprintNavigation>::make();
        ASSERT_EQ(::android::OK, served->registerAsService("default"));
        sp<IFingerprintNavigation> p = IFingerprintNavigation::getService();
        ASSERT_TRUE(p && p->isRemote());
        EXPECT_TRUE(p->setNavigation(bool{}).isOk());
        EXPECT_TRUE(p->getNavigationConfig([&](auto&&...) { delivered++; }).isOk());
        EXPECT_TRUE(p->setNavigationConfig(NavigationConfig{}).isOk());
        bool enabled = false;
        // The lambda stores the value and counts as well, so the block can check both what arrived
        // and how many answers came. The variable can be read in the next line because the answer
        // is delivered before isEnabled returns.
        EXPECT_TRUE(p->isEnabled([&](bool e) { enabled = e; delivered++; }).isOk());
        EXPECT_TRUE(enabled);
        EXPECT_EQ("setNavigation;getNavigationConfig;setNavigationConfig;isEnabled;", served->calls());
        // Two answers, from getNavigationConfig and isEnabled; the two setters give none.
        EXPECT_EQ(2, delivered.exchange(0));
    }
    {
        auto served = sp<RecFingerprintSenseTouch>::make();
        ASSERT_EQ(::android::OK, served->registerAsService("default"));
        sp<IFingerprintSenseTouch> p = IFingerprintSenseTouch::getService();
        ASSERT_TRUE(p && p->isRemote());
        // 0 is not what getForce sends (0xA5), so a missing answer can't pass for a correct one.
        uint32_t force = 0;
        EXPECT_TRUE(p->getForce([&](uint32_t f) { force = f; delivered++; }).isOk());
        EXPECT_EQ(0xA5u, force);
        bool supported = false;
        EXPECT_TRUE(p->isSupported([&](bool s) { supported = s; delivered++; }).isOk());
        EXPECT_TRUE(supported);
        bool calibrated = false;
        // Sends the one pair for which the service answers true, so success shows that ground and
        // threshold both arrived unchanged.
        EXPECT_TRUE(p->finishCalibration(12u, 34u, [&](bool r) { calibrated = r; delivered++; }).isOk());
        EXPECT_TRUE(calibrated);
        // Changes only the threshold, from 34 to 35, and expects false. As calibrated is still
        // true from the call before, this also shows that the second answer was delivered and that
        // the service doesn't answer true to everything.
        EXPECT_TRUE(p->finishCalibration(12u, 35u, [&](bool r) { calibrated = r; delivered++; }).isOk());
        EXPECT_FALSE(calibrated);
        bool modeSet = false;
        // Matches both conditions of the served method, mode and timeout, and so has to bring
        // true.
        EXPECT_TRUE(p->setAuthMode(SenseTouchAuthenticationMode::RELEASE, 500u, [&](bool r) { modeSet = r; delivered++; }).isOk());
        EXPECT_TRUE(modeSet);
        // Keeps the timeout at 500 and changes only the mode, so the false answer can come from
        // nothing but the enum value: TRIGGER is 1, RELEASE is 2.
        EXPECT_TRUE(p->setAuthMode(SenseTouchAuthenticationMode::TRIGGER, 500u, [&](bool r) { modeSet = r; delivered++; }).isOk());
        EXPECT_FALSE(modeSet);
        EXPECT_TRUE(p->readConfig([&](auto&&...) { delivered++; }).isOk());
        // finishCalibration and setAuthMode appear twice because each was called with a matching
        // and a failing input.
        EXPECT_EQ("getForce;isSupported;finishCalibration;finishCalibration;setAuthMode;setAuthMode;readConfig;", served->calls());
        // Five methods, two of them called twice, make 5 + 2 = 7 answers.
        EXPECT_EQ(7, delivered.exchange(0));
    }
    {
        auto served = sp<RecFingerprintSensorTest>::make();
        ASSERT_EQ(::android::OK, served->registerAsService("default"));
        sp<IFingerprintSensorTest> p = IFingerprintSensorTest::getService();
        ASSERT_TRUE(p && p->isRemote());
        EXPECT_TRUE(p->getSensorInfo([&](auto&&...) { delivered++; }).isOk());
        EXPECT_TRUE(p->getSensorTests([&](auto&&...) { delivered++; }).isOk());
        // Three arguments of different kinds in one call: an interface object and two records. The
        // served method ignores them, so only the route is checked.
        EXPECT_TRUE(p->runSensorTest(sp<RecSensorTestCallback>::make(), SensorTest{}, SensorTestInput{}).isOk());
        EXPECT_TRUE(p->cancelSensorTest().isOk());
        EXPECT_TRUE(p->capture(sp<RecSensorTestCaptureCallback>::make(), bool{}, bool{}).isOk());
        EXPECT_TRUE(p->cancelCapture().isOk());
        EXPECT_EQ("getSensorInfo;getSensorTests;runSensorTest;cancelSensorTest;capture;cancelCapture;", served->calls());
        // getSensorInfo and getSensorTests answer; the run, capture and cancel methods return
        // nothing but their status.
        EXPECT_EQ(2, delivered.exchange(0));
    }
}

}  // namespace zelwerkextension10

namespace kestrovafingerprint10 {
using namespace ::com::kestrova::hardware::biometric::fingerprint::V1_0;

// The four methods share one signature, so the compiler can't notice if one is confused with
// another; the names noted here are what tells them apart.
class RecKstSensorTestCallback : public IKstSensorTestCallback, public Recorder {
public:
    Return<void> onSelfTestResult(IKstEventResult) override { note("onSelfTestResult"); return Void(); }
    Return<void> onCheckerboardTestResult(IKstEventResult) override { note("onCheckerboardTestResult"); return Void(); }
    Return<void> onImageQualityTestResult(IKstEventResult) override { note("onImageQualityTestResult"); return Void(); }
    Return<void> onOtpValidationTestResult(IKstEventResult) override { note("onOtpValidationTestResult"); return Void(); }
};

class RecKestoFingerPrint : public IKestoFingerPrint, public Recorder {
public:
    // The value-initialized result is 0, which is SUCCESS, and goes out with empty data: this
    // callback has two arguments, where the others have one.
    Return<void> sendFodEvent(IKstFodEventType, const hidl_vec<uint8_t>&, sendFodEvent_cb _hidl_cb) override { note("sendFodEvent"); _hidl_cb(IKstFodEventResult{}, hidl_vec<uint8_t>{}); return Void(); }
    Return<void> getHardwareInfo(getHardwareInfo_cb _hidl_cb) override { note("getHardwareInfo"); _hidl_cb(FingerHardWareInfo{}); return Void(); }
    Return<void> getCheckinVersion(getCheckinVersion_cb _hidl_cb) override { note("getCheckinVersion"); _hidl_cb(hidl_string{}); return Void(); }
    Return<void> getUnlockPerformanceData(getUnlockPerformanceData_cb _hidl_cb) override { note("getUnlockPerformanceData"); _hidl_cb(hidl_vec<hidl_string>{}); return Void(); }
};

class RecKestoFingerPrintSensorTest : public IKestoFingerPrintSensorTest, public Recorder {
public:
    // Turns the received callback into an answer: a non-null object gives 0x5EED1234, a null one
    // gives 0. This is the one served method in these tests that looks at an interface argument.
    Return<void> beginSensorTest(const sp<IKstSensorTestCallback>& callback, beginSensorTest_cb _hidl_cb) override { note("beginSensorTest"); _hidl_cb(callback ? 0x5EED1234u : 0u); return Void(); }
    Return<void> finishSensorTest(uint32_t) override { note("finishSensorTest"); return Void(); }
    Return<void> selfTest() override { note("selfTest"); return Void(); }
    Return<void> checkerboardTest() override { note("checkerboardTest"); return Void(); }
    Return<void> imagequalityTest() override { note("imagequalityTest"); return Void(); }
    Return<void> otpvalidationTest() override { note("otpvalidationTest"); return Void(); }
    Return<void> getSensorInfo() override { note("getSensorInfo"); return Void(); }
};

using KestrovaFingerprint10 = vyn_test::PoolFixture;

// Follows the same steps as the test of the other package: serve, fetch, call, compare names,
// compare the number of answers. Both suites use the same fixture under different names.
TEST_F(KestrovaFingerprint10, EveryMethodReachesItsImplementationThroughTheProxy) {
    std::atomic<int> delivered{0};
    {
        auto served = sp<RecKstSensorTestCallback>::make();
        ASSERT_EQ(::android::OK, served->registerAsService("default"));
        sp<IKstSensorTestCallback> p = IKstSensorTestCallback::getService();
        ASSERT_TRUE(p && p->isRemote());
        // IKstEventResult{} is 0 and thus PASS; FAIL isn't sent, as the served methods ignore the
        // value.
        EXPECT_TRUE(p->onSelfTestResult(IKstEventResult{}).isOk());
        EXPECT_TRUE(p->onCheckerboardTestResult(IKstEventResult{}).isOk());
        EXPECT_TRUE(p->onImageQualityTestResult(IKstEventResult{}).isOk());
        EXPECT_TRUE(p->onOtpValidationTestResult(IKstEventResult{}).isOk());
        // Has to be in the order of the four calls above, which is also the order of the
        // interface.
        EXPECT_EQ("onSelfTestResult;onCheckerboardTestResult;onImageQualityTestResult;onOtpValidationTestResult;", served->calls());
        EXPECT_EQ(0, delivered.exchange(0));
    }
    {
        auto served = sp<RecKestoFingerPrint>::make();
        ASSERT_EQ(::android::OK, served->registerAsService("default"));
        sp<IKestoFingerPrint> p = IKestoFingerPrint::getService();
        ASSERT_TRUE(p && p->isRemote());
        // IKstFodEventType{} is 0, a value without an enumerator; the fixed int32_t base of the
        // enum makes it valid to send.
        EXPECT_TRUE(p->sendFodEvent(IKstFodEventType{}, hidl_vec<uint8_t>{}, [&](auto&&...) { delivered++; }).isOk());
        EXPECT_TRUE(p->getHardwareInfo([&](auto&&...) { delivered++; }).isOk());
        EXPECT_TRUE(p->getCheckinVersion([&](auto&&...) { delivered++; }).isOk());
        EXPECT_TRUE(p->getUnlockPerformanceData([&](auto&&...) { delivered++; }).isOk());
        EXPECT_EQ("sendFodEvent;getHardwareInfo;getCheckinVersion;getUnlockPerformanceData;", served->calls());
        // Every method of this interface answers through a callback, so four calls give four
        // answers.
        EXPECT_EQ(4, delivered.exchange(0));
    }
    {
        auto served = sp<RecKestoFingerPrintSensorTest>::make();
        ASSERT_EQ(::android::OK, served->registerAsService("default"));
        sp<IKestoFingerPrintSensorTest> p = IKestoFingerPrintSensorTest::getService();
        ASSERT_TRUE(p && p->isRemote());
        uint32_t callbackId = 0;
        // The object must not be null: the served method answers 0 to a null callback, and the
        // check of the id below would fail.
        EXPECT_TRUE(p->beginSensorTest(sp<RecKstSensorTestCallback>::make(), [&](uint32_t id) { callbackId = id; delivered++; }).isOk());
        // Shows two things at once: the callback object arrived as non-null, and the id came back
        // whole. The start value 0 equals the answer for a null object, so both failures are
        // caught.
        EXPECT_EQ(0x5EED1234u, callbackId);
        // Sends 0 and not the id just received, which is enough here because the recording service
        // keeps no session.
        EXPECT_TRUE(p->finishSensorTest(uint32_t{}).isOk());
        EXPECT_TRUE(p->selfTest().isOk());
        EXPECT_TRUE(p->checkerboardTest().isOk());
        EXPECT_TRUE(p->imagequalityTest().isOk());
        EXPECT_TRUE(p->otpvalidationTest().isOk());
        EXPECT_TRUE(p->getSensorInfo().isOk());
        EXPECT_EQ("beginSensorTest;finishSensorTest;selfTest;checkerboardTest;imagequalityTest;otpvalidationTest;getSensorInfo;", served->calls());
        // Only beginSensorTest has an answer; getSensorInfo of this interface gives none, unlike
        // the method of the same name in IFingerprintSensorTest.
        EXPECT_EQ(1, delivered.exchange(0));
    }
}

}  // namespace kestrovafingerprint10

}  // namespace
