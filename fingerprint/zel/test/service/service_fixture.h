// The service process in a thread on the simulated world, and a client that
// records every callback.
#pragma once

#include <cutils/properties.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "android/hardware/biometrics/fingerprint/2.1/IBiometricsFingerprint.h"
#include "hal_world.h"
#include "zel_hidl.h"

namespace zel_test {

namespace fp = ::android::hardware::biometrics::fingerprint::V2_1;
using ::android::sp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;

// The client owns its recorder: the service may call it until the service
// closes, after the test that made it has ended.
class Client : public fp::IBiometricsFingerprintClientCallback {
public:
    // Takes a share of the recorder, so a late callback still has somewhere to write after the
    // fixture has gone.
    explicit Client(std::shared_ptr<Recorder> rec) : m_rec(std::move(rec)) {}
    // The finger id goes to a, the group to b and the remaining count to c, so "enroll 0 0 1"
    // reads as no id yet, group 0, one step left.
    Return<void> onEnrollResult(uint64_t d, uint32_t f, uint32_t g, uint32_t r) override {
        return note(d, {"enroll", f, g, r, {}});
    }
    Return<void> onAcquired(uint64_t d, int32_t a, int32_t v) override { return note(d, {"onAcquired", a, v, 0, {}}); }
    // The token's size becomes c, which shows in the event's text, and its bytes are kept so that
    // a test can check the signature.
    Return<void> onAuthenticated(uint64_t d, uint32_t f, uint32_t g, const hidl_vec<uint8_t>& t) override {
        return note(d, {"auth", f, g, static_cast<int64_t>(t.size()), Bytes(t.begin(), t.end())});
    }
    Return<void> onError(uint64_t d, int32_t e, int32_t v) override { return note(d, {"onError", e, v, 0, {}}); }
    Return<void> onRemoved(uint64_t d, uint32_t f, uint32_t g, uint32_t r) override {
        return note(d, {"removed", f, g, r, {}});
    }
    Return<void> onEnumerate(uint64_t d, uint32_t f, uint32_t g, uint32_t r) override {
        return note(d, {"enumerate", f, g, r, {}});
    }
    uint64_t last_device() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_device;
    }

private:
    Return<void> note(uint64_t device, Event e) {
        {
            // The device id is stored before the event is added, so a test woken by the recorder
            // already reads the matching last_device(). This lock is dropped first, so it is never
            // held together with the recorder's.
            std::lock_guard<std::mutex> lock(m_lock);
            m_device = device;
        }
        m_rec->add(std::move(e));
        return Void();
    }
    std::shared_ptr<Recorder> m_rec;
    mutable std::mutex m_lock;
    uint64_t m_device = 0;
};

// Runs the service's main in a thread; stop() lets it return.
class ServiceRun {
public:
    ServiceRun() {
        ::android::hardware::testing::resetRuntime();
        // The thread starts in the body and not in an initialiser: m_result is declared after
        // m_thread, and its starting -1 could otherwise overwrite what the thread stored.
        m_thread = std::thread([this] { m_result = zel_fingerprint_service_main(); });
        ::android::hardware::testing::waitForJoinedThreads(1);
    }
    ~ServiceRun() { stop(); }
    // Can be called more than once: after the first join the thread is no longer joinable and the
    // stored result is returned again. The join also makes reading m_result free of a race.
    int stop() {
        if (m_thread.joinable()) {
            ::android::hardware::testing::releaseRpcThreadpool();
            m_thread.join();
            ::android::hardware::testing::resetRuntime();
        }
        return m_result;
    }

private:
    std::thread m_thread;
    int m_result = -1;
};

inline std::string property(const char* key) {
    char value[PROPERTY_VALUE_MAX] = {};
    property_get(key, value, "");
    return value;
}

class ServiceTest : public ::testing::Test {
protected:
    // The world must stand before prepare() can change it, and both come before the service starts
    // and reads it.
    void SetUp() override {
        m_world = std::make_unique<SimWorld>();
        prepare();
        m_run = std::make_unique<ServiceRun>();
        m_fp = fp::IBiometricsFingerprint::tryGetService();
        m_client = new Client(m_recorder);
    }
    // Undone in reverse: the proxy goes before the service thread is joined, and the world goes
    // last because that thread works on it until it ends.
    void TearDown() override {
        m_fp.clear();
        m_run.reset();
        m_client.clear();
        m_world.reset();
    }
    // Runs before the service starts.
    virtual void prepare() {}

    Bytes key() { return m_world->hmac_key(); }
    template <typename F>
    auto with_ta(F f) {
        return m_world->with_ta(f);
    }
    // setNotify and the store folder as the active group.
    void start_client(uint32_t gid = 0) {
        // A failed ASSERT leaves this helper only; the calling test runs on.
        ASSERT_TRUE(m_fp);
        ASSERT_NE(static_cast<uint64_t>(m_fp->setNotify(m_client)), 0u);
        ASSERT_EQ(static_cast<fp::RequestStatus>(m_fp->setActiveGroup(gid, m_world->store_dir())),
                  fp::RequestStatus::SYS_OK);
    }
    hidl_array<uint8_t, 69> token_for(uint64_t challenge) {
        // Signed for user 77, authenticator 0 and time 5 with the world's own key. The array is
        // filled from a bare pointer, so the signed token must hold at least 69 bytes.
        const Bytes t = sign_token(key(), challenge, 77, 0, 5);
        return hidl_array<uint8_t, 69>(t.data());
    }
    // Waits until the last event is of this kind.
    void wait_last(const std::string& kind) {
        // Looks at the newest event alone. An event of this kind that is already last ends the
        // wait at once, so clear the recorder before the action under test.
        m_rec.wait_for([&](const std::vector<Event>& ev) { return !ev.empty() && ev.back().kind == kind; });
    }

    std::unique_ptr<SimWorld> m_world;
    std::unique_ptr<ServiceRun> m_run;
    sp<fp::IBiometricsFingerprint> m_fp;
    std::shared_ptr<Recorder> m_recorder = std::make_shared<Recorder>();
    // Refers into *m_recorder and so must stay declared after it, since members are initialised in
    // the order of declaration.
    Recorder& m_rec = *m_recorder;
    sp<Client> m_client;
};

}  // namespace zel_test
