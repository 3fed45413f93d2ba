#pragma once
// OpenCV views of what the letterboxed human tests compare: planes of a
// planar Float32 input, the client's BGR bytes.
#include <opencv2/core.hpp>

#include <vector>

#include "engine/tensor.h"
#include "support/human_test_util.h"

namespace letterboxed_test {

// Plane c of a planar Float32 (1, C, H, W) batch item, copied.
inline cv::Mat plane(const engine::HostTensor& t, int c) {
    int h = int(t.shape(2)), w = int(t.shape(3));
    return cv::Mat(h, w, CV_32F, const_cast<float*>(t.ptr<float>() + size_t(c) * h * w)).clone();
}

// Its first three planes as an H x W x 3 BGR matrix.
inline cv::Mat planar_bgr(const engine::HostTensor& t) {
    std::vector<cv::Mat> planes = {plane(t, 0), plane(t, 1), plane(t, 2)};
    cv::Mat out;
    cv::merge(planes, out);
    return out;
}

// The image's BGR bytes, not copied.
inline cv::Mat bgr_mat(const human_test::OwnedImage& img, int rows, int cols) {
    return cv::Mat(rows, cols, CV_8UC3, const_cast<uint8_t*>(img.bytes.data()));
}

}  // namespace letterboxed_test
