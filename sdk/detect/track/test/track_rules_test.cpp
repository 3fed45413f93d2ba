// The tracker's comparisons at their bounds: the same-face test at its 0.3
// axis bounds and its 1.0 sum bound, and the smallest face of the grid's
// full pass. Every case is worked out by hand beside it.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "sdk/track/detector_worker.h"
#include "sdk/track/tracking.h"
#include "support/fakes.h"

namespace {

using sdk::TrackedBox;

// Against (0, 0, 100, 100) unless the row gives another box: each ratio is
// the overlap over the larger span, so the overlaps below are the ratios in
// hundredths.
TEST(SameFaceBounds, Table) {
    struct Case {
        const char* name;
        TrackedBox b;
        bool same;
        TrackedBox t = {0, 0, 100, 100};
    } cases[] = {
            {"0.3 and 0.7: both bounds met exactly", {70, 30, 170, 130}, true},
            {"0.7 and 0.3", {30, 70, 130, 170}, true},
            {"0.29 and 0.71: the sum is 1, an axis is short", {71, 29, 171, 129}, false},
            {"0.71 and 0.29", {29, 71, 129, 171}, false},
            {"0.31 and 0.69: sum 1 again", {69, 31, 169, 131}, true},
            {"0.3 and 0.69: sum 0.99", {70, 31, 170, 131}, false},
            {"0.3 and 1", {70, 0, 170, 100}, true},
            {"1 and 0.29: the axis alone decides", {0, 71, 100, 171}, false},
            // 30 over the larger 100, not the smaller 50: 0.3 + 0.6
            {"over the larger span", {70, 40, 120, 140}, false},
            // the sum one float step below 1: 1/2 across, and 2^22 of 2^23 + 1
            // rows, which is 0.5 - 2^-24 in single precision
            {"the sum one float step below 1", {1, 4194305, 3, 12582914}, false,
             {0, 0, 2, 8388609}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.same, sdk::is_same_face(c.t, c.b)) << c.name;
        EXPECT_EQ(c.same, sdk::is_same_face(c.b, c.t)) << c.name << ", swapped";
    }
}

// The full pass after the cells: the larger of the caller's minimum face
// and the smaller of the two steps (integer divisions of the region).
TEST(DetectionGridFullPass, SmallestFace) {
    struct Case {
        const char* name;
        uint64_t rows, cols, height, width, min_face, want;
    } cases[] = {
            {"steps 160 and 160, minimum 0", 2, 3, 480, 640, 0, 160},
            {"the minimum above the step stays", 2, 3, 480, 640, 200, 200},
            {"the minimum at the step", 2, 3, 480, 640, 160, 160},
            {"the row step is the smaller: 480 / 4", 3, 1, 480, 640, 0, 120},
            {"steps truncate: 479 / 2 and 643 / 4", 1, 3, 479, 643, 0, 160},
    };
    for (const Case& c : cases) {
        sdk::DetectionGrid grid(c.rows, c.cols);
        grid.set_min_face_size(c.min_face);
        grid.set_image_size(c.height, c.width);
        auto state = std::make_shared<track_test::FakeDetection::State>();
        track_test::FakeDetection det(state);
        for (uint64_t k = 0; k < c.rows * c.cols; ++k) {
            grid.configure(det);
            EXPECT_EQ(c.min_face, state->min_face) << c.name << " cell " << k;
        }
        grid.configure(det);
        EXPECT_EQ(c.want, state->min_face) << c.name;
        EXPECT_EQ(0, state->roi[2]) << c.name << ": the full pass has the whole frame";
    }
}

}  // namespace
