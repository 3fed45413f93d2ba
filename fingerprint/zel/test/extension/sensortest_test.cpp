// Sensor-test module: the supported-test scan, name matching, the module
// quality test's limits and overrides, result codes, and the test capture.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "extension/module_fixture.h"

namespace zel_test {
namespace {

// A copy of the C result that owns its data and outlives the callback. The flag none marks a
// callback that got a null result, which is how a name without a match is reported.
struct Result {
    bool none = false;
    std::uint32_t code = 0;
    std::int32_t error = 0;
    std::string error_text, log;
    bool image = false;
    Bytes image_bytes;
};

class Results {
public:
    static void on_result(void* self, zel_hal_ext_sensortest_test_result_t* r) {
        auto* s = static_cast<Results*>(self);
        // The copy is finished before the lock is taken, so the lock covers only the push.
        Result out;
        if (!r) {
            out.none = true;
        } else {
            out.code = r->result_code;
            out.error = r->error_code;
            out.error_text = r->error_text;
            out.log = r->log ? r->log : "";
            out.image = r->image_present != 0;
            // The flag and the bytes are kept apart, so a test can tell an announced image from
            // one that was really delivered.
            if (r->image.buffer) out.image_bytes.assign(r->image.buffer, r->image.buffer + r->image.size);
        }
        std::lock_guard<std::mutex> lock(s->m_lock);
        s->m_results.push_back(out);
    }
    static void on_acquired(void* self, std::int32_t code) { static_cast<Results*>(self)->code("acquired", code); }
    static void on_error(void* self, std::int32_t code) { static_cast<Results*>(self)->code("error", code); }
    // Both callbacks write to one list as text such as "acquired 2" or "error 5", so a single
    // comparison checks kind, value, order and number of calls.
    void code(const std::string& kind, std::int32_t c) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_codes.push_back(kind + " " + std::to_string(c));
    }
    std::vector<Result> results() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_results;
    }
    std::vector<std::string> codes() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_codes;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_results.clear();
        m_codes.clear();
    }

private:
    std::mutex m_lock;
    std::vector<Result> m_results;
    std::vector<std::string> m_codes;
};

zel_hal_ext_sensortest_test_t test_named(const std::string& name) {
    zel_hal_ext_sensortest_test_t t;
    // Clears every field, padding included, before the name is set. A name too long for the field
    // is cut by snprintf and still terminated.
    std::memset(&t, 0, sizeof t);
    std::snprintf(t.name, sizeof t.name, "%s", name.c_str());
    return t;
}

class SensorTestTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        with_ta([](zel_sim::SimZelTa& ta) {
            // The numbers 0 to 12 make the whole table of thirteen tests supported unless a test
            // narrows the set.
            for (std::uint32_t i = 0; i < 13; ++i) ta.supported_tests.insert(i);
            ta.test_words[0] = 0;  // no image
            ta.test_words[1] = 0;  // pass
            ta.test_words[2] = 0;  // no log
        });
    }
    // One run; the result it delivered.
    Result run(const std::string& name, const char* input = nullptr) {
        // Old results have to go first, because the run is expected to leave exactly one.
        m_res.clear();
        const zel_hal_ext_sensortest_test_t t = test_named(name);
        EXPECT_EQ(st()->ops.run_sensor_test(st(), &t, input, &m_res, Results::on_result), 0);
        // The result arrives from a task, so it may be read only once the module is idle.
        wait_idle();
        const auto r = m_res.results();
        EXPECT_EQ(r.size(), 1u) << name;
        // A missing result has already failed the size check. The default value merely avoids
        // indexing an empty vector.
        return r.empty() ? Result{} : r[0];
    }
    // The test number and input area of the last run command (group 5, 4).
    std::pair<std::uint32_t, Bytes> last_run() {
        return with_ta([](zel_sim::SimZelTa& ta) {
            // Searches from the newest request backwards, so earlier runs do not matter. The test
            // number sits at byte 8 of the request and the input area takes bytes 12 to 39, which
            // is 28 bytes.
            for (auto it = ta.requests.rbegin(); it != ta.requests.rend(); ++it)
                if (it->group == 5 && it->command == 4) {
                    std::uint32_t n;
                    std::memcpy(&n, it->bytes.data() + 8, 4);
                    return std::make_pair(n, Bytes(it->bytes.begin() + 12, it->bytes.begin() + 40));
                }
            // No test has the number 0xFFFFFFFF, so this pair means that no run command was sent.
            return std::make_pair(0xFFFFFFFFu, Bytes());
        });
    }
    std::vector<long> sleeps_ms() {
        std::vector<long> out;
        // The simulated clock keeps the requested sleeps, which lets a test check a wait by its
        // length.
        for (auto d : m_world->clock().sleeps())
            out.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
        return out;
    }
    Results m_res;
};

TEST_F(SensorTestTest, SupportedTestsInTableOrder) {
    open();
    zel_hal_ext_sensortest_tests_t list = {};
    EXPECT_EQ(st()->ops.get_sensor_tests(st(), &list), 1);  // the last query's answer
    ASSERT_EQ(list.count, 13u);
    const char* names[] = {"Self Test",          "Checkerboard Test",        "Image Quality Test",
                           "Image Reset Pixel Test", "AFD Calibration Test", "AFD Cal Test",
                           "Module Quality Test", "Defective Pixels Test", "OTP Validation Test",
                           "TXPulse Checkerboard Test", "ESD Check Pre Test", "ESD Check Test",
                           "ESD Check Post Test"};
    for (std::uint32_t i = 0; i < 13; ++i) {
        EXPECT_STREQ(list.tests[i].name, names[i]);
        // Only entry 6, the module quality test, asks for a stamp and names it.
        EXPECT_EQ(list.tests[i].stamp, i == 6 ? 1 : 0);
        EXPECT_STREQ(list.tests[i].stamp_text, i == 6 ? "Zebra pattern stamp" : "");
    }
    EXPECT_STREQ(list.tests[0].description, "Tests the sensor response and interrupt signal");

    // With only tests 2 and 8 supported the list closes up, so test 8 stands at index 1.
    with_ta([](zel_sim::SimZelTa& ta) { ta.supported_tests = {2, 8}; });
    list = {};
    st()->ops.get_sensor_tests(st(), &list);
    ASSERT_EQ(list.count, 2u);
    EXPECT_STREQ(list.tests[1].name, "OTP Validation Test");

    // The first query answers 0, not supported, and the second fails. The error is returned and
    // the count is 0, although tests 2 and 8 are still set as supported.
    with_ta([](zel_sim::SimZelTa& ta) { ta.script(5, 3, {0, -13}); });
    list = {};
    EXPECT_EQ(st()->ops.get_sensor_tests(st(), &list), -13);
    EXPECT_EQ(list.count, 0u);
}

TEST_F(SensorTestTest, NamesMatchByPrefixInTableOrder) {
    open();
    // The table's name has to be a prefix of the requested one, not the other way round. "Image
    // Quality Test v2" therefore finds test 2, while "Self" further down is shorter than "Self
    // Test" and finds nothing.
    struct Case {
        const char* name;
        std::uint32_t wire;  // the number sent (test 1 goes as 7); ~0: no run command
    } cases[] = {
            {"AFD Cal Test", 5},         {"AFD Calibration Test", 4}, {"Image Quality Test v2", 2},
            {"Checkerboard Test", 7},    {"ESD Check Test", 11},      {"ESD Check Pre Test", 10},
    };
    for (const Case& c : cases) {
        // Without this, last_run could find the command of the case before.
        with_ta([](zel_sim::SimZelTa& ta) { ta.requests.clear(); });
        const Result r = run(c.name);
        EXPECT_FALSE(r.none);
        EXPECT_EQ(last_run().first, c.wire) << c.name;
    }
    // The self test runs its own sequence.
    with_ta([](zel_sim::SimZelTa& ta) { ta.requests.clear(); });
    EXPECT_FALSE(run("Self Test and more").none);
    // The self test is started by command 1 of group 5 instead of the run command 4 that the other
    // tests use.
    EXPECT_EQ(with_ta([](zel_sim::SimZelTa& ta) { return ta.count_requests(5, 1); }), 1);
    // No match: the callback gets none.
    EXPECT_TRUE(run("Self").none);
    EXPECT_TRUE(run("").none);
}

TEST_F(SensorTestTest, RejectedRequests) {
    open();
    // The test itself is valid, so each refusal comes from the one argument that is wrong.
    const zel_hal_ext_sensortest_test_t t = test_named("Self Test");
    EXPECT_EQ(st()->ops.run_sensor_test(st(), nullptr, nullptr, &m_res, Results::on_result), -22);
    EXPECT_EQ(st()->ops.run_sensor_test(st(), &t, nullptr, nullptr, Results::on_result), -22);
    EXPECT_EQ(st()->ops.run_sensor_test(st(), &t, nullptr, &m_res, nullptr), -22);
    // A wait of 1 is accepted in TestCaptureCodes with 0 as the third argument, so it is the 1 in
    // third place that gets this call refused.
    EXPECT_EQ(st()->ops.capture(st(), 1, 1, &m_res, Results::on_acquired, Results::on_error), -22);
    EXPECT_EQ(st()->ops.capture(st(), 0, 0, nullptr, Results::on_acquired, Results::on_error), -22);
    EXPECT_EQ(st()->ops.capture(st(), 0, 0, &m_res, nullptr, Results::on_error), -22);
    EXPECT_EQ(st()->ops.capture(st(), 0, 0, &m_res, Results::on_acquired, nullptr), -22);
    // Gives a task started by mistake the time to deliver something before the lists are checked.
    wait_idle();
    EXPECT_TRUE(m_res.results().empty());
    EXPECT_TRUE(m_res.codes().empty());
}

TEST_F(SensorTestTest, ResultCodes) {
    open();
    // The run command's own error decides first: -7 gives code 2, -15 gives 3, and the other
    // errors give 4. Only when the command succeeds does the test result count, with 0 for passed
    // and 1 for failed. The last row has both, -11 and result 2, and the error wins with code 4.
    struct Case {
        std::int32_t run_result;  // of the run command
        std::uint32_t test_result;
        std::uint32_t code;
        std::int32_t error;
    } cases[] = {{0, 0, 0, 0}, {0, 3, 1, 0}, {-7, 0, 2, 0}, {-15, 0, 3, 0}, {-13, 0, 4, 0}, {-11, 2, 4, 0}};
    for (const Case& c : cases) {
        with_ta([&](zel_sim::SimZelTa& ta) {
            ta.test_words[1] = c.test_result;
            // A row with 0 scripts nothing, so the simulated application answers the command
            // itself.
            if (c.run_result) ta.script(5, 4, {c.run_result});
        });
        const Result r = run("Image Quality Test");
        EXPECT_EQ(r.code, c.code) << c.run_result;
        // The error field carries the command's error unchanged and stays 0 for a test that merely
        // failed.
        EXPECT_EQ(r.error, c.run_result) << c.run_result;
    }
}

TEST_F(SensorTestTest, ModuleQualityLimitsWaitAndOverrides) {
    open();
    // TA limits: word 0 threshold 12.5, word 1 preset 3, cropping 10, 20, 30, 40.
    const float threshold = 12.5f;
    const std::int32_t words[6] = {0, 3, 10, 20, 30, 40};
    with_ta([&](zel_sim::SimZelTa& ta) {
        std::memcpy(ta.mqt, words, sizeof words);
        // Overwrites the first word with the bits of the float, so it has to follow the copy of
        // the integers.
        std::memcpy(ta.mqt, &threshold, 4);
    });
    // Items are split at semicolons and only four are read, empty ones included: in ";;;snr=7" the
    // value is the fourth item and counts, in "a;b;c;d;snr=1.0" it is the fifth and 12.5 stays.
    // Cropping values replace from the left, so "5,6" gives 5, 6, 30, 40, and a fifth value is
    // ignored. A value that is no number, overflows or is negative for the wait leaves the old one
    // in place.
    struct Case {
        const char* input;
        std::int32_t preset;
        float snr;
        std::int32_t crop[4];
        long wait_ms;  // 0: no stabilisation wait
    } cases[] = {
            {nullptr, 3, 12.5f, {10, 20, 30, 40}, 500},
            {"stabilizationms=0", 3, 12.5f, {10, 20, 30, 40}, 0},
            {"snrcropping=5,6", 3, 12.5f, {5, 6, 30, 40}, 500},
            {"snr=2.25;snrlimitpreset=9;stabilizationms=120", 9, 2.25f, {10, 20, 30, 40}, 120},
            {"a;b;c;d;snr=1.0", 3, 12.5f, {10, 20, 30, 40}, 500},  // only the first four items
            {";;;snr=7", 3, 7.0f, {10, 20, 30, 40}, 500},
            {"snrlimitpreset=99999999999;stabilizationms=-4;snr=x", 3, 12.5f, {10, 20, 30, 40}, 500},
            {"snrcropping=1,2,3,4,5", 3, 12.5f, {1, 2, 3, 4}, 500},
    };
    for (const Case& c : cases) {
        // Each case judges its own wait, so the sleeps recorded so far are dropped.
        m_world->clock().clear_sleeps();
        // The input is kept by the module: a run without one reuses the last.
        std::memset(st()->input, 0, sizeof st()->input);
        const Result r = run("Module Quality Test", c.input);
        EXPECT_EQ(r.code, 0u);
        const auto [wire, area] = last_run();
        EXPECT_EQ(wire, 6u);
        ASSERT_EQ(area.size(), 28u);
        zel_mqt_test_limits_t sent;
        // The limits are copied out of the byte area, because the bytes need not be aligned for
        // the structure.
        std::memcpy(&sent, area.data(), sizeof sent);
        const char* what = c.input ? c.input : "(none)";
        EXPECT_EQ(sent.snr_limit_preset, c.preset) << what;
        // Exact comparison works here, since 12.5, 2.25 and 7 all have an exact float
        // representation.
        EXPECT_EQ(sent.snr_threshold, c.snr) << what;
        EXPECT_EQ(sent.snr_cropping_left, c.crop[0]) << what;
        EXPECT_EQ(sent.snr_cropping_top, c.crop[1]) << what;
        EXPECT_EQ(sent.snr_cropping_right, c.crop[2]) << what;
        EXPECT_EQ(sent.snr_cropping_bottom, c.crop[3]) << what;
        const auto sleeps = sleeps_ms();
        // The list may hold other sleeps too, so only the expected length is counted. For a wait
        // of 0 the check is that the default of 500 ms does not appear.
        if (c.wait_ms) {
            EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), c.wait_ms), 1) << what;
        } else {
            EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 500), 0) << what;
        }
    }
    // A failed limits read runs nothing and says why.
    with_ta([](zel_sim::SimZelTa& ta) {
        ta.requests.clear();
        // Command 10 of group 10 reads the limits. Its error gets the same code as an error of the
        // run command, here -15 to 3, and no run command follows.
        ta.script(10, 10, {-15});
    });
    const Result r = run("Module Quality Test");
    EXPECT_EQ(r.code, 3u);
    EXPECT_EQ(r.error, -15);
    EXPECT_EQ(with_ta([](zel_sim::SimZelTa& ta) { return ta.count_requests(5, 4); }), 0);
}

TEST_F(SensorTestTest, SnrErrorTextImageAndLogOnlyWithEngineering) {
    // The two feature sets differ only in bit 0x01, and only the first gives the result its SNR
    // text, image and log. The value in the text is 0x01010101, or 16843009, with a minus sign.
    struct Case {
        std::uint32_t features;
        bool engineering;
    } cases[] = {{0x08 | 0x03, true}, {0x08 | 0x02, false}};
    for (const Case& c : cases) {
        // The features have to be set before open(), so each round opens a device of its own.
        features(c.features);
        with_ta([](zel_sim::SimZelTa& ta) {
            ta.test_words[0] = 1;   // image taken
            ta.test_words[1] = 1;   // failed
            ta.test_words[2] = 40;  // log size
        });
        open();
        const Result r = run("Module Quality Test");
        EXPECT_EQ(r.code, 1u);
        // The application adds one to every input byte: the error value it
        // leaves is 0x01010101.
        EXPECT_EQ(r.error_text, c.engineering ? "SNR Error:-16843009" : "");
        // The application announces an image and a log in both rounds, so their absence in the
        // second follows from the feature set alone.
        EXPECT_EQ(r.image, c.engineering);
        EXPECT_EQ(r.image_bytes, c.engineering ? raw_image() : Bytes());
        EXPECT_EQ(r.log, c.engineering ? std::string(40, 'T') : "");
        // Another test that fails carries no SNR text.
        EXPECT_EQ(run("Image Quality Test").error_text, "");
        zel_hal_close(m_dev);
        // The next round opens a new device, and the closed one must not be used again.
        m_dev = nullptr;
        zel_extension::reset_services();
    }
}

// The log size comes from the application: sizes beyond what any transfer
// may carry are not allocated or fetched, and the result still arrives.
TEST_F(SensorTestTest, LogSizesNearTheTopOfTheRangeAreNotFetched) {
    features(0x08 | 0x03);
    open();
    // The sizes lie around the ends of the signed and unsigned 32-bit ranges, where adding even a
    // small header can go wrong: 0xFFFFFFFF + 1 wraps to 0, and 0x80000000 read as a signed number
    // is negative.
    for (std::uint32_t size : {0x7FFFFFFFu, 0x80000000u, 0xF0000000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        with_ta([&](zel_sim::SimZelTa& ta) {
            ta.test_words[1] = 1;
            ta.test_words[2] = size;
            ta.requests.clear();
        });
        const Result r = run("Image Quality Test");
        EXPECT_EQ(r.code, 1u) << size;
        EXPECT_EQ(r.log, "") << size;
        // Command 7 of group 5 fetches the log, as the count of 0 shows that the size is judged
        // before any transfer.
        EXPECT_EQ(with_ta([](zel_sim::SimZelTa& ta) { return ta.count_requests(5, 7); }), 0) << size;
    }
    // A plain size still brings the log.
    with_ta([](zel_sim::SimZelTa& ta) { ta.test_words[2] = 40; });
    EXPECT_EQ(run("Image Quality Test").log, std::string(40, 'T'));
}

TEST_F(SensorTestTest, TestCaptureCodes) {
    open();
    // Status 0 is reported as acquired 0, 1 and 4 as acquired 2, and -7 and -6 as error 5, while 2
    // and -13 call neither callback. With wait set, 4 and 3 are retried instead of reported, so 4,
    // 3, 4, 0 ends in a single acquired 0.
    struct Case {
        std::uint8_t wait;
        std::deque<std::int32_t> statuses;
        std::vector<std::string> codes;
    } cases[] = {
            {0, {0}, {"acquired 0"}},
            {0, {1}, {"acquired 2"}},
            {0, {4}, {"acquired 2"}},
            {1, {4, 3, 4, 0}, {"acquired 0"}},  // retried while bad quality or lost
            {0, {-7}, {"error 5"}},
            {0, {-6}, {"error 5"}},
            {0, {2}, {}},
            {0, {-13}, {}},
    };
    for (const Case& c : cases) {
        m_res.clear();
        with_ta([&](zel_sim::SimZelTa& ta) { ta.capture_statuses = c.statuses; });
        ASSERT_EQ(st()->ops.capture(st(), c.wait, 0, &m_res, Results::on_acquired, Results::on_error), 0);
        wait_idle();
        EXPECT_EQ(m_res.codes(), c.codes) << c.statuses.front();
        // The stored callback is dropped when the capture ends, even in the rows where it was
        // never called.
        EXPECT_EQ(st()->acquired_cb, nullptr);
        // Leftover statuses would otherwise be taken by the next case's capture.
        with_ta([](zel_sim::SimZelTa& ta) { ta.capture_statuses.clear(); });
    }
}

TEST_F(SensorTestTest, SensorInfoReadsTheOtpRecord) {
    open();
    // Zeroed first, so the two values checked below must have come from the record.
    zel_otp_info_t otp = {};
    EXPECT_EQ(st()->ops.get_sensor_info(st(), &otp), 0);
    EXPECT_EQ(otp.bytes[0], 0x34);
    EXPECT_EQ(otp.bytes[9], 3);
    // An error of the read command is returned to the caller unchanged.
    with_ta([](zel_sim::SimZelTa& ta) { ta.script(10, 6, {-13}); });
    EXPECT_EQ(st()->ops.get_sensor_info(st(), &otp), -13);
}

}  // namespace
}  // namespace zel_test
