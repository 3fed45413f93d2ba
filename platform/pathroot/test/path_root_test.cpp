/*
 * Checks both joining functions with the root unset and set, then the buffer limits and null
 * handling of the C one.
 */
#include "platform/path_root.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

// The destructor also runs when an ASSERT leaves the test early, so no root carries over into the
// next test.
struct RootGuard {
  explicit RootGuard(const char* root) {
    if (root) setenv("VYN_PATH_ROOT", root, 1); else unsetenv("VYN_PATH_ROOT");
  }
  ~RootGuard() { unsetenv("VYN_PATH_ROOT"); }
};

TEST(PathRoot, UnsetLeavesPathsAlone) {
  RootGuard g(nullptr);
  EXPECT_STREQ(vyn_path_root(), "");
  EXPECT_EQ(platform::rooted_path("/dev/x"), "/dev/x");
  char buf[16];
  ASSERT_EQ(vyn_rooted_path("/dev/x", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/dev/x");
}

TEST(PathRoot, PrefixesEveryPath) {
  RootGuard g("/tmp/r");
  EXPECT_EQ(platform::rooted_path("/data/vendor/a"), "/tmp/r/data/vendor/a");
  char buf[32];
  ASSERT_EQ(vyn_rooted_path("/dev/x", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/tmp/r/dev/x");
}

TEST(PathRoot, RefusesWhatDoesNotFit) {
  RootGuard g("/tmp/r");
  // "/tmp/r/dev/x" is 12 characters: 13 bytes fit, 12 do not.
  char buf[13];
  EXPECT_EQ(vyn_rooted_path("/dev/x", buf, 13), 0);
  EXPECT_EQ(vyn_rooted_path("/dev/x", buf, 12), -1);
  // The refused call has replaced the text left by the successful one before it.
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(vyn_rooted_path(nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(vyn_rooted_path("/dev/x", nullptr, 4), -1);
  EXPECT_EQ(vyn_rooted_path("/dev/x", buf, 0), -1);
}

}  // namespace
