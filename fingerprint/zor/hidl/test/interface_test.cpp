// The vendor package over the in-process runtime: descriptors, lookup and
// registration, the two-way calls with their result callback, and the oneway
// callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "hidl_pool_fixture.h"
#include "vendor/orvaliszor/hardware/fingerprint/4.0/IBiometricsFingerprintZor.h"

namespace {

using ::android::sp;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using namespace ::vendor::orvaliszor::hardware::fingerprint::V4_0;

// Exercises the vendor interfaces end to end with two fakes: a service that stores what it
// receives and gives easily checked answers, and a recorder that keeps callback events. The call
// tests register the service as "default", look it up to get a proxy, and compare the proxy's
// results with what the fake stored. Events may arrive on another thread, so the recorder guards
// its list with a mutex and signals a condition variable.
struct Recorder : public IBiometricsFingerprintZorCallback {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::vector<int32_t>> calls;  // event, value1, value2, bytes..., length
    Return<void> ipc_callback(int32_t event, int32_t value1, int32_t value2, const hidl_vec<uint8_t>& data,
                              int32_t length) override {
        // Flattens the event so a test can compare it whole: event 2000, values 1 and 255, bytes 7
        // and 8 and length 2 give {2000, 1, 255, 7, 8, 2}.
        std::vector<int32_t> c = {event, value1, value2};
        for (uint8_t b : data) c.push_back(b);
        c.push_back(length);
        std::lock_guard<std::mutex> lock(m);
        calls.push_back(c);
        cv.notify_all();
        return Void();
    }
};

struct Service : public IBiometricsFingerprintZor {
    int32_t last_cmd = 0;
    std::vector<uint8_t> last_data;
    sp<IBiometricsFingerprintZorCallback> callback;
    Return<void> extra_api(int32_t cmd, const hidl_vec<uint8_t>& data, extra_api_cb cb) override {
        last_cmd = cmd;
        last_data.assign(data.begin(), data.end());
        std::vector<uint8_t> reply(data.begin(), data.end());
        // Reversing makes the reply differ from the request: {1, 2, 3} must come back as {3, 2,
        // 1}, so a mere echo fails the test.
        std::reverse(reply.begin(), reply.end());
        cb(hidl_vec<uint8_t>(reply));
        return Void();
    }
    Return<int32_t> setNotifyInline(const sp<IBiometricsFingerprintZorCallback>& c) override {
        callback = c;
        // A null callback is stored as well, replacing the previous one, and answers -1.
        return c ? 0 : -1;
    }
    Return<int32_t> inlineCancel() override { return 42; }
};

class ZorInterface : public vyn_test::PoolFixture {};

TEST_F(ZorInterface, Descriptors) {
    EXPECT_STREQ(IBiometricsFingerprintZor::descriptor,
                 "vendor.orvaliszor.hardware.fingerprint@4.0::IBiometricsFingerprintZor");
    EXPECT_STREQ(IBiometricsFingerprintZorCallback::descriptor,
                 "vendor.orvaliszor.hardware.fingerprint@4.0::IBiometricsFingerprintZorCallback");
}

TEST_F(ZorInterface, LookupRegistrationAndCalls) {
    EXPECT_EQ(IBiometricsFingerprintZor::tryGetService("default"), nullptr);
    sp<Service> service(new Service);
    ASSERT_EQ(service->registerAsService("default"), 0);
    EXPECT_EQ(IBiometricsFingerprintZor::tryGetService("other"), nullptr);
    sp<IBiometricsFingerprintZor> proxy = IBiometricsFingerprintZor::tryGetService("default");
    ASSERT_NE(proxy, nullptr);
    EXPECT_TRUE(proxy->isRemote());
    // With true as second argument the lookup yields the registered object itself, hence the
    // pointer comparison.
    EXPECT_EQ(IBiometricsFingerprintZor::tryGetService("default", true).get(), service.get());

    std::vector<uint8_t> got;
    const std::vector<uint8_t> data = {1, 2, 3};
    Return<void> r = proxy->extra_api(9, hidl_vec<uint8_t>(data), [&](const hidl_vec<uint8_t>& v) {
        got.assign(v.begin(), v.end());
    });
    EXPECT_TRUE(r.isOk());
    EXPECT_EQ(service->last_cmd, 9);
    EXPECT_EQ(service->last_data, data);
    EXPECT_EQ(got, (std::vector<uint8_t>{3, 2, 1}));
    EXPECT_EQ(static_cast<int32_t>(proxy->inlineCancel()), 42);

    ASSERT_TRUE(::android::hardware::testing::setTransportFailure(proxy, true));
    // Still holds {3, 2, 1} from the earlier call; emptied so that a 0 pushed by the failing
    // call's lambda would show.
    got.clear();
    EXPECT_FALSE(proxy->extra_api(1, hidl_vec<uint8_t>(data), [&](const hidl_vec<uint8_t>&) { got.push_back(0); })
                     .isOk());
    EXPECT_TRUE(got.empty());
    ::android::hardware::testing::setTransportFailure(proxy, false);
}

TEST_F(ZorInterface, CallbackCrossesAsAProxyAndIsOneway) {
    sp<Service> service(new Service);
    ASSERT_EQ(service->registerAsService("default"), 0);
    sp<IBiometricsFingerprintZor> proxy = IBiometricsFingerprintZor::tryGetService("default");
    ASSERT_NE(proxy, nullptr);
    sp<Recorder> recorder(new Recorder);
    EXPECT_EQ(static_cast<int32_t>(proxy->setNotifyInline(recorder)), 0);
    ASSERT_NE(service->callback, nullptr);
    // The service holds a proxy, not the recorder itself, so the event below takes the oneway
    // path.
    EXPECT_TRUE(service->callback->isRemote());
    EXPECT_TRUE(service->callback->ipc_callback(2000, 1, 255, hidl_vec<uint8_t>(std::vector<uint8_t>{7, 8}), 2)
                    .isOk());
    std::unique_lock<std::mutex> lock(recorder->m);
    // The predicate is checked under the lock before sleeping, so an event that has already
    // arrived is not missed.
    recorder->cv.wait(lock, [&] { return !recorder->calls.empty(); });
    EXPECT_EQ(recorder->calls[0], (std::vector<int32_t>{2000, 1, 255, 7, 8, 2}));
    lock.unlock();
    EXPECT_EQ(static_cast<int32_t>(proxy->setNotifyInline(nullptr)), -1);
}

}  // namespace
