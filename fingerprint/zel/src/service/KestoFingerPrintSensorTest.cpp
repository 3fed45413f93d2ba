// The device maker's sensor-test service over the vendor's sensor-test
// extension: four fixed tests, each mapped to a vendor test by exact name.
#include <android/log.h>

#include <random>

#include "KestoFingerPrint.h"
#include "zel_extension.h"

// The log macros are printf-style and expand to __android_log_print, so arguments must match their
// format specifiers; the ids and enum values below are therefore cast to int first.
#define LOG_TAG "zel_hidl"
#define KLOGD(...) __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, __VA_ARGS__)
#define KLOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

using ::android::sp;
using ::android::wp;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBase;
using ::android::hardware::Return;
using ::android::hardware::Void;
namespace ext = ::com::zelwerk::extension::V1_0;

namespace {

// Ties the number a client test is known by inside this class to the name the vendor's list uses
// for it. The number is stored in m_type while the test runs and picks the client method in
// sendResult, so 0 must stay unused: there it means that no test is running.
struct TestType {
    uint32_t type;
    const char* vendor_name;
};
constexpr TestType kSelf{1, "Self Test"};
constexpr TestType kCheckerboard{2, "Defective Pixels Test"};
constexpr TestType kImageQuality{3, "Image Quality Test"};
constexpr TestType kOtp{4, "OTP Validation Test"};

// Ids come from the system's random source: a client cannot guess another
// client's id to finish its session.
uint32_t new_callback_id() {
    // The lock is needed because calls from several threads would otherwise share one
    // random_device without synchronization.
    static std::mutex lock;
    static std::random_device source;
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<uint32_t>(source());
}

// Receives the vendor's results and reduces them to pass or fail. It carries no test number, so
// one instance serves all four tests and onSensorTestResult has to take the number from m_type.
class ZELFingerprintSensorTestCallback : public ext::ISensorTestCallback {
public:
    explicit ZELFingerprintSensorTestCallback(KestoFingerPrintSensorTest* service) : m_service(service) {}
    Return<void> onResult(const ext::SensorTestResult& result) override {
        KLOGD("[%s] resultCode=%d, errorCode=%d", "onResult", static_cast<int>(result.resultCode),
              static_cast<int>(result.errorCode));
        // Any nonzero resultCode counts as FAIL. The errorCode goes to the log and no further.
        m_service->onSensorTestResult(result.resultCode != 0 ? KestoFingerPrintSensorTest::IKstEventResult::FAIL
                                                             : KestoFingerPrintSensorTest::IKstEventResult::PASS);
        return Void();
    }

private:
    KestoFingerPrintSensorTest* m_service;  // the process-wide singleton, never freed
};

// Tells whether a death notice concerns the given callback by comparing the underlying nodes
// rather than the wrapper pointers. An empty callback, or a weak reference whose object is already
// gone, gives false.
bool same_object(const sp<IBase>& a, const wp<IBase>& who) {
    if (!a) return false;
    sp<IBase> b = who.promote();
    return b && a->hidl_node() == b->hidl_node();
}

}  // namespace

// The adapter receives a raw pointer back to the service, so the two do not keep each other alive
// through a reference cycle.
KestoFingerPrintSensorTest::KestoFingerPrintSensorTest() : m_ownCallback(new ZELFingerprintSensorTestCallback(this)) {}

sp<KestoFingerPrintSensorTest> KestoFingerPrintSensorTest::getInstance() {
    static std::mutex lock;
    // This static reference keeps the instance alive between calls, which the raw pointer held by
    // the result adapter depends on.
    static sp<KestoFingerPrintSensorTest> instance;
    std::lock_guard<std::mutex> guard(lock);
    if (!instance) instance = new KestoFingerPrintSensorTest();
    return instance;
}

// Gives a snapshot: 0 when idle, otherwise 1 to 4. The value may be out of date as soon as the
// lock is released.
uint32_t KestoFingerPrintSensorTest::runningType() const {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_type;
}

// Starts a session in three steps: take over the client's callback, fetch the vendor's test list,
// then store the list and issue a new id. If the vendor extension is absent or its call fails, the
// session still starts but with an empty list, so each later test ends in the "don't find test
// case" branch.
Return<void> KestoFingerPrintSensorTest::beginSensorTest(const sp<IKstSensorTestCallback>& callback,
                                                         beginSensorTest_cb _hidl_cb) {
    static const char kName[] = "beginSensorTest";
    uint32_t id;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // A test left over from the previous session must not make the new one look busy. A result
        // that arrives while m_type is 0 matches no case in sendResult and is dropped.
        m_type = 0;
        // The old client is unlinked before it is replaced, so its later death no longer concerns
        // this service. A null new callback is accepted here and refused when a test is requested.
        if (m_callback) m_callback->unlinkToDeath(this);
        m_callback = callback;
        if (m_callback) m_callback->linkToDeath(this, 0);
    }
    // The list is fetched without the lock: the fetch waits for the HAL
    // worker, which may be delivering a result that needs the lock.
    std::vector<ext::SensorTest> tests;
    if (sp<FingerprintSensorTest> vendor = FingerprintSensorTest::getInstance()) {
        const auto r = vendor->getSensorTests([&](const hidl_vec<ext::SensorTest>& list) {
            // The list is copied because the HIDL argument is only valid while this lambda runs.
            tests.assign(list.begin(), list.end());
        });
        if (!r.isOk()) KLOGE("get sensor list failed");
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        m_tests = tests;
        callbackId = new_callback_id();
        // The id is copied under the lock, since another begin or finish could change callbackId
        // before the reply is sent.
        id = callbackId;
    }
    KLOGD("[%s] init callbackId=%d", kName, static_cast<int>(id));
    _hidl_cb(id);
    return Void();
}

// Ends the session only for the id of the latest beginSensorTest; an older id leaves the current
// client untouched. The vendor test is not cancelled here: a result that comes in afterwards finds
// no callback and is only logged.
Return<void> KestoFingerPrintSensorTest::finishSensorTest(uint32_t id) {
    static const char kName[] = "finishSensorTest";
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (id == callbackId) {
        m_type = 0;
        if (m_callback) {
            m_callback->unlinkToDeath(this);
            m_callback.clear();
        }
        callbackId = 0;
        KLOGD("[%s] finish callbackId=%d success", kName, static_cast<int>(id));
    } else {
        KLOGD("[%s] finish callbackId=%d failed", kName, static_cast<int>(id));
    }
    return Void();
}

// Like the three methods below, this only requests the test. The outcome reaches the client
// through its callback, not through the return value.
Return<void> KestoFingerPrintSensorTest::selfTest() {
    processSensorTest(kSelf.type, kSelf.vendor_name);
    return Void();
}
Return<void> KestoFingerPrintSensorTest::checkerboardTest() {
    processSensorTest(kCheckerboard.type, kCheckerboard.vendor_name);
    return Void();
}
Return<void> KestoFingerPrintSensorTest::imagequalityTest() {
    processSensorTest(kImageQuality.type, kImageQuality.vendor_name);
    return Void();
}
Return<void> KestoFingerPrintSensorTest::otpvalidationTest() {
    processSensorTest(kOtp.type, kOtp.vendor_name);
    return Void();
}

Return<void> KestoFingerPrintSensorTest::getSensorInfo() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_callback) KLOGE("[%s] error, kst sensor callback is null", "getSensorInfo");
    return Void();
}

// Both callers hold m_lock and have checked that cb is set. The client is therefore called with
// the lock held, and a nested call on the same thread gets through only because the mutex is
// recursive.
void KestoFingerPrintSensorTest::sendResult(const sp<IKstSensorTestCallback>& cb, uint32_t type,
                                            IKstEventResult result) {
    // These numbers must match the type values of the constants at the top; a test added there
    // also needs a case here.
    switch (type) {
        case 1: cb->onSelfTestResult(result); break;
        case 2: cb->onCheckerboardTestResult(result); break;
        case 3: cb->onImageQualityTestResult(result); break;
        case 4: cb->onOtpValidationTestResult(result); break;
        default: break;
    }
}

// Checks the request and claims m_type under the lock, then starts the vendor test without it.
// Example: selfTest passes 1 and "Self Test"; when the session is idle and the list holds that
// name, m_type becomes 1 and the result later goes to onSelfTestResult.
void KestoFingerPrintSensorTest::processSensorTest(uint32_t type, const char* vendorName) {
    static const char kName[] = "processSensorTest";
    ext::SensorTest match;
    {
        std::unique_lock<std::recursive_mutex> lock(m_lock);
        if (!m_callback) {
            KLOGE("[%s] error, kst sensor callback is null, fail to run testName=%s", kName, vendorName);
            return;
        }
        // The refusal is reported under the requested test, not the running one. With test 3
        // running, a call to selfTest yields onSelfTestResult(FAIL) and m_type stays 3.
        if (m_type != 0) {
            sendResult(m_callback, type, IKstEventResult::FAIL);
            KLOGE("[%s] error, system is busy running test type=%d, fail to run testName=%s", kName,
                  static_cast<int>(m_type), vendorName);
            return;
        }
        const std::vector<ext::SensorTest> tests = m_tests;
        KLOGD("[%s] test array length=%zu", kName, tests.size());
        bool found = false;
        for (const ext::SensorTest& t : tests) {
            KLOGD("[%s] test name: %s ", kName, t.name.c_str());
            if (t.name == vendorName) {
                match = t;
                found = true;
                break;
            }
        }
        // An unknown name leaves m_type at 0, so another test can still be started. The client
        // gets no result callback in this case.
        if (!found) {
            KLOGE("[%s] error, don't find test case: %s", kName, vendorName);
            return;
        }
        KLOGD("[%s] begin test name=%s", kName, vendorName);
        // Set before the lock is released, so that a second request sees the service as busy and
        // even a very quick result finds the right type.
        m_type = type;
    }
    sp<FingerprintSensorTest> vendor = FingerprintSensorTest::getInstance();
    if (!vendor) return;
    ext::SensorTestInput input;
    input.input = "test";
    vendor->runSensorTest(m_ownCallback, match, input);
}

void KestoFingerPrintSensorTest::onSensorTestResult(IKstEventResult result) {
    static const char kName[] = "onSensorTestResult";
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // The type is saved and cleared before the client is told, so a client that starts its next
    // test from inside the callback is not refused as busy.
    const uint32_t type = m_type;
    m_type = 0;
    if (!m_callback) {
        KLOGE("[%s] error, kst sensor callback is null", kName);
        return;
    }
    sendResult(m_callback, type, result);
    KLOGD("[%s] sensor test type=%d, result=%d", kName, static_cast<int>(type), static_cast<int>(result));
}

// Acts only when the dead object is the callback now registered, so a late notice about a replaced
// client cannot end the new client's session.
void KestoFingerPrintSensorTest::serviceDied(uint64_t, const wp<IBase>& who) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (!same_object(m_callback, who)) return;
        m_callback.clear();
        m_type = 0;
    }
    // Outside the lock: the cancel waits for the HAL worker, which may be
    // delivering a result that needs the lock.
    if (sp<FingerprintSensorTest> vendor = FingerprintSensorTest::getInstance()) vendor->cancelSensorTest();
    KLOGD("[%s] callback died", "serviceDied");
}
