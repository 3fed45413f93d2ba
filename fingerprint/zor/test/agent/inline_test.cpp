// Factory tests against scripted application test steps: sequences, result
// words, test data, chains, the die check and the finger-on image test.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "agent_fixture.h"
#include "platform/virtual_finger.h"
#include "ree_thread_manager.h"
#include "ree_zor_agent_impl.h"

using namespace zor_agent_test;
using zor_test::InlineReply;

namespace {

// Fill for output buffers before a call: bytes that still hold it afterwards were not written.
constexpr uint8_t kSentinel = 0xA5;

// Reply for a step that reached the application but reports result 1. Scripted for one test id, it
// makes just that step of a sequence fail.
InlineReply failing() {
    InlineReply r;
    r.last_result = 1;
    return r;
}

// Reply that carries a data item and also raises the flag announcing it. Both matter:
// NoFlagOrOtherTagCopiesNothing clears the flag again and expects the item to be ignored.
InlineReply with_data(const Bytes& data) {
    InlineReply r;
    r.extra_flag = 1;
    r.with_data = true;
    r.data = data;
    return r;
}

Bytes word_bytes(uint32_t v) {
    Bytes b;
    zor_test::put32(b, v);
    return b;
}

// The result word sits in the first four bytes of the output, so the buffer passed here must hold
// at least four.
uint32_t word_of(const Bytes& out) { return zor_test::get32(out.data()); }

// One command with the step ids the application must see, in order, and the result word left in
// the caller's buffer. The word is separate from the return value of zor_extra_api, which is 0
// even in the rows where the word is 1.
struct SeqCase {
    const char* name;
    uint32_t command;  // of zor_extra_api
    std::function<void(zor_test::SimZorTa&)> script;
    std::vector<uint32_t> ids;
    uint32_t word;
};

// A failing step makes 699 the next id. With 605 failing under 3002, the ids are 600, 617, 604,
// 605, 699: step 606 is skipped and the second part, which would begin with another 600, does not
// start. Links in the middle of a chain are the exception, as the last row shows.
const std::vector<SeqCase> kSeqCases = {
    {"RegisterTest", 3001, [](zor_test::SimZorTa&) {}, {600, 601, 603, 699}, 0},
    {"SecondTestFailsRunsTheEndNext", 3001, [](zor_test::SimZorTa& ta) { ta.script_inline(601, failing()); },
     {600, 601, 699}, 1},
    {"DotTestsRunBothParts", 3002, [](zor_test::SimZorTa&) {},
     {600, 617, 604, 605, 606, 699, 600, 617, 607, 608, 609, 699}, 0},
    {"DotTestFailureSkipsTheSecondPart", 3002, [](zor_test::SimZorTa& ta) { ta.script_inline(605, failing()); },
     {600, 617, 604, 605, 699}, 1},
    {"SnrWithCalibrationLeavesTheWorkflowOpen", 3003, [](zor_test::SimZorTa&) {}, {600, 617, 607, 608}, 0},
    {"SnrTest", 3004, [](zor_test::SimZorTa&) {}, {609, 610, 699}, 0},
    {"InterruptTestChains", 3005, [](zor_test::SimZorTa&) {}, {600, 611, 612, 613, 615, 616, 699}, 0},
    {"ChainEndFailure", 3005, [](zor_test::SimZorTa& ta) { ta.script_inline(613, failing()); },
     {600, 611, 612, 613, 699}, 1},
    // A failing link inside a chain is not judged: the chain goes on.
    {"ChainLinkResultIgnored", 3005, [](zor_test::SimZorTa& ta) { ta.script_inline(612, failing()); },
     {600, 611, 612, 613, 615, 616, 699}, 0},
};

// gtest finds this overload through the namespace of SeqCase, so it has to stay beside the type.
// Without it a failure would print the case as raw bytes.
void PrintTo(const SeqCase& c, std::ostream* os) { *os << c.name; }

class InlineSequence : public ::testing::TestWithParam<SeqCase> {};

TEST_P(InlineSequence, Ids) {
    const SeqCase& c = GetParam();
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    c.script(env.ta());
    Bytes out(8, kSentinel);
    uint32_t length = static_cast<uint32_t>(out.size());
    EXPECT_EQ(zor_extra_api(env.agent(), c.command, nullptr, 0, out.data(), &length), 0u);
    EXPECT_EQ(env.ta().inline_tests(), c.ids);
    EXPECT_EQ(word_of(out), c.word);
    // A sequence that ends with 699 closes its workflow. One that stops earlier leaves workflow 6
    // open, and the agent and the application must agree on that, so both sides are compared.
    const bool ended = c.ids.back() == 699;
    EXPECT_EQ(env.agent()->current_workflow, ended ? 0u : 6u);
    EXPECT_EQ(env.ta().workflow(), ended ? 0u : 6u);
}

INSTANTIATE_TEST_SUITE_P(Table, InlineSequence, ::testing::ValuesIn(kSeqCases),
                         [](const ::testing::TestParamInfo<SeqCase>& i) { return std::string(i.param.name); });

TEST(InlineSequence, StartMessageAndStepPayload) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    Bytes out(4, kSentinel);
    uint32_t length = 4;
    // Command 3000 runs the single test whose id is given in the input, here without the 600 and
    // 699 steps around it.
    const Bytes id = word_bytes(602);
    ASSERT_EQ(zor_extra_api(env.agent(), 3000, id.data(), 4, out.data(), &length), 0u);
    auto starts = env.payloads(0x50);
    ASSERT_EQ(starts.size(), 1u);
    Bytes expected;
    // Two header words, then items of tag, length and data. The header matches what follows: 2
    // items, and 36 bytes made up of 8 + 16 for the first and 8 + 4 for the second.
    for (uint32_t w : {2u, 36u, 0x20040101u, 16u, 6171u, 0u, 1u, 1u, 0x48040102u, 4u, 0u}) zor_test::put32(expected, w);
    EXPECT_EQ(starts[0], expected);
    auto steps = env.payloads(0x51);
    ASSERT_EQ(steps.size(), 1u);
    Bytes step;
    // The requested id travels in the fourth word of the step payload.
    for (uint32_t w : {0xF0u, 0u, 0u, 602u, 0u, 0u, 0u}) zor_test::put32(step, w);
    EXPECT_EQ(steps[0], step);
    EXPECT_EQ(word_of(out), 0u);
}

// The word needs four bytes of room. Below that neither word nor data is written, which is why it
// has its own flag.
struct CopyCase {
    uint32_t length;
    size_t copied;  // bytes of data after the word
    bool word;
};

// The data lands after the result word, bounded by the caller's length and
// by the item.
TEST(InlineTestData, DarkPixelsCopiedWithinBothBounds) {
    const Bytes data = {7, 0, 0, 0, 1, 2, 3, 4};
    // The copy is the smaller of length - 4 and the item's 8 bytes. Length 4 leaves room for the
    // word alone, 10 gives 10 - 4 = 6 bytes, and 64 would allow 60 but the item ends at 8.
    for (const CopyCase& c : {CopyCase{3, 0, false}, CopyCase{4, 0, true}, CopyCase{10, 6, true},
                              CopyCase{64, 8, true}}) {
        SCOPED_TRACE(c.length);
        AgentEnv env;
        ASSERT_EQ(env.start(), 0u);
        env.ta().script_inline(604, with_data(data));
        Bytes out(64, kSentinel);
        uint32_t length = c.length;
        const Bytes id = word_bytes(604);
        env.take_logs();
        ASSERT_EQ(zor_extra_api(env.agent(), 3000, id.data(), 4, out.data(), &length), 0u);
        // The whole 64-byte buffer is compared, so a write past the caller's length shows up even
        // though the memory behind it is valid.
        Bytes expected(64, kSentinel);
        if (c.word) memset(expected.data(), 0, 4);
        memcpy(expected.data() + 4, data.data(), c.copied);
        EXPECT_EQ(out, expected);
        // The count is logged even at length 3, where nothing is copied: logging depends on the
        // reply and not on the caller's room. The 7 is the first word of the data.
        EXPECT_TRUE(env.logged("FP_INLINE_6XX_DARK_PXL_TEST fail_count = 7"));
    }
}

TEST(InlineTestData, NoFlagOrOtherTagCopiesNothing) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    InlineReply unflagged = with_data({1, 2, 3, 4});
    // The item stays in the reply and only its flag is cleared. The result word is still written,
    // while the twelve bytes after it keep the sentinel.
    unflagged.extra_flag = 0;
    env.ta().script_inline(604, unflagged);
    Bytes out(16, kSentinel);
    uint32_t length = 16;
    const Bytes id = word_bytes(604);
    ASSERT_EQ(zor_extra_api(env.agent(), 3000, id.data(), 4, out.data(), &length), 0u);
    EXPECT_EQ(word_of(out), 0u);
    EXPECT_EQ(Bytes(out.begin() + 4, out.end()), Bytes(12, kSentinel));
}

// The ids are the same for all three results, since a link's result does not stop the chain. What
// sets -97 apart is the logged wait before the next link.
TEST(InlineChain, WaitsForTheFingerOnlyAfterMinus97) {
    for (int32_t last : {-97, 0, 5}) {
        SCOPED_TRACE(last);
        AgentEnv env;
        ASSERT_EQ(env.start(), 0u);
        InlineReply r;
        r.last_result = last;
        env.ta().script_inline(611, r);
        Bytes out(4, kSentinel);
        uint32_t length = 4;
        env.take_logs();
        ASSERT_EQ(zor_extra_api(env.agent(), 3005, nullptr, 0, out.data(), &length), 0u);
        const std::vector<uint32_t> ids = {600, 611, 612, 613, 615, 616, 699};
        EXPECT_EQ(env.ta().inline_tests(), ids);
        EXPECT_EQ(env.logged("timeout_for_one_try = 500, total_timeout = 60000"), last == -97);
    }
}

// Each scripted pair feeds one attempt: its first number answers step 604 and its second answers
// step 605. The replies for an id are used in the order they were scripted.
TEST(InlineDieCheck, SumOf300FailsAndRepeats) {
    struct Case {
        std::vector<std::pair<uint32_t, uint32_t>> counts;  // dark, white per attempt
        zor_ec result;
        int attempts;
    };
    // The limit is on the sum: 150 + 150 = 300 fails and is tried again, 150 + 149 = 299 passes at
    // once. The last case fails three times in a row, which ends the tries with result 1.
    for (const Case& c : {Case{{{150, 150}, {150, 149}}, 0, 2}, Case{{{150, 149}}, 0, 1},
                          Case{{{300, 0}, {200, 100}, {1000, 1000}}, 1, 3}}) {
        AgentEnv env;
        ASSERT_EQ(env.start(), 0u);
        for (const auto& dw : c.counts) {
            env.ta().script_inline(604, with_data(word_bytes(dw.first)));
            env.ta().script_inline(605, with_data(word_bytes(dw.second)));
        }
        env.take_logs();
        EXPECT_EQ(ree_inline_die_broken_test(env.agent()), c.result);
        std::vector<uint32_t> ids;
        // A repeat is a complete new sequence from 600 to 699, not just the two counting steps
        // again.
        for (int i = 0; i < c.attempts; ++i) ids.insert(ids.end(), {600, 617, 604, 605, 699});
        EXPECT_EQ(env.ta().inline_tests(), ids);
        // Only this case fails once and then passes, so its log has to show the first failure with
        // two tries left.
        if (c.attempts == 2) {
            EXPECT_TRUE(env.logged("die check failed d=150 w=150, die pixel=300 ,remain try count 2 "));
        }
    }
}

// The conditions are handed out one for each {0x41, 1} the agent sends. The expected commands
// leave out the leading 0x2F, which the test checks and removes first.
struct ImageCase {
    const char* name;
    std::vector<uint32_t> conditions;  // 65/1 answers, capture done
    uint32_t word;
    std::vector<Cmd> commands;
};

// Conditions 16, 5 and 22 pass and 1 fails. Condition 0 decides nothing: the agent waits for a
// finger and sends {0x41, 1} again, so the last row has that command twice. {0x41, 8} follows once
// the image is decided, whatever the verdict.
const std::vector<ImageCase> kImageCases = {
    {"NormalFingerPasses", {16}, 0, {{0x40, 0}, {0x41, 1}, {0x41, 8}}},
    {"SlidePasses", {5}, 0, {{0x40, 0}, {0x41, 1}, {0x41, 8}}},
    {"EmptyFails", {1}, 1, {{0x40, 0}, {0x41, 1}, {0x41, 8}}},
    {"NoFingerWaitsThenPasses", {0, 22}, 0, {{0x40, 0}, {0x41, 1}, {0x41, 1}, {0x41, 8}}},
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class InlineImage : public ::testing::TestWithParam<ImageCase> {};

TEST_P(InlineImage, BlockingForm) {
    const ImageCase& c = GetParam();
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    // The answers must be queued before the command, because the blocking form returns only after
    // the verdict.
    for (uint32_t cond : c.conditions) env.ta().script_step(0x41, 1, capture_done(cond));
    env.clear_received_mark();
    clear_events();
    Bytes out(4, kSentinel);
    uint32_t length = 4;
    ASSERT_EQ(zor_extra_api(env.agent(), 3006, nullptr, 0, out.data(), &length), 0u);
    EXPECT_EQ(word_of(out), c.word);
    auto cmds = env.flow_commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.front(), (Cmd{0x2F, 0}));  // the open verification ends first
    cmds.erase(cmds.begin());
    EXPECT_EQ(cmds, c.commands);
    EXPECT_EQ(env.agent()->current_workflow, 7u);
    // The saved settings come back.
    EXPECT_EQ(env.agent()->acq_times_per_trigger, 10u);
    // For the image test the agent sends pair {1, 0}, times 1 and mode value 1, as
    // InlineImageStart checks. If they were not put back, later acquisitions would run with the
    // test's values.
    EXPECT_EQ(env.agent()->acq_pair[0], 3u);
    EXPECT_EQ(env.agent()->acq_pair[1], 2u);
    EXPECT_EQ(env.agent()->acq_mode_value, 0u);
    const auto ids = event_ids();
    // Two conditions mean the first one was 0, so a wait took place and event 1020 is expected
    // exactly once. The other rows must not send it.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 1020u), c.conditions.size() > 1 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Table, InlineImage, ::testing::ValuesIn(kImageCases),
                         [](const ::testing::TestParamInfo<ImageCase>& i) { return std::string(i.param.name); });

TEST(InlineImageStart, SendsTheImageSettingsAndContinuesAnOpenTest) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    // One answer for each of the two runs below. The first run leaves workflow 7 open, so the
    // second captures again without another start message.
    env.ta().script_step(0x41, 1, capture_done(16));
    env.ta().script_step(0x41, 1, capture_done(16));
    Bytes out(4, kSentinel);
    uint32_t length = 4;
    ASSERT_EQ(zor_extra_api(env.agent(), 3006, nullptr, 0, out.data(), &length), 0u);
    ASSERT_EQ(zor_extra_api(env.agent(), 3006, nullptr, 0, out.data(), &length), 0u);
    auto starts = env.payloads(0x40);
    ASSERT_EQ(starts.size(), 1u);  // the second run continues workflow 7
    // Times per trigger 1, mode pair {1, 0}, mode value 1, account "inline".
    const Bytes& p = starts[0];
    // Walks the items behind the 8-byte header. Each step skips tag, length and data, so an item
    // with 4 data bytes moves pos from 8 to 20. A missing tag gives an empty result, which then
    // fails the comparison at the caller.
    auto find = [&](uint32_t tag) {
        for (size_t pos = 8; pos + 8 <= p.size();) {
            const uint32_t t = zor_test::get32(&p[pos]), n = zor_test::get32(&p[pos + 4]);
            if (t == tag) return Bytes(p.begin() + pos + 8, p.begin() + pos + 8 + n);
            pos += 8 + n;
        }
        return Bytes{};
    };
    EXPECT_EQ(find(0x46040106), word_bytes(1));
    Bytes pair = word_bytes(1);
    zor_test::put32(pair, 0);
    EXPECT_EQ(find(0x46040102), pair);
    EXPECT_EQ(find(0x6104010D), word_bytes(1));
    const Bytes id = find(0x46040105);
    // 6 characters plus 14 make 20 bytes: 13 before the text, the text at 13 to 18, and one byte
    // after it, which the comparison below leaves out.
    ASSERT_EQ(id.size(), strlen("inline") + 14);
    EXPECT_EQ(std::string(id.begin() + 13, id.end() - 1), "inline");
}

TEST(InlineInvoke, CallbackFormReturnsAtOnceAndSendsTheVerdict) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    env.ta().script_step(0x41, 1, capture_done(1));
    clear_events();
    // A value that is neither verdict. Getting it back as the return value shows that command 3
    // returns the word in the caller's buffer, which this form has not touched.
    Bytes out = word_bytes(0x55);
    uint32_t length = 4;
    const Bytes in = word_bytes(1104);
    EXPECT_EQ(zor_extra_api(env.agent(), 3, in.data(), 4, out.data(), &length), 0x55u);
    // The caller's buffer is left alone: the verdict comes as event 2000.
    ASSERT_TRUE(env.wait_event(2000));
    EXPECT_EQ(word_of(out), 0x55u);
    for (const Event& e : events())
        if (e.id == 2000) {
            // The verdict travels in fid. Condition 1 is the one that fails in the image table as
            // well, so 1 is expected here.
            EXPECT_EQ(e.size, 24u);
            EXPECT_EQ(e.record.gid, 7u);
            EXPECT_EQ(e.record.fid, 1u);  // the verdict: fail
            EXPECT_EQ(e.record.remaining, 255u);
        }
}

// For command 3 the input word picks the test, and the return value repeats the word written to
// the output. An unknown id such as 4242 is logged but still gives 0.
TEST(InlineInvoke, CommandTable) {
    struct Case {
        uint32_t cid;
        std::vector<uint32_t> ids;
        uint32_t result;
        const char* line;
    };
    for (const Case& c : {Case{1100, {600, 617, 604, 605, 606, 699}, 0, "## INLINETOOL_DIRTYDOTS_TEST ##"},
                          Case{1101, {}, 0, "## INLINETOOL_READ_REV_TEST ##"},
                          Case{1102, {600, 601, 603, 699}, 0, "## INLINETOOL_REGISTER_RW_TEST ##"},
                          Case{4242, {}, 0, "Invalid parameter!"}}) {
        SCOPED_TRACE(c.cid);
        AgentEnv env;
        ASSERT_EQ(env.start(), 0u);
        const size_t before = env.ta().received().size();
        Bytes out(4, kSentinel);
        uint32_t length = 4;
        const Bytes in = word_bytes(c.cid);
        env.take_logs();
        EXPECT_EQ(zor_extra_api(env.agent(), 3, in.data(), 4, out.data(), &length), c.result);
        EXPECT_EQ(word_of(out), c.result);
        EXPECT_EQ(env.ta().inline_tests(), c.ids);
        // No step ids alone would not rule out a start message, so the total count of received
        // messages must be unchanged too.
        if (c.ids.empty()) {
            EXPECT_EQ(env.ta().received().size(), before);
        }
        EXPECT_TRUE(env.logged(c.line));
    }
}

TEST(InlineInvoke, HardwareUnavailableRunsNothing) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    env.agent()->hw_unavailable = 1;
    const size_t before = env.ta().received().size();
    // Starts at 0 so that the 1 read back proves the word was written on this path.
    Bytes out(4, 0);
    uint32_t length = 4;
    const Bytes in = word_bytes(1100);
    // The flag is checked before anything is sent: the caller gets 1 in both places and the
    // application receives no message.
    EXPECT_EQ(zor_extra_api(env.agent(), 3, in.data(), 4, out.data(), &length), 1u);
    EXPECT_EQ(word_of(out), 1u);
    EXPECT_EQ(env.ta().received().size(), before);
    EXPECT_TRUE(env.logged("HW Unavaliable"));
}

TEST(InlineInvoke, FailedStartReleasesTheCaller) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    // The start message 0x50 is answered with 1, so no step can follow. The call itself still
    // returns 0 and the failure is reported in the word.
    env.ta().script_reply(0x50, 1, {});
    Bytes out(4, 0);
    uint32_t length = 4;
    EXPECT_EQ(zor_extra_api(env.agent(), 3001, nullptr, 0, out.data(), &length), 0u);
    EXPECT_EQ(word_of(out), 1u);
    // The failed start counts as the failed test: the end test follows, and
    // fails to start as well.
    EXPECT_TRUE(env.ta().inline_tests().empty());
}

// The blocking inline command waits only briefly for a finger: with none,
// the test fails instead of holding the caller.
TEST(InlineInvoke, BlockingImageTestGivesUpWithoutAFinger) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    // Condition 0 together with a lifted finger forces the agent into its wait.
    env.ta().script_step(0x41, 1, capture_done(0));
    platform::virtual_finger().up();
    Bytes out(4, kSentinel);
    uint32_t length = 4;
    const Bytes in = word_bytes(1103);
    env.take_logs();
    clear_events();
    // Time passes once the wait has begun.
    std::thread later([&] {
        // The agent's clock moves only when the test advances it, so without this thread the
        // blocking call would not time out. Event 1020 has to come first: an advance made before
        // the wait began would not count against its 100 ms. The 200 ms then exceed that total.
        if (env.wait_event(1020)) env.clock().advance(std::chrono::milliseconds(200));
    });
    EXPECT_EQ(zor_extra_api(env.agent(), 3, in.data(), 4, out.data(), &length), 1u);
    later.join();
    EXPECT_EQ(word_of(out), 1u);
    EXPECT_TRUE(env.logged("timeout_for_one_try = 50, total_timeout = 100"));
    // The virtual finger outlives this test's environment, so it is put back down for the tests
    // that follow.
    platform::virtual_finger().down();
}

}  // namespace

namespace {

// Two host threads running factory tests at once: each caller's verdict
// and data come from its own sequence, and none returns before its steps.
TEST(InlineConcurrency, CallersRunTheirSequencesOneAtATime) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    constexpr int kRounds = 4;
    // The register sequence has no step 604, so only the single-test caller uses these replies.
    // Its data therefore stays within 40 to 47, the range checked in the threads.
    for (int i = 0; i < 2 * kRounds; ++i) env.ta().script_inline(604, with_data(word_bytes(40 + i)));
    // Both threads count their failures here, and the total is checked once after they have
    // joined.
    std::atomic<int> bad{0};
    // The length decides what can be seen behind the word: 8 leaves room for the four-byte count,
    // while 5 leaves one byte that the register test must not touch.
    auto caller = [&](uint32_t command, size_t length) {
        for (int i = 0; i < kRounds; ++i) {
            Bytes out(length, kSentinel);
            uint32_t n = static_cast<uint32_t>(length);
            const Bytes id = word_bytes(604);
            const bool single = command == 3000;
            if (zor_extra_api(env.agent(), command, single ? id.data() : nullptr, single ? 4 : 0, out.data(), &n) !=
                0u)
                ++bad;
            if (word_of(out) != 0u) ++bad;
            // The dark count lands only in the single-test caller's buffer.
            if (single && (zor_test::get32(out.data() + 4) < 40 || zor_test::get32(out.data() + 4) >= 48)) ++bad;
            if (!single && out[4] != kSentinel) ++bad;
        }
    };
    std::thread a(caller, 3000u, 8u), b(caller, 3001u, 5u);
    a.join();
    b.join();
    EXPECT_EQ(bad.load(), 0);
    // The steps of one sequence are never interleaved with another's.
    const auto ids = env.ta().inline_tests();
    size_t i = 0;
    int singles = 0, registers = 0;
    // Splits the recorded ids into whole sequences. A 604 stands alone, and anything else must
    // begin a complete block of four. An interleaved run such as 600, 604, 601 would break the
    // comparison.
    while (i < ids.size()) {
        if (ids[i] == 604) {
            ++singles;
            i += 1;
            continue;
        }
        const std::vector<uint32_t> reg = {600, 601, 603, 699};
        // Stops before the slice below could run past the end of the ids.
        ASSERT_LE(i + 4, ids.size());
        EXPECT_EQ(std::vector<uint32_t>(ids.begin() + i, ids.begin() + i + 4), reg) << "at " << i;
        ++registers;
        i += 4;
    }
    EXPECT_EQ(singles, kRounds);
    EXPECT_EQ(registers, kRounds);
}

}  // namespace

namespace {

// The short finger wait belongs to the inline finger-on command: a later
// image test through its direct command waits as long as the finger takes.
TEST(InlineInvoke, DirectImageTestAfterTheInlineCommandWaitsWithoutLimit) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    // The first run passes at once with condition 16. Its purpose is to have command 1103 apply
    // its short limits before the direct command runs.
    env.ta().script_step(0x41, 1, capture_done(16));
    Bytes out(4, kSentinel);
    uint32_t length = 4;
    const Bytes in = word_bytes(1103);
    ASSERT_EQ(zor_extra_api(env.agent(), 3, in.data(), 4, out.data(), &length), 0u);
    ASSERT_EQ(word_of(out), 0u);
    // The 0 makes the direct command wait, so that its limits appear in the log; the 16 lets it
    // pass afterwards.
    env.ta().script_step(0x41, 1, capture_done(0));
    env.ta().script_step(0x41, 1, capture_done(16));
    env.take_logs();
    ASSERT_EQ(zor_extra_api(env.agent(), 3006, nullptr, 0, out.data(), &length), 0u);
    EXPECT_EQ(word_of(out), 0u);
    // Limits of 50 and 100 here would mean that the earlier command's setting had stayed behind.
    EXPECT_FALSE(env.logged("timeout_for_one_try = 50, total_timeout = 100"));
    EXPECT_TRUE(env.logged("timeout_for_one_try = 500"));
}

}  // namespace

namespace {

// The -97 wait of a chain holds the next link until the finger comes, and
// gives up only after 60 s on the agent's clock.
TEST(InlineChain, MinusNinetySevenHoldsTheNextLinkUntilTheFingerOrSixtySeconds) {
    for (bool finger : {true, false}) {
        SCOPED_TRACE(finger ? "finger comes" : "no finger");
        AgentEnv env;
        ASSERT_EQ(env.start(), 0u);
        InlineReply r;
        r.last_result = -97;
        env.ta().script_inline(611, r);
        platform::virtual_finger().up();
        Bytes out(4, kSentinel);
        uint32_t length = 4;
        // Starts at a value other than the expected 0, so that the final check depends on the call
        // having stored its result.
        std::atomic<uint32_t> result{99};
        // The call blocks for the whole wait, so it runs on its own thread while the test moves
        // the finger or the clock.
        std::thread caller([&] { result = zor_extra_api(env.agent(), 3005, nullptr, 0, out.data(), &length); });
        const std::vector<uint32_t> held = {600, 611};
        // Both conditions are needed. The ids alone would match as soon as step 611 was recorded,
        // before the wait had begun; the configured interrupt shows that the agent is waiting by
        // the time the finger or the clock moves.
        const bool waiting =
            wait_for([&] { return env.ta().inline_tests() == held && env.zrfp()->interrupt_configured(); });
        EXPECT_TRUE(waiting);
        if (finger) {
            platform::virtual_finger().down();
        } else {
            env.clock().advance(std::chrono::seconds(59));
            // One try of 500 ms passes with the total still short of 60 s.
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            EXPECT_EQ(env.ta().inline_tests(), held);
            // 59 s + 2 s = 61 s, which passes the 60 s total.
            env.clock().advance(std::chrono::seconds(2));
        }
        caller.join();
        EXPECT_EQ(result.load(), 0u);
        // Running out of time is not a failure: the remaining links run and the word is 0, just as
        // when the finger comes. The interrupt must be switched off in both cases.
        EXPECT_EQ(env.ta().inline_tests(), (std::vector<uint32_t>{600, 611, 612, 613, 615, 616, 699}));
        EXPECT_EQ(word_of(out), 0u);
        EXPECT_FALSE(env.zrfp()->interrupt_configured());
        platform::virtual_finger().down();
    }
}

// The logged values and the copy follow the reply's echoed test id, not the
// id that was asked for.
TEST(InlineTestData, LoggedValuesFollowTheEchoedId) {
    auto f32 = [](float v) {
        Bytes b(4);
        memcpy(b.data(), &v, 4);
        return b;
    };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes b;
        for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
        return b;
    };
    // The lines are matched as parts of log lines, and their number must match as well, so an
    // empty list demands that no value is logged.
    struct Case {
        uint32_t echo;
        Bytes data;
        std::vector<std::string> lines;
        bool copied;
    };
    // The log order need not follow the data. For 610 the words after the two floats are 9, 10 and
    // 11, logged as dr_uniformity, rv_signal and rv_signal16. For 614 the log shows nine of the
    // ten bytes, yet all ten are copied. The echoes 611 and 602 lead to neither log nor copy,
    // although their replies carry data.
    const std::vector<Case> cases = {
        {605, word_bytes(3), {"FP_INLINE_6XX_WHITE_PXL_TEST fail_count = 3"}, true},
        {606, word_bytes(4), {"FP_INLINE_6XX_DEFECT_PXL_TEST fail_count = 4"}, true},
        {607,
         cat({word_bytes(5), word_bytes(6), word_bytes(7), word_bytes(8)}),
         {"FP_INLINE_6XX_IMG_CALIBRATION gain = 5", "FP_INLINE_6XX_IMG_CALIBRATION dsm_ofs_scn = 6",
          "FP_INLINE_6XX_IMG_CALIBRATION dsm_ofs_vdm = 7", "FP_INLINE_6XX_IMG_CALIBRATION ssm_ofs_scn = 8"},
         true},
        // A short item: the missing fields read as 0, nothing past it.
        {607,
         word_bytes(9),
         {"IMG_CALIBRATION gain = 9", "IMG_CALIBRATION dsm_ofs_scn = 0", "IMG_CALIBRATION dsm_ofs_vdm = 0",
          "IMG_CALIBRATION ssm_ofs_scn = 0"},
         true},
        {608, f32(1.5f), {"FP_INLINE_6XX_UPDATE_BACKGROUND_IMG noise_background = 1.50"}, true},
        {609, word_bytes(0x11223344), {}, true},
        {610,
         cat({f32(2.25f), f32(0.5f), word_bytes(9), word_bytes(10), word_bytes(11)}),
         {"FP_INLINE_6XX_DYNAMIC_RANGE rv_snr = 2.250", "FP_INLINE_6XX_DYNAMIC_RANGE rv_signal = 10",
          "FP_INLINE_6XX_DYNAMIC_RANGE rv_signal16 = 11", "FP_INLINE_6XX_DYNAMIC_RANGE noise_background = 0.50",
          "FP_INLINE_6XX_DYNAMIC_RANGE dr_uniformity = 9"},
         true},
        {614, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xAB, 0xCD},
         {"FP_INLINE_6XX_GET_UID uid=0102030405060708AB"}, true},
        {611, word_bytes(12), {}, false},
        {602, word_bytes(13), {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.echo);
        AgentEnv env;
        ASSERT_EQ(env.start(), 0u);
        InlineReply reply = with_data(c.data);
        // The request is for 602 throughout, and only the echoed id changes. Code that went by the
        // requested id would treat all the cases alike.
        reply.echo = c.echo;
        env.ta().script_inline(602, reply);
        Bytes out(32, kSentinel);
        // Leaves 24 - 4 = 20 bytes for data, just enough for the five words of 610. The last eight
        // bytes of the 32-byte buffer must keep the sentinel.
        uint32_t length = 24;
        const Bytes id = word_bytes(602);
        env.take_logs();
        ASSERT_EQ(zor_extra_api(env.agent(), 3000, id.data(), 4, out.data(), &length), 0u);
        const auto logs = env.take_logs();
        std::vector<std::string> data_lines;
        for (const auto& l : logs)
            if (l.find("FP_INLINE_6XX_") != std::string::npos) data_lines.push_back(l);
        EXPECT_EQ(data_lines.size(), c.lines.size());
        for (const auto& want : c.lines) {
            bool found = false;
            for (const auto& l : data_lines) found = found || l.find(want) != std::string::npos;
            EXPECT_TRUE(found) << want;
        }
        Bytes expected(32, kSentinel);
        memset(expected.data(), 0, 4);
        if (c.copied) memcpy(expected.data() + 4, c.data.data(), std::min<size_t>(c.data.size(), 20));
        EXPECT_EQ(out, expected);
    }
}

// Adapts the agent's cancel to the untyped signature that the thread manager takes, so that the
// test below can put a working cancel function back.
zor_ec cancel_through_agent(void* agent, uint32_t flag) {
    return ree_cancel_execute(static_cast<ree_zor_agent_t*>(agent), flag);
}

// A test that cannot be queued (the task thread's token is held and nothing
// can cancel its holder) releases its caller at once with a failed verdict.
TEST(InlineInvoke, TestsThatCannotBeQueuedReleaseTheirCaller) {
    struct Case {
        uint32_t command;
        uint32_t cid;     // of command 3
        uint32_t result;  // returned
        uint32_t word;    // left in the output
        bool event;       // verdict as event 2000
    };
    // The direct commands return 0 and report the failure in the word. Command 3 returns the word
    // itself, so 1100 and 1103 give 1. The callback form 1104 leaves 0x55 in place and sends its
    // verdict as an event.
    for (const Case& c : {Case{3001, 0, 0, 1, false}, Case{3000, 0, 0, 1, false}, Case{3006, 0, 0, 1, false},
                          Case{3, 1100, 1, 1, false}, Case{3, 1103, 1, 1, false}, Case{3, 1104, 0x55, 0x55, true}}) {
        SCOPED_TRACE(testing::Message() << c.command << " " << c.cid);
        AgentEnv env;
        ASSERT_EQ(env.start(), 0u);
        // With the token taken and no cancel function set, queuing must fail instead of waiting.
        // The unchanged message count below confirms that no test ran.
        ASSERT_EQ(thread_try_lock_operation(), 0u);
        thread_manager_set_cancel_func(nullptr);
        clear_events();
        const size_t before = env.ta().received().size();
        Bytes out = word_bytes(0x55);
        uint32_t length = 4;
        const Bytes in = word_bytes(c.command == 3 ? c.cid : 602);
        EXPECT_EQ(zor_extra_api(env.agent(), c.command, in.data(), 4, out.data(), &length), c.result);
        EXPECT_EQ(word_of(out), c.word);
        EXPECT_EQ(env.ta().received().size(), before);
        std::vector<Event> verdicts;
        for (const Event& e : events())
            if (e.id == 2000) verdicts.push_back(e);
        ASSERT_EQ(verdicts.size(), c.event ? 1u : 0u);
        if (c.event) {
            EXPECT_EQ(verdicts[0].record.gid, 7u);
            EXPECT_EQ(verdicts[0].record.fid, 1u);
            EXPECT_EQ(verdicts[0].record.remaining, 255u);
        }
        // The token and the cancel function belong to the thread manager and not to this
        // environment, so both are restored before the next case starts.
        thread_manager_set_cancel_func(cancel_through_agent);
        thread_unlock_operation();
    }
}

// The callback form returns while its test still waits for a finger; the
// verdict follows once the finger comes.
TEST(InlineInvoke, CallbackFormReturnsWhileTheTestWaits) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    env.ta().script_step(0x41, 1, capture_done(0));
    env.ta().script_step(0x41, 1, capture_done(16));
    platform::virtual_finger().up();
    clear_events();
    // A marker that is neither 0 nor 1, so a verdict written into the caller's buffer could not be
    // mistaken for it.
    Bytes out = word_bytes(7);
    uint32_t length = 4;
    const Bytes in = word_bytes(1104);
    EXPECT_EQ(zor_extra_api(env.agent(), 3, in.data(), 4, out.data(), &length), 7u);
    ASSERT_TRUE(env.wait_event(1020));
    ASSERT_TRUE(wait_for([&] { return env.zrfp()->interrupt_configured(); }));
    // Checked while the interrupt is set and the finger still up. This order proves that the call
    // returned before any verdict existed; after the finger comes down the check would race with
    // the event.
    for (uint32_t id : event_ids()) EXPECT_NE(id, 2000u);
    platform::virtual_finger().down();
    ASSERT_TRUE(env.wait_event(2000));
    for (const Event& e : events())
        if (e.id == 2000) {
            EXPECT_EQ(e.record.fid, 0u);  // a normal finger passes
            EXPECT_EQ(e.record.remaining, 255u);
        }
    EXPECT_EQ(word_of(out), 7u);
    // Passing does not close the image workflow, so a further image test could continue it.
    EXPECT_EQ(env.agent()->current_workflow, 7u);
}

}  // namespace
