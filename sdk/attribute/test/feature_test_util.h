#pragma once
// The scene of the feature tests: a patterned picture (gray and BGR), faces
// of the mean shape with their centre points, the feature packs, and the
// crop oracle: the transform built from the formulas of the crop (frame,
// square about the centre, mirror, fit into the input) in double, warped by
// OpenCV (linear, replicated border).
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/attribute/scrambler.h"
#include "sdk/image/landmark.h"
#include "support/model_kit.h"
#include "vynbase_fd.h"

namespace feature_test {

inline std::string pack_path(const std::string& name) {
    return std::string(FEATURE_TEST_PACKS) + "/" + name;
}
inline std::vector<uint8_t> memory_pack(const std::string& name) {
    return sdk_test::read_file(pack_path(name) + ".mem");
}

struct Handle {
    void* p = nullptr;
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { VYN_release(p); }
};

// Status of the memory maker; the context in h.
inline int make_context(const std::string& pack, Handle& h, const ContextOption* option = nullptr) {
    const std::vector<uint8_t> bytes = memory_pack(pack);
    return VYN_make_feature_context_from_memory(bytes.data(), option, &h.p);
}

inline LandmarkRecord record_of(const sdk::LandmarkMap& map) {
    LandmarkRecord r;
    std::memset(&r, 0, sizeof r);
    for (uint32_t t = 0; t < map.slot_count(); ++t)
        if (map.has(t)) {
            r.tags[r.count] = t;
            r.points[r.count] = map.point(t);
            ++r.count;
        }
    return r;
}

// A face of the mean shape with tags 36, 52 and 98 (84 landmarks).
inline sdk::LandmarkMap face_map(float cx, float cy, float size, float roll) {
    sdk::LandmarkMap m = sdk_test::mean_shape_face(cx, cy, size, roll);
    m.add_center_points();
    return m;
}

// An image over the picture's plane (flag VYN_IMAGE_GRAY or VYN_IMAGE_BGR).
inline ::Image* image_of(const cv::Mat& picture, int32_t flag) {
    ImageDesc d{};
    d.height = uint64_t(picture.rows);
    d.width = uint64_t(picture.cols);
    d.flags = flag;
    (flag == VYN_IMAGE_BGR ? d.bgr : d.gray) = picture.data;
    ::Image* image = nullptr;
    EXPECT_EQ(0, VYN_make_image(&d, &image));
    return image;
}

struct Scene {
    static constexpr int kHeight = 160, kWidth = 200;
    cv::Mat gray = cv::Mat(kHeight, kWidth, CV_8UC1), bgr = cv::Mat(kHeight, kWidth, CV_8UC3);
    ::Image* gray_image = nullptr;
    ::Image* bgr_image = nullptr;
    std::vector<sdk::LandmarkMap> maps;
    std::vector<LandmarkRecord> faces;

    Scene() {
        // no wrap-around: a step of 4 at most between neighbours, so that
        // the kernels' position rounding stays within the crops' tolerance
        auto value = [](int x, int y, double fx, double fy) {
            return uint8_t(20 + 0.4 * x + 0.5 * y + 25 * std::sin(x * fx) * std::cos(y * fy) +
                           (x * y) % 3);
        };
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                gray.at<uint8_t>(y, x) = value(x, y, 0.3, 0.25);
                bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(value(x, y, 0.2, 0.3), value(y, x, 0.25, 0.2),
                                                    value(x + 7, y + 3, 0.35, 0.15));
            }
        gray_image = image_of(gray, VYN_IMAGE_GRAY);
        bgr_image = image_of(bgr, VYN_IMAGE_BGR);
        maps = {face_map(100, 80, 60, 0.25f), face_map(70, 90, 40, -0.15f),
                face_map(130, 70, 50, 0.f)};
        for (const auto& m : maps) faces.push_back(record_of(m));
    }
    ~Scene() {
        VYN_release(gray_image);
        VYN_release(bgr_image);
    }
    std::vector<const ::Image*> images(const ::Image* image, size_t n = 3) const {
        return std::vector<const ::Image*>(n, image);
    }
};

struct CropSpec {
    int alignment = 0;  // 0 two points, 1 five points (set 0)
    uint32_t tag0 = 66, tag1 = 66;
    double crop = 1.5;
    bool mirror = false;
    int height = 16, width = 16;
};

inline cv::Mat crop_oracle(const cv::Mat& src, const sdk::LandmarkMap& map, const CropSpec& s) {
    const sdk::AffineTransform f =
            s.alignment == 0 ? sdk::align_two_points(map) : sdk::align_five_points(map, 0);
    const LandmarkPoint p0 = map.point(s.tag0), p1 = map.point(s.tag1);
    const double x = (double(p0.x) + p1.x) * 0.5, y = (double(p0.y) + p1.y) * 0.5;
    // the square of side crop about the centre's image in the face frame
    const double qx = f.a * x + f.b * y + f.tx, qy = f.c * x + f.d * y + f.ty, c = s.crop;
    double t[6] = {f.a / c, f.b / c, (f.tx - qx) / c + 0.5,
                   f.c / c, f.d / c, (f.ty - qy) / c + 0.5};
    if (s.mirror) {
        t[0] = -t[0];
        t[1] = -t[1];
        t[2] = 1 - t[2];
    }
    const int m = std::min(s.height, s.width);
    for (double& v : t) v *= m;
    t[2] += (s.width - m) / 2;
    t[5] += (s.height - m) / 2;
    const cv::Mat tm = (cv::Mat_<double>(2, 3) << t[0], t[1], t[2], t[3], t[4], t[5]);
    cv::Mat out;
    cv::warpAffine(src, out, tm, cv::Size(s.width, s.height), cv::INTER_LINEAR,
                   cv::BORDER_REPLICATE);
    return out;
}

// The values of a feature (its scrambling undone).
inline std::vector<float> values_of(const FeatureData& f) {
    std::vector<uint8_t> bytes(f.data, f.data + f.length);
    sdk::scramble_feature(bytes.data(), bytes.size());
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

}  // namespace feature_test
