// Acquisition and navigation run against scripted application steps.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "agent_fixture.h"
#include "platform/virtual_finger.h"
#include "ree_io_control.h"
#include "ree_thread_manager.h"
#include "ree_zor_agent_impl.h"

using namespace zor_agent_test;

namespace {

// Each event becomes its id as text. A 1038 event also carries its record, so fid 5 with 2
// remaining reads "1038/s5r2", and a whole run can be compared as one list of strings.
std::vector<std::string> describe(const std::vector<Event>& ev) {
    std::vector<std::string> out;
    for (const Event& e : ev) {
        std::string s = std::to_string(e.id);
        if (e.id == 1038) s += "/s" + std::to_string(e.record.fid) + "r" + std::to_string(e.record.remaining);
        out.push_back(s);
    }
    return out;
}

// Tag -> value of a start message: count, byte count, then the entries.
std::map<uint32_t, Bytes> parse_params(const Bytes& p) {
    std::map<uint32_t, Bytes> out;
    // The first eight bytes are the count and the byte count, so entries begin at offset 8. Each
    // entry is a four-byte tag, a four-byte size and then that many bytes of value.
    size_t pos = 8;
    while (pos + 8 <= p.size()) {
        const uint32_t tag = zor_test::get32(&p[pos]), size = zor_test::get32(&p[pos + 4]);
        // An entry whose size reaches past the end stops the parse and keeps what was read before
        // it. A tag that occurs twice keeps its last value.
        if (pos + 8 + size > p.size()) break;
        out[tag] = Bytes(p.begin() + pos + 8, p.begin() + pos + 8 + size);
        pos += 8 + size;
    }
    return out;
}

void set_count(ree_zor_agent_t* a, uint8_t count) {
    // Four bytes of item number come first, then the value. Item 100 is the number of captures to
    // store.
    const uint8_t in[5] = {100, 0, 0, 0, count};
    ASSERT_EQ(zor_extra_api(a, 2002, in, sizeof in, nullptr, nullptr), 0u);
}

// Waits until the task thread has given its token back.
void wait_idle() {
    // A try-lock that returns 0 has taken the lock, so it is released again before the wait ends.
    // Otherwise the next run could not get the token.
    ASSERT_TRUE(wait_for([] {
        if (thread_try_lock_operation() != 0) return false;
        thread_unlock_operation();
        return true;
    }));
}

// One scripted run. The script runs after the agent has started, wait_flag goes straight into
// acq_mode, and an empty command list means that the commands are not compared.
struct AcqCase {
    const char* name;
    uint8_t count;
    uint32_t wait_flag;
    std::function<void(zor_test::SimZorTa&)> script;
    std::vector<std::string> events;
    std::vector<Cmd> commands;  // after the start
};

// The step is answered with status 3 while the reply itself keeps its default status, so the agent
// sees a capture that failed and not a command that failed.
Step failed_capture() {
    Step s;
    s.status = 3;
    return s;
}

// The last event of each list occurs once in it, because the test waits for that event. The s5 is
// the subtype the agent uses when no item 101 has been synced. With wait flag 0 a single store
// ends the run with r0, although the count is 3.
const std::vector<AcqCase> kAcqCases = {
    {"CountThreeStoresThreeWithoutFinalFingerOff", 3, 1,
     [](zor_test::SimZorTa& ta) {
         // One capture for each store. The remaining number falls 2, 1, 0, and step 2 follows the
         // first two stores but not the third, which goes straight to the end command.
         for (int i = 0; i < 3; ++i) ta.script_step(0x41, 1, capture_done());
     },
     {"1038/s5r2", "1038/s5r1", "1038/s5r0", "1000"},
     {{0x41, 1}, {0x41, 8}, {0x41, 2}, {0x41, 1}, {0x41, 8}, {0x41, 2}, {0x41, 1}, {0x41, 8}, {0x42, 0}}},
    {"NoWaitFlagStoresOnceWithoutWaiting", 3, 0,
     [](zor_test::SimZorTa& ta) { ta.script_step(0x41, 1, capture_done(0)); },
     {"1038/s5r0", "1000"},
     {{0x41, 1}, {0x41, 8}, {0x42, 0}}},
    {"WaitFlagWaitsForAFingerFirst", 1, 1,
     [](zor_test::SimZorTa& ta) {
         // Condition 0 with the wait flag set is not stored. The agent reports 1020, waits, and
         // captures again, and the second answer is the one it stores.
         ta.script_step(0x41, 1, capture_done(0));
         ta.script_step(0x41, 1, capture_done());
     },
     {"1020", "1038/s5r0", "1000"},
     {{0x41, 1}, {0x41, 1}, {0x41, 8}, {0x42, 0}}},
    {"FailedCapturesRepeatThenGiveUp", 1, 1,
     [](zor_test::SimZorTa& ta) {
         // Twelve failures are scripted but ten captures are expected, so it is the agent's own
         // limit that ends the loop and not the end of the script. The run still closes with 1000
         // and stores nothing.
         for (int i = 0; i < 12; ++i) ta.script_step(0x41, 1, failed_capture());
     },
     {"1000"},
     {{0x41, 1}, {0x41, 1}, {0x41, 1}, {0x41, 1}, {0x41, 1}, {0x41, 1}, {0x41, 1}, {0x41, 1}, {0x41, 1},
      {0x41, 1}, {0x42, 0}}},
    {"FailedCaptureThenSuccess", 1, 1,
     [](zor_test::SimZorTa& ta) {
         // One failure costs only a repeated capture. No event reports it, and the store that
         // follows is numbered as if it had been the first try.
         ta.script_step(0x41, 1, failed_capture());
         ta.script_step(0x41, 1, capture_done());
     },
     {"1038/s5r0", "1000"},
     {{0x41, 1}, {0x41, 1}, {0x41, 8}, {0x42, 0}}},
    {"SensorErrorCancelsAndEnds", 2, 1,
     [](zor_test::SimZorTa& ta) {
         Step s;
         // Status 86 is not retried like status 3. The agent sends the cancel step and the end
         // command, and 1027 stands alone without a closing 1000 or 1001.
         s.status = 86;
         ta.script_step(0x41, 1, s);
     },
     {"1027"},
     {{0x41, 1}, {0x41, 0xFF}, {0x42, 0}}},
    {"StartFailureReportsFailure", 1, 1, [](zor_test::SimZorTa& ta) { ta.script_reply(0x40, 1, {}); }, {"1001"},
     {}},
};

// Without this, gtest would print the raw bytes of a case when a test fails. It is found through
// the namespace of the type, so it has to stay beside the struct.
void PrintTo(const AcqCase& c, std::ostream* os) { *os << c.name; }

class Acquisition : public ::testing::TestWithParam<AcqCase> {};

TEST_P(Acquisition, Sequence) {
    const AcqCase& c = GetParam();
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    set_count(env.agent(), c.count);
    // The flag is written directly into the agent, before the run starts and while no task is
    // using it.
    env.agent()->acq_mode = c.wait_flag;
    c.script(env.ta());
    // Events and the command mark are reset as the last step before the run, so that nothing from
    // the start or the settings enters the comparison.
    clear_events();
    env.clear_received_mark();
    ASSERT_EQ(zor_acquisition(env.agent()), 0u);
    // Waiting for the last expected event only shows that the run got that far. The full list is
    // compared later, so a surplus event after it still fails the test.
    const std::string last = c.events.back();
    ASSERT_TRUE(wait_for([&] {
        auto d = describe(events());
        return !d.empty() && d.back() == last;
    }));
    // The task may send commands after its last event, so the command list is read only once the
    // thread is free.
    wait_idle();
    EXPECT_EQ(describe(events()), c.events);
    auto cmds = env.flow_commands();
    // The open verification is ended first, then the acquisition opens.
    std::vector<Cmd> after;
    // The flag is raised after the check, which keeps the start command itself out of the list.
    // For example 0x2F, 0x40, 0x41/1 leaves only 0x41/1.
    bool started = false;
    for (const Cmd& x : cmds) {
        if (started) after.push_back(x);
        started = started || x.cid == 0x40;
    }
    // This holds for the refused start too, because the application records the command before the
    // agent learns of the failure.
    EXPECT_TRUE(started);
    if (!c.commands.empty()) {
        EXPECT_EQ(after, c.commands);
    }
    if (c.wait_flag == 0) {
        // The prompt comes before the store's progress event.
        const auto logs = env.take_logs();
        // Finds the first log line containing the text. Both results point into the same vector,
        // so their distances from its beginning give the order of the lines.
        auto line = [&](const char* text) {
            return std::find_if(logs.begin(), logs.end(),
                                [text](const std::string& l) { return l.find(text) != std::string::npos; });
        };
        const auto prompt = line("0 <<<<<<<PLEASE PUT OBJECT ON AND PRESS ENTER>>>>>>>");
        const auto progress = line("entered, event_id 1038");
        ASSERT_NE(prompt, logs.end());
        ASSERT_NE(progress, logs.end());
        EXPECT_LT(prompt - logs.begin(), progress - logs.begin());
    }
}

// The case name becomes part of the test name, where gtest accepts only letters, digits and
// underscores and no duplicates. New cases must keep to that.
INSTANTIATE_TEST_SUITE_P(Table, Acquisition, ::testing::ValuesIn(kAcqCases),
                         [](const ::testing::TestParamInfo<AcqCase>& i) { return std::string(i.param.name); });

// Two settings are changed through items 101 and 103 and the rest keep the agent's defaults, so
// the start message shows both kinds side by side.
TEST(AcquisitionStart, SendsTheSettings) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    const uint8_t subtype[5] = {101, 0, 0, 0, 9};
    ASSERT_EQ(zor_extra_api(env.agent(), 2002, subtype, 5, nullptr, nullptr), 0u);
    const uint8_t times[5] = {103, 0, 0, 0, 4};
    ASSERT_EQ(zor_extra_api(env.agent(), 2002, times, 5, nullptr, nullptr), 0u);
    env.ta().script_step(0x41, 1, capture_done());
    clear_events();
    ASSERT_EQ(zor_acquisition(env.agent()), 0u);
    ASSERT_TRUE(env.wait_event(1000));
    wait_idle();
    auto starts = env.payloads(0x40);
    // payloads() ignores the command mark and looks at everything received since the environment
    // was made. One entry therefore means that this run sent the only acquisition start.
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_GE(starts[0].size(), 4u);
    EXPECT_EQ(zor_test::get32(starts[0].data()), 26u);
    auto p = parse_params(starts[0]);
    // Looking up a missing tag yields an empty value, so the size is asserted before the bytes are
    // read.
    ASSERT_EQ(p[0x46040106].size(), 4u);
    EXPECT_EQ(zor_test::get32(p[0x46040106].data()), 4u);  // times per trigger
    EXPECT_EQ(zor_test::get32(p[0x46040107].data()), 1u);  // wait flag
    const Bytes& id = p[0x46040105];
    // The 14 extra bytes are the total size (4), a word not checked here (4), the flag byte (1),
    // the name size (4) and the terminator (1). With the 11 letters of the name that makes 25, and
    // the name starts at offset 13.
    ASSERT_EQ(id.size(), strlen("TestAccount") + 14);
    EXPECT_EQ(zor_test::get32(id.data()), id.size());
    EXPECT_EQ(id[8], 9);  // the subtype in the flag byte
    EXPECT_EQ(std::string(id.begin() + 13, id.end() - 1), "TestAccount");
    EXPECT_EQ(id.back(), 0);
    // Byte 0 holds the number of gains, which leaves room for 15 gains behind it.
    ASSERT_EQ(p[0x62040112].size(), 16u);
    EXPECT_EQ(p[0x62040112][0], 1);   // gain count
    EXPECT_EQ(p[0x62040112][1], 48);  // first gain
    ASSERT_EQ(p[0x46040102].size(), 8u);
    EXPECT_EQ(zor_test::get32(p[0x46040102].data()), 3u);
    EXPECT_EQ(zor_test::get32(p[0x46040102].data() + 4), 2u);
    EXPECT_EQ(p[0x61040108].size(), 644u);
    // The progress record carries the subtype.
    for (const Event& e : events())
        if (e.id == 1038) {
            EXPECT_EQ(e.record.fid, 9u);
        }
}

TEST(AcquisitionStart, AFailedEndLeavesTheAcquisitionOpenForTheNextRun) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    env.ta().script_step(0x41, 1, capture_done());
    // The refusal stays in force for later end commands as well, which is why the second run also
    // finishes with 1001.
    env.ta().script_reply(0x42, 1, {});
    clear_events();
    ASSERT_EQ(zor_acquisition(env.agent()), 0u);
    ASSERT_TRUE(env.wait_event(1001));
    wait_idle();
    // Moving the mark here leaves only the second run to compare. It begins directly with the
    // capture step, because the acquisition that could not be ended is still the open workflow.
    env.clear_received_mark();
    env.ta().script_step(0x41, 1, capture_done());
    clear_events();
    ASSERT_EQ(zor_acquisition(env.agent()), 0u);
    ASSERT_TRUE(env.wait_event(1001));
    wait_idle();
    const std::vector<Cmd> expected = {{0x41, 1}, {0x41, 8}, {0x42, 0}};
    EXPECT_EQ(env.flow_commands(), expected);  // no second start
}

// Two whole sets of settings the host alternates between. Each sync writes
// one item; an acquisition must see every item either before or after a
// sync, never half of one, and keep what it saw from its start to its end.
struct SyncSet {
    std::string account;
    Bytes gains;
    uint8_t subtype;
    uint8_t times;
};

// The sets differ in each item and also in length: 200 letters against one, one gain against
// seven. A name cut short or a count paired with the other list would match neither set.
const SyncSet kSyncSets[2] = {
    {std::string(200, 'a'), {10}, 1, 11},
    {"b", {20, 21, 22, 23, 24, 25, 26}, 2, 22},
};

// Builds the same message as the fixed arrays above for a value of any length. A name of one
// letter and its terminator gives 4 + 2 = 6 bytes.
void sync_item(ree_zor_agent_t* a, uint8_t item, const Bytes& value) {
    Bytes in = {item, 0, 0, 0};
    in.insert(in.end(), value.begin(), value.end());
    EXPECT_EQ(zor_extra_api(a, 2002, in.data(), static_cast<uint32_t>(in.size()), nullptr, nullptr), 0u);
}

// The four items are four separate calls, so a run can start between two of them. It may then see
// the new account with the old gains, which is allowed; only a torn item is wrong.
void sync_set(ree_zor_agent_t* a, const SyncSet& s) {
    Bytes name(s.account.begin(), s.account.end());
    name.push_back(0);
    sync_item(a, 201, name);
    sync_item(a, 1, s.gains);
    sync_item(a, 101, {s.subtype});
    sync_item(a, 103, {s.times});
}

// The start message's account, gain list, subtype and times per trigger.
struct SentSettings {
    std::string account;
    Bytes gains;  // the listed gains, without the count
    uint8_t subtype;
    uint32_t times;
};

// gtest's ASSERT macros need a function that returns void, so this one uses EXPECT and returns
// early. The settings are then still empty, and the caller's check rejects them as well.
SentSettings sent_settings(const Bytes& start) {
    auto p = parse_params(start);
    SentSettings s{};
    const Bytes& id = p[0x46040105];
    EXPECT_GE(id.size(), 14u);
    if (id.size() < 14) return s;
    EXPECT_EQ(zor_test::get32(id.data()), id.size());
    // For the account of 200 letters the value has 214 bytes and the name size is 201.
    EXPECT_EQ(zor_test::get32(id.data() + 9), id.size() - 13);  // name size with its terminator
    EXPECT_EQ(id.back(), 0);
    s.account.assign(id.begin() + 13, id.end() - 1);
    s.subtype = id[8];
    const Bytes& g = p[0x62040112];
    EXPECT_EQ(g.size(), 16u);
    // The count is capped at 15 so that a wrong first byte cannot carry the copy past the 16
    // bytes.
    if (g.size() == 16) s.gains.assign(g.begin() + 1, g.begin() + 1 + std::min<size_t>(g[0], 15));
    // Whatever follows the counted gains is zero.
    for (size_t i = 1 + s.gains.size(); i < g.size(); ++i) EXPECT_EQ(g[i], 0) << "gain " << i - 1;
    EXPECT_EQ(p[0x46040106].size(), 4u);
    if (p[0x46040106].size() == 4) s.times = zor_test::get32(p[0x46040106].data());
    return s;
}

// Every item is one the host synced whole. The image test always sends its
// own times per trigger; its account "inline" stays until the next sync.
bool is_whole_set_item(const SentSettings& s, bool image_test) {
    // "inline" is accepted for an acquisition too, since a run that follows an image test may
    // start before the host has synced item 201 again. For an image test it is the only account
    // accepted.
    bool account = s.account == "inline";
    bool gains = false, subtype = false, times = image_test && s.times == 1;
    for (const SyncSet& w : kSyncSets) {
        account = account || (!image_test && s.account == w.account);
        // Each item is checked on its own and may come from either set. Gains of set 0 with
        // subtype 2 pass, while a list such as 20, 21, 22 fails.
        gains = gains || s.gains == w.gains;
        subtype = subtype || s.subtype == w.subtype;
        times = times || (!image_test && s.times == w.times);
    }
    return account && gains && subtype && times;
}

// The host syncs settings from its own thread while acquisitions and image
// tests run on the task thread.
TEST(AcquisitionSettings, SyncDuringRunsGivesEachRunOneWholeSet) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    ree_zor_agent_t* a = env.agent();
    // This replaces the agent's defaults, such as the account TestAccount, which the check below
    // would reject.
    sync_set(a, kSyncSets[0]);
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> rounds{0};
    std::thread host([&] {
        for (uint32_t i = 0; !stop.load(); ++i) {
            sync_set(a, kSyncSets[i % 2]);
            // Counted only after all four items are written, so the count also tells which set was
            // completed last. After 5 rounds the last index was 4, which is set 0.
            rounds.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // on a loaded machine the runs could all end before the host's first sync
    while (rounds.load() == 0) std::this_thread::yield();
    constexpr int kRuns = 24;
    for (int run = 0; run < kRuns; ++run) {
        // Runs 2, 5, 8 and so on are image tests, 8 of the 24. The last run, 23, is one of them,
        // so the checks after the loop see the agent right after an image test.
        const bool image_test = run % 3 == 2;
        env.ta().script_step(0x41, 1, capture_done(16));
        clear_events();
        if (image_test) {
            // The output is filled with a pattern first, so a zero read back must have been
            // written by the call.
            Bytes out(4, 0xA5);
            uint32_t length = 4;
            ASSERT_EQ(zor_extra_api(a, 3006, nullptr, 0, out.data(), &length), 0u);
            EXPECT_EQ(zor_test::get32(out.data()), 0u) << "run " << run;
        } else {
            ASSERT_EQ(zor_acquisition(a), 0u);
            ASSERT_TRUE(env.wait_event(1000)) << "run " << run;
        }
        wait_idle();
        const auto starts = env.payloads(0x40);
        ASSERT_FALSE(starts.empty());
        // The starts of earlier runs are still in the list, and the last one belongs to this run.
        const SentSettings s = sent_settings(starts.back());
        EXPECT_TRUE(is_whole_set_item(s, image_test))
            << "run " << run << ": account of " << s.account.size() << " bytes, " << s.gains.size()
            << " gains, subtype " << int(s.subtype) << ", times " << s.times;
        if (image_test) {
            // An image test sends the pair 1, 0 where an acquisition sends 3, 2.
            auto p = parse_params(starts.back());
            Bytes pair, value;
            zor_test::put32(pair, 1);
            zor_test::put32(pair, 0);
            zor_test::put32(value, 1);
            EXPECT_EQ(p[0x46040102], pair) << "run " << run;
            EXPECT_EQ(p[0x6104010D], value) << "run " << run;
            continue;
        }
        // The progress record carries the subtype the run started with.
        int progress = 0;
        for (const Event& e : events()) {
            if (e.id != 1038) continue;
            ++progress;
            EXPECT_EQ(e.record.fid, s.subtype) << "run " << run;
        }
        // Without this count, the loop above would also pass if no progress event had arrived.
        EXPECT_EQ(progress, 1) << "run " << run;
    }
    // The host thread has to be finished before the round count and the agent's fields are read,
    // or another sync could change them between two checks.
    stop.store(true);
    host.join();
    EXPECT_GT(rounds.load(), 0u);
    // The image test's own values never replace what the host synced last.
    const SyncSet& last = kSyncSets[(rounds.load() - 1) % 2];
    EXPECT_EQ(a->acq_times_per_trigger, last.times);
    uint32_t pair[2] = {a->acq_pair[0], a->acq_pair[1]};
    // The agent still holds 3 and 2, although the image test just before sent 1 and 0.
    EXPECT_EQ(pair[0], 3u);
    EXPECT_EQ(pair[1], 2u);
    EXPECT_EQ(a->acq_mode_value, 0u);
}

// Gives the navigation the signature that the thread manager expects, so that a test can run it on
// the task thread.
zor_ec navigation_task(void* agent) { return ree_navigation_proc_execute(static_cast<ree_zor_agent_t*>(agent)); }

struct NaviCase {
    const char* name;
    uint32_t gesture;
    std::vector<uint32_t> events;
    const char* hook_line;  // null: the hook is not called
};

// In the two cases that call the hook, its code is one more than the gesture: 5 gives 6 and 6
// gives 7. Gestures 0 and 3 produce no event of their own, but the wait for the next interrupt
// still reports 1020.
const std::vector<NaviCase> kNaviCases = {
    {"SingleClick", 5, {1300, 1020}, "event_code = 6"},
    {"DoubleClick", 6, {1301, 1020}, "event_code = 7"},
    {"NoGesture", 0, {1020}, nullptr},
    {"UnnamedGesture", 3, {1020}, nullptr},
};

void PrintTo(const NaviCase& c, std::ostream* os) { *os << c.name; }

class Navigation : public ::testing::TestWithParam<NaviCase> {};

// The navigation run ends with its cancel step (0x21, 0xFF).
bool wait_for_navigation_end(const AgentEnv& env) {
    return wait_for([&] {
        // The command is seen as soon as the application receives it, while the agent is still
        // running. Callers therefore wait for the idle thread before they compare.
        for (const Cmd& x : env.flow_commands())
            if (x.cid == 0x21 && x.event == 0xFF) return true;
        return false;
    });
}

// The verification that setting the group opened is reused: no command 32,
// and workflow 5 stays open (no end command).
TEST_P(Navigation, GestureOverTheOpenVerification) {
    const NaviCase& c = GetParam();
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    Step s = capture_done();
    s.gesture = c.gesture;
    s.last_condition = 16;
    // Only one step is scripted. The second 0x21/9 gets the default answer, which makes the
    // navigation leave its loop and send the cancel step.
    env.ta().script_step(0x21, 9, s);
    clear_events();
    env.clear_received_mark();
    // Drops the lines logged so far, so that a hook line found later comes from this run.
    env.take_logs();
    ASSERT_EQ(thread_manager_run_task(navigation_task, env.agent(), TASK_PROCESS), 0u);
    ASSERT_TRUE(wait_for_navigation_end(env));
    wait_idle();
    const std::vector<Cmd> expected = {{0x21, 9}, {0x21, 9}, {0x21, 0xFF}};
    EXPECT_EQ(env.flow_commands(), expected);
    EXPECT_EQ(event_ids(), c.events);
    for (const Event& e : events())
        if (e.id == 1300 || e.id == 1301) {
            EXPECT_EQ(e.size, 24u);
            EXPECT_EQ(e.record.gid, 7u);
        }
    auto logs = env.take_logs();
    bool hook = false;
    // The general text shows whether the hook ran at all, which the cases without a hook need. The
    // text with the code is looked for separately.
    for (const auto& l : logs) hook = hook || l.find("event_code = ") != std::string::npos;
    if (c.hook_line) {
        bool exact = false;
        for (const auto& l : logs) exact = exact || l.find(c.hook_line) != std::string::npos;
        EXPECT_TRUE(exact);
    } else {
        EXPECT_FALSE(hook);
    }
    // Both sides have the same verification open but number it differently: 5 in the agent, 3 in
    // the application.
    EXPECT_EQ(env.agent()->current_workflow, 5u);
    EXPECT_EQ(env.ta().workflow(), 3u);  // the application's verification, still open
}

INSTANTIATE_TEST_SUITE_P(Table, Navigation, ::testing::ValuesIn(kNaviCases),
                         [](const ::testing::TestParamInfo<NaviCase>& i) { return std::string(i.param.name); });

// The navigation's step outcomes other than a gesture.
struct NaviStepCase {
    const char* name;
    std::vector<Step> steps;  // answers to the 33/9 steps in turn
    std::vector<Cmd> commands;
    std::vector<uint32_t> events;
    uint32_t workflow_after;
};

// Here the command itself fails, which ends the loop. with_status() below leaves the reply intact
// and changes only the status inside it, which may lead to another capture.
Step reply_failure() {
    Step s;
    s.reply_status = 1;
    return s;
}

Step with_status(uint32_t status) {
    Step s;
    s.status = status;
    return s;
}

Step gesture(uint32_t code) {
    Step s = capture_done();
    s.gesture = code;
    return s;
}

// In the third case, status 3 repeats the step without an event, gesture 5 gives 1300 and then
// 1020 for the wait, and the failed reply ends the loop. Only status 86 also ends the
// verification, so the workflow is 0 there and 5 in the others.
const std::vector<NaviStepCase> kNaviStepCases = {
    // Cancel, then the verification's end command; only 1027.
    {"SensorErrorShutsDown", {with_status(86)}, {{0x21, 9}, {0x21, 0xFF}, {0x2F, 0}}, {1027}, 0},
    {"FailedStepLeavesTheLoop", {reply_failure()}, {{0x21, 9}, {0x21, 0xFF}}, {}, 5},
    {"StatusWithoutFailureCapturesAgain",
     {with_status(3), gesture(5), reply_failure()},
     {{0x21, 9}, {0x21, 9}, {0x21, 9}, {0x21, 0xFF}},
     {1300, 1020},
     5},
};

void PrintTo(const NaviStepCase& c, std::ostream* os) { *os << c.name; }

class NavigationSteps : public ::testing::TestWithParam<NaviStepCase> {};

TEST_P(NavigationSteps, Sequence) {
    const NaviStepCase& c = GetParam();
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    for (const Step& s : c.steps) env.ta().script_step(0x21, 9, s);
    clear_events();
    env.clear_received_mark();
    ASSERT_EQ(thread_manager_run_task(navigation_task, env.agent(), TASK_PROCESS), 0u);
    // The wait is for a command and not an event, because a failed step reports no event. Each
    // list ends with a command that does not occur earlier in it.
    const Cmd last = c.commands.back();
    ASSERT_TRUE(wait_for([&] {
        const auto cmds = env.flow_commands();
        return !cmds.empty() && cmds.back() == last;
    }));
    wait_idle();
    EXPECT_EQ(env.flow_commands(), c.commands);
    EXPECT_EQ(event_ids(), c.events);
    EXPECT_EQ(env.agent()->current_workflow, c.workflow_after);
}

INSTANTIATE_TEST_SUITE_P(Table, NavigationSteps, ::testing::ValuesIn(kNaviStepCases),
                         [](const ::testing::TestParamInfo<NaviStepCase>& i) { return std::string(i.param.name); });

TEST(NavigationStart, OpensAVerificationWhenNoneIsOpen) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    env.ta().script_step(0x41, 1, capture_done());
    // An acquisition ends the verification and its own workflow.
    ASSERT_EQ(zor_acquisition(env.agent()), 0u);
    ASSERT_TRUE(env.wait_event(1000));
    wait_idle();
    // A precondition of the test: with a verification still open the navigation would reuse it and
    // send no 0x20.
    ASSERT_EQ(env.agent()->current_workflow, 0u);
    env.clear_received_mark();
    ASSERT_EQ(thread_manager_run_task(navigation_task, env.agent(), TASK_PROCESS), 0u);
    ASSERT_TRUE(wait_for_navigation_end(env));
    wait_idle();
    const std::vector<Cmd> expected = {{0x20, 0}, {0x21, 9}, {0x21, 0xFF}};
    EXPECT_EQ(env.flow_commands(), expected);
    EXPECT_EQ(env.agent()->current_workflow, 5u);
}

// A start that fails only logs: no event, no step, nothing left open. The
// application refuses every verification start here.
TEST(NavigationStart, AFailedStartSendsNothingFurther) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    env.ta().script_step(0x41, 1, capture_done());
    ASSERT_EQ(zor_acquisition(env.agent()), 0u);
    ASSERT_TRUE(env.wait_event(1000));
    wait_idle();
    // Scripted only after the environment has started, because setting the group opens a
    // verification of its own. The refusal then applies to both attempts below.
    env.ta().script_reply(0x20, 1, {});
    clear_events();
    env.clear_received_mark();
    env.take_logs();
    ASSERT_EQ(thread_manager_run_task(navigation_task, env.agent(), TASK_PROCESS), 0u);
    // With no event and no step to wait for, the log line is the only sign that the run has
    // failed.
    ASSERT_TRUE(wait_for([&] { return env.logged("Failed in navigation ["); }));
    wait_idle();
    // The registration read tries a verification first (no workflow is
    // open), then the navigation's own start.
    const std::vector<Cmd> expected = {{0x20, 0}, {0x20, 0}};
    EXPECT_EQ(env.flow_commands(), expected);
    EXPECT_TRUE(event_ids().empty());
    EXPECT_EQ(env.agent()->current_workflow, 0u);
}

// zor_cancel from another thread while either workflow waits for the next
// interrupt: the wait ends the loop, the acquisition is ended (66, then 1000)
// without storing, the navigation is left open after its cancel step.
struct CancelCase {
    const char* name;
    bool navigation;
    std::vector<Cmd> tail;  // the last commands the application received
    bool end_event;         // 1000: the acquisition's end command succeeded
};

const std::vector<CancelCase> kCancelCases = {
    {"AcquisitionWaitingForAFinger", false, {{0x41, 1}, {0x42, 0}}, true},
    {"NavigationWaitingForTheNextGesture", true, {{0x21, 9}, {0x21, 0xFF}}, false},
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class CancelDuringWait : public ::testing::TestWithParam<CancelCase> {};

TEST_P(CancelDuringWait, EndsTheLoopAndFreesTheThread) {
    const CancelCase& c = GetParam();
    AgentEnv env;
    // Gives the enumeration at the end exactly one template to list.
    env.ta().add_template(0, "User-42");
    ASSERT_EQ(env.start(), 0u);
    ree_zor_agent_t* a = env.agent();
    // The environment starts with the finger down, which would end the wait at once. With it up,
    // the run stays blocked until the cancel.
    platform::virtual_finger().up();
    if (c.navigation) {
        env.ta().script_step(0x21, 9, capture_done());
    } else {
        env.ta().script_step(0x41, 1, capture_done(0));  // no finger yet: wait
    }
    clear_events();
    env.clear_received_mark();
    if (c.navigation) {
        ASSERT_EQ(thread_manager_run_task(navigation_task, a, TASK_PROCESS), 0u);
    } else {
        ASSERT_EQ(zor_acquisition(a), 0u);
    }
    // 1020 shows that the run has reached its wait, so the cancel meets a waiting run and not one
    // that is still starting.
    ASSERT_TRUE(env.wait_event(1020));
    EXPECT_EQ(cancel_waiting_run(a), 0u);
    wait_idle();
    const std::vector<uint32_t> ids = event_ids();
    EXPECT_NE(std::find(ids.begin(), ids.end(), 1003u), ids.end());
    EXPECT_EQ(std::find(ids.begin(), ids.end(), 1038u), ids.end());
    EXPECT_EQ(std::find(ids.begin(), ids.end(), 1300u), ids.end());
    EXPECT_EQ(std::find(ids.begin(), ids.end(), 1000u) != ids.end(), c.end_event);
    EXPECT_EQ(std::find(ids.begin(), ids.end(), 1001u), ids.end());
    const std::vector<Cmd> cmds = env.flow_commands();
    // The tail is cut from the end of the list, so the list must be at least that long. The
    // earlier commands, such as the start, are not compared.
    ASSERT_GE(cmds.size(), c.tail.size());
    EXPECT_EQ(std::vector<Cmd>(cmds.end() - c.tail.size(), cmds.end()), c.tail);
    EXPECT_EQ(a->current_workflow, c.navigation ? 5u : 0u);
    // The next synchronous entry takes the lock and works.
    clear_events();
    // This would fail if the cancelled run had kept the lock or if its cancel flag were still set
    // for the next entry.
    ASSERT_EQ(zor_enumerate(a), 0u);
    const std::vector<Event> listed = events();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, 1200u);
    EXPECT_EQ(a->is_execution_canceled.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, CancelDuringWait, ::testing::ValuesIn(kCancelCases),
                         [](const ::testing::TestParamInfo<CancelCase>& i) { return std::string(i.param.name); });

}  // namespace
