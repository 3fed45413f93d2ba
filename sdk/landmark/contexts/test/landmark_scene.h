#pragma once
// The scene of the landmark context tests: two discs of radius 15 centred
// in 32-pixel cells of a 320 x 240 gray picture, their cells as DetectRects,
// and the test packs.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/model_kit.h"
#include "vynbase_fd.h"

namespace landmark_test {

inline std::string pack_path(const std::string& name) {
    return sdk_test::test_pack_dir() + "/contexts/" + name;
}
inline std::vector<uint8_t> memory_pack(const std::string& name) {
    return sdk_test::read_file(pack_path(name) + ".mem");
}

// With a darker mouth, symmetric about the centre's column.
struct Scene {
    cv::Mat mat = cv::Mat::zeros(240, 320, CV_8UC1);
    ::Image* image = nullptr;
    std::vector<cv::Point> centres;
    std::vector<DetectRect> boxes;
    const ::Image* images[2] = {nullptr, nullptr};
    Scene() {
        for (cv::Point c : {cv::Point(2, 3), cv::Point(7, 2)}) {
            const cv::Point centre(32 * c.x + 16, 32 * c.y + 16);
            cv::circle(mat, centre, 15, cv::Scalar::all(255), cv::FILLED);
            cv::line(mat, centre + cv::Point(-3, 7), centre + cv::Point(3, 7), cv::Scalar::all(200));
            centres.push_back(centre);
            DetectRect r{};
            r.score = 1.f;
            r.left = 32 * c.x;
            r.top = 32 * c.y;
            r.right = r.left + 32;
            r.bottom = r.top + 32;
            boxes.push_back(r);
        }
        ImageDesc d{};
        d.flags = VYN_IMAGE_GRAY;
        d.height = uint64_t(mat.rows);
        d.width = uint64_t(mat.cols);
        d.gray = mat.data;
        EXPECT_EQ(0, VYN_make_image(&d, &image));
        images[0] = images[1] = image;
    }
    ~Scene() { VYN_release(image); }
};

}  // namespace landmark_test
