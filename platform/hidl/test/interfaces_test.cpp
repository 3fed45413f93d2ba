// Each implementation below overrides every method with `override` and is
// instantiated: the build fails when the header lacks a method, has another
// signature or declares one more. The calls then go through the proxy, so a
// proxy that forwards to the wrong method shows.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "android/hardware/biometrics/fingerprint/2.1/IBiometricsFingerprint.h"
#include "hidl_pool_fixture.h"

namespace {

using ::android::sp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using namespace ::android::hardware::biometrics::fingerprint::V2_1;

// Pins the numbers behind the status names, since a renumbered enum would still compile everywhere
// else.
static_assert(int32_t(RequestStatus::SYS_OK) == 0, "");
static_assert(int32_t(RequestStatus::SYS_EINVAL) == -22, "");
static_assert(int32_t(RequestStatus::SYS_UNKNOWN) == 1, "");
// The aliases must stay exactly int32_t: Client below overrides onAcquired and onError with
// int32_t parameters, which would stop matching if either became an enum.
static_assert(std::is_same<FingerprintAcquiredInfo, int32_t>::value, "");
static_assert(std::is_same<FingerprintError, int32_t>::value, "");

// Turns each callback into one piece of text in log, so a single string comparison checks the
// method reached, its arguments and the order of the calls.
class Client : public IBiometricsFingerprintClientCallback {
public:
    Return<void> onEnrollResult(uint64_t d, uint32_t f, uint32_t g, uint32_t r) override {
        return note("onEnrollResult", d, f, g, r);
    }
    // The trailing 0 fills the fourth slot of note, as this callback has just three arguments.
    Return<void> onAcquired(uint64_t d, int32_t a, int32_t v) override { return note("onAcquired", d, a, v, 0); }
    // Logs the number of bytes in the token, not their content: a vector of 69 elements appears as
    // 69.
    Return<void> onAuthenticated(uint64_t d, uint32_t f, uint32_t g, const hidl_vec<uint8_t>& t) override {
        return note("onAuthenticated", d, f, g, t.size());
    }
    Return<void> onError(uint64_t d, int32_t e, int32_t v) override { return note("onError", d, e, v, 0); }
    Return<void> onRemoved(uint64_t d, uint32_t f, uint32_t g, uint32_t r) override {
        return note("onRemoved", d, f, g, r);
    }
    Return<void> onEnumerate(uint64_t d, uint32_t f, uint32_t g, uint32_t r) override {
        return note("onEnumerate", d, f, g, r);
    }
    std::string log;

private:
    // The last three parameters are int64_t so that unsigned ids and signed vendor codes both fit
    // without changing value.
    Return<void> note(const char* name, uint64_t a, int64_t b, int64_t c, int64_t e) {
        log += std::string(name) + "(" + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) +
               "," + std::to_string(e) + ");";
        return Void();
    }
};

// Records the last call with its arguments and answers with values that mostly differ between
// methods. A proxy that forwards to the wrong method is then caught by the text, by the result or
// by both.
class Service : public IBiometricsFingerprint {
public:
    Return<uint64_t> setNotify(const sp<IBiometricsFingerprintClientCallback>& c) override {
        client = c;
        last = "setNotify";
        return 77;
    }
    Return<uint64_t> preEnroll() override { last = "preEnroll"; return 1234; }
    // Records the first and the last of the 69 bytes, which shows that the array arrives whole and
    // not shortened or shifted.
    Return<RequestStatus> enroll(const hidl_array<uint8_t, 69>& hat, uint32_t gid, uint32_t timeoutSec) override {
        last = "enroll " + std::to_string(hat[0]) + "," + std::to_string(hat[68]) + "," + std::to_string(gid) + "," +
               std::to_string(timeoutSec);
        return RequestStatus::SYS_OK;
    }
    // Differs from the SYS_OK of cancel and enumerate, which have the same signature, so the
    // result alone tells them apart.
    Return<RequestStatus> postEnroll() override { last = "postEnroll"; return RequestStatus::SYS_UNKNOWN; }
    Return<uint64_t> getAuthenticatorId() override { last = "getAuthenticatorId"; return 99; }
    Return<RequestStatus> cancel() override { last = "cancel"; return RequestStatus::SYS_OK; }
    Return<RequestStatus> enumerate() override { last = "enumerate"; return RequestStatus::SYS_OK; }
    Return<RequestStatus> remove(uint32_t gid, uint32_t fid) override {
        last = "remove " + std::to_string(gid) + "," + std::to_string(fid);
        return RequestStatus::SYS_EINVAL;
    }
    Return<RequestStatus> setActiveGroup(uint32_t gid, const hidl_string& path) override {
        last = "setActiveGroup " + std::to_string(gid) + "," + path.str();
        return RequestStatus::SYS_OK;
    }
    Return<RequestStatus> authenticate(uint64_t op, uint32_t gid) override {
        last = "authenticate " + std::to_string(op) + "," + std::to_string(gid);
        return RequestStatus::SYS_OK;
    }
    std::string last;
    // Keeps what setNotify received, so the test can call the client back the way a service would.
    sp<IBiometricsFingerprintClientCallback> client;
};

using Fingerprint21 = vyn_test::PoolFixture;

// Makes one call per method of the service interface and then one per callback, comparing the
// result, the recorded text or both after each step.
TEST_F(Fingerprint21, EveryMethodReachesItsImplementationThroughTheProxy) {
    auto service = sp<Service>::make();
    ASSERT_EQ(::android::OK, service->registerAsService("default"));
    // The calls below go through this pointer, while service stays the implementation itself and
    // is used just to read what arrived.
    sp<IBiometricsFingerprint> fp = IBiometricsFingerprint::getService();
    ASSERT_TRUE(fp);
    auto client = sp<Client>::make();
    EXPECT_EQ(77u, uint64_t(fp->setNotify(client)));
    EXPECT_EQ("setNotify", service->last);
    EXPECT_EQ(1234u, uint64_t(fp->preEnroll()));
    // Zero everywhere but at both ends, so 3 and 200 can appear in the recorded text only if
    // indexes 0 and 68 are carried correctly.
    uint8_t token[69] = {};
    token[0] = 3;
    token[68] = 200;
    EXPECT_EQ(RequestStatus::SYS_OK, RequestStatus(fp->enroll(hidl_array<uint8_t, 69>(token), 5, 60)));
    EXPECT_EQ("enroll 3,200,5,60", service->last);
    EXPECT_EQ(RequestStatus::SYS_UNKNOWN, RequestStatus(fp->postEnroll()));
    EXPECT_EQ(99u, uint64_t(fp->getAuthenticatorId()));
    EXPECT_EQ(RequestStatus::SYS_OK, RequestStatus(fp->cancel()));
    // cancel and enumerate both answer SYS_OK, so the recorded name is what distinguishes them.
    EXPECT_EQ("cancel", service->last);
    EXPECT_EQ(RequestStatus::SYS_OK, RequestStatus(fp->enumerate()));
    EXPECT_EQ("enumerate", service->last);
    EXPECT_EQ(RequestStatus::SYS_EINVAL, RequestStatus(fp->remove(1, 2)));
    EXPECT_EQ("remove 1,2", service->last);
    EXPECT_EQ(RequestStatus::SYS_OK, RequestStatus(fp->setActiveGroup(4, "/data/x")));
    EXPECT_EQ("setActiveGroup 4,/data/x", service->last);
    // 1 shifted left by 40 is 1099511627776, which needs more than 32 bits. An operation id cut to
    // 32 bits would be recorded as 0.
    EXPECT_EQ(RequestStatus::SYS_OK, RequestStatus(fp->authenticate(1ull << 40, 6)));
    EXPECT_EQ("authenticate 1099511627776,6", service->last);

    // The service holds a proxy of the client; each callback reaches its method.
    sp<IBiometricsFingerprintClientCallback> cb = service->client;
    // Without the remote check the callbacks could run directly on Client and would prove nothing
    // about the callback proxy.
    ASSERT_TRUE(cb && cb->isRemote());
    // The arguments differ within this call, so two swapped ones would change the log.
    cb->onEnrollResult(77, 1, 2, 3);
    cb->onAcquired(77, 6, 3);
    cb->onAuthenticated(77, 1, 2, hidl_vec<uint8_t>(69));
    cb->onError(77, 8, 1);
    cb->onRemoved(77, 4, 2, 0);
    cb->onEnumerate(77, 5, 2, 1);
    // The adjacent literals form one string. onAcquired and onError end in the padding 0, and the
    // 69 in onAuthenticated is the size of the token.
    EXPECT_EQ(
        "onEnrollResult(77,1,2,3);onAcquired(77,6,3,0);onAuthenticated(77,1,2,69);onError(77,8,1,0);"
        "onRemoved(77,4,2,0);onEnumerate(77,5,2,1);",
        client->log);
}

}  // namespace
