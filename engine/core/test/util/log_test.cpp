/*
 * Checks logging and error raising by what reaches stderr, the Android log and the caught
 * exception. Most tests run a callable through capture, which holds both sinks and hands back
 * their content, and then mask the time so that whole lines can be compared. The log level is
 * shared by the whole process and can be overridden from outside, so the fixture clears the
 * override and reads the level afresh before and after each test. Raising an error also logs it,
 * which is why several tests raise the level to 4 first.
 */
#include <gtest/gtest.h>

#include <cutils/properties.h>
#include <platform/log_capture.h>
#include <platform/property_store.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "dnn/errors.h"
#include "engine/error.h"
#include "engine/log.h"
#include "util/raise_checks.h"

namespace {

using engine::EngineError;
using engine::LogLevel;

// One name serves both sources, the environment variable and the system property.
constexpr const char* kOverride = "RUNTIME_OVERRIDE_LOG_LEVEL";

// The sinks carry different text for one call: err gets the full line, such as "[T @:7] info x\n"
// once masked, while android gets the bare "info x" with a priority and a tag.
struct Captured {
    std::string err;
    std::vector<platform::LogRecord> android;
};

// Both sinks at once; the Android stand-in would otherwise echo to stderr.
Captured capture(const std::function<void()>& fn) {
    Captured c;
    testing::internal::CaptureStderr();
    platform::log_capture_start();
    try {
        fn();
    } catch (...) {
        // Both captures must be closed before the exception goes on, since gtest allows only one
        // stderr capture at a time and the next one would abort. The collected text is lost to the
        // caller in this case.
        c.android = platform::log_capture_stop();
        c.err = testing::internal::GetCapturedStderr();
        throw;
    }
    c.android = platform::log_capture_stop();
    c.err = testing::internal::GetCapturedStderr();
    return c;
}

// The time field is the only part of a line that is not fixed; check its
// shape and replace it by "T".
std::string mask_time(const std::string& s) {
    // Matches a two-digit field, a space, hh:mm:ss and one more space, so "[05 12:34:56 fn@"
    // becomes "[T fn@". A stamp of another shape stays as it is and fails the comparison.
    static const std::regex time_re(R"(\[\d\d \d\d:\d\d:\d\d )");
    return std::regex_replace(s, time_re, "[T ");
}

// Runs fn with the level override cleared from both places, and restores
// the default level afterwards.
class LogTest : public testing::Test {
protected:
    void SetUp() override {
        engine::init_runtime();
        // The override goes first because init_log_level reads it. With both sources empty the
        // level becomes 3.
        clear_override();
        engine::init_log_level();
    }
    // gtest calls this after a failed ASSERT as well, so a level or override set by one test does
    // not leak into the next.
    void TearDown() override {
        clear_override();
        engine::init_log_level();
    }
    static void clear_override() {
        // Only the sources are removed. The level in force stays until init_log_level or
        // set_log_level reads them again.
        unsetenv(kOverride);
        platform::property_store_erase(kOverride);
    }
};

TEST_F(LogTest, LinesOnBothSinks) {
    engine::set_log_level(LogLevel::DEBUG);
    int debug_line = 0, info_line = 0, warn_line = 0, error_line = 0;
    Captured c = capture([&] {
        // clang-format off
        debug_line = __LINE__; engine_log_debug("debug %d", 1);
        info_line = __LINE__; engine_log_info("info %s", "x");
        warn_line = __LINE__; engine_log_warn("warn");
        error_line = __LINE__; engine_log_error("error %.1f", 2.5);
        // clang-format on
    });
    // Info lines carry no level tag, and only the error line names the fixed location text where
    // the others leave the file empty.
    std::string expected = "[T @:" + std::to_string(debug_line) + "][DEBUG] debug 1\n" +
                           "[T @:" + std::to_string(info_line) + "] info x\n" + "[T @:" +
                           std::to_string(warn_line) + "][WARN] warn\n" +
                           "[T @about location info, please build with debug:" +
                           std::to_string(error_line) + "][ERR] error 2.5\n";
    EXPECT_EQ(expected, mask_time(c.err));
    ASSERT_EQ(4u, c.android.size());
    // Android's own priorities for debug, info, warn and error.
    const int prios[] = {3, 4, 5, 6};
    const char* texts[] = {"debug 1", "info x", "warn", "error 2.5"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(prios[i], c.android[i].priority) << i;
        EXPECT_EQ("runtime", c.android[i].tag) << i;
        EXPECT_EQ(texts[i], c.android[i].text) << i;
    }
}

TEST_F(LogTest, FileBaseNameAndFunction) {
    engine::set_log_level(LogLevel::DEBUG);
    struct Case {
        const char* file;
        const char* base;
    };
    // Either slash separates, and the last one of any kind counts: "mix/x\y.cpp" gives "y.cpp". A
    // trailing slash leaves an empty name, and a name without one is kept whole.
    const Case cases[] = {{"a/b/c.cpp", "c.cpp"},
                          {"a\\b\\win.cpp", "win.cpp"},
                          {"mix/x\\y.cpp", "y.cpp"},
                          {"plain.cpp", "plain.cpp"},
                          {"dir/", ""}};
    for (const Case& cs : cases) {
        Captured c = capture([&] {
            engine::log_message(LogLevel::WARN, cs.file, "fn", 12, "m");
        });
        EXPECT_EQ(std::string("[T fn@") + cs.base + ":12][WARN] m\n", mask_time(c.err))
                << cs.file;
    }
}

TEST_F(LogTest, LevelFilter) {
    // Default level 3: only errors.
    Captured c = capture([] {
        engine_log_debug("d");
        engine_log_info("i");
        engine_log_warn("w");
    });
    EXPECT_EQ("", c.err);
    EXPECT_TRUE(c.android.empty());

    // Returns the level it replaces. The threshold is inclusive: at 2 a warning passes and an info
    // line does not.
    EXPECT_EQ(3, engine::set_log_level(2));
    c = capture([] {
        engine_log_info("i");
        engine_log_warn("w");
    });
    EXPECT_EQ(1u, c.android.size());
    EXPECT_EQ("w", c.android.at(0).text);
    EXPECT_EQ(2, engine::get_log_level());
}

TEST_F(LogTest, LevelAboveThreeSilences) {
    // Errors are level 3, so a threshold of 4 or more lets none of the four levels through. The
    // direct call to log_message shows that this holds without the macros too.
    for (int level : {4, 5}) {
        engine::set_log_level(level);
        Captured c = capture([] {
            engine_log_error("e");
            engine::log_message(static_cast<LogLevel>(3), "", "", 1, "x");
        });
        EXPECT_EQ("", c.err) << level;
        EXPECT_TRUE(c.android.empty()) << level;
    }
}

TEST_F(LogTest, BadLogLevel) {
    // Level 7 passes the filter (7 >= 3) but is not a level.
    try {
        // capture closes both sinks and throws on, so the catch below receives the error.
        capture([] { engine::log_message(static_cast<LogLevel>(7), "", "", 1, "x"); });
        FAIL() << "no error";
    } catch (const EngineError& e) {
        EXPECT_STREQ("bad log level\n", e.what());
    }
    // A negative level is below every level and simply dropped.
    EXPECT_NO_THROW(engine::log_message(static_cast<LogLevel>(-1), "", "", 1, "x"));
}

TEST_F(LogTest, DnnLinesGetPrefixAndClampedLevel) {
    engine::set_log_level(LogLevel::DEBUG);
    Captured c = capture([] {
        // Level 5 comes out as an error with priority 6, whereas the engine's own log_message
        // raises an error for a level it does not know.
        dnn::log_via_handler(static_cast<dnn::LogLevel>(5), "x/k.cpp", "f", 9, "v=%d", 3);
        dnn::log_via_handler(dnn::LogLevel::WARN, "", "", 4, "w");
    });
    EXPECT_EQ("[T f@k.cpp:9][ERR] [dnn] v=3\n[T @:4][WARN] [dnn] w\n", mask_time(c.err));
    ASSERT_EQ(2u, c.android.size());
    EXPECT_EQ(6, c.android[0].priority);
    EXPECT_EQ("[dnn] v=3", c.android[0].text);

    engine::set_log_level(LogLevel::ERROR);
    // The engine's threshold filters dnn lines as well: a warning is dropped at the error level.
    c = capture([] { dnn::log_via_handler(dnn::LogLevel::WARN, "", "", 4, "w"); });
    EXPECT_EQ("", c.err);
}

TEST_F(LogTest, OverrideFromEnvironmentAndProperty) {
    struct Case {
        const char* env;   // nullptr: unset
        const char* prop;  // nullptr: unset
        int level;
    };
    // Leading blanks, a sign and trailing text are accepted: " +1" gives 1 and "2xyz" gives 2. A
    // set property beats the environment, so "2" with "1" gives 1, but an empty one counts as
    // unset and leaves 2. Text without a number differs by source: "abc" gives 0 as a property and
    // the default 3 in the environment, where a number too large also gives 3.
    const Case cases[] = {
            {nullptr, nullptr, 3}, {"0", nullptr, 0},    {" +1", nullptr, 1},
            {"2xyz", nullptr, 2},  {"-1", nullptr, -1},  {nullptr, "1", 1},
            {"2", "1", 1},         {"2", "abc", 0},      {"2", "", 2},
            {"abc", nullptr, 3},   {"99999999999", nullptr, 3},
    };
    for (const Case& cs : cases) {
        // Values outlive a loop turn, so each case starts with both sources cleared.
        clear_override();
        if (cs.env) setenv(kOverride, cs.env, 1);
        if (cs.prop) property_set(kOverride, cs.prop);
        engine::init_log_level();
        EXPECT_EQ(cs.level, engine::get_log_level())
                << "env=" << (cs.env ? cs.env : "-") << " prop=" << (cs.prop ? cs.prop : "-");
    }
}

TEST_F(LogTest, OverrideWinsOverSetLogLevel) {
    setenv(kOverride, "0", 1);
    engine::init_log_level();
    // The requested 3 is ignored while the override says 0, and the result is still the previous
    // level.
    EXPECT_EQ(0, engine::set_log_level(3));
    EXPECT_EQ(0, engine::get_log_level());
    Captured c = capture([] { engine_log_debug("seen"); });
    EXPECT_EQ(1u, c.android.size());
    EXPECT_NE(std::string::npos, c.err.find("[DEBUG] seen\n"));

    property_set(kOverride, "2");
    // set_log_level reads the override again: it returns the old 0 and then applies the property's
    // 2, ahead of both the environment's 0 and the requested 3.
    EXPECT_EQ(0, engine::set_log_level(3));
    EXPECT_EQ(2, engine::get_log_level());
}

TEST_F(LogTest, RaisingLogsTheError) {
    int line = 0;
    Captured c = capture([&] {
        try {
            // Points at the assertion directly below, so nothing may be inserted between the two
            // lines.
            line = __LINE__ + 1;
            engine_assert(1 + 1 == 3);
        } catch (const EngineError&) {
        }
    });
    std::string msg = "assertion `1 + 1 == 3' failed at about location info, please build with "
                      "debug:" +
                      std::to_string(line) + ": (null)\n";
    // The prefix has a line number of its own, matched only as digits. The assertion's number is
    // compared exactly, as part of msg.
    static const std::regex line_re(R"(^\[T @about location info, please build with debug:\d+\]\[ERR\] exception thrown: )");
    std::string masked = mask_time(c.err);
    EXPECT_TRUE(std::regex_search(masked, line_re)) << masked;
    // The error text already ends in a newline and the stderr line adds another. The Android
    // record has only the first.
    EXPECT_EQ(msg + "\n", std::regex_replace(masked, line_re, ""));
    ASSERT_EQ(1u, c.android.size());
    EXPECT_EQ("exception thrown: " + msg, c.android[0].text);
}

TEST_F(LogTest, AssertionAndThrowMessages) {
    struct Case {
        std::function<void()> raise;
        std::string expected;  // "LINE" stands for the line number
    };
    const std::string loc = "about location info, please build with debug:";
    // Filled when a case runs, so they are still 0 for the cases that have not been raised yet.
    int l1 = 0, l2 = 0, l3 = 0;
    const Case cases[] = {
            {[&] { l1 = __LINE__; engine_assert(2 < 1); },
             "assertion `2 < 1' failed at " + loc + "LINE: (null)\n"},
            {[&] { l2 = __LINE__; engine_assert(false, "v=%d s=%s", 5, "q"); },
             "assertion `false' failed at " + loc + "LINE: (null)\nextra message: v=5 s=q\n"},
            {[&] { l3 = __LINE__; engine_assert_expr("impl", 0 != 0); },
             "assertion `impl' failed at " + loc + "LINE: (null)\n"},
            {[] { engine_throw("plain"); }, "plain\n"},
            {[] { engine_throw("fmt %d/%s", 1, "b"); }, "fmt 1/b\n"},
    };
    for (const Case& cs : cases) {
        engine::set_log_level(4);  // keep the expected error lines out of the output
        try {
            cs.raise();
            ADD_FAILURE() << "no error for " << cs.expected;
        } catch (const EngineError& e) {
            std::string got = e.what();
            for (int l : {l1, l2, l3}) {
                std::string n = ":" + std::to_string(l) + ":";
                auto pos = got.find(n);
                // Turns ":120:" into ":LINE:" when l is 120. The colons on both sides keep 120
                // from matching inside 1200, and a zero belongs to a case not run so far.
                if (l && pos != std::string::npos) got.replace(pos, n.size(), ":LINE:");
            }
            EXPECT_EQ(cs.expected, got);
            EXPECT_FALSE(e.extra_info());
        }
    }
}

TEST_F(LogTest, ExtraInfoIsKeptOnCopy) {
    struct Info : EngineError::ExtraInfo {
        int id = 7;
    };
    EngineError e("x");
    e.set_extra_info(std::make_shared<Info>());
    // The copy has to carry the attached info along. The cast further down is valid because the
    // object attached above is an Info.
    EngineError copy = e;
    ASSERT_TRUE(copy.extra_info());
    EXPECT_EQ(7, static_cast<const Info&>(*copy.extra_info()).id);
    EXPECT_STREQ("x\n", copy.what());
}

TEST_F(LogTest, SvsprintfGrowsToFit) {
    // The suffix "|42" adds three characters, so results run from 3 to 5003 long.
    for (size_t len : {0u, 98u, 99u, 100u, 101u, 250u, 5000u}) {
        std::string text(len, 'a');
        // A distinct last letter makes a cut or shifted end easy to spot in the failure output.
        if (len) text.back() = 'z';
        std::string got = engine::ssprintf("%s|%d", text.c_str(), 42);
        EXPECT_EQ(text + "|42", got) << len;
    }
}

TEST_F(LogTest, SvsprintfFormatFailureIsAnError) {
    // A width beyond INT_MAX makes vsnprintf fail; the format is not a
    // literal so that the compiler lets it through.
    const char* volatile fmt = "%2147483648d";
    engine::set_log_level(4);
    testing::internal::CaptureStderr();
    std::string msg;
    try {
        engine::ssprintf(fmt, 1);
    } catch (const EngineError& e) {
        msg = e.what();
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("could not allocate memory for svsprintf; fmt=%2147483648d\n", msg);
    // Level 4 does not silence this one: the text reaches stderr as a bare line, without time or
    // level tag, and matches the error's own text.
    EXPECT_EQ("could not allocate memory for svsprintf; fmt=%2147483648d\n", err);
}

TEST_F(LogTest, DnnFailuresBecomeEngineErrors) {
    // Not error_of: its quiet level 4 would empty these messages.
    auto raised = [](const std::function<void()>& fn) -> std::string {
        try {
            // Runs at the fixture's level 3, where dnn messages keep their text, and keeps what
            // the raise logs out of the test output.
            capture(fn);
        } catch (const EngineError& e) {
            return e.what();
        } catch (...) {
            return "<not an engine error>";
        }
        return "<no error>";
    };
    EXPECT_EQ("lib failure\n", raised([] { dnn::ErrorHandler::on_error("lib failure"); }));
    EXPECT_EQ("too big\n", raised([] { dnn::ErrorHandler::on_tensor_size_error("too big"); }));
    // A failed dnn_assert has the same layout as a failed engine_assert, with the formatted "n=3"
    // as its extra message.
    EXPECT_TRUE(engine::util_test::is_assertion(raised([] { dnn_assert(1 > 2, "n=%d", 3); }),
                                                "1 > 2", "n=3"));
}

TEST_F(LogTest, LevelFourEmptiesDnnErrorMessages) {
    engine::set_log_level(4);
    Captured c;
    try {
        c = capture([] { dnn::ErrorHandler::on_error("hidden"); });
        FAIL() << "no error";
    } catch (const EngineError& e) {
        // The exception still arrives at level 4, but its text is reduced to the closing newline.
        EXPECT_STREQ("\n", e.what());
    }
    // ... and the raise itself writes nothing to either sink.
    testing::internal::CaptureStderr();
    // The sinks are held by hand here because capture throws on without returning what it
    // collected.
    platform::log_capture_start();
    std::string what;
    try {
        dnn::ErrorHandler::on_tensor_size_error("hidden too");
    } catch (const EngineError& e) {
        what = e.what();
    }
    auto records = platform::log_capture_stop();
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_TRUE(records.empty());
    EXPECT_EQ("\n", what);
    // Engine errors keep their text at level 4.
    try {
        engine_throw("kept");
    } catch (const EngineError& e) {
        EXPECT_STREQ("kept\n", e.what());
    }
}

}  // namespace
