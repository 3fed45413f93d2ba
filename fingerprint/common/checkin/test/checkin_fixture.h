// A fresh path root with "/data/vendor", a fake clock and umask 022 for each
// checkin test, and helpers to look at the files.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake_clock.h"

namespace checkin_test {

// Wall clock of the fixture: 2026-01-01 00:00:00 UTC.
constexpr long kBaseSeconds = 1767225600;

class CheckinFixture : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<platform::FakeClock> m_clock;
    std::string m_root;
    mode_t m_saved_umask = 0;
};

std::optional<std::string> read_file(const char* path);  // path under the root
void write_file(const char* path, const std::string& text);
std::vector<std::string> lines_of(const char* path);       // each with its line end
mode_t mode_of(const char* path);                          // permission bits; 0 when missing
bool exists(const char* path);
void make_data_folder();  // "/data/vendor/.fps"

// A pending reject line as both stacks write it, stamped at ms.
std::string reject_line(long long ms, int rj_cnt);

}  // namespace checkin_test
