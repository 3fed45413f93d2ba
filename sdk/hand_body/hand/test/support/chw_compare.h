#pragma once
// The largest difference between the top-left want.rows x want.cols of a
// planar (channels, rows, cols) Uint8 item and an interleaved OpenCV
// picture of as many channels.
#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace hand_test {

inline int max_chw_difference(const uint8_t* item, int rows, int cols, const cv::Mat& want) {
    const int c = want.channels();
    int worst = 0;
    for (int ch = 0; ch < c; ++ch)
        for (int y = 0; y < want.rows; ++y)
            for (int x = 0; x < want.cols; ++x)
                worst = std::max(worst, std::abs(int(item[(ch * rows + y) * cols + x]) -
                                                 int(want.ptr<uint8_t>(y)[x * c + ch])));
    return worst;
}

}  // namespace hand_test
