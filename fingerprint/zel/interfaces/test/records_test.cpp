// Records cross the proxies whole, in both directions, and a client callback
// held by a service reports its death.
#include <gtest/gtest.h>

#include <vector>

#include "com/kestrova/hardware/biometric/fingerprint/1.0/IKestoFingerPrint.h"
#include "com/zelwerk/extension/1.0/IFingerprintEngineering.h"
#include "hidl_pool_fixture.h"

namespace {

using ::android::sp;
using ::android::wp;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBase;
using ::android::hardware::Return;
using ::android::hardware::Void;
namespace ext = ::com::zelwerk::extension::V1_0;
namespace kst = ::com::kestrova::hardware::biometric::fingerprint::V1_0;

// Keeps every record by value, so the test can inspect it after the call that delivered it has
// returned.
class Client : public ext::IImageCaptureCallback {
public:
    Return<void> onImageCaptured(const ext::ImageCaptureData& d) override {
        received.push_back(d);
        return Void();
    }
    std::vector<ext::ImageCaptureData> received;
};

// Holds the capture callback, sends it one capture and watches its death.
class Engineering : public ext::IFingerprintEngineering, public hidl_death_recipient {
public:
    // Results go back through the callback argument rather than the return value, which carries
    // only the transport status. 300 and 200 differ so that swapped fields would show.
    Return<void> getSensorSize(getSensorSize_cb cb) override {
        cb(ext::SensorSize{300, 200});
        return Void();
    }
    Return<void> startImageSubscription(const sp<ext::IImageCaptureCallback>&) override { return Void(); }
    Return<void> stopImageSubscription() override { return Void(); }
    Return<void> startImageInjection(const sp<ext::IImageInjectionCallback>&) override { return Void(); }
    Return<void> stopImageInjection() override { return Void(); }
    // Calls the client back before returning, so the caller can check the delivered record as soon
    // as startCapture comes back, without waiting.
    Return<void> startCapture(const sp<ext::IImageCaptureCallback>& cb, uint32_t mode) override {
        capture = cb;
        // The cookie 0 is handed back to serviceDied, which checks it together with the identity
        // of the dead object.
        cb->linkToDeath(this, 0);
        // The fields are filled by position. Negative values sit in signed fields and the two
        // images have lengths 3 and 1, so a lost sign, a swapped image or a cut vector fails a
        // later check.
        ext::ImageCaptureData d{mode, -1, 2, 3, 4, 5, 6, -7, 8, 9, hidl_vec<uint8_t>{1, 2, 3}, hidl_vec<uint8_t>{4}};
        sent = cb->onImageCaptured(d).isOk();
        return Void();
    }
    Return<void> cancelCapture() override { return Void(); }
    Return<void> setEnrollToken(const hidl_vec<uint8_t>& t) override {
        token = t;
        return Void();
    }
    Return<void> getEnrollChallenge(getEnrollChallenge_cb cb) override {
        cb(0x1122334455667788ull);
        return Void();
    }
    Return<void> getBuildInfo(getBuildInfo_cb cb) override {
        cb("\"manifest_tag\":\"x\"");
        return Void();
    }
    // Compares addresses only, without promoting the weak pointer. The flag becomes true only if
    // the dead object is the stored callback and the cookie is the linked one.
    void serviceDied(uint64_t cookie, const wp<IBase>& who) override {
        died = who.unsafe_get() == capture.get() && cookie == 0;
    }
    sp<ext::IImageCaptureCallback> capture;
    hidl_vec<uint8_t> token;
    bool sent = false;
    bool died = false;
};

using ExtensionRecords = vyn_test::PoolFixture;

// Calls go through p, the interface obtained from the registry, while served points straight at
// the implementation, so state can be compared on both sides of the transport.
TEST_F(ExtensionRecords, CaptureDataReachesTheClientAndItsDeathTheService) {
    auto served = sp<Engineering>::make();
    ASSERT_EQ(::android::OK, served->registerAsService());
    sp<ext::IFingerprintEngineering> p = ext::IFingerprintEngineering::getService();
    ASSERT_TRUE(p);
    ext::SensorSize size{};
    // The lambda writes to a local by reference, which works because the callback runs before
    // getSensorSize returns.
    p->getSensorSize([&](const ext::SensorSize& s) { size = s; });
    EXPECT_EQ(300u, size.width);
    EXPECT_EQ(200u, size.height);
    uint64_t challenge = 0;
    p->getEnrollChallenge([&](uint64_t c) { challenge = c; });
    EXPECT_EQ(0x1122334455667788ull, challenge);
    hidl_string info;
    p->getBuildInfo([&](const hidl_string& s) { info = s; });
    EXPECT_EQ("\"manifest_tag\":\"x\"", info.str());
    std::vector<uint8_t> token(69, 0xAB);
    p->setEnrollToken(token);
    EXPECT_EQ(hidl_vec<uint8_t>(token), served->token);

    auto client = sp<Client>::make();
    ASSERT_TRUE(p->startCapture(client, 7).isOk());
    EXPECT_TRUE(served->sent);
    // Asserted rather than expected, because the next line indexes the first element.
    ASSERT_EQ(1u, client->received.size());
    const ext::ImageCaptureData& d = client->received[0];
    // The 7 has crossed twice: to the service as the mode argument, and back to the client as a
    // field of the record.
    EXPECT_EQ(7u, d.mode);
    EXPECT_EQ(-1, d.captureStatus);
    EXPECT_EQ(-7, d.remaining);
    EXPECT_EQ(9u, d.statistic2);
    EXPECT_EQ((hidl_vec<uint8_t>{1, 2, 3}), d.rawImage);
    EXPECT_EQ((hidl_vec<uint8_t>{4}), d.enhancedImage);

    ::android::hardware::testing::killObject(client);
    // Checked with no wait, so the death notice must have been delivered by the time killObject
    // returns.
    EXPECT_TRUE(served->died);
    ext::ImageCaptureData again{};
    // The service still holds the callback after the death; a call on it must come back as a
    // failed Return.
    EXPECT_FALSE(served->capture->onImageCaptured(again).isOk());
}

// Answers with fixed values; the last event type is the only thing it remembers.
class Kesto : public kst::IKestoFingerPrint {
public:
    Return<void> sendFodEvent(kst::IKstFodEventType type, const hidl_vec<uint8_t>&, sendFodEvent_cb cb) override {
        lastType = type;
        cb(kst::IKstFodEventResult::SUCCESS, {});
        return Void();
    }
    Return<void> getHardwareInfo(getHardwareInfo_cb cb) override {
        cb(kst::FingerHardWareInfo{"ic", "ta", "tac"});
        return Void();
    }
    Return<void> getCheckinVersion(getCheckinVersion_cb cb) override {
        cb("2");
        return Void();
    }
    Return<void> getUnlockPerformanceData(getUnlockPerformanceData_cb cb) override {
        // The trailing empty string checks that an empty element still counts: three go in and
        // three must arrive.
        cb(hidl_vec<hidl_string>{"a", "b", ""});
        return Void();
    }
    kst::IKstFodEventType lastType{};
};

using KestoRecords = vyn_test::PoolFixture;

TEST_F(KestoRecords, ResultsArriveThroughTheCallbacks) {
    auto served = sp<Kesto>::make();
    ASSERT_EQ(::android::OK, served->registerAsService());
    sp<kst::IKestoFingerPrint> p = kst::IKestoFingerPrint::getService();
    ASSERT_TRUE(p);
    // The starting values -1 and 9 differ from the expected 0 and 0, so the checks fail if the
    // callback never runs.
    int32_t result = -1;
    size_t bytes = 9;
    p->sendFodEvent(kst::IKstFodEventType::FINGER_DOWN, hidl_vec<uint8_t>{1},
                    [&](kst::IKstFodEventResult r, const hidl_vec<uint8_t>& v) {
                        result = int32_t(r);
                        bytes = v.size();
                    });
    // Compares with the bare number, so a renumbered FINGER_DOWN fails here even if both sides
    // agree on the name.
    EXPECT_EQ(3, int32_t(served->lastType));
    EXPECT_EQ(0, result);
    EXPECT_EQ(0u, bytes);
    kst::FingerHardWareInfo hw;
    p->getHardwareInfo([&](const kst::FingerHardWareInfo& i) { hw = i; });
    EXPECT_EQ("ic", hw.ic_ver.str());
    EXPECT_EQ("ta", hw.ta_ver.str());
    EXPECT_EQ("tac", hw.tac_ver.str());
    std::vector<std::string> lines;
    p->getUnlockPerformanceData([&](const hidl_vec<hidl_string>& v) {
        for (const auto& s : v) lines.push_back(s);
    });
    EXPECT_EQ((std::vector<std::string>{"a", "b", ""}), lines);
}

}  // namespace
