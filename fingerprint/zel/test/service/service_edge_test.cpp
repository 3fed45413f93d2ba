// The service's own rules: code mapping of the forwarding functions, refused
// paths, a dead client, a failed open, and no secret in any log line.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include <android/log.h>

#include "KestoFingerPrint.h"
#include "platform/log_capture.h"
#include "platform/qseecom_fake.h"
#include "service_fixture.h"

namespace zel_test {
namespace {

namespace kst = ::com::kestrova::hardware::biometric::fingerprint::V1_0;
using Texts = std::vector<std::string>;

// Compares the whole text of a record; checks that need only the start of a line use rfind at
// position 0 instead.
bool logged(const std::vector<platform::LogRecord>& logs, const std::string& text) {
    return std::any_of(logs.begin(), logs.end(), [&](const platform::LogRecord& l) { return l.text == text; });
}

TEST(ServiceObject, SetNotifyBeforeAnOpenKeepsNoCallback) {
    ::android::hardware::testing::resetRuntime();
    sp<zel_hidl> service = new zel_hidl();
    auto recorder = std::make_shared<Recorder>();
    sp<Client> client = new Client(recorder);
    // Without an open device the returned id is 0, and the client is not kept: the error sent
    // below only produces a log line.
    EXPECT_EQ(static_cast<uint64_t>(service->setNotify(client)), 0u);
    platform::log_capture_start();
    zel_hidl::on_error(service.get(), 5);
    const auto logs = platform::log_capture_stop();
    EXPECT_TRUE(logged(logs, "Callback not yet registered"));
    EXPECT_TRUE(recorder->events().empty());
}

// One row of the forwarding table: a call made directly on the service object, the one event the
// client must then record, and the debug line that goes with it.
struct Forward {
    const char* name;
    std::function<void(zel_hidl*)> call;
    const char* event;
    const char* log;  // debug line, or "" for none
};

TEST_F(ServiceTest, ForwardingMapsTheCodes) {
    start_client();
    const sp<fp::IBiometricsFingerprint> stub = fp::IBiometricsFingerprint::tryGetService("default", true);
    // The static callbacks take the service object itself, so the stub is cast back to the
    // implementing class. The calls then run on this thread, with no worker involved.
    auto* s = static_cast<zel_hidl*>(stub.get());
    const uint8_t token[3] = {1, 2, 3};
    // Vendor codes start at 1000 and are split in two: acquired 1003 becomes code 6 with vendor 3,
    // and error 1003 becomes 8 with vendor 3. Acquired 2000 is passed on unsplit and without its
    // debug line. The acquired line prints the mapped code, but the error line prints the raw one,
    // so error 1003 is logged as 1003.
    const std::vector<Forward> cases = {
            {"acquired 1003", [](zel_hidl* h) { zel_hidl::on_acquired(h, 1003); }, "onAcquired 6 3",
             "onAcquired(code=6, vendor=3)"},
            {"acquired 2000", [](zel_hidl* h) { zel_hidl::on_acquired(h, 2000); }, "onAcquired 2000 0", ""},
            {"acquired 5", [](zel_hidl* h) { zel_hidl::on_acquired(h, 5); }, "onAcquired 5 0",
             "onAcquired(code=5, vendor=0)"},
            {"error 5", [](zel_hidl* h) { zel_hidl::on_error(h, 5); }, "onError 5 0", "onError(error=5, vendor=0)"},
            {"error 1000", [](zel_hidl* h) { zel_hidl::on_error(h, 1000); }, "onError 8 0",
             "onError(error=1000, vendor=0)"},
            {"error 1003", [](zel_hidl* h) { zel_hidl::on_error(h, 1003); }, "onError 8 3",
             "onError(error=1003, vendor=3)"},
            {"authenticated", [&](zel_hidl* h) { zel_hidl::on_authenticated(h, 7, 0, token, 3); }, "auth 7 0 3",
             "onAuthenticated(fid=7, gid=0)"},
            {"failed attempt", [](zel_hidl* h) { zel_hidl::on_authenticated(h, 0, 0, nullptr, 0); }, "auth 0 0 0",
             "onAuthenticated(fid=0, gid=0)"},
            {"removed", [](zel_hidl* h) { zel_hidl::on_removed(h, 4, 1, 2); }, "removed 4 1 2",
             "onRemoved(fid=4, gid=1, rem=2)"},
            {"enumerate", [](zel_hidl* h) { zel_hidl::on_enumerate(h, 4, 1, 0); }, "enumerate 4 1 0",
             "onEnumerate(fid=4, gid=1, rem=0)"},
            {"enroll", [](zel_hidl* h) { zel_hidl::on_enroll_result(h, 0, 1, 3); }, "enroll 0 1 3",
             "onEnrollResult(fid=0, gid=1, rem=3)"},
    };
    for (const Forward& c : cases) {
        // Clearing first lets the comparison below demand exactly one event, so a doubled callback
        // fails as well as a wrong one.
        m_rec.clear();
        platform::log_capture_start();
        c.call(s);
        const auto logs = platform::log_capture_stop();
        EXPECT_EQ(m_rec.texts(), Texts{c.event}) << c.name;
        EXPECT_EQ(m_client->last_device(), s->device_id()) << c.name;
        if (*c.log) {
            EXPECT_TRUE(logged(logs, c.log)) << c.name;
        } else {
            // A row without a log text forbids only lines that begin with onAcquired; other lines
            // may appear.
            EXPECT_TRUE(logs.empty() || std::none_of(logs.begin(), logs.end(), [](const platform::LogRecord& l) {
                            return l.text.rfind("onAcquired", 0) == 0;
                        }))
                    << c.name;
        }
    }
    const std::vector<Event> last = m_rec.events();
    ASSERT_EQ(last.size(), 1u);
}

TEST_F(ServiceTest, RefusedStorePaths) {
    ASSERT_TRUE(m_fp);
    m_fp->setNotify(m_client);
    struct PathCase {
        std::string path;
        const char* log;
    };
    const std::string unwritable = m_world->rooted("/ro");
    // Mode 0500 lets the owner list and enter the directory but not write to it.
    ASSERT_EQ(mkdir(unwritable.c_str(), 0500), 0);
    // Lengths 0 and 4096 are refused for their length and logged. A null log text means the path
    // has a good length and is refused for another reason, so the length line must be missing.
    std::vector<PathCase> cases = {{"", "Bad path length: 0"},
                                   {std::string(4096, 'p'), "Bad path length: 4096"},
                                   {m_world->rooted("/missing"), nullptr}};
    if (geteuid() != 0) cases.push_back({unwritable, nullptr});  // root writes anywhere
    for (const PathCase& c : cases) {
        platform::log_capture_start();
        // Each refusal gives the same status, so only the log line tells a bad length from an
        // unusable directory.
        EXPECT_EQ(static_cast<fp::RequestStatus>(m_fp->setActiveGroup(1, c.path)), fp::RequestStatus::SYS_EINVAL)
                << c.path.size();
        const auto logs = platform::log_capture_stop();
        if (c.log) EXPECT_TRUE(logged(logs, c.log)) << c.log;
        else EXPECT_FALSE(std::any_of(logs.begin(), logs.end(), [](const platform::LogRecord& l) {
                return l.text.rfind("Bad path length", 0) == 0;
            }));
    }
    // Nothing became the active group: requests for group 1 are refused.
    EXPECT_EQ(static_cast<fp::RequestStatus>(m_fp->authenticate(1, 1)), fp::RequestStatus::SYS_EINVAL);
    EXPECT_EQ(static_cast<fp::RequestStatus>(m_fp->remove(1, 0)), fp::RequestStatus::SYS_EINVAL);
}

TEST_F(ServiceTest, ShortTokenAndOtherGroupAreRefused) {
    start_client(2);
    // The token is built from a fresh preEnroll challenge, so what is wrong with the enrol request
    // is group 3 while group 2 is active.
    const hidl_array<uint8_t, 69> token = token_for(m_fp->preEnroll());
    EXPECT_EQ(static_cast<fp::RequestStatus>(m_fp->enroll(token, 3, 60)), fp::RequestStatus::SYS_EINVAL);
    // Ending the enrolment still succeeds after the enrol request itself was refused.
    EXPECT_EQ(static_cast<fp::RequestStatus>(m_fp->postEnroll()), fp::RequestStatus::SYS_OK);
    EXPECT_EQ(static_cast<fp::RequestStatus>(m_fp->remove(3, 0)), fp::RequestStatus::SYS_EINVAL);
    EXPECT_EQ(static_cast<fp::RequestStatus>(m_fp->setActiveGroup(2, "/not/used/for/the/same/group")),
              fp::RequestStatus::SYS_EINVAL);  // not writable: refused before the group rule
}

TEST_F(ServiceTest, DeadClientGivesFailureLinesAndTheWorkGoesOn) {
    start_client();
    // Capture starts before the client dies, so the first failed callback is caught too.
    platform::log_capture_start();
    ::android::hardware::testing::killObject(m_client);
    // The enrolment's last exchange with the application (reading the new
    // database id) waits until a new client is registered, so its last
    // result reaches that client; the enumeration's list comes late, so its
    // callback arrives well after the enrolment's.
    auto last_step = std::make_shared<Gate>();
    m_world->on_command(11, 11, [last_step] { last_step->arrive_and_wait(); });
    m_world->on_command(11, 8, [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
    const hidl_array<uint8_t, 69> token = token_for(m_fp->preEnroll());
    ASSERT_EQ(static_cast<fp::RequestStatus>(m_fp->enroll(token, 0, 60)), fp::RequestStatus::SYS_OK);
    // Once the worker stands at the gate, its earlier callbacks have already failed against the
    // dead client, so the capture can end with those lines in it.
    last_step->wait_arrived();
    // Removes the hook so that later exchanges of this kind do not stop at the gate; the worker
    // already inside stays there until open().
    m_world->on_command(11, 11, nullptr);
    const auto logs = platform::log_capture_stop();
    EXPECT_TRUE(logged(logs, "failed to invoke fingerprint onEnrollResult callback"));
    EXPECT_TRUE(logged(logs, "failed to invoke fingerprint onAcquired callback"));

    auto recorder = std::make_shared<Recorder>();
    sp<Client> fresh = new Client(recorder);
    m_fp->setNotify(fresh);
    // The gate opens only after setNotify; the other way round, the last result could still go to
    // the dead client.
    last_step->open();
    recorder->wait_kind("enroll");
    // The first event the new client gets is the final enrolment result, and its first value is
    // the id of the new finger.
    const int64_t fid = recorder->events()[0].a;
    EXPECT_NE(fid, 0);
    // The new client sees the finger; the last callback of the enumeration
    // is the one with none remaining.
    m_fp->enumerate();
    recorder->wait_for([](const std::vector<Event>& ev) {
        return !ev.empty() && ev.back().kind == "enumerate" && ev.back().c == 0;
    });
    const std::string id = std::to_string(fid);
    // The list is compared whole: none of the results meant for the dead client may be delivered
    // late to the new one.
    EXPECT_EQ(recorder->texts(), (Texts{"enroll " + id + " 0 0", "enumerate " + id + " 0 0"}));
}

// Neither the auth-token key nor a token reaches a log line, raw or in hex.
TEST_F(ServiceTest, LogsHoldNoTokenOrKey) {
    // Capture starts before the client is set up, so the lines of that phase are searched as well.
    platform::log_capture_start();
    start_client();
    const hidl_array<uint8_t, 69> enrol = token_for(m_fp->preEnroll());
    m_fp->enroll(enrol, 0, 60);
    // Waits for the enrol result with none remaining, so the whole enrolment is in the log before
    // authentication begins.
    m_rec.wait_for([](const std::vector<Event>& ev) {
        return !ev.empty() && ev.back().kind == "enroll" && ev.back().c == 0;
    });
    // The enrolment events are dropped so that the last event below belongs to the authentication.
    m_rec.clear();
    m_fp->authenticate(0x5A5A5A5A12345678ull, 0);
    wait_last("auth");
    const Bytes auth = m_rec.events().back().token;
    m_fp->cancel();
    const auto logs = platform::log_capture_stop();
    // The search below reads the MAC part at a fixed offset, so a shorter token must stop the test
    // here.
    ASSERT_EQ(auth.size(), 69u);
    const Bytes enrol_bytes(enrol.data(), enrol.data() + 69);
    auto hex = [](const uint8_t* p, size_t n, bool upper) {
        std::string s;
        // Room for two hex digits and the terminator.
        char b[3];
        for (size_t i = 0; i < n; ++i) {
            snprintf(b, sizeof b, upper ? "%02X" : "%02x", p[i]);
            s += b;
        }
        return s;
    };
    std::vector<std::string> secrets;
    const Bytes k = key();
    for (const Bytes& v : {k, auth, enrol_bytes}) {
        // The MAC part of a token, the start of the key.
        const uint8_t* p = v.size() == 69 ? v.data() + ZEL_HAT_HMAC_OFFSET : v.data();
        // Eight bytes are enough: a line holding the full value also holds these, and a match by
        // chance is very unlikely.
        secrets.push_back(hex(p, 8, false));
        secrets.push_back(hex(p, 8, true));
        // The explicit length keeps zero bytes inside the raw string; without it the text would
        // end at the first one.
        secrets.push_back(std::string(reinterpret_cast<const char*>(p), 8));
    }
    for (const auto& l : logs)
        for (const std::string& s : secrets) EXPECT_EQ(l.text.find(s), std::string::npos) << l.text;
    // Operation ids and challenges only at debug level.
    const std::string op = std::to_string(0x5A5A5A5A12345678ull);
    // The challenge is read from the simulated application, since the test itself only passed it
    // on inside the token.
    const std::string challenge = std::to_string(with_ta([](zel_sim::SimZelTa& ta) { return ta.enrol_challenge; }));
    int seen = 0;
    for (const auto& l : logs)
        if (l.text.find(op) != std::string::npos || l.text.find(challenge) != std::string::npos) {
            ++seen;
            EXPECT_EQ(l.priority, ANDROID_LOG_DEBUG) << l.text;
        }
    // At least two lines must carry one of the numbers, or the level check above could pass
    // without having looked at anything.
    EXPECT_GE(seen, 2);
}

// Binder calls from several client threads while the worker reports: the
// client is swapped, authentications start and are cancelled. Every cancel
// reaches one of the clients as error 5, every callback carries the device
// id, and every token that arrives verifies.
TEST_F(ServiceTest, ClientsSwappedWhileTheWorkerReports) {
    start_client();
    with_ta([](zel_sim::SimZelTa& ta) { ta.add_template(0); });
    const sp<fp::IBiometricsFingerprint> stub = fp::IBiometricsFingerprint::tryGetService("default", true);
    // The device id that clients receive is the address of the service object, so it can be worked
    // out here and compared in each round.
    const uint64_t device = reinterpret_cast<uintptr_t>(stub.get());
    auto other_recorder = std::make_shared<Recorder>();
    Recorder& other_rec = *other_recorder;
    sp<Client> other = new Client(other_recorder);
    constexpr int kRounds = 40;
    std::atomic<int> bad_device{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        // The operation ids run from 1000 to 1039; the token check at the end relies on that lower
        // bound.
        for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(m_fp->authenticate(1000 + i, 0).isOk());
    });
    threads.emplace_back([&] {
        // A cancel may arrive when no authentication is running; it must still be reported, which
        // is why the total below is exact.
        for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(m_fp->cancel().isOk());
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            // Even rounds register the other client and odd rounds the fixture's own.
            const uint64_t id = m_fp->setNotify(i % 2 ? m_client : other);
            if (id != device) ++bad_device;
            // An id of 0 means the client has had no callback yet, which is no error.
            if (m_client->last_device() != 0 && m_client->last_device() != device) ++bad_device;
            if (other->last_device() != 0 && other->last_device() != device) ++bad_device;
        }
    });
    for (auto& t : threads) t.join();
    // Fixes which client gets the final cancel, so that the last event can be checked on m_rec.
    m_fp->setNotify(m_client);
    m_fp->cancel();  // the last word: nothing runs after it
    EXPECT_EQ(bad_device.load(), 0);
    // Timing decides which client gets each error, so only the sum is fixed: 40 cancels from the
    // thread and one from the line above make 41.
    EXPECT_EQ(m_rec.count_text("onError 5 0") + other_rec.count_text("onError 5 0"), kRounds + 1);
    const Bytes k = key();
    for (const Recorder* r : {&m_rec, &other_rec})
        for (const Event& e : r->events()) {
            EXPECT_TRUE(e.kind == "onError" || e.kind == "onAcquired" || e.kind == "auth") << e.text();
            if (e.kind == "onError") {
                EXPECT_EQ(e.a, 5) << e.text();
            }
            if (e.kind == "auth") {
                EXPECT_EQ(e.token.size(), 69u);
                EXPECT_TRUE(token_verifies(k, e.token));
                // Each token must carry one of the operation ids used here as its challenge, so
                // the value cannot be below 1000.
                EXPECT_GE(token_challenge(e.token), 1000u);
            }
        }
    EXPECT_EQ(m_rec.events().back().text(), "onError 5 0");
}

// Makes the start of the trusted application fail through the fixture's prepare() hook, so the
// test body sees what the service leaves behind when it cannot open the device.
class FailedOpen : public ServiceTest {
    void prepare() override { platform::qsee_fail(platform::QseeCall::StartApp, -1, 1); }
};

TEST_F(FailedOpen, PropertyFailNothingRegisteredMainJoined) {
    EXPECT_EQ(property("vendor.hw.fingerprint.status"), "fail");
    EXPECT_FALSE(m_fp);
    // The vendor interface is looked up separately, because neither of the two may be registered
    // after a failed open.
    EXPECT_FALSE(kst::IKestoFingerPrint::tryGetService("default"));
    // The main thread still joins the thread pool after the failure, so the process stays up, and
    // stopping it gives 0.
    EXPECT_EQ(::android::hardware::testing::joinedThreadCount(), 1u);
    EXPECT_EQ(m_run->stop(), 0);
}

}  // namespace
}  // namespace zel_test
