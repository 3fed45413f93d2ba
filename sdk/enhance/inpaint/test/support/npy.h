#pragma once
// The oracle's arrays (.npy, C order, little-endian u1, i4, f4, f8) as
// matrices, and the comparisons the pipeline tests make with them. Linking
// it runs OpenCV on one thread.
#include <string>

#include <opencv2/core.hpp>

namespace inpaint_test {

// The oracle's output folder, set by the build.
std::string oracle_path(const std::string& name);

// (rows, cols[, channels]) arrays; 1-D ones as one row. Fails the test
// (and returns empty) on a file it cannot read.
cv::Mat load(const std::string& name);

// Where a and b first differ by more than tolerance ("" when they agree),
// for the failure message.
std::string first_difference(const cv::Mat& a, const cv::Mat& b, double tolerance = 0);

}  // namespace inpaint_test
