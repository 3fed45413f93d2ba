#pragma once
// Drawn test videos for the trackers: gray frames with bright discs that
// move a fixed step per frame, and tracker contexts made from the kit's
// packs.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "support/model_kit.h"
#include "vynbase_fd.h"

namespace track_test {

struct Disc {
    cv::Point2f start;
    cv::Point2f step;  // per frame
    int radius = 15;
    cv::Point2f at(int frame) const { return start + step * float(frame); }
};

// One frame of the video, as an exported image over its own pixels.
struct Frame {
    cv::Mat mat;
    ::Image* image = nullptr;
    Frame() = default;
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    ~Frame() { VYN_release(image); }
};

inline void draw_frame(Frame& f, const std::vector<Disc>& discs, int k, int width = 640,
                       int height = 480) {
    f.mat = cv::Mat::zeros(height, width, CV_8UC1);
    for (const Disc& d : discs) {
        const cv::Point2f c = d.at(k);
        cv::circle(f.mat, cv::Point(int(std::lround(c.x)), int(std::lround(c.y))), d.radius,
                   cv::Scalar::all(255), cv::FILLED);
    }
    VYN_release(f.image);
    f.image = nullptr;
    ImageDesc desc{};
    desc.flags = VYN_IMAGE_GRAY;
    desc.height = uint64_t(height);
    desc.width = uint64_t(width);
    desc.gray = f.mat.data;
    VYN_make_image(&desc, &f.image);
}

inline std::vector<uint8_t> tracker_pack(const std::string& name) {
    return sdk_test::read_file(sdk_test::test_pack_dir() + "/contexts/" + name + ".mem");
}

// A context released at the end of the scope.
struct Tracker {
    void* ctx = nullptr;
    Tracker() = default;
    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;
    ~Tracker() { VYN_release(ctx); }
};

inline const TrackRecord* records(const ResultList* r) {
    return static_cast<const TrackRecord*>(r->items);
}

inline cv::Point2f centre_of(const TrackRecord& r) {
    return {float(r.left + r.right) / 2.f, float(r.top + r.bottom) / 2.f};
}

}  // namespace track_test
