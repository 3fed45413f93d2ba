/*
 * Supports tests that load a sensor's EEPROM library at run time, give it a private directory tree
 * and check its log lines and output bytes. Library::open fills a function table through the
 * library's one looked-up symbol, while PathRoot publishes its temporary directory in an
 * environment variable, which is state shared by the whole process. in_child runs a scenario in a
 * forked process and turns its outcome into an exit status. Problems are mostly reported as gtest
 * failures, so the helpers belong inside a running test.
 */
#include "support/eeprom_harness.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace kst_test {

std::string data_path(const std::string& name) { return std::string(KST_DATA_DIR) + "/" + name; }

// A path that cannot be opened yields an empty vector and records no failure.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string library_path(const std::string& lib) {
    if (lib == "s5k4h7") return KST_LIB_S5K4H7;
    if (lib == "s5kjn1") return KST_LIB_S5KJN1;
    if (lib == "hi1634q") return KST_LIB_HI1634Q;
    if (lib == "ov02b10") return KST_LIB_OV02B10;
    ADD_FAILURE() << "unknown library " << lib;
    return "";
}

bool Library::open(const std::string& lib) {
    handle = dlopen(library_path(lib).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        ADD_FAILURE() << "dlopen " << lib << ": " << dlerror();
        return false;
    }
    auto get = reinterpret_cast<int (*)(kst_cal::EEPROMLibraryApiTable*)>(dlsym(handle, "GetEEPROMLibraryAPIs"));
    if (!get) {
        ADD_FAILURE() << "no GetEEPROMLibraryAPIs in " << lib;
        return false;
    }
    // The nonzero fill lets a test tell a field the library left alone from one it set to zero or
    // null.
    std::memset(&table, 0x5A, sizeof(table));
    result = get(&table);
    // True means only that the entry point was called; its own return code is kept in result for
    // the caller to check.
    return true;
}

PathRoot::PathRoot(const std::string& sideset) {
    std::string tmpl = (fs::temp_directory_path() / "kst_cal_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer.
    if (!mkdtemp(&tmpl[0])) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    m_dir = tmpl;
    if (sideset != "-" && fs::exists(data_path("sides/" + sideset)))
        fs::copy(data_path("sides/" + sideset), m_dir, fs::copy_options::recursive);
    fs::create_directories(m_dir + "/data/vendor/camera");
    setenv("VYN_PATH_ROOT", m_dir.c_str(), 1);
}

// Clears the variable outright instead of restoring an earlier value, so overlapping instances
// would disturb each other.
PathRoot::~PathRoot() {
    unsetenv("VYN_PATH_ROOT");
    std::error_code ec;
    if (!m_dir.empty()) fs::remove_all(m_dir, ec);
}

namespace {
int failed_parts() {
    const ::testing::TestResult* r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int n = 0;
    for (int i = 0; i < r->total_part_count(); ++i)
        if (r->GetTestPartResult(i).failed()) ++n;
    return n;
}
}  // namespace

void in_child(const std::function<void()>& body) {
    // Flushing before the fork keeps buffered output from being printed by both processes.
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0) << "fork failed";
    if (pid == 0) {
        // Only this scenario's failures count: earlier ones belong to the parent.
        const int before = failed_parts();
        body();
        // _exit skips stdio flushing and destructors, so output is flushed by hand and the
        // parent's objects are not torn down twice.
        std::fflush(nullptr);
        _exit(failed_parts() > before ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the scenario failed in its child process (see above)";
}

// For "init:42 done" the colon is at 4 and the digits end at 7, so the result is "done". Text
// without that shape comes back whole.
std::string body_of(const platform::LogRecord& r) {
    // "function:line rest": drop through the space after the line number.
    size_t colon = r.text.find(':');
    if (colon == std::string::npos) return r.text;
    size_t end = colon + 1;
    while (end < r.text.size() && r.text[end] >= '0' && r.text[end] <= '9') ++end;
    if (end == colon + 1 || end >= r.text.size() || r.text[end] != ' ') return r.text;
    return r.text.substr(end + 1);
}

int count_lines(const std::vector<platform::LogRecord>& logs, const std::string& body) {
    int n = 0;
    for (const auto& r : logs)
        if (r.tag == "KST_CAL" && body_of(r) == body) ++n;
    return n;
}

bool has_line(const std::vector<platform::LogRecord>& logs, const std::string& body) {
    return count_lines(logs, body) > 0;
}

std::string dump_logs(const std::vector<platform::LogRecord>& logs) {
    std::string s;
    for (const auto& r : logs) s += r.tag + ": " + r.text + "\n";
    return s;
}

::testing::AssertionResult same_bytes(const std::vector<uint8_t>& expected, const uint8_t* actual, size_t size) {
    // Checking sizes first keeps the loop within expected.
    if (expected.size() != size)
        return ::testing::AssertionFailure() << "sizes differ: expected " << expected.size() << ", got " << size;
    for (size_t i = 0; i < size; ++i) {
        if (expected[i] != actual[i]) {
            char buf[96];
            std::snprintf(buf, sizeof(buf), "first difference at byte %zu: expected 0x%02x, got 0x%02x", i,
                          expected[i], actual[i]);
            return ::testing::AssertionFailure() << buf;
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace kst_test
