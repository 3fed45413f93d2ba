// Enrolment, removal, enumeration and the short operations: their tables of
// outcomes, refused input and the open's order rules.
#include <android/log.h>
#include <cutils/properties.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <thread>

#include "fps_checkin_files.h"
#include "hal_fixture.h"
#include "platform/log_capture.h"
#include "platform/qseecom_fake.h"

namespace zel_test {
namespace {

using Texts = std::vector<std::string>;

// Looks for a part of a line, so the expected text may stand within a longer message.
bool logged(const std::vector<platform::LogRecord>& logs, const std::string& part) {
    for (const auto& l : logs)
        if (l.text.find(part) != std::string::npos) return true;
    return false;
}

// One failing enrol step and what the client must hear of it. An empty event list means that the
// task ends without a word.
struct EnrolError {
    const char* name;
    std::int32_t step_result;  // what the enrol step answers
    std::uint32_t module;      // encode the result with this module (0: plain)
    Texts events;
};

class EnrolErrors : public HalTest, public ::testing::WithParamInterface<EnrolError> {};

TEST_P(EnrolErrors, MapToTheClientError) {
    const EnrolError& p = GetParam();
    open_group();
    with_ta([&](zel_sim::SimZelTa& ta) {
        // Command 2 of group 11 is the enrol step. The script and the encoding are set after the
        // group is open, so they do not touch the open's own requests.
        ta.script(11, 2, {p.step_result});
        ta.encode_module = p.module;
    });
    m_rec.clear();
    // The token is signed over the challenge that zel_pre_enroll returns, so that call has to come
    // first.
    const Bytes token = enrol_token(zel_pre_enroll(m_dev));
    ASSERT_EQ(zel_enroll(m_dev, token.data(), 69, 0, 60), 0);
    wait_idle();
    EXPECT_EQ(m_rec.texts(), p.events);
    // One attempt: no enrolment line.
    EXPECT_TRUE(file_lines(m_world->rooted(FPS_CHECKIN_DATA_FILE)).empty());
}

// The encoded cases expect the same error as their plain twins: -29 gives error 1000 both as it is
// and wrapped with module 3. The HAL therefore has to unwrap a result before it maps it. The
// cancelled step is the one case with no event.
INSTANTIATE_TEST_SUITE_P(
        Cases, EnrolErrors,
        ::testing::Values(EnrolError{"AlreadyEnrolled", -29, 0, {"error 1000"}},
                          EnrolError{"TooManyFailed", -28, 0, {"error 2"}},
                          EnrolError{"Parameter", -10, 0, {"error 2"}},
                          EnrolError{"Storage", -22, 0, {"error 4"}},
                          EnrolError{"TimedOut", -12, 0, {"error 3"}},
                          EnrolError{"Cancelled", -7, 0, {}},
                          EnrolError{"Sensor", -13, 0, {"error 1"}},
                          EnrolError{"EncodedAlreadyEnrolled", -29, 3, {"error 1000"}},
                          EnrolError{"EncodedTimedOut", -12, 5, {"error 3"}}),
        [](const ::testing::TestParamInfo<EnrolError>& i) { return std::string(i.param.name); });

// A status where the application must answer 0 is no success: the client
// hears that the enrolment ended, and no finger is added.
TEST_F(HalTest, EnrolmentCommandsAnsweredWithAStatusFail) {
    open_group();
    struct Case {
        const char* name;
        uint32_t group, command;
        std::int32_t result;
        Texts events;
    };
    // The results 1, 6 and 3 are positive, so a test for negative values alone would take them for
    // success. The first two cases fail before a capture and show no progress; the last fails
    // after both steps were reported, and the error stands where the finger's final event would
    // be.
    const std::vector<Case> cases = {
            {"authorise", 3, 3, 1, {"error 1"}},
            {"begin", 11, 1, 6, {"error 1"}},
            {"end", 11, 3, 3, {"enroll 0 0 2", "acquired 0", "enroll 0 0 1", "acquired 0", "error 1"}},
    };
    for (const Case& c : cases) {
        // Nothing clears the scripts between the cases. The last case can get past authorise and
        // begin because the answers scripted for them were used up by the cases before it.
        with_ta([&](zel_sim::SimZelTa& ta) { ta.script(c.group, c.command, {c.result}); });
        m_rec.clear();
        const Bytes token = enrol_token(zel_pre_enroll(m_dev));
        ASSERT_EQ(zel_enroll(m_dev, token.data(), 69, 0, 60), 0);
        wait_idle();
        EXPECT_EQ(m_rec.texts(), c.events) << c.name;
        // The cases share one device, so a finger left behind by one of them would also show up in
        // those that follow.
        EXPECT_TRUE(with_ta([](zel_sim::SimZelTa& ta) { return ta.dbs[0].templates.empty(); })) << c.name;
    }
}

TEST_F(HalTest, EnrolmentStepsAndItsCheckinLine) {
    open_group();
    // The capture answers and the enrol answers are two separate lists. An enrol step needs a good
    // capture, so the failed captures are used up before the first enrol status is asked for.
    with_ta([](zel_sim::SimZelTa& ta) {
        ta.enrol_samples = 3;
        ta.enrol_statuses = {6, 10, 42, 9, 8, 6, 0};
        // Wait time four times over (the capture's own retries), finger lost,
        // low coverage.
        ta.capture_statuses = {1, 1, 1, 1, 3, 7};
    });
    const uint32_t fid = enroll_finger();
    ASSERT_NE(fid, 0u);
    // The three events before the first "enroll" come from the failed captures. "enroll 0 0 2"
    // appears twice because a step can be reported without bringing the count down; the next one
    // that does shows 1.
    EXPECT_EQ(m_rec.texts(),
              (Texts{"acquired 2", "acquired 5", "acquired 1", "enroll 0 0 2", "acquired 0", "acquired 1001",
                     "acquired 3", "enroll 0 0 2", "acquired 1000", "enroll 0 0 1", "acquired 0",
                     "enroll " + std::to_string(fid) + " 0 0"}));
    const Texts lines = file_lines(m_world->rooted(FPS_CHECKIN_DATA_FILE));
    // This is an assertion because the checks below read lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("FPS_ENROLL=", 0), 0u);
    EXPECT_NE(lines[0].find("f_id:" + std::to_string(fid)), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("immobile:1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("bad_img:1"), std::string::npos) << lines[0];
    // The id the HAL gives out must be the one of the application's database for the group, here
    // after a finished enrolment.
    EXPECT_EQ(zel_get_authenticator_id(m_dev), with_ta([](zel_sim::SimZelTa& ta) { return ta.dbs[0].id; }));
}

TEST_F(HalTest, OneAttemptEnrolmentWritesNoLine) {
    open_group();
    // One sample completes the finger in a single attempt. Even a successful enrolment adds no
    // line then, just as the single failed attempts in EnrolErrors add none.
    with_ta([](zel_sim::SimZelTa& ta) { ta.enrol_samples = 1; });
    ASSERT_NE(enroll_finger(), 0u);
    EXPECT_TRUE(file_lines(m_world->rooted(FPS_CHECKIN_DATA_FILE)).empty());
}

// When the store fails, the application already holds the second finger in memory but the file
// does not. The client is told of an error, so the HAL must go back to the file, or that finger
// would live on until the next load.
TEST_F(HalTest, FailedStoreAfterEnrolmentReloadsTheFile) {
    open_group();
    const uint32_t first = enroll_finger();
    ASSERT_NE(first, 0u);
    // The next store fails inside the transfer.
    with_ta([](zel_sim::SimZelTa& ta) { ta.script(4, 14, {-6}); });
    m_rec.clear();
    const Bytes token = enrol_token(zel_pre_enroll(m_dev));
    ASSERT_EQ(zel_enroll(m_dev, token.data(), 69, 0, 60), 0);
    wait_idle();
    // The progress events come first, so the error is looked for at the end of the list.
    EXPECT_EQ(m_rec.texts().back(), "error 1");
    // The TA holds again what the file holds: only the first finger.
    m_rec.clear();
    zel_enumerate(m_dev);
    wait_idle();
    EXPECT_EQ(m_rec.texts(), (Texts{"enumerate " + std::to_string(first) + " 0 0"}));
}

// These tokens have the right size, so zel_enroll queues them and returns 0. The refusal comes
// later, from the task, as error 2.
TEST_F(HalTest, BadTokensAreRefusedByTheApplication) {
    open_group();
    const uint64_t challenge = zel_pre_enroll(m_dev);
    struct Bad {
        const char* name;
        Bytes token;
    };
    Bytes wrong_mac = enrol_token(challenge);
    // Flipping a single bit of the HMAC leaves the rest of the token valid, so the signature is
    // the sole reason for the refusal.
    wrong_mac[ZEL_HAT_HMAC_OFFSET + 3] ^= 0x40;
    // The second token is signed correctly, but over a challenge one below the current one.
    const std::vector<Bad> cases = {{"wrong hmac", wrong_mac}, {"old challenge", enrol_token(challenge - 1)}};
    for (const Bad& b : cases) {
        m_rec.clear();
        ASSERT_EQ(zel_enroll(m_dev, b.token.data(), 69, 0, 60), 0) << b.name;
        wait_idle();
        EXPECT_EQ(m_rec.texts(), (Texts{"error 2"})) << b.name;
    }
    EXPECT_TRUE(with_ta([](zel_sim::SimZelTa& ta) { return ta.dbs[0].templates.empty(); }));
}

// Refusals come back as the return value, -1 for authentication and enrolment and -2 for removal,
// and the client's callbacks stay silent. The first half has no group set, the second asks for a
// group other than the active one.
TEST_F(HalTest, RefusedRequestsQueueNothing) {
    open();
    // A made-up challenge will do, as none of these requests gets as far as having its token
    // checked.
    const Bytes token = enrol_token(1);
    // No group yet, also for the group id that stands for none.
    for (uint32_t gid : {0u, ZEL_NO_GROUP}) {
        EXPECT_EQ(zel_authenticate(m_dev, 1, gid), -1) << gid;
        EXPECT_EQ(zel_enroll(m_dev, token.data(), 69, gid, 60), -1) << gid;
        EXPECT_EQ(zel_remove(m_dev, gid, 0), -2) << gid;
    }
    wait_idle();
    EXPECT_TRUE(m_rec.events().empty());
    ASSERT_EQ(zel_set_active_group(m_dev, 3, m_world->store_dir().c_str()), 0);
    platform::log_capture_start();
    // The size must be exactly 69: one byte less and one byte more are both refused, although the
    // group is right.
    EXPECT_EQ(zel_enroll(m_dev, token.data(), 68, 3, 60), -1);
    EXPECT_EQ(zel_enroll(m_dev, token.data(), 70, 3, 60), -1);
    EXPECT_EQ(zel_enroll(m_dev, token.data(), 69, 4, 60), -1);
    EXPECT_EQ(zel_authenticate(m_dev, 1, 4), -1);
    EXPECT_EQ(zel_remove(m_dev, 4, 0), -2);
    const auto logs = platform::log_capture_stop();
    EXPECT_TRUE(logged(logs, "zel_enroll hat size mismatch 68"));
    EXPECT_TRUE(logged(logs, "zel_remove gid != current_gid, nothing to remove"));
    wait_idle();
    EXPECT_TRUE(m_rec.events().empty());
    // No authorisation (group 3, command 3) and no challenge request (group 3, command 1) reached
    // the application, so the refusals happened inside the HAL.
    EXPECT_EQ(with_ta([](zel_sim::SimZelTa& ta) { return ta.count_requests(3, 3); }), 0);
    EXPECT_EQ(with_ta([](zel_sim::SimZelTa& ta) { return ta.count_requests(3, 1); }), 0);
}

TEST_F(HalTest, ActiveGroupRules) {
    open_group(5);
    const int loads = with_ta([](zel_sim::SimZelTa& ta) { return ta.count_requests(4, 6) + ta.count_requests(11, 10); });
    // The same group touches nothing.
    with_ta([](zel_sim::SimZelTa& ta) { ta.requests.clear(); });
    // The path does not exist, yet the call succeeds: with an unchanged group id the path is not
    // looked at.
    EXPECT_EQ(zel_set_active_group(m_dev, 5, "/nowhere"), 0);
    EXPECT_TRUE(with_ta([](zel_sim::SimZelTa& ta) { return ta.requests.empty(); }));
    EXPECT_GT(loads, 0);
    // Paths whose database name no longer fits: 4087 characters fit, 4088 not.
    struct PathCase {
        size_t length;
        int result;
    };
    // The HAL appends "/user.db", 8 characters: 4087 + 8 + the terminator is 4096, and 4088 would
    // need 4097. The failing lengths come first, because the accepted one moves the HAL to group 6
    // and the checks below expect group 5.
    for (const PathCase& c : {PathCase{4088, -1}, PathCase{5000, -1}, PathCase{4087, 0}}) {
        // The path is made of parts of up to 100 characters, slash included. For 4087 that is 40
        // full parts and one of 87.
        std::string path;
        while (path.size() < c.length) path += "/" + std::string(std::min<size_t>(99, c.length - path.size() - 1), 'p');
        platform::log_capture_start();
        EXPECT_EQ(zel_set_active_group(m_dev, 6, path.c_str()), c.result) << c.length;
        const auto logs = platform::log_capture_stop();
        if (c.result != 0) {
            // The failure must leave both the group id and the database path as they were, so that
            // later stores still go to the old group's file.
            EXPECT_TRUE(logged(logs, std::string("zel_set_active_group failed ") + zel_error_str(-22))) << c.length;
            EXPECT_EQ(m_dev->current_gid, 5u);
            EXPECT_EQ(std::string(m_dev->db_path), m_world->db_file());
        }
    }
    EXPECT_EQ(m_dev->current_gid, 6u);
}

// A switch that fails after the new group's file reached the application
// leaves the old group working on its own database: later stores never
// write another group's templates over its file.
TEST_F(HalTest, FailedGroupSwitchKeepsTheOldGroupsDatabase) {
    const std::string other = m_world->rooted("/data/vendor_de/1/fpdata");
    ASSERT_EQ(system(("mkdir -p -m 0700 '" + other + "'").c_str()), 0);
    open();
    ASSERT_EQ(zel_set_active_group(m_dev, 1, other.c_str()), 0);
    // Each group gets a finger of its own, so a mix-up of the two databases shows as a wrong id.
    const uint32_t theirs = enroll_finger(1);
    ASSERT_EQ(zel_set_active_group(m_dev, 0, m_world->store_dir().c_str()), 0);
    const uint32_t mine = enroll_finger(0);
    ASSERT_TRUE(theirs && mine);
    struct Step {
        const char* name;
        uint32_t group, command;  // the command that fails after the load
    };
    // Both commands come after the other group's file has been loaded, so at the point of failure
    // the application holds the wrong templates and the HAL has to load the old group's again.
    for (const Step& s : {Step{"instance data", 11, 19}, Step{"set gid", 11, 10}}) {
        with_ta([&](zel_sim::SimZelTa& ta) { ta.script(s.group, s.command, {-13}); });
        EXPECT_EQ(zel_set_active_group(m_dev, 1, other.c_str()), -1) << s.name;
        EXPECT_EQ(m_dev->current_gid, 0u) << s.name;
        // The old group still sees and keeps its own fingers.
        m_rec.clear();
        zel_enumerate(m_dev);
        wait_idle();
        EXPECT_EQ(m_rec.texts(), (Texts{"enumerate " + std::to_string(mine) + " 0 0"})) << s.name;
    }
    // A new enrolment makes the HAL store the database. Had the other group's templates stayed
    // loaded, this store would write them over the old group's file.
    const uint32_t added = enroll_finger(0);
    ASSERT_NE(added, 0u);
    // Each group's file holds its own fingers.
    struct Expect {
        std::string file;
        std::set<uint32_t> fids;
    };
    // The files are read from disk and parsed directly, so the check does not depend on what the
    // HAL has loaded at the moment.
    for (const Expect& e : {Expect{m_world->db_file(), {mine, added}}, Expect{other + "/user.db", {theirs}}}) {
        std::ifstream in(e.file, std::ios::binary);
        const Bytes blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        uint32_t group = 0;
        zel_sim::SimZelTa::Db db;
        ASSERT_TRUE(with_ta([&](zel_sim::SimZelTa& ta) { return ta.deserialize(blob, &group, &db); })) << e.file;
        std::set<uint32_t> seen;
        for (const auto& t : db.templates) seen.insert(t.first);
        EXPECT_EQ(seen, e.fids) << e.file;
    }
}

// The short operations log their names at debug level.
TEST_F(HalTest, ShortOperationsLogTheirNames) {
    open_group();
    // The capture starts after the open, so the names have to come from the three calls below.
    platform::log_capture_start();
    zel_post_enroll(m_dev);
    zel_get_authenticator_id(m_dev);
    zel_set_finger_lost_detection(1);
    const auto logs = platform::log_capture_stop();
    for (const char* name : {"zel_post_enroll", "zel_get_authenticator_id", "zel_set_finger_lost_detection"}) {
        // Here the whole text and the priority must match, unlike in logged(), so a longer message
        // that contains the name does not count.
        EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const platform::LogRecord& l) {
            return l.text == name && l.priority == ANDROID_LOG_DEBUG;
        })) << name;
    }
}

// The longest store path the group accepts also stores its database.
TEST_F(HalTest, LongestStorePathStoresItsDatabase) {
    // The path grows by parts of up to 200 characters plus a slash, which stays below the usual
    // limit of 255 for one file name, so the directories can really be made.
    std::string dir = m_world->rooted("/data/long");
    while (dir.size() < 4087) dir += "/" + std::string(std::min<size_t>(200, 4087 - dir.size() - 1), 'd');
    ASSERT_EQ(dir.size(), 4087u);
    ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    open();
    ASSERT_EQ(zel_set_active_group(m_dev, 0, dir.c_str()), 0);
    const uint32_t fid = enroll_finger();
    EXPECT_NE(fid, 0u);
    EXPECT_EQ(m_rec.texts().back(), "enroll " + std::to_string(fid) + " 0 0");
    // The full name is 4087 + 8 = 4095 characters, which with its terminator just fills the 4096
    // bytes Linux allows for a path.
    EXPECT_EQ(access((dir + "/user.db").c_str(), F_OK), 0);
}

TEST_F(HalTest, RemovalCases) {
    open_group();
    const uint32_t a = enroll_finger();
    const uint32_t b = enroll_finger();
    ASSERT_TRUE(a && b);
    struct stat before, after;
    ASSERT_EQ(stat(m_world->db_file().c_str(), &before), 0);
    // A finger the TA no longer knows: reported removed, nothing stored.
    m_rec.clear();
    with_ta([](zel_sim::SimZelTa& ta) { ta.requests.clear(); });
    // 0x7777 is 30583, the id in the expected event. An unknown finger counts as removed, so the
    // client can drop it from its own list.
    ASSERT_EQ(zel_remove(m_dev, 0, 0x7777), 0);
    wait_idle();
    EXPECT_EQ(m_rec.texts(), (Texts{"removed 30583 0 0"}));
    // Command 14 of group 4 is the store: nothing changed, so nothing may be written.
    EXPECT_EQ(with_ta([](zel_sim::SimZelTa& ta) { return ta.count_requests(4, 14); }), 0);
    // One finger: no whole-group line.
    m_rec.clear();
    ASSERT_EQ(zel_remove(m_dev, 0, a), 0);
    wait_idle();
    EXPECT_EQ(m_rec.texts(), (Texts{"removed " + std::to_string(a) + " 0 0"}));
    ASSERT_EQ(stat(m_world->db_file().c_str(), &after), 0);
    // A failing delete reports error 6 and reloads the file into the TA.
    m_rec.clear();
    with_ta([](zel_sim::SimZelTa& ta) {
        ta.requests.clear();
        // Command 9 of group 11 is the delete. Finger id 0 in the request below means the whole
        // group.
        ta.script(11, 9, {-13});
    });
    ASSERT_EQ(zel_remove(m_dev, 0, 0), 0);
    wait_idle();
    EXPECT_EQ(m_rec.texts(), (Texts{"error 6"}));
    EXPECT_GT(with_ta([](zel_sim::SimZelTa& ta) { return ta.count_requests(4, 17); }), 0);
    m_rec.clear();
    // Finger b is still listed: the failed removal has not cost the group the finger that the file
    // holds.
    zel_enumerate(m_dev);
    wait_idle();
    EXPECT_EQ(m_rec.texts(), (Texts{"enumerate " + std::to_string(b) + " 0 0"}));
}

// Replies that lie inside a task end it with the mapped error.
TEST_F(HalTest, LyingRepliesEndTheTask) {
    open_group();
    ASSERT_NE(enroll_finger(), 0u);
    struct Lie {
        const char* name;
        std::function<void(zel_sim::SimZelTa&)> arm;
        std::function<void(zel_hal_context_t*)> start;
        Texts events;
    };
    // Overwrites the count in the reply to the list command (group 11, command 8) with 1000,
    // though a single finger is enrolled.
    auto count_lie = [](zel_sim::SimZelTa& ta) {
        ta.reply_patch = [](uint32_t g, uint32_t c, uint8_t* m, size_t, int32_t&) {
            if (g == 11 && c == 8) {
                const uint32_t big = 1000;
                memcpy(m + 8, &big, 4);
            }
        };
    };
    // The same false count gives error 2 for a listing and error 6 for a removal: the error
    // depends on the operation that failed. The identify status is 0x8CD00000: the top bit, 3 from
    // bit 26 and 13 from bit 20. It ends as error 1, like a plain -13 in the enrol step.
    const std::vector<Lie> lies = {
            {"enumerate count", count_lie, [](zel_hal_context_t* d) { zel_enumerate(d); }, {"error 2"}},
            {"remove count", count_lie, [](zel_hal_context_t* d) { zel_remove(d, 0, 0); }, {"error 6"}},
            {"identify status",
             [](zel_sim::SimZelTa& ta) { ta.script(11, 4, {static_cast<int32_t>(0x80000000u | 3u << 26 | 13u << 20)}); },
             [](zel_hal_context_t* d) { zel_authenticate(d, 9, 0); }, {"acquired 2000", "error 1"}},
            {"challenge refused", [](zel_sim::SimZelTa& ta) { ta.script(3, 1, {-13}); },
             [](zel_hal_context_t* d) { zel_authenticate(d, 9, 0); }, {"error 1"}},
            // A match whose token cannot be fetched reports nothing at all.
            {"token fetch", [](zel_sim::SimZelTa& ta) { ta.script(3, 4, {-17}); },
             [](zel_hal_context_t* d) { zel_authenticate(d, 9, 0); }, {"acquired 2000"}},
            {"end enrolment full", [](zel_sim::SimZelTa& ta) { ta.script(11, 3, {-23}); },
             [this](zel_hal_context_t* d) {
                 // The token is made when the entry starts, since it needs the challenge of a
                 // zel_pre_enroll call made just before.
                 const Bytes t = enrol_token(zel_pre_enroll(d));
                 zel_enroll(d, t.data(), 69, 0, 60);
             },
             {"enroll 0 0 2", "acquired 0", "enroll 0 0 1", "acquired 0", "error 1"}},
    };
    for (const Lie& l : lies) {
        with_ta(l.arm);
        m_rec.clear();
        l.start(m_dev);
        wait_idle();
        EXPECT_EQ(m_rec.texts(), l.events) << l.name;
        // Removes the patch and any script that was not used up, so the next entry meets an honest
        // application apart from its own lie.
        with_ta([](zel_sim::SimZelTa& ta) {
            ta.reply_patch = nullptr;
            ta.scripted.clear();
        });
    }
}

// Virtual size of this process in kB.
long vm_size_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
    return -1;
}

// A template limit the list command cannot serve: lists fail with their
// error at once (no room is made for billions of ids), a single finger is
// still removed.
TEST_F(HalTest, ImpossibleTemplateLimits) {
    bool first = true;
    // Besides 26 these are the edges of 32 bits: the largest signed value, the first that turns
    // negative when read as signed, and the largest unsigned one. A buffer of four-byte ids for
    // the last would take about 16 GiB.
    for (uint32_t limit : {26u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        // The first round uses the world that gtest has already set up; later rounds tear down and
        // set up by hand.
        if (!first) {  // a fresh world and HAL for each limit
            TearDown();
            SetUp();
        }
        first = false;
        with_ta([&](zel_sim::SimZelTa& ta) { ta.max_templates = limit; });
        open_group();
        // The finger is put straight into the application, so the test does not depend on an
        // enrolment under such a limit.
        const uint32_t fid = with_ta([](zel_sim::SimZelTa& ta) { return ta.add_template(0); });
        struct Op {
            std::function<void(zel_hal_context_t*)> run;
            Texts events;
        };
        // The removal of the single finger comes last; the two lists before it fail and must leave
        // the finger there to be removed.
        const std::vector<Op> ops = {{[](zel_hal_context_t* d) { zel_enumerate(d); }, {"error 2"}},
                                     {[](zel_hal_context_t* d) { zel_remove(d, 0, 0); }, {"error 6"}},
                                     {[fid](zel_hal_context_t* d) { zel_remove(d, 0, fid); },
                                      {"removed " + std::to_string(fid) + " 0 0"}}};
        // The address space the task holds while it talks to the application.
        std::atomic<long> grown{0};
        const long base = vm_size_kb();
        // The application may already have a hook here, so it is kept, called from the new one and
        // put back at the end.
        const auto prev = with_ta([](zel_sim::SimZelTa& ta) { return ta.before; });
        with_ta([&](zel_sim::SimZelTa& ta) {
            // The hook runs with each request, while the task still holds its buffers. Measuring
            // after the task would miss memory that was already given back.
            ta.before = [&](const zel_sim::Request& r) {
                if (prev) prev(r);
                grown.store(std::max(grown.load(), vm_size_kb() - base));
            };
        });
        for (const Op& op : ops) {
            m_rec.clear();
            op.run(m_dev);
            wait_idle();
            EXPECT_EQ(m_rec.texts(), op.events) << limit;
        }
        // The hook refers to locals of this round, so it has to go before they do; closing the
        // device in TearDown may still send requests.
        with_ta([&](zel_sim::SimZelTa& ta) { ta.before = prev; });
        EXPECT_LT(grown.load(), 1L << 20) << limit;  // below 1 GiB
    }
}

TEST_F(HalTest, CancelLeavesAKeepOnCancelTaskRunning) {
    open_group();
    std::mutex lock;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> state{0};
    // The task is a plain function with one pointer, so what it shares with the test is bundled
    // here. The members point to locals of the test, which is why the test waits for the task
    // before it returns.
    struct Arg {
        std::mutex* lock;
        std::condition_variable* cv;
        bool* release;
        std::atomic<int>* state;
    } arg{&lock, &cv, &release, &state};
    auto task = [](void* p) {
        auto* a = static_cast<Arg*>(p);
        // State 1 means that the task is running and held, 2 that it has been let go and is done.
        a->state->store(1);
        std::unique_lock<std::mutex> l(*a->lock);
        a->cv->wait(l, [&] { return *a->release; });
        a->state->store(2);
    };
    // The last argument, 1, marks the task as one that a cancel leaves alone.
    fingerprint_hal_do_async_work(m_dev, task, &arg, 1);
    // The worker has taken the task; wait until it runs (a task that never
    // runs shows as the test's time-out).
    while (state.load() == 0) usleep(1000);
    ASSERT_EQ(state.load(), 1);
    // The cancel must return although the task is still blocked; if it waited for the task, the
    // test would hang here. The client gets its error 5 all the same.
    ASSERT_EQ(zel_cancel(m_dev), 0);
    EXPECT_EQ(m_rec.texts(), (Texts{"error 5"}));
    EXPECT_EQ(state.load(), 1);  // still running, its cancel flag untouched
    EXPECT_EQ(zel_tee_sensor_cancelled(m_dev->sensor), 0u);
    {
        // The flag is changed under the lock the task waits with, so the wake-up below cannot slip
        // in between its test and its wait.
        std::lock_guard<std::mutex> l(lock);
        release = true;
    }
    cv.notify_all();
    wait_idle();
    EXPECT_EQ(state.load(), 2);
}

// The callback is a plain function pointer and cannot capture the test's gate, so it finds it
// here.
Gate* g_enumerate_gate = nullptr;

// Close waits for the worker: a callback the running task is making when the
// close starts ends before the close returns.
TEST_F(HalTest, CloseWaitsForTheCallbackInFlight) {
    // Copies the recording callbacks and replaces the one for enumeration, which now stops at the
    // gate before it records. The fixture's open() cannot be used, as it passes the plain set.
    zel_hal_callbacks_t held = *recording_callbacks();
    held.on_enumerate = [](void* c, uint32_t f, uint32_t g, uint32_t r) {
        g_enumerate_gate->arrive_and_wait();
        static_cast<Recorder*>(c)->add({"enumerate", f, g, r, {}});
    };
    Gate gate;
    g_enumerate_gate = &gate;
    ASSERT_EQ(zel_hal_open(&m_dev, &held, &m_rec), 0);
    ASSERT_EQ(zel_set_active_group(m_dev, 0, m_world->store_dir().c_str()), 0);
    const uint32_t fid = enroll_finger();
    ASSERT_NE(fid, 0u);
    m_rec.clear();
    ASSERT_EQ(zel_enumerate(m_dev), 0);
    // From here on the worker is known to be inside the callback, so the close below has something
    // to wait for.
    gate.wait_arrived();
    std::thread closer([this] {
        // Recorded before the close is called; the test waits for this event so that the closing
        // thread is known to have started.
        m_rec.add({"closing", 0, 0, 0, {}});
        zel_hal_close(m_dev);
        m_rec.add({"closed", 0, 0, 0, {}});
    });
    m_rec.wait_kind("closing");
    usleep(20000);  // a close that does not wait would be done by now
    gate.open();
    closer.join();
    // The other thread has closed the device, so TearDown must not do it again.
    m_dev = nullptr;
    // The order is the proof: a close that did not wait would put "closed" ahead of "enumerate".
    EXPECT_EQ(m_rec.texts(), (Texts{"closing 0 0 0", "enumerate " + std::to_string(fid) + " 0 0", "closed 0 0 0"}));
}

TEST(HalOpen, FactoryBuildClearsNavigation) {
    struct Case {
        const char* build;
        bool navigation;
    };
    // Both builds run with the same feature bits, so the build name alone decides whether
    // navigation stays on. Each gets a new world, and the bits and the property are set before the
    // open.
    for (const Case& c : {Case{"kst/dev_factory/1.0:user", false}, Case{"kst/dev/1.0:user", true}}) {
        SimWorld world;
        {
            std::lock_guard<std::recursive_mutex> lock(world.ta().mutex());
            world.ta().features = 0x0C;
        }
        property_set("ro.bootimage.build.fingerprint", c.build);
        Recorder rec;
        zel_hal_context_t* dev = nullptr;
        platform::log_capture_start();
        ASSERT_EQ(zel_hal_open(&dev, recording_callbacks(), &rec), 0) << c.build;
        const auto logs = platform::log_capture_stop();
        EXPECT_EQ(zel_tee_navigation_enabled(dev->tee) != 0, c.navigation) << c.build;
        EXPECT_EQ(logged(logs, "disable navigation"), !c.navigation);
        EXPECT_TRUE(logged(logs, std::string("ro.bootimage.build.fingerprint: [") + c.build + "]"));
        zel_hal_close(dev);
    }
}

TEST(HalOpen, RefusedKeymasterFailsTheOpenAndLeavesNothing) {
    SimWorld world;
    platform::qsee_fail(platform::QseeCall::StartApp, -1, 1);  // the second start is the keymaster's
    Recorder rec;
    // Starts as a junk non-null value, so the null check below shows that a failed open clears the
    // caller's pointer itself.
    zel_hal_context_t* dev = reinterpret_cast<zel_hal_context_t*>(0x1);
    platform::log_capture_start();
    EXPECT_EQ(zel_hal_open(&dev, recording_callbacks(), &rec), -1);
    const auto logs = platform::log_capture_stop();
    EXPECT_EQ(dev, nullptr);
    EXPECT_TRUE(logged(logs, "zel_hal_open failed"));
    // The first application had started by then, so its handle has to be given back as well.
    EXPECT_EQ(platform::qsee_open_handles(), 0);
}

}  // namespace
}  // namespace zel_test
