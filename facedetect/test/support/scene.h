#pragma once
// Scenes of the synthetic models: bright discs (radius 15) in 32-pixel cells
// of the detector's grid, drawn with OpenCV; the detector's box of a disc is
// its cell.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <vector>

namespace fdtest {

struct Scene {
    cv::Mat bgr, gray, rgb, rgba, nv21;
    std::vector<cv::Rect> cells;

    Scene(int width, int height, const std::vector<cv::Point>& at, double scale = 1) {
        bgr = cv::Mat::zeros(height, width, CV_8UC3);
        for (const cv::Point& c : at) {
            const int cell = int(32 * scale + 0.5), r = int(15 * scale + 0.5);
            const cv::Point centre(cell * c.x + cell / 2, cell * c.y + cell / 2);
            cv::circle(bgr, centre, r, cv::Scalar::all(255), cv::FILLED);
            cv::line(bgr, centre + cv::Point(-r / 4, r / 2), centre + cv::Point(r / 4, r / 2),
                     cv::Scalar::all(200), std::max(1, int(scale)));
            cells.emplace_back(cell * c.x, cell * c.y, cell, cell);
        }
        cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
        // gray discs: luma is the gray value, chroma neutral
        nv21 = cv::Mat(height * 3 / 2, width, CV_8UC1, cv::Scalar(128));
        gray.copyTo(nv21.rowRange(0, height));
    }

    // the pixels of format 0 to 4
    const uint8_t* pixels(int format) const {
        const cv::Mat* m[] = {&gray, &bgr, &nv21, &rgba, &rgb};
        return m[format]->data;
    }
};

}  // namespace fdtest
