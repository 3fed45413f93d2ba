// The vendor extension services over the modules: the HAL's open makes them,
// capture delivery, client death, sense touch through its registered name,
// the sensor tests and SensorInfo.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "extension/module_fixture.h"
#include "platform/log_capture.h"
#include "platform/property_store.h"

namespace zel_test {
namespace {

namespace ext = ::com::zelwerk::extension::V1_0;
using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;

// Exercises the vendor extension services over modules that the HAL open creates, with the TA
// simulated behind them. A test opens the HAL first, since that is what makes the service
// singletons, then starts an operation with a fake client and calls wait_idle before it looks at
// what the client recorded. Callbacks may arrive on a thread other than the test's, so the fakes
// guard their records with a mutex and count with atomics. Checks reach the service's own answers,
// the module's callback pointers and the state of the simulated TA.
class CaptureClient : public ext::IImageCaptureCallback {
public:
    Return<void> onImageCaptured(const ext::ImageCaptureData& data) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_data.push_back(data);
        m_cv.notify_all();
        return Void();
    }
    // Returns a copy made under the lock, so a test can index and compare the records without
    // holding the lock while a late delivery appends to them.
    std::vector<ext::ImageCaptureData> data() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_data;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<ext::ImageCaptureData> m_data;
};

class InjectClient : public ext::IImageInjectionCallback {
public:
    explicit InjectClient(Bytes image) : m_image(std::move(image)) {}
    // Replies inside the call, with the same image for each request. The request is counted first,
    // so the count is already right when the service goes on with the image.
    Return<void> onImageRequested(onImageRequested_cb cb) override {
        ++requests;
        cb(hidl_vec<std::uint8_t>(m_image));
        return Void();
    }
    Return<void> onInjectionCancelled() override {
        ++cancels;
        return Void();
    }
    std::atomic<int> requests{0}, cancels{0};

private:
    Bytes m_image;
};

class TestClient : public ext::ISensorTestCallback {
public:
    Return<void> onResult(const ext::SensorTestResult& r) override {
        std::lock_guard<std::mutex> lock(m_lock);
        results.push_back(r);
        return Void();
    }
    std::vector<ext::SensorTestResult> get() {
        std::lock_guard<std::mutex> lock(m_lock);
        return results;
    }
    // Lock and results are public because a test that reuses one client empties the results
    // between its cases; whoever touches results directly must hold this lock.
    std::mutex m_lock;
    std::vector<ext::SensorTestResult> results;
};

class ServicesTest : public ModuleTest {
protected:
    sp<FingerprintEngineering> engineering() { return FingerprintEngineering::getInstance(); }
    // Picks the sleeps of exactly 50 ms, the pause after a delivery, out of those the test clock
    // recorded, so sleeps of other lengths do not disturb the count. Sleeps pile up from the start
    // of the test, hence clear_sleeps before the capture that is measured.
    std::vector<long> pauses_ms() {
        std::vector<long> out;
        for (auto d : m_world->clock().sleeps())
            if (d == std::chrono::milliseconds(50)) out.push_back(50);
        return out;
    }
};

TEST_F(ServicesTest, OpenMakesTheServicesOfItsModulesOnly) {
    // These bits together give all four services. The second round keeps 0x08 alone and must get
    // neither engineering nor the sensor test, which shows that the other bits decide about those
    // two.
    features(0x08 | 0x01 | 0x02 | 0x04 | 0x10);
    open();
    EXPECT_TRUE(FingerprintEngineering::getInstance());
    EXPECT_TRUE(FingerprintSensorTest::getInstance());
    EXPECT_TRUE(FingerprintNavigation::getInstance());
    ASSERT_TRUE(FingerprintSenseTouch::getInstance());
    // Only sense touch is registered, as "default".
    EXPECT_TRUE(ext::IFingerprintSenseTouch::tryGetService("default"));
    EXPECT_FALSE(ext::IFingerprintSensorTest::tryGetService("default"));
    EXPECT_FALSE(ext::IFingerprintEngineering::tryGetService("default"));
    EXPECT_FALSE(ext::IFingerprintNavigation::tryGetService("default"));
    zel_hal_close(m_dev);
    m_dev = nullptr;
    // The singletons survive zel_hal_close. Without this reset getInstance would still return the
    // objects of the first round and the two checks at the end would fail.
    zel_extension::reset_services();
    features(0x08);
    open();
    EXPECT_FALSE(FingerprintEngineering::getInstance());
    EXPECT_FALSE(FingerprintSensorTest::getInstance());
}

TEST_F(ServicesTest, SensorSizeOfTheEnhancedImage) {
    with_ta([](zel_sim::SimZelTa& ta) {
        ta.enhanced_w = 300;
        ta.enhanced_h = 200;
    });
    open();
    ext::SensorSize size{};
    // The result callback runs before getSensorSize returns, so it may capture the local by
    // reference and the value can be checked on the next line.
    engineering()->getSensorSize([&](const ext::SensorSize& s) { size = s; });
    EXPECT_EQ(size.width, 300u);
    EXPECT_EQ(size.height, 200u);
}

TEST_F(ServicesTest, CaptureEndsOneShotWithAPauseAfterEveryDelivery) {
    open_group(0);
    ASSERT_NE(enroll_finger(), 0u);
    sp<CaptureClient> client = new CaptureClient();
    m_world->clock().clear_sleeps();
    // The second argument counts the captures that follow the first: 2 gives three records, the
    // last with remaining 0, and 0 gives a single record. The pause also follows the last record,
    // so three records mean three pauses.
    engineering()->startCapture(client, 2);
    wait_idle();
    const auto data = client->data();
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data.back().remaining, 0);
    EXPECT_EQ(data[0].rawImage.size(), raw_image().size());
    EXPECT_EQ(data[0].enhancedImage.size(), 160u * 80u);
    EXPECT_EQ(pauses_ms().size(), 3u);
    EXPECT_EQ(engineering()->captureActive(), 0);
    // The service has to take its callback out of the module by itself after the last record, as
    // no cancel has been sent up to here.
    EXPECT_EQ(m_dev->engineering->capture_cb, nullptr);
    // Nothing left to cancel: the module is not called.
    platform::log_capture_start();
    engineering()->cancelCapture();
    for (const auto& l : platform::log_capture_stop()) EXPECT_EQ(l.text.find("cancel_capture"), std::string::npos);
}

TEST_F(ServicesTest, FailedDeliveryIsAlsoFollowedByThePause) {
    open_group(0);
    sp<CaptureClient> client = new CaptureClient();
    // The transport failure is set on a proxy that stands for the caller's side of the interface.
    // The capture must therefore be given the proxy; with the client itself the delivery would not
    // pass through the failing transport.
    sp<ext::IImageCaptureCallback> proxy =
            ::android::hardware::details::proxyFor<ext::IImageCaptureCallback>(client,
                                                                               ::android::hardware::details::Home::Caller);
    ASSERT_TRUE(::android::hardware::testing::setTransportFailure(proxy, true));
    m_world->clock().clear_sleeps();
    engineering()->startCapture(proxy, 0);
    wait_idle();
    EXPECT_TRUE(client->data().empty());
    // One pause means one attempt: the lost record is not sent again, and the capture still comes
    // to its end.
    EXPECT_EQ(pauses_ms().size(), 1u);
}

TEST_F(ServicesTest, SubscriptionAndInjectionThroughTheService) {
    open_group(0);
    sp<CaptureClient> sub = new CaptureClient();
    engineering()->startImageSubscription(sub);
    sp<InjectClient> inj = new InjectClient(raw_image());
    engineering()->startImageInjection(inj);
    sp<CaptureClient> cap = new CaptureClient();
    engineering()->startCapture(cap, 0);
    wait_idle();
    EXPECT_EQ(inj->requests.load(), 1);
    // Shows that the bytes of the client's answer travelled through the service and the module
    // into the TA unchanged, beyond the mere fact that the client was asked.
    with_ta([](zel_sim::SimZelTa& ta) { EXPECT_EQ(ta.injected[1], raw_image()); });
    ASSERT_EQ(cap->data().size(), 1u);
    EXPECT_EQ(cap->data()[0].captureStatus, 0);
    // An empty image is no image.
    sp<InjectClient> empty = new InjectClient(Bytes());
    // Takes the place of the first injection client without a stop in between. The capture still
    // delivers one record, but with status -6 in place of 0.
    engineering()->startImageInjection(empty);
    sp<CaptureClient> cap2 = new CaptureClient();
    engineering()->startCapture(cap2, 0);
    wait_idle();
    ASSERT_EQ(cap2->data().size(), 1u);
    EXPECT_EQ(cap2->data()[0].captureStatus, -6);
    engineering()->stopImageInjection();
    EXPECT_FALSE(m_dev->engineering->ops.is_img_inj_enabled(m_dev->engineering));
    engineering()->stopImageSubscription();
    EXPECT_EQ(m_dev->engineering->subscr_cb, nullptr);
}

TEST_F(ServicesTest, ClientDeathEndsItsOwnRegistration) {
    open_group(0);
    sp<CaptureClient> sub = new CaptureClient();
    sp<InjectClient> inj = new InjectClient(raw_image());
    engineering()->startImageSubscription(sub);
    engineering()->startImageInjection(inj);
    ::android::hardware::testing::killObject(inj);
    // Injection and subscription have separate clients, so the death of one must leave the other
    // in place. Killing both at once would not show a service that drops everything on the first
    // death.
    EXPECT_FALSE(m_dev->engineering->ops.is_img_inj_enabled(m_dev->engineering));
    EXPECT_NE(m_dev->engineering->subscr_cb, nullptr);
    ::android::hardware::testing::killObject(sub);
    EXPECT_EQ(m_dev->engineering->subscr_cb, nullptr);
}

TEST_F(ServicesTest, SenseTouchThroughItsRegisteredName) {
    // Starts from an empty property store, so values set earlier cannot bear on the check of the
    // state before calibration.
    platform::property_store_clear();
    features(0x08 | 0x10);
    open();
    sp<ext::IFingerprintSenseTouch> stch = ext::IFingerprintSenseTouch::tryGetService("default");
    ASSERT_TRUE(stch);
    ext::SenseTouchConfig cfg{};
    cfg.valid = true;
    // Before a calibration nothing is loaded.
    sp<FingerprintSenseTouch> local = FingerprintSenseTouch::getInstance();
    local->readConfig([&](const ext::SenseTouchConfig& c) { cfg = c; });
    EXPECT_FALSE(cfg.valid);
    bool ok = false;
    local->finishCalibration(0x105, 0x164, [&](bool r) { ok = r; });  // low 8 bits: 5, 100
    EXPECT_TRUE(ok);
    local->readConfig([&](const ext::SenseTouchConfig& c) { cfg = c; });
    EXPECT_TRUE(cfg.valid);
    EXPECT_EQ(cfg.ground, 5u);
    EXPECT_EQ(cfg.pressThreshold, 100u);
    // The caller passed in no release threshold; finishCalibration took just the ground and press
    // values, and this one is supplied by the service.
    EXPECT_EQ(cfg.releaseThreshold, 80u);
    struct Case {
        ext::SenseTouchAuthenticationMode mode;
        bool trigger, release;
    } cases[] = {{ext::SenseTouchAuthenticationMode::TRIGGER, true, false},
                 {ext::SenseTouchAuthenticationMode::RELEASE, true, true},
                 {ext::SenseTouchAuthenticationMode::NORMAL, false, false}};
    // Each call sets both flags anew instead of adding to them. The order of the cases matters for
    // this: RELEASE leaves both flags true, so NORMAL after it passes only if it clears them.
    for (const Case& c : cases) {
        ok = false;
        local->setAuthMode(c.mode, 800, [&](bool r) { ok = r; });
        EXPECT_TRUE(ok);
        local->readConfig([&](const ext::SenseTouchConfig& got) { cfg = got; });
        EXPECT_EQ(cfg.trigger, c.trigger);
        EXPECT_EQ(cfg.release, c.release);
        EXPECT_EQ(cfg.timeout, 800u);
    }
    bool supported = false;
    local->isSupported([&](bool s) { supported = s; });
    EXPECT_TRUE(supported);
}

TEST_F(ServicesTest, RunSensorTestRefusesOverlongTexts) {
    open();
    sp<FingerprintSensorTest> st = FingerprintSensorTest::getInstance();
    ASSERT_TRUE(st);
    sp<TestClient> client = new TestClient();
    // Each limit is tried from both sides: the longest accepted lengths are 63 for the name, 127
    // for the description and 255 for the input, and one character more is refused.
    struct Case {
        size_t name, description, input;
        bool runs;
    } cases[] = {{64, 1, 1, false}, {63, 1, 1, true}, {9, 128, 1, false}, {9, 127, 1, true},
                 {9, 1, 256, false}, {9, 1, 255, true}};
    for (const Case& c : cases) {
        client->get();
        {
            // One client serves all cases, so its results are emptied here; otherwise a refused
            // case would still see the result of the case before it.
            std::lock_guard<std::mutex> lock(client->m_lock);
            client->results.clear();
        }
        ext::SensorTest t{};
        // "Self Test" has 9 characters, so the padding is the wanted length less 9: a length of 63
        // adds 54 x's and a length of 9 adds none.
        t.name = "Self Test" + std::string(c.name - 9 + (c.name < 9 ? 9 : 0), 'x');
        t.description = std::string(c.description, 'd');
        ext::SensorTestInput in;
        in.input = std::string(c.input, 'i');
        st->runSensorTest(client, t, in);
        wait_idle();
        // A refused text gives the client no result at all, while an accepted one gives exactly
        // one.
        EXPECT_EQ(client->get().size(), c.runs ? 1u : 0u) << c.name << " " << c.description << " " << c.input;
        // Also checked after a refusal, which must not leave the service marked as running a test.
        EXPECT_EQ(st->testRunning(), 0);
    }
}

TEST_F(ServicesTest, SensorTestsAndTheirResults) {
    with_ta([](zel_sim::SimZelTa& ta) {
        ta.test_words[0] = 0;
        ta.test_words[1] = 0;
        ta.test_words[2] = 0;
    });
    open();
    sp<FingerprintSensorTest> st = FingerprintSensorTest::getInstance();
    std::vector<ext::SensorTest> tests;
    st->getSensorTests([&](const hidl_vec<ext::SensorTest>& l) { tests.assign(l.begin(), l.end()); });
    ASSERT_EQ(tests.size(), 5u);  // the default set; test 1 travels as 7
    EXPECT_EQ(tests[0].name, "Self Test");
    sp<TestClient> client = new TestClient();
    ext::SensorTestInput in;
    ext::SensorTest unknown{};
    unknown.name = "Nope";
    // A name that matches no test is still answered through the callback, with result code 4 and
    // error -1, unlike an overlong text, which is dropped without a result.
    st->runSensorTest(client, unknown, in);
    wait_idle();
    ASSERT_EQ(client->get().size(), 1u);
    EXPECT_EQ(client->get()[0].resultCode, 4u);
    EXPECT_EQ(client->get()[0].errorCode, -1);
    st->runSensorTest(client, tests[2], in);
    wait_idle();
    // Results are appended, so the unknown test keeps index 0 and this run is found at index 1.
    ASSERT_EQ(client->get().size(), 2u);
    EXPECT_EQ(client->get()[1].resultCode, 0u);
}

TEST_F(ServicesTest, SensorInfoFromTheOtpRecord) {
    struct Case {
        std::uint8_t count;
        size_t bytes;
    } cases[] = {{200, 32}, {32, 32}, {5, 5}, {0, 0}};
    for (const Case& c : cases) {
        zel_otp_info_t otp = zel_extension::otp_defaults();
        // Byte 70 holds how many bytes count from offset 38 on. Only offsets 38 to 69 lie before
        // it, so the count is cut to 32: 200 gives 32 bytes, 5 gives 5, and 0 gives an empty
        // vector.
        otp.bytes[70] = c.count;
        // Each byte holds its own offset, so a first value of 38 proves that the copy starts at
        // the right place.
        for (int i = 38; i < 70; ++i) otp.bytes[i] = static_cast<std::uint8_t>(i);
        const ext::SensorInfo info = zel_extension::sensor_info_from_otp(otp);
        ASSERT_EQ(info.bytes38.size(), c.bytes);
        if (c.bytes) {
            EXPECT_EQ(info.bytes38[0], 38);
        }
    }
    const ext::SensorInfo d = zel_extension::sensor_info_from_otp(zel_extension::otp_defaults());
    EXPECT_EQ(d.hwIdWord, 0xFFFFu);
    EXPECT_EQ(d.hwIdByte, 0xFFu);
    EXPECT_EQ(d.hwIdX, 0x7FFF);
    EXPECT_EQ(d.hwIdY, 0x7FFF);
    EXPECT_EQ(d.word28, 0xFFFFu);
    EXPECT_EQ(d.hwIdText1, "");

    open();
    ext::SensorInfo info{};
    FingerprintSensorTest::getInstance()->getSensorInfo([&](const ext::SensorInfo& i) { info = i; });
    EXPECT_EQ(info.hwIdWord, 0x1234u);
    EXPECT_EQ(info.hwIdText1, "ABCDEFG");        // bounded at 7, no terminator in the record
    EXPECT_EQ(info.hwIdText2, "LOT0123456789");  // bounded at 13
    EXPECT_EQ(info.hwIdX, 5);
    EXPECT_EQ(info.hwIdY, -1);
    // A failed read keeps the defaults.
    with_ta([](zel_sim::SimZelTa& ta) { ta.script(10, 6, {-13}); });
    // info still holds the values of the good read, so 0xFFFF below can only come from a callback
    // that delivered the defaults after the failure.
    FingerprintSensorTest::getInstance()->getSensorInfo([&](const ext::SensorInfo& i) { info = i; });
    EXPECT_EQ(info.hwIdWord, 0xFFFFu);
}

}  // namespace
}  // namespace zel_test

namespace zel_test {
namespace {

// The singletons outlive a close: they must never reach the freed modules,
// and a later open must hand them the new ones.
TEST_F(ServicesTest, ServicesFollowTheModulesAcrossCloseAndReopen) {
    features(0x08 | 0x01 | 0x02 | 0x04 | 0x10);
    open();
    sp<FingerprintSenseTouch> stch = FingerprintSenseTouch::getInstance();
    sp<FingerprintSensorTest> st = FingerprintSensorTest::getInstance();
    sp<FingerprintNavigation> nav = FingerprintNavigation::getInstance();
    sp<FingerprintEngineering> eng = FingerprintEngineering::getInstance();
    ASSERT_TRUE(stch && st && nav && eng);
    zel_hal_close(m_dev);
    m_dev = nullptr;

    // After the close: answers as without a module.
    bool supported = true;
    // The variables checked after the close start with values opposite to the expected ones (true,
    // 1 by 1, 99). A service that skipped its callback when it has no module would therefore fail
    // here.
    stch->isSupported([&](bool s) { supported = s; });
    EXPECT_FALSE(supported);
    bool enabled = true;
    nav->isEnabled([&](bool e) { enabled = e; });
    EXPECT_FALSE(enabled);
    ext::SensorSize size{1, 1};
    eng->getSensorSize([&](const ext::SensorSize& s) { size = s; });
    EXPECT_EQ(size.width, 0u);
    EXPECT_EQ(size.height, 0u);
    size_t tests = 99;
    st->getSensorTests([&](const hidl_vec<ext::SensorTest>& t) { tests = t.size(); });
    EXPECT_EQ(tests, 0u);

    // A new open: the same objects, over the new modules.
    open();
    // There was no reset_services after this close, so open must reuse the existing object. A
    // client that kept its pointer across the reopen goes on working with it.
    EXPECT_EQ(FingerprintSenseTouch::getInstance(), stch);
    // The kept object must point at the module of the new device; the old pointer went stale with
    // the close.
    EXPECT_EQ(eng->module(), m_dev->engineering);
    stch->isSupported([&](bool s) { supported = s; });
    EXPECT_TRUE(supported);
    nav->isEnabled([&](bool e) { enabled = e; });
    EXPECT_TRUE(enabled);
    st->getSensorTests([&](const hidl_vec<ext::SensorTest>& t) { tests = t.size(); });
    EXPECT_GT(tests, 0u);
}

}  // namespace
}  // namespace zel_test

namespace zel_test {
namespace {

// The first image request waits until a second capture, started over it,
// has cancelled it.
class SlowInjectClient : public ext::IImageInjectionCallback {
public:
    // Keeps a plain pointer to the module, so the module must outlive any request that is still
    // waiting on it.
    SlowInjectClient(Bytes image, zel_engineering_t* eng) : m_image(std::move(image)), m_eng(eng) {}
    Return<void> onImageRequested(onImageRequested_cb cb) override {
        // Only the first request sees 0 and blocks; the second capture's request sees 1 and is
        // answered at once. Without the wait the first capture could finish before the second
        // starts, and nothing would be cancelled.
        if (requests++ == 0) await_injection_cancel(m_eng);
        cb(hidl_vec<std::uint8_t>(m_image));
        return Void();
    }
    Return<void> onInjectionCancelled() override { return Void(); }
    std::atomic<int> requests{0};

private:
    Bytes m_image;
    zel_engineering_t* m_eng;
};

// A capture started over a running one: the old client gets the cancelled
// record, the new client its own capture.
TEST_F(ServicesTest, CaptureStartedOverARunningOneKeepsEachClientsRecord) {
    open_group(0);
    sp<SlowInjectClient> inj = new SlowInjectClient(raw_image(), eng());
    engineering()->startImageInjection(inj);
    sp<CaptureClient> first = new CaptureClient();
    sp<CaptureClient> second = new CaptureClient();
    engineering()->startCapture(first, 0);
    // This start cancels the first capture, which releases the image request blocked in the
    // injection client. It has to come before wait_idle, or nothing would end that wait.
    engineering()->startCapture(second, 0);
    wait_idle();
    const auto a = first->data();
    const auto b = second->data();
    // Exactly one record for each client: the cancelled one, status -7, must not reach the second
    // client, and the second capture's image must not reach the first.
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].captureStatus, -7);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].captureStatus, 0);
    EXPECT_EQ(b[0].rawImage.size(), raw_image().size());
    // The end of the cancelled capture and the end of the new one must together leave no capture
    // marked as active.
    EXPECT_EQ(engineering()->captureActive(), 0);
}

}  // namespace
}  // namespace zel_test
