#pragma once
// Helpers of the parser tests: opening a parser library, fresh processes per
// scenario, private path roots and log matching.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kst_cal/cal_records.h"
#include "platform/log_capture.h"
#include <gtest/gtest.h>

namespace kst_test {

std::string data_path(const std::string& name);  // under the writer's data folder
std::vector<uint8_t> read_file(const std::string& path);
std::string library_path(const std::string& lib);  // "s5kjn1", "s5k4h7", "hi1634q", "ov02b10"

// dlopen (RTLD_LOCAL) and GetEEPROMLibraryAPIs into a table pre-filled with
// 0x5A bytes. Fails the test (and returns false) when the library cannot load.
struct Library {
    void* handle = nullptr;
    kst_cal::EEPROMLibraryApiTable table{};
    int result = 0;
    bool open(const std::string& lib);
};

// A private path root with "/data/vendor/camera" made and, when sideset is
// not "-", the writer's side-file set copied in. Set as VYN_PATH_ROOT.
class PathRoot {
public:
    explicit PathRoot(const std::string& sideset = "-");
    ~PathRoot();
    const std::string& dir() const { return m_dir; }
    std::string file(const std::string& fixed_path) const { return m_dir + fixed_path; }

private:
    std::string m_dir;
};

// Runs body in a forked child (state of the parsers is process-wide);
// expects the child to finish without a failed assertion.
void in_child(const std::function<void()>& body);

// The text of a log line without its "function:line " head.
std::string body_of(const platform::LogRecord& r);
int count_lines(const std::vector<platform::LogRecord>& logs, const std::string& body);
bool has_line(const std::vector<platform::LogRecord>& logs, const std::string& body);
std::string dump_logs(const std::vector<platform::LogRecord>& logs);

// Byte comparison that names the first differing offset.
::testing::AssertionResult same_bytes(const std::vector<uint8_t>& expected, const uint8_t* actual, size_t size);

}  // namespace kst_test
