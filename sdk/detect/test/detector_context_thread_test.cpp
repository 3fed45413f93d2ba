// Detector contexts from several threads at once: eight threads with a
// context each and two threads sharing one (first with overlapping calls,
// then reading the results) detect the same two scenes over and over and
// must get the scenes' faces every time; the live count is exact
// afterwards.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/context.h"
#include "sdk/entry.h"
#include "sdk/image/landmark.h"
#include "support/model_kit.h"
#include "vynbase_fd.h"

namespace {

constexpr int kOwnThreads = 8;
constexpr int kIterations = 500;

struct Scene {
    cv::Mat mat;
    ::Image* image = nullptr;
    std::vector<cv::Point> centres;
};

Scene scene(const std::vector<cv::Point>& cells) {
    Scene s;
    s.mat = cv::Mat::zeros(128, 192, CV_8UC1);
    for (const cv::Point& c : cells) {
        const cv::Point centre(32 * c.x + 16, 32 * c.y + 16);
        cv::circle(s.mat, centre, 15, cv::Scalar::all(255), cv::FILLED);
        s.centres.push_back(centre);
    }
    ImageDesc d{};
    d.flags = VYN_IMAGE_GRAY;
    d.height = uint64_t(s.mat.rows);
    d.width = uint64_t(s.mat.cols);
    d.gray = s.mat.data;
    EXPECT_EQ(0, VYN_make_image(&d, &s.image));
    return s;
}

// Whether the result holds the scene's faces: count, score and landmark 40
// on each disc. Counts mismatches rather than asserting per value, so a
// thread reports once.
bool holds_scene(const ResultList* r, const Scene& s) {
    if (!r || r->count != s.centres.size()) return false;
    const auto* faces = static_cast<const FaceRecord*>(r->items);
    const uint32_t centre_tag = sdk::landmark81_tags[40];
    for (size_t k = 0; k < s.centres.size(); ++k) {
        const FaceRecord& f = faces[k];
        if (f.score != 0.75f || f.landmarks.count != 84) return false;
        bool found = false;
        for (uint64_t i = 0; i < f.landmarks.count; ++i) {
            if (f.landmarks.tags[i] != centre_tag) continue;
            found = std::fabs(f.landmarks.points[i].x - float(s.centres[k].x)) < 0.5f &&
                    std::fabs(f.landmarks.points[i].y - float(s.centres[k].y)) < 0.5f;
        }
        if (!found) return false;
    }
    return true;
}

TEST(DetectorContextThreadTest, OwnAndSharedContexts) {
    sdk::start_engine();
    const std::vector<uint8_t> pack =
            sdk_test::read_file(sdk_test::test_pack_dir() + "/contexts/det_flags1.mem");
    const Scene scenes[2] = {scene({{1, 1}, {4, 2}}), scene({{3, 0}})};
    const int live = sdk::live_contexts();

    std::vector<void*> own(kOwnThreads, nullptr);
    for (void*& ctx : own)
        ASSERT_EQ(0, VYN_make_detector_context_from_memory(pack.data(), nullptr, &ctx));
    void* shared = nullptr;
    ASSERT_EQ(0, VYN_make_detector_context_from_memory(pack.data(), nullptr, &shared));
    EXPECT_EQ(live + kOwnThreads + 1, sdk::live_contexts());

    std::atomic<int> wrong{0}, calls{0};
    // The sharing threads read the context's result under their own lock,
    // as the header asks; describe and the colour spaces run beside it.
    std::mutex shared_reads;
    auto run = [&](void* ctx, std::mutex* reads, int first) {
        for (int i = 0; i < kIterations; ++i) {
            const Scene& s = scenes[(i + first) % 2];
            const ResultList* r = nullptr;
            std::unique_lock<std::mutex> lock;
            if (reads) lock = std::unique_lock<std::mutex>(*reads);
            if (VYN_detect(ctx, s.image, nullptr, &r) != 0 || !holds_scene(r, s)) ++wrong;
            if (lock) lock.unlock();
            const char* text = nullptr;
            int spaces = 0;
            if (VYN_describe(ctx, &text) != 0 || !text || VYN_get_color_spaces(ctx, &spaces) != 0 ||
                spaces != 1)
                ++wrong;
            ++calls;
        }
    };
    // First the sharing threads' calls overlap freely (only the context's
    // mutex orders them; nobody reads the records), then they read.
    auto overlap = [&](int first) {
        for (int i = 0; i < kIterations / 5; ++i) {
            const ResultList* r = nullptr;
            if (VYN_detect(shared, scenes[(i + first) % 2].image, nullptr, &r) != 0 || !r) ++wrong;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kOwnThreads; ++t) threads.emplace_back(run, own[size_t(t)], nullptr, t);
    std::thread o1(overlap, 0), o2(overlap, 1);
    o1.join();
    o2.join();
    for (int t = 0; t < 2; ++t) threads.emplace_back(run, shared, &shared_reads, t);
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ((kOwnThreads + 2) * kIterations, calls.load());
    for (void* ctx : own) VYN_release(ctx);
    VYN_release(shared);
    EXPECT_EQ(live, sdk::live_contexts());
    for (const Scene& s : scenes) VYN_release(s.image);
}

// A rect detector context shared by three threads: first their calls
// overlap freely (only the context's mutex orders them; nobody reads the
// records), then each call read under the callers' lock gives the boxes of
// a call made alone.
TEST(DetectorContextThreadTest, SharedRectContext) {
    sdk::start_engine();
    const std::vector<uint8_t> pack =
            sdk_test::read_file(sdk_test::test_pack_dir() + "/contexts/rect.mem");
    const Scene scenes[2] = {scene({{1, 1}, {4, 2}}), scene({{3, 0}})};
    void* ctx = nullptr;
    ASSERT_EQ(0, VYN_make_detector_rect_context_from_memory(pack.data(), nullptr, &ctx));
    std::vector<std::vector<DetectRect>> alone;
    for (const Scene& s : scenes) {
        const ResultList* r = nullptr;
        ASSERT_EQ(0, VYN_detect_rect(ctx, s.image, nullptr, &r));
        ASSERT_EQ(s.centres.size(), r->count);
        const auto* rects = static_cast<const DetectRect*>(r->items);
        alone.emplace_back(rects, rects + r->count);
    }
    std::atomic<int> wrong{0};
    std::mutex reads;
    auto overlap = [&](int first) {
        for (int i = 0; i < kIterations / 2; ++i) {
            const ResultList* r = nullptr;
            if (VYN_detect_rect(ctx, scenes[(i + first) % 2].image, nullptr, &r) != 0 || !r)
                ++wrong;
        }
    };
    auto read = [&](int first) {
        for (int i = 0; i < kIterations / 2; ++i) {
            const size_t k = size_t((i + first) % 2);
            std::lock_guard<std::mutex> lock(reads);
            const ResultList* r = nullptr;
            if (VYN_detect_rect(ctx, scenes[k].image, nullptr, &r) != 0 ||
                r->count != alone[k].size() ||
                std::memcmp(r->items, alone[k].data(), alone[k].size() * sizeof(DetectRect)) != 0)
                ++wrong;
        }
    };
    for (const auto& body : {std::function<void(int)>(overlap), std::function<void(int)>(read)}) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) threads.emplace_back(body, t);
        for (std::thread& t : threads) t.join();
    }
    EXPECT_EQ(0, wrong.load());
    VYN_release(ctx);
    for (const Scene& s : scenes) VYN_release(s.image);
}

}  // namespace
