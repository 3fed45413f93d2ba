// The detection grid's cell sequences, the tracking steps over injected
// model runs, and the duplicate rule.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "sdk/track/tracking.h"
#include "support/fakes.h"

namespace {

using namespace track_test;
using sdk::TrackedBox;
using sdk::TrackedFace;
using State = FakeDetection::State;

// What the grid asked of the detector for one run. The region is left, top, right, bottom, in
// pixels.
struct Settings {
    std::array<int32_t, 4> roi;
    uint64_t min_face;
    bool operator==(const Settings& o) const { return roi == o.roi && min_face == o.min_face; }
};
// Lets gtest print the settings in a failed comparison. It stands in the namespace of Settings so
// that argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& os, const Settings& s) {
    return os << "(" << s.roi[0] << "," << s.roi[1] << ")-(" << s.roi[2] << "," << s.roi[3]
              << ") min " << s.min_face;
}

// Collects the settings of n successive detections over one h x w frame. The fake writes what it
// is given into the shared state, and the next configure overwrites that, so each result is copied
// out at once. The place in the sequence belongs to the grid, not to the fake detector.
std::vector<Settings> runs(sdk::DetectionGrid& grid, uint64_t h, uint64_t w, int n) {
    auto state = std::make_shared<State>();
    FakeDetection det(state);
    std::vector<Settings> out;
    grid.set_image_size(h, w);
    for (int k = 0; k < n; ++k) {
        grid.configure(det);
        out.push_back({{state->roi[0], state->roi[1], state->roi[2], state->roi[3]}, state->min_face});
    }
    return out;
}

TEST(DetectionGrid, TwoByThreeOnVga) {
    sdk::DetectionGrid grid(2, 3);
    grid.set_min_face_size(40);
    // Cells overlap by half: 640 / (3 + 1) and 480 / (2 + 1) both give steps of 160, and a cell
    // spans two steps each way, so 320 x 320. Cells go left to right, then down. After the six
    // comes a pass with the region as set (here none, all zeros) that looks only for faces of at
    // least one step, 160. The eighth run starts over at the first cell.
    const std::vector<Settings> want = {
            {{0, 0, 320, 320}, 40},     {{160, 0, 480, 320}, 40},   {{320, 0, 640, 320}, 40},
            {{0, 160, 320, 480}, 40},   {{160, 160, 480, 480}, 40}, {{320, 160, 640, 480}, 40},
            {{0, 0, 0, 0}, 160},        {{0, 0, 320, 320}, 40}};
    EXPECT_EQ(want, runs(grid, 480, 640, 8));
}

TEST(DetectionGrid, OneByTwoInARegion) {
    sdk::DetectionGrid grid(1, 2);
    grid.set_roi(100, 50, 300, 250);
    // The region is 200 x 200: 200 / 3 gives steps of 66 across and 200 / 2 gives 100 down, so
    // cells are 132 x 200. The second starts at 100 + 66 and ends at 298, the division's remainder
    // leaving two columns to the full pass. That pass takes the smaller step, 66, as its minimum
    // face.
    const std::vector<Settings> want = {
            {{100, 50, 232, 250}, 0}, {{166, 50, 298, 250}, 0}, {{100, 50, 300, 250}, 66}};
    EXPECT_EQ(want, runs(grid, 480, 640, 3));
}

TEST(DetectionGrid, OneCellKeepsTheRegion) {
    sdk::DetectionGrid grid(1, 1);
    grid.set_roi(10, 20, 30, 40);
    grid.set_min_face_size(7);
    // A single cell would equal the full pass, so there is no sequence: every run gets the region
    // and the minimum face size unchanged.
    EXPECT_EQ(std::vector<Settings>(3, {{10, 20, 30, 40}, 7}), runs(grid, 480, 640, 3));
}

TEST(DetectionGrid, ARegionPastTheFrameIsClippedForTheCells) {
    sdk::DetectionGrid grid(1, 1 + 1);
    grid.set_roi(-100, -100, 1000, 1000);
    const std::vector<Settings> got = runs(grid, 480, 640, 3);
    // cells over 640 x 480: steps 213 and 240; the full pass keeps the region
    EXPECT_EQ((Settings{{0, 0, 426, 480}, 0}), got[0]);
    // 640 / 3 rounds down, so the last cell ends at 639, one column short of the frame.
    EXPECT_EQ((Settings{{213, 0, 639, 480}, 0}), got[1]);
    EXPECT_EQ((Settings{{-100, -100, 1000, 1000}, 213}), got[2]);
}

TEST(DetectionGrid, RefusesEmptyAndTooFineGrids) {
    EXPECT_EQ(10, status_of([] { sdk::DetectionGrid(0, 1); }));
    EXPECT_EQ(10, status_of([] { sdk::DetectionGrid(1, 0); }));
    EXPECT_EQ(10, status_of([] { sdk::DetectionGrid(1, sdk::kMaxGridCells + 1); }));
    sdk::DetectionGrid grid(500, 2);
    // The constructor accepts 500 rows since it knows no image size yet; only with the frame does
    // 480 / 501 round down to 0.
    EXPECT_EQ(10, status_of([&] { runs(grid, 480, 640, 1); }));  // step_y 0
}

TEST(GridDetectorDriver, SettingsGoToTheSharedGrid) {
    auto grid = std::make_shared<sdk::DetectionGrid>(2, 3);
    auto a = std::make_shared<State>(), b = std::make_shared<State>();
    sdk::GridDetectorDriver da(std::make_unique<FakeDetection>(a), grid);
    sdk::GridDetectorDriver db(std::make_unique<FakeDetection>(b), grid);
    da.set_min_face_size(40);
    std::vector<uint8_t> px(480 * 640);
    auto frame = sdk_test::image_over(px.data(), 480, 640);
    da.detect(*frame);
    // The order of the two calls matters: a took the cell at left 0, so b gets the one at 160. The
    // minimum size set through a reaches b as well, because it is kept in the grid.
    db.detect(*frame);  // takes the next cell of the one sequence
    EXPECT_EQ(0, a->roi[0]);
    EXPECT_EQ(160, b->roi[0]);
    EXPECT_EQ(40u, b->min_face);
}

TrackedFace face(uint64_t id, const TrackedBox& b, float score = 0.5f) {
    TrackedFace f;
    f.id = id;
    f.score = score;
    f.box = b;
    f.landmarks = box_map(b);
    return f;
}

TEST(DropDuplicates, OlderTracksStay) {
    // Faces 1 and 2 share 90 of 110 columns (overlap 0.82), 3 and 4 share 95 of 105 (0.90), and 5
    // stands alone. Of each pair the earlier entry, which also has the lower id, is kept.
    std::vector<TrackedFace> t = {face(1, {0, 0, 100, 100}), face(2, {10, 0, 110, 100}),
                                  face(3, {300, 0, 400, 100}), face(4, {305, 0, 405, 100}),
                                  face(5, {600, 0, 700, 100})};
    sdk::drop_duplicate_tracks(t);
    ASSERT_EQ(3u, t.size());
    EXPECT_EQ(1u, t[0].id);
    EXPECT_EQ(3u, t[1].id);
    EXPECT_EQ(5u, t[2].id);
}

// A model that moves every face 2 pixels right and scores it by its left.
std::unique_ptr<sdk::TrackingStep> shifting_step(int* calls) {
    // Counts runs, not faces, and returns one result per input in the same order. The counter is
    // held by pointer, so it must outlive the step.
    auto run = [calls](const std::vector<sdk::LandmarkInput>& in) {
        ++*calls;
        std::vector<sdk::ScoredLandmarkMap> out;
        for (const auto& i : in) {
            TrackedBox b = corner_box()(i.map);
            b.left += 2;
            b.right += 2;
            out.push_back({float(b.left) / 1000.f, box_map(b)});
        }
        return out;
    };
    return sdk::make_scored_landmark_tracking_step(nullptr, run, corner_box());
}

TEST(TrackingStep, MovesTracksAndNumbersCandidates) {
    int calls = 0;
    auto step = shifting_step(&calls);
    std::vector<TrackedFace> tracks = {face(4, {0, 0, 100, 100}), face(9, {300, 0, 400, 100})};
    // Set beforehand so that the check below shows a successful run clearing it.
    tracks[0].one_miss = true;
    std::vector<sdk::ScoredLandmarkMap> cands = {{0.7f, box_map({5, 0, 105, 100})},   // on track 4
                                                 {0.8f, box_map({600, 0, 700, 100})},
                                                 {0.9f, box_map({610, 0, 710, 100})}};  // same face
    // Every face moves by 2, then duplicates go: the first candidate lands at 7 against track 4 at
    // 2, and the third at 612 against the second at 602.
    std::vector<TrackedFace> out = step->run(20, nullptr, cands, tracks);
    EXPECT_EQ(1, calls);  // all faces in one run
    ASSERT_EQ(3u, out.size());
    EXPECT_EQ(4u, out[0].id);
    EXPECT_FALSE(out[0].one_miss);
    EXPECT_EQ(2, out[0].box.left);
    // The model's score, 2 / 1000, replaces the track's 0.5.
    EXPECT_FLOAT_EQ(0.002f, out[0].score);
    EXPECT_EQ(9u, out[1].id);
    // The dropped first candidate still uses up its number: index 1 gives 20 + 1, not 20.
    EXPECT_EQ(21u, out[2].id);  // next_id + its index among the candidates
    EXPECT_TRUE(out[2].one_miss);
    EXPECT_EQ(602, out[2].box.left);
}

// Every field a tracker hands on, landmarks through their box.
void expect_same_faces(const std::vector<TrackedFace>& want, const std::vector<TrackedFace>& got) {
    // The sizes must match before the loop indexes both lists. Being in a helper, the assertion
    // leaves only this function, not the calling test.
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const TrackedFace& a = want[i];
        const TrackedFace& b = got[i];
        EXPECT_EQ(a.id, b.id) << i;
        EXPECT_EQ(a.score, b.score) << i;
        EXPECT_TRUE(std::memcmp(&a.box, &b.box, sizeof a.box) == 0) << i;
        const TrackedBox la = corner_box()(a.landmarks), lb = corner_box()(b.landmarks);
        EXPECT_TRUE(std::memcmp(&la, &lb, sizeof la) == 0) << i;
        EXPECT_EQ(a.one_miss, b.one_miss) << i;
        EXPECT_EQ(a.miss_count, b.miss_count) << i;
        // Only the length of the history is compared, not its boxes.
        EXPECT_EQ(a.box_history.size(), b.box_history.size()) << i;
        EXPECT_EQ(a.has_pose, b.has_pose) << i;
        EXPECT_EQ(a.pose, b.pose) << i;
        EXPECT_EQ(a.attributes, b.attributes) << i;
    }
}

TEST(TrackingStep, AListInUseGivesWhatAFreshOneGives) {
    int calls = 0;
    auto step = shifting_step(&calls);
    std::vector<TrackedFace> tracks = {face(4, {0, 0, 100, 100}), face(9, {300, 0, 400, 100})};
    tracks[1].box_history = {{1, 2, 3, 4}};
    const std::vector<sdk::ScoredLandmarkMap> cands = {{0.8f, box_map({600, 0, 700, 100})}};
    // stale faces: more of them, each field set
    std::vector<TrackedFace> used(5, face(77, {5, 5, 50, 50}));
    // Values unlike those of a fresh face, so that any field the step fails to overwrite shows up
    // in the comparison.
    for (TrackedFace& f : used) {
        f.one_miss = false;
        f.miss_count = 2;
        f.box_history = {{9, 9, 9, 9}, {8, 8, 8, 8}};
        f.has_pose = true;
        f.pose = {1.f, 2.f, 3.f};
        f.attributes.fill(0xab);
    }
    const std::vector<TrackedFace> fresh = step->run(20, nullptr, cands, tracks);
    // This overload writes into the given list, which has to shrink from five faces to the run's
    // own.
    step->run(20, nullptr, cands, tracks, used);
    expect_same_faces(fresh, used);
    // and again with the list the last run left
    step->run(20, nullptr, {}, tracks, used);
    expect_same_faces(step->run(20, nullptr, {}, tracks), used);
}

TEST(TrackingStep, NoFacesRunNothing) {
    int calls = 0;
    // With neither tracks nor candidates the model must not be called, not even with an empty
    // batch.
    EXPECT_TRUE(shifting_step(&calls)->run(0, nullptr, {}, {}).empty());
    EXPECT_EQ(0, calls);
}

TEST(TrackingStep, ExtendFillsTheAttributePart) {
    sdk::ExtendStage stage;
    stage.driver = nullptr;
    stage.run = [](const std::vector<sdk::LandmarkInput>& in) {
        std::vector<sdk::ExtendedFace> out(in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            out[i].score = 0.75f;
            out[i].map = in[i].map;
            out[i].attributes.head_mask = VYN_HEAD_EYE_CLOSED;  // no pose head
            const float eyes[2] = {0.25f, 0.5f};
            std::memcpy(out[i].attributes.values.data(), eyes, sizeof eyes);
            // Written although the mask lacks the pose head: a step that copied values without
            // consulting the mask would let the 9s through to the checks below.
            const float pose[3] = {9.f, 9.f, 9.f};
            std::memcpy(out[i].attributes.values.data() + 8, pose, sizeof pose);
        }
        return out;
    };
    auto step = sdk::make_extend_landmark_tracking_step(stage, corner_box());
    std::vector<TrackedFace> out = step->run(0, nullptr, {{0.9f, box_map({0, 0, 50, 50})}}, {});
    ASSERT_EQ(1u, out.size());
    FaceAttributeTail tail{};
    // The attributes are raw bytes, so they are copied into the struct to read its fields. The
    // summary is a pointer among them, followed here while the step is alive and before it runs
    // again.
    std::memcpy(&tail, out[0].attributes.data(), sizeof out[0].attributes);
    ASSERT_NE(nullptr, tail.summary);
    EXPECT_EQ(uint32_t(VYN_HEAD_EYE_CLOSED), tail.head_mask);
    EXPECT_FLOAT_EQ(0.5f, tail.eye_closed[1]);
    EXPECT_FLOAT_EQ(0.5f, tail.summary->eye_closed[1]);
    EXPECT_EQ(0.f, tail.pose[1]);  // without the pose head
    EXPECT_EQ(0.f, tail.summary->pose[1]);
    // The model's score takes the place of the candidate's 0.9.
    EXPECT_FLOAT_EQ(0.75f, out[0].score);
}

}  // namespace
