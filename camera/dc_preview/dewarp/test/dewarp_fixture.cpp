#include "dewarp_fixture.h"

#include <cutils/properties.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/oxlvord_stub.h"
#include "platform/property_store.h"

namespace dewarp_test {

const char kCalibBytes[] = "calibration\x01\x02\x03 bytes";
// The terminating zero is dropped, leaving 11 + 3 + 6 = 20 bytes in the file.
const size_t kCalibSize = sizeof(kCalibBytes) - 1;

TempRoot::TempRoot() {
    char pattern[] = "/tmp/dewarp_test.XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir) throw std::runtime_error("mkdtemp failed");
    m_path = dir;
    // Parents come before children because mkdir makes one level at a time.
    for (const char* sub : {"/vendor", "/vendor/etc", "/vendor/etc/camera", "/data", "/data/vendor",
                            "/data/vendor/camera"}) {
        mkdir((m_path + sub).c_str(), 0700);
    }
    std::ofstream calib(m_path + "/vendor/etc/camera/VordCalib.bin", std::ios::binary);
    calib.write(kCalibBytes, static_cast<std::streamsize>(kCalibSize));
    setenv("VYN_PATH_ROOT", m_path.c_str(), 1);
}

TempRoot::~TempRoot() {
    unsetenv("VYN_PATH_ROOT");
    clear_dumps();
    remove_calibration();
    // rmdir removes just empty folders, so the files go first and children precede their parents.
    for (const char* sub : {"/data/vendor/camera", "/data/vendor", "/data", "/vendor/etc/camera", "/vendor/etc",
                            "/vendor", ""}) {
        rmdir((m_path + sub).c_str());
    }
}

std::vector<std::string> TempRoot::dumps() const {
    std::vector<std::string> names;
    DIR* d = opendir(dump_dir().c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
    // readdir gives no fixed order; sorting makes results repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<uint8_t> TempRoot::read_dump(const std::string& name) const {
    std::ifstream f(dump_dir() + "/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void TempRoot::clear_dumps() const {
    for (const std::string& n : dumps()) std::remove((dump_dir() + "/" + n).c_str());
}

void TempRoot::remove_calibration() const { std::remove((m_path + "/vendor/etc/camera/VordCalib.bin").c_str()); }

Frame::Frame(uint32_t format, uint32_t width, uint32_t height, std::vector<int32_t> strides, uint32_t seed) {
    record.cameraId = seed;
    record.format = format;
    record.width = width;
    record.height = height;
    record.planeCount = static_cast<int32_t>(strides.size());
    for (size_t p = 0; p < strides.size(); ++p) {
        uint32_t rows = p == 0 ? height : height / 2;
        planes.emplace_back(static_cast<size_t>(rows) * static_cast<size_t>(strides[p]));
        for (size_t i = 0; i < planes[p].size(); ++i) {
            // Values stay below 253, so 255 is never part of the pattern and can mark a drawn box.
            planes[p][i] = static_cast<uint8_t>((i * 31 + p * 101 + seed * 7 + i / 251) % 253);
        }
        // Growing planes moves the inner vectors but keeps their buffers, so pointers stored
        // earlier stay valid.
        record.plane[p] = planes[p].data();
        record.stride[p] = strides[p];
        record.planeSize[p] = static_cast<int64_t>(planes[p].size());
    }
}

std::vector<uint8_t> Frame::rows() const {
    std::vector<uint8_t> out;
    for (size_t p = 0; p < planes.size() && p < 2; ++p) {
        uint32_t rows = p == 0 ? record.height : record.height / 2;
        // Formats 0 and 1 keep chroma rows at full width in bytes; other formats use half.
        uint32_t bytes = (p == 0 || record.format == 0 || record.format == 1) ? record.width : record.width / 2;
        for (uint32_t r = 0; r < rows; ++r) {
            const uint8_t* row = planes[p].data() + static_cast<size_t>(r) * static_cast<size_t>(record.stride[p]);
            out.insert(out.end(), row, row + bytes);
        }
    }
    return out;
}

void WrapperTest::SetUp() {
    platform::property_store_clear();
    platform::oxlvord::reset();
    UndistortImpl::mCaptureTrig.store(false);
    root = new TempRoot();
}

void WrapperTest::TearDown() {
    delete root;
    root = nullptr;
    platform::property_store_clear();
}

// A failed ASSERT leaves just this helper, not the calling test.
void WrapperTest::set(const char* key, const char* value) { ASSERT_EQ(0, property_set(key, value)); }

// Texts must match whole, including trailing spaces and newlines.
bool WrapperTest::has(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

}  // namespace dewarp_test
