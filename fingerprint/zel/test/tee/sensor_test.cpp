// Sensor control: the retry of bus errors, captures, finger and force waits,
// cancellation, hardware id and the sensor self test.
#include <cutils/properties.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/fake_clock.h"
#include "platform/property_store.h"
#include "platform/virtual_finger.h"
#include "tee_fixture.h"
#include "zel_tee_sensor.h"

namespace {

using namespace zel_sim;
using namespace std::chrono_literals;

// Runs the sensor calls against a simulated trusted application and checks results, the requests
// sent and the time slept. Every test starts with an open TEE handle and an initialised sensor.
// Replies are queued per group and command with m_ta->script, while the m_ta->before hook sees
// requests and can move the finger or the clock in response to them. The virtual finger is shared
// global state, so it is reset both before and after each test. The boost callback is also
// registered outside the fixture and has to be removed again.
class Sensor : public TeeFixture {
protected:
    // The base fixture has to run first, because open_tee and m_ta come from it. Sleeps made while
    // opening are dropped at the end, so a test can compare the whole recorded list with what its
    // own calls should sleep.
    void SetUp() override {
        TeeFixture::SetUp();
        platform::virtual_finger().reset();
        ASSERT_NE(open_tee(), nullptr);
        m_sensor = zel_tee_sensor_init(m_tee);
        ASSERT_NE(m_sensor, nullptr);
        m_clock.clear_sleeps();
    }
    // The callback goes first because its context can point to a local of the finished test. The
    // sensor is released while the TEE underneath it still exists, so the base TearDown comes
    // last.
    void TearDown() override {
        registerBoostCallback(nullptr, nullptr);
        zel_tee_sensor_release(m_sensor);
        platform::virtual_finger().reset();
        TeeFixture::TearDown();
    }
    // The finger lands whenever a finger-down interrupt is armed.
    void finger_lands_on_arm(std::chrono::milliseconds wait = 0ms) {
        // Assigning the hook replaces the one set earlier, so a test that needs more than this
        // must repeat the finger handling in its own hook.
        m_ta->before = [this, wait](const Request& r) {
            if (r.group == 10 && r.command == 3) {
                // The clock moves before the finger lands, so the caller sees the wait as time
                // spent without a finger.
                m_clock.advance(wait);
                platform::virtual_finger().down();
            }
        };
    }
    platform::FakeClock m_clock;
    zel_tee_sensor_t* m_sensor = nullptr;
};

TEST_F(Sensor, InitAndReleaseLeaveTheSensorAsleep) {
    EXPECT_EQ(m_ta->count_requests(10, 0), 1);
    EXPECT_EQ(m_ta->deep_sleeps, 1);
    zel_tee_sensor_release(m_sensor);
    // Clearing the pointer keeps a released handle from staying in the fixture until the new init
    // below.
    m_sensor = nullptr;
    EXPECT_EQ(m_ta->deep_sleeps, 2);
    // Each scripted reply is used once. Init first fails on its 10/0 request, then on its 10/5
    // request, and has to return null both times. The third init finds no scripted failure left
    // and succeeds.
    m_ta->script(10, 0, {-13});
    EXPECT_EQ(zel_tee_sensor_init(m_tee), nullptr);
    m_ta->script(10, 5, {-13});
    EXPECT_EQ(zel_tee_sensor_init(m_tee), nullptr);
    m_sensor = zel_tee_sensor_init(m_tee);
    EXPECT_NE(m_sensor, nullptr);
}

// A result of -14 is the one that is retried. The first costs a 10 ms sleep and a second try; if
// that is -14 too, a 20 ms sleep follows and the caller gets -13. Any other error in the table
// comes back unchanged: -9 on the retry keeps just the first sleep, and -12 on the first try
// sleeps not at all.
TEST_F(Sensor, BusErrorsAreRetriedOnce) {
    struct Case {
        std::vector<int32_t> script;
        uint32_t module;
        int32_t result;
        std::vector<std::chrono::nanoseconds> sleeps;
    };
    const Case cases[] = {
            {{-14}, 0, 0, {10ms}},
            {{-14, -14}, 0, -13, {10ms, 20ms}},
            {{-14, -14}, 7, -13, {10ms, 20ms}},  // encoded bus errors too
            {{-14, -9}, 0, -9, {10ms}},
            {{-12}, 0, -12, {}},
    };
    for (const Case& c : cases) {
        m_clock.clear_sleeps();
        m_ta->encode_module = c.module;
        // With a module set, the reply is built by hand: bit 31 for a negative result, the module
        // from bit 26 and the positive code from bit 20. Module 7 with -14 gives 0x9CE00000, which
        // must be treated like a plain -14.
        for (int32_t r : c.script) m_ta->script(10, 8, {c.module ? static_cast<int32_t>(0x80000000u | c.module << 26 | uint32_t(-r) << 20) : r});
        uint8_t force = 0;
        EXPECT_EQ(zel_tee_get_sensor_force_value(m_sensor, &force), c.result);
        EXPECT_EQ(m_clock.sleeps(), c.sleeps);
    }
}

TEST_F(Sensor, EncodedPositiveResultReturnsAtOnce) {
    // Code 14 with the sign bit clear is 0x10E00000. It shares its number with the bus error but
    // is not negative, so it must come back undecoded and without a retry sleep.
    const int32_t encoded = static_cast<int32_t>(4u << 26 | 14u << 20);
    m_ta->script(10, 1, {encoded});
    EXPECT_EQ(zel_tee_check_finger_lost(m_sensor), encoded);
    EXPECT_TRUE(m_clock.sleeps().empty());
}

TEST_F(Sensor, CaptureFieldsBoostAndTiming) {
    finger_lands_on_arm();
    std::vector<int32_t> boosts;
    // A lambda without captures converts to a plain function pointer, so the vector travels
    // through the context argument.
    registerBoostCallback([](void* ctx, int32_t ms) { static_cast<std::vector<int32_t>*>(ctx)->push_back(ms); }, &boosts);
    // The finger wait takes 5 ms and the capture 37 ms. The expected time of 37 rather than 42
    // shows that the wait is not counted.
    m_ta->before = [this](const Request& r) {
        if (r.group == 10 && r.command == 3) {
            m_clock.advance(5ms);
            platform::virtual_finger().down();
        }
        if (r.group == 10 && r.command == 4) m_clock.advance(37ms);
    };
    m_ta->cac_result = 0xC0FFEE;
    uint32_t ms = 0;
    const int sleeps = m_ta->deep_sleeps;
    EXPECT_EQ(zel_tee_capture_image_with_time(m_sensor, 1, &ms, 0), 0);
    EXPECT_EQ(ms, 37u);
    EXPECT_EQ(boosts, std::vector<int32_t>{2000});
    EXPECT_EQ(zel_tee_get_last_cac_result(m_sensor), 0xC0FFEEu);
    EXPECT_EQ(m_ta->deep_sleeps, sleeps);
    // With a finger wait the capture is the last request sent. The reference points into the
    // request list, so it is read before the next capture adds to that list.
    const Request& cap = m_ta->requests.back();
    ASSERT_EQ(cap.command, 4u);
    uint32_t w12, w20;
    memcpy(&w12, cap.bytes.data() + 12, 4);
    memcpy(&w20, cap.bytes.data() + 20, 4);
    EXPECT_EQ(cap.bytes[8], 1);
    EXPECT_EQ(w12, 0u);
    EXPECT_EQ(w20, 0u);

    platform::virtual_finger().up();
    EXPECT_EQ(zel_tee_capture_image(m_sensor, 0), 0);
    // Without a finger wait one more request follows the capture, and the deep sleep count rises
    // by one, so the capture is second from the end. Byte 8 carries the wait argument, and the
    // word at 20 is now 1 instead of 0.
    const Request& nowait = m_ta->requests[m_ta->requests.size() - 2];
    ASSERT_EQ(nowait.command, 4u);
    memcpy(&w20, nowait.bytes.data() + 20, 4);
    EXPECT_EQ(nowait.bytes[8], 0);
    EXPECT_EQ(w20, 1u);
    EXPECT_EQ(m_ta->deep_sleeps, sleeps + 1);
    EXPECT_EQ(zel_tee_capture_image_with_time(nullptr, 1, &ms, 0), -10);
}

// A wait-time status makes a capture with finger wait run again, up to three more times, so four
// captures in all. A finger wait above 500 ms restarts the count: with a slow third arm, two
// captures are followed by a fresh four, giving six. Without a finger wait there is a single
// capture. The last status is returned as received, even in encoded form.
TEST_F(Sensor, QualificationRetries) {
    struct Case {
        const char* name;
        uint8_t wait;
        int slow_arm;  // which arm waits 600 ms (0: none)
        int captures;
        int32_t status;  // what the application answers to each capture
    };
    // Wait-time status (1) in the encoded form of module 3.
    const int32_t encoded_wait = static_cast<int32_t>(3u << 26 | 1u << 20);
    const Case cases[] = {
            {"four short waits", 1, 0, 4, 1},
            {"a long wait restarts the count", 1, 3, 6, 1},
            {"no finger wait", 0, 0, 1, 1},
            {"encoded wait-time statuses", 1, 0, 4, encoded_wait},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::virtual_finger().up();
        // Ten statuses are more than the six captures of the longest case, and assigning the list
        // afresh discards what the previous case left over.
        m_ta->capture_statuses.assign(10, c.status);
        // The value changes from one case to the next, so a result kept from the previous case
        // cannot pass the check below.
        m_ta->cac_result = 0xCAC0u + static_cast<uint32_t>(c.captures);
        int arms = 0;
        m_ta->before = [&](const Request& r) {
            if (r.group == 10 && r.command == 3) {
                ++arms;
                m_clock.advance(arms == c.slow_arm ? 600ms : 100ms);
                platform::virtual_finger().down();
            }
        };
        const int before = m_ta->count_requests(10, 4);
        LogLines logs;
        EXPECT_EQ(zel_tee_capture_image(m_sensor, c.wait), c.status);
        const auto lines = logs.stop();
        EXPECT_EQ(zel_tee_get_last_cac_result(m_sensor), m_ta->cac_result);
        EXPECT_EQ(m_ta->count_requests(10, 4) - before, c.captures);
        EXPECT_TRUE(contains(lines, "zel_tee_capture_image_internal Qualify capture exceeded MAX_QUALIFY_CAPTURE_RETRIES"));
        EXPECT_EQ(contains(lines, "Waited more than 500 ms, reset qualification counter"), c.slow_arm != 0);
    }
}

TEST_F(Sensor, CancelEndsAFingerWait) {
    platform::virtual_finger().down();  // never leaves: the wait blocks on the line
    auto waiting = std::async(std::launch::async, [this] { return zel_tee_wait_finger_lost(m_sensor); });
    // This is a real 100 ms, not fake clock time. The timeout shows that the other thread is still
    // waiting before the cancel is sent.
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(zel_tee_set_cancel(m_sensor), 0);
    EXPECT_EQ(waiting.get(), -7);
    EXPECT_EQ(zel_tee_sensor_cancelled(m_sensor), 1u);
    // The cancel stays set after it has ended the wait, so a new capture also gives -7 until
    // zel_tee_clear_cancel is called.
    EXPECT_EQ(zel_tee_capture_image(m_sensor, 1), -7);
    EXPECT_EQ(zel_tee_clear_cancel(m_sensor), 0);
    EXPECT_EQ(zel_tee_sensor_cancelled(m_sensor), 0u);
    EXPECT_EQ(zel_tee_set_cancel(nullptr), -10);
}

TEST_F(Sensor, FingerWaitsFollowTheFinger) {
    // Command 2 arms for the finger leaving and command 3 for it landing, so each wait is
    // satisfied by its own arm request.
    m_ta->before = [](const Request& r) {
        if (r.group == 10 && r.command == 2) platform::virtual_finger().up();
        if (r.group == 10 && r.command == 3) platform::virtual_finger().down();
    };
    platform::virtual_finger().down();
    EXPECT_EQ(zel_tee_wait_finger_lost(m_sensor), 0);
    EXPECT_EQ(m_ta->count_requests(10, 11), 1);
    EXPECT_EQ(zel_tee_wait_finger_down(m_sensor), 0);
    m_ta->script(10, 11, {0, 0});  // no cause twice: armed again each time
    EXPECT_EQ(zel_tee_wait_finger_down(m_sensor), 0);
    // One arm comes from the first finger-down wait. The second wait adds three: two whose
    // interrupt cause reads 0 and one that succeeds.
    EXPECT_EQ(m_ta->count_requests(10, 3), 4);
    m_ta->script(10, 3, {-13});
    EXPECT_EQ(zel_tee_wait_finger_down(m_sensor), -13);
}

// The force has to pass the threshold, not just meet it: with 50 as the limit, 51 ends a down wait
// and 49 an up wait, while 50 runs into the timeout and gives -12. A down wait also ends with 3
// when the finger is gone.
TEST_F(Sensor, ForceWaits) {
    struct Case {
        const char* name;
        bool down;
        int force;
        bool finger;
        int32_t result;
    };
    const Case cases[] = {
            {"down reached", true, 51, true, 0},
            {"down at the threshold", true, 50, true, -12},
            {"finger leaves first", true, 10, false, 3},
            {"up reached", false, 49, true, 0},
            {"up at the threshold", false, 50, true, -12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::virtual_finger().set_force(c.force);
        if (c.finger)
            platform::virtual_finger().down();
        else
            platform::virtual_finger().up();
        // Each force read costs 10 ms of fake time, which lets a wait that never passes its
        // threshold use up the 100 ms timeout.
        m_ta->before = [this](const Request& r) {
            if (r.group == 10 && r.command == 8) m_clock.advance(10ms);
        };
        const auto call = c.down ? zel_tee_wait_for_button_down_force : zel_tee_wait_for_button_up_force;
        EXPECT_EQ(call(m_sensor, 100, 50), c.result);
    }
    EXPECT_EQ(zel_tee_wait_for_button_down_force(m_sensor, 0, 50), -12);
    zel_tee_set_cancel(m_sensor);
    // The force is still 50 from the last case, already below 200, so the up condition holds. The
    // result of -7 shows that the cancel wins over it.
    EXPECT_EQ(zel_tee_wait_for_button_up_force(m_sensor, 100, 200), -7);
    zel_tee_clear_cancel(m_sensor);
}

TEST_F(Sensor, SmallCommands) {
    uint8_t v = 9;
    // The argument works both ways: 9 goes to the application and the reply of 0 overwrites it.
    EXPECT_EQ(zel_tee_early_stop_ctrl(m_sensor, &v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(m_ta->early_stop, 9);
    uint8_t supported = 7;
    m_ta->force_supported = 1;
    EXPECT_EQ(zel_tee_is_sensor_force_supported(m_sensor, &supported), 1);
    EXPECT_EQ(supported, 1);
    zel_mqt_limits_t mqt;
    // The limits are merged into the caller's bytes rather than copied over them: 0x0F and 0xF0
    // give 0xFF, and byte 4 keeps its 0x0F. The caller therefore has to fill the buffer first. A
    // failed call leaves it as it was, and -16 is not retried, hence two requests in total.
    memset(mqt.bytes, 0x0F, sizeof mqt.bytes);
    m_ta->mqt[3] = 0xF0;
    EXPECT_EQ(zel_tee_get_mqt_limits(m_sensor, &mqt), 0);
    EXPECT_EQ(mqt.bytes[3], 0xFF);
    EXPECT_EQ(mqt.bytes[4], 0x0F);
    m_ta->script(10, 10, {-16});
    EXPECT_EQ(zel_tee_get_mqt_limits(m_sensor, &mqt), -16);
    EXPECT_EQ(mqt.bytes[3], 0xFF);
    EXPECT_EQ(m_ta->count_requests(10, 10), 2);
}

// The same text must reach both the property and the log. When the OTP request fails with -16, the
// error is logged.
TEST_F(Sensor, HardwareIdIsBoundedToItsFields) {
    LogLines logs;
    readHardwareID(m_sensor);
    const auto lines = logs.stop();
    char value[PROPERTY_VALUE_MAX] = {};
    property_get("vendor.hw.fingerprint.hwid", value, "");
    EXPECT_STREQ(value, "1234 ABCDEFG-3-(5,-1) LOT0123456789");
    EXPECT_TRUE(contains(lines, "set vendor.hw.fingerprint.hwid: [1234 ABCDEFG-3-(5,-1) LOT0123456789]"));
    m_ta->script(10, 6, {-16});
    LogLines again;
    readHardwareID(m_sensor);
    EXPECT_TRUE(contains(again.stop(), "fail to get sensor OTP info, -16"));
}

// The interrupt pin is read three times and has to be low, high, then low again; any other pattern
// in the table gives result 6. An error from the test itself, such as 9, is passed on as the
// result. In all these cases the call still returns 0, so callers must look at the result as well.
TEST_F(Sensor, SelfTest) {
    struct Case {
        const char* name;
        int pins[3];
        uint32_t ta_result;
        int32_t code;
        uint32_t result;
        int cleanups;
        bool hwid;
    };
    const Case cases[] = {
            {"passes", {0, 1, 0}, 0, 0, 0, 1, true},
            {"pin high at start", {1, 1, 0}, 0, 0, 6, 1, false},
            {"pin stays low", {0, 0, 0}, 0, 0, 6, 1, false},
            {"pin high at the end", {0, 1, 1}, 0, 0, 6, 2, false},
            {"test fails", {0, 1, 0}, 9, 0, 9, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the hardware id published by the passing case would still be there for the
        // failing ones, which must not set it.
        platform::property_store_clear();
        memcpy(m_ta->selftest_pins, c.pins, sizeof c.pins);
        m_ta->selftest_result = c.ta_result;
        const int before = m_ta->count_requests(5, 2);
        zel_sensortest_input_t in{};
        // Both outputs start at 5, so the zeros checked later must have been written by the call.
        uint32_t out = 5, result = 0, out2 = 5;
        EXPECT_EQ(zel_tee_sensortest_run_test(m_sensor, 0, 0, &in, &out, &result, &out2), c.code);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(out, 0u);
        EXPECT_EQ(out2, 0u);
        EXPECT_EQ(m_ta->count_requests(5, 2) - before, c.cleanups);
        // The cleanup has to hand back the value that the self test init supplied.
        EXPECT_EQ(m_ta->cleanup_value, m_ta->selftest_init_value);
        char value[PROPERTY_VALUE_MAX] = {};
        property_get("vendor.hw.fingerprint.hwid", value, "");
        EXPECT_EQ(value[0] != '\0', c.hwid);
    }
    // When the first self test request fails, the call itself returns 7, unlike the cases above
    // that report through the result.
    m_ta->script(5, 0, {-13});
    zel_sensortest_input_t in{};
    uint32_t out, result, out2;
    EXPECT_EQ(zel_tee_sensortest_run_test(m_sensor, 0, 0, &in, &out, &result, &out2), 7);
}

TEST_F(Sensor, TestRuns) {
    zel_sensortest_input_t in{};
    // The application returns each input byte raised by one in the same buffer, so 0 becomes 1 and
    // 27 becomes 28. Checking the first and last byte covers both ends of the 28 bytes.
    for (int i = 0; i < 28; ++i) in.bytes[i] = uint8_t(i);
    uint32_t out = 0, result = 0, out2 = 0;
    platform::virtual_finger().down();
    EXPECT_EQ(zel_tee_sensortest_run_test(m_sensor, 1, 0, &in, &out, &result, &out2), -11);
    EXPECT_EQ(zel_tee_sensortest_run_test(m_sensor, 7, 0, &in, &out, &result, &out2), -11);
    platform::virtual_finger().up();
    EXPECT_EQ(zel_tee_sensortest_run_test(m_sensor, 3, 0, &in, &out, &result, &out2), 0);
    EXPECT_EQ(in.bytes[0], 1);
    EXPECT_EQ(in.bytes[27], 28);
    // Three different numbers are expected, so swapped output fields would show up.
    EXPECT_EQ(out, 40u);
    EXPECT_EQ(result, 44u);
    EXPECT_EQ(out2, 48u);
    // A wait time waits for a finger, then sleeps that long.
    m_ta->before = [](const Request& r) {
        if (r.group == 10 && r.command == 3) platform::virtual_finger().down();
    };
    // Dropping earlier sleeps leaves the 250 ms wait as the single entry to compare.
    m_clock.clear_sleeps();
    EXPECT_EQ(zel_tee_sensortest_run_test(m_sensor, 6, 250, &in, &out, &result, &out2), 0);
    EXPECT_EQ(m_clock.sleeps(), std::vector<std::chrono::nanoseconds>{250ms});
    uint32_t supported = 9;
    EXPECT_EQ(zel_tee_sensortest_is_test_supported(m_sensor, 1, &supported), 1);
    EXPECT_EQ(supported, 1u);
}

}  // namespace
