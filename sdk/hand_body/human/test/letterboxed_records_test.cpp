// The layouts of the letterboxed human families' records.
#include <gtest/gtest.h>

#include <cstddef>

#include "vynbase_fd.h"

namespace {

// Pins the size and chosen field offsets of the public result, parameter and option records at
// compile time, so a reordered, added or resized field breaks the build instead of shifting data
// for callers built against the old layout. The numbers assume eight-byte pointers.
static_assert(sizeof(HairSegResult) == 80 && offsetof(HairSegResult, homo) == 48 &&
                      offsetof(HairSegResult, depth) == 72,
              "hair result");
static_assert(sizeof(HairSegParams) == 12 && offsetof(HairSegParams, interleaved) == 8,
              "hair params");
// Five four-byte fields: the last starts at 16 and ends at 20, so arrays of boxes have no gaps.
static_assert(sizeof(HumanBox) == 20 && offsetof(HumanBox, bottom) == 16, "box");
static_assert(sizeof(HumanDetectResult) == 24 && offsetof(HumanDetectResult, mask) == 16,
              "detect result");
static_assert(sizeof(HumanDetectParams) == 16 &&
                      offsetof(HumanDetectParams, overlap_threshold) == 12,
              "detect params");
static_assert(sizeof(HumanFineSegResult) == 24 && offsetof(HumanFineSegResult, rows) == 16,
              "fine result");
static_assert(sizeof(HumanVideoSegOutput) == 24 && offsetof(HumanVideoSegOutput, mask) == 16,
              "video planes");
static_assert(sizeof(VideoSegPostParams) == 32 && offsetof(VideoSegPostParams, min_pixels) == 16 &&
                      offsetof(VideoSegPostParams, match_iou) == 28,
              "post params");
static_assert(sizeof(MutilSegResult) == 40 && offsetof(MutilSegResult, full_mask) == 32,
              "multi result");
static_assert(sizeof(SkeletonDeviceOption) == 32 &&
                      offsetof(SkeletonDeviceOption, network_copies) == 24,
              "skeleton option");
// The arrays take 1092 - 364 = 728 and 2184 - 1092 = 1092 bytes, and count fills the last eight.
static_assert(sizeof(SkeletonKeypoints) == 2560 && offsetof(SkeletonKeypoints, points) == 364 &&
                      offsetof(SkeletonKeypoints, points3d) == 1092 &&
                      offsetof(SkeletonKeypoints, scores) == 2184 &&
                      offsetof(SkeletonKeypoints, count) == 2552,
              "keypoints");
// The key points start at 24 and take 2560 bytes, so the next field follows at 2584 with no gap.
static_assert(sizeof(SkeletonRecord) == 2592 && offsetof(SkeletonRecord, keypoints) == 24 &&
                      offsetof(SkeletonRecord, reserved) == 2584,
              "skeleton record");
static_assert(sizeof(SkeletonDetectOptions) == 8 && sizeof(HumanBoxList) == 16, "small records");

// Gives the test runner something to report; the checks are over once the file compiles.
TEST(LetterboxedRecordsTest, LayoutsAreFixed) { SUCCEED(); }

}  // namespace
