/*
 * Tests kill points and the runner that drives them. Scenarios append to files under the runner's
 * path root and pass a kill point, and the check in the second child compares what survived.
 * Expectations on the outcome are made in the parent, since the children leave without reporting
 * to the test framework.
 */
#include "platform/kill_point.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/kill_runner.h"
#include "platform/path_root.h"

namespace {

// The temporary stream is closed at the end of the statement, so the text has left the process's
// buffer before a following SIGKILL could lose it.
void append(const std::string& path, const std::string& text) {
    std::ofstream(platform::rooted_path(path.c_str()), std::ios::app) << text;
}

// A file that is missing reads as "", so the checks fail on the comparison.
std::string read(const std::string& path) {
    std::ifstream in(platform::rooted_path(path.c_str()));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A wrong match would kill the test process, so reaching the end is the proof. With "ab" armed,
// "a" is a mere prefix and "abc" is too long; "a:x" has no number and "a:0" is below the first
// pass.
TEST(KillPoint, UnarmedOrOtherNamesDoNothing) {
    unsetenv("VYN_KILL_POINT");
    kill_point("a");
    setenv("VYN_KILL_POINT", "ab", 1);
    kill_point("a");
    kill_point("abc");
    setenv("VYN_KILL_POINT", "a:x", 1);
    kill_point("a");
    setenv("VYN_KILL_POINT", "a:0", 1);
    kill_point("a");
    kill_point(nullptr);
    unsetenv("VYN_KILL_POINT");
    SUCCEED();
}

// A scenario that passes the point "step" three times, writing a line before
// each pass: dying at pass N leaves exactly N lines.
struct Case {
    int pass;
    std::string lines;
};

class KillRunner : public testing::TestWithParam<Case> {};

TEST_P(KillRunner, ChildDiesAtTheNamedPassAndTheCheckSeesWhatIsLeft) {
    const Case c = GetParam();
    platform::KillScenario s;
    s.point = "step";
    s.pass = c.pass;
    // If this pass counted, the case for pass 1 would die here and leave no numbered line.
    s.prepare = [] { append("/log", "prepared\n"); kill_point("step"); };  // not armed yet
    s.run = [] {
        for (int i = 1; i <= 3; ++i) {
            append("/log", std::to_string(i) + "\n");
            kill_point("step");
        }
    };
    const std::string expected = "prepared\n" + c.lines;
    s.check = [expected] {
        std::string got = read("/log");
        return got == expected ? std::string() : "log holds '" + got + "'";
    };
    platform::KillOutcome out = platform::run_kill_scenario(s);
    // The loop passes the point three times, so pass 4 is never reached: the child exits with 0
    // and leaves all three lines.
    EXPECT_EQ(out.killed, c.pass <= 3);
    EXPECT_EQ(out.first_child, c.pass <= 3 ? "killed" : "exit 0");
    EXPECT_EQ(out.check_failure, "");
}

INSTANTIATE_TEST_SUITE_P(Passes, KillRunner,
                         testing::Values(Case{1, "1\n"}, Case{2, "1\n2\n"}, Case{3, "1\n2\n3\n"},
                                         Case{4, "1\n2\n3\n"}));

// The exception ends the first child with code 3, yet the check still runs, so both results appear
// in one outcome.
TEST(KillRunnerChecks, ACheckFailureAndAThrowingScenarioAreReported) {
    platform::KillScenario s;
    s.point = "never";
    s.run = [] { throw std::runtime_error("boom"); };
    s.check = [] { return std::string("wrong"); };
    platform::KillOutcome out = platform::run_kill_scenario(s);
    EXPECT_FALSE(out.killed);
    EXPECT_EQ(out.first_child, "exit 3");
    EXPECT_EQ(out.check_failure, "wrong");
}

// A root kept from the first run would make the second one read "xx". The last two lines show that
// the children's setenv calls do not reach the parent.
TEST(KillRunnerChecks, EachRunGetsAFreshRootAndLeavesTheParentAlone) {
    unsetenv("VYN_PATH_ROOT");
    platform::KillScenario s;
    s.point = "p";
    s.run = [] { append("/mark", "x"); kill_point("p"); };
    s.check = [] { return read("/mark") == "x" ? std::string() : std::string("missing mark"); };
    EXPECT_EQ(platform::run_kill_scenario(s).check_failure, "");
    EXPECT_EQ(platform::run_kill_scenario(s).check_failure, "");  // "x", not "xx"
    EXPECT_EQ(getenv("VYN_PATH_ROOT"), nullptr);
    EXPECT_EQ(getenv("VYN_KILL_POINT"), nullptr);
}

}  // namespace
