/*
 * A C99 program that knows libvynbase_fd only through its header: the
 * records' layouts, then a few entries called through the library.
 */
#include "vynbase_fd.h"

#include <stdio.h>
#include <string.h>

/* A false condition gives the array a size of -1, which the compiler must reject, so a layout
   mismatch stops the build before anything runs. C99 has no _Static_assert, hence the typedef. The
   name is pasted into the type name, so it identifies the broken check in the error and has to be
   unique in this file, because C99 does not allow a typedef to be repeated. */
#define CHECK_LAYOUT(name, cond) typedef char layout_##name[(cond) ? 1 : -1]

CHECK_LAYOUT(device_option_size, sizeof(DeviceOption) == 24);
CHECK_LAYOUT(device_option_stream, offsetof(DeviceOption, stream_id) == 8);
CHECK_LAYOUT(device_option_cpu_ids, offsetof(DeviceOption, cpu_ids) == 16);
CHECK_LAYOUT(context_option_size, sizeof(ContextOption) == 40);
CHECK_LAYOUT(context_option_flag, offsetof(ContextOption, option_flag) == 24);
CHECK_LAYOUT(context_option_count, offsetof(ContextOption, option_count) == 32);
CHECK_LAYOUT(detect_rect_size, sizeof(DetectRect) == 28);
CHECK_LAYOUT(detect_rect_bottom, offsetof(DetectRect, bottom) == 20);
CHECK_LAYOUT(detect_rect_angle, offsetof(DetectRect, angle) == 24);
CHECK_LAYOUT(landmark_size, sizeof(LandmarkRecord) == 4648);
/* The points region runs from 1544 up to count at 4632, which is 3088 bytes. Changing its capacity
   shifts count, score and the record size, and FaceRecord's numbers below as well. */
CHECK_LAYOUT(landmark_points, offsetof(LandmarkRecord, points) == 1544);
CHECK_LAYOUT(landmark_count, offsetof(LandmarkRecord, count) == 4632);
CHECK_LAYOUT(landmark_score, offsetof(LandmarkRecord, score) == 4640);
CHECK_LAYOUT(face_size, sizeof(FaceRecord) == 4968);
CHECK_LAYOUT(face_landmarks, offsetof(FaceRecord, landmarks) == 24);
/* The offsets chain together: landmarks start at 24 and LandmarkRecord takes 4648 bytes, so
   attributes begin at 24 + 4648 = 4672. The remaining 4968 - 4672 = 296 bytes are the size
   expected of FaceAttributeTail. */
CHECK_LAYOUT(face_tail, offsetof(FaceRecord, attributes) == 4672);
CHECK_LAYOUT(result_list_size, sizeof(ResultList) == 16);
CHECK_LAYOUT(result_list_count, offsetof(ResultList, count) == 8);
CHECK_LAYOUT(rc_size, sizeof(RCLandmarkResult) == 256);
CHECK_LAYOUT(rc_beard, offsetof(RCLandmarkResult, beard_class) == 40);
CHECK_LAYOUT(rc_hat, offsetof(RCLandmarkResult, hat_class) == 76);
CHECK_LAYOUT(rc_respirator, offsetof(RCLandmarkResult, respirator_class) == 132);
CHECK_LAYOUT(rc_glasses, offsetof(RCLandmarkResult, glasses_class) == 180);
CHECK_LAYOUT(rc_skin, offsetof(RCLandmarkResult, skin_color_class) == 220);
CHECK_LAYOUT(rc_skin_values, offsetof(RCLandmarkResult, skin_color) == 224);
CHECK_LAYOUT(image_desc_size, sizeof(ImageDesc) == 144);
CHECK_LAYOUT(image_desc_height, offsetof(ImageDesc, height) == 8);
CHECK_LAYOUT(image_desc_channels, offsetof(ImageDesc, channels) == 24);
CHECK_LAYOUT(image_desc_gray, offsetof(ImageDesc, gray) == 32);
CHECK_LAYOUT(image_desc_bgr, offsetof(ImageDesc, bgr) == 40);
CHECK_LAYOUT(image_desc_yuv, offsetof(ImageDesc, yuv) == 48);
CHECK_LAYOUT(image_desc_rgb, offsetof(ImageDesc, rgb) == 64);
CHECK_LAYOUT(image_desc_rgba, offsetof(ImageDesc, rgba) == 72);
CHECK_LAYOUT(image_desc_depth, offsetof(ImageDesc, depth) == 88);
CHECK_LAYOUT(image_desc_f32c1, offsetof(ImageDesc, f32c1) == 104);
CHECK_LAYOUT(image_desc_rggbcn, offsetof(ImageDesc, rggbcn) == 136);
CHECK_LAYOUT(detector_option_size, sizeof(DetectorContextOption) == 64);
CHECK_LAYOUT(detector_option_det_height, offsetof(DetectorContextOption, det_height) == 24);
CHECK_LAYOUT(detector_option_det_width, offsetof(DetectorContextOption, det_width) == 32);
CHECK_LAYOUT(detector_option_refine_height, offsetof(DetectorContextOption, refine_height) == 40);
CHECK_LAYOUT(detector_option_refine_width, offsetof(DetectorContextOption, refine_width) == 48);
CHECK_LAYOUT(detector_option_fixed, offsetof(DetectorContextOption, fixed_input_shape) == 56);
CHECK_LAYOUT(detect_params_size, sizeof(DetectParams) == 32);
CHECK_LAYOUT(detect_params_min_face, offsetof(DetectParams, min_face_size) == 16);
CHECK_LAYOUT(detect_params_orientation, offsetof(DetectParams, orientation) == 24);
CHECK_LAYOUT(detect_params_floor, offsetof(DetectParams, score_floor) == 28);
CHECK_LAYOUT(summary_size, sizeof(FaceAttributeSummary) == 40);
CHECK_LAYOUT(summary_occlusion, offsetof(FaceAttributeSummary, landmark_occlusion) == 8);
CHECK_LAYOUT(summary_eye_closed, offsetof(FaceAttributeSummary, eye_closed) == 16);
CHECK_LAYOUT(summary_pose, offsetof(FaceAttributeSummary, pose) == 24);
CHECK_LAYOUT(tail_size, sizeof(FaceAttributeTail) == 296);
/* The typed tail must cover the attributes bytes exactly. The null pointer is never dereferenced,
   since sizeof only needs the member's type. */
CHECK_LAYOUT(tail_fits, sizeof(FaceAttributeTail) == sizeof(((FaceRecord*)0)->attributes));
/* Compared with the header's own constant instead of a number, so the constant and the struct
   cannot drift apart unnoticed; segmentation is tied to its constant the same way. */
CHECK_LAYOUT(tail_head_mask, offsetof(FaceAttributeTail, head_mask) == VYN_TAIL_SOURCE_INDEX);
CHECK_LAYOUT(tail_occlusion, offsetof(FaceAttributeTail, landmark_occlusion) == 16);
CHECK_LAYOUT(tail_eye_closed, offsetof(FaceAttributeTail, eye_closed) == 24);
CHECK_LAYOUT(tail_pose, offsetof(FaceAttributeTail, pose) == 32);
CHECK_LAYOUT(tail_blurriness, offsetof(FaceAttributeTail, blurriness) == 44);
CHECK_LAYOUT(tail_gaze, offsetof(FaceAttributeTail, gaze) == 48);
CHECK_LAYOUT(tail_age, offsetof(FaceAttributeTail, age) == 80);
CHECK_LAYOUT(tail_gender, offsetof(FaceAttributeTail, gender_class) == 84);
CHECK_LAYOUT(tail_eye_occlusion, offsetof(FaceAttributeTail, eye_occlusion_class) == 96);
CHECK_LAYOUT(tail_mouth_open, offsetof(FaceAttributeTail, mouth_open) == 136);
CHECK_LAYOUT(tail_mouth_occlusion, offsetof(FaceAttributeTail, mouth_occlusion_class) == 140);
CHECK_LAYOUT(tail_zero, offsetof(FaceAttributeTail, reserved1) == 160);
CHECK_LAYOUT(tail_segmentation,
             offsetof(FaceAttributeTail, segmentation) == VYN_TAIL_DETECTION_INDEX);
/* The literal 32 is the pose offset checked in tail_pose, giving 4672 + 32 = 4704 from the start
   of a face. If pose moves, this literal has to be changed by hand. */
CHECK_LAYOUT(tail_pose_in_face, offsetof(FaceRecord, attributes) + 32 == 4704);
CHECK_LAYOUT(twp_result_size, sizeof(TwpResult) == 32);
CHECK_LAYOUT(twp_result_other, offsetof(TwpResult, other_faces) == 8);
CHECK_LAYOUT(twp_result_count, offsetof(TwpResult, face_count) == 16);
CHECK_LAYOUT(twp_result_other_count, offsetof(TwpResult, other_face_count) == 24);
CHECK_LAYOUT(hand_detector_option_size, sizeof(HandDetectorOption) == 40);
CHECK_LAYOUT(hand_detector_option_width, offsetof(HandDetectorOption, warmup_width) == 32);
CHECK_LAYOUT(hand_rect_size, sizeof(HandDetectRect) == 56);
CHECK_LAYOUT(hand_rect_bottom, offsetof(HandDetectRect, bottom) == 16);
CHECK_LAYOUT(hand_rect_extra, offsetof(HandDetectRect, extra_begin) == 24);
CHECK_LAYOUT(hand_rect_label, offsetof(HandDetectRect, label) == 48);
CHECK_LAYOUT(hand_batch_option_size, sizeof(HandBatchOption) == 32);
CHECK_LAYOUT(hand_scores_size, sizeof(HandGestureScores) == 24);
CHECK_LAYOUT(hand_keypoint_size, sizeof(HandKeypointRecord) == 264);
/* Points fill the 252 - 84 = 168 bytes before gesture, so a different number of keypoints would
   move gesture, count and the record size together. */
CHECK_LAYOUT(hand_keypoint_points, offsetof(HandKeypointRecord, points) == 84);
CHECK_LAYOUT(hand_keypoint_gesture, offsetof(HandKeypointRecord, gesture) == 252);
CHECK_LAYOUT(hand_keypoint_count, offsetof(HandKeypointRecord, count) == 256);
CHECK_LAYOUT(liveness_result_size, sizeof(LivenessResult) == 16);
CHECK_LAYOUT(liveness_result_types, offsetof(LivenessResult, type_scores) == 4);
CHECK_LAYOUT(ir_liveness_option_size, sizeof(IrLivenessOption) == 48);
CHECK_LAYOUT(ir_liveness_option_height, offsetof(IrLivenessOption, input_height) == 24);
CHECK_LAYOUT(ir_liveness_option_fixed, offsetof(IrLivenessOption, fixed_input_shape) == 40);

static int failures = 0;

/* Records a failure and returns, so one run reports every failed check instead of stopping at the
   first. */
static void expect(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "failed: %s\n", what);
        ++failures;
    }
}

/* Callback for the dispatch check; data has to point to an int, which main then reads to see that
   the call happened. */
static void mark(void* data) {
    *(int*)data = 1;
}

int main(void) {
    const char* label = NULL;
    const char* again = NULL;
    /* Starts at a value the option check does not expect, so a getter that reports success without
       writing cannot pass. */
    int value = -1;
    int ran = 0;
    /* Filled by position, so reordering DeviceOption's members would silently change what is
       passed here. */
    DeviceOption inline_cpu = {VYN_DEVICE_CPU, VYN_DEFAULT_CPU_DEVICE, 0, 0, NULL};
    uint8_t gray[4] = {1, 2, 3, 4};
    ImageDesc desc;
    /* The output pointers start as NULL because later checks require failed calls to leave image,
       ctx and twp that way. */
    Image* image = NULL;
    void* ctx = NULL;
    const ResultList* faces = NULL;
    const TwpResult* twp = NULL;
    const void* predicted = NULL;

    VYN_set_log_level(5);
    /* The && order matters: strlen runs only once the call has succeeded and label is known not to
       be NULL. */
    expect(VYN_get_version(&label) == 1 && label && strlen(label) > 0, "version");
    /* Compares addresses, not characters, so both calls must hand back the same stored string. */
    expect(VYN_get_version(&again) == 1 && again == label, "same version text");
    /* 258 is 0x102, so keeping only the low byte leaves 2, the value the next check reads back. */
    expect(VYN_set_global_option(VYN_OPTION_RECORD_LEVEL, 258) == VYN_STATUS_OK, "set option 7");
    expect(VYN_get_global_option(VYN_OPTION_RECORD_LEVEL, &value) == VYN_STATUS_OK && value == 2,
           "option 7 keeps its low byte");
    expect(VYN_set_global_option(9, 1) == VYN_STATUS_UNKNOWN_OPTION, "unknown option");
    expect(VYN_get_global_option(1, NULL) == VYN_STATUS_NULL_ARGUMENT, "null value");
    expect(VYN_describe(NULL, &label) == VYN_STATUS_NULL_ARGUMENT, "null context");
    /* ran is read straight after the call with no wait, so the callback must finish before
       dispatch returns. The && guarantees that the read comes after the call. */
    expect(VYN_dispatch_func_to_comp_node(&inline_cpu, mark, &ran) == VYN_STATUS_OK && ran,
           "inline dispatch");
    expect(VYN_set_opencl_search_algo(NULL, 0) == VYN_STATUS_FAILED, "no OpenCL search");
    /* Zeroing clears the flags and every plane, which sets up the failure case here and lets the
       later gray case fill in only four fields. */
    memset(&desc, 0, sizeof(desc));
    expect(VYN_make_image(&desc, &image) == 10 && image == NULL, "image without planes");
    desc.flags = VYN_IMAGE_GRAY;
    desc.height = 2;
    desc.width = 2;
    /* Four bytes cover 2 x 2 pixels at one byte each. The array lives until main returns, so it
       outlasts the image built from it. */
    desc.gray = gray;
    expect(VYN_make_image(&desc, &image) == VYN_STATUS_OK && image != NULL, "gray image");
    /* image still holds the gray image from the previous check, and the calls below go on using
       it. */
    expect(VYN_make_image(NULL, &image) == VYN_STATUS_NULL_ARGUMENT, "null descriptor");
    expect(VYN_make_detector_context_from_memory(NULL, NULL, &ctx) == VYN_STATUS_NULL_ARGUMENT &&
                   ctx == NULL,
           "detector maker without a pack");
    /* The image is real here, so the expected status has to come from the NULL arguments beside
       it. */
    expect(VYN_detect(NULL, image, NULL, &faces) == VYN_STATUS_NULL_ARGUMENT, "detect without ctx");
    expect(VYN_HAND_detect(NULL, image, NULL, &faces) == VYN_STATUS_NULL_ARGUMENT,
           "hand detect without ctx");
    expect(VYN_twp_detect(NULL, image, NULL, NULL, &twp) == VYN_STATUS_NULL_ARGUMENT && twp == NULL,
           "IR detect without ctx");
    /* The cast is needed because C, unlike C++, does not implicitly convert Image** to const
       Image* const*. The address of image serves as an array of one, matching the count of 1. */
    expect(VYN_predict_landmark(NULL, (const Image* const*)&image, NULL, 1, &predicted) ==
                   VYN_STATUS_NULL_ARGUMENT,
           "predict without ctx");
    /* The image is released before the library is shut down. */
    VYN_release(image);
    /* Nothing is returned to check; the test is that releasing NULL comes back without crashing. */
    VYN_release(NULL);
    VYN_shutdown();
    /* Returns 1 rather than the count, since many systems keep only the low eight bits of an exit
       status and 256 failures would read as success. */
    return failures ? 1 : 0;
}
