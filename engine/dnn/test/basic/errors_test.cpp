/*
 * Checks how failures and log messages leave the library: the wording of assertions, the
 * printf-style formatters, and the installable error and log handlers. The handlers are shared
 * state, so a test that swaps one saves the previous handler first and restores it at its end.
 * Recording handlers keep what they were given, and the tests then compare it with what was sent.
 */
#include <gtest/gtest.h>

#include <string>

#include "dnn/errors.h"
#include "support/basic_error_text.h"

using basic_test::error_of;
using basic_test::expect_assertion;

TEST(DnnErrors, AssertionTextWithoutAndWithExtra) {
    // rfind with position 0 can match only at the very start, so a result of 0 means the text
    // begins with this prefix.
    EXPECT_EQ(error_of([] { dnn_assert(1 + 1 == 3); }).rfind(
                      "assertion `1 + 1 == 3' failed at about location info, please build with debug:", 0),
              0u);
    std::string plain = error_of([] { dnn_assert(false); });
    EXPECT_NE(plain.find(": (null)"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("extra message"), std::string::npos);

    std::string extra = error_of([] {
        size_t idx = 7, dim = 3;
        // The expression text is passed separately from the condition, so the message can name
        // m_dimension although the code tests dim.
        dnn_assert_expr("idx < m_dimension", idx < dim, "invalid index: %zu expected < %zu", idx, dim);
    });
    const std::string tail = ": (null)\nextra message: invalid index: 7 expected < 3";
    // With a shorter text the subtraction below would wrap around and substr would throw, hence
    // the fatal check.
    ASSERT_GE(extra.size(), tail.size());
    EXPECT_EQ(extra.substr(extra.size() - tail.size()), tail);
    EXPECT_EQ(extra.rfind("assertion `idx < m_dimension' failed at ", 0), 0u);
    expect_assertion(plain, "false");
    expect_assertion(extra, "idx < m_dimension", "invalid index: 7 expected < 3");
}

TEST(DnnErrors, SsprintfGrowsPastInitialBuffer) {
    std::string long_arg(250, 'z');
    // The result has 252 characters and must come back complete, with the closing bracket in
    // place.
    EXPECT_EQ(dnn::ssprintf("<%s>", long_arg.c_str()), "<" + long_arg + ">");
    EXPECT_EQ(dnn::ssprintf("%d-%s", 12, "ab"), "12-ab");
    // 99 characters plus the terminator need exactly 100 bytes; nothing may be cut off at that
    // length.
    EXPECT_EQ(dnn::ssprintf("%s", std::string(99, 'q').c_str()).size(), 99u);
}

namespace {

// Both hooks must not return, so they end in a throw. The message is stored before that, and the
// shape hook counts itself and then passes through do_on_error, which is why last is set on either
// path.
struct RecordingHandler final : dnn::ErrorHandler {
    std::string last;
    int tensor_size_calls = 0;
    [[noreturn]] void do_on_error(const std::string& msg) override {
        last = msg;
        throw std::runtime_error("rec:" + msg);
    }
    [[noreturn]] void do_on_tensor_size_error(const std::string& msg) override {
        ++tensor_size_calls;
        do_on_error(msg);
    }
};

// A static function has no object to write to, so the last message is kept in static members,
// which outlive the test. The text is formatted inside the handler because the argument list is
// usable only during the call.
struct CapturedLog {
    static inline dnn::LogLevel level;
    static inline std::string text;
    static void handler(dnn::LogLevel lvl, const char*, const char*, int, const char* fmt, va_list ap) {
        level = lvl;
        text = dnn::svsprintf(fmt, ap);
    }
};

}  // namespace

TEST(DnnErrors, InstalledHandlerReceivesBothChannels) {
    dnn::ErrorHandler* old = dnn::ErrorHandler::get_handler();
    RecordingHandler rec;
    dnn::ErrorHandler::set_handler(&rec);
    EXPECT_THROW(dnn::ErrorHandler::on_error("boom"), std::runtime_error);
    EXPECT_EQ(rec.last, "boom");
    EXPECT_THROW(dnn::ErrorHandler::on_tensor_size_error("shape"), std::runtime_error);
    EXPECT_EQ(rec.tensor_size_calls, 1);
    EXPECT_EQ(rec.last, "shape");
    // rec is a local object and must be uninstalled before it goes out of scope.
    dnn::ErrorHandler::set_handler(old);
}

TEST(DnnErrors, LogGoesToInstalledHandlerOnly) {
    // Installing a handler returns the previous one, so this saves it and switches logging off in
    // one step.
    dnn::LogHandler old = dnn::set_log_handler(nullptr);
    dnn_log_warn("dropped %d", 1);  // no handler: nothing happens
    dnn::set_log_handler(&CapturedLog::handler);
    dnn_log_warn("mode %s is deprecated", "X");
    EXPECT_EQ(CapturedLog::level, dnn::LogLevel::WARN);
    EXPECT_EQ(CapturedLog::text, "mode X is deprecated");
    dnn::set_log_handler(old);
}

// With nothing installed, the default handler is installed and raises
// dnn::Error; its shape-error channel forwards to whatever handler is
// installed at the time of the call.
TEST(DnnErrors, DefaultHandlerRaisesAndForwardsShapeErrors) {
    dnn::ErrorHandler* old = dnn::ErrorHandler::get_handler();
    dnn::ErrorHandler::set_handler(nullptr);
    dnn::ErrorHandler* def = dnn::ErrorHandler::get_handler();
    ASSERT_NE(def, nullptr);
    // Asking again must return the same default handler, not create another.
    EXPECT_EQ(dnn::ErrorHandler::get_handler(), def);
    try {
        dnn::ErrorHandler::on_tensor_size_error("bad shape");
        ADD_FAILURE() << "no error raised";
    } catch (const dnn::Error& e) {
        EXPECT_STREQ(e.what(), "bad shape");
    }

    RecordingHandler rec;
    dnn::ErrorHandler::set_handler(&rec);
    // Calls the default handler directly while rec is installed, so the message can reach rec only
    // by being forwarded.
    EXPECT_THROW(def->do_on_tensor_size_error("forwarded"), std::runtime_error);
    EXPECT_EQ(rec.last, "forwarded");
    // Forwarding goes to the general error hook: rec has the message, but its shape hook was not
    // entered.
    EXPECT_EQ(rec.tensor_size_calls, 0);
    dnn::ErrorHandler::set_handler(old);
}

// A format that vsnprintf cannot render (a wide character with no narrow
// form in the C locale) gives the fixed text instead of a partial string or
// an endless retry.
TEST(DnnErrors, SsprintfReportsFormattingFailure) {
    EXPECT_EQ(dnn::ssprintf("a%lsb", L"\x20ac"), "svsprintf: vsnprintf failed");
    // Wide text that does convert is rendered normally, so the failure above comes from the
    // character and not from the format.
    EXPECT_EQ(dnn::ssprintf("%ls", L"ok"), "ok");
}

namespace {

// Unlike CapturedLog, this also records the source position. The strings are copied, so the checks
// don't depend on the caller's pointers.
struct FullLog {
    static inline dnn::LogLevel level;
    static inline std::string file, func, text;
    static inline int line;
    static void handler(dnn::LogLevel lvl, const char* f, const char* fn, int ln, const char* fmt,
                        va_list ap) {
        level = lvl;
        file = f;
        func = fn;
        line = ln;
        text = dnn::svsprintf(fmt, ap);
    }
};

}  // namespace

TEST(DnnErrors, LogHandlerGetsEveryArgumentInOrder) {
    dnn::LogHandler old = dnn::set_log_handler(&FullLog::handler);
    // Each argument has a distinct value, so two swapped on the way to the handler would be
    // noticed.
    dnn::log_via_handler(dnn::LogLevel::DEBUG, "conv.cpp", "exec", 42, "%s=%d", "n", 7);
    EXPECT_EQ(FullLog::level, dnn::LogLevel::DEBUG);
    EXPECT_EQ(FullLog::file, "conv.cpp");
    EXPECT_EQ(FullLog::func, "exec");
    EXPECT_EQ(FullLog::line, 42);
    EXPECT_EQ(FullLog::text, "n=7");
    // no filtering by level in the library
    dnn_log_error("code %d", 3);
    EXPECT_EQ(FullLog::level, dnn::LogLevel::ERROR);
    EXPECT_EQ(FullLog::text, "code 3");
    dnn::set_log_handler(old);
}
