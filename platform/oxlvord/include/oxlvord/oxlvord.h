#pragma once
// Interface of the outside lens-undistortion engine (libOXLVORD). The engine
// fixes only what is passed; the argument order and the record types below
// are this system's one binding of it. Records are little-endian byte
// layouts, so their sizes and offsets are pinned.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Parameter-list and AI-model file, passed by path.
typedef struct OxlPathDesc {
    const char* path;  // NUL-terminated
    uint8_t reserved[16];
} OxlPathDesc;

typedef struct OxlCalibDesc {
    const uint8_t* data;
    int32_t size;      // byte count
    int32_t reserved0; // 0
    int32_t one;       // 1
    int32_t reserved1; // 0
} OxlCalibDesc;

typedef struct OxlImageDesc {
    uint32_t format;  // 0 NV12, 1 NV21
    uint32_t width;
    uint32_t height;
    uint8_t reserved0[4];
    uint8_t* plane[2];
    uint8_t reserved1[16];
    int32_t stride[2];
    uint8_t reserved2[32];
    int32_t tuning[2];  // input image only: 50 and 70
    uint8_t reserved3[56];
} OxlImageDesc;

typedef struct OxlFaceRect {
    int32_t left, top, right, bottom;
} OxlFaceRect;

typedef struct OxlFaceList {
    OxlFaceRect faces[8];
    uint32_t count;
} OxlFaceList;

typedef struct OxlVersion {
    uint8_t reserved[16];
    const char* version;
    const char* buildDate;
} OxlVersion;

// 0 on success; the handle is written on success only.
int oxlVORDInit(const OxlPathDesc* paramList, const OxlPathDesc* aiModel, const OxlCalibDesc* calib,
                int32_t mode, int32_t reserved, uint32_t* handle);
// Null for an unknown handle.
const OxlVersion* oxlVORDGetVersion(uint32_t handle);
// 0 when the output holds the processed frame.
int oxlVORDProcess(float zoomRatio, float one, uint32_t handle, const OxlImageDesc* input,
                   const OxlImageDesc* output, int32_t rotation, const OxlFaceList* faces,
                   int32_t faceFlag);
int oxlVORDUninit(uint32_t handle);

#ifdef __cplusplus
}

static_assert(sizeof(OxlPathDesc) == 24, "path descriptor is 24 bytes");
static_assert(sizeof(OxlCalibDesc) == 24, "calibration descriptor is 24 bytes");
static_assert(offsetof(OxlCalibDesc, size) == 8 && offsetof(OxlCalibDesc, one) == 16, "calibration layout");
static_assert(sizeof(OxlImageDesc) == 152, "image descriptor is 152 bytes");
static_assert(offsetof(OxlImageDesc, plane) == 16 && offsetof(OxlImageDesc, stride) == 48 &&
                      offsetof(OxlImageDesc, tuning) == 88,
              "image descriptor layout");
static_assert(sizeof(OxlFaceList) == 132, "face list is 132 bytes");
static_assert(offsetof(OxlVersion, version) == 16 && offsetof(OxlVersion, buildDate) == 24,
              "version record layout");
#endif
