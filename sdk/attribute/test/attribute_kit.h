#pragma once
// What the attribute tests share: a two-plane picture (gray and BGR given
// by the client, so OpenCV warps the very planes the drivers read), faces
// on the mean shape, the OpenCV oracle of a crop and the packs.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/image/affine.h"
#include "sdk/image/image.h"
#include "sdk/image/landmark.h"
#include "support/model_kit.h"
#include "vynbase_fd.h"

namespace attribute_test {

// A gray and a BGR pattern of one size, and an image over both.
struct Picture {
    cv::Mat gray, bgr;
    std::unique_ptr<sdk::Image> image;

    Picture(int rows = 240, int cols = 320, int seed = 0)
        : gray(rows, cols, CV_8UC1), bgr(rows, cols, CV_8UC3) {
        // smooth, so that the oracle's fixed-point weights stay within 1
        auto wave = [](double x, double y, double fx, double fy, double phase) {
            return uint8_t(std::lround(127.5 + 110 * std::sin(x / fx + phase) * std::cos(y / fy)));
        };
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                gray.at<uint8_t>(y, x) = wave(x, y, 9, 7, seed);
                bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(wave(x, y, 11, 6, seed), wave(x, y, 5, 13, 1),
                                                    wave(x, y, 8, 8, 2 + seed));
            }
        make_image();
    }
    // Every pixel of both planes v.
    static Picture uniform(uint8_t v, int rows = 240, int cols = 320) {
        Picture p(rows, cols);
        p.gray.setTo(v);
        p.bgr.setTo(cv::Scalar(v, v, v));
        p.make_image();
        return p;
    }
    // Seeded noise on both planes: neighbouring pixels differ widely, so a
    // sampling position that moves by one step of the warp moves values.
    static Picture noise(uint32_t seed, int rows = 240, int cols = 320) {
        Picture p(rows, cols);
        uint32_t x = seed;
        for (cv::Mat* m : {&p.gray, &p.bgr})
            for (size_t i = 0; i < m->total() * m->elemSize(); ++i) {
                x = x * 1664525u + 1013904223u;
                m->data[i] = uint8_t(x >> 24);
            }
        p.make_image();
        return p;
    }
    const ::Image* handle() const { return sdk::to_handle(image.get()); }

private:
    void make_image() {
        ImageDesc d{};
        d.flags = VYN_IMAGE_GRAY | VYN_IMAGE_BGR;
        d.height = uint64_t(gray.rows);
        d.width = uint64_t(gray.cols);
        d.gray = gray.data;
        d.bgr = bgr.data;
        image = sdk::Image::create(d);
    }
};

// A face of the mean shape with its centre points 36, 52 and 98.
inline sdk::LandmarkMap face_map(float cx, float cy, float size, float roll) {
    sdk::LandmarkMap m = sdk_test::mean_shape_face(cx, cy, size, roll);
    m.add_center_points();
    return m;
}

inline LandmarkRecord face_record(const sdk::LandmarkMap& map) {
    LandmarkRecord r;
    std::memset(&r, 0, sizeof r);
    for (uint32_t tag = 0; tag < sdk::LandmarkMap::kSlotCount; ++tag) {
        if (!map.has(tag)) continue;
        r.tags[r.count] = tag;
        r.points[r.count] = map.point(tag);
        ++r.count;
    }
    return r;
}

// Two faces of one picture, turned both ways.
inline std::vector<sdk::LandmarkMap> two_faces() {
    return {face_map(170, 120, 90, 0.3f), face_map(120, 130, 60, -0.2f)};
}

inline std::vector<sdk::LandmarkInput> inputs_of(const std::vector<sdk::LandmarkMap>& maps,
                                                 const sdk::Image* image) {
    std::vector<sdk::LandmarkInput> in;
    for (const auto& m : maps) in.push_back({m, image});
    return in;
}

// A crop: image x -> crop x, six values in row order, in double.
using Crop = std::array<double, 6>;

inline Crop crop_of(const sdk::AffineTransform& t) {
    return {t.a, t.b, t.tx, t.c, t.d, t.ty};
}
inline Crop times(const Crop& m, double k) {
    return {m[0] * k, m[1] * k, m[2] * k, m[3] * k, m[4] * k, m[5] * k};
}
// a, b, d, e times s; the offsets times s, plus t (the folded enlargement).
inline Crop folded(const Crop& m, float s, float t) {
    return {m[0] * s, m[1] * s, m[2] * s + t, m[3] * s, m[4] * s, m[5] * s + t};
}
// (u, v) -> ((u - 0.5) / k + 0.5, ...).
inline Crop about_centre(const Crop& m, double k) {
    return {m[0] / k, m[1] / k, (m[2] - 0.5) / k + 0.5, m[3] / k, m[4] / k, (m[5] - 0.5) / k + 0.5};
}

// cv::warpAffine of plane (linear, replicated border) into side x side.
inline cv::Mat warped(const cv::Mat& plane, const Crop& m, int side) {
    const cv::Mat tm = (cv::Mat_<double>(2, 3) << m[0], m[1], m[2], m[3], m[4], m[5]);
    cv::Mat out;
    cv::warpAffine(plane, out, tm, cv::Size(side, side), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
}

// Slot slot of a Uint8 (N, C, side, side) input against the oracle, within 1.
inline void expect_crop(const engine::HostTensor& input, size_t slot, const cv::Mat& want,
                        const std::string& what) {
    const size_t side = size_t(want.rows), c = size_t(want.channels());
    ASSERT_EQ(dnn::dtype::Uint8(), input.dtype()) << what;
    ASSERT_GT(input.shape()[0], slot) << what;
    ASSERT_EQ(c, input.shape()[1]) << what;
    ASSERT_EQ(side, input.shape()[2]) << what;
    const uint8_t* got = static_cast<const uint8_t*>(input.raw_ptr()) + slot * c * side * side;
    int bad = 0;
    for (size_t ch = 0; ch < c; ++ch)
        for (size_t y = 0; y < side; ++y)
            for (size_t x = 0; x < side; ++x) {
                const int w = want.ptr<uint8_t>(int(y))[x * c + ch];
                const int g = got[(ch * side + y) * side + x];
                if (std::abs(w - g) > 1 && bad++ < 3)
                    ADD_FAILURE() << what << " slot " << slot << " channel " << ch << " at " << x
                                  << ", " << y << ": " << g << " for " << w;
            }
    EXPECT_EQ(0, bad) << what;
}

// The mean of slot slot of a Uint8 input, over 255.
inline double slot_mean(const engine::HostTensor& input, size_t slot) {
    const size_t per = input.shape().total_nr_elems() / input.shape()[0];
    const uint8_t* p = static_cast<const uint8_t*>(input.raw_ptr()) + slot * per;
    double sum = 0;
    for (size_t i = 0; i < per; ++i) sum += p[i];
    return sum / double(per) / 255.0;
}

// A context or image, released at the end of the scope.
struct Handle {
    void* p = nullptr;
    Handle() = default;
    explicit Handle(void* q) : p(q) {}
    Handle(Handle&& o) noexcept : p(o.p) { o.p = nullptr; }
    Handle& operator=(const Handle&) = delete;
    ~Handle() { VYN_release(p); }
};

inline std::string pack_path(const std::string& name) {
    return sdk_test::test_pack_dir() + "/contexts/" + name + "/pack.cfg";
}
inline std::vector<uint8_t> memory_pack(const std::string& name) {
    return sdk_test::read_file(sdk_test::test_pack_dir() + "/contexts/" + name + ".mem");
}

}  // namespace attribute_test
