// What the host or the application may send wrong: refused tokens, short
// tokens, malformed registration records, oversized reply entries, labels
// without a terminator, sub types outside the finger list, short token items.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>

#include "agent_fixture.h"
#include "ree_zor_agent_impl.h"

using namespace zor_agent_test;
using zor_test::put32;

namespace {

// Each token here has the right length, so the agent accepts the call and returns 0; the refusal
// only comes later, as event 1001 from the run. Every case gets its own AgentEnv, so no challenge
// or event carries over.
TEST(BadToken, RefusedByTheApplicationEndsWith1001) {
    struct Case {
        const char* name;
        // A function and not a ready token, because the challenge comes from zor_pre_enroll on an
        // agent that exists only once the case's env has started.
        std::function<Bytes(AgentEnv&)> token;
    };
    const Case cases[] = {
        {"wrong key",
         [](AgentEnv& env) {
             Bytes other(32, 0x11);
             return zor_test::make_auth_token(other, zor_pre_enroll(env.agent()), 1, 2, 3);
         }},
        {"stale challenge",
         [](AgentEnv& env) {
             const uint64_t old = zor_pre_enroll(env.agent());
             // The second call replaces the challenge, so a token made for the old one must fail
             // although its key is right.
             zor_pre_enroll(env.agent());
             return zor_test::make_auth_token(kAuthKey, old, 1, 2, 3);
         }},
        {"flipped mac",
         [](AgentEnv& env) {
             Bytes t = env.enroll_token();
             // One bit of the last of the 69 bytes changes; the length and all other bytes stay as
             // a good token has them.
             t[68] ^= 1;
             return t;
         }},
    };
    for (const Case& c : cases) {
        AgentEnv env;
        ASSERT_EQ(env.start(), 0u);
        Bytes token = c.token(env);
        // Cleared after the token is made and before the run starts, since the check below
        // compares the whole list of events.
        clear_events();
        ASSERT_EQ(zor_enroll(env.agent(), token.data(), 69, 7, 42, 0), 0u) << c.name;
        ASSERT_TRUE(env.wait_event(1001)) << c.name;
        EXPECT_EQ(event_ids(), (std::vector<uint32_t>{1001})) << c.name;
        EXPECT_EQ(env.ta().workflow() == 2, false) << c.name;
    }
}

TEST(BadToken, WrongLengthGives3AndSendsNothing) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    Bytes token = env.enroll_token();
    env.clear_received_mark();
    // One byte too few, one too many, and a null pointer with the right length: each is refused in
    // the call itself.
    EXPECT_EQ(zor_enroll(env.agent(), token.data(), 68, 7, 42, 0), 3u);
    EXPECT_EQ(zor_enroll(env.agent(), token.data(), 70, 7, 42, 0), 3u);
    EXPECT_EQ(zor_enroll(env.agent(), nullptr, 69, 7, 42, 0), 3u);
    // Nothing signals that a command was not sent, so the task thread gets 50 ms in which a
    // wrongly started enrolment would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(env.payloads(0x10).empty());
    EXPECT_TRUE(event_ids().empty());
}

// The enrolment start carries the caller's 69 bytes and three zeros, read
// from the agent's own copy: the caller's buffer may go at once.
TEST(BadToken, TokenIsCopiedAndPadded) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    env.ta().script_step(0x11, 1, capture_done());
    env.ta().script_step(0x11, 3, processed(5));
    Bytes expected;
    {
        // The token lives on the heap in a scope of its own: it is overwritten with 0xEE right
        // after the call and then freed, so an agent that kept the pointer would send wrong bytes
        // or read freed memory.
        auto token = std::make_unique<Bytes>(env.enroll_token());
        expected = *token;
        ASSERT_EQ(zor_enroll(env.agent(), token->data(), 69, 7, 42, 0), 0u);
        memset(token->data(), 0xEE, token->size());
    }
    ASSERT_TRUE(env.wait_enroll_end());
    EXPECT_TRUE(env.wait_event(1000));
    auto starts = env.payloads(0x10);
    ASSERT_EQ(starts.size(), 1u);
    // First entry: tag, size 72, the token, three zeros.
    expected.resize(72, 0);
    // The entry follows 8 header bytes: its tag is at 8, its size at 12 and its data from 16 up to
    // 88, which makes 72 bytes.
    EXPECT_EQ(zor_test::get32(&starts[0][12]), 72u);
    EXPECT_EQ(Bytes(starts[0].begin() + 16, starts[0].begin() + 88), expected);
}

// Builds a record with the finger id at 0, the name length at 50 and the name from 54 on, filled
// with 'n' and without a terminator. The length is written as given, even where it contradicts the
// size. The size must be at least 54, or the copies would write past the end.
Bytes registration_with(uint32_t name_length, size_t size, uint32_t fid_at_0 = 1000) {
    Bytes r(size, 0);
    memcpy(&r[0], &fid_at_0, 4);
    memcpy(&r[50], &name_length, 4);
    for (size_t i = 54; i < size; ++i) r[i] = 'n';
    return r;
}

TEST(BadRegistration, NameTooLongOrBeyondTheReplyMeansNoIdentity) {
    // A record of 312 bytes has 312 - 54 = 258 for the name. 300 goes beyond that; 256 would fit
    // but is one above the longest name, 255; and 60 bytes hold only 6 of the 20 claimed.
    const std::pair<uint32_t, size_t> cases[] = {{300, 312}, {256, 312}, {20, 60}};
    for (auto [length, size] : cases) {
        AgentEnv env;
        env.ta().add_template(0, "User-42");
        ASSERT_EQ(env.start(), 0u);
        env.ta().set_registration(registration_with(length, size));
        ASSERT_EQ(zor_enumerate(env.agent()), 0u);
        ASSERT_EQ(events().size(), 1u);
        EXPECT_EQ(events()[0].id, 1200u);
        // The finger is still listed, but with id 0 in place of the record's 1000.
        EXPECT_EQ(events()[0].record.fid, 0u) << length;
        clear_events();
        // Without an identity there is nothing to name in a removal: the call still returns 0 and
        // sends 1201, but no 0x3003 goes out and the template stays.
        EXPECT_EQ(zor_remove(env.agent(), 7, 0), 0u);
        EXPECT_EQ(event_ids(), (std::vector<uint32_t>{1201}));
        EXPECT_TRUE(env.payloads(0x3003).empty()) << length;
        EXPECT_EQ(env.ta().templates().size(), 1u);
        EXPECT_TRUE(env.logged("No registered identity")) << length;
    }
}

TEST(BadRegistration, LongestNameFillsTheIdentityRecord) {
    AgentEnv env;
    env.ta().add_template(0, std::string(255, 'L'));
    ASSERT_EQ(env.start(), 0u);
    ASSERT_EQ(zor_remove(env.agent(), 7, 1000), 0u);
    auto sent = env.payloads(0x3003);
    ASSERT_EQ(sent.size(), 1u);
    // {1, bytes} {tag, 269, record}: the name ends at the record's last byte.
    ASSERT_EQ(sent[0].size(), 8u + 8u + 269u);
    // The record begins with its own length, 269, of which 14 bytes are not name characters; the
    // closing zero is one of them.
    EXPECT_EQ(zor_test::get32(&sent[0][16]), 255u + 14u);
    EXPECT_EQ(sent[0].back(), 0);
    EXPECT_EQ(sent[0][sent[0].size() - 2], 'L');
}

// Each case alters one thing in a good match step. A null log means that no log line is checked.
struct MatchCase {
    const char* name;
    std::function<void(Step&)> change;
    uint32_t fid;
    size_t token_bytes;  // leading token bytes that equal the item
    const char* log;
};

TEST(BadReply, MalformedMatchResults) {
    const MatchCase cases[] = {
        // Read within its 64 bytes (ASan would see a read past them).
        {"label without NUL", [](Step& s) { s.label = std::string(64, 'A'); }, 1000, 69, nullptr},
        {"sub type 12", [](Step& s) { s.sub_type = 12; }, 0, 69, "sub_type 12 outside the finger list"},
        {"10-byte token item",
         [](Step& s) {
             // The 10 bytes are copied and the other 59 of the token must be zero, not leftovers.
             s.token = false;
             s.token_item = Bytes(10, 0x77);
         },
         1000, 10, nullptr},
        {"token item larger than the buffer",
         [](Step& s) {
             // One byte over the limit of 72: nothing is copied, so the token is all zeros, yet
             // the match still names finger 1000.
             s.token = false;
             s.token_item = Bytes(73, 0x66);
         },
         1000, 0, "Invalid size [73, 72]"},
    };
    for (const MatchCase& c : cases) {
        AgentEnv env;
        env.ta().add_template(0, "User-42");
        ASSERT_EQ(env.start(), 0u);
        Step s = matched(0);
        c.change(s);
        env.ta().script_step(0x21, 1, s);
        env.authenticate_and_wait();
        // Starts with id 0, so a run without a 1010 stops at the assertion below.
        Event auth{};
        for (const Event& e : events()) {
            if (e.id == 1010) auth = e;
        }
        ASSERT_EQ(auth.id, 1010u) << c.name;
        // In a 1010 event the finger id is carried in the remaining field.
        EXPECT_EQ(auth.record.remaining, c.fid) << c.name;
        Bytes item = env.ta().last_token();
        Bytes want(69, 0);
        memcpy(want.data(), item.data(), c.token_bytes);
        EXPECT_EQ(auth.token, want) << c.name;
        if (c.log) {
            EXPECT_TRUE(env.logged(c.log)) << c.name;
        }
    }
}

TEST(BadReply, OversizedFirstEntryFailsTheStep) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    Step big = matched();
    big.declared_size = 4000;
    env.ta().script_step(0x21, 1, big);
    env.authenticate_and_wait();
    // The unreadable verdict is reported as an unexpected one.
    EXPECT_EQ(event_ids(), (std::vector<uint32_t>{1009, 1100}));
    std::vector<Cmd> cmds = env.flow_commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back(), (Cmd{0x21, 0xFF}));
    // The same from a match step of its own (set while the task thread is
    // held: its idle run reads the flag).
    auto set_skip_match = [&](uint32_t v) {
        ASSERT_EQ(thread_try_lock_operation(), 0u);
        env.agent()->skip_match_step = v;
        thread_unlock_operation();
    };
    // With the flag at 0 the verdict comes from a separate step, event 3, so the capture is
    // answered normally and the oversized entry comes one step later.
    set_skip_match(0);
    env.ta().script_step(0x21, 1, capture_done());
    env.ta().script_step(0x21, 3, big);
    env.authenticate_and_wait();
    EXPECT_EQ(event_ids(), (std::vector<uint32_t>{1009, 1100}));
    set_skip_match(1);
    // The enrolment's smaller step buffer too.
    Step step = capture_done();
    step.declared_size = 4000;
    env.ta().script_step(0x11, 1, step);
    env.enroll_and_wait();
    EXPECT_TRUE(env.ta().templates().empty());
    // Unlike the verification, an enrolment whose step fails sends no event of its own.
    EXPECT_EQ(event_ids(), std::vector<uint32_t>{});
}

}  // namespace
