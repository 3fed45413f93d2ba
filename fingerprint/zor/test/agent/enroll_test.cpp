// Enrolment runs against scripted application steps: the events the host
// sees, the steps the application receives and the checkin line.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "agent_fixture.h"
#include "platform/virtual_finger.h"

using namespace zor_agent_test;

namespace {

// Events as text: "1038/r19" carries the remaining count, others the id.
std::vector<std::string> describe(const std::vector<Event>& ev) {
    std::vector<std::string> out;
    for (const Event& e : ev) {
        std::string s = std::to_string(e.id);
        if (e.id == 1038) s += "/r" + std::to_string(e.record.remaining);
        out.push_back(s);
    }
    return out;
}

// Queues the three answers of one touch: capture, processing with the result ftx, and finger-off.
// In the cases below, 1 is progress, 2 a duplicate (1008), 4 gives 1007, 0 and 3 give 1013, and 5
// completes the enrolment. After a 5 the run goes on to event 6, so that touch's finger-off answer
// is not used.
void touch(zor_test::SimZorTa& ta, uint32_t ftx, uint32_t off_condition = 0) {
    ta.script_step(0x11, 1, capture_done());
    ta.script_step(0x11, 3, processed(ftx));
    ta.script_step(0x11, 2, finger_off(off_condition));
}

// The script queues the answers for the whole run before the enrolment starts. The events are
// compared as a complete list in describe's form, so an extra or missing one fails the case.
struct Case {
    const char* name;
    std::function<void(zor_test::SimZorTa&)> script;
    std::vector<std::string> events;
    std::vector<Cmd> commands;  // empty: not checked
};

// The events of touches that make progress, a 1022 and a 1038 for each, counting down with both
// ends included: progress_to(19, 1) stands for 19 touches and gives 38 strings.
std::vector<std::string> progress_to(int from_remaining, int to_remaining) {
    std::vector<std::string> out;
    for (int r = from_remaining; r >= to_remaining; --r) {
        out.push_back("1022");
        out.push_back("1038/r" + std::to_string(r));
    }
    return out;
}

// Takes its first list by value and appends to that copy, so calls can be nested as in the first
// case below.
std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A command is a pair of command id and step event. Each list that is given opens with the start,
// 0x10, and closes with the end, 0x1F, also when the run fails.
const std::vector<Case> kCases = {
    {"TwentiethNotCompleteStaysAtNineteen",
     [](zor_test::SimZorTa& ta) {
         // Touches 1 to 19 count from 19 down to 1. The twentieth did not complete the template,
         // so it repeats 1 and does not fall to 0; only the completing touch reports 0, followed
         // by 1000.
         for (int i = 0; i < 20; ++i) touch(ta, 1);
         touch(ta, 5);
     },
     cat(cat(progress_to(19, 1), {"1022", "1038/r1", "1022", "1038/r0"}), {"1000"}),
     {}},
    {"DoneOnFirstTouch", [](zor_test::SimZorTa& ta) { touch(ta, 5); }, {"1022", "1038/r19", "1000"},
     {{0x10, 0}, {0x11, 1}, {0x11, 3}, {0x11, 6}, {0x1F, 0}}},
    {"DuplicateIsAcknowledged",
     [](zor_test::SimZorTa& ta) {
         // The duplicate is answered with step 0xFE before the finger-off step. It does not lower
         // the count, so the next touch still reports 19.
         touch(ta, 2);
         touch(ta, 5);
     },
     {"1008", "1022", "1038/r19", "1000"},
     {{0x10, 0}, {0x11, 1}, {0x11, 3}, {0x11, 0xFE}, {0x11, 2}, {0x11, 1}, {0x11, 3}, {0x11, 6}, {0x1F, 0}}},
    {"RedundantAndQualityRejects",
     [](zor_test::SimZorTa& ta) {
         // None of the three rejected touches counts as progress: the good one after them reports
         // 19, as a first touch does.
         touch(ta, 4);
         touch(ta, 3);
         touch(ta, 0);
         touch(ta, 5);
     },
     {"1007", "1013", "1013", "1022", "1038/r19", "1000"},
     {}},
    {"SkipWithoutFingerWaitsSilently",
     [](zor_test::SimZorTa& ta) {
         // After the skip the capture is repeated directly, with no finger-off step (event 2) in
         // between.
         ta.script_step(0x11, 1, capture_skip(0));
         touch(ta, 5);
     },
     {"1020", "1022", "1038/r19", "1000"},
     {{0x10, 0}, {0x11, 1}, {0x11, 1}, {0x11, 3}, {0x11, 6}, {0x1F, 0}}},
    {"SkipNormalWaitsForNextTouch",
     [](zor_test::SimZorTa& ta) {
         // Condition 16 leads to the same events and commands as condition 0 above.
         ta.script_step(0x11, 1, capture_skip(16));
         touch(ta, 5);
     },
     {"1020", "1022", "1038/r19", "1000"},
     {{0x10, 0}, {0x11, 1}, {0x11, 1}, {0x11, 3}, {0x11, 6}, {0x1F, 0}}},
    {"SkipWetGoesToFingerOff",
     [](zor_test::SimZorTa& ta) {
         // With 17 the host gets 1019, not 1020, and the finger must be off before the next
         // capture, hence the extra step 2.
         ta.script_step(0x11, 1, capture_skip(17));
         ta.script_step(0x11, 2, finger_off(0));
         touch(ta, 5);
     },
     {"1019", "1022", "1038/r19", "1000"},
     {{0x10, 0}, {0x11, 1}, {0x11, 2}, {0x11, 1}, {0x11, 3}, {0x11, 6}, {0x1F, 0}}},
    {"WetCountsAsLifted",
     [](zor_test::SimZorTa& ta) {
         // A finger-off answer of 17 ends the wait for the lift: step 2 is sent once and the next
         // capture follows.
         touch(ta, 1, 17);
         touch(ta, 5);
     },
     {"1022", "1038/r19", "1022", "1038/r18", "1000"},
     {{0x10, 0}, {0x11, 1}, {0x11, 3}, {0x11, 2}, {0x11, 1}, {0x11, 3}, {0x11, 6}, {0x1F, 0}}},
    {"DryKeepsWaitingForLift",
     [](zor_test::SimZorTa& ta) {
         // Here the answer 18 does not end the wait. The agent sends 1020 and asks step 2 again,
         // and the queued answer 1 lets the run go on.
         touch(ta, 1, 18);
         ta.script_step(0x11, 2, finger_off(1));
         touch(ta, 5);
     },
     {"1022", "1038/r19", "1020", "1022", "1038/r18", "1000"},
     {{0x10, 0}, {0x11, 1}, {0x11, 3}, {0x11, 2}, {0x11, 2}, {0x11, 1}, {0x11, 3}, {0x11, 6}, {0x1F, 0}}},
    {"CaptureSensorErrorCancelsAndEnds",
     [](zor_test::SimZorTa& ta) {
         // Status 86 is reported as 1027. The run is then cancelled with 0xFF and closed, with no
         // 1001 after it.
         Step s;
         s.status = 86;
         ta.script_step(0x11, 1, s);
     },
     {"1027"},
     {{0x10, 0}, {0x11, 1}, {0x11, 0xFF}, {0x1F, 0}}},
    {"FailedStepCancels", [](zor_test::SimZorTa&) {}, {}, {{0x10, 0}, {0x11, 1}, {0x11, 0xFF}, {0x1F, 0}}},
    {"FailedEndReports1001",
     [](zor_test::SimZorTa& ta) {
         // The failing reply belongs to the end command, which is sent after the completion was
         // reported, so the host sees 1000 and then 1001.
         touch(ta, 5);
         ta.script_reply(0x1F, 1, {});
     },
     {"1022", "1038/r19", "1000", "1001"},
     {}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// failures then show the case's name, not its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class EnrollEvents : public ::testing::TestWithParam<Case> {};

TEST_P(EnrollEvents, Sequence) {
    const Case& c = GetParam();
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    c.script(env.ta());
    // Making the token needs a challenge from the agent, so it comes before the events and the
    // received commands are cleared.
    Bytes token = env.enroll_token();
    clear_events();
    env.clear_received_mark();
    ASSERT_EQ(zor_enroll(env.agent(), token.data(), 69, 7, 42, 0), 0u);
    if (std::string(c.name) == "CaptureSensorErrorCancelsAndEnds") {
        ASSERT_TRUE(env.wait_event(1027));
    } else {
        ASSERT_TRUE(env.wait_enroll_end());
    }
    std::vector<Cmd> cmds = env.flow_commands();
    // An open verification is closed first.
    if (!cmds.empty() && cmds.front() == Cmd{0x2F, 0}) cmds.erase(cmds.begin());
    EXPECT_EQ(describe(events()), c.events);
    if (!c.commands.empty()) {
        EXPECT_EQ(cmds, c.commands);
    }
}

// The names become part of the test names, so each must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, EnrollEvents, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(Enroll, StoredTemplateIsEnumeratedWithItsLabel) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    touch(env.ta(), 5);
    env.enroll_and_wait(1234567);
    auto stored = env.ta().templates();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.begin()->second, "User-1234567");
    // The progress carried the finger id the application gave for the session.
    auto ev = events();
    ASSERT_GE(ev.size(), 2u);
    // Event 0 is the 1022; the record with the finger id comes with the 1038 after it.
    EXPECT_EQ(ev[1].record.fid, 1000u);
    EXPECT_EQ(ev[1].record.gid, 7u);
    // The completion names the stored finger.
    EXPECT_EQ(ev.back().id, 1000u);
    ASSERT_EQ(ev.back().size, 24u);
    EXPECT_EQ(ev.back().record.gid, 7u);
    EXPECT_EQ(ev.back().record.fid, 1000u);
    EXPECT_EQ(ev.back().record.remaining, 0u);
    clear_events();
    ASSERT_EQ(zor_enumerate(env.agent()), 0u);
    ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].id, 1200u);
    EXPECT_EQ(ev[0].record.fid, 1000u);
    EXPECT_EQ(ev[0].record.remaining, 0u);
}

TEST(Enroll, CheckinLineCountsDuplicatesAndRejects) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    touch(env.ta(), 2);                                  // duplicate
    env.ta().script_step(0x11, 1, capture_skip(19));     // rejected touch, finger-off
    env.ta().script_step(0x11, 2, finger_off(0));
    touch(env.ta(), 5);
    env.enroll_and_wait();
    auto lines = env.checkin_lines();
    // Prints the logs and events first, because the assertion below ends the test.
    if (lines.empty()) {
        for (auto& l : env.take_logs()) printf("%s\n", l.c_str());
        for (auto e : event_ids()) printf("%u ", e);
    }
    ASSERT_FALSE(lines.empty());
    const std::string& line = lines.back();
    // rfind with position 0 matches only at the start of the line, so this checks the prefix.
    EXPECT_EQ(line.rfind("FPS_ENROLL=", 0), 0u) << line;
    // One duplicate and one rejected touch leave each counter at 1; the completing touch adds to
    // neither.
    EXPECT_NE(line.find("f_id:1000,result:0,immobile:1,bad_img:1,"), std::string::npos) << line;
}

TEST(Enroll, StartSensorErrorLeavesHardwareUnavailable) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    // Here the start command itself gets the sensor error. Unlike the same status in a capture
    // step, this also gives 1001, and the device is powered off and closed.
    env.ta().script_reply(0x10, 86, {});
    Bytes token = env.enroll_token();
    clear_events();
    ASSERT_EQ(zor_enroll(env.agent(), token.data(), 69, 7, 42, 0), 0u);
    ASSERT_TRUE(env.wait_event(1001));
    EXPECT_EQ(event_ids(), (std::vector<uint32_t>{1027, 1001}));
    EXPECT_FALSE(env.zrfp()->powered());
    EXPECT_EQ(env.zrfp()->open_files(), 0);
    // Every later command fails before it reaches the application.
    env.clear_received_mark();
    clear_events();
    // The call still returns 0, since the failure only shows in the run, as 1026 and 1100.
    ASSERT_EQ(zor_authenticate(env.agent(), 1, 7), 0u);
    ASSERT_TRUE(env.wait_event(1100));
    EXPECT_EQ(event_ids(), (std::vector<uint32_t>{1026, 1100}));
    EXPECT_TRUE(env.flow_commands().empty());
}

TEST(Enroll, CancelBeforeTouchCancelsAndEndsWithoutResultEvent) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    platform::virtual_finger().up();
    env.ta().script_step(0x11, 1, capture_skip(0));
    Bytes token = env.enroll_token();
    clear_events();
    env.clear_received_mark();
    ASSERT_EQ(zor_enroll(env.agent(), token.data(), 69, 7, 42, 0), 0u);
    // The 1020 shows that the run has reached its wait for the finger, which is what the cancel
    // has to break.
    ASSERT_TRUE(env.wait_event(1020));
    ASSERT_EQ(zor_cancel(env.agent()), 0u);
    ASSERT_TRUE(env.wait_enroll_end());
    EXPECT_EQ(event_ids(), (std::vector<uint32_t>{1020, 1003}));
    std::vector<Cmd> cmds = env.flow_commands();
    if (!cmds.empty() && cmds.front() == Cmd{0x2F, 0}) cmds.erase(cmds.begin());
    EXPECT_EQ(cmds, (std::vector<Cmd>{{0x10, 0}, {0x11, 1}, {0x11, 0xFF}, {0x1F, 0}}));
    EXPECT_TRUE(env.ta().templates().empty());
}

TEST(Enroll, FingerWaitTimesOutAfterSixtySeconds) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    platform::virtual_finger().up();
    env.ta().script_step(0x11, 1, capture_skip(0));
    Bytes token = env.enroll_token();
    clear_events();
    env.clear_received_mark();
    ASSERT_EQ(zor_enroll(env.agent(), token.data(), 69, 7, 42, 0), 0u);
    ASSERT_TRUE(env.wait_event(1020));
    // 59 s is not yet the limit: the wait goes on.
    env.clock().advance(std::chrono::seconds(59));
    // This sleep is in real time: the waiting thread needs it to wake and look at the advanced
    // clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(event_ids(), (std::vector<uint32_t>{1020}));
    // 59 + 2 = 61 seconds, now past the limit; the run ends with 1039.
    env.clock().advance(std::chrono::seconds(2));
    ASSERT_TRUE(env.wait_enroll_end());
    EXPECT_EQ(event_ids(), (std::vector<uint32_t>{1020, 1039}));
}

TEST(Enroll, UserIdZeroSends1040AndStartsNothing) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    Bytes token = env.enroll_token();
    clear_events();
    env.clear_received_mark();
    EXPECT_EQ(zor_enroll(env.agent(), token.data(), 69, 7, 0, 0), 0u);
    // Checked without waiting: the event is sent before the call returns.
    EXPECT_EQ(event_ids(), (std::vector<uint32_t>{1040}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Other commands may appear here; only a start of the enrolment is wrong.
    for (const Cmd& c : env.flow_commands()) EXPECT_NE(c.cid, 0x10u);
}

}  // namespace

namespace {

// The application refusing to store the finished template: the host must not
// be told the enrolment succeeded, and the checkin line must not claim a
// stored template.
TEST(Enroll, RefusedStoreIsAFailureNotACompletion) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    touch(env.ta(), 5);
    env.ta().set_store_fails(true);
    Bytes token = env.enroll_token();
    clear_events();
    env.clear_received_mark();
    ASSERT_EQ(zor_enroll(env.agent(), token.data(), 69, 7, 42, 0), 0u);
    ASSERT_TRUE(env.wait_enroll_end());
    // The progress is reported before the template is stored, so 1022 and 1038 still arrive; 1001
    // then takes the place of 1000.
    EXPECT_EQ(describe(events()), (std::vector<std::string>{"1022", "1038/r19", "1001"}));
    EXPECT_TRUE(env.ta().templates().empty());
    std::vector<Cmd> cmds = env.flow_commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back(), (Cmd{0x1F, 0}));
    // A checkin line is not required, but one that exists must not report result 0.
    for (const std::string& l : env.checkin_lines()) EXPECT_EQ(l.find("result:0,"), std::string::npos) << l;
}

}  // namespace
