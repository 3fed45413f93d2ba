// The records that cross the table: their sizes and offsets are fixed.
#include <cstddef>

#include "VynFaceDetect.h"
#include "handle.h"

// Checks at compile time that the structures passed across the library's boundary keep their exact
// byte layout; nothing here runs. The first group covers the client's records and the function
// table, the second the option blocks and the track and face records. A field that is added,
// resized or moved stops the build here, before one side could read a value at another side's
// offset.
static_assert(sizeof(VYN_FD_DETECT_CONFIG) == 76, "config size");
static_assert(offsetof(VYN_FD_DETECT_CONFIG, rotation) == 4);
static_assert(offsetof(VYN_FD_DETECT_CONFIG, reserved0) == 8);
static_assert(offsetof(VYN_FD_DETECT_CONFIG, detectmode) == 12);
static_assert(offsetof(VYN_FD_DETECT_CONFIG, detector_params) == 16);
static_assert(offsetof(VYN_FD_DETECT_CONFIG, confidence) == 32);
static_assert(offsetof(VYN_FD_DETECT_CONFIG, reserved1) == 36);
static_assert(offsetof(VYN_FD_DETECT_CONFIG, reserved2) == 40);
static_assert(offsetof(VYN_FD_DETECT_CONFIG, score_smoothing) == 48);
static_assert(offsetof(VYN_FD_DETECT_CONFIG, pose_rect) == 52);
static_assert(offsetof(VYN_FD_DETECT_CONFIG, smile_threshold) == 56);
static_assert(offsetof(VYN_FD_DETECT_CONFIG, smile_window) == 60);
static_assert(offsetof(VYN_FD_DETECT_CONFIG, detectfps) == 64);
static_assert(offsetof(VYN_FD_DETECT_CONFIG, wakeup_interval) == 68);
static_assert(offsetof(VYN_FD_DETECT_CONFIG, track_delay) == 72);
static_assert(sizeof(VYN_POINT) == 8);
static_assert(sizeof(VYN_DETECT_RECT) == 28);
static_assert(offsetof(VYN_DETECT_RECT, orientation) == 4);
static_assert(offsetof(VYN_DETECT_RECT, left) == 8);
static_assert(offsetof(VYN_DETECT_RECT, bottom) == 20);
static_assert(offsetof(VYN_DETECT_RECT, angle) == 24);
static_assert(sizeof(VYN_FACE_INFO) == 776, "face info size");
static_assert(offsetof(VYN_FACE_INFO, left) == 4);
// The landmarks fill bytes 20 to 668, which is 648 bytes or 81 points of 8 bytes, so a change to
// the point count or to VYN_POINT moves the score and the fields after it.
static_assert(offsetof(VYN_FACE_INFO, landmarks) == 20);
static_assert(offsetof(VYN_FACE_INFO, score) == 668);
static_assert(offsetof(VYN_FACE_INFO, pitch) == 672);
static_assert(offsetof(VYN_FACE_INFO, yaw) == 676);
static_assert(offsetof(VYN_FACE_INFO, roll) == 680);
static_assert(offsetof(VYN_FACE_INFO, eye_scores) == 684);
static_assert(offsetof(VYN_FACE_INFO, age) == 732);
static_assert(offsetof(VYN_FACE_INFO, gender_second) == 736);
static_assert(offsetof(VYN_FACE_INFO, gender_first) == 740);
static_assert(offsetof(VYN_FACE_INFO, race) == 744);
static_assert(offsetof(VYN_FACE_INFO, blurness) == 748);
static_assert(offsetof(VYN_FACE_INFO, minority) == 752);
static_assert(offsetof(VYN_FACE_INFO, mouth_scores) == 756);
static_assert(offsetof(VYN_FACE_INFO, smile) == 772);
// Slots are counted in pointers, so the check does not depend on the pointer size: with 8-byte
// pointers the last slot, 25, starts at 200 and the table ends at 208. A slot inserted in the
// middle would shift the later ones for clients already built.
static_assert(sizeof(VYN_FD_API_TABLE) == 26 * sizeof(void*), "26 slots");
static_assert(offsetof(VYN_FD_API_TABLE, FD_GetDetectConfig) == 7 * sizeof(void*));
static_assert(offsetof(VYN_FD_API_TABLE, FD_GetLandmark) == 11 * sizeof(void*));
static_assert(offsetof(VYN_FD_API_TABLE, FD_GetLogLevel) == 25 * sizeof(void*));
// the option blocks handed to the makers
static_assert(sizeof(DetectorContextOption) == 64);
static_assert(offsetof(DetectorContextOption, det_height) == 24);
static_assert(offsetof(DetectorContextOption, fixed_input_shape) == 56);
static_assert(sizeof(TrackerOptions) == 1104);
// offsetof reaches through the nested config, so a change inside shared_grid is caught as well as
// one in TrackerOptions itself.
static_assert(offsetof(TrackerOptions, config.shared_grid.detector_count) == 32);
static_assert(offsetof(TrackerOptions, config.shared_grid.detector_device_options) == 40);
static_assert(offsetof(TrackerOptions, config.shared_grid.max_misses) == 464);
static_assert(offsetof(TrackerOptions, config.shared_grid.grid_rows) == 472);
static_assert(offsetof(TrackerOptions, config.shared_grid.grid_cols) == 480);
static_assert(offsetof(TrackerOptions, config.shared_grid.max_faces) == 488);
static_assert(offsetof(TrackerOptions, one_face_at_a_time) == 1080);
static_assert(sizeof(ContextOption) == 40);
static_assert(sizeof(DetectParams) == 32);
static_assert(sizeof(TrackerDetectorOptions) == 40);
static_assert(offsetof(TrackerDetectorOptions, rate) == 32);
// The size is also the stride of an array of these records: one extra byte would misplace record 1
// and those after it.
static_assert(sizeof(TrackRecord) == 4984 && offsetof(TrackRecord, landmarks) == 32);
static_assert(sizeof(FaceRecord) == 4968);
