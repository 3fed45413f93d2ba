/*
 * Tests the device control layer against a fake device node, a fake uevent socket and, where time
 * matters, a fake clock. The fake node logs each request with its code and transfer words, and the
 * tests compare that log with the calls they made. One device record carries the power state, the
 * transfer words and the cancel flag from call to call. The interrupt waits end through a finger,
 * a try limit, a total time, a cancel or a driver error. The panel monitor runs on a thread of its
 * own and has to be stopped before its data is released.
 */
#include "ree_io_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/devio_fakes.h"
#include "platform/fake_clock.h"
#include "platform/virtual_finger.h"
#include "ree_thread_manager.h"

namespace {

using namespace std::chrono_literals;

class IoControl : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears what an earlier test left in the fakes. The node must be installed before the
        // open, which fails without it.
        platform::devio_reset();
        zrfp = platform::install_fake_zrfp();
        ASSERT_EQ(ree_io_device_open(&io), ZOR_OK);
    }
    void TearDown() override {
        // io is still null when the open in SetUp failed. The close comes before the reset so that
        // it still meets the fake node.
        if (io) ree_io_device_close(io);
        platform::devio_reset();
    }
    std::shared_ptr<platform::FakeZrfp> zrfp;
    ree_io_device_t* io = nullptr;
};

TEST_F(IoControl, OpenTwiceKeepsTheRecord) {
    ree_io_device_t* same = io;
    EXPECT_EQ(ree_io_device_open(&io), ZOR_OK);
    EXPECT_EQ(io, same);
    EXPECT_EQ(ree_io_device_open(nullptr), ZOR_INVALID_ARG);
}

// Does without the fixture, whose SetUp needs the open to succeed.
TEST(IoControlOpen, MissingNodeGives16) {
    platform::devio_reset();
    auto zrfp = platform::install_fake_zrfp();
    zrfp->set_present(false);
    ree_io_device_t* io = nullptr;
    EXPECT_EQ(ree_io_device_open(&io), ZOR_DEVICE_OPEN_FAILED);
    EXPECT_EQ(io, nullptr);
    platform::devio_reset();
}

TEST_F(IoControl, RequestsCarryTheirCodesAndPersistentTransferWords) {
    ASSERT_EQ(ree_io_device_power_control(io, 1), ZOR_OK);
    ASSERT_EQ(ree_io_device_power_control(io, 1), ZOR_OK);  // already on: no request
    ASSERT_EQ(ree_io_set_key_event(io, 7), ZOR_OK);
    ASSERT_EQ(ree_io_device_reset(io), ZOR_OK);
    // Bit 0 alone picks the level: 2 sends 0xAE for low and 3 sends 0xAD for high.
    ASSERT_EQ(ree_io_set_pin(io, 2), ZOR_OK);  // bit 0 clear: low
    ASSERT_EQ(ree_io_set_pin(io, 3), ZOR_OK);
    ASSERT_EQ(ree_io_get_resource(io), ZOR_OK);
    ASSERT_EQ(ree_io_free_resource(io), ZOR_OK);
    ASSERT_EQ(ree_io_get_hwinfo(io), ZOR_OK);
    ASSERT_EQ(ree_io_device_power_control(io, 0), ZOR_OK);
    auto log = zrfp->ioctls();
    // Ten calls but nine entries, because the second power-on is answered from the stored state.
    ASSERT_EQ(log.size(), 9u);
    const unsigned long codes[] = {5, 0x31, 4, 0xAE, 0xAD, 0x11, 0x12, 0xB4, 5};
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(log[i].code, codes[i]) << i;
    EXPECT_EQ(log[0].xfer, (std::array<uint32_t, 4>{1, 0, 0, 1}));
    EXPECT_EQ(log[1].xfer, (std::array<uint32_t, 4>{7, 0, 0, 1}));  // only [0] changes
    // The reset sets no words of its own, so the 7 from the key event is still in place; the
    // power-off then clears words 0 and 3.
    EXPECT_EQ(log[2].xfer, (std::array<uint32_t, 4>{7, 0, 0, 1}));
    EXPECT_EQ(log[8].xfer, (std::array<uint32_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(zrfp->pin(), 1);
    uint32_t state = 9;
    EXPECT_EQ(ree_io_get_power_state(io, &state), ZOR_OK);
    EXPECT_EQ(state, 0u);
}

TEST_F(IoControl, DriverFailureGives1AndKeepsThePowerState) {
    // The last argument limits the failure to request code 5, the power request. The stored state
    // must stay 0, or the next power-on would be skipped as already done.
    zrfp->fail(platform::DevCall::Ioctl, EIO, 0, 1, 5);
    EXPECT_EQ(ree_io_device_power_control(io, 1), ZOR_FAILED);
    uint32_t state = 9;
    ree_io_get_power_state(io, &state);
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(ree_io_device_reset(nullptr), ZOR_INVALID_ARG);
}

TEST_F(IoControl, CancelFlagProperty) {
    const uint8_t one = 1;
    EXPECT_EQ(ree_io_set_prop(io, 0, &one, 1), ZOR_OK);
    EXPECT_EQ(ree_io_get_prop(io), 1);
    // Property 0 with a size of at least one byte is needed; another property or size 0 gives a
    // failure, a null value an invalid argument.
    EXPECT_EQ(ree_io_set_prop(io, 1, &one, 1), ZOR_FAILED);
    EXPECT_EQ(ree_io_set_prop(io, 0, &one, 0), ZOR_FAILED);
    EXPECT_EQ(ree_io_set_prop(io, 0, nullptr, 1), ZOR_INVALID_ARG);
    EXPECT_EQ(ree_io_get_prop(nullptr), 0);
}

struct Counter {
    int calls = 0;
    platform::FakeClock* clock = nullptr;
};

// Runs once for each try of a wait. With a clock it also moves the fake time on by 30 ms, so a
// time-out can be reached without really waiting.
void count_try(void* user) {
    auto* c = static_cast<Counter*>(user);
    ++c->calls;
    if (c->clock) c->clock->advance(std::chrono::milliseconds(30));
}

TEST_F(IoControl, ThreeTriesWithoutInterruptGive15) {
    Counter c;
    ree_io_wait_context_t ctx{count_try, &c};
    // Three tries, with -1 for no total limit. The log shows that 0xA4 sets up the interrupt once
    // for the whole wait, not per try, with 0xA5 sent before and after.
    EXPECT_EQ(ree_io_is_interrupt_triggered(io, 3, 5, -1, &ctx), ZOR_TRY_TIMEOUT);
    EXPECT_EQ(c.calls, 3);
    auto log = zrfp->ioctls();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].code, 0xA5u);
    EXPECT_EQ(log[1].code, 0xA4u);
    EXPECT_EQ(log[1].xfer[0], 3u);  // level high
    EXPECT_EQ(log[2].code, 0xA5u);
}

TEST_F(IoControl, TotalTimeoutGives84ByTheClock) {
    platform::FakeClock clock;
    Counter c{0, &clock};
    ree_io_wait_context_t ctx{count_try, &c};
    // A try count of 0 sets no limit, so only the total of 100 ms can end this wait. The clock
    // reads 30, 60, 90 and then 120 after the fourth try, the first value above 100.
    EXPECT_EQ(ree_io_is_interrupt_triggered(io, 0, 1, 100, &ctx), ZOR_TOTAL_TIMEOUT);
    EXPECT_EQ(c.calls, 4);  // 120 ms on the clock exceed 100
}

TEST_F(IoControl, FingerDownEndsTheWait) {
    platform::virtual_finger().down();
    EXPECT_EQ(ree_io_is_interrupt_triggered(io, 0, 50, -1, nullptr), ZOR_OK);
    // The finger is not part of the fixture, so it is lifted here and does not end waits in later
    // tests.
    platform::virtual_finger().up();
}

TEST_F(IoControl, CancelDuringAWaitGives1AndClearsTheFlag) {
    std::thread canceller([&] {
        std::this_thread::sleep_for(30ms);
        const uint8_t one = 1;
        ree_io_set_prop(io, 0, &one, 1);
    });
    // Tries and total time are both unlimited, so only the flag can end the wait. The wait clears
    // it on the way out, or the next one would be cancelled at once.
    EXPECT_EQ(ree_io_is_interrupt_triggered(io, 0, 10, -1, nullptr), ZOR_FAILED);
    canceller.join();
    EXPECT_EQ(ree_io_get_prop(io), 0);
}

TEST_F(IoControl, ConfigureFailureEndsAtOnce) {
    zrfp->fail(platform::DevCall::Ioctl, EIO, 0, 1, 0xA4);
    EXPECT_EQ(ree_io_is_interrupt_triggered(io, 3, 5, -1, nullptr), ZOR_FAILED);
}

struct Monitor {
    ree_io_device_t* io;
    uint8_t screen_on = 0;
    ree_semaphore_t sem = nullptr;
    // Written by the monitor thread, hence atomic. The start value 99 shows a monitor that has not
    // returned.
    std::atomic<zor_ec> result{99};
};

void* monitor_main(void* arg) {
    auto* m = static_cast<Monitor*>(arg);
    m->result.store(ree_io_get_panel_status(m->io, &m->screen_on, m->sem));
    return nullptr;
}

TEST_F(IoControl, PanelMonitorPostsOnScreenOnAndStopsAtUninit) {
    auto uevent = platform::install_fake_uevent();
    Monitor m{io};
    // Starts at 0, so the first wait below can succeed only through a post from the monitor.
    ASSERT_EQ(ree_semaphore_create(&m.sem, 0, 1), ZOR_OK);
    ree_thread_manager_t* tm = nullptr;
    ASSERT_EQ(thread_manager_init(&tm), ZOR_OK);
    ASSERT_EQ(thread_manager_run_monitor_task(monitor_main, &m), ZOR_OK);
    while (!uevent->bound()) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(uevent->receive_buffer(), 65536);
    EXPECT_EQ(uevent->bound_groups(), 0xFFFFFFFFu);

    // The length is given because the text has NULs inside: 9 + 1 + 7 + 1 = 18 bytes. Built from
    // the bare literal, the string would end after "change@/x".
    const std::string off("change@/x\0PANEL=0\0", 18);
    ASSERT_TRUE(uevent->send(off));
    ASSERT_TRUE(uevent->send(std::string(3000, 'A')));           // too long: ignored
    ASSERT_TRUE(uevent->send(std::string("PANEL=1", 7)));        // no NUL at the end
    // The messages are read in the order sent, so once this wait returns the off message and the
    // long one have already been dealt with.
    EXPECT_EQ(ree_semaphore_wait(m.sem, -1), ZOR_OK);
    EXPECT_EQ(ree_semaphore_wait(m.sem, 50), ZOR_FAILED);        // the off message posted nothing

    // the monitor polls without a time-out: uninit ends it through its stop
    // event, or never returns (the test's time-out)
    thread_manager_uninitialize(tm);
    // result and screen_on are read after the uninit, when the monitor has ended. The semaphore is
    // released last because the monitor may post to it until then.
    EXPECT_EQ(m.result.load(), ZOR_OK);
    EXPECT_EQ(m.screen_on, 1);
    ree_semaphore_release(&m.sem);
}

TEST_F(IoControl, PanelMonitorSocketFailureGives1) {
    auto uevent = platform::install_fake_uevent();
    uevent->fail(platform::DevCall::Bind, EACCES);
    uint8_t on = 7;
    EXPECT_EQ(ree_io_get_panel_status(io, &on, nullptr), ZOR_FAILED);
    // The 7 shows that the output is set to 0 even when the socket cannot be bound.
    EXPECT_EQ(on, 0);
    EXPECT_EQ(ree_io_get_panel_status(nullptr, &on, nullptr), ZOR_INVALID_ARG);
}

}  // namespace
