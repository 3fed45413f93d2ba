// Verification runs against scripted application steps: verdict events, the
// token of event 1010, learning, the checkin line rule and detection mode.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "agent_fixture.h"

using namespace zor_agent_test;

namespace {

// All eight bytes differ, so a truncated or byte-swapped challenge in the token cannot compare
// equal.
constexpr uint64_t kOperationId = 0xA1B2C3D4E5F60718ull;

// The step comes by value, so f changes a private copy and the result can stand directly inside
// the table's initializer.
Step with(Step s, const std::function<void(Step&)>& f) {
    f(s);
    return s;
}

struct Case {
    const char* name;
    std::vector<Step> captures;  // 33/1 answers in order
    std::vector<uint32_t> events;
    std::vector<Cmd> commands;  // leading start left out; empty: not checked
};

// The order within each row counts, since events and commands are compared as whole lists. The
// last event also tells the test when to stop waiting, so it must be the one that closes the run:
// 1100, or 1027 for the sensor error.
const std::vector<Case> kCases = {
    {"FirstTouchMatchLearnsAfterPause",
     {capture_skip(0), matched(3)},
     {1020, 1021, 1022, 1010, 1100},
     {{0x21, 1}, {0x21, 1}, {0x21, 7}}},
    {"NoisyMatchSkipsLearning",
     {with(matched(), [](Step& s) { s.noise = 1; })},
     {1022, 1010, 1100},
     {{0x21, 1}, {0x21, 0xFE}}},
    {"SlideMatchSkipsLearning",
     {with(matched(), [](Step& s) { s.slide = 1; })},
     {1022, 1010, 1100},
     {{0x21, 1}, {0x21, 0xFE}}},
    {"PalmNoMatchSendsNoVerdict",
     {with(not_matched(), [](Step& s) { s.palm = 1; })},
     {1100},
     {{0x21, 1}, {0x21, 2}, {0x21, 1}, {0x21, 0xFF}}},
    {"MostlyEmptyNoMatch", {with(not_matched(), [](Step& s) { s.wfp_empty = 36; })}, {1015, 1100}, {}},
    {"SlideNoMatch",
     {with(not_matched(), [](Step& s) {
         // At 35 the slide flag decides the event, 1018. One more, 36 as in the row above, gives
         // 1015, and 35 without the slide gives the plain 1011 of the next row.
         s.wfp_empty = 35;
         s.slide = 1;
     })},
     {1018, 1100},
     {}},
    {"PlainNoMatch", {with(not_matched(), [](Step& s) { s.wfp_empty = 35; })}, {1011, 1100}, {}},
    {"UnexpectedMatchResult", {with(not_matched(), [](Step& s) { s.match = 3; })}, {1009, 1100}, {}},
    {"NoMatchThenMatch", {not_matched(), matched()}, {1011, 1022, 1010, 1100},
     {{0x21, 1}, {0x21, 2}, {0x21, 1}, {0x21, 7}}},
    {"FailedCaptureWaitsForNextTouch",
     {with(Step{}, [](Step& s) {
         // The script holds this one step, so the capture after the new touch finds none and the
         // run closes with 0xFF and 1100, as in the row with no steps at all.
         s.capture = 1;
         s.condition = 21;
     })},
     {1015, 1020, 1021, 1100},
     {{0x21, 1}, {0x21, 1}, {0x21, 0xFF}}},
    {"SkippedFingerGoesToFingerOff", {capture_skip(22), matched()}, {1015, 1022, 1010, 1100},
     {{0x21, 1}, {0x21, 2}, {0x21, 1}, {0x21, 7}}},
    {"CaptureSensorError",
     {with(Step{}, [](Step& s) { s.status = 86; })},
     {1027},
     {{0x21, 1}, {0x21, 0xFF}, {0x2F, 0}}},
    {"FailedCaptureCancels", {}, {1100}, {{0x21, 1}, {0x21, 0xFF}}},
};

// Drops 0x20 only at the front, where its presence depends on whether a verification was already
// open. A start later in the run stays in the list and fails the comparison.
std::vector<Cmd> without_start(std::vector<Cmd> cmds) {
    if (!cmds.empty() && cmds.front().cid == 0x20) cmds.erase(cmds.begin());
    return cmds;
}

// Call it before start(), so that the templates exist when the agent comes up. The gap between 0
// and 3 makes a mix-up of index and sub type visible.
void enrol_two(zor_test::SimZorTa& ta) {
    ta.add_template(0, "User-42");
    ta.add_template(3, "User-42");
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failure would print the raw bytes of the row.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class VerifyEvents : public ::testing::TestWithParam<Case> {};

TEST_P(VerifyEvents, Sequence) {
    const Case& c = GetParam();
    AgentEnv env;
    enrol_two(env.ta());
    ASSERT_EQ(env.start(), 0u);
    for (const Step& s : c.captures) env.ta().script_step(0x21, 1, s);
    // Events left from start() would break the exact list comparison below.
    clear_events();
    env.clear_received_mark();
    ASSERT_EQ(zor_authenticate(env.agent(), kOperationId, 7), 0u);
    ASSERT_TRUE(env.wait_event(c.events.back()));
    EXPECT_EQ(event_ids(), c.events);
    if (!c.commands.empty()) {
        EXPECT_EQ(without_start(env.flow_commands()), c.commands);
    }
}

// The row names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Table, VerifyEvents, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(Verify, TokenOfTheApplicationReachesTheHostAndVerifies) {
    AgentEnv env;
    enrol_two(env.ta());
    ASSERT_EQ(env.start(), 0u);
    env.ta().script_step(0x21, 1, matched(3, "User-42"));
    // Forgets the pauses made during start(), so a 400 ms pause found below belongs to this run.
    env.clock().clear_sleeps();
    env.authenticate_and_wait(kOperationId);
    Event auth{};
    for (const Event& e : events()) {
        if (e.id == 1010) auth = e;
    }
    ASSERT_EQ(auth.id, 1010u);
    EXPECT_EQ(auth.size, 93u);
    EXPECT_EQ(auth.record.gid, 7u);
    // The finger is not reported here: fid stays 0 and the id travels in remaining.
    EXPECT_EQ(auth.record.fid, 0u);
    EXPECT_EQ(auth.record.remaining, 1003u);  // the finger id at sub type 3
    EXPECT_EQ(auth.record.length, 69u);
    EXPECT_TRUE(auth.token_pointer_ok);
    EXPECT_EQ(auth.token, env.ta().last_token());
    // Signed with the key the keymaster issued, for this operation.
    EXPECT_TRUE(zor_test::auth_token_valid(kAuthKey, auth.token));
    uint64_t challenge;
    // The challenge follows a single leading byte and is therefore unaligned, hence the copy
    // instead of a cast.
    memcpy(&challenge, &auth.token[1], 8);
    EXPECT_EQ(challenge, kOperationId);
    // Learning waited 400 ms.
    bool paused = false;
    // Other pauses may be in the list too; one of exactly 400 ms is enough.
    for (auto d : env.clock().sleeps()) paused = paused || d == std::chrono::milliseconds(400);
    EXPECT_TRUE(paused);
}

// The capture time is set by the application taking ms to answer.
class LineRule : public ::testing::TestWithParam<std::pair<int, bool>> {};

TEST_P(LineRule, UnlockLineOnlyUpTo399Ms) {
    const int ms = GetParam().first;
    AgentEnv env;
    enrol_two(env.ta());
    ASSERT_EQ(env.start(), 0u);
    env.ta().script_step(0x21, 1, capture_skip(0));
    env.ta().script_step(0x21, 1, matched());
    std::atomic<int> captures{0};
    env.ta().set_command_hook([&](uint32_t cmd, uint32_t event) {
        // Only the second capture, the one that matches, takes ms; the first is the skipped one.
        // The short circuit keeps other commands and events out of the count.
        if (cmd == 0x21 && event == 1 && ++captures == 2) env.clock().advance(std::chrono::milliseconds(ms));
    });
    // Lines may exist from earlier work, so growth of the list, not its being non-empty, shows
    // that this run wrote one.
    const size_t before = env.checkin_lines().size();
    env.authenticate_and_wait();
    // The hook refers to captures, which is destroyed before env. Removing it keeps a command sent
    // during tear-down from touching a dead local.
    env.ta().set_command_hook(nullptr);
    auto lines = env.checkin_lines();
    const bool written = lines.size() > before;
    EXPECT_EQ(written, GetParam().second);
    if (written) {
        EXPECT_NE(lines.back().find("FPS_UNLOCK="), std::string::npos);
        EXPECT_NE(lines.back().find(",result:2,cap_time:" + std::to_string(ms) + ","), std::string::npos)
            << lines.back();
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, LineRule,
                         ::testing::Values(std::make_pair(399, true), std::make_pair(400, false)));

// The value of each trigger-type write of a run.
std::vector<uint32_t> trigger_writes(AgentEnv& env, size_t from) {
    std::vector<uint32_t> out;
    auto all = env.ta().received();
    for (size_t i = from; i < all.size(); ++i) {
        const auto& p = all[i].payload;
        // The payload is two words, an identifier and the value. The size is tested first, so
        // get32 does not read past a shorter payload.
        if (all[i].cid == 0xFFFFFFFE && p.size() == 8 && zor_test::get32(p.data()) == 0x010B4204u) {
            out.push_back(zor_test::get32(p.data() + 4));
        }
    }
    return out;
}

TEST(Verify, DetectionOffCapturesAtOnceForOneRun) {
    AgentEnv env;
    enrol_two(env.ta());
    ASSERT_EQ(env.start(), 0u);
    const uint8_t off = 0;
    ASSERT_EQ(zor_extra_api(env.agent(), 2003, &off, 1, nullptr, nullptr), 0u);
    env.ta().script_step(0x21, 1, capture_skip(0));
    env.ta().script_step(0x21, 1, matched());
    // Taken after the 2003 call, so a write made by that call itself is not counted as part of the
    // run.
    size_t mark = env.ta().received().size();
    env.authenticate_and_wait();
    // No finger wait: the second capture followed at once.
    EXPECT_EQ(event_ids(), (std::vector<uint32_t>{1022, 1010, 1100}));
    EXPECT_EQ(trigger_writes(env, mark), (std::vector<uint32_t>{0, 1, 1}));
    EXPECT_NE(env.checkin_lines().back().find("press:1"), std::string::npos) << env.checkin_lines().back();

    // The next run waits for the interrupt again.
    env.ta().script_step(0x21, 1, capture_skip(0));
    env.ta().script_step(0x21, 1, matched());
    mark = env.ta().received().size();
    env.authenticate_and_wait();
    EXPECT_EQ(event_ids(), (std::vector<uint32_t>{1020, 1021, 1022, 1010, 1100}));
    EXPECT_EQ(trigger_writes(env, mark), (std::vector<uint32_t>{1, 1}));
}

TEST(Verify, OpenVerificationIsReusedAndLeftOpen) {
    AgentEnv env;
    enrol_two(env.ta());
    ASSERT_EQ(env.start(), 0u);
    // Proves that start() already opened the verification, so the counts taken next include that
    // one 0x20. Both a match and a no-match must then leave them unchanged.
    ASSERT_EQ(env.ta().workflow(), 3u);
    const size_t starts = env.payloads(0x20).size(), ends = env.payloads(0x2F).size();
    env.ta().script_step(0x21, 1, matched());
    env.authenticate_and_wait();
    env.ta().script_step(0x21, 1, not_matched());
    env.authenticate_and_wait();
    EXPECT_EQ(env.payloads(0x20).size(), starts);
    EXPECT_EQ(env.payloads(0x2F).size(), ends);
    EXPECT_EQ(env.ta().workflow(), 3u);
}

TEST(Verify, DetectionCommandWithoutInputChangesNothing) {
    AgentEnv env;
    enrol_two(env.ta());
    ASSERT_EQ(env.start(), 0u);
    // The call returns 0 although it changes nothing, so only the following run can tell: 1020 and
    // 1021 are present, while a run with detection off lacks them.
    EXPECT_EQ(zor_extra_api(env.agent(), 2003, nullptr, 0, nullptr, nullptr), 0u);
    env.ta().script_step(0x21, 1, capture_skip(0));
    env.ta().script_step(0x21, 1, matched());
    env.authenticate_and_wait();
    EXPECT_EQ(event_ids(), (std::vector<uint32_t>{1020, 1021, 1022, 1010, 1100}));
}

TEST(Verify, StartSensorErrorShutsDownAndReportsFailure) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    // An enrolment that ends at once leaves no workflow open.
    env.ta().script_reply(0x20, 86, {});
    // An open verification would be reused without sending 0x20, and the scripted 86 would not be
    // met. The enrolment closes it first, and its own events are cleared before the run that
    // counts.
    env.enroll_and_wait();
    clear_events();
    env.authenticate_and_wait();
    std::vector<uint32_t> ids = event_ids();
    // The idle task may have tried the same start in between (it sends no event).
    EXPECT_EQ(ids, (std::vector<uint32_t>{1027, 1026, 1100}));
    EXPECT_FALSE(env.zrfp()->powered());
}

}  // namespace
