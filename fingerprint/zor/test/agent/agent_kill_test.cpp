// Sudden death of the process that hosts the agent: after some touches of
// an enrolment, between the store step and the end command, and inside a
// checkin write. A new process then enumerates exactly the fingers the
// application stored (each whose event 1000 the host saw), and the checkin
// lines written before stay intact.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "agent_fixture.h"
#include "platform/kill_points.h"
#include "platform/kill_runner.h"

using namespace zor_agent_test;

namespace {

// Each kill scenario is a prepare, a run and a check function that hand results to each other
// through files below one path root, not through memory. Prepare enrols one finger and saves the
// checkin lines. Run starts an agent on the same root, scripts touches and dies by SIGKILL, raised
// from a command hook or at a named kill point. Check starts another agent there and compares its
// enumeration with the stored templates and the persisted completions; it returns an empty string
// on success and otherwise the first difference it found.
std::string root() { return getenv("VYN_PATH_ROOT"); }
std::string seen_file() { return root() + "/seen_1000"; }
std::string lines_file() { return root() + "/lines_before"; }

// The host's view: the finger of each completed enrolment, written before
// the event returns.
uint32_t g_last_fid = 0;
// The finger number comes from event 1038 and is written out at event 1000, so 1038 has to arrive
// first. The line is appended and synced before the callback returns, which lets completions of
// the prepare and run steps add up in one file.
void persist_event(uint32_t id, const void* data, uint32_t size) {
    record_event(id, data, size);
    if (id == 1038 && size >= 24) g_last_fid = static_cast<const zor_event_record_t*>(data)->fid;
    if (id != 1000) return;
    int fd = open(seen_file().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::string line = std::to_string(g_last_fid) + "\n";
    if (write(fd, line.data(), line.size()) < 0) abort();
    fsync(fd);
    close(fd);
}

// A missing file gives an empty set, and a finger written twice counts once.
std::set<uint32_t> seen() {
    std::set<uint32_t> out;
    std::ifstream in(seen_file());
    for (uint32_t fid; in >> fid;) out.insert(fid);
    return out;
}

// Each touch takes two scripted answers, one for the capture (event 1) and one for its processing
// (event 3). With 2 and true this makes three touches: two that leave the enrolment open, then one
// that completes it.
void enrol_touches(zor_test::SimZorTa& ta, int not_complete, bool finish) {
    for (int i = 0; i < not_complete; ++i) {
        ta.script_step(0x11, 1, capture_done());
        ta.script_step(0x11, 3, processed(1));
    }
    if (finish) {
        ta.script_step(0x11, 1, capture_done());
        ta.script_step(0x11, 3, processed(5));
    }
}

// One finished enrolment and the checkin lines it left.
void prepare_one_finger() {
    AgentEnv env(root());
    if (env.start() != 0) _exit(4);
    // This replaces the recorder that start() registered; persist_event still records, so waits on
    // recorded events keep working.
    zor_set_on_callback_proc(env.agent(), persist_event);
    enrol_touches(env.ta(), 0, true);
    Bytes token = env.enroll_token();
    zor_enroll(env.agent(), token.data(), 69, 7, 42, 0);
    if (!env.wait_enroll_end()) _exit(5);
    std::ofstream out(lines_file());
    for (const auto& l : env.checkin_lines()) out << l << "\n";
}

// Keeps the environment and its hook alive while the agent works. A kill that never comes ends the
// wait after 20 seconds, and the test then fails on o.killed.
void wait_to_be_killed() {
    std::this_thread::sleep_for(std::chrono::seconds(20));
}

std::string check_fingers_and_lines() {
    AgentEnv env(root());
    if (env.start() != 0) return "init failed";
    if (zor_enumerate(env.agent()) != 0) return "enumerate failed";
    std::set<uint32_t> listed;
    for (const Event& e : events()) {
        // Finger 0 marks the single record sent when nothing is enrolled, so it is no finger.
        if (e.id == 1200 && e.record.fid) listed.insert(e.record.fid);
    }
    std::set<uint32_t> stored;
    // Slot 4 is finger 1004.
    for (const auto& t : env.ta().templates()) stored.insert(1000 + t.first);
    if (listed != stored) return "enumerated fingers differ from the stored ones";
    if (listed != seen()) {
        std::ostringstream os;
        os << "enumerated " << listed.size() << " fingers, host saw " << seen().size() << " completions";
        return os.str();
    }
    std::ifstream in(lines_file());
    std::vector<std::string> before;
    for (std::string l; std::getline(in, l);) before.push_back(l);
    auto now = env.checkin_lines();
    // Later lines may follow, but the saved ones must keep their text and index: with 3 saved and
    // 4 now, the first 3 are compared and the fourth only has to start with FPS_.
    if (now.size() < before.size()) return "checkin lines lost";
    for (size_t i = 0; i < before.size(); ++i) {
        if (now[i] != before[i]) return "checkin line changed: " + now[i];
    }
    for (const auto& l : now) {
        if (l.rfind("FPS_", 0) != 0) return "partial checkin line: " + l;
    }
    return "";
}

class KillAfterTouches : public ::testing::TestWithParam<int> {};

TEST_P(KillAfterTouches, NothingHalfEnrolledRemains) {
    const int k = GetParam();
    platform::KillScenario s;
    s.prepare = prepare_one_finger;
    s.run = [k] {
        AgentEnv env(root());
        if (env.start() != 0) _exit(4);
        zor_set_on_callback_proc(env.agent(), persist_event);
        enrol_touches(env.ta(), 19, true);
        int captures = 0;
        env.ta().set_command_hook([&](uint32_t cmd, uint32_t event) {
            // The kill comes as capture k + 1 is requested, so k touches are processed by then:
            // for k = 7 the eighth request kills. The 20 scripted touches keep the enrolment
            // unfinished in both cases.
            if (cmd == 0x11 && event == 1 && ++captures == k + 1) raise(SIGKILL);
        });
        Bytes token = env.enroll_token();
        zor_enroll(env.agent(), token.data(), 69, 7, 43, 0);
        wait_to_be_killed();
    };
    s.check = check_fingers_and_lines;
    platform::KillOutcome o = platform::run_kill_scenario(s);
    EXPECT_TRUE(o.killed) << o.first_child;
    EXPECT_EQ(o.check_failure, "");
}

INSTANTIATE_TEST_SUITE_P(Touches, KillAfterTouches, ::testing::Values(1, 7));

TEST(Kill, BetweenStoreAndEndTheStoredFingerStays) {
    platform::KillScenario s;
    s.prepare = prepare_one_finger;
    s.run = [] {
        AgentEnv env(root());
        if (env.start() != 0) _exit(4);
        zor_set_on_callback_proc(env.agent(), persist_event);
        enrol_touches(env.ta(), 2, true);
        env.ta().set_command_hook([](uint32_t cmd, uint32_t) {
            if (cmd == 0x1F) raise(SIGKILL);
        });
        Bytes token = env.enroll_token();
        zor_enroll(env.agent(), token.data(), 69, 7, 43, 0);
        wait_to_be_killed();
    };
    s.check = [] {
        std::string r = check_fingers_and_lines();
        if (!r.empty()) return r;
        // The common check would also pass with just the prepared finger; two completions prove
        // that the kill came after the second one was stored and reported.
        return seen().size() == 2 ? std::string() : std::string("the second enrolment was not completed");
    };
    platform::KillOutcome o = platform::run_kill_scenario(s);
    EXPECT_TRUE(o.killed) << o.first_child;
    EXPECT_EQ(o.check_failure, "");
}

TEST(Kill, InsideTheCheckinMoveOfAMatch) {
    platform::KillScenario s;
    s.point = KP_CHECKIN_MOVE_LINE;
    s.prepare = prepare_one_finger;
    s.run = [] {
        AgentEnv env(root());
        if (env.start() != 0) _exit(4);
        zor_set_on_callback_proc(env.agent(), persist_event);
        // After a touch, a reject (a temp line), then a match, which moves
        // the pending lines.
        env.ta().script_step(0x21, 1, capture_skip(0));
        env.ta().script_step(0x21, 1, not_matched());
        env.ta().script_step(0x21, 1, matched());
        zor_authenticate(env.agent(), 99, 7);
        wait_to_be_killed();
    };
    s.check = [] {
        std::string r = check_fingers_and_lines();
        if (!r.empty()) return r;
        AgentEnv env(root());
        size_t rejects = 0;
        for (bool temp : {false, true}) {
            // The kill can leave the reject line in the data file, the temp file or both, so both
            // are searched and a duplicate is accepted. Each matching line adds 1.
            for (const auto& l : env.checkin_lines(temp)) rejects += l.find("result:0,") != std::string::npos &&
                                                                      l.rfind("FPS_UNLOCK", 0) == 0;
        }
        return rejects >= 1 ? std::string() : std::string("the reject line was lost");
    };
    platform::KillOutcome o = platform::run_kill_scenario(s);
    EXPECT_TRUE(o.killed) << o.first_child;
    EXPECT_EQ(o.check_failure, "");
}

}  // namespace
