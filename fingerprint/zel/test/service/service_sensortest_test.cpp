// The device maker's sensor-test service over the vendor's sensor-test
// extension: sessions, the four tests, busy answers and client death.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KestoFingerPrint.h"
#include "extension/module_fixture.h"
#include "platform/log_capture.h"

namespace zel_test {
namespace {

namespace kst = ::com::kestrova::hardware::biometric::fingerprint::V1_0;
using ::android::sp;
using ::android::hardware::Return;
using ::android::hardware::Void;
using Texts = std::vector<std::string>;

// Keeps each answer as a short text such as "otp 1", where 0 is a pass and 1 a failure or a busy
// answer. The lock is needed because answers can come from another thread than the one reading
// them.
class KstClient : public kst::IKstSensorTestCallback {
public:
    Return<void> onSelfTestResult(kst::IKstEventResult r) override { return add("self", r); }
    Return<void> onCheckerboardTestResult(kst::IKstEventResult r) override { return add("checkerboard", r); }
    Return<void> onImageQualityTestResult(kst::IKstEventResult r) override { return add("quality", r); }
    Return<void> onOtpValidationTestResult(kst::IKstEventResult r) override { return add("otp", r); }
    // Returns a copy made under the lock, so a test can compare it while more answers arrive.
    Texts got() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_got;
    }

private:
    Return<void> add(const std::string& what, kst::IKstEventResult r) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_got.push_back(what + " " + std::to_string(static_cast<int>(r)));
        return Void();
    }
    std::mutex m_lock;
    Texts m_got;
};

// The whole text must match; a line that merely contains it does not count.
bool logged(const std::vector<platform::LogRecord>& logs, const std::string& text) {
    for (const auto& l : logs)
        if (l.text == text) return true;
    return false;
}

class KestoSensorTestTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        // The application is set up before any test calls open(). The words at 0 let the vendor
        // tests pass until a test changes them.
        with_ta([](zel_sim::SimZelTa& ta) {
            ta.supported_tests = {0, 2, 7, 8};
            ta.test_words[0] = ta.test_words[1] = ta.test_words[2] = 0;
        });
        // The service is obtained from getInstance and not created here, so TearDown has to end
        // the session this test began.
        m_service = KestoFingerPrintSensorTest::getInstance();
        ASSERT_TRUE(m_service);
    }
    void TearDown() override {
        // m_id is 0 if no session was begun or the test has ended it and cleared the id.
        m_service->finishSensorTest(m_id);
        m_service.clear();
        ModuleTest::TearDown();
    }
    // Each call makes a new client with an empty list. The id arrives through the callback, which
    // has run by the time beginSensorTest returns, so callers may use m_id straight away.
    void begin() {
        m_client = new KstClient();
        m_service->beginSensorTest(m_client, [&](uint32_t id) { m_id = id; });
    }
    sp<KestoFingerPrintSensorTest> m_service;
    sp<KstClient> m_client;
    uint32_t m_id = 0;
};

TEST_F(KestoSensorTestTest, TheFourTestsReportPassOrFail) {
    open();
    begin();
    m_service->selfTest();
    // A request made while a test is running is answered busy, so each test must finish before the
    // next is asked for.
    wait_idle();
    m_service->imagequalityTest();
    wait_idle();
    // Changed half way, so the first two tests pass and the last two fail, which covers both
    // results in one session.
    with_ta([](zel_sim::SimZelTa& ta) { ta.test_words[1] = 1; });
    m_service->checkerboardTest();
    wait_idle();
    m_service->otpvalidationTest();
    wait_idle();
    EXPECT_EQ(m_client->got(), (Texts{"self 0", "quality 0", "checkerboard 1", "otp 1"}));
    EXPECT_EQ(m_service->runningType(), 0u);
    // "Defective Pixels Test" is the checkerboard test's vendor name.
    with_ta([](zel_sim::SimZelTa& ta) {
        std::uint32_t n = 0;
        // The loop keeps overwriting n, so it ends with the newest test request. The test number
        // is read from byte 8 of the request; memcpy avoids an unaligned read.
        for (const auto& r : ta.requests)
            if (r.group == 5 && r.command == 4) std::memcpy(&n, r.bytes.data() + 8, 4);
        EXPECT_EQ(n, 8u);  // the last one: OTP validation
    });
}

TEST_F(KestoSensorTestTest, ASecondRequestWhileOneRunsIsAnsweredBusy) {
    open();
    begin();
    // The HAL lock held here keeps the first test from being queued.
    pthread_mutex_lock(&m_dev->lock);
    // Needs a thread of its own: selfTest blocks on the HAL lock held by this one.
    auto first = std::async(std::launch::async, [&] { m_service->selfTest(); });
    while (m_service->runningType() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Type 1 is already marked as running although nothing has been queued. The busy answer must
    // come without the HAL lock, because this very thread holds it.
    m_service->checkerboardTest();
    EXPECT_EQ(m_client->got(), Texts{"checkerboard 1"});
    pthread_mutex_unlock(&m_dev->lock);
    // The call has to return first, because only then is the test queued; waiting for idle before
    // that could end too early.
    first.get();
    wait_idle();
    // The busy answer did not disturb the first test, which still reports its own result after it.
    EXPECT_EQ(m_client->got(), (Texts{"checkerboard 1", "self 0"}));
    EXPECT_EQ(m_service->runningType(), 0u);
}

TEST_F(KestoSensorTestTest, MissingVendorTestCallsNothing) {
    // Replaces the list from SetUp before open(), so the module is opened with an application that
    // offers test 2 and no self test.
    with_ta([](zel_sim::SimZelTa& ta) { ta.supported_tests = {2}; });
    open();
    begin();
    platform::log_capture_start();
    m_service->selfTest();
    wait_idle();
    const auto logs = platform::log_capture_stop();
    // The client hears nothing about a missing test; the log line is the sole sign of it.
    EXPECT_TRUE(logged(logs, "[processSensorTest] error, don't find test case: Self Test"));
    EXPECT_TRUE(m_client->got().empty());
    // The type must be back at 0 even on this path, or later requests would be answered busy.
    EXPECT_EQ(m_service->runningType(), 0u);
    m_service->getSensorInfo();
    EXPECT_TRUE(m_client->got().empty());
}

TEST_F(KestoSensorTestTest, FinishWithTheRightIdOnly) {
    open();
    begin();
    const uint32_t id = m_id;
    platform::log_capture_start();
    // A wrong id must not end the session, which the passing self test after it proves.
    m_service->finishSensorTest(id + 1);
    m_service->selfTest();  // the session still stands
    wait_idle();
    m_service->finishSensorTest(id);
    m_service->finishSensorTest(0);  // the id is now 0
    // No wait for idle is needed after this call: without a client no vendor test is started.
    m_service->selfTest();           // no client any more
    const auto logs = platform::log_capture_stop();
    // The service logs the id as a signed number, so the expected text is built with the same
    // cast.
    EXPECT_TRUE(logged(logs, "[finishSensorTest] finish callbackId=" + std::to_string(static_cast<int>(id + 1)) +
                                     " failed"));
    EXPECT_TRUE(logged(logs, "[finishSensorTest] finish callbackId=" + std::to_string(static_cast<int>(id)) +
                                     " success"));
    EXPECT_TRUE(logged(logs, "[finishSensorTest] finish callbackId=0 success"));
    EXPECT_TRUE(logged(logs, "[processSensorTest] error, kst sensor callback is null, fail to run testName=Self Test"));
    // One result from three requests' worth of calls is wrong by design: the self test inside the
    // session answered, the one after it did not.
    EXPECT_EQ(m_client->got(), Texts{"self 0"});
    // The session is over, so TearDown must not use the old id.
    m_id = 0;
}

TEST_F(KestoSensorTestTest, IdsDifferBetweenSessions) {
    open();
    std::vector<uint32_t> ids;
    // No session is finished in between: each begin takes over from the one before and must still
    // get an id of its own.
    for (int i = 0; i < 4; ++i) {
        begin();
        ids.push_back(m_id);
    }
    std::sort(ids.begin(), ids.end());
    // unique compares neighbours only, hence the sort. It returns the end of the range when
    // nothing was repeated.
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST_F(KestoSensorTestTest, ClientDeathEndsTheSession) {
    open();
    begin();
    // A second reference keeps the client's list readable after its death.
    sp<KstClient> client = m_client;
    ::android::hardware::testing::killObject(client);
    EXPECT_EQ(m_service->runningType(), 0u);
    platform::log_capture_start();
    m_service->selfTest();
    wait_idle();
    const auto logs = platform::log_capture_stop();
    // The death has removed the client from the service, so the request stops before any vendor
    // test, just as after a proper finish.
    EXPECT_TRUE(logged(logs, "[processSensorTest] error, kst sensor callback is null, fail to run testName=Self Test"));
    EXPECT_TRUE(client->got().empty());
}

// The client dies while its test runs: the vendor test is cancelled and no
// result reaches anybody.
TEST_F(KestoSensorTestTest, ClientDeathCancelsTheRunningVendorTest) {
    open();
    begin();
    std::mutex lock;
    std::condition_variable cv;
    // Two flags for a handshake: the worker sets in_test when it is inside the application, and
    // the releaser sets release to let it go on. Both are guarded by lock and share cv.
    bool in_test = false, release = false;
    std::function<void(const zel_sim::Request&)> old;
    with_ta([&](zel_sim::SimZelTa& ta) {
        // The hook already installed is kept and called first, so its work still takes place. It
        // is put back at the end because the new one refers to locals of this test.
        old = ta.before;
        ta.before = [&](const zel_sim::Request& r) {
            if (old) old(r);
            // Requests other than the one that runs a sensor test pass straight through, among
            // them any that the cancel itself needs.
            if (r.group != 5 || r.command != 4) return;
            std::unique_lock<std::mutex> l(lock);
            in_test = true;
            cv.notify_all();
            cv.wait(l, [&] { return release; });
        };
    });
    m_service->imagequalityTest();
    {
        std::unique_lock<std::mutex> l(lock);
        // From here on the worker is known to be held inside the application, so the death is sure
        // to hit a running test.
        cv.wait(l, [&] { return in_test; });
    }
    EXPECT_EQ(m_service->runningType(), 3u);
    // The cancel waits for the worker, which the application holds until
    // the death has been handled as far as it can go: until the cancel has
    // raised the sensor's cancel flag.
    auto releaser = std::async(std::launch::async, [&] {
        while (!zel_tee_sensor_cancelled(m_dev->sensor)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> l(lock);
        release = true;
        cv.notify_all();
    });
    platform::log_capture_start();
    sp<KstClient> client = m_client;
    ::android::hardware::testing::killObject(client);
    // The releaser is finished first and the worker after it; the log is collected once both are
    // done, so it holds the whole cancel.
    releaser.get();
    wait_idle();
    const auto logs = platform::log_capture_stop();
    with_ta([&](zel_sim::SimZelTa& ta) { ta.before = old; });
    EXPECT_TRUE(logged(logs, "[serviceDied] callback died"));
    EXPECT_TRUE(logged(logs, "cancel_sensor_test"));
    EXPECT_EQ(m_service->runningType(), 0u);
    // The cancelled test must not report to the client that has died.
    EXPECT_TRUE(client->got().empty());
}

TEST_F(KestoSensorTestTest, WithoutTheVendorObject) {
    // Has to come before open(). With these features the vendor's sensor-test object does not
    // exist, as the assertion below confirms.
    features(0x08);
    open();
    ASSERT_FALSE(FingerprintSensorTest::getInstance());
    begin();
    // A session can still be begun and gets a valid id; the lack of the vendor object shows later,
    // when a requested test gives no answer.
    EXPECT_NE(m_id, 0u);
    m_service->selfTest();
    EXPECT_TRUE(m_client->got().empty());
    ::android::hardware::testing::killObject(m_client);
    EXPECT_EQ(m_service->runningType(), 0u);
}

}  // namespace
}  // namespace zel_test
