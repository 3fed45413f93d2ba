#pragma once
// Helpers of the liveness tests: contexts made from the build's packs, a
// synthetic face's landmark record, depth images, the tap's tensors.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "engine/tensor.h"
#include "sdk/image/landmark.h"
#include "sdk/log.h"
#include "support/family_test_util.h"
#include "vynbase_fd.h"

namespace liveness_test {

// A context of a memory pack, released with the scope.
template <typename Option = DeviceOption>
struct Ctx {
    using Maker = int (*)(const void*, const Option*, void**);
    std::vector<uint8_t> blob;
    void* ctx = nullptr;
    int status = -1;
    Ctx(const char* pack, Maker maker, const Option* option = nullptr)
            : blob(family_test::memory_pack(pack)) {
        status = maker(blob.data(), option, &ctx);
        EXPECT_EQ(0, status) << pack;
    }
    Ctx(const Ctx&) = delete;
    ~Ctx() { VYN_release(ctx); }
};

// The mean face of side `side` centred at (cx, cy): the 81 contour tags and
// the eye centres 36 and 52.
inline LandmarkRecord face_record(float cx, float cy, float side) {
    LandmarkRecord r{};
    for (size_t i = 0; i < sdk::landmark81_tags.size(); ++i) {
        r.tags[i] = sdk::landmark81_tags[i];
        r.points[i] = {cx + sdk::mean_shape81[i].x * side, cy + sdk::mean_shape81[i].y * side};
    }
    size_t n = sdk::landmark81_tags.size();
    sdk::LandmarkMap map;
    for (size_t i = 0; i < n; ++i) map.set(r.tags[i], r.points[i]);
    map.add_center_points();
    for (uint32_t tag : {36u, 52u}) {
        r.tags[n] = tag;
        r.points[n] = map.point(tag);
        ++n;
    }
    r.count = n;
    return r;
}

// The point of the record's last entry of tag.
inline LandmarkPoint point_of(const LandmarkRecord& r, uint32_t tag) {
    LandmarkPoint p{};
    for (uint64_t i = 0; i < r.count; ++i)
        if (r.tags[i] == tag) p = r.points[i];
    return p;
}

struct DepthImage {
    std::vector<uint16_t> plane;
    Image* image = nullptr;
    DepthImage() = default;
    DepthImage(const DepthImage&) = delete;
    DepthImage(DepthImage&& o) noexcept : plane(std::move(o.plane)), image(o.image) {
        o.image = nullptr;
    }
    ~DepthImage() { VYN_release(image); }
};

inline DepthImage make_depth(uint64_t rows, uint64_t cols, uint32_t seed) {
    DepthImage d;
    d.plane.resize(rows * cols);
    uint32_t x = seed * 2654435761u + 7;
    for (auto& v : d.plane) {
        x = x * 1664525u + 1013904223u;
        v = uint16_t(x >> 16);
    }
    ImageDesc desc{};
    desc.flags = VYN_IMAGE_DEPTH;
    desc.height = rows;
    desc.width = cols;
    desc.depth = d.plane.data();
    EXPECT_EQ(0, VYN_make_image(&desc, &d.image));
    return d;
}

inline std::vector<size_t> dims(const engine::HostTensor& t) {
    std::vector<size_t> d;
    for (size_t i = 0; i < t.shape().ndim; ++i) d.push_back(t.shape()[i]);
    return d;
}

inline std::vector<uint8_t> bytes(const engine::HostTensor& t) {
    const uint8_t* p = t.ptr<uint8_t>();
    return std::vector<uint8_t>(p, p + t.layout().total_nr_elems());
}

inline std::vector<float> floats(const engine::HostTensor& t) {
    const float* p = t.ptr<float>();
    return std::vector<float>(p, p + t.layout().total_nr_elems());
}

// The contour points of a record as the networks read them.
inline std::vector<float> contour_of(const LandmarkRecord& r) {
    std::vector<float> out;
    for (uint32_t tag : sdk::landmark81_tags) {
        LandmarkPoint p = point_of(r, tag);
        out.push_back(p.x);
        out.push_back(p.y);
    }
    return out;
}

// The error number fn fails with, -1 when it does not fail that way.
inline int error_number(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const sdk::SdkError& e) {
        return e.number();
    }
    return -1;
}

template <typename T>
double mean_of(const std::vector<T>& v) {
    double s = 0;
    for (T x : v) s += double(x);
    return s / double(v.size());
}

}  // namespace liveness_test
