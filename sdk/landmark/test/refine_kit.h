#pragma once
// Faces and pictures for the refining-driver tests: a face's 81 contour
// landmarks are the mean shape placed at a centre, size and roll, so every
// alignment of it is known exactly.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "sdk/entry.h"
#include "sdk/image/affine.h"
#include "sdk/image/image.h"
#include "sdk/image/landmark.h"
#include "support/model_kit.h"
#include "support/engine_start.h"

namespace refine_test {

using sdk::AffineTransform;
using sdk::LandmarkMap;

struct Picture {
    cv::Mat mat;
    std::unique_ptr<sdk::Image> image;
};

// rows x cols on a background of 20, a bright disc at each (x, y, r).
inline Picture picture(const std::vector<cv::Vec3f>& discs, int rows = 160, int cols = 200,
                       bool bgr = false) {
    Picture p{cv::Mat(rows, cols, bgr ? CV_8UC3 : CV_8UC1, cv::Scalar::all(20)), nullptr};
    for (const cv::Vec3f& d : discs)
        cv::circle(p.mat, cv::Point(int(d[0]), int(d[1])), int(d[2]), cv::Scalar::all(250),
                   cv::FILLED);
    p.image = sdk_test::image_over(p.mat.data, uint64_t(rows), uint64_t(cols), bgr);
    return p;
}

// The mean shape scaled by size, turned by roll (radians, image y down) and
// centred at (cx, cy), with the centre points.
inline LandmarkMap face_map(float cx, float cy, float size, float roll = 0.f) {
    LandmarkMap m = sdk_test::mean_shape_face(cx, cy, size, roll);
    m.add_center_points();
    return m;
}

inline AffineTransform times(const AffineTransform& t, float k) {
    return {k * t.a, k * t.b, k * t.tx, k * t.c, k * t.d, k * t.ty};
}

// Where the crop point (u, v) of crop transform t (image to crop pixels)
// lies in the image.
inline LandmarkPoint image_point(const AffineTransform& t, float u, float v) {
    return sdk::apply_affine(sdk::invert_affine(t), u, v);
}

// Pair j of the kit's grid rows, in the unit square.
inline LandmarkPoint grid(size_t j) {
    return {0.25f + 0.0625f * float(j % 9), 0.25f + 0.0625f * float(j / 9 % 9)};
}

inline void expect_near(LandmarkPoint want, LandmarkPoint got, float tol, const std::string& what) {
    EXPECT_NEAR(want.x, got.x, tol) << what;
    EXPECT_NEAR(want.y, got.y, tol) << what;
}

// Every prefix of a model stream up to its network section (and a few
// bytes into it) is refused.
template <typename Make>
void expect_short_streams_refused(const std::string& model, size_t header, const Make& make) {
    sdk_test::DriverModel m(model);
    for (size_t n = 0; n < header + 8 && n < m.bytes.size(); ++n) {
        sdk::MemoryInputStream stream(m.bytes.data(), n);
        sdk::LoadContext context;
        auto f = sdk_test::failure_of([&] { make(stream, context); });
        EXPECT_NE(0, f.first) << model << " cut at " << n;
    }
}

}  // namespace refine_test
