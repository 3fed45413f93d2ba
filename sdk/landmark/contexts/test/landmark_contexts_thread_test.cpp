// The landmark contexts from several threads: face-detail parts run at once
// on one context (the contour on network copies of the default CPU device)
// and give the same points every time, calls for one part serialise, and
// contexts made at once without an option each get their own default
// device; the live count is exact afterwards.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "sdk/context.h"
#include "sdk/entry.h"
#include "sdk/image/landmark.h"
#include "landmark_scene.h"
#include "support/model_kit.h"

namespace {

// Starts the engine once for the whole run, then drives the C interface from many threads. The
// first test records each part's points on one thread, repeats the calls concurrently and compares
// the results with that record. The second makes, uses and releases a context inside each thread.
// Worker threads only bump atomic counters, which the main thread checks after joining them. Both
// tests end by comparing the live context count with its starting value, so everything they made
// must be released first.
struct EngineStart : ::testing::Environment {
    void SetUp() override {
        sdk::start_engine();
        cv::setNumThreads(1);
    }
};
// The initialiser registers the environment during static initialisation, before the tests run.
// GoogleTest takes ownership of the pointer, so nothing here deletes it.
const auto* const kEngineStart = ::testing::AddGlobalTestEnvironment(new EngineStart);

using landmark_test::memory_pack;
using landmark_test::Scene;

// The fixed 2 matches the two boxes Scene builds. A null result gives an empty vector, which the
// caller's size check turns into a test failure.
std::vector<LandmarkRecord> landmarks_of(void* ctx, const Scene& s) {
    const void* out = nullptr;
    EXPECT_EQ(0, VYN_predict_landmark(ctx, s.images, s.boxes.data(), 2, &out));
    if (!out) return {};
    const auto* r = static_cast<const LandmarkRecord*>(out);
    return {r, r + 2};
}

// Per face: the count and the points of one densify.
using Points = std::vector<std::vector<LandmarkPoint>>;
// Copies the points out, because a later densify of the same part on that context may replace the
// list.
Points points_of(const ResultList* list) {
    Points out;
    const auto* d = static_cast<const FaceDetailResult*>(list->items);
    for (uint64_t k = 0; k < list->count; ++k) out.emplace_back(d[k].points, d[k].points + d[k].count);
    return out;
}

// Compares floats exactly, with no tolerance, so a NaN counts as a difference even against itself.
bool same(const Points& a, const Points& b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k) {
        if (a[k].size() != b[k].size()) return false;
        for (size_t i = 0; i < a[k].size(); ++i)
            if (a[k][i].x != b[k][i].x || a[k][i].y != b[k][i].y) return false;
    }
    return true;
}

TEST(LandmarkContextThreadTest, FaceDetailPartsRunAtOnce) {
    const int live = sdk::live_contexts();
    Scene s;
    void* lmk = nullptr;
    const std::vector<uint8_t> lmk_pack = memory_pack("lmk2_flags1");
    ASSERT_EQ(0, VYN_make_landmark_context_from_memory(lmk_pack.data(), nullptr, &lmk));
    const std::vector<LandmarkRecord> faces = landmarks_of(lmk, s);
    ASSERT_EQ(2u, faces.size());

    // four contour copies on the default CPU device
    ContextOption o{};
    o.device.dev_id = VYN_DEFAULT_CPU_DEVICE;
    o.option_flag = true;
    o.option_count = 4;
    const std::vector<uint8_t> pack = memory_pack("face_detail");
    void* ctx = nullptr;
    ASSERT_EQ(0, VYN_make_face_detail_lmk_context_from_memory(pack.data(), &o, &ctx));
    // 256 is the contour, the one part that can use the network copies requested above.
    const uint32_t types[] = {1, 8, 256};
    Points expected[3];
    for (size_t t = 0; t < 3; ++t) {
        const ResultList* list = nullptr;
        ASSERT_EQ(0, VYN_densify(ctx, types[t], s.image, faces.data(), 2, &list));
        expected[t] = points_of(list);
        ASSERT_EQ(2u, expected[t].size());
    }

    // one thread per part: each reads its part's results, which no other
    // call replaces; two more threads per part on a second context, whose
    // calls for one part must serialise
    void* shared = nullptr;
    ASSERT_EQ(0, VYN_make_face_detail_lmk_context_from_memory(pack.data(), &o, &shared));
    constexpr int kRounds = 20;
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 3; ++t) {
        // t is captured by value because the loop changes it while the thread runs. The rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const ResultList* list = nullptr;
                if (VYN_densify(ctx, types[t], s.image, faces.data(), 2, &list) != 0)
                    ++failed;
                else if (!same(expected[t], points_of(list)))
                    ++wrong;
            }
        });
        // With three parts this makes 3 x (1 + 2) = 9 threads.
        for (int k = 0; k < 2; ++k)
            threads.emplace_back([&, t] {
                // Only the status is checked here: the other thread on this part may replace the
                // list while it is being read.
                for (int i = 0; i < kRounds; ++i) {
                    const ResultList* list = nullptr;
                    if (VYN_densify(shared, types[t], s.image, faces.data(), 2, &list) != 0)
                        ++failed;
                }
            });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, failed.load());
    EXPECT_EQ(0, wrong.load());
    // With all threads joined nothing replaces the list any more, so the shared context's points
    // can be compared too.
    for (size_t t = 0; t < 3; ++t) {
        const ResultList* list = nullptr;
        ASSERT_EQ(0, VYN_densify(shared, types[t], s.image, faces.data(), 2, &list));
        EXPECT_TRUE(same(expected[t], points_of(list))) << types[t];
    }
    VYN_release(shared);
    VYN_release(ctx);
    VYN_release(lmk);
    EXPECT_EQ(live, sdk::live_contexts());
}

TEST(LandmarkContextThreadTest, ContextsMadeAtOnceWithDefaultDevices) {
    const int live = sdk::live_contexts();
    Scene s;
    const std::vector<uint8_t> pack = memory_pack("lmk2_flags1");
    constexpr int kThreads = 4;
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            void* ctx = nullptr;
            if (VYN_make_landmark_context_from_memory(pack.data(), nullptr, &ctx) != 0) {
                ++failed;
                return;
            }
            for (int i = 0; i < 10; ++i) {
                const void* out = nullptr;
                if (VYN_predict_landmark(ctx, s.images, s.boxes.data(), 2, &out) != 0) {
                    ++failed;
                    continue;
                }
                const auto* r = static_cast<const LandmarkRecord*>(out);
                for (size_t k = 0; k < 2; ++k) {
                    bool found = false;
                    // Looks for one tag whose x must lie within half a pixel of the disc's centre
                    // column: 32 x 2 + 16 = 80 for the first face, 32 x 7 + 16 = 240 for the
                    // second. A missing tag leaves found false and counts as wrong.
                    for (uint64_t j = 0; j < r[k].count; ++j)
                        if (r[k].tags[j] == sdk::landmark81_tags[40]) {
                            found = std::fabs(r[k].points[j].x - float(s.centres[k].x)) < 0.5f &&
                                    r[k].score == 0.75f;
                        }
                    if (!found) ++wrong;
                }
            }
            VYN_release(ctx);
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, failed.load());
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(live, sdk::live_contexts());
}

}  // namespace
