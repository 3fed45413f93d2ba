// Sense touch: calibration file, load with the authentication-mode
// properties, force queries through the HAL, and reloads seen whole by
// readers on other threads.
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "hal/hal_fixture.h"
#include "platform/property_store.h"
#include "platform/virtual_finger.h"
#include "zel_hal_modules.h"
#include "zel_sense_touch.h"

namespace zel_test {
namespace {

// Runs the sense-touch module against a real calibration file in the fixture's directory tree.
// Bytes reach that file either from the module's own calibration call or straight from a test. A
// load turns them into one configuration record, with the authentication-mode properties laid over
// it, and tests read it back through the module's operations or the global getter. That record and
// the properties are process-wide, not part of the module object, so set-up and tear-down both
// reset them. Most tests use the module made in set-up; the force test uses the one the opened
// device holds.
class SenseTouchTest : public HalTest {
protected:
    void SetUp() override {
        HalTest::SetUp();
        platform::property_store_clear();
        // BadFilesFailAndLeaveZeros needs this: the getter gives a null pointer only while nothing
        // has been loaded since the reset.
        zel_sense_touch_reset();
        mkdir(m_world->rooted("/data/zel").c_str(), 0700);
        m_module = zel_sense_touch_new(nullptr);
        ASSERT_NE(m_module, nullptr);
    }
    void TearDown() override {
        zel_sense_touch_destroy(m_module);
        HalTest::TearDown();
        // Only the force test registers a module table; clearing it here keeps it from reaching
        // later tests.
        zel_hal_set_modules(nullptr);
        zel_sense_touch_reset();
        platform::property_store_clear();
    }
    std::string file() const { return m_world->rooted("/data/zel/calibration_sense_touch.dat"); }
    // A missing file reads as an empty vector, so callers check the size before they compare
    // contents.
    std::vector<unsigned char> file_bytes() const {
        std::ifstream in(file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Truncation matters: a 12-byte record written over a 13-byte one must not keep the old last
    // byte. An empty vector leaves a file of length zero.
    void write_file(const std::vector<unsigned char>& bytes) {
        std::ofstream out(file(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // The record starts as zeros, so a failed read is compared as zeros and not as stack garbage.
    // EXPECT is used because ASSERT cannot return from a function with a result.
    zel_sense_touch_config_t loaded() {
        zel_sense_touch_config_t c = {};
        EXPECT_EQ(m_module->ops.read_config(&c), 0);
        return c;
    }

    zel_sense_touch_t* m_module = nullptr;
};

TEST_F(SenseTouchTest, CalibrationStoresTheReleaseThresholdAtFourFifths) {
    struct Case {
        std::uint8_t ground, threshold, release;
    } cases[] = {{10, 100, 80}, {0, 255, 204}, {7, 1, 0}, {3, 0, 0}, {1, 5, 4}};
    for (const Case& c : cases) {
        ASSERT_EQ(m_module->ops.store_calibration_data(c.ground, c.threshold), 0);
        const auto bytes = file_bytes();
        ASSERT_EQ(bytes.size(), 13u);
        // The record is 13 bytes: a four-byte version with the low byte first, ground, press
        // threshold, release threshold, two mode flags and a four-byte timeout.
        const std::vector<unsigned char> want = {1, 0, 0, 0, c.ground, c.threshold, c.release, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(bytes, want) << int(c.threshold);
        // No explicit load comes between, so storing a calibration must also refresh the loaded
        // record.
        const zel_sense_touch_config_t cfg = loaded();
        EXPECT_EQ(cfg.press_threshold, c.threshold);
        EXPECT_EQ(cfg.release_threshold, c.release);
        EXPECT_EQ(cfg.ground, c.ground);
    }
    struct stat st;
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SenseTouchTest, AuthModeAndTimeoutProperties) {
    struct Case {
        const char* mode;
        const char* timeout;
        std::uint8_t trigger, release;
        std::uint32_t timeout_ms;
    } cases[] = {
            {"", "", 1, 1, 900},  // the file's values stay
            {"normal", "", 0, 0, 900},       {"trigger", "", 1, 0, 900},     {"release", "", 1, 1, 900},
            {"Release", "", 0, 0, 900},      {"trigger ", "", 0, 0, 900},    {"releasex", "", 0, 0, 900},
            {"", "1500", 1, 1, 1500},        {"", "abc", 1, 1, 0},           {"trigger", "0", 1, 0, 0},
            {"", "99999999999", 1, 1, 0},
    };
    for (const Case& c : cases) {
        // Both flags are 1 and the timeout is 0x0384, or 900, so a row shows whether a property
        // replaced a value or left it.
        write_file({1, 0, 0, 0, 5, 60, 48, 1, 1, 0x84, 0x03, 0, 0});
        // Both properties are set in each round, even to empty, so no value carries over from the
        // row before.
        property_set("persist.vendor.zel.st.authmode", c.mode);
        property_set("persist.vendor.zel.st.timeout", c.timeout);
        ASSERT_EQ(zel_sense_touch_load_config(), 0) << c.mode;
        const zel_sense_touch_config_t cfg = loaded();
        EXPECT_EQ(cfg.trigger, c.trigger) << c.mode << "|" << c.timeout;
        EXPECT_EQ(cfg.release, c.release) << c.mode << "|" << c.timeout;
        EXPECT_EQ(static_cast<std::uint32_t>(cfg.timeout_ms), c.timeout_ms) << c.mode << "|" << c.timeout;
        EXPECT_EQ(cfg.press_threshold, 60);
    }
}

TEST_F(SenseTouchTest, BadFilesFailAndLeaveZeros) {
    EXPECT_EQ(zel_sense_touch_load_config(), -6);  // no file
    EXPECT_EQ(zel_sense_touch_get_config(), nullptr);
    zel_sense_touch_config_t c;
    EXPECT_EQ(m_module->ops.read_config(&c), -1);

    // A good calibration first makes the record exist; the failures below then have something to
    // overwrite.
    ASSERT_EQ(m_module->ops.store_calibration_data(5, 50), 0);
    ASSERT_NE(zel_sense_touch_get_config(), nullptr);
    const std::vector<std::vector<unsigned char>> bad = {
            {1, 0, 0, 0, 5, 60, 48, 0, 0, 0, 0, 0},     // 12 bytes
            {2, 0, 0, 0, 5, 60, 48, 0, 0, 0, 0, 0, 0},  // version 2
            {},
    };
    for (const auto& bytes : bad) {
        write_file(bytes);
        EXPECT_EQ(zel_sense_touch_load_config(), -6) << bytes.size();
        // Loaded once before: readers now see a record of zeros.
        const zel_sense_touch_config_t* cfg = zel_sense_touch_get_config();
        ASSERT_NE(cfg, nullptr);
        // Only the first round starts from the stored threshold of 50; the other two check that
        // the zeros stay.
        EXPECT_EQ(cfg->press_threshold, 0);
        EXPECT_EQ(static_cast<std::uint32_t>(cfg->version), 0u);
    }
}

TEST_F(SenseTouchTest, CalibrationDoesNotFollowALink) {
    const std::string target = m_world->rooted("/data/zel/elsewhere");
    ASSERT_TRUE(write_text(target, "keep"));
    ASSERT_EQ(symlink(target.c_str(), file().c_str()), 0);
    EXPECT_EQ(m_module->ops.store_calibration_data(5, 50), -6);
    // The old text shows that the target was neither truncated nor written through the link.
    EXPECT_EQ(file_lines(target), std::vector<std::string>{"keep"});
}

TEST_F(SenseTouchTest, SetAuthModeKeepsTheLowBits) {
    ASSERT_EQ(m_module->ops.store_calibration_data(5, 50), 0);
    // Only bit 0 of each mode argument counts: 3 gives 1 and 2 gives 0. The timeout is taken
    // whole, and the thresholds stay as calibrated.
    EXPECT_EQ(m_module->ops.set_auth_mode(3, 2, 700), 0);
    zel_sense_touch_config_t cfg = loaded();
    EXPECT_EQ(cfg.trigger, 1);
    EXPECT_EQ(cfg.release, 0);
    EXPECT_EQ(static_cast<std::uint32_t>(cfg.timeout_ms), 700u);
    EXPECT_EQ(cfg.press_threshold, 50);
}

TEST_F(SenseTouchTest, ForceQueriesGoThroughTheHal) {
    zel_hal_modules_t m = {};
    m.sense_touch_new = zel_sense_touch_new;
    m.sense_touch_destroy = zel_sense_touch_destroy;
    m.sense_touch_load_config = zel_sense_touch_load_config;
    m.sense_touch_get_config = zel_sense_touch_get_config;
    zel_hal_set_modules(&m);
    // The feature bits have to be in place before open(), which creates the device's sense_touch
    // member.
    with_ta([](zel_sim::SimZelTa& ta) { ta.features = 0x08 | 0x10; });
    open();
    ASSERT_NE(m_dev->sense_touch, nullptr);
    zel_sense_touch_t* st = m_dev->sense_touch;
    platform::virtual_finger().set_force(123);
    std::uint8_t force = 0;
    EXPECT_EQ(st->ops.get_force(st, &force), 0);
    EXPECT_EQ(force, 123);
    struct Case {
        std::int32_t answer;
        std::int32_t result;
        std::uint8_t byte;
    } cases[] = {{1, 1, 1}, {0, 0, 0}, {-13, -13, 0x55}};
    for (const Case& c : cases) {
        with_ta([&](zel_sim::SimZelTa& ta) { ta.force_supported = c.answer; });
        std::uint8_t answer = 0x55;
        EXPECT_EQ(st->ops.is_supported(st, &answer), c.result);
        EXPECT_EQ(answer, c.byte);
    }
    with_ta([](zel_sim::SimZelTa& ta) { ta.script(10, 8, {-13}); });
    EXPECT_EQ(st->ops.get_force(st, &force), -13);
}

// One thread reloads two different calibrations in turn; readers on two
// other threads only ever see one of them whole.
TEST_F(SenseTouchTest, ReloadsAreSeenWhole) {
    const std::string a = m_world->rooted("/data/zel/a"), b = m_world->rooted("/data/zel/b");
    // Writes exactly 13 bytes, so the vector must hold that many. The temporary stream closes at
    // the end of the statement, so the file is complete before the next load.
    auto put = [](const std::string& path, std::vector<unsigned char> bytes) {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 13);
    };
    put(a, {1, 0, 0, 0, 10, 100, 80, 0, 0, 0, 0, 0, 0});
    put(b, {1, 0, 0, 0, 20, 200, 160, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(rename(a.c_str(), file().c_str()), 0);
    ASSERT_EQ(zel_sense_touch_load_config(), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, reads{0};
    auto reader = [&] {
        while (!stop) {
            const zel_sense_touch_config_t* c = zel_sense_touch_get_config();
            if (!c) continue;
            ++reads;
            // The fields are read one after another through the pointer, so a record changed in
            // place could show ground 20 with threshold 100, which counts as torn.
            const bool whole_a = c->ground == 10 && c->press_threshold == 100 && c->release_threshold == 80;
            const bool whole_b = c->ground == 20 && c->press_threshold == 200 && c->release_threshold == 160;
            if (!whole_a && !whole_b) ++torn;
        }
    };
    std::thread r1(reader), r2(reader);
    for (int i = 0; i < 300; ++i) {
        // The file starts with the first calibration, so even rounds write the second and each
        // load changes the values. Writing and loading share this thread, so no load meets a
        // half-written file.
        put(file(), i % 2 ? std::vector<unsigned char>{1, 0, 0, 0, 10, 100, 80, 0, 0, 0, 0, 0, 0}
                          : std::vector<unsigned char>{1, 0, 0, 0, 20, 200, 160, 0, 0, 0, 0, 0, 0});
        // EXPECT and not ASSERT: an early return would destroy threads that are still joinable and
        // end the process.
        EXPECT_EQ(zel_sense_touch_load_config(), 0);
    }
    stop = true;
    r1.join();
    r2.join();
    EXPECT_EQ(torn.load(), 0);
    // Without a single read, a torn count of zero would prove nothing.
    EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace zel_test
