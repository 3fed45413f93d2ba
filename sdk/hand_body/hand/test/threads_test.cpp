// Hand contexts from several threads at once: eight threads with contexts
// of their own get what one context gets alone, and one detector context
// whose region is set from a second thread while it detects gets the same
// box with either setting.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "sdk/hand/hand_common.h"
#include "sdk/hand/hand_detector.h"
#include "support/hand_test_util.h"

namespace {

using namespace hand_test;
using Box = std::vector<int32_t>;

constexpr int kThreads = 8;
constexpr int kIterations = 12;

// Flattens each box into five integers, in list order, so two results compare equal only with the
// same boxes in the same order. The copy stays usable after the list's context is released.
Box boxes_of(const ResultList* list) {
    Box out;
    const auto* r = static_cast<const HandDetectRect*>(list->items);
    for (uint64_t i = 0; i < list->count; ++i)
        out.insert(out.end(), {r[i].left, r[i].top, r[i].right, r[i].bottom, r[i].label});
    return out;
}

// count is the number of records, one per hand passed in; each record brings its own number of
// points.
std::vector<float> points_of(const void* out, uint64_t count) {
    std::vector<float> v;
    const auto* r = static_cast<const HandKeypointRecord*>(out);
    for (uint64_t i = 0; i < count; ++i)
        for (uint64_t k = 0; k < r[i].count; ++k) v.insert(v.end(), {r[i].points[k].x, r[i].points[k].y});
    return v;
}

TEST(HandThreadsTest, DistinctContextsOnEightThreadsEqualAlone) {
    Picture photo;
    fill(photo, 720, 1280, VYN_IMAGE_GRAY, 0);
    square(photo, 320, 640, 80, 255);
    square(photo, 80, 960, 80, 255);
    photo.make();
    Picture colour;
    fill(colour, 64, 96, VYN_IMAGE_BGR, 0);
    noise(colour, 2);
    colour.make();
    DetectParams params{};
    // 256 is a fifth of the 1280-pixel width. At that scale the 80-pixel squares measure 16, one
    // grid stride, with corners at (64, 128) and (16, 192), again multiples of 16.
    params.min_face_size = 256;
    params.orientation = 1;
    const DetectRect hands[] = {{0, 0, 10, 10, 50, 40, 0.f}, {0, 0, 70, 10, 100, 40, 0.f}};
    DetectRect classed[2] = {hands[0], hands[1]};
    const int32_t classes[] = {2, 1};
    // The class travels as the integer's bits inside the float field. A plain assignment would
    // convert 2 to 2.0f, which has other bits.
    for (int i = 0; i < 2; ++i) std::memcpy(&classed[i].angle, &classes[i], 4);

    Box alone_boxes;
    std::vector<float> alone_points;
    {
        // This scope releases both contexts before the threads start, leaving only the copied
        // results as the reference.
        Context d, k;
        make(d, Kind::kDetector, "hand_grid");
        make(k, Kind::kKeypointGesture, "hand_skele");
        const ResultList* list = nullptr;
        ASSERT_EQ(0, VYN_HAND_detect(d.ctx, photo.image, &params, &list));
        alone_boxes = boxes_of(list);
        const void* out = nullptr;
        ASSERT_EQ(0, VYN_HANDGesture_predict_keypoint(k.ctx, colour.image, classed, 2, &out));
        alone_points = points_of(out, 2);
    }
    // Two boxes of five values, and below two hands of 21 points with x and y. These sizes keep
    // the threads from being compared with empty results.
    ASSERT_EQ(10u, alone_boxes.size());
    ASSERT_EQ(84u, alone_points.size());

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            // Only the contexts belong to the thread; the images, params and reference vectors are
            // shared and not changed here while the threads run.
            Context d, k;
            make(d, Kind::kDetector, "hand_grid");
            make(k, Kind::kKeypointGesture, "hand_skele");
            // A failed maker counts as one mismatch and ends the thread, so the failure shows in
            // the final check after the joins.
            if (d.status || k.status) {
                ++mismatches;
                return;
            }
            for (int i = 0; i < kIterations; ++i) {
                const ResultList* list = nullptr;
                // A nonzero status short-circuits the test, so list is read only after a
                // successful call.
                if (VYN_HAND_detect(d.ctx, photo.image, &params, &list) || boxes_of(list) != alone_boxes)
                    ++mismatches;
                const void* out = nullptr;
                if (VYN_HANDGesture_predict_keypoint(k.ctx, colour.image, classed, 2, &out) ||
                    points_of(out, 2) != alone_points)
                    ++mismatches;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, mismatches.load());
}

TEST(HandThreadsTest, RegionSetWhileDetectingGivesEitherSettingsBox) {
    Context d;
    make(d, Kind::kDetector, "hand_grid");
    ASSERT_EQ(0, d.status);
    Picture photo;
    fill(photo, 720, 1280, VYN_IMAGE_GRAY, 0);
    square(photo, 320, 640, 16, 255);
    photo.make();
    // long side 0: no resize; the square is one cell of the whole image
    // and of the region (576, 304, 800, 464)
    DetectParams params{};
    const ResultList* list = nullptr;
    ASSERT_EQ(0, VYN_HAND_detect(d.ctx, photo.image, &params, &list));
    // The 16-pixel square at row 320, column 640 ends at 336 and 656; the last value is the label.
    const Box expected = {640, 320, 656, 336, 0};
    ASSERT_EQ(expected, boxes_of(list));
    sdk::HandDetectorDriver* driver = sdk::hand_detector_driver_of(d.ctx);
    ASSERT_NE(nullptr, driver);

    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0};
    std::thread setter([&] {
        // Runs until the detector thread is done, so the number of switches varies from run to
        // run.
        for (int i = 0; !done.load(); ++i) {
            // Inside the region the square starts at 640 - 576 = 64 and 320 - 304 = 16, still
            // multiples of 16, which is why both settings can give the same box.
            if (i % 2)
                driver->set_roi(576, 304, 800, 464);
            else
                driver->set_roi(0, 0, 0, 0);
            driver->set_orientation(0);
            driver->set_long_side(0);
        }
    });
    std::thread detector([&] {
        for (int i = 0; i < 2 * kIterations; ++i) {
            const ResultList* r = nullptr;
            // Null params here, so the call brings no settings of its own while the setter changes
            // the driver's.
            if (VYN_HAND_detect(d.ctx, photo.image, nullptr, &r) || boxes_of(r) != expected)
                ++mismatches;
        }
        // Ends the setter's loop; without it the setter's join would never return.
        done = true;
    });
    detector.join();
    setter.join();
    EXPECT_EQ(0, mismatches.load());
}

}  // namespace
