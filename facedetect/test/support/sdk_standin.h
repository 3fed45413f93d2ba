#pragma once
// A scripted stand-in of the analysis library's entries that the face-detect
// code calls, for tests that need exact results: contexts are tokens, the
// detect and track entries hand out what the test queued, and every call is
// recorded.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "vynbase_fd.h"

namespace standin {

struct Script {
    // results, per call (the last one repeats when the queue runs dry)
    std::vector<FaceRecord> faces;               // VYN_detect
    std::vector<DetectRect> rects;               // VYN_detect_rect
    std::deque<std::vector<TrackRecord>> tracks;  // VYN_track_frame, one entry per frame
    std::deque<float> smiles;                    // VYN_predict_landmark_attribute
    float pose[3] = {0.f, 0.f, 0.f};             // roll, pitch, yaw of that result
    int32_t rc_class = 0;
    float rc_probs[8] = {};
    // the attribute families' values: eye scores 0.01 i, mouth scores 0.1 i,
    // minority, blurness, age, gender scores
    float minority = 0.f, blurness = 0.f, age = 0.f, gender[2] = {0.f, 0.f};
    std::vector<uint8_t> feature;  // VYN_extract's bytes
    float compare_score = 0.f;
    int fail_status = 0;  // non-zero: the detect, track and predict entries fail with it
    bool fail_makers = false;

    // what the code handed over
    std::vector<std::string> calls;
    DetectParams last_params{};
    TrackerDetectorOptions last_tracker_options{};
    TrackerOptions last_tracker_make{};
    DetectorContextOption last_detector_make{};
    ImageDesc last_image{};
    std::vector<uint8_t> last_gray;  // the gray plane of the last image made
    int live_contexts = 0;
    int live_images = 0;
    int log_level = -1;
};

Script& script();
void reset();
int count_calls(const std::string& name);

// A face record with points given for the tags of the 84-entry layout.
TrackRecord track(int64_t id, float score, int left, int top, int right, int bottom);
FaceRecord face(float score, int left, int top, int right, int bottom);

}  // namespace standin
