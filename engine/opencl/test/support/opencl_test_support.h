#pragma once
// Shared helpers of the OpenCL backend tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "engine/error.h"
#include "engine/log.h"
#include "platform/log_capture.h"

namespace opencl_test {

// Runs fn in a forked child and returns its exit code: 0 when fn returned
// without a failed expectation, 128 + the signal when it was killed. The
// loader's state is final for a process, so a case that loads a library
// needs a process of its own; the parent never makes an OpenCL call. The
// child leaves with _exit, or with exit when its exit handlers are under
// test (then the parent's statics are destroyed in the child too).
inline int run_in_child(const std::function<void()>& fn, bool through_exit = false) {
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        alarm(120);  // a hung case fails instead of stalling the run
        int code = 0;
        try {
            fn();
            code = ::testing::Test::HasFailure() ? 1 : 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "unexpected exception: %s\n", e.what());
            code = 2;
        }
        if (through_exit) std::exit(code);
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(code);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

#define EXPECT_IN_CHILD(...) EXPECT_EQ(0, ::opencl_test::run_in_child([&] __VA_ARGS__))

// A folder removed with its contents at the end of the scope; in memory where
// the system offers it, as the cache-file tests rewrite files thousands of times.
class TempDir {
public:
    TempDir() {
        std::filesystem::path base = access("/dev/shm", W_OK) == 0
                                             ? std::filesystem::path("/dev/shm")
                                             : std::filesystem::temp_directory_path();
        std::string templ = (base / "vyn_opencl_XXXXXX").string();
        if (!mkdtemp(&templ[0])) throw std::runtime_error("mkdtemp failed");
        m_path = templ;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline std::vector<unsigned char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Standard output and standard error written while it lives (by this
// process, through the file descriptors) go to files; stop() returns them.
class StdioCapture {
public:
    StdioCapture() {
        std::fflush(stdout);
        std::fflush(stderr);
        for (int i = 0; i < 2; ++i) {
            m_files[i] = std::tmpfile();
            m_saved[i] = dup(i + 1);
            dup2(fileno(m_files[i]), i + 1);
        }
    }
    ~StdioCapture() { stop(); }
    void stop() {
        if (m_stopped) return;
        m_stopped = true;
        std::fflush(stdout);
        std::fflush(stderr);
        for (int i = 0; i < 2; ++i) {
            dup2(m_saved[i], i + 1);
            close(m_saved[i]);
            std::rewind(m_files[i]);
            std::string text;
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof(buf), m_files[i])) > 0) text.append(buf, n);
            std::fclose(m_files[i]);
            (i == 0 ? m_out : m_err) = text;
        }
    }
    const std::string& out() const { return m_out; }
    const std::string& err() const { return m_err; }

private:
    std::FILE* m_files[2] = {};
    int m_saved[2] = {};
    bool m_stopped = false;
    std::string m_out, m_err;
};

// The texts logged under tag, in order.
inline std::vector<std::string> texts_of(const std::vector<platform::LogRecord>& records,
                                         const std::string& tag, int priority = -1) {
    std::vector<std::string> texts;
    for (const auto& r : records)
        if (r.tag == tag && (priority < 0 || r.priority == priority)) texts.push_back(r.text);
    return texts;
}

inline size_t count_of(const std::vector<std::string>& texts, const std::string& text) {
    size_t n = 0;
    for (const auto& t : texts) n += t == text;
    return n;
}

// The engine error text of fn (without its trailing newline), or "<no error>".
// Level 5 silences the log and, unlike 4, keeps library messages.
template <typename F>
std::string error_of(F&& fn) {
    int old = engine::set_log_level(5);
    std::string msg = "<no error>";
    try {
        fn();
    } catch (const engine::EngineError& e) {
        msg = e.what();
        if (!msg.empty() && msg.back() == '\n') msg.pop_back();
    }
    engine::set_log_level(old);
    return msg;
}

// Whether what is the failure of the check expr (any line) with the extra message.
inline ::testing::AssertionResult is_check(const std::string& what, const std::string& expr,
                                           const std::string& extra = "") {
    std::string head = "assertion `" + expr +
                       "' failed at about location info, please build with debug:";
    std::string tail = ": (null)";
    if (!extra.empty()) tail += "\nextra message: " + extra;
    bool ok = what.compare(0, head.size(), head) == 0 && what.size() > head.size() + tail.size() &&
              what.compare(what.size() - tail.size(), tail.size(), tail) == 0;
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got: " << what << "\nwant: " << head << "<line>"
                                         << tail;
}

// Engine log lines (the operator library's carry "[dnn] ") logged by fn at
// debug level and above.
template <typename F>
std::vector<platform::LogRecord> engine_log_of(F&& fn) {
    int old = engine::set_log_level(0);
    platform::log_capture_start();
    try {
        fn();
    } catch (...) {
        platform::log_capture_stop();
        engine::set_log_level(old);
        throw;
    }
    auto records = platform::log_capture_stop();
    engine::set_log_level(old);
    return records;
}

inline bool has_line(const std::vector<platform::LogRecord>& records, const std::string& text) {
    for (const auto& r : records)
        if (r.text == text) return true;
    return false;
}

}  // namespace opencl_test
