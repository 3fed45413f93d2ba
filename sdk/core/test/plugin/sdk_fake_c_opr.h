/*
 * The SDK tests' extern-C plug-in: its parameter bytes and its report,
 * shared by the plug-in (C) and the tests.
 */
#ifndef SDK_FAKE_C_OPR_H
#define SDK_FAKE_C_OPR_H

#include <stdbool.h>
#include <stdint.h>

#define SDK_FAKE_NAME_V36 "sdk_fake36"
#define SDK_FAKE_NAME_V35 "sdk_fake35"

/* descriptor functions left out, or no descriptor at all */
enum {
    SDK_FAKE_NO_RELEASE = 1,
    SDK_FAKE_NO_EXECUTE = 2,
    SDK_FAKE_NO_INFER_SHAPE = 4,
    SDK_FAKE_NULL_DESC = 8,
};

/* output 0 = scale * input 0 (float32), of input 0's shape */
typedef struct SdkFakeParam {
    float scale;
    uint32_t flags;
} SdkFakeParam;

/* what the last vyn_c_opr_init saw, and the descriptors made and released */
typedef struct SdkFakeReport {
    int32_t inits;
    bool got_v36, got_v35, v34_null;
    bool registered_v36[2]; /* the first and the repeated registration */
    bool registered_v35[2];
    int64_t created_v36, released_v36, created_v35, released_v35;
} SdkFakeReport;

#ifdef __cplusplus
extern "C" {
#endif
typedef void (*SdkFakeReportFunc)(SdkFakeReport* out);
#ifdef __cplusplus
}
#endif

#endif /* SDK_FAKE_C_OPR_H */
