// zor_cancel from another thread while a workflow waits for the finger, over
// every wait of both workflows: the cancel is reported, the task ends
// cleanly and the next synchronous entry works. Also the agent shared by
// hosts that start and stop it from several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "agent_fixture.h"
#include "platform/virtual_finger.h"
#include "ree_zor_agent_impl.h"

using namespace zor_agent_test;

namespace {

enum Wait { kEnrollNoFinger, kEnrollRejected, kEnrollFingerOff, kVerifyNoFinger, kVerifyFingerOff, kWaits };

void script(zor_test::SimZorTa& ta, Wait w) {
    switch (w) {
        case kEnrollNoFinger:
            ta.script_step(0x11, 1, capture_skip(0));
            break;
        case kEnrollRejected: {
            Step s;
            s.capture = 1;
            s.condition = 3;
            ta.script_step(0x11, 1, s);
            break;
        }
        case kEnrollFingerOff:
            ta.script_step(0x11, 1, capture_done());
            ta.script_step(0x11, 3, processed(1));
            ta.script_step(0x11, 2, finger_off(18));
            break;
        case kVerifyNoFinger:
            ta.script_step(0x21, 1, capture_skip(0));
            break;
        case kVerifyFingerOff:
            ta.script_step(0x21, 1, not_matched());
            ta.script_step(0x21, 2, finger_off(18));
            break;
        default:
            break;
    }
}

// Starts the enrolment (with its token) or the verification a wait belongs to.
zor_ec start_flow(ree_zor_agent_t* a, bool enroll, const Bytes& token) {
    return enroll ? zor_enroll(a, token.data(), 69, 7, 42, 0) : zor_authenticate(a, 5, 7);
}

bool has(const std::vector<uint32_t>& ids, uint32_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

TEST(Cancel, DuringEveryFingerWait) {
    constexpr int kRounds = 100;
    AgentEnv env;
    env.ta().add_template(0, "User-42");
    ASSERT_EQ(env.start(), 0u);
    ree_zor_agent_t* a = env.agent();
    for (int i = 0; i < kRounds; ++i) {
        const Wait w = static_cast<Wait>(i % kWaits);
        const bool enroll = w <= kEnrollFingerOff;
        SCOPED_TRACE(i);
        platform::virtual_finger().up();
        script(env.ta(), w);
        Bytes token = enroll ? env.enroll_token() : Bytes{};
        clear_events();
        env.clear_received_mark();
        ASSERT_EQ(start_flow(a, enroll, token), 0u);
        ASSERT_TRUE(env.wait_event(1020));
        EXPECT_EQ(cancel_waiting_run(a), 0u);
        if (enroll) {
            ASSERT_TRUE(env.wait_enroll_end());
        } else {
            ASSERT_TRUE(env.wait_event(1100));
        }
        const std::vector<uint32_t> ids = event_ids();
        EXPECT_TRUE(has(ids, 1003));
        EXPECT_FALSE(has(ids, 1000));
        EXPECT_FALSE(has(ids, 1001));
        EXPECT_FALSE(has(ids, 1026));
        const std::vector<Cmd> cmds = env.flow_commands();
        if (enroll) {
            EXPECT_TRUE(std::find(cmds.begin(), cmds.end(), Cmd{0x11, 0xFF}) != cmds.end());
            EXPECT_EQ(cmds.back(), (Cmd{0x1F, 0}));
        } else {
            EXPECT_EQ(cmds.back(), (Cmd{0x21, 0xFF}));
        }
        // The next synchronous entry takes the lock and works.
        clear_events();
        ASSERT_EQ(zor_enumerate(a), 0u);
        const std::vector<Event> listed = events();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].id, 1200u);
        EXPECT_EQ(listed[0].record.fid, 1000u);
        EXPECT_EQ(a->is_execution_canceled.load(), 0u);
    }
}

// Cancels a verification that the application keeps busy, then lets the
// application go (busy false): the cancel returns while it is busy, the run
// ends with its cancel step and without a failure, and the next synchronous
// entry works.
void cancel_busy_verification(AgentEnv& env, std::atomic<bool>& busy) {
    ree_zor_agent_t* a = env.agent();
    std::atomic<zor_ec> cancel_result{99};
    std::thread canceller([&] { cancel_result = zor_cancel(a); });
    // the application stays busy until the cancel returned (a cancel that
    // waited for the run would never return: the test's time-out)
    wait_for([&] { return cancel_result.load() != 99; });
    busy = false;
    canceller.join();
    env.ta().set_command_hook(nullptr);
    EXPECT_EQ(cancel_result.load(), 0u);
    ASSERT_TRUE(env.wait_event(1100));
    const std::vector<uint32_t> ids = event_ids();
    EXPECT_TRUE(has(ids, 1003));
    EXPECT_FALSE(has(ids, 1026));
    const std::vector<Cmd> cmds = env.flow_commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back(), (Cmd{0x21, 0xFF}));
    clear_events();
    EXPECT_EQ(zor_enumerate(a), 0u);
}

// An application that answers every capture with a non-zero status and no
// error keeps the verification capturing again; a cancel must still end it.
TEST(Cancel, EndsAVerificationThatKeepsRecapturing) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    std::atomic<bool> busy{true};
    std::atomic<int> captures{0};
    Step retry;
    retry.status = 5;
    env.ta().script_step(0x21, 1, retry);
    env.ta().set_command_hook([&](uint32_t cmd, uint32_t event) {
        if (cmd == 0x21 && event == 1 && busy.load()) {
            ++captures;
            env.ta().script_step(0x21, 1, retry);
        }
    });
    clear_events();
    env.clear_received_mark();
    ASSERT_EQ(zor_authenticate(env.agent(), 5, 7), 0u);
    ASSERT_TRUE(wait_for([&] { return captures.load() > 3; }));
    cancel_busy_verification(env, busy);
}

// An application that answers every callback reply of a capture with one
// more request: a cancel ends the requests at the next one.
TEST(Cancel, EndsEndlessCallbackRequests) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    ree_zor_agent_t* a = env.agent();
    std::atomic<bool> busy{true};
    std::atomic<int> requests{0}, replies_after_cancel{0};
    env.ta().set_command_hook([&](uint32_t cmd, uint32_t event) {
        if (cmd == 0x5000 && a->is_execution_canceled.load()) ++replies_after_cancel;
        if (busy.load() && ((cmd == 0x21 && event == 1) || cmd == 0x5000)) {
            ++requests;
            env.ta().queue_callback({3, {}, 16});
        }
    });
    clear_events();
    env.clear_received_mark();
    ASSERT_EQ(zor_authenticate(a, 5, 7), 0u);
    ASSERT_TRUE(wait_for([&] { return requests.load() > 20; }));
    cancel_busy_verification(env, busy);
    // At most the reply that was on its way when the cancel came.
    EXPECT_LE(replies_after_cancel.load(), 1);
}

// A synchronous entry's command is no task: a caller that waits for the
// thread meanwhile does not cut its callback requests short.
TEST(Cancel, AWaitingCallerLeavesASynchronousCommandItsCallbacks) {
    AgentEnv env;
    env.ta().add_template(0, "User-42");
    ASSERT_EQ(env.start(), 0u);
    ree_zor_agent_t* a = env.agent();
    std::thread waiter;
    std::atomic<int> replies{0};
    std::atomic<zor_ec> waiter_result{99};
    env.ta().set_command_hook([&](uint32_t cmd, uint32_t) {
        if (cmd == 0x3003) {
            for (int i = 0; i < 3; ++i) env.ta().queue_callback({3, {}, 16});
        }
        if (cmd == 0x5000 && replies++ == 0) {
            waiter = std::thread([&] { waiter_result = zor_enumerate(a); });
            EXPECT_TRUE(wait_for([a] { return a->is_execution_canceled.load() != 0; }));
        }
    });
    EXPECT_EQ(zor_remove(a, 7, 1000), 0u);
    if (waiter.joinable()) waiter.join();
    env.ta().set_command_hook(nullptr);
    EXPECT_EQ(waiter_result.load(), 0u);
    EXPECT_EQ(replies.load(), 3);
    EXPECT_TRUE(env.ta().templates().empty());
}

// Tear-down from another thread while a workflow waits for the finger: the
// run ends, every thread is joined and the device and application are let go.
TEST(Cancel, UninitDuringEveryFingerWait) {
    for (int w = 0; w < kWaits; ++w) {
        SCOPED_TRACE(w);
        AgentEnv env;
        env.ta().add_template(0, "User-42");
        ASSERT_EQ(env.start(), 0u);
        ree_zor_agent_t* a = env.agent();
        platform::virtual_finger().up();
        script(env.ta(), static_cast<Wait>(w));
        const bool enroll = w <= kEnrollFingerOff;
        Bytes token = enroll ? env.enroll_token() : Bytes{};
        clear_events();
        ASSERT_EQ(start_flow(a, enroll, token), 0u);
        ASSERT_TRUE(env.wait_event(1020));
        std::atomic<zor_ec> result{99};
        std::thread closer([&] { result = zor_uninit_sdk(a); });
        // The agent may be gone at any moment now: only the finger is touched.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        platform::virtual_finger().down();
        closer.join();
        *env.handle() = nullptr;
        EXPECT_EQ(result.load(), 0u);
        const std::vector<uint32_t> ids = event_ids();
        EXPECT_FALSE(has(ids, 1000));
        EXPECT_TRUE(enroll || has(ids, 1100));
        EXPECT_EQ(env.zrfp()->open_files(), 0);
        EXPECT_EQ(env.tee().calls("qsc_shutdown_app"), env.tee().calls("qsc_start_app"));
    }
}

// A cancel that meets a new request for the task thread: whichever gets the
// thread first, the cancel returns and no run is left waiting for a finger.
TEST(Cancel, RacingANewRequestStillReturns) {
    AgentEnv env;
    env.ta().add_template(0, "User-42");
    ASSERT_EQ(env.start(), 0u);
    ree_zor_agent_t* a = env.agent();
    // Each round costs one try of the finger wait (500 ms); the race is met
    // within a few.
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        platform::virtual_finger().up();
        env.ta().script_step(0x21, 1, capture_skip(0));
        env.ta().script_step(0x21, 1, capture_skip(0));
        clear_events();
        ASSERT_EQ(zor_authenticate(a, 5, 7), 0u);
        ASSERT_TRUE(env.wait_event(1020));
        std::atomic<zor_ec> cancel_result{99}, auth_result{99};
        std::thread requester([&] { auth_result = zor_authenticate(a, 6, 7); });
        std::thread canceller([&] { cancel_result = zor_cancel(a); });
        // no finger comes: a cancel that waited for the run would never
        // return (the test's time-out)
        requester.join();
        canceller.join();
        EXPECT_EQ(cancel_result.load(), 0u);
        EXPECT_EQ(auth_result.load(), 0u);
        // Whatever still runs ends on the next synchronous entry.
        clear_events();
        ASSERT_EQ(zor_enumerate(a), 0u);
    }
}

// Hosts in one process that start the agent at once share one agent (one
// start of the application, one key hand-over), which lives until the last
// of them lets it go.
TEST(SharedAgent, InitsFromSeveralThreadsShareOneAgent) {
    constexpr int kUsers = 4;
    AgentEnv env;
    const uint32_t starts = env.tee().calls("qsc_start_app");
    ree_zor_agent_t* handles[kUsers] = {};
    std::atomic<zor_ec> results[kUsers];
    auto together = [&](int n, const std::function<void(int)>& f) {
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i)
            threads.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                f(i);
            });
        go = true;
        for (auto& t : threads) t.join();
    };
    together(kUsers, [&](int i) { results[i] = zor_init_sdk(&handles[i]); });
    for (int i = 0; i < kUsers; ++i) {
        EXPECT_EQ(results[i].load(), 0u) << i;
        EXPECT_EQ(handles[i], handles[0]) << i;
    }
    ASSERT_NE(handles[0], nullptr);
    EXPECT_EQ(env.ta().keymaster_calls(), 1);
    together(kUsers - 1, [&](int i) { results[i] = zor_uninit_sdk(handles[i + 1]); });
    for (int i = 0; i + 1 < kUsers; ++i) EXPECT_EQ(results[i].load(), 0u) << i;
    // The last user's agent still serves.
    clear_events();
    zor_set_on_callback_proc(handles[0], record_event);
    EXPECT_EQ(zor_enumerate(handles[0]), 0u);
    EXPECT_EQ(event_ids(), (std::vector<uint32_t>{1, 1200}));
    EXPECT_EQ(env.tee().calls("qsc_shutdown_app"), env.tee().calls("qsc_start_app") - 1);
    EXPECT_EQ(zor_uninit_sdk(handles[0]), 0u);
    EXPECT_EQ(zor_uninit_sdk(handles[0]), 3u);  // gone with its last user
    EXPECT_EQ(env.tee().calls("qsc_shutdown_app"), env.tee().calls("qsc_start_app"));
    EXPECT_GT(env.tee().calls("qsc_start_app"), starts);
}

}  // namespace
