/*
 * Gives each checkin test its own directory tree and a clock that it controls. SetUp points
 * VYN_PATH_ROOT at a new temporary directory, and the helpers map their paths through
 * platform::rooted_path as the checkin code does, so both look at the same files. The ".fps"
 * folder is not made by SetUp: a test that places files there calls make_data_folder first, and
 * the others leave its creation to the code under test.
 */
#include "checkin_fixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/path_root.h"

namespace checkin_test {

void CheckinFixture::SetUp() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vyn_checkin_XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's own buffer, and pattern
    // holds the real path afterwards.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    m_root = pattern;
    setenv("VYN_PATH_ROOT", m_root.c_str(), 1);
    ASSERT_EQ(mkdir((m_root + "/data").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((m_root + "/data/vendor").c_str(), 0755), 0);
    m_saved_umask = umask(022);
    m_clock = std::make_unique<platform::FakeClock>();
    m_clock->set_wall(kBaseSeconds);
}

void CheckinFixture::TearDown() {
    m_clock.reset();
    umask(m_saved_umask);
    unsetenv("VYN_PATH_ROOT");
    std::string cmd = "rm -rf '" + m_root + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

std::optional<std::string> read_file(const char* path) {
    std::ifstream in(platform::rooted_path(path), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const char* path, const std::string& text) {
    std::ofstream(platform::rooted_path(path), std::ios::binary) << text;
}

// Each piece keeps its line end, and a last piece without one is returned as it is: "a\nb" gives
// "a\n" and "b", so a cut line stays visible. A missing file gives no lines.
std::vector<std::string> lines_of(const char* path) {
    std::vector<std::string> lines;
    std::string text = read_file(path).value_or("");
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

mode_t mode_of(const char* path) {
    struct stat st;
    // lstat looks at a link itself, not at its target.
    return lstat(platform::rooted_path(path).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool exists(const char* path) {
    struct stat st;
    return lstat(platform::rooted_path(path).c_str(), &st) == 0;
}

void make_data_folder() {
    for (const char* dir : {"/data", "/data/vendor", "/data/vendor/.fps"}) {
        // Folders that already exist keep their mode; mkdir just fails on them.
        mkdir(platform::rooted_path(dir).c_str(), 0770);
    }
}

std::string reject_line(long long ms, int rj_cnt) {
    char line[200];
    snprintf(line, sizeof line, "FPS_UNLOCK=timestamp:%lld,result:0,cap_time:30,mt_time:200,quality:0,vendor:1,rj_cnt:%d\n",
             ms, rj_cnt);
    return line;
}

}  // namespace checkin_test
