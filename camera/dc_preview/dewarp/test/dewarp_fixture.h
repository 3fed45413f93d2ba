#pragma once
// Shared pieces of the wrapper tests: a private path root holding the
// engine's calibration file and the dump folder, frames whose planes the test
// owns, and log and property helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dewarp/undistort.h"
#include "platform/log_capture.h"

namespace dewarp_test {

extern const char kCalibBytes[];
extern const size_t kCalibSize;

class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    const std::string& path() const { return m_path; }
    std::string dump_dir() const { return m_path + "/data/vendor/camera"; }
    std::vector<std::string> dumps() const;  // sorted names
    std::vector<uint8_t> read_dump(const std::string& name) const;
    void clear_dumps() const;
    void remove_calibration() const;

private:
    std::string m_path;
};

// An image with `planes` planes of the given strides, heights of rows
// (chroma at half height) and a pattern.
struct Frame {
    Frame(uint32_t format, uint32_t width, uint32_t height, std::vector<int32_t> strides, uint32_t seed);
    UndistortOneData record;
    std::vector<std::vector<uint8_t>> planes;
    // The rows the engine and the dumps see: luma, then chroma, cut to width.
    std::vector<uint8_t> rows() const;
};

// Clears properties, the engine stand-in and the dump folder; holds a root.
class WrapperTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    static void set(const char* key, const char* value);
    // Runs f while capturing, and returns the texts logged.
    template <typename F>
    std::vector<std::string> logged(F f) {
        platform::log_capture_start();
        f();
        std::vector<std::string> texts;
        for (const auto& r : platform::log_capture_stop()) texts.push_back(r.text);
        return texts;
    }
    static bool has(const std::vector<std::string>& texts, const std::string& text);
    TempRoot* root = nullptr;
};

}  // namespace dewarp_test
