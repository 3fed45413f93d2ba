// SDK log lines as the Android log receives them, the error path, and the
// engine's own (backbone) level. The test runs with TZ=UTC.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <ctime>
#include <string>
#include <vector>

#include "engine/log.h"
#include "platform/fake_clock.h"
#include "sdk/log.h"
#include "support/sdk_test_support.h"
#include "vynbase_fd.h"

namespace {

using sdk_test::sdk_lines_of;
using sdk_test::sdk_texts_of;
using sdk_test::ScopedSdkLogLevel;
using Texts = std::vector<std::string>;

class SdkLog : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// Priority 4 and tag "SDK" at every level; the prefix, then the time.
TEST_F(SdkLog, LinesByteForByte) {
    platform::FakeClock clock;
    // 2026-01-01 01:02:03.045678999 UTC
    clock.set_wall(1767225600 + 3723, 45678999);
    const char* const want[] = {
            "SDK[DBG] 01:02:03.045678 text", "SDK[PRF]01:02:03.045678 text",
            "SDK[INF] 01:02:03.045678 text", "SDK[WRN] 01:02:03.045678 text",
            "SDK[ERR] 01:02:03.045678 text",
    };
    for (int level = 0; level <= 4; ++level) {
        auto lines = sdk_lines_of([&] { sdk::sdk_log(level, "text"); });
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(4, lines[0].priority);
        EXPECT_EQ(want[level], lines[0].prefix + lines[0].time + lines[0].text);
    }
    // two digits for every field, six for the microseconds
    clock.set_wall(1767225600 + 9, 7000);
    auto lines = sdk_lines_of([] { sdk::sdk_log(2, ""); });
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("00:00:09.000007 ", lines[0].time);
}

TEST_F(SdkLog, RealClockFitsThePattern) {
    // the helper checks the time field of each line
    EXPECT_EQ(Texts{"SDK[PRF]x"}, sdk_texts_of([] { sdk::sdk_log(1, "x"); }));
}

TEST_F(SdkLog, LevelTest) {
    EXPECT_EQ(2, sdk::log_level());
    EXPECT_FALSE(sdk::log_enabled(1));
    EXPECT_TRUE(sdk::log_enabled(2));
    EXPECT_TRUE(sdk::log_enabled(4));
    {
        ScopedSdkLogLevel silent(5);
        EXPECT_FALSE(sdk::log_enabled(4));
    }
    // any value is stored, and read back
    int level = -1;
    VYN_set_log_level(7);
    VYN_get_log_level(&level);
    EXPECT_EQ(7, level);
    VYN_set_log_level(2);
    VYN_get_log_level(nullptr);  // nothing happens
}

TEST_F(SdkLog, ErrorPathLogsAndAbandons) {
    struct Row {
        std::function<void()> raise;
        int status;
        const char* line;
    };
    const Row rows[] = {
            {[] { sdk::sdk_error(6, "ConfigLoader too much models"); }, 6,
             "SDK[ERR] Error[6] ConfigLoader too much models"},
            {[] { sdk::sdk_error(14, "Missing landmark tag: 3"); }, 14,
             "SDK[ERR] Error[14] Missing landmark tag: 3"},
            {[] { sdk::sdk_fail("No suitable cpu device."); }, VYN_STATUS_FAILED,
             "SDK[ERR] No suitable cpu device."},
    };
    for (const Row& r : rows) {
        for (int level : {2, 4, 5}) {
            ScopedSdkLogLevel scoped(level);
            int status = -1;
            Texts got = sdk_texts_of([&] {
                try {
                    r.raise();
                    ADD_FAILURE() << "not abandoned";
                } catch (const sdk::SdkError& e) {
                    status = e.status();
                }
            });
            EXPECT_EQ(level <= 4 ? Texts{r.line} : Texts{}, got) << r.line;
            EXPECT_EQ(r.status, status) << r.line;
        }
    }
}

// The engine's level, and its override by the variable.
TEST_F(SdkLog, BackboneLevel) {
    int level = -1;
    VYN_get_backbone_log_level(&level);
    EXPECT_EQ(3, level);
    EXPECT_EQ(3, VYN_set_backbone_log_level(1));
    VYN_get_backbone_log_level(&level);
    EXPECT_EQ(1, level);
    EXPECT_EQ(1, engine::get_log_level());

    setenv("RUNTIME_OVERRIDE_LOG_LEVEL", "0", 1);
    EXPECT_EQ(1, VYN_set_backbone_log_level(3));
    VYN_get_backbone_log_level(&level);
    EXPECT_EQ(0, level);
    unsetenv("RUNTIME_OVERRIDE_LOG_LEVEL");
    EXPECT_EQ(0, VYN_set_backbone_log_level(3));
    EXPECT_EQ(3, engine::get_log_level());
    VYN_get_backbone_log_level(nullptr);  // nothing happens
}

}  // namespace
