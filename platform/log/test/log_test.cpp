/*
 * Checks that lines written through the Android log API are kept, formatted and in order, between
 * log_capture_start and log_capture_stop, and go to stderr when no capture is running.
 */
#include <android/log.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/log_capture.h"

TEST(PlatformLog, CaptureRecordsFormattedLines) {
    platform::log_capture_start();
    // The formatted text is 161 characters long, 11 before the run of x and 150 in it, so a
    // shorter fixed buffer would cut it.
    __android_log_print(ANDROID_LOG_WARN, "SDK", "value %d of %s", 7, std::string(150, 'x').c_str());
    __android_log_write(ANDROID_LOG_INFO, "runtime", "plain");
    auto lines = platform::log_capture_stop();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].priority, ANDROID_LOG_WARN);
    EXPECT_EQ(lines[0].tag, "SDK");
    EXPECT_EQ(lines[0].text, "value 7 of " + std::string(150, 'x'));
    EXPECT_EQ(lines[1].text, "plain");
}

TEST(PlatformLog, NoCaptureWritesToStderr) {
    testing::internal::CaptureStderr();
    __android_log_write(ANDROID_LOG_ERROR, "tag", "boom");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "E/tag: boom\n");
    EXPECT_TRUE(platform::log_capture_stop().empty());
}
