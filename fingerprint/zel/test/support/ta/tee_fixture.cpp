/*
 * Gives each test a private directory as path root, freshly reset device and secure-world fakes,
 * and both simulated applications, then takes them down again. SetUp() sets VYN_PATH_ROOT and
 * resets the fakes before it registers the sensor and the applications. open_tee() stores its
 * handle in m_tee, where TearDown() finds it. The remaining functions help tests look at files,
 * descriptors and captured log lines.
 */
#include "tee_fixture.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/virtual_finger.h"

namespace zel_sim {

void TeeFixture::SetUp() {
    char pattern[] = "/tmp/vyn_tee_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_root = pattern;
    setenv("VYN_PATH_ROOT", m_root.c_str(), 1);
    platform::devio_reset();
    platform::qsee_reset();
    m_irq = platform::sysfs_add_fingerprint_device("fp0", "zel2120");
    m_apps = install_sim_apps();
    m_ta = m_apps.ta;
    m_km = m_apps.km;
    m_ta->attach_irq(m_irq);
}

void TeeFixture::TearDown() {
    // The handle is released while the applications are still registered; the fakes are reset only
    // afterwards.
    zel_tee_release(m_tee);
    m_tee = nullptr;
    m_ta.reset();
    m_km.reset();
    m_apps = {};
    m_irq.reset();
    platform::qsee_reset();
    platform::devio_reset();
    unsetenv("VYN_PATH_ROOT");
    // in process, without a shell: no fork per test under the emulator
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
    ASSERT_FALSE(ec) << ec.message();
}

zel_tee_t* TeeFixture::open_tee() {
    m_tee = zel_tee_init();
    if (m_tee) {
        EXPECT_EQ(zel_tee_log_build_info(m_tee), 0);
    }
    return m_tee;
}

void TeeFixture::write_file(const std::string& path, const Bytes& bytes) const {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes TeeFixture::read_file(const std::string& path) const {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    // A missing file and an empty one both give empty bytes.
    if (!f) return {};
    Bytes b(static_cast<size_t>(f.tellg()));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return b;
}

bool TeeFixture::file_exists(const std::string& path) const {
    struct stat st;
    // lstat() does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

// The count includes ".", ".." and the descriptor of the directory stream itself, so compare two
// calls instead of using one value.
int TeeFixture::open_descriptors() const {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

std::vector<std::string> LogLines::stop() {
    // Keeps the destructor from stopping the capture a second time.
    m_done = true;
    std::vector<std::string> out;
    for (const auto& r : platform::log_capture_stop()) out.push_back(r.text);
    return out;
}

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l == text) return true;
    return false;
}

bool contains_part(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

}  // namespace zel_sim
