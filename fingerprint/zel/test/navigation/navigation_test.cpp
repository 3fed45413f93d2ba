// Navigation: the uinput device, the event mapping, the poll loop against the
// simulated application, pause and resume around HAL tasks and from several
// threads at once.
#include <gtest/gtest.h>
#include <linux/uinput.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <condition_variable>
#include <cstdio>
#include <sys/stat.h>
#include <vector>

#include "hal/hal_fixture.h"
#include "platform/devio_fakes.h"
#include "platform/log_capture.h"
#include "zel_hal_modules.h"
#include "zel_navigation.h"
#include "zel_sense_touch.h"

namespace zel_test {
namespace {

using Poll = std::array<std::uint32_t, 4>;  // event, force, finger state, request

zel_hal_modules_t nav_modules() {
    zel_hal_modules_t m = {};
    m.create_input_device = create_input_device;
    m.destroy_input_device = destroy_input_device;
    m.report_input_event = report_input_event;
    m.navigation_new = zel_navigation_new;
    m.navigation_destroy = zel_navigation_destroy;
    m.navigation_pause = zel_navigation_pause;
    m.navigation_resume = zel_navigation_resume;
    m.sense_touch_new = zel_sense_touch_new;
    m.sense_touch_destroy = zel_sense_touch_destroy;
    m.sense_touch_load_config = zel_sense_touch_load_config;
    m.sense_touch_get_config = zel_sense_touch_get_config;
    return m;
}

// Key codes the device reported, from the log (only 622 reaches the device).
std::vector<std::string> reported(const std::vector<platform::LogRecord>& logs) {
    std::vector<std::string> out;
    const std::string mark = "report_input_event - Reporting event type: ";
    for (const auto& r : logs)
        if (r.text.rfind(mark, 0) == 0) out.push_back(r.text.substr(mark.size()));
    return out;
}

class InputDeviceTest : public ::testing::Test {
protected:
    void SetUp() override { m_uinput = platform::install_fake_uinput(); }
    void TearDown() override {
        // The device belongs to the module and not to a handle, so it is destroyed while the fake
        // is still installed; with no device the call just returns 0.
        destroy_input_device();
        platform::devio_reset();
    }
    std::shared_ptr<platform::FakeUinput> m_uinput;
};

TEST_F(InputDeviceTest, CreateDeclaresOneKeyAndTheForceAxis) {
    ASSERT_EQ(create_input_device(), 0);
    ASSERT_TRUE(m_uinput->created());
    ASSERT_TRUE(m_uinput->has_setup());
    const uinput_user_dev setup = m_uinput->setup();
    EXPECT_STREQ(setup.name, "uinput-zel");
    EXPECT_EQ(setup.id.bustype, 6);
    EXPECT_EQ(setup.id.vendor, 0x1F);
    EXPECT_EQ(setup.id.product, 0);
    EXPECT_EQ(setup.absmax[2], 255);
    EXPECT_EQ(m_uinput->ev_bits(), (std::vector<int>{EV_KEY, EV_ABS}));
    EXPECT_EQ(m_uinput->key_bits(), (std::vector<int>{622}));
    EXPECT_EQ(m_uinput->abs_bits(), (std::vector<int>{2}));

    // A second create returns -17 (EEXIST negated) and leaves the first device open, hence one
    // open file.
    EXPECT_EQ(create_input_device(), -17);
    EXPECT_TRUE(m_uinput->created());
    EXPECT_EQ(m_uinput->open_files(), 1);
    EXPECT_EQ(destroy_input_device(), 0);
    EXPECT_FALSE(m_uinput->created());
    EXPECT_EQ(m_uinput->open_files(), 0);
    EXPECT_EQ(destroy_input_device(), 0);
}

// Breaks each setup step in turn: the ioctls, picked by their request number, then the write of
// the setup. A half-made device left behind would make the next create return -17 instead of 0.
TEST_F(InputDeviceTest, EverySetupFailureClosesTheDevice) {
    struct Case {
        platform::DevCall call;
        unsigned long request;
    } cases[] = {
            {platform::DevCall::Ioctl, UI_SET_EVBIT},  {platform::DevCall::Ioctl, UI_SET_KEYBIT},
            {platform::DevCall::Ioctl, UI_SET_ABSBIT}, {platform::DevCall::Ioctl, UI_DEV_CREATE},
            {platform::DevCall::Write, platform::kAnyRequest},
    };
    for (const Case& c : cases) {
        m_uinput = platform::install_fake_uinput();
        m_uinput->fail(c.call, EIO, 0, 1, c.request);
        EXPECT_EQ(create_input_device(), -6) << c.request;
        EXPECT_EQ(m_uinput->open_files(), 0) << c.request;
        EXPECT_FALSE(m_uinput->created());
        // Nothing is left behind: the next create works.
        m_uinput = platform::install_fake_uinput();
        EXPECT_EQ(create_input_device(), 0);
        destroy_input_device();
    }
    m_uinput = platform::install_fake_uinput();
    // A write that takes 100 bytes of the larger uinput_user_dev reports no errno, yet it must
    // count as a failure.
    m_uinput->short_write(100);
    EXPECT_EQ(create_input_device(), -6);
    EXPECT_EQ(m_uinput->open_files(), 0);
}

// Triggers 1, 3 and 7 come out as keys 616, 618 and 622, which is 615 more, while 0x266 and 0x267
// already are the codes 614 and 615. All five are logged and return 0, but the device gets only
// 622, the key it declared. Force is clamped to 0..255: 300 gives 255 and -4 gives 0. Each written
// event is followed by a {0, 0, 0} sync.
TEST_F(InputDeviceTest, EventsMapToKeysAndOnlyTheDeclaredOnesAreWritten) {
    ASSERT_EQ(create_input_device(), 0);
    struct Case {
        std::uint32_t type, trigger;
        std::int32_t value;
        int result;
        std::string logged;                    // "" when nothing is reported
        std::vector<std::array<int, 3>> written;  // type, code, value
    } cases[] = {
            {0x10000, 3, 1, 0, "1, code: 618, value:1", {}},
            {0x10000, 1, 0, 0, "1, code: 616, value:0", {}},
            {0x10000, 7, 1, 0, "1, code: 622, value:1", {{EV_KEY, 622, 1}, {0, 0, 0}}},
            {0x10000, 0x266, 1, 0, "1, code: 614, value:1", {}},
            {0x10000, 0x267, 0, 0, "1, code: 615, value:0", {}},
            {0x10000, 8, 1, -10, "", {}},
            {0x10000, 0, 1, -10, "", {}},
            {0x30000, 1, 1, -10, "", {}},
            {0x20000, 1, 1, -10, "", {}},  // button transitions stay unmapped
            {0x20000, 2, 0, -10, "", {}},
            {0x20000, 0, 300, 0, "3, code: 2, value:255", {{EV_ABS, 2, 255}, {0, 0, 0}}},
            {0x20000, 0, -4, 0, "3, code: 2, value:0", {{EV_ABS, 2, 0}, {0, 0, 0}}},
            {0x20000, 0, 77, 0, "3, code: 2, value:77", {{EV_ABS, 2, 77}, {0, 0, 0}}},
    };
    for (const Case& c : cases) {
        m_uinput->clear_calls();
        // The fake keeps its events over all the cases, so each case looks only at what came after
        // this count.
        const size_t before = m_uinput->events().size();
        platform::log_capture_start();
        EXPECT_EQ(report_input_event(c.type, c.trigger, c.value), c.result) << c.type << " " << c.trigger;
        const auto keys = reported(platform::log_capture_stop());
        if (c.logged.empty()) {
            EXPECT_TRUE(keys.empty());
        } else {
            EXPECT_EQ(keys, std::vector<std::string>{c.logged});
        }
        const auto events = m_uinput->events();
        ASSERT_EQ(events.size() - before, c.written.size()) << c.type << " " << c.trigger;
        for (size_t i = 0; i < c.written.size(); ++i) {
            const input_event& e = events[before + i];
            EXPECT_EQ(e.type, c.written[i][0]);
            EXPECT_EQ(e.code, c.written[i][1]);
            EXPECT_EQ(e.value, c.written[i][2]);
            EXPECT_EQ(e.time.tv_sec, 0);
            EXPECT_EQ(e.time.tv_usec, 0);
        }
    }
}

TEST_F(InputDeviceTest, FailedWritesReportMinusSix) {
    ASSERT_EQ(create_input_device(), 0);
    m_uinput->fail(platform::DevCall::Write, EIO);
    EXPECT_EQ(report_input_event(0x10000, 7, 1), -6);
    // The 1 lets the key event through and fails the sync after it; half a report is also -6. The
    // next report works, as the fault is used up.
    m_uinput->fail(platform::DevCall::Write, EIO, 1);
    EXPECT_EQ(report_input_event(0x10000, 7, 1), -6);
    EXPECT_EQ(report_input_event(0x10000, 7, 1), 0);
    destroy_input_device();
    EXPECT_EQ(report_input_event(0x10000, 7, 1), -6);
}

// The HAL opened with navigation (and sense touch when asked). The loop's
// polls come from a script; once it runs out the loop waits on the
// interrupt line for the level it does not have, so it never spins.
class NavigationTest : public HalTest {
protected:
    // The modules are set before a test opens the HAL, since the open builds navigation from them
    // and starts the loop. The reply patch takes over the answers to the poll command (group 8,
    // command 3), so that the test decides what the loop sees.
    void SetUp() override {
        HalTest::SetUp();
        m_uinput = platform::install_fake_uinput();
        zel_sense_touch_reset();
        const zel_hal_modules_t m = nav_modules();
        zel_hal_set_modules(&m);
        with_ta([&](zel_sim::SimZelTa& ta) {
            ta.features = 0x08 | 0x04;
            ta.reply_patch = [this, &ta](std::uint32_t g, std::uint32_t c, std::uint8_t* msg, std::size_t,
                                         std::int32_t& result) {
                // Other commands and failed polls pass unchanged, so a scripted error still
                // reaches the loop.
                if (g != 8 || c != 3 || result != 0) return;
                std::lock_guard<std::mutex> lock(m_lock);
                Poll p;
                if (!m_script.empty()) {
                    p = m_script.front();
                    m_script.pop_front();
                    m_finger = p[2];
                    // Moving the simulated clock makes this poll last m_poll_us; the pacing test
                    // checks what the loop sleeps for the rest of the period.
                    if (m_poll_us) m_world->clock().advance(std::chrono::microseconds(m_poll_us));
                } else {
                    // Request 2 waits for level 0 and request 1 for level 1, so the opposite of
                    // the present level is chosen and the loop blocks. Repeating the last finger
                    // state keeps this poll from adding finger keys.
                    const int level = ta.irq ? ta.irq->level() : 0;
                    p = {0, 0xFFFFFFFFu, m_finger, level == 1 ? 2u : 1u};
                    ++m_blocking;
                }
                m_cv.notify_all();
                std::memcpy(msg + 8, p.data(), sizeof p);
            };
        });
    }
    void TearDown() override {
        // The HAL goes first, while the modules, the input device and the fake that its loop uses
        // are still there.
        HalTest::TearDown();
        zel_hal_set_modules(nullptr);
        destroy_input_device();
        platform::devio_reset();
        zel_sense_touch_reset();
    }
    void script(std::vector<Poll> polls) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_script.assign(polls.begin(), polls.end());
        // Clearing the count together with the new script keeps wait_blocked from returning on a
        // block of an earlier run. Call this while the loop is stopped: one that already waits on
        // the line does not ask for the new polls.
        m_blocking = 0;
    }
    // Waits until the loop has run out of script and blocks (a loop that
    // never gets there shows as the test's time-out).
    void wait_blocked() {
        // The count is raised only by a poll after the script ran out, so by then the loop has
        // dealt with the last scripted poll.
        std::unique_lock<std::mutex> lock(m_lock);
        m_cv.wait(lock, [&] { return m_script.empty() && m_blocking > 0; });
    }
    // Counts the navigation requests the application got. The tests use command 1 for init, 2 for
    // exit, 3 for poll and 4 for sending the configuration.
    int count(std::uint32_t command) {
        return with_ta([&](zel_sim::SimZelTa& ta) { return ta.count_requests(8, command); });
    }
    zel_navigation_t* nav() { return m_dev->navigation; }
    // A calibration file with these thresholds, read by the HAL open.
    void calibrate(std::uint8_t press, std::uint8_t release) {
        zel_sense_touch_config_t cfg = {};
        cfg.version = 1;
        cfg.press_threshold = press;
        cfg.release_threshold = release;
        const std::string dir = m_world->rooted("/data/zel");
        mkdir(dir.c_str(), 0700);
        FILE* f = fopen((dir + "/calibration_sense_touch.dat").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(&cfg, 1, sizeof cfg, f), sizeof cfg);
        fclose(f);
        with_ta([](zel_sim::SimZelTa& ta) { ta.features |= 0x10; });
    }
    // Runs the script through a freshly opened HAL; the key reports logged.
    std::vector<std::string> run(std::vector<Poll> polls) {
        script(std::move(polls));
        platform::log_capture_start();
        open();
        wait_blocked();
        // Stops the loop before the capture ends, so no report is still under way.
        zel_navigation_pause(nav());
        return reported(platform::log_capture_stop());
    }

    std::shared_ptr<platform::FakeUinput> m_uinput;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<Poll> m_script;
    int m_blocking = 0;
    int m_poll_us = 0;  // each scripted poll moves the clock on by this much
    std::uint32_t m_finger = 0;  // the blocking poll keeps the last finger state
};

constexpr std::uint32_t kNone = 0xFFFFFFFFu;  // force -1
constexpr std::uint32_t kGo = 3;              // a request without a wait

TEST_F(NavigationTest, FingerStateKeysStartAtTheSecondPoll) {
    // The first poll only sets the state to compare with. Then 1 to 1 gives nothing, 1 to 0 gives
    // 615 down and up, and 0 to 1 gives 614 down and up.
    const auto keys = run({{0, kNone, 1, kGo}, {0, kNone, 1, kGo}, {0, kNone, 0, kGo}, {0, kNone, 1, kGo}});
    EXPECT_EQ(keys, (std::vector<std::string>{"1, code: 615, value:1", "1, code: 615, value:0",
                                              "1, code: 614, value:1", "1, code: 614, value:0"}));
    EXPECT_TRUE(m_uinput->events().empty());
}

TEST_F(NavigationTest, GesturesAndAlgorithmErrors) {
    // Event 8 has no mapping and leaves no report, but it does not end the loop: event 7 after it
    // still arrives.
    const auto keys = run({{3, kNone, 1, kGo}, {8, kNone, 1, kGo}, {7, kNone, 1, kGo}});
    EXPECT_EQ(keys, (std::vector<std::string>{"1, code: 618, value:1", "1, code: 618, value:0",
                                              "1, code: 622, value:1", "1, code: 622, value:0"}));
    const auto events = m_uinput->events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].code, 622);
    EXPECT_EQ(events[0].value, 1);
    EXPECT_EQ(events[1].type, 0);
    EXPECT_EQ(events[2].value, 0);
}

TEST_F(NavigationTest, ForceGoesToTheAxisAndTheButtonHoldsGestures) {
    calibrate(50, 40);
    // With thresholds 50 and 40 the press starts at 60 and ends at 20, but the mark outlasts it
    // until the finger state is 0, and the gestures in between are dropped. A force equal to the
    // last one is not reported again: the two polls with 60 give one axis line.
    const auto keys = run({
            {0, 30, 1, kGo},     // raw force 30, below the press threshold
            {0, 60, 1, kGo},     // press: the button mark is set
            {3, 60, 1, kGo},     // held: no gesture
            {0, 20, 1, kGo},     // release, the mark stays until the finger leaves
            {3, kNone, 1, kGo},  // still held
            {0, kNone, 0, kGo},  // finger gone: mark cleared
            {7, kNone, 0, kGo},  // reported again
    });
    EXPECT_EQ(keys, (std::vector<std::string>{"3, code: 2, value:30", "3, code: 2, value:60", "3, code: 2, value:20",
                                              "1, code: 615, value:1", "1, code: 615, value:0",
                                              "1, code: 622, value:1", "1, code: 622, value:0"}));
    std::vector<int> axis;
    for (const input_event& e : m_uinput->events())
        if (e.type == EV_ABS) axis.push_back(e.value);
    EXPECT_EQ(axis, (std::vector<int>{30, 60, 20}));
}

TEST_F(NavigationTest, NoButtonWithAZeroThreshold) {
    // Were 0 a real threshold, force 90 would count as a press and hold back gesture 3.
    calibrate(0, 0);
    platform::log_capture_start();
    const auto keys = run({{0, 90, 1, kGo}, {3, 90, 1, kGo}});
    // Without a press the gesture is reported (its force came with it).
    EXPECT_EQ(keys, (std::vector<std::string>{"3, code: 2, value:90", "1, code: 618, value:1",
                                              "1, code: 618, value:0"}));
}

TEST_F(NavigationTest, PollsWithoutRequestArePacedBy6666Microseconds) {
    struct Case {
        int poll_us;
        std::vector<long> sleeps_us;  // the first period is never delayed
    } cases[] = {{0, {6666, 6666}}, {2000, {4666, 4666}}, {6665, {1, 1}}, {6666, {}}, {9000, {}}};
    // A period lasts 6666 microseconds and the loop sleeps for what the poll left of it: 6666 -
    // 2000 = 4666, 6666 - 6665 = 1, and nothing once the poll took 6666 or more.
    for (const Case& c : cases) {
        m_poll_us = c.poll_us;
        m_world->clock().clear_sleeps();
        run({{0, kNone, 0, 0}, {0, kNone, 0, 0}, {0, kNone, 0, 0}});
        std::vector<long> sleeps;
        // A sleep of 7 ms or more cannot be the pacing, which stays within 6666 microseconds. The
        // clock counts nanoseconds, hence the division.
        for (auto d : m_world->clock().sleeps())
            if (d < std::chrono::milliseconds(7)) sleeps.push_back(static_cast<long>(d.count() / 1000));
        EXPECT_EQ(sleeps, c.sleeps_us) << c.poll_us;
        // Each case needs its own open, which run does; the pointer is cleared because the handle
        // ends with the close.
        zel_hal_close(m_dev);
        m_dev = nullptr;
    }
}

TEST_F(NavigationTest, PendingConfigurationIsSentAtEveryStart) {
    script({});
    open();
    wait_blocked();
    zel_nav_config_t cfg;
    for (int i = 0; i < 24; ++i) cfg.bytes[i] = static_cast<std::uint8_t>(i + 1);
    nav()->ops.set_config(nav(), &cfg);
    // Setting while the loop runs only stores the bytes; they go out with each later start, so the
    // two resumes below give two sends.
    EXPECT_EQ(count(4), 0);
    zel_navigation_pause(nav());
    script({});
    zel_navigation_resume(nav());
    wait_blocked();
    zel_navigation_pause(nav());
    script({});
    zel_navigation_resume(nav());
    wait_blocked();
    EXPECT_EQ(count(4), 2);
    zel_nav_config_t back = {};
    nav()->ops.get_config(nav(), &back);
    EXPECT_EQ(std::memcmp(back.bytes, cfg.bytes, 24), 0);
    with_ta([&](zel_sim::SimZelTa& ta) { EXPECT_EQ(std::memcmp(ta.nav_config, cfg.bytes, 24), 0); });
}

// A configuration set while a loop starts is not overwritten by what the loop
// reads back from the application: it is kept and sent at the next start.
TEST_F(NavigationTest, ConfigurationSetWhileTheLoopStartsIsKept) {
    script({});
    open();
    wait_blocked();
    zel_navigation_pause(nav());
    zel_nav_config_t cfg;
    for (int i = 0; i < 24; ++i) cfg.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    zel_navigation_t* n = nav();
    with_ta([&](zel_sim::SimZelTa& ta) {
        // The hook sees the init request (group 8, command 1) on its way, so the set falls after
        // the start has begun and before the loop can read anything back. It holds copies of the
        // pointer and the bytes, as it does not run on the test's thread.
        ta.before = [n, cfg](const zel_sim::Request& r) {
            if (r.group == 8 && r.command == 1) n->ops.set_config(n, &cfg);
        };
    });
    script({});
    zel_navigation_resume(nav());
    wait_blocked();
    zel_navigation_pause(nav());
    // Removed so that the second start cannot set the bytes again; what it sends must be the kept
    // ones.
    with_ta([](zel_sim::SimZelTa& ta) { ta.before = nullptr; });
    zel_nav_config_t back = {};
    nav()->ops.get_config(nav(), &back);
    EXPECT_EQ(std::memcmp(back.bytes, cfg.bytes, 24), 0);
    script({});
    zel_navigation_resume(nav());
    wait_blocked();
    zel_navigation_pause(nav());
    with_ta([&](zel_sim::SimZelTa& ta) { EXPECT_EQ(std::memcmp(ta.nav_config, cfg.bytes, 24), 0) << count(4); });
}

TEST_F(NavigationTest, PauseEndsAnInterruptWaitAndDisableKeepsItStopped) {
    script({});
    open();
    wait_blocked();
    EXPECT_EQ(count(1), 1);
    auto paused = std::async(std::launch::async, [&] { zel_navigation_pause(nav()); });
    paused.wait();
    EXPECT_EQ(count(2), 1);  // exit after the cancelled wait
    nav()->ops.set_enabled(nav(), 0);
    EXPECT_EQ(nav()->ops.get_enabled(nav()), 0);
    zel_navigation_resume(nav());
    // By now any task the resume could have queued has ended, so the unchanged init count is
    // final.
    zel_worker_join_task(nav()->worker);
    EXPECT_EQ(count(1), 1);
    script({});
    // Enabling starts the loop without another resume, and disabling below returns only after the
    // exit was sent.
    nav()->ops.set_enabled(nav(), 1);
    wait_blocked();
    EXPECT_EQ(count(1), 2);
    nav()->ops.set_enabled(nav(), 0);
    EXPECT_EQ(count(2), 2);
}

TEST_F(NavigationTest, FailuresAtStartEndTheLoopUntilTheNextResume) {
    with_ta([](zel_sim::SimZelTa& ta) { ta.script(8, 1, {-13}); });
    script({});
    open();
    // A failed init ends the loop by itself, so the join returns without a pause and no poll was
    // sent.
    zel_worker_join_task(nav()->worker);
    EXPECT_EQ(count(3), 0);
    zel_navigation_pause(nav());
    zel_navigation_resume(nav());
    wait_blocked();
    with_ta([](zel_sim::SimZelTa& ta) { ta.script(8, 3, {-13}); });
    zel_navigation_pause(nav());
    script({});
    zel_navigation_resume(nav());
    zel_worker_join_task(nav()->worker);
    // Three starts: the first fails at init and sends no exit, the second exits on the pause, the
    // third exits after its failed poll.
    EXPECT_EQ(count(2), 2);  // every init that worked has its exit
}

// Every HAL task runs with navigation stopped: no group 8 command between a
// task's first and last command.
TEST_F(NavigationTest, PausedAroundEveryHalTask) {
    script({});
    open_group(0);
    wait_blocked();
    enroll_finger();
    m_rec.clear();
    ASSERT_EQ(zel_authenticate(m_dev, 1, 0), 0);
    m_rec.wait_kind("auth");
    wait_idle();
    ASSERT_EQ(zel_enumerate(m_dev), 0);
    wait_idle();
    zel_navigation_pause(nav());
    with_ta([](zel_sim::SimZelTa& ta) {
        // Walks the requests in the order they came; nav_on holds between init (1) and exit (2) of
        // group 8.
        bool nav_on = false;
        int bio_while_nav = 0, nav_starts = 0;
        for (const zel_sim::Request& r : ta.requests) {
            if (r.group == 8 && r.command == 1) nav_on = true, ++nav_starts;
            if (r.group == 8 && r.command == 2) nav_on = false;
            if ((r.group == 11 || (r.group == 10 && r.command != 6)) && nav_on) ++bio_while_nav;
        }
        EXPECT_EQ(bio_while_nav, 0);
        // Without several starts the zero above would prove little: navigation has to come back
        // between the tasks.
        EXPECT_GE(nav_starts, 3);
        EXPECT_FALSE(nav_on);
    });
}

// Binder threads and the HAL race pause, resume and enable while the loop
// runs: no deadlock, and every loop that started was also ended.
TEST_F(NavigationTest, PauseResumeAndEnableFromTwoThreads) {
    script({});
    open();
    wait_blocked();
    std::atomic<int> done{0};
    auto worker = [&](int seed) {
        for (int i = 0; i < 500; ++i) {
            // Seeds 0 and 1 keep the threads one action apart at the same i, and i / 3 makes each
            // thread's set_enabled calls alternate between 0 and 1.
            switch ((i + seed) % 3) {
                case 0: zel_navigation_pause(nav()); break;
                case 1: zel_navigation_resume(nav()); break;
                default: nav()->ops.set_enabled(nav(), static_cast<std::uint8_t>((i / 3 + seed) % 2)); break;
            }
        }
        ++done;
    };
    auto a = std::async(std::launch::async, worker, 0);
    auto b = std::async(std::launch::async, worker, 1);
    a.wait();
    b.wait();
    EXPECT_EQ(done.load(), 2);
    // The threads may end in any state; enabling and then pausing gives a known one, and the join
    // waits until the exit is sent.
    nav()->ops.set_enabled(nav(), 1);
    zel_navigation_pause(nav());
    zel_worker_join_task(nav()->worker);
    EXPECT_EQ(count(1), count(2));
    EXPECT_GE(count(1), 1);
    // And it still works afterwards.
    script({});
    zel_navigation_resume(nav());
    wait_blocked();
    zel_navigation_pause(nav());
    EXPECT_EQ(count(1), count(2));
}

}  // namespace
}  // namespace zel_test
