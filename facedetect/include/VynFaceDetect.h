/*
 * libVynFaceDetect: the face-detect library, its whole exported interface.
 * Plain C; the records are laid out for 64-bit little-endian targets and
 * their sizes and offsets are fixed.
 *
 * The library exports one data object, the table vyn_facedetect, and (for
 * C++ clients) FD_GetLandmark and FD_GetRect in namespace vyn_cloud::faced.
 *
 * Statuses of the entries:
 *   0    success
 *   1    a bad argument (null output or input record, index out of range,
 *        bad size or format, a malformed model pack) or input that cannot be
 *        processed (an image without pixel data)
 *   2    a null handle (for the image entries: a null image)
 *   104  the analysis context the configured detect mode needs is missing,
 *        or the operation is not available in rect-detection mode
 *   -1   a failure inside the entry (an analysis-library failure, memory
 *        exhaustion); no entry lets an exception out, pointer results are
 *        then null
 *
 * Threads. Any thread may call any entry: one process-wide recursive lock
 * serialises them all, across handles. Handles and image objects have no
 * locks of their own.
 *
 * Creating a handle sets the nice value of the calling thread to -20, for
 * good (a failing setpriority is ignored).
 */
#ifndef VYN_FACE_DETECT_H
#define VYN_FACE_DETECT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The detect configuration (76 bytes). */
typedef struct VYN_FD_DETECT_CONFIG {
    uint32_t minface;   /* at the reference size 640 x 480; not 0 (40) */
    uint32_t rotation;  /* degrees, a multiple of 90 (0) */
    uint32_t reserved0; /* stored, not read (30) */
    /* 0 still-image detector, 3 fast tracker, 4 robust tracker (1 is stored
     * as 4), 5 rect detector, 6 tracker; other values run the fast tracker */
    uint32_t detectmode;
    /* copied into the detector parameters of every mode: the region of
     * interest (i32 left, top, right, bottom) of the detectors; the trackers
     * read the first word as their region's left (0) */
    uint8_t detector_params[16];
    float confidence;     /* score floor; outside 0..1 replaced by 0.1 (0.6) */
    uint32_t reserved1;   /* stored, not read */
    uint32_t reserved2[2]; /* stored, not read (a u64 at 4-byte alignment) */
    uint32_t score_smoothing; /* not 0: tracked scores averaged with the previous frame's */
    uint32_t pose_rect;   /* not 0: smoothed tracker rectangles adjusted by the roll */
    float smile_threshold; /* (0.8) */
    float smile_window;    /* (1.0) */
    float detectfps;       /* detection rate handed to the trackers (2.0) */
    uint32_t wakeup_interval; /* mode 3; above 300 replaced by 30 (30) */
    uint32_t track_delay;     /* mode 3; above 300 replaced by 30 (0) */
} VYN_FD_DETECT_CONFIG;

typedef struct VYN_POINT {
    float x;
    float y;
} VYN_POINT;

/* 28 bytes; angle in radians */
typedef struct VYN_DETECT_RECT {
    float score;
    int32_t orientation;
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
    float angle;
} VYN_DETECT_RECT;

/* One face (776 bytes). */
typedef struct VYN_FACE_INFO {
    uint32_t face_id; /* low 32 bits of the track id; not written by mode 0 */
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
    VYN_POINT landmarks[81];
    float score;
    float pitch;
    float yaw;
    float roll;
    float eye_scores[2][6];
    float age;
    float gender_second;
    float gender_first;
    int32_t race;
    float blurness;
    float minority;
    float mouth_scores[4]; /* the analysis library's scores 3, 2, 0, 1 */
    float smile;
} VYN_FACE_INFO;

/* Attribute mode bits of FD_GetAttribute. */
enum {
    VYN_FD_ATTR_POSE = 0x1,
    VYN_FD_ATTR_EYE_STATUS = 0x2,
    VYN_FD_ATTR_MOUTH_STATUS = 0x4,
    VYN_FD_ATTR_MINORITY = 0x8,
    VYN_FD_ATTR_BLURNESS = 0x10,
    VYN_FD_ATTR_AGE_GENDER = 0x20,
    VYN_FD_ATTR_SMILE = 0x80,
    VYN_FD_ATTR_RACE = 0x100
};

/* Image formats of FD_SetImageData: rows tightly packed. */
enum {
    VYN_FD_FORMAT_GRAY = 0,
    VYN_FD_FORMAT_BGR = 1,
    VYN_FD_FORMAT_YUV420 = 2, /* NV21: luma rows, then V, U pairs */
    VYN_FD_FORMAT_RGBA = 3,
    VYN_FD_FORMAT_RGB = 4
};

/* Model pack: u32 model_count, u32 table offset (bytes between offset 8 and
 * the table), model_count entries {u32 type bit, u32 size}, then the
 * analysis-library packs back to back in entry order. The pack must lie
 * inside pack_size bytes; it must stay valid while the handle lives. */
enum {
    VYN_FD_MODEL_POSE = 0x1,
    VYN_FD_MODEL_EYE_STATUS = 0x2,
    VYN_FD_MODEL_MOUTH_STATUS = 0x4,
    VYN_FD_MODEL_MINORITY = 0x8,
    VYN_FD_MODEL_BLURNESS = 0x10,
    VYN_FD_MODEL_AGE_GENDER = 0x20,
    VYN_FD_MODEL_FEATURE = 0x40,
    VYN_FD_MODEL_FAST_TRACKER = 0x80,
    VYN_FD_MODEL_ROBUST_TRACKER = 0x100,
    VYN_FD_MODEL_RECT_DETECTOR = 0x200,
    VYN_FD_MODEL_DETECTOR = 0x1000,
    VYN_FD_MODEL_TRACKER = 0x8000,
    VYN_FD_MODEL_SMILE = 0x10000,
    VYN_FD_MODEL_RACE = 0x40000
};

typedef struct _VYN_FD_API _VYN_FD_API;
typedef struct VYN_FD_IMAGE VYN_FD_IMAGE;

typedef struct VYN_FD_API_TABLE {
    int (*FD_CreateApiHandle)(const void* pack, uint32_t pack_size, _VYN_FD_API** out);
    int (*FD_CreateApiHandleWithMaxFaceCount)(const void* pack, uint32_t pack_size,
                                              int32_t max_face_count, _VYN_FD_API** out);
    int (*FD_ReleaseApiHandle)(_VYN_FD_API** handle);
    const char* (*FD_GetJenkinsNumber)(void);
    const char* (*FD_GetAPIVersion)(void);
    void* reserved5; /* null */
    void* reserved6; /* null */
    int (*FD_GetDetectConfig)(const _VYN_FD_API* handle, VYN_FD_DETECT_CONFIG* out);
    int (*FD_SetDetectConfig)(_VYN_FD_API* handle, const VYN_FD_DETECT_CONFIG* config);
    /* Mode 0 detects on the frame's gray scaled to a shorter side of 480. A
     * frame of under 2 pixels on a side, or one whose scaled size passes
     * 2^26 pixels (VYN_MAX_SCALED_PIXELS of the analysis library: an aspect
     * ratio beyond about 291:1), fails with 1 before anything is allocated,
     * with a debug line naming both sizes. */
    int (*FD_Detect)(_VYN_FD_API* handle, VYN_FD_IMAGE* image, int32_t* face_count);
    int (*FD_GetFaceInfo)(_VYN_FD_API* handle, int32_t face_index, VYN_FACE_INFO* out);
    /* point_count 81, 84, 101 or 106; out holds that many points */
    int (*FD_GetLandmark)(_VYN_FD_API* handle, int32_t face_index, int32_t smoothed,
                          int32_t point_count, VYN_POINT* out);
    int (*FD_GetRect)(_VYN_FD_API* handle, int32_t face_index, int32_t smoothed,
                      VYN_DETECT_RECT* out);
    int (*FD_GetAttribute)(_VYN_FD_API* handle, VYN_FD_IMAGE* image, int32_t face_index,
                           uint32_t attribute_mode, VYN_FACE_INFO* out);
    int (*FD_CreateImageHandle)(int32_t width, int32_t height, VYN_FD_IMAGE** out);
    /* pixels stay valid and unchanged while the image is used */
    int (*FD_SetImageData)(VYN_FD_IMAGE* image, const uint8_t* pixels, int32_t format);
    int (*FD_ReleaseImageHandle)(VYN_FD_IMAGE** image);
    int (*FD_ExtractFeature)(_VYN_FD_API* handle, VYN_FD_IMAGE* image, int32_t face_index,
                             int32_t* feature_length);
    int (*FD_GetFeatureData)(_VYN_FD_API* handle, void* out, int32_t length);
    int (*FD_Compare)(_VYN_FD_API* handle, const void* feature_a, const void* feature_b,
                      int32_t length, double* score);
    int (*FD_Reset_track)(_VYN_FD_API* handle);
    int (*FD_Shut_down)(void);
    void* (*FD_GetAlgorithmInfo)(void); /* null */
    int (*FD_Track_wake_up)(_VYN_FD_API* handle);
    void (*FD_SetLogLevel)(int32_t level);
    int32_t (*FD_GetLogLevel)(void); /* the level FD_SetLogLevel stored (1) */
} VYN_FD_API_TABLE;

#if defined(__GNUC__)
__attribute__((visibility("default")))
#endif
extern const VYN_FD_API_TABLE vyn_facedetect;

#ifdef __cplusplus
}

namespace vyn_cloud {
namespace faced {
#if defined(__GNUC__)
__attribute__((visibility("default")))
#endif
int FD_GetLandmark(_VYN_FD_API* handle, int32_t face_index, int32_t smoothed,
                   int32_t point_count, VYN_POINT* out);
#if defined(__GNUC__)
__attribute__((visibility("default")))
#endif
int FD_GetRect(_VYN_FD_API* handle, int32_t face_index, int32_t smoothed, VYN_DETECT_RECT* out);
}  // namespace faced
}  // namespace vyn_cloud
#endif

#endif
