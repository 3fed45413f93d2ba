#pragma once
// Helpers of the image tests: the kernels that do not compute yet, seeded
// buffers (also as views whose step exceeds a row), OpenCV headers over
// buffers, failure texts.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <type_traits>

#include "sdk/image/buffer.h"

namespace image_test {

// Switches of the image kernels a case needs: a case whose switch is off
// expects the engine's failure (kNotBuilt, or a contiguity check for views)
// and that nothing was written; on, the same case is held to OpenCV.
//   colour conversions: CvtColor modes 3, 4, 5, 7, 25, 27 (every BGR target
//   but the client's bgr plane)
constexpr bool kColourConversionsBuilt = true;
//   warps: 3-channel and Float32 WarpAffine, the CONSTANT border, NEAREST
constexpr bool kWarpsBuilt = true;
//   resize: NEAREST, AREA, CUBIC
constexpr bool kResizeModesBuilt = true;
//   views (a row step above cols x channels) in the warps and in the
//   portable resize (Float32, 2 channels)
constexpr bool kRowStepsBuilt = true;
//   views in the colour conversions: CvtColor takes dense images only
constexpr bool kConversionViewsBuilt = false;
constexpr const char* kNotBuilt = "not supported in this build";

// "" when fn returns, else the text of what it threw.
inline std::string failure_of(const std::function<void()>& fn) {
    try {
        fn();
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Runs an operation on a view that a kernel family takes only dense while
// its switch is off: then it must fail the contiguity check (false), else
// succeed (true).
inline bool ran_on_view(const std::function<void()>& fn, bool dense_only) {
    std::string text = failure_of(fn);
    if (dense_only) {
        EXPECT_TRUE(contains(text, "contiguous")) << text;
        return false;
    }
    EXPECT_EQ(text, "");
    return text.empty();
}

template <typename T>
void fill_random(const sdk::ImageBuffer<T>& b, uint32_t seed) {
    std::mt19937 rng(seed);
    for (uint64_t r = 0; r < b.rows; ++r)
        for (uint64_t i = 0; i < b.row_elems(); ++i) {
            if constexpr (std::is_same<T, float>::value) {
                b.ptr(r)[i] = float(rng() % 25600) / 100.f;
            } else {
                b.ptr(r)[i] = static_cast<T>(rng());
            }
        }
}

template <typename T>
void fill_value(const sdk::ImageBuffer<T>& b, T value) {
    for (uint64_t r = 0; r < b.rows; ++r)
        for (uint64_t i = 0; i < b.row_elems(); ++i) b.ptr(r)[i] = value;
}

// A seeded picture; with margin > 0 a view into a larger buffer, so that
// its step exceeds cols x channels and its first pixel is not the array's.
template <typename T>
sdk::ImageBuffer<T> random_image(uint64_t rows, uint64_t cols, uint64_t channels, uint32_t seed,
                                 uint64_t margin = 0) {
    sdk::ImageBuffer<T> whole(rows + 2 * margin, cols + 2 * margin, channels,
                              (cols + 2 * margin) * channels);
    fill_random(whole, seed);
    return margin ? whole.roi(margin, rows, margin, cols) : whole;
}

template <typename T>
int cv_depth() {
    return std::is_same<T, float>::value      ? CV_32F
           : std::is_same<T, uint16_t>::value ? CV_16U
                                              : CV_8U;
}

// An OpenCV header over the buffer's pixels (no copy).
template <typename T>
cv::Mat mat_of(const sdk::ImageBuffer<T>& b) {
    return cv::Mat(int(b.rows), int(b.cols), CV_MAKETYPE(cv_depth<T>(), int(b.channels)),
                   b.pixels(), size_t(b.step * sizeof(T)));
}

// Largest absolute element difference; -1 when the shapes differ.
inline double max_diff(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return -1;
    return cv::norm(a, b, cv::NORM_INF);
}

inline bool same_pixels(const cv::Mat& a, const cv::Mat& b) { return max_diff(a, b) == 0; }

}  // namespace image_test
