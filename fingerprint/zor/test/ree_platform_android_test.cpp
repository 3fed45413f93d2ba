/*
 * Pins down the log format, the clock and the symbol visibility of the platform layer. Log tests
 * run between log_capture_start and log_capture_stop and compare the captured records, while time
 * tests put a FakeClock in place so that results do not depend on the day. The zone test changes
 * the process-wide TZ and puts it back. The last test loads two probe libraries to see which names
 * each exports.
 */
#include "ree_platform_android.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/fake_clock.h"
#include "platform/log_capture.h"

namespace {

TEST(ReeOutputLog, PrioritiesBelowInfoAndNullFormatsAreDropped) {
    platform::log_capture_start();
    ree_output_log(3, "REE_CA", "a.cpp", "f", 1, "debug %d", 1);
    ree_output_log(2, "REE_CA", "a.cpp", "f", 1, "verbose");
    ree_output_log(4, "REE_CA", "a.cpp", "f", 1, nullptr);
    REE_GET_TIME_DIFF("label", 0);
    ree_output_log(4, "REE_IO_CTRL", "ree_io_control.cpp", "ree_io_device_reset", 77, "entered %s", "now");
    ree_output_log(6, "REE_TRSP", "t.cpp", "g", 9, "%s", "boom");
    auto lines = platform::log_capture_stop();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].priority, 4);
    EXPECT_EQ(lines[0].tag, "REE_IO_CTRL");
    // The message gets a space and a newline after it, besides the file and function prefix.
    EXPECT_EQ(lines[0].text, "[ree_io_control.cpp] [ree_io_device_reset:77] entered now \n");
    EXPECT_EQ(lines[1].priority, 6);
    EXPECT_EQ(lines[1].text, "[t.cpp] [g:9] boom \n");
}

TEST(ReeOutputLog, LongMessagesAreCutAt1023Characters) {
    const std::string long_text(2000, 'x');
    platform::log_capture_start();
    ree_output_log(4, "REE_UTIL", "u.cpp", "h", 3, "%s", long_text.c_str());
    auto lines = platform::log_capture_stop();
    ASSERT_EQ(lines.size(), 1u);
    // The limit applies to the formatted message alone: 14 characters of prefix and the closing
    // space and newline come on top of the 1023.
    EXPECT_EQ(lines[0].text, "[u.cpp] [h:3] " + std::string(1023, 'x') + " \n");
}

TEST(ReeOutputLog, TheMacroGivesTheFileBaseName) {
    platform::log_capture_start();
    REE_LOG(4, "REE_CA", "n=%d", 5);
    auto lines = platform::log_capture_stop();
    ASSERT_EQ(lines.size(), 1u);
    // rfind from position 0 matches only at the start. The prefix stops before the line number, so
    // edits above this test do not break it.
    EXPECT_EQ(lines[0].text.rfind("[ree_platform_android_test.cpp] [TestBody:", 0), 0u) << lines[0].text;
    EXPECT_NE(lines[0].text.find("] n=5 \n"), std::string::npos);
}

TEST(ReeOutputLog, ThreadsLogWholeRecords) {
    constexpr int kThreads = 6, kLines = 200;
    platform::log_capture_start();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) ree_output_log(4, "REE_THREAD", "t.cpp", "run", t, "%d-%d", t, i);
        });
    }
    for (auto& th : threads) th.join();
    auto lines = platform::log_capture_stop();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const auto& l : lines) {
        int t = -1, i = -1;
        // %*d reads the line number without storing it, so a whole record gives 2 conversions.
        ASSERT_EQ(sscanf(l.text.c_str(), "[t.cpp] [run:%*d] %d-%d \n", &t, &i), 2) << l.text;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(i, next[t]++);  // each thread's lines arrive whole and in order
    }
}

TEST(ReeClock, TimeIsWallClockMicroseconds) {
    platform::FakeClock clock;
    // Nanoseconds are cut, not rounded: 123456789 ns become 123456 microseconds.
    clock.set_wall(1700000000, 123456789);
    EXPECT_EQ(REE_GET_TIME(), 1700000000123456u);
    clock.advance(std::chrono::milliseconds(5));
    EXPECT_EQ(REE_GET_TIME(), 1700000000128456u);
}

// POSIX TZ strings count westwards, so "UTC-2" lies two hours east: 2 * 3600 * 1000000 =
// 7200000000. A zone west of UTC is expected to give 0.
struct ZoneCase {
    const char* tz;
    uint64_t expected;
};

class ReeZone : public testing::TestWithParam<ZoneCase> {};

TEST_P(ReeZone, OffsetEastOfUtcInMicroseconds) {
    const char* old = getenv("TZ");
    // Copied because the setenv below may invalidate the pointer getenv returned.
    std::string saved = old ? old : "";
    setenv("TZ", GetParam().tz, 1);
    tzset();
    platform::FakeClock clock;  // a fixed day, whatever today is
    clock.set_wall(1767225600);
    EXPECT_EQ(REE_GET_TIME_ZONE_DIFF(), GetParam().expected);
    // An unset TZ goes back to unset, since the C library treats that differently from an empty
    // one.
    if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
}

INSTANTIATE_TEST_SUITE_P(Zones, ReeZone,
                         testing::Values(ZoneCase{"UTC-2", 7200000000u}, ZoneCase{"UTC", 0},
                                         ZoneCase{"UTC+5", 0}, ZoneCase{"UTC-5:30", 19800000000u}));

TEST(ReeVisibility, OnlyTheExportedCopyIsSeenOutsideItsObject) {
    // RTLD_LOCAL keeps the names of each probe out of the global scope, so neither library can
    // supply them for the other.
    void* exported = dlopen(PROBE_EXPORTED, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(exported, nullptr) << dlerror();
    void* hidden = dlopen(PROBE_HIDDEN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(hidden, nullptr) << dlerror();
    for (const char* name : {"ree_output_log", "REE_GET_TIME", "REE_GET_TIME_DIFF", "REE_GET_TIME_ZONE_DIFF"}) {
        EXPECT_NE(dlsym(exported, name), nullptr) << name;
        EXPECT_EQ(dlsym(hidden, name), nullptr) << name;
    }
    using Probe = uint64_t (*)();
    auto probe = reinterpret_cast<Probe>(dlsym(hidden, "probe_time"));
    ASSERT_NE(probe, nullptr);
    EXPECT_GT(probe(), 0u);  // the hidden copy works inside its own object
    dlclose(hidden);
    dlclose(exported);
}

}  // namespace
