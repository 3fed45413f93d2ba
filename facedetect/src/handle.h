#pragma once
// The detector handle: the analysis contexts its combined pack made, the
// configuration and the per-frame and per-face state.
#include <array>
#include <cstdint>
#include <vector>

#include "VynFaceDetect.h"
#include "vynbase_fd.h"
#include "pack_reader.h"

namespace faced {

struct Rect4 {
    int32_t left, top, right, bottom;
};
using Landmarks81 = std::array<VYN_POINT, 81>;

// The analysis library's feature bytes as its feature context hands them.
struct FeatureBytes {
    const uint8_t* data;
    uint64_t length;
};

extern const uint32_t kLandmarkTags[84];

}  // namespace faced

struct _VYN_FD_API {
    void* fast_tracker_handle = nullptr;
    void* robust_tracker = nullptr;
    void* tracker = nullptr;
    void* normal_detector_handle = nullptr;
    void* rect_detector = nullptr;
    void* pose = nullptr;
    void* age_gender = nullptr;
    void* race = nullptr;
    void* blurness = nullptr;
    void* eye_status = nullptr;
    void* feature = nullptr;
    void* minority = nullptr;
    void* mouth_status = nullptr;
    void* happy_status_handle = nullptr;

    DetectParams detect_params{};
    std::vector<FaceRecord> detected;
    DetectParams rect_params{};
    std::vector<DetectRect> rects;
    TrackerDetectorOptions tracker_options{};
    std::vector<TrackRecord> tracked;
    const faced::FeatureBytes* last_feature = nullptr;
    std::vector<TrackRecord> previous;
    VYN_FD_DETECT_CONFIG config{};
    std::vector<faced::Landmarks81> smoothed_landmarks;
    std::vector<faced::Rect4> smoothed_rects5;
    std::vector<faced::Rect4> smoothed_rects;
    std::vector<std::array<uint8_t, 16>> face_flags;
    int32_t stored_face_count = 0;
    int32_t stored_rect5_count = 0;
    int32_t subsampling = 1;
    int32_t max_face_count = 0;
    int32_t reference_width = 640, reference_height = 480;
    int64_t last_min_face = 0;
    uint32_t score_smoothing = 0, pose_rect = 0;
    float smile_threshold = 0.f;
    std::vector<float> smile_countdown, smile_sum;
    uint32_t wakeup_ceiling = 300, wakeup_default = 30;
    int32_t rect_hold = 3;
    uint64_t frames_without_wakeup = 0;
    uint64_t m_track_delay_frame = 0;
    int32_t woken = 0;
    uint64_t attribute_interval = 1;
    uint64_t frame_counter = 0;
    std::vector<VYN_FACE_INFO> stored_infos;
};

namespace faced {

// Statuses as the entries return them.
int create_handle(const void* pack, uint32_t pack_size, int32_t max_face_count,
                  _VYN_FD_API** out);
int release_handle(_VYN_FD_API** handle);

VYN_FD_DETECT_CONFIG default_config();

// Part of the detection and result code.
int get_detect_config(const _VYN_FD_API* h, VYN_FD_DETECT_CONFIG* out);
int set_detect_config(_VYN_FD_API* h, const VYN_FD_DETECT_CONFIG* config);
int detect(_VYN_FD_API* h, VYN_FD_IMAGE* image, int32_t* face_count);
int reset_track(_VYN_FD_API* h);
int track_wake_up(_VYN_FD_API* h);
int face_info_fill(const _VYN_FD_API& h, int32_t i, VYN_FACE_INFO& r);
// Positions first..last-1 of the layout (kLandmarkTags) from the record's
// first point of each tag; positions whose tag is missing keep their value.
void remap_landmarks(const LandmarkRecord& record, VYN_POINT* points, int first = 0,
                     int last = 81);
int face_rect_nms(int n, const VYN_POINT* top_left, const VYN_POINT* bottom_right,
                  const float* scores, float threshold, std::vector<bool>* suppressed = nullptr);
int orientation_code(uint32_t rotation);
void smoothing_weights(float d, float w, float* stored, float* fresh);

int get_face_info(_VYN_FD_API* h, int32_t i, VYN_FACE_INFO* out);
int get_landmark(_VYN_FD_API* h, int32_t i, int32_t smoothed, int32_t count, VYN_POINT* out);
int get_rect(_VYN_FD_API* h, int32_t i, int32_t smoothed, VYN_DETECT_RECT* out);
int get_attribute(_VYN_FD_API* h, VYN_FD_IMAGE* image, int32_t i, uint32_t mode,
                  VYN_FACE_INFO* out);
int extract_feature(_VYN_FD_API* h, VYN_FD_IMAGE* image, int32_t i, int32_t* length);
int get_feature_data(_VYN_FD_API* h, void* out, int32_t length);
int compare(_VYN_FD_API* h, const void* a, const void* b, int32_t length, double* score);

struct Pose {
    float pitch, yaw, roll;
};
Pose landmark_pose(const VYN_POINT* p);
void expand_to_101(const VYN_POINT* p, VYN_POINT* out);
void expand_to_106(const VYN_POINT* p, VYN_POINT* out);
Rect4 roll_adjust(const Rect4& r, float roll);

// The analysis library failed with this status (mapped to -1 by the frame).
struct VYNErrorCode {
    int code;
};

}  // namespace faced
