// Fuzz targets (LLVMFuzzerTestOneInput style) driven by a fixed seed: the
// override parser, the calibration loader, OTP to SensorInfo, and malformed
// replies of the application to the sensor-test, navigation and debug-image
// commands. Nothing may crash; results stay within their bounds.
#include <cutils/properties.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "extension/module_fixture.h"
#include "platform/property_store.h"

namespace zel_test {
namespace {

// The length runs from 0 to max inclusive, so empty inputs are drawn as well.
Bytes random_bytes(std::mt19937& rng, size_t max) {
    Bytes b(rng() % (max + 1));
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// Inputs shaped like overrides, so the parser's branches are reached.
Bytes override_text(std::mt19937& rng) {
    // Whole keys are mixed with separators, a sign, numbers beyond the range of int and float, and
    // text that is no number. Drawing the parts "snr=", "1e40" and ";" gives "snr=1e40;", a
    // well-formed item with a value too large for a float.
    static const char* parts[] = {"snr=", "snrlimitpreset=", "snrcropping=", "stabilizationms=", ";", ",", "-",
                                  "1",    "99999999999999",  "1e40",         "nan",              "x", "",  "0.5"};
    std::string s;
    const int n = static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) s += parts[rng() % (sizeof parts / sizeof *parts)];
    // One input in four gets a tail of up to 299 copies of a single byte, which may be zero. This
    // can carry the text past the 256 bytes that the test below uses as the bound.
    if (rng() % 4 == 0) s += std::string(rng() % 300, static_cast<char>(rng()));
    return Bytes(s.begin(), s.end());
}

// The size travels with the pointer because the data has no terminator. Nothing is asserted about
// the limits: the target only shows that the parser returns for this input.
int fuzz_overrides(const std::uint8_t* data, size_t size) {
    zel_mqt_test_limits_t limits = {};
    limits.snr_threshold = 1.0f;
    std::uint32_t wait = 500;
    zel_sensortest_apply_overrides(reinterpret_cast<const char*>(data), size, &limits, &wait);
    return 0;
}

int fuzz_otp(const std::uint8_t* data, size_t size) {
    // Starting from the default record means that a short input changes only its leading bytes and
    // the rest keeps valid contents.
    zel_otp_info_t otp = zel_extension::otp_defaults();
    // An empty vector may hand over a null pointer, which memcpy does not accept even for zero
    // bytes. The smaller of the two sizes keeps the copy inside the record.
    if (size) std::memcpy(otp.bytes, data, std::min(size, sizeof otp.bytes));
    const auto info = zel_extension::sensor_info_from_otp(otp);
    // Each text has an upper length that has to hold whatever bytes the record contains.
    EXPECT_LE(info.hwIdText1.size(), 7u);
    EXPECT_LE(info.hwIdText2.size(), 13u);
    EXPECT_LE(info.text30.size(), 7u);
    EXPECT_LE(info.bytes38.size(), 32u);
    return 0;
}

class FuzzTest : public ModuleTest {};

TEST_F(FuzzTest, OverrideParser) {
    // The seed is fixed, so an input that fails comes up again in the next run.
    std::mt19937 rng(1234);
    for (int i = 0; i < 3000; ++i) {
        // Odd rounds use text shaped like overrides, even rounds plain random bytes.
        Bytes in = i % 2 ? override_text(rng) : random_bytes(rng, 400);
        fuzz_overrides(in.data(), in.size());
    }
    // Exactly at the bound, without a terminator.
    Bytes full(256, 'x');
    fuzz_overrides(full.data(), full.size());
}

TEST_F(FuzzTest, OtpToSensorInfo) {
    std::mt19937 rng(99);
    for (int i = 0; i < 3000; ++i) {
        Bytes in = random_bytes(rng, 104);
        fuzz_otp(in.data(), in.size());
    }
}

TEST_F(FuzzTest, CalibrationLoader) {
    std::mt19937 rng(7);
    const std::string path = m_world->rooted("/data/zel/calibration_sense_touch.dat");
    // Next to the three plain modes stand an empty value, an unknown one and one that is a letter
    // too long. The timeouts likewise include text, a negative number, an overflowing one and
    // digits with a trailing letter.
    static const char* modes[] = {"", "normal", "trigger", "release", "x", "releasee"};
    static const char* timeouts[] = {"", "1500", "abc", "-1", "99999999999999999999", "12x"};
    for (int i = 0; i < 600; ++i) {
        Bytes file = random_bytes(rng, 20);
        // The bytes 1, 0, 0, 0 are the version 1 in little-endian order, the only version a loaded
        // record may have. Four random bytes would almost never form it, and the code after the
        // version check would hardly be reached.
        if (rng() % 2 && file.size() >= 4) file[0] = 1, file[1] = file[2] = file[3] = 0;
        // A third of the files are cut or padded with zeros to exactly 13 bytes, the length of the
        // record.
        if (rng() % 3 == 0) file.resize(13, 0);
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (!file.empty()) std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
        const char* mode = modes[rng() % 6];
        property_set("persist.vendor.zel.st.authmode", mode);
        property_set("persist.vendor.zel.st.timeout", timeouts[rng() % 6]);
        const int r = zel_sense_touch_load_config();
        zel_sense_touch_config_t cfg = {};
        if (r == 0) {
            ASSERT_TRUE(zel_sense_touch_copy_config(&cfg));
            EXPECT_EQ(static_cast<std::uint32_t>(cfg.version), 1u);
            EXPECT_GE(file.size(), 13u);  // the first 13 bytes are the record
            // With a mode property set, both flags have to be 0 or 1 whatever the file holds.
            // Without one they are not checked.
            if (*mode) {
                EXPECT_LE(cfg.trigger, 1);
                EXPECT_LE(cfg.release, 1);
            }
        } else {
            // A refused file has this one result, whatever the reason.
            EXPECT_EQ(r, -6);
        }
    }
    // The properties would otherwise still be set for the tests that follow.
    platform::property_store_clear();
}

// Every reply the application gives comes from random bytes.
TEST_F(FuzzTest, MalformedApplicationReplies) {
    // The fixture leaves navigation out, so the feature set is widened before the device is
    // opened.
    features(0x08 | 0x01 | 0x02 | 0x04 | 0x10);
    open();
    ASSERT_NE(st(), nullptr);
    ASSERT_NE(eng(), nullptr);
    ASSERT_NE(m_dev->navigation, nullptr);
    // Keeps navigation from using up random replies during the other commands. Case 3 resumes it
    // for its own turn.
    zel_navigation_pause(m_dev->navigation);
    std::mt19937 rng(2024);
    struct Sink {
        static void result(void*, zel_hal_ext_sensortest_test_result_t* r) {
            // The callback may get no result at all, as happens for a name that matches no test.
            // Measuring the log reads it up to its terminator, which has to come within 1 MiB.
            if (r && r->log) {
                EXPECT_LT(std::strlen(r->log), 1u << 20);
            }
        }
        static void code(void*, std::int32_t) {}
        static void capture(void*, zel_capture_data_t*) {}
    };
    int sink = 0;
    for (int i = 0; i < 60; ++i) {
        with_ta([&](zel_sim::SimZelTa& ta) {
            ta.raw_mode = true;
            const Bytes src = random_bytes(rng, 4000);
            ta.raw_source.assign(src.begin(), src.end());
        });
        // Sixty rounds give each of the five commands twelve turns with fresh reply bytes.
        switch (i % 5) {
            case 0: {
                zel_hal_ext_sensortest_tests_t list = {};
                st()->ops.get_sensor_tests(st(), &list);
                EXPECT_LE(list.count, 16u);
                break;
            }
            case 1: {
                zel_hal_ext_sensortest_test_t t = {};
                // This case runs at i = 1, 6, 11 and so on, so odd and even rounds alternate
                // between the two tests.
                std::snprintf(t.name, sizeof t.name, "%s", i % 2 ? "Module Quality Test" : "Image Quality Test");
                st()->ops.run_sensor_test(st(), &t, "snr=1", &sink, Sink::result);
                break;
            }
            // The rounds 2, 7 and 12 give modes 2, 1 and 0, so all three kinds of capture meet
            // random replies.
            case 2: eng()->ops.start_capture(eng(), Sink::capture, static_cast<std::uint32_t>(i % 3), &sink); break;
            case 3: {
                zel_navigation_resume(m_dev->navigation);
                zel_navigation_pause(m_dev->navigation);
                break;
            }
            default: {
                // Zeroed first and freed without a look at the result, so a failed fetch has to
                // leave the structure fit to be freed.
                zel_hal_img_data_t img = {};
                zel_hal_ext_get_raw_image(eng(), &img);
                zel_hal_ext_free_image(&img);
                st()->ops.capture(st(), 0, 0, &sink, Sink::code, Sink::code);
                break;
            }
        }
        // A task still running would otherwise have its reply bytes replaced by the next round.
        wait_idle();
    }
    with_ta([](zel_sim::SimZelTa& ta) {
        // Normal replies are restored before the fixture takes the device down.
        ta.raw_mode = false;
        ta.raw_source.clear();
    });
}

}  // namespace
}  // namespace zel_test
