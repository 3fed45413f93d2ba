// The main road through the service process: registration, group, a scripted
// enrolment, an authentication whose token verifies, cancel, removal and
// enumeration, and a new process that finds the same fingers.
#include <sys/stat.h>

#include <algorithm>

#include "KestoFingerPrint.h"
#include "fps_checkin_files.h"
#include "platform/kill_runner.h"
#include "platform/log_capture.h"
#include <android/log.h>
#include "service_fixture.h"

namespace zel_test {
namespace {

namespace kst = ::com::kestrova::hardware::biometric::fingerprint::V1_0;

using Texts = std::vector<std::string>;

TEST_F(ServiceTest, StartsAndRegistersBothServices) {
    // The fixture has already started the service and waited for it, so the property and the
    // registrations can be read without a further wait.
    EXPECT_EQ(property("vendor.hw.fingerprint.status"), "ok");
    EXPECT_TRUE(fp::IBiometricsFingerprint::tryGetService("default"));
    EXPECT_TRUE(kst::IKestoFingerPrint::tryGetService("default"));
    EXPECT_TRUE(kst::IKestoFingerPrintSensorTest::tryGetService("default"));
    // The device id is the service object's address, the first argument of
    // every callback.
    const sp<fp::IBiometricsFingerprint> stub = fp::IBiometricsFingerprint::tryGetService("default", true);
    // The id returned through the proxy must equal the address of the implementation, which is why
    // that object is fetched separately instead of using m_fp.
    EXPECT_EQ(static_cast<uint64_t>(m_fp->setNotify(m_client)), reinterpret_cast<uintptr_t>(stub.get()));
}

// The start in its order: the property, then the device maker's services;
// both are registered.
TEST(ServiceStart, LogsTheRegistrationSteps) {
    // The fixture is not used here, because its set-up would start the service before the log
    // capture could begin.
    SimWorld world;
    platform::log_capture_start();
    {
        ServiceRun run;
        EXPECT_EQ(property("vendor.hw.fingerprint.status"), "ok");
        // Stopping inside the block ends the service thread before the log is collected, so no
        // line can arrive late. 0 is the result of a normal end.
        EXPECT_EQ(run.stop(), 0);
    }
    std::vector<std::string> steps;
    // The steps, successes included, are logged at error priority under this tag. Lines of other
    // tags or priorities are passed over.
    for (const auto& l : platform::log_capture_stop())
        if (l.tag == "zel_hidl" && l.priority == ANDROID_LOG_ERROR) steps.push_back(l.text);
    // The whole list is compared, so one more error line under this tag, or a changed order, fails
    // the test as well.
    EXPECT_EQ(steps, (Texts{"Enter Fun registerKestoFingerprintService",
                            "[registerKestoFingerprintService] Success to register KestoFingerprint service",
                            "[registerKestoFingerprintService] success to register KestoFingerprintSensorTest service",
                            "Exit Fun registerKestoFingerprintService"}));
}

TEST_F(ServiceTest, ScriptedEnrolmentThenAuthenticationRemovalAndEnumeration) {
    start_client();
    // No "user.db" yet: the group starts from an empty database.
    EXPECT_EQ(with_ta([](zel_sim::SimZelTa& ta) { return ta.count_requests(11, 7); }), 1);
    with_ta([](zel_sim::SimZelTa& ta) {
        // Two samples are needed but five captures are scripted, because the three poor ones in
        // the middle must not complete the finger.
        ta.enrol_samples = 2;
        ta.enrol_statuses = {6, 8, 9, 7, 0};  // progress, too similar, low quality, low coverage, complete
    });
    // The challenge comes first: the token handed to enroll must be signed over the value the
    // application now holds.
    const uint64_t challenge = m_fp->preEnroll();
    EXPECT_EQ(challenge, with_ta([](zel_sim::SimZelTa& ta) { return ta.enrol_challenge; }));
    ASSERT_EQ(static_cast<fp::RequestStatus>(m_fp->enroll(token_for(challenge), 0, 60)), fp::RequestStatus::SYS_OK);
    // Progress events carry finger id 0, so the first "enroll" with another id marks the end of
    // the enrolment.
    m_rec.wait_for([](const std::vector<Event>& ev) {
        return std::any_of(ev.begin(), ev.end(), [](const Event& e) { return e.kind == "enroll" && e.a != 0; });
    });
    // The id is picked by the code under test, so it is taken from the final event and put into
    // the expected texts.
    const uint32_t fid = static_cast<uint32_t>(m_rec.events().back().a);
    // Read against the script: status 6 gives "enroll 0 0 1" and "onAcquired 0 0"; 8 repeats the
    // count of 1 and reports 6; 9 reports 3; 7 reports 1; and 0 gives the new id with nothing
    // remaining.
    EXPECT_EQ(m_rec.texts(), (Texts{"enroll 0 0 1", "onAcquired 0 0", "enroll 0 0 1", "onAcquired 6 0",
                                    "onAcquired 3 0", "onAcquired 1 0", "enroll " + std::to_string(fid) + " 0 0"}));
    // Calling setNotify again returns the device id, which must be the one the callbacks carried.
    EXPECT_EQ(m_client->last_device(), static_cast<uint64_t>(m_fp->setNotify(m_client)));
    struct stat st;
    ASSERT_EQ(stat(m_world->db_file().c_str(), &st), 0);
    // The mask drops the file type and keeps the permission and special bits: the database must be
    // readable and writable by its owner alone, and its folder open to no one else.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(m_world->store_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_NE(static_cast<uint64_t>(m_fp->getAuthenticatorId()), 0u);

    m_rec.clear();
    // The eight bytes all differ, so a shortened or reordered operation id would show in the
    // token.
    const uint64_t op = 0x1122334455667788ull;
    ASSERT_EQ(static_cast<fp::RequestStatus>(m_fp->authenticate(op, 0)), fp::RequestStatus::SYS_OK);
    wait_last("auth");
    const std::vector<Event> ev = m_rec.events();
    // The last number of the "auth" text is the size of the token, 69 bytes.
    EXPECT_EQ(m_rec.texts(), (Texts{"onAcquired 2000 0", "onAcquired 0 0", "auth " + std::to_string(fid) + " 0 69"}));
    // The signature must hold under the application's key and the challenge must be the operation
    // id, which ties the token to this very authentication.
    EXPECT_TRUE(token_verifies(key(), ev.back().token));
    EXPECT_EQ(token_challenge(ev.back().token), op);

    m_rec.clear();
    EXPECT_EQ(static_cast<fp::RequestStatus>(m_fp->cancel()), fp::RequestStatus::SYS_OK);
    // Read without a wait, so the error must have been recorded by the time cancel returns. It is
    // expected although the authentication has already reported its finger.
    EXPECT_EQ(m_rec.texts(), (Texts{"onError 5 0"}));
    // The authentication must also have left an unlock line in the checkin file; rfind from
    // position 0 tests for the prefix.
    const std::vector<std::string> lines = file_lines(m_world->rooted(FPS_CHECKIN_DATA_FILE));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("FPS_UNLOCK=", 0) == 0; }));

    m_rec.clear();
    EXPECT_EQ(static_cast<fp::RequestStatus>(m_fp->remove(0, fid)), fp::RequestStatus::SYS_OK);
    // The removal has to be reported before enumerate is called, so that the two results stand in
    // a fixed order.
    wait_last("removed");
    EXPECT_EQ(static_cast<fp::RequestStatus>(m_fp->enumerate()), fp::RequestStatus::SYS_OK);
    wait_last("enumerate");
    // With the one finger gone, enumeration still answers with a single event whose id and
    // remaining count are both 0.
    EXPECT_EQ(m_rec.texts(), (Texts{"removed " + std::to_string(fid) + " 0 0", "enumerate 0 0 0"}));
}

// Runs in a child: the service, one client, n enrolments. Returns the ids.
std::vector<uint32_t> enrol_in_child(SimWorld& world, int n) {
    // Declared first and so destroyed last: callbacks may arrive until then, and the client's own
    // share of the recorder covers them.
    ServiceRun run;
    auto recorder = std::make_shared<Recorder>();
    Recorder& rec = *recorder;
    sp<Client> client = new Client(recorder);
    sp<fp::IBiometricsFingerprint> service = fp::IBiometricsFingerprint::tryGetService();
    std::vector<uint32_t> ids;
    // A device id of 0 means that the client was not accepted. The early returns hand back an
    // empty list, which the check in the next process reports as a wrong count.
    if (!service || service->setNotify(client) == 0u) return ids;
    if (static_cast<fp::RequestStatus>(service->setActiveGroup(0, world.store_dir())) != fp::RequestStatus::SYS_OK)
        return ids;
    for (int i = 0; i < n; ++i) {
        // Without this, the final event of the round before would end the wait at once and the
        // same id would be stored twice.
        rec.clear();
        const uint64_t challenge = service->preEnroll();
        Bytes key;
        {
            // The key is copied under the application's lock, since the service thread is running;
            // the signing is done after the lock is released.
            std::lock_guard<std::recursive_mutex> lock(world.ta().mutex());
            key = world.ta().hmac_key;
        }
        const Bytes t = sign_token(key, challenge, 77, 0, 5);
        service->enroll(hidl_array<uint8_t, 69>(t.data()), 0, 60);
        // The final event has a finger id other than 0; progress events have 0 and do not end the
        // wait.
        rec.wait_for([](const std::vector<Event>& ev) {
            return !ev.empty() && ev.back().kind == "enroll" && ev.back().a != 0;
        });
        ids.push_back(static_cast<uint32_t>(rec.events().back().a));
    }
    service.clear();
    return ids;
}

// Returns the reason for a failure, or an empty text when the ids were added to the list. The
// caller turns the reason into the outcome of the check.
std::string enumerate_in_child(SimWorld& world, std::vector<uint32_t>* ids) {
    ServiceRun run;
    auto recorder = std::make_shared<Recorder>();
    Recorder& rec = *recorder;
    sp<Client> client = new Client(recorder);
    sp<fp::IBiometricsFingerprint> service = fp::IBiometricsFingerprint::tryGetService();
    if (!service) return "no service in the new process";
    service->setNotify(client);
    if (static_cast<fp::RequestStatus>(service->setActiveGroup(0, world.store_dir())) != fp::RequestStatus::SYS_OK)
        return "setActiveGroup failed";
    service->enumerate();
    // c is the number still to come, so 0 marks the last event: two fingers count down 1, 0. An
    // empty database answers with one event that also has 0.
    rec.wait_for([](const std::vector<Event>& ev) { return !ev.empty() && ev.back().c == 0; });
    // Id 0 stands for "no finger" in the answer of an empty database and is left out.
    for (const Event& e : rec.events())
        if (e.kind == "enumerate" && e.a != 0) ids->push_back(static_cast<uint32_t>(e.a));
    return "";
}

TEST(ServiceRestart, NewProcessEnumeratesTheSameFingers) {
    std::string enrolled_path;
    platform::KillScenario s;
    // The outcome expected below is "exit 0", so the first process must run to its normal end and
    // not be stopped at a point.
    s.point = "no_such_point";
    s.run = [] {
        // false makes the world use the root folder named in the environment and leave it in place
        // afterwards, so the second process finds the database of the first.
        SimWorld world(false);
        const std::vector<uint32_t> ids = enrol_in_child(world, 2);
        std::string text;
        for (uint32_t id : ids) text += std::to_string(id) + "\n";
        // The two runs share no memory, so the ids travel in a file under the common root, one to
        // a line.
        write_text(world.rooted("/enrolled"), text);
    };
    s.check = []() -> std::string {
        SimWorld world(false);
        const std::vector<std::string> want = file_lines(world.rooted("/enrolled"));
        // Catches a first process that gave up early, which would otherwise look like a fault of
        // the enumeration.
        if (want.size() != 2) return "the first process enrolled " + std::to_string(want.size()) + " fingers";
        std::vector<uint32_t> got;
        const std::string failure = enumerate_in_child(world, &got);
        if (!failure.empty()) return failure;
        std::vector<std::string> got_text;
        for (uint32_t id : got) got_text.push_back(std::to_string(id));
        // The order of enumeration is not part of the test. Both lists are sorted as text, which
        // need not be numeric order but is the same rule on both sides.
        std::sort(got_text.begin(), got_text.end());
        std::vector<std::string> sorted = want;
        std::sort(sorted.begin(), sorted.end());
        if (got_text != sorted) return "enumerated other fingers";
        return "";
    };
    const platform::KillOutcome out = platform::run_kill_scenario(s);
    EXPECT_EQ(out.first_child, "exit 0");
    EXPECT_EQ(out.check_failure, "");
}

}  // namespace
}  // namespace zel_test
