/*
 * libvynbase_fd: the face and human analysis library, its whole exported
 * interface. Plain C (C99); every record that crosses the boundary is laid
 * out for 64-bit little-endian targets, and its size and offsets are fixed.
 *
 * Statuses. Every entry that returns an int status returns one of:
 *   0   VYN_STATUS_OK                 success
 *   1   VYN_STATUS_FAILED             a failure without an error number: the
 *                                     bare texts of the SDK ("No suitable cpu
 *                                     device." and the like), every failed
 *                                     check or error of the inference engine
 *                                     (including "... not supported in this
 *                                     build" and "... not built in this
 *                                     system"), memory exhaustion
 *   1   also what the extern-C and optical-flow makers return when their
 *       operator or driver is not ready (with a null context)
 *   2   VYN_STATUS_WRONG_CONTEXT      a family's entry given a context of
 *                                     another family (or an image), or a
 *                                     context where an image belongs;
 *                                     nothing is called, nothing logged
 *   3   VYN_STATUS_NULL_ARGUMENT      a required pointer is null; the line
 *                                     "null pointer: <argument>" is logged
 *   n   the error number of a failure logged as "Error[n] <text>":
 *       4 unknown configuration kind or bad pack magic, 5 a model of
 *       another kind, 6 a wrong model count, a hash mismatch or a short,
 *       unseekable or unreadable stream, 7 a tracker detector index out of
 *       range, 8 an unknown tracker type, 9 a file that cannot be opened,
 *       10 a bad orientation, option value or missing image data, 12 a
 *       feature extraction without landmark models, 14 a missing landmark tag
 *   10  VYN_STATUS_BAD_IMAGE_BATCH    an empty or mismatched image batch, a
 *                                     client count of 0 or above
 *                                     VYN_MAX_CLIENT_COUNT (checked before
 *                                     anything is allocated); an image,
 *                                     crop or region that an entry would
 *                                     resize bilinearly as gray or
 *                                     three-channel bytes from or to fewer
 *                                     than two rows or columns (logged as
 *                                     "Error[10] linear resize of <rows> x
 *                                     <cols> to <rows> x <cols>: ...",
 *                                     before the resize runs); an image
 *                                     that an entry scales to a fixed
 *                                     shorter side, to more than
 *                                     VYN_MAX_SCALED_PIXELS (checked
 *                                     before anything is allocated)
 *   15  VYN_STATUS_UNKNOWN_OPTION     an unrecognised global option id
 * No exception ever leaves an entry. On a failure nothing is handed back:
 * out-pointers keep what the caller left in them and no object is made.
 * Entries without a status log their failure and return; those answering a
 * bool answer false. VYN_get_version and VYN_set_backbone_log_level, whose
 * results are no statuses, return the failure's status too.
 *
 * Threads. Entries may be called from any thread. A context serialises its
 * own operations; global options, log levels and the OpenCL and profile
 * settings are process-wide values to set before contexts are made on other
 * threads. VYN_shutdown is for the end, when no other thread calls in.
 */
#ifndef VYNBASE_FD_H
#define VYNBASE_FD_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VYN_API __attribute__((visibility("default")))
#else
#define VYN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* statuses */

typedef int SdkStatus;
enum {
    VYN_STATUS_OK = 0,
    VYN_STATUS_FAILED = 1,
    VYN_STATUS_WRONG_CONTEXT = 2,
    VYN_STATUS_NULL_ARGUMENT = 3,
    VYN_STATUS_BAD_IMAGE_BATCH = 10,
    VYN_STATUS_UNKNOWN_OPTION = 15
};

/* The most faces, hands, boxes, batch images, network copies, instances or
 * threads one call or option may name. */
#define VYN_MAX_CLIENT_COUNT 1024

/* The most pixels (rows x columns, 2^26) of an image that an entry scales
 * to a fixed length of its shorter side, the longer following the aspect
 * ratio (fine segmentation): far above any camera frame, it keeps an
 * extreme aspect ratio from sizing gigabytes of buffers. Entries that scale
 * to a fixed longer side or into a fixed input are bounded by that size;
 * the hand detector's long side is the caller's (VYN_MAX_HAND_SIDE). */
#define VYN_MAX_SCALED_PIXELS 67108864

/* SDK log levels; a line of level L is written while the level is at most L */
typedef int SdkLogLevel;
enum { VYN_LOG_DBG = 0, VYN_LOG_PRF = 1, VYN_LOG_INF = 2, VYN_LOG_WRN = 3, VYN_LOG_ERR = 4 };

/* records */

/* device_type values */
enum {
    VYN_DEVICE_CPU = 0,
    VYN_DEVICE_CUDA = 1,
    VYN_DEVICE_OPENCL = 2,
    VYN_DEVICE_HEXAGON = 3,
    VYN_DEVICE_MULTITHREAD = 4
};

/* dev_id of the engine's default CPU device, whose work runs on the caller's
 * thread */
#define VYN_DEFAULT_CPU_DEVICE (-1024)

/* The device part (24 bytes) at the head of every maker's option record. CPU
 * devices: dev_id and stream_id 0..1023 (1023 is reserved for contexts made
 * without an option), or dev_id VYN_DEFAULT_CPU_DEVICE. MULTITHREAD:
 * stream_id is the number of worker threads (1 to 64) and cpu_ids, when not
 * null, holds that many CPU ids, the CPU of each worker. */
typedef struct DeviceOption {
    int32_t device_type;
    int32_t dev_id;
    int32_t stream_id;
    int32_t reserved; /* copied, not interpreted */
    const int* cpu_ids;
} DeviceOption;

/* The option record (40 bytes) of the makers that take a plain device
 * option: the device part, a flag byte at 24 (the attribute family reads it
 * as allow_sdk_graph) and a count at 32; each family says what they mean.
 * Callers always pass the whole record. */
typedef struct ContextOption {
    DeviceOption device;
    bool option_flag;
    uint8_t reserved[7];
    uint64_t option_count;
} ContextOption;

/* One detector box (28 bytes). orientation: 0 upright, 1, 2 upside down, 3;
 * angle in radians. */
typedef struct DetectRect {
    float score;
    int32_t orientation;
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
    float angle;
} DetectRect;

#define VYN_MAX_LANDMARKS 386

typedef struct LandmarkPoint {
    float x;
    float y;
} LandmarkPoint;

/* The landmarks of one face (4648 bytes): entries 0..count-1 are valid. */
typedef struct LandmarkRecord {
    uint32_t tags[VYN_MAX_LANDMARKS];
    LandmarkPoint points[VYN_MAX_LANDMARKS];
    uint64_t count;
    float score; /* 0 unless the filling context scores faces */
    uint8_t reserved[4];
} LandmarkRecord;

/* One detected face (4968 bytes); the attribute tail is zero unless the
 * filling context stores attributes there. */
typedef struct FaceRecord {
    float score;
    int32_t orientation;
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
    LandmarkRecord landmarks;
    uint8_t attributes[296];
} FaceRecord;

/* What predict, detect and track entries hand out (16 bytes). The records
 * belong to the context: valid until its next result-producing call or its
 * release. With count 0, items must not be read. */
typedef struct ResultList {
    const void* items;
    uint64_t count;
} ResultList;

/* The rc classes of one face (256 bytes): per head the index of its most
 * probable class (the first of equal values) and the network's values as
 * given; slots past a head's class count (hair 5, beard 4, hat 9,
 * respirator 7, glasses 5, skin colour 4) are 0. */
typedef struct RCLandmarkResult {
    uint32_t hair_class;
    float hair[9];
    uint32_t beard_class;
    float beard[8];
    uint32_t hat_class;
    float hat[13];
    uint32_t respirator_class;
    float respirator[11];
    uint32_t glasses_class;
    float glasses[9];
    uint32_t skin_color_class;
    float skin_color[8];
} RCLandmarkResult;

/* Image planes of an ImageDesc: bit k of flags says that the plane of bit k
 * is given; the pointer of a clear bit is not read. Every plane is densely
 * packed, row-major and interleaved (row step width x channels elements):
 * gray, yuv, yuv2 1 channel; bgr, rgb 3 (in their names' order); rgba, bgra
 * 4; depth uint16 1; rggb uint16 4; f32c1, f32c3, f32c4 float 1, 3, 4;
 * f32cn float and rggbcn uint16 with `channels` channels. yuv and yuv2 are
 * 4:2:0 semi-planar, height x 3 / 2 rows: height rows of luma, then rows of
 * interleaved chroma pairs, V before U in yuv (NV21), U before V in yuv2
 * (NV12). */
enum {
    VYN_IMAGE_BGR = 1 << 0,
    VYN_IMAGE_GRAY = 1 << 1,
    VYN_IMAGE_YUV = 1 << 2,
    VYN_IMAGE_YUV2 = 1 << 3,
    VYN_IMAGE_RGB = 1 << 4,
    VYN_IMAGE_RGBA = 1 << 5,
    VYN_IMAGE_BGRA = 1 << 6,
    VYN_IMAGE_DEPTH = 1 << 7,
    VYN_IMAGE_RGGB = 1 << 8,
    VYN_IMAGE_F32C1 = 1 << 9,
    VYN_IMAGE_F32C3 = 1 << 10,
    VYN_IMAGE_F32C4 = 1 << 11,
    VYN_IMAGE_F32CN = 1 << 12,
    VYN_IMAGE_RGGBCN = 1 << 13
};

/* The picture handed to VYN_make_image (144 bytes). The gray pointer comes
 * first but belongs to bit 1, the BGR pointer second and belongs to bit 0. */
typedef struct ImageDesc {
    int32_t flags;
    uint8_t reserved[4];
    uint64_t height;
    uint64_t width;
    uint64_t channels; /* of f32cn and rggbcn only */
    const uint8_t* gray;
    const uint8_t* bgr;
    const uint8_t* yuv;
    const uint8_t* yuv2;
    const uint8_t* rgb;
    const uint8_t* rgba;
    const uint8_t* bgra;
    const uint16_t* depth;
    const uint16_t* rggb;
    const float* f32c1;
    const float* f32c3;
    const float* f32c4;
    const float* f32cn;
    const uint16_t* rggbcn;
} ImageDesc;

/* An image made by VYN_make_image; released with VYN_release. */
typedef struct Image Image;

/* frame entries */

/* Model packs. The _from_file makers read a configuration file and the model
 * files beside it (bare names only). The _from_memory makers take no size:
 * they refuse a negative size word, offset or size, and a model whose offset
 * plus size passes 2^31 - 1, with 6 ("Bad memory pack: ..."), and trust the
 * blob for the rest. The pack format protects nothing
 * (known algorithms, unkeyed hashes); the library treats model bytes as
 * untrusted input. */

/* Destroys a context or an image; null does nothing. */
VYN_API void VYN_release(void* object);
/* *out: the context's description, owned by the context. Contexts without
 * a description or colour spaces (and images) give VYN_STATUS_WRONG_CONTEXT. */
VYN_API int VYN_describe(void* ctx, const char** out);
/* *out: bit 0 (value 1) grey input, bit 1 (value 2) BGR colour input. */
VYN_API int VYN_get_color_spaces(void* ctx, int* out);
/* *out: the build label, a static text. Returns 1, or 3 for a null out. */
VYN_API int VYN_get_version(const char** out);
/* While no context is alive: clears the registry of load contexts, finalises
 * the engine's compute nodes and the SDK's global data; otherwise does
 * nothing. */
VYN_API void VYN_shutdown(void);
/* Ignores its argument; returns 0. */
VYN_API int VYN_set_opencl_priority(int priority);
/* The library also exports a marker VYN_vynbase_<build label> () -> 1. */

/* images */

/* Wraps the planes the descriptor names, without copying them: the client's
 * memory must stay valid and unchanged until the image is released. Other
 * representations are made from them on demand and kept. Fails with 10 when
 * no named plane has a pointer, when height or width is 0, when channels is 0
 * with f32cn or rggbcn, or when a plane's size does not fit: more than
 * 2^31 - 1 rows or columns, counting height x 3 / 2 rows for yuv and yuv2.
 * Images may be read from several threads. */
VYN_API int VYN_make_image(const ImageDesc* desc, Image** out);

/* logging */

/* Values outside 0..4 are stored as given: 5 or more silences the SDK log. */
VYN_API void VYN_set_log_level(int level);
VYN_API void VYN_get_log_level(int* level);
/* The inference engine's own level; returns the previous one. The variable or
 * property RUNTIME_OVERRIDE_LOG_LEVEL wins over the argument. Making a
 * context sets the level to 2 (its model drivers do while they load, and the
 * memory makers of the extern-C and AIA human segmentation and of the raw
 * deflare context before they read the pack), except for these makers,
 * which leave it: gaze, human segmentation v2, denoise and flare (also on
 * Hexagon NN), full-NR and YUV denoise, adapter, General, HDR, SR, YUV SR,
 * AIA deflare, beauty, diffusor, human attribute, NNP, optical flow, QR
 * code, scene (both) and scene segmentation, and the file makers of the
 * extern-C and AIA human segmentation and of the raw deflare context. */
VYN_API int VYN_set_backbone_log_level(int level);
VYN_API void VYN_get_backbone_log_level(int* level);

/* global options */

/* Option ids. 1-6 and 8 store value != 0, 7 the low 8 bits of value. They
 * are read when contexts and drivers are made. */
enum {
    VYN_OPTION_SEPARATE_LOADERS = 1, /* initially 1: each network load its own loader */
    VYN_OPTION_SKIP_SANITY_CHECK = 2,
    VYN_OPTION_RESERVED = 3,
    VYN_OPTION_WARM_UP = 4,
    /* The _from_memory makers decipher the models inside the client's pack
     * and the engine may move weights within it, despite its const: the pack
     * must be writable, outlive its contexts and serve one context only. */
    VYN_OPTION_IN_PLACE_MEMORY = 5,
    VYN_OPTION_SDK_GRAPH = 6,
    VYN_OPTION_RECORD_LEVEL = 7,
    VYN_OPTION_FASTRUN = 8 /* set by VYN_set_fastrun_cache */
};
VYN_API int VYN_set_global_option(int id, int value);
VYN_API int VYN_get_global_option(int id, int* value);

/* compute-node dispatch */

/* Queues function(user_data) on the worker of the CPU compute node named by
 * the option's (dev_id, stream_id), after the work already queued there, and
 * returns without waiting. For dev_id VYN_DEFAULT_CPU_DEVICE the function has
 * run when the entry returns. user_data must stay valid until it ran. */
VYN_API int VYN_dispatch_func_to_comp_node(const DeviceOption* option, void (*function)(void*),
                                           void* user_data);
/* How the engine waits for CPU work: 0 blocks, 1 spins with yields, more
 * spins. */
VYN_API int VYN_set_cpu_sync_level(int level);

/* extern-C operator plug-ins */

/* Opens the plug-in at path and calls its "vyn_c_opr_init" with the engine's
 * loader registry (use_engine_api) or the SDK's own. Sets the environment
 * variable ADSP_LIBRARY_PATH to adsp_path (empty when null) followed by
 * ";/system/lib/rfsa/adsp;/system/vendor/lib/rfsa/adsp;/dsp". The plug-in is
 * the caller's code and runs with the library's rights; it stays loaded.
 * setenv is not thread-safe: call while no other thread of the process reads
 * the environment. Returns false when the plug-in cannot be opened or has no
 * entry. */
VYN_API bool init_extern_c_opr_loader(const char* path, bool use_engine_api,
                                      const char* adsp_path);
/* The same with env_mode 2: value as adsp_path above; 1: ADSP_LIBRARY_PATH
 * becomes value exactly (null: false, nothing changed); any other mode leaves
 * the environment alone. */
VYN_API bool init_extern_c_opr_loader_with_env(const char* path, bool use_engine_api,
                                               const char* value, int env_mode);

/* profile cache and OpenCL tuning */

/* Installs a profile cache read from a blob of the fastrun format (u32
 * little-endian counts and lengths: categories, then per category its name,
 * at most 256 bytes, and entries of key and value) and sets option 8. A
 * truncated or corrupt blob fails (status 1) and the installed cache stays.
 * The cache is stored and dumped; while the engine's profiling algorithm
 * selection is not built, no algorithm choice reads it. */
VYN_API int VYN_set_fastrun_cache(const void* bin, uint64_t size);
/* Stored for the drivers that honour option 8 (initially 2); returns 0. */
VYN_API int VYN_set_fastrun_search_mode(int mode);
/* Writes the installed profile cache to the file in the same format. */
VYN_API int VYN_dump_fastrun_cache(const char* filename);

/* OpenCL settings, process-wide, for the OpenCL backend (found at run time;
 * none of these needs a driver). */
/* Program binary cache file used from now on; null fails (status 1). */
VYN_API int VYN_set_opencl_cache(const char* path);
/* Algorithm-policy blob; null or a corrupt blob fails (status 1). */
VYN_API int VYN_set_opencl_algo_policy(const void* bin, uint64_t size);
/* Always fails: no search of OpenCL algorithms is built. */
VYN_API int VYN_set_opencl_search_algo(const void* unused, int search_mode);
/* perf_hint and priority_hint: 0..2 each, perf_hint checked first. Read when
 * an OpenCL context or queue is made, so they change only later ones. */
VYN_API int VYN_set_opencl_performance(int perf_hint, int priority_hint);
/* Drops the cached programs, the cache file in use, the policies and the
 * cached contexts. */
VYN_API int VYN_clear_opencl_global_data(void);
/* Deploy mode: programs built from source are not stored in the cache file. */
VYN_API int VYN_enable_opencl_deploy(bool enable);

/* classifier families
 *
 * Every family has a maker pair, VYN_make_<family>_context_from_file (pack
 * path) and _from_memory (pack data), with a nullable DeviceOption (null:
 * the default CPU device) and the out argument ctx; they read their packs
 * with the default model key. A pack must hold one model ("Error[4] <class>
 * unexpected number of models: <n>"). A failed maker makes no context and
 * leaves *ctx alone. Each context serialises its own calls unless said. */

/* The last beauty result (32 bytes): the Uint8 values of the output "pred",
 * row-major, and its axes 1 to 3. Owned by the context: valid until its next
 * prediction or warm-up. */
typedef struct BeautyResult {
    const uint8_t* data;
    uint64_t dim1;
    uint64_t dim2;
    uint64_t dim3;
} BeautyResult;

/* A scene-segmentation result (24 bytes): the image's height and width, and
 * the model's Uint8 mask of that size, owned by the context until its next
 * prediction. */
typedef struct SceneSegmentResult {
    uint64_t height;
    uint64_t width;
    const uint8_t* mask;
} SceneSegmentResult;

VYN_API int VYN_make_beauty_context_from_file(const char* config_path, const DeviceOption* option,
                                              void** ctx);
VYN_API int VYN_make_beauty_context_from_memory(const void* config_data,
                                                const DeviceOption* option, void** ctx);
/* The image's BGR (or, as the pack says, gray) plane as "data" {1, C, H, W}. */
VYN_API int VYN_predict_beauty(void* ctx, Image* image, const BeautyResult** result);
/* One run on zeros shaped {1, height, width, C}. Takes no lock: not at the
 * same time as a prediction on the same context. */
VYN_API int VYN_beauty_model_warmup(void* ctx, uint64_t height, uint64_t width);

VYN_API int VYN_make_diffusor_context_from_file(const char* config_path,
                                                const DeviceOption* option, void** ctx);
VYN_API int VYN_make_diffusor_context_from_memory(const void* config_data,
                                                  const DeviceOption* option, void** ctx);
/* count images of one size (1 to VYN_MAX_CLIENT_COUNT, else 10 and the
 * previous results kept); result: one float per image, owned by the
 * context until its next prediction. */
VYN_API int VYN_predict_diffusor(void* ctx, Image* const* images, uint64_t count,
                                 ResultList* result);

VYN_API int VYN_make_qrcode_context_from_file(const char* config_path, const DeviceOption* option,
                                              void** ctx);
VYN_API int VYN_make_qrcode_context_from_memory(const void* config_data,
                                                const DeviceOption* option, void** ctx);
/* The first five output values of the model; a model with fewer fails
 * (status 1) and leaves result alone. */
VYN_API int VYN_detect_qrcode(void* ctx, const Image* image, float result[5]);

VYN_API int VYN_make_scene_segment_context_from_file(const char* config_path,
                                                     const DeviceOption* option, void** ctx);
VYN_API int VYN_make_scene_segment_context_from_memory(const void* config_data,
                                                       const DeviceOption* option, void** ctx);
/* Writes two timing lines to standard output per call. A model whose mask
 * is smaller than the image fails (status 1). */
VYN_API int VYN_predict_scene_segment(void* ctx, const Image* image, SceneSegmentResult* result);

/* face detection */

/* The option record of the detector and IR detector makers (64 bytes).
 * device: with dev_id and stream_id both -1, the default device, as without
 * an option. det_height, det_width: the detector's warm-up and fixed input
 * size (0 for none). refine_height, refine_width: the image size the extend
 * landmark refiner warms up on. fixed_input_shape: the detector's fixed
 * input shape (the "ctx/detector" and IR packs) and one face per landmark
 * run. */
typedef struct DetectorContextOption {
    DeviceOption device;
    uint64_t det_height;
    uint64_t det_width;
    uint64_t refine_height;
    uint64_t refine_width;
    bool fixed_input_shape;
    uint8_t reserved[7];
} DetectorContextOption;

/* The settings of one detect call (32 bytes): the region of interest, the
 * smallest face side, the orientation (0..3, else status 10 and no setting
 * changes) and the score floor (faces scoring below it are dropped; 0 or
 * less keeps every face). Without them a call keeps the region, minimum and orientation of the
 * previous call on the context (initially the whole image, none, 0) and has
 * no floor. */
typedef struct DetectParams {
    int32_t roi_left;
    int32_t roi_top;
    int32_t roi_right;
    int32_t roi_bottom;
    uint64_t min_face_size;
    int32_t orientation;
    float score_floor;
} DetectParams;

/* Head bits of the attribute tail: a value whose bit is clear is zero. */
enum {
    VYN_HEAD_LANDMARK_OCCLUSION = 0x1,
    VYN_HEAD_EYE_CLOSED = 0x2,
    VYN_HEAD_POSE = 0x4,
    VYN_HEAD_BLURRINESS = 0x8,
    VYN_HEAD_GAZE = 0x10,
    VYN_HEAD_AGE = 0x20,
    VYN_HEAD_GENDER = 0x40,
    VYN_HEAD_EYE_OCCLUSION = 0x80,
    VYN_HEAD_MOUTH_OCCLUSION = 0x100,
    VYN_HEAD_MOUTH_OPEN = 0x200
};

/* A face's main attributes (40 bytes). mask: the face's head bits & 7. */
typedef struct FaceAttributeSummary {
    int32_t mask;
    uint8_t reserved0[4];
    const float* landmark_occlusion; /* the face's occlusion values, or null */
    float eye_closed[2];
    float pose[3]; /* pose[0] is 0 */
    uint8_t reserved1[4];
} FaceAttributeSummary;

/* FaceRecord.attributes read as a record (296 bytes). Zero but for the
 * "ctx/detector/v2" contexts with the extend refiner and the IR detector
 * context. Its pointers point into the context, valid as its records. The IR
 * context keeps at VYN_TAIL_DETECTION_INDEX (in place of segmentation) the
 * i32 index of an infrared face's detection and 4 zero bytes; its
 * second-image faces have a zero tail but for the i32 at
 * VYN_TAIL_SOURCE_INDEX (in place of head_mask), the index of the infrared
 * detection the face came from. */
typedef struct FaceAttributeTail {
    const FaceAttributeSummary* summary;
    uint32_t head_mask;
    uint8_t reserved0[4];
    const float* landmark_occlusion;
    float eye_closed[2];
    float pose[3];
    float blurriness;
    LandmarkPoint gaze[4];
    float age;
    int32_t gender_class;
    float gender[2];
    int32_t eye_occlusion_class[2];
    float eye_occlusion[8];
    float mouth_open;
    int32_t mouth_occlusion_class;
    float mouth_occlusion[4];
    uint8_t reserved1[128];
    const float* segmentation; /* image height x width floats, or null */
} FaceAttributeTail;

#define VYN_TAIL_SOURCE_INDEX 8
#define VYN_TAIL_DETECTION_INDEX 288

/* What VYN_twp_detect hands out (32 bytes), owned by the context: the
 * infrared faces and the second image's faces. */
typedef struct TwpResult {
    const FaceRecord* faces;
    const FaceRecord* other_faces;
    uint64_t face_count;
    uint64_t other_face_count;
} TwpResult;

/* Face detector contexts: "ctx/detector" and "ctx/detector/v2" packs. The
 * option may be null. */
VYN_API int VYN_make_detector_context_from_file(const char* config_path,
                                                const DetectorContextOption* option,
                                                void** result);
VYN_API int VYN_make_detector_context_from_memory(const void* config_data,
                                                  const DetectorContextOption* option,
                                                  void** result);
/* Detects the faces of the image: *result lists FaceRecords (detector
 * contexts) or DetectRects (rect detector contexts), owned by the context.
 * params may be null. Calls on one context are serialised. */
VYN_API int VYN_detect(void* ctx, const Image* image, const DetectParams* params,
                       const ResultList** result);
/* The same function as VYN_detect, under the names its callers use. */
VYN_API int VYN_detect_rect(void* ctx, const Image* image, const DetectParams* params,
                            const ResultList** result);
VYN_API int VYN_HAND_detect(void* ctx, const Image* image, const DetectParams* params,
                            const ResultList** result);

/* Rect detector contexts ("ctx/detector_rect"): detector boxes only; the
 * score floor of DetectParams is not used. option may be null. */
VYN_API int VYN_make_detector_rect_context_from_file(const char* config_path,
                                                     const DeviceOption* option, void** result);
VYN_API int VYN_make_detector_rect_context_from_memory(const void* config_data,
                                                       const DeviceOption* option,
                                                       void** result);

/* IR detector contexts ("ctx/twpdetector"): faces of an infrared image and,
 * when a second image of the scene is given, the same faces there. Their
 * VYN_describe text is null. */
VYN_API int VYN_make_twp_detector_context_from_file(const char* config_path,
                                                    const DetectorContextOption* option,
                                                    void** result);
VYN_API int VYN_make_twp_detector_context_from_memory(const void* config_data,
                                                      const DetectorContextOption* option,
                                                      void** result);
/* image_other and params may be null. Takes no lock: calls on one IR context
 * must not overlap (a client sharing one serialises its calls itself). */
VYN_API int VYN_twp_detect(void* ctx, const Image* image_ir, const Image* image_other,
                           const DetectParams* params, const TwpResult** result);

/* face tracking */

/* The detection settings of one tracker detector (40 bytes). A region with
 * left >= right or top >= bottom is the whole frame; min_face_size 0: no
 * minimum; orientation 0..3. duty_ratio: the share of time the detector's
 * worker runs (0 and 1: no pause); rate: worker runs per second (0: no
 * pace); the IoU tracker's detection lasts at least 1000 / rate ms. */
typedef struct TrackerDetectorOptions {
    int32_t roi_left;
    int32_t roi_top;
    int32_t roi_right;
    int32_t roi_bottom;
    uint64_t min_face_size;
    int32_t orientation;
    float duty_ratio;
    float rate;
    uint8_t reserved[4];
} TrackerDetectorOptions;

#define VYN_MAX_TRACKER_DETECTORS 16

/* The option record of the tracker makers (1104 bytes). tracker_type (the
 * multi-detector packs): 0 independent detectors, 1 detectors sharing one
 * detection grid, 2 one detector with a grid in the caller's thread; any
 * other type fails with status 8. detector_count: 1..16, grid_rows and
 * grid_cols at least 1 (and a grid step of at least a pixel), ring_size
 * 0..64 (frames of delay), else status 10. max_faces 0 or less: no limit.
 * The "ctx/iou_tracker" packs read only config.iou and one_face_at_a_time.
 * Without a record: type 2, the default CPU device, a 1 x 1 grid,
 * max_misses 3, no face limit, no smoothing, no sorting; for the IoU kind
 * min_job_ms 32 and a 640 x 480 detector. */
typedef struct TrackerOptions {
    int32_t tracker_type;
    uint8_t reserved0[4];
    DeviceOption device_option; /* the tracking step; type 2: also the detector */
    union {
        struct { /* type 0 */
            int32_t detector_count;
            uint8_t reserved[4];
            DeviceOption detector_device_options[VYN_MAX_TRACKER_DETECTORS];
            TrackerDetectorOptions detector_options[VYN_MAX_TRACKER_DETECTORS];
            int32_t max_misses;
            int32_t ring_size;
            int32_t max_faces;
            uint8_t reserved1[4];
        } independent;
        struct { /* type 1 */
            int32_t detector_count;
            uint8_t reserved[4];
            DeviceOption detector_device_options[VYN_MAX_TRACKER_DETECTORS];
            TrackerDetectorOptions grid_options;
            int32_t max_misses;
            int32_t ring_size;
            uint64_t grid_rows;
            uint64_t grid_cols;
            int32_t max_faces;
        } shared_grid;
        struct { /* type 2 */
            TrackerDetectorOptions grid_options;
            int32_t max_misses;
            uint8_t reserved[4];
            uint64_t grid_rows;
            uint64_t grid_cols;
            int32_t max_faces;
        } single;
        struct { /* "ctx/iou_tracker" */
            uint8_t reserved[8];
            uint64_t roi_left_top;     /* i32 left, i32 top */
            uint64_t roi_right_bottom; /* i32 right, i32 bottom */
            uint64_t min_face_size;
            int32_t orientation;
            uint8_t reserved1[4];
            uint64_t min_job_ms;
            uint64_t det_height;
            uint64_t det_width;
        } iou;
        uint8_t bytes[1048];
    } config;
    uint8_t one_face_at_a_time; /* landmark models run one face at a time */
    uint8_t reserved1[7];
    uint64_t smooth_history; /* earlier boxes blended into a box; 0, 1: none */
    int32_t sort_mode;       /* 1 by box area, 2 by score, else unsorted */
    uint8_t reserved2[4];
} TrackerOptions;

/* One tracked face (4984 bytes). has_pose: pose holds the head pose.
 * attributes: zero but for "ctx/tracker/multidet/v2" packs with the extend
 * landmark step, where it reads as the first 288 bytes of a
 * FaceAttributeTail. Pointers in it are valid as the record. */
typedef struct TrackRecord {
    int64_t track_id;
    float score;
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
    uint8_t reserved0[4];
    LandmarkRecord landmarks;
    uint32_t has_pose;
    float pose[3];
    uint8_t attributes[288];
} TrackRecord;

/* Tracker contexts: "ctx/tracker/multidet", "ctx/tracker/multidet/v2" and
 * "ctx/iou_tracker" packs. options may be null. A pack asking for a landmark
 * step this build does not have (fine, pose, dense or extend landmarks, the
 * score model) fails with status 1; one that would build no tracking or no
 * rect landmark step with status 4. */
VYN_API int VYN_make_tracker_context_from_file(const char* config_path,
                                               const TrackerOptions* options, void** result);
VYN_API int VYN_make_tracker_context_from_memory(const void* config_data,
                                                 const TrackerOptions* options, void** result);
/* The five entries below refuse a context of another family, or an image
 * handed as the tracker, with VYN_STATUS_WRONG_CONTEXT, nothing logged. */
/* Tracks one frame: *result lists the TrackRecords of the faces tracked in
 * it, owned by the context until its next track call. A failure of a
 * landmark step or of a background detection fails the call that meets it
 * with that failure's status; the next calls track again. Calls on one
 * context are serialised. */
VYN_API int VYN_track_frame(void* ctx, const Image* frame, const ResultList** result);
/* detector_index -1: every detector; with a shared grid only -1 (else
 * status 7, as for an index out of range). options null: the defaults (the
 * whole frame, no minimum, orientation 0, duty ratio 1, rate 0); on IoU
 * contexts null changes nothing and the index is not used. A region with
 * no pixel in the frame finds no new faces, with any grid; tracking goes
 * on. */
VYN_API int VYN_set_tracker_detector_options(void* ctx, int32_t detector_index,
                                             const TrackerDetectorOptions* options);
/* Lets every detector worker run at once: drops their waiting frames and
 * ends their pauses. Safe while another thread tracks. */
VYN_API int VYN_tracker_wake_up(void* ctx);
/* An id no track has removes nothing (status 0). */
VYN_API int VYN_remove_track(void* ctx, int64_t track_id);
VYN_API int VYN_reset_tracker_context(void* ctx);

/* predict entries */

/* Runs the context's models on count faces, face i found in images[i];
 * *result points to count results of the context's type, owned by the
 * context. The landmark contexts read faces as DetectRects. A negative count
 * or one above VYN_MAX_CLIENT_COUNT fails with status 10; a context that does
 * not predict with
 * VYN_STATUS_WRONG_CONTEXT. */
VYN_API int VYN_predict_landmark(void* ctx, const Image* const* images, const void* faces,
                                 int count, const void** result);

/* face landmarks
 *
 * The makers of the landmark, rc, refiner and face-detail contexts take a
 * ContextOption, which may be null; a pack with another model count than
 * its kind needs fails with status 1. Calls on one context are serialised
 * (the face-detail context: calls for one part type). */

/* "ctx/landmark" (rect, fine and fine landmarks from DetectRects) and
 * "ctx/landmark/2" (flags bit 0: rect-score landmarks with the face score,
 * the option's flag byte one face per run; else rect landmarks and score 0).
 * Predict through VYN_predict_landmark: faces are DetectRects, *result
 * LandmarkRecords. "ctx/landmark/2" contexts made without an option each
 * use a CPU device of their own (dev_id 100, the next stream id), whose
 * worker thread stays until VYN_shutdown; after 1023 of them the maker
 * fails ("No suitable cpu device.", status 1). */
VYN_API int VYN_make_landmark_context_from_file(const char* config_path,
                                                const ContextOption* option, void** result);
VYN_API int VYN_make_landmark_context_from_memory(const void* config_data,
                                                  const ContextOption* option, void** result);

/* "ctx/rc_lmk": the rc classes of faces given by their landmarks. *result
 * points to count RCLandmarkResults, owned by the context. Checks and
 * statuses as VYN_predict_landmark's. */
VYN_API int VYN_make_landmark_rc_context_from_file(const char* config_path,
                                                   const ContextOption* option, void** result);
VYN_API int VYN_make_landmark_rc_context_from_memory(const void* config_data,
                                                     const ContextOption* option,
                                                     void** result);
VYN_API int VYN_predict_landmark_rc(void* ctx, const Image* const* images,
                                    const LandmarkRecord* faces, int count,
                                    const RCLandmarkResult** result);

/* "ctx/landmark_refiner" (flags bit 0: score landmarks, filling score; else
 * fine landmarks and score 0), "ctx/landmark_refiner/v2" (fine landmarks
 * scored by a face score model; made without an option it uses a CPU device
 * of its own as "ctx/landmark/2" does) and "ctx/landmark_attribute" (the
 * extend model: *result points to FaceRecords whose score is the face score,
 * whose rectangle is zero and whose attributes read as a FaceAttributeTail
 * with the landmark_occlusion pointer null (it is in the summary) and the
 * whole 260-byte value block of the model at offset 24, the heads behind
 * mouth_occlusion included). landmark_corse: count LandmarkRecords, face i in
 * images[i]; tags of 154 or more are skipped, a count above 386 gives 10.
 * The two names are one function. */
VYN_API int VYN_make_landmark_refiner_context_from_file(const char* config_path,
                                                       const ContextOption* option,
                                                       void** result);
VYN_API int VYN_make_landmark_refiner_context_from_memory(const void* config_data,
                                                         const ContextOption* option,
                                                         void** result);
VYN_API int VYN_predict_landmark_refine(void* ctx, const Image* const* images,
                                        const LandmarkRecord* landmark_corse, int count,
                                        const void** result);
VYN_API int VYN_predict_landmark_attribute(void* ctx, const Image* const* images,
                                           const LandmarkRecord* landmark_corse, int count,
                                           const void** result);

/* Face-detail part types: 1 << i for i = 0..11 (8 and 16 the eyes, 256 the
 * contour). */

/* The points of one face for one part (40 bytes): count points of the part;
 * has_extra for types 8, 16 and 256. Eyes with 129 points: count 127, extra
 * point 127, extra_value the bits of point 128's x; with 66 points: count 63,
 * extra point 64, extra_value the bits of point 65's x. Contour: extra
 * points the last 16 points (extra_value 16), or with fewer than 16 points
 * count 0, null extra points and extra_value 0. */
typedef struct FaceDetailResult {
    const LandmarkPoint* points;
    uint64_t count;
    bool has_extra;
    uint8_t reserved[7];
    union {
        LandmarkPoint point;
        const LandmarkPoint* points;
    } extra;
    uint64_t extra_value;
} FaceDetailResult;

/* The pack's configuration holds an i32 flag word with bit i for each
 * configured part and one model per set bit among bits 0..11 (else status
 * 4). The option's flag byte and count ask for that many copies of the
 * contour network (a count above 16 fails with status 1; 0 or a clear flag:
 * one network), which run in parallel on the device dev_id
 * VYN_DEFAULT_CPU_DEVICE (on one CPU device they take turns). */
VYN_API int VYN_make_face_detail_lmk_context_from_file(const char* config_path,
                                                      const ContextOption* option,
                                                      void** result);
VYN_API int VYN_make_face_detail_lmk_context_from_memory(const void* config_data,
                                                        const ContextOption* option,
                                                        void** result);
/* The points of one configured part type for count faces of image: *result
 * lists count FaceDetailResults, valid until the next call for the same type
 * on the context (count 0: an empty list). A count above
 * VYN_MAX_CLIENT_COUNT, a type naming no configured part, or bits above 11, or
 * more than one part: status 10. Calls for different types may run at once. */
VYN_API int VYN_densify(void* ctx, uint32_t type, const Image* image, const LandmarkRecord* faces,
                        uint64_t count, const ResultList** result);
/* *number: the configured parts; *flag: the flag word sign-extended. */
VYN_API int VYN_get_face_detail_number(void* ctx, uint64_t* number);
VYN_API int VYN_get_face_detail_flag(void* ctx, int64_t* flag);

/* monitoring, human attributes, optical flow and scene classification
 *
 * Makers as the classifier families'. orientation: 0 upright, 1 and 3 the
 * quarter turns (turned back clockwise and counter-clockwise), 2 the half
 * turn; above 3 gives 10 before anything is read. */

/* A box in image pixels (16 bytes); right and bottom exclusive. */
typedef struct IntRect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} IntRect;

/* The last driver-status result (56 bytes), owned by the context. status: 0
 * neither score above its threshold, 1 scores[1] above the first, 2
 * scores[2] above the second (scores[1] not above the first), 4 the model
 * gave no scores (the scores stay as they were). Up to 13 scores of the
 * model's first row, in order; later ones are dropped, and slots past this
 * call's values keep earlier calls' scores. */
typedef struct DriverStatusResult {
    int32_t status;
    float scores[13];
} DriverStatusResult;

VYN_API int VYN_make_driver_status_context_from_file(const char* config_path,
                                                     const DeviceOption* option, void** ctx);
VYN_API int VYN_make_driver_status_context_from_memory(const void* config_data,
                                                       const DeviceOption* option, void** ctx);
/* The face box widened by the model's margins (as the orientation turns
 * them), clamped to the image; a box whose clamped region is empty gives
 * 10. One caller at a time per context (no lock). */
VYN_API int VYN_predict_driver_status(void* ctx, const Image* image, IntRect face,
                                      uint32_t orientation, const DriverStatusResult** result);

/* PERCLOS contexts have no description (VYN_describe gives 2) and count as
 * live contexts for VYN_shutdown. */
VYN_API int VYN_make_perclos_context_from_file(const char* config_path, const DeviceOption* option,
                                               void** ctx);
VYN_API int VYN_make_perclos_context_from_memory(const void* config_data,
                                                 const DeviceOption* option, void** ctx);
/* *result: the model's first value, -100.0 when its output is not 2-D;
 * owned by the context. The gray plane, or once use_color was true the
 * red channel of BGR for good; mirror flips the crop left to right. The
 * box must lie inside the image, not empty, else 10. One caller at a time
 * per context (no lock). */
VYN_API int VYN_predict_perclos(void* ctx, const Image* image, IntRect face, bool mirror,
                                bool use_color, const float** result);

/* One attribute: the index of its largest value (the first of equal ones)
 * and that value. */
typedef struct HumanAttributeScore {
    int32_t label;
    float score;
} HumanAttributeScore;

/* 13 attributes of one person (104 bytes): 0 to 11 labels 0 to 2, 12 labels
 * 0 to 6. */
typedef struct HumanAttributeItem {
    HumanAttributeScore attributes[13];
} HumanAttributeItem;

/* Filled for the caller (16 bytes): items is the caller's array of as many
 * items as boxes. */
typedef struct HumanAttributeResult {
    int32_t count;
    HumanAttributeItem* items;
} HumanAttributeResult;

VYN_API int VYN_make_human_attr_context_from_file(const char* config_path,
                                                  const DeviceOption* option, void** ctx);
VYN_API int VYN_make_human_attr_context_from_memory(const void* config_data,
                                                    const DeviceOption* option, void** ctx);
/* count boxes (1 to VYN_MAX_CLIENT_COUNT, else 10); a null result->items
 * gives 3 ("null pointer: items"). A model giving more rows than boxes or
 * rows of fewer than 43 values fails (1) with nothing written. */
VYN_API int VYN_predict_human_attr(void* ctx, const Image* image, const IntRect* rects, int count,
                                   HumanAttributeResult* result);

/* Caller-prepared floats (16 bytes): size counts floats. */
typedef struct FlowInput {
    const float* data;
    uint64_t size;
} FlowInput;

/* The model's floats (32 bytes), owned by the context until its next
 * prediction, and the pack's output dimensions. */
typedef struct FlowResult {
    const float* data;
    int64_t dims[3];
} FlowResult;

/* A pack whose device word loads nothing ("neuron-aia", an unknown word, a
 * refused operator) gives 1 and a null *ctx. Dimension texts: three
 * non-negative numbers joined by "x" (empty pieces dropped), and an operator
 * of one output, else the maker fails. Optical-flow contexts have no description and count as live
 * contexts for VYN_shutdown. */
VYN_API int VYN_make_optical_flow_context_from_file(const char* config_path,
                                                    const DeviceOption* option, void** ctx);
VYN_API int VYN_make_optical_flow_context_from_memory(const void* config_data,
                                                      const DeviceOption* option, void** ctx);
/* The input dimensions; null d0, d1 or d2 gives 3. */
VYN_API int VYN_describe_optical_flow(void* ctx, int64_t* d0, int64_t* d1, int64_t* d2);
/* input->size must be d0 x d1 x d2 (else "Error[10] ..." and 10, result
 * untouched); input->data may be null only when that is 0. An operator
 * output of fewer than the pack's o0 x o1 x o2 floats fails (1). */
VYN_API int VYN_predict_optical_flow(void* ctx, const FlowInput* input, FlowResult* result);

/* Scene classification. The _extern_c_opr_ makers read the pack's device
 * word: "tqr" runs the model as a graph, "snpe", "snpe-dsp", "snpe-aip",
 * "neuropilot-apu" and "neuron-aia" through the extern-C loader of that
 * name (a missing loader or refused operator still makes the context, whose
 * predictions then give count 0), any other word loads nothing (count 0);
 * an operator of more than one output fails the maker (1). The plain makers
 * always run a graph. Text lengths of the pack must not be
 * negative or exceed the pack. */
VYN_API int VYN_make_scene_context_from_file(const char* config_path, const DeviceOption* option,
                                             void** ctx);
VYN_API int VYN_make_scene_context_from_memory(const void* config_data, const DeviceOption* option,
                                               void** ctx);
VYN_API int VYN_make_scene_extern_c_opr_context_from_file(const char* config_path,
                                                          const DeviceOption* option, void** ctx);
VYN_API int VYN_make_scene_extern_c_opr_context_from_memory(const void* config_data,
                                                            const DeviceOption* option,
                                                            void** ctx);
/* *result: one float per class, owned by the context until its next
 * prediction. An operator reporting more than four dimensions, or outputs
 * smaller than their count, fail (1). */
VYN_API int VYN_predict_scene(void* ctx, const Image* image, uint32_t orientation,
                              const ResultList** result);
VYN_API int VYN_predict_scene_extern_c_opr(void* ctx, const Image* image, uint32_t orientation,
                                           const ResultList** result);
/* The pack's texts (cut at their first NUL), owned by the context; no lock. */
VYN_API int VYN_class_string(void* ctx, const char** str);
VYN_API int VYN_show_class_string(void* ctx, const char** str);
VYN_API int VYN_class_string_extern_c_opr(void* ctx, const char** str);
VYN_API int VYN_show_class_string_extern_c_opr(void* ctx, const char** str);

/* human-body families
 *
 * Makers as the classifier families' (nullable DeviceOption, default model
 * key, one model per pack), with the out argument result; the memory makers
 * of the segmentation, Nml, Ctupper, inpainting, hair segmentation, human
 * detect, extern-C and AIA segmentation contexts set the engine's log level
 * to 2 before they read the pack. Results belong to the context and stay
 * valid until its next call or release. */

/* A segmentation result (32 bytes): rows[i] points at row i of the score
 * map, width values apart; class_value is the network's "class" value, 0
 * without one. */
typedef struct HumanSegResult {
    uint64_t height;
    uint64_t width;
    const float* const* rows;
    float class_value;
} HumanSegResult;

/* "seg/human" on the engine graph at the image's own size: "data" (1, 3, H,
 * W) from the BGR plane; score.shape[0] x H rows. A score map smaller than
 * its rows fails (status 1). */
VYN_API int VYN_HUM_make_human_segmentation_context_from_file(const char* config_path,
                                                              const DeviceOption* device_option,
                                                              void** result);
VYN_API int VYN_HUM_make_human_segmentation_context_from_memory(const void* config_data,
                                                                const DeviceOption* device_option,
                                                                void** result);
VYN_API int VYN_HUM_segment(void* ctx, const Image* image, const void* unused,
                            const HumanSegResult** result);

/* "seg/human" and "seg/human_dla" through an extern-C plug-in registered
 * under the model's device word ("snpe", "snpe-dsp", "snpe-aip",
 * "neuropilot-apu", "neuron-aia"), or the engine graph ("tqr"); another word
 * gives empty results (status 0, no rows, 0 x 0). Without a loader or a
 * descriptor the makers return 1 with a null context. A number text of the
 * model must convert whole (else status 1); "seg/human_dla" holds 1 to 16
 * outputs and as many scales and zero points. Images with an f32c4 or f32cn
 * plane run from their floats: in_channels must be the plane's channel count
 * and height x width x out_channels values must lie in the output (else
 * 10); from_uint8, "tqr" and "neuron-aia" fail there (status 1, the image's
 * or the tensor's dtype text). Other images run from their BGR plane, whose
 * channel count must be the descriptor's channels (else status 1, "the
 * images are not in the same shape"). */
VYN_API int VYN_HUM_make_human_segmentation_extern_c_opr_context_from_file(
        const char* config_path, const DeviceOption* device_option, void** result);
VYN_API int VYN_HUM_make_human_segmentation_extern_c_opr_context_from_memory(
        const void* config_data, const DeviceOption* device_option, void** result);
VYN_API int VYN_HUM_segment_extern_c_opr(void* ctx, const Image* image, const void* unused,
                                         const HumanSegResult** result, bool from_uint8,
                                         uint32_t in_channels, uint32_t out_channels);
/* The plug-in's Uint8 output: rows holds pointers to uint8_t rows (cast
 * each one), s1 x s3 of them, width bytes apart; rows that would pass the
 * output's bytes (an empty batch axis) give 10. */
VYN_API int VYN_HUM_segment_extern_c_opr_uint8(void* ctx, const Image* image, const void* unused,
                                               const HumanSegResult** result);

/* "seg/human" on the "neuron-aia" plug-in only; making one sets the SDK log
 * level to 0. from_uint8 with in_channels 1 feeds the gray plane, with 3
 * the BGR plane; in_channels must be the plane's channel count (else 10).
 * Float planes fail (status 1): the operator's input is Uint8. */
VYN_API int VYN_HUM_make_human_segmentation_aia_extern_c_opr_context_from_file(
        const char* config_path, const DeviceOption* device_option, void** result);
VYN_API int VYN_HUM_make_human_segmentation_aia_extern_c_opr_context_from_memory(
        const void* config_data, const DeviceOption* device_option, void** result);
VYN_API int VYN_HUM_segment_aia_extern_c_opr(void* ctx, const Image* image, const void* unused,
                                             const HumanSegResult** result, bool from_uint8,
                                             uint32_t in_channels, uint32_t unused7);

/* Tarvo (8 bytes): the first "clsfy" value and a word that is always 0. */
typedef struct TarvoScore {
    float score;
    int32_t zero;
} TarvoScore;

/* Packs read with the fallback key; the memory maker leaves the engine's log
 * level alone. face_rect: left, top, right, bottom into "bbox" (1, 2, 2);
 * the image needs a depth plane (else 1, "no depth data"). */
VYN_API int VYN_HUM_make_tarvo_context_from_file(const char* config_path,
                                                 const DeviceOption* device_option,
                                                 void** result);
VYN_API int VYN_HUM_make_tarvo_context_from_memory(const void* config_data,
                                                   const DeviceOption* device_option,
                                                   void** result);
VYN_API int VYN_HUM_detect(void* ctx, const Image* image, const int32_t* face_rect,
                           TarvoScore* result);

/* Ctupper (24 bytes): "pred"'s axes 1 and 0 and its floats. */
typedef struct HumanCtupperResult {
    uint64_t dim1;
    uint64_t dim0;
    const float* pred;
} HumanCtupperResult;

VYN_API int VYN_HUM_make_human_Ctupper_context_from_file(const char* config_path,
                                                         const DeviceOption* device_option,
                                                         void** result);
VYN_API int VYN_HUM_make_human_Ctupper_context_from_memory(const void* config_data,
                                                           const DeviceOption* device_option,
                                                           void** result);
/* The gray plane as "img" (1, 1, H, W). */
VYN_API int VYN_HUM_Ctupper(void* ctx, const Image* image, const void* unused,
                            HumanCtupperResult* result);

/* Nml (32 bytes): "pred" (1, height, width, 3) times 255; class_value 0. */
typedef struct HumanNmlResult {
    uint64_t height;
    uint64_t width;
    const float* data;
    float class_value;
} HumanNmlResult;

VYN_API int VYN_HUM_make_human_Nml_context_from_file(const char* config_path,
                                                     const DeviceOption* device_option,
                                                     void** result);
VYN_API int VYN_HUM_make_human_Nml_context_from_memory(const void* config_data,
                                                       const DeviceOption* device_option,
                                                       void** result);
/* The BGR plane as "img" (1, 3, H, W); a "pred" of fewer than H x W x 3
 * values, or than its own height x width x 3, fails (status 1). */
VYN_API int VYN_HUM_nml(void* ctx, const Image* image, const void* unused,
                        HumanNmlResult* result);

/* Inpainting (24 bytes): the picture's size and the output "mask". */
typedef struct HumanInpaintingResult {
    uint64_t height;
    uint64_t width;
    const float* data;
} HumanInpaintingResult;

VYN_API int VYN_HUM_make_human_inpainting_context_from_file(const char* config_path,
                                                            const DeviceOption* device_option,
                                                            void** result);
VYN_API int VYN_HUM_make_human_inpainting_context_from_memory(const void* config_data,
                                                              const DeviceOption* device_option,
                                                              void** result);
/* Both images' f32c3 planes copied unchanged into the inputs "image" and
 * "mask", which keep the model's shapes: an image of more floats than its
 * input holds fails with 10 before anything is copied; one without an f32c3
 * plane with 1 ("no f32c3 data"). */
VYN_API int VYN_HUM_inpainting(void* ctx, const Image* image, const Image* mask,
                               const void* unused, const HumanInpaintingResult** result);

/* One plane of a v2 result (24 bytes), height x width floats row-major. */
typedef struct SegPlane {
    uint64_t height;
    uint64_t width;
    const float* data;
} SegPlane;

VYN_API int VYN_HUM_make_human_segmentation_context_v2_from_file(
        const char* config_path, const DeviceOption* device_option, void** result);
VYN_API int VYN_HUM_make_human_segmentation_context_v2_from_memory(
        const void* config_data, const DeviceOption* device_option, void** result);
/* images[0] colour (BGR), [1] depth, [2] infrared (gray), fed where the bit
 * of *input_mask (bit 0, 1, 2) is set and the network has the input ("img"
 * or "data", "depth", "ir"); an input left out, or not fed because the call
 * failed, keeps its last values. A requested image that is null gives 3
 * ("null pointer: image"), one that is not an image 2; a null input_mask 3
 * ("null pointer: input_mask"). *result: SegPlane items, the
 * "mask" plane, the "hair" plane and one or two planes of "trimap" (or of
 * "score" when the network has no "trimap"), each present only when the
 * network has that output. */
VYN_API int VYN_HUM_segment_v2(void* ctx, const Image* const* images, const uint64_t* input_mask,
                               const ResultList** result);

/* hand analysis */

/* The option record of the hand detector makers (40 bytes). device: with
 * dev_id and stream_id both -1, the default CPU device, as without an option
 * (the warm-up sizes still count). warmup_height, warmup_width: with global
 * option 4 and both non-zero, the grid detector runs once on zeros of that
 * size while it is made (each at most VYN_MAX_HAND_SIDE, else 10). */
typedef struct HandDetectorOption {
    DeviceOption device;
    uint64_t warmup_height;
    uint64_t warmup_width;
} HandDetectorOption;

/* One hand box (56 bytes), in pixels of the image. The extra values of the
 * box are extra_begin .. extra_end (extra_capacity is the end of their
 * storage), owned by the context like the record. label: 0 from the grid
 * detector, 1 or 2 (the class) from the anchor detector. */
typedef struct HandDetectRect {
    float score;
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
    uint8_t reserved0[4];
    const float* extra_begin;
    const float* extra_end;
    const float* extra_capacity;
    int32_t label;
    uint8_t reserved1[4];
} HandDetectRect;

/* The largest side, in pixels, a hand detector works at (warm-up sizes, the
 * image after the long-side resize). */
#define VYN_MAX_HAND_SIDE 32768

/* Hand detector contexts ("ctx/hand_detector"). VYN_HAND_detect (above)
 * lists HandDetectRects. The hand detector reads DetectParams as: the
 * region of interest (it counts when right > left and bottom > top; clamped
 * to the image; one wholly outside the image fails with 10), min_face_size
 * as the long side the image is scaled to (images of 40 pixels or less on
 * their long side are not scaled; 0, as before any params, scales none; a
 * side of the scaled image above VYN_MAX_HAND_SIDE or of 0 fails with 10;
 * the scaled image is at most that long side squared, whatever the aspect
 * ratio)
 * and the orientation; score_floor is not read. The anchor detector reads
 * none of them. Without params the previous settings stay. */
VYN_API int VYN_HAND_make_detector_context_from_file(const char* config_path,
                                                     const HandDetectorOption* option,
                                                     void** result);
VYN_API int VYN_HAND_make_detector_context_from_memory(const void* config_data,
                                                       const HandDetectorOption* option,
                                                       void** result);

/* The option record of the gesture and key-point makers (32 bytes): the
 * device part as for HandDetectorOption; warmup_batch: the batch of the
 * warm-up run of global option 4 (1 without a record; 1 to
 * VYN_MAX_CLIENT_COUNT, else 10). */
typedef struct HandBatchOption {
    DeviceOption device;
    uint64_t warmup_batch;
} HandBatchOption;

/* The class scores of one hand (24 bytes): scores .. scores_end, the
 * network's row for the hand (storage up to scores_capacity), owned by the
 * context. */
typedef struct HandGestureScores {
    const float* scores;
    const float* scores_end;
    const float* scores_capacity;
} HandGestureScores;

#define VYN_HAND_KEYPOINTS 21

/* The key points of one hand (264 bytes): entries 0..count-1 hold the tags
 * in ascending order and their points, in pixels of the image. gesture: the
 * finger-state gesture 0..8 (key-point gesture contexts with 21 points),
 * else -1. */
typedef struct HandKeypointRecord {
    uint32_t tags[VYN_HAND_KEYPOINTS];
    LandmarkPoint points[VYN_HAND_KEYPOINTS];
    int32_t gesture;
    uint64_t count;
} HandKeypointRecord;

/* Gesture contexts ("ctx/hand_gesture"), key-point contexts
 * ("ctx/hand_keypoint") and key-point gesture contexts
 * ("ctx/hand_keypoint/gesture", two models: model 1 for hands of class 1,
 * model 0 for class 2). option may be null. */
VYN_API int VYN_HAND_make_gesture_context_from_file(const char* config_path,
                                                    const HandBatchOption* option, void** result);
VYN_API int VYN_HAND_make_gesture_context_from_memory(const void* config_data,
                                                      const HandBatchOption* option,
                                                      void** result);
VYN_API int VYN_HAND_make_keypoint_context_from_file(const char* config_path,
                                                     const HandBatchOption* option,
                                                     void** result);
VYN_API int VYN_HAND_make_keypoint_context_from_memory(const void* config_data,
                                                       const HandBatchOption* option,
                                                       void** result);
VYN_API int VYN_HAND_make_keypoint_gesture_context_from_file(const char* config_path,
                                                             const HandBatchOption* option,
                                                             void** result);
VYN_API int VYN_HAND_make_keypoint_gesture_context_from_memory(const void* config_data,
                                                               const HandBatchOption* option,
                                                               void** result);
/* One function under three names; the context decides what is computed.
 * hands: count rectangles of the image (0 to VYN_MAX_CLIENT_COUNT, else
 * 10), each with right > left and bottom > top (else 10); the gesture and
 * key-point contexts refuse one that leaves the image (10), the key-point
 * gesture context clamps it to the image and reads the angle field as the
 * i32 hand class, 1 or 2 (else 10). *result: a ResultList of
 * HandGestureScores (gesture contexts) or the first of count
 * HandKeypointRecords, owned by the context until its next prediction.
 * Calls on one context are serialised. */
VYN_API int VYN_HAND_gesture_predict(void* ctx, const Image* image, const DetectRect* hands,
                                     uint64_t count, const void** result);
VYN_API int VYN_HAND_predict_keypoint(void* ctx, const Image* image, const DetectRect* hands,
                                      uint64_t count, const void** result);
VYN_API int VYN_HANDGesture_predict_keypoint(void* ctx, const Image* image,
                                             const DetectRect* hands, uint64_t count,
                                             const void** result);
/* liveness contexts
 *
 * Five kinds, each made from a pack of one model read with the liveness key
 * ("Error[6] unexpected number of models: <n>"; a model of another kind:
 * "Error[5] <Kind>: no driver available for <kind>"); the out argument is
 * named "result". A classify call takes count faces (1 to
 * VYN_MAX_CLIENT_COUNT, else 10); element i of every array belongs to face
 * i, and a face's images of one input must have face 0's size (else 10).
 * Landmark records: a count above 386 fails with 10, tags of 154 or more are
 * skipped, a missing tag the model needs fails with 14. Results belong to
 * the context until its next classify or its release. Liveness contexts
 * take no lock: each serves one caller at a time (calls on one context must
 * not overlap); distinct contexts are independent. */

/* A face's liveness (16 bytes): the score and three per-type scores (FMP:
 * the model's, -1 each without them; IR and RGB-IR: 0). */
typedef struct LivenessResult {
    float score;
    float type_scores[3];
} LivenessResult;

/* The IR makers' option record (48 bytes); null: the default CPU device and
 * no fixed shapes. fixed_input_shape: the network is loaded with "data"
 * {1, input_height, input_width, 1} and "landmark" {1, 81, 2} (when the SDK
 * builds the graph, option 6). */
typedef struct IrLivenessOption {
    DeviceOption device;
    uint64_t input_height;
    uint64_t input_width;
    bool fixed_input_shape;
    uint8_t reserved[7];
} IrLivenessOption;

VYN_API int VYN_LIVE_make_depth_context_from_file(const char* config_path,
                                                  const DeviceOption* option, void** result);
VYN_API int VYN_LIVE_make_depth_context_from_memory(const void* config_data,
                                                    const DeviceOption* option, void** result);
VYN_API int VYN_LIVE_make_fmp_context_from_file(const char* config_path,
                                                const DeviceOption* option, void** result);
VYN_API int VYN_LIVE_make_fmp_context_from_memory(const void* config_data,
                                                  const DeviceOption* option, void** result);
VYN_API int VYN_LIVE_make_idmix_context_from_file(const char* config_path,
                                                  const DeviceOption* option, void** result);
VYN_API int VYN_LIVE_make_idmix_context_from_memory(const void* config_data,
                                                    const DeviceOption* option, void** result);
VYN_API int VYN_LIVE_make_ir_context_from_file(const char* config_path,
                                               const IrLivenessOption* option, void** result);
VYN_API int VYN_LIVE_make_ir_context_from_memory(const void* config_data,
                                                 const IrLivenessOption* option, void** result);
VYN_API int VYN_LIVE_make_rgb_ir_context_from_file(const char* config_path,
                                                   const DeviceOption* option, void** result);
VYN_API int VYN_LIVE_make_rgb_ir_context_from_memory(const void* config_data,
                                                     const DeviceOption* option, void** result);

/* Depth images and landmarks: *result = count scores. */
VYN_API int VYN_LIVE_depth_classify(void* ctx, Image* const* images,
                                    const LandmarkRecord* landmark_maps, uint64_t count,
                                    const float** result);
/* FMP or IR contexts (one entry under two names): *result = count records.
 * FMP flags 0, 2, 4 and 5 scale the image (flags 0 and 2: the face's crop
 * when the model crops) bilinearly into the network's input: a crop or
 * image, or its scaled picture, of under two rows or columns fails with 10
 * and a line naming both sizes. */
VYN_API int VYN_LIVE_fmp_classify(void* ctx, Image* const* images,
                                  const LandmarkRecord* landmarks, uint64_t count,
                                  const LivenessResult** result);
VYN_API int VYN_LIVE_ir_classify(void* ctx, Image* const* images, const LandmarkRecord* landmarks,
                                 uint64_t count, const LivenessResult** result);
/* *result = 2 x count floats: each face's score, then 1 - score. */
VYN_API int VYN_LIVE_idmix_classify(void* ctx, Image* const* ir_images,
                                    Image* const* depth_images, const LandmarkRecord* landmarks,
                                    uint64_t count, const float** result);
VYN_API int VYN_LIVE_rgb_ir_classify(void* ctx, Image* const* rgb_images,
                                     const LandmarkRecord* rgb_landmarks, Image* const* ir_images,
                                     const LandmarkRecord* ir_landmarks, uint64_t count,
                                     const LivenessResult** result);
/* *flags: bit k set when type_scores[k] holds a model output (FMP 7 or 0;
 * the others 0). One entry under four names, for every kind but depth (a
 * depth context gives VYN_STATUS_WRONG_CONTEXT); a null flags is logged as
 * "result". */
VYN_API int VYN_LIVE_fmp_get_result_flags(void* ctx, int* flags);
VYN_API int VYN_LIVE_idmix_get_result_flags(void* ctx, int* flags);
VYN_API int VYN_LIVE_ir_get_result_flags(void* ctx, int* flags);
VYN_API int VYN_LIVE_rgb_ir_get_result_flags(void* ctx, int* flags);

/* NNP: the gray plane aligned on the mean face shape in 100 x 100 (border
 * replicated), the model's output "pred" (shape[0] x shape[1] values) and
 * then the six coefficients a, b, tx, c, d, ty of the image-to-crop map. */
VYN_API int VYN_make_nnp_context_from_file(const char* config_path, const DeviceOption* option,
                                           void** ctx);
VYN_API int VYN_make_nnp_context_from_memory(const void* config_data, const DeviceOption* option,
                                             void** ctx);
VYN_API int VYN_predict_nnp(void* ctx, const Image* image, const LandmarkRecord* landmarks,
                            ResultList* result);

/* feature contexts
 *
 * Made from a pack of one model (the feature network) or four (the feature
 * network, a rect landmark model and two fine landmark models); another
 * count fails with "Error[4] FeatureContextImpl unexpected number of models:
 * <n>". The pack's configuration kind is not examined. option: the device
 * and, at byte 24, allow_sdk_graph (null: the default CPU device, false).
 *
 * A feature is the 4 n bytes of n little-endian floats XORed with a
 * keystream that depends only on the length and a constant built into the
 * library: the scrambling hides nothing. Features are biometric data in the
 * clear; store and send them as such. The library never logs them.
 *
 * Feature contexts take no lock: calls on one context (extraction and
 * comparison) must not overlap, and a returned array must not be read while
 * another thread calls an extraction or VYN_compare_features_MxN on the same
 * context. Distinct contexts are independent. */

/* One feature (16 bytes): length bytes at data, owned by the context until
 * its next extraction of any kind or its release. */
typedef struct FeatureData {
    const uint8_t* data;
    uint64_t length;
} FeatureData;

/* Five values copied from the feature model, not interpreted (20 bytes). */
typedef struct FeatureThresholds {
    uint32_t values[5];
} FeatureThresholds;

/* The comparator (24 bytes): algorithm 0 is the score
 * 100 / (exp(sigmoid_slope d + sigmoid_bias) + 1) of the squared distance d. */
typedef struct ComparisonAlgorithm {
    int32_t algorithm;
    uint8_t reserved[4]; /* zero */
    float sigmoid_slope;
    float sigmoid_bias;
    int64_t model_param;
} ComparisonAlgorithm;

VYN_API int VYN_make_feature_context_from_file(const char* config_path,
                                               const ContextOption* option, void** result);
VYN_API int VYN_make_feature_context_from_memory(const void* config_data,
                                                 const ContextOption* option, void** result);

/* Through the body of VYN_predict_landmark (checks in its order, a negative
 * count fails with 10): *result = count features, face i of images[i]. */
VYN_API int VYN_extract(void* ctx, const Image* const* images, const LandmarkRecord* faces,
                        int count, const FeatureData** result);
/* The same, each feature the mean of the face's and its mirror image's: two
 * network runs, or (support_batch_size) one run of 2 count faces. */
VYN_API int VYN_extract_for_snpe(void* ctx, const Image* const* images,
                                 const LandmarkRecord* faces, int count,
                                 const FeatureData** result);
VYN_API int VYN_extract_for_snpe_support_batch_size(void* ctx, const Image* const* images,
                                                    const LandmarkRecord* faces, int count,
                                                    const FeatureData** result);
VYN_API int VYN_get_feature_score_thresholds(void* ctx, FeatureThresholds* result);
VYN_API int VYN_get_comparison_algorithm(void* ctx, ComparisonAlgorithm* result);
/* Unequal lengths fail with 10. */
VYN_API int VYN_compare_features(void* ctx, const FeatureData* a, const FeatureData* b,
                                 float* result);
/* *result = m x n scores, element i n + j scoring a[i] against b[j], owned by
 * the context until its next such call with m and n above 0; m or n 0 gives
 * null and keeps the previous scores. A length other than a[0]'s fails with
 * 10. */
VYN_API int VYN_compare_features_MxN(void* ctx, const FeatureData* a, size_t m,
                                     const FeatureData* b, size_t n, const float** result);

/* face attributes
 *
 * Each attribute context runs one model on count faces given by their
 * landmarks (LandmarkRecords, tags below 154), face i found in images[i]:
 * one batch, one run. *result points to count results of the context's
 * type, owned by the context and valid until its next predict or its
 * release. The makers take a ContextOption, which may be null; the
 * blurness, eye-status, mouth-status and pose makers hand its flag byte on
 * as allow_sdk_graph (with global option 6 the SDK builds the graph and
 * keeps only the compiled run). A failed maker returns non-zero (the error
 * number where there is one) and stores nothing. The predict entries check
 * ctx, images, images[i] (i < count), faces and result in that order
 * (status 3), refuse a context of another family (2) and a negative count
 * (10). Calls on one context are serialised; read a result array only while
 * no other thread predicts on the same context. */

/* age in years; gender 1 when gender_scores[0] < gender_scores[1], else 0
 * (16 bytes) */
typedef struct AgeGenderResult {
    float age;
    int32_t gender;
    float gender_scores[2];
} AgeGenderResult;

/* Eye 0 is the eye around landmark 36, eye 1 the eye around 52; eye_state
 * the index of the largest of its six scores, the first of equal ones (56
 * bytes). */
typedef struct EyeStatusResult {
    int32_t eye_state[2];
    float eye_scores[2][6];
} EyeStatusResult;

/* state: the index of the largest score, the first of equal ones (20
 * bytes) */
typedef struct MouthStatusResult {
    int32_t state;
    float scores[4];
} MouthStatusResult;

/* roll: the model's third angle less the in-plane rotation of the face
 * crop (radians); pose0, pose1 the first two as they come (12 bytes) */
typedef struct PoseResult {
    float roll;
    float pose0;
    float pose1;
} PoseResult;

/* "ctx/age_gender": *result AgeGenderResults. */
VYN_API int VYN_make_age_gender_context_from_file(const char* config_path,
                                                  const ContextOption* option, void** result);
VYN_API int VYN_make_age_gender_context_from_memory(const void* config_data,
                                                    const ContextOption* option, void** result);
VYN_API int VYN_predict_age_gender(void* ctx, const Image* const* images,
                                   const LandmarkRecord* faces, int count, const void** result);
/* "ctx/blurness": one float per face, from landmarks or from DetectRects;
 * both entries share one result array. */
VYN_API int VYN_make_blurness_context_from_file(const char* config_path,
                                                const ContextOption* option, void** result);
VYN_API int VYN_make_blurness_context_from_memory(const void* config_data,
                                                  const ContextOption* option, void** result);
VYN_API int VYN_predict_blurness(void* ctx, const Image* const* images,
                                 const LandmarkRecord* faces, int count, const void** result);
VYN_API int VYN_predict_blurness_from_rect(void* ctx, const Image* const* images,
                                           const DetectRect* faces, int count,
                                           const float** result);
/* Any kind: *result EyeStatusResults. */
VYN_API int VYN_make_eye_status_context_from_file(const char* config_path,
                                                  const ContextOption* option, void** result);
VYN_API int VYN_make_eye_status_context_from_memory(const void* config_data,
                                                    const ContextOption* option, void** result);
VYN_API int VYN_predict_eye_status(void* ctx, const Image* const* images,
                                   const LandmarkRecord* faces, int count, const void** result);
/* Any kind: one float per face. */
VYN_API int VYN_make_minority_context_from_file(const char* config_path,
                                                const ContextOption* option, void** result);
VYN_API int VYN_make_minority_context_from_memory(const void* config_data,
                                                  const ContextOption* option, void** result);
VYN_API int VYN_predict_minority(void* ctx, const Image* const* images,
                                 const LandmarkRecord* faces, int count, const void** result);
/* Any kind: *result MouthStatusResults; a face whose four mouth landmarks
 * lie on one line fails the call with status 10. */
VYN_API int VYN_make_mouth_status_context_from_file(const char* config_path,
                                                    const ContextOption* option, void** result);
VYN_API int VYN_make_mouth_status_context_from_memory(const void* config_data,
                                                      const ContextOption* option,
                                                      void** result);
VYN_API int VYN_predict_mouth_status(void* ctx, const Image* const* images,
                                     const LandmarkRecord* faces, int count,
                                     const void** result);
/* Any kind: *result PoseResults. */
VYN_API int VYN_make_pose_context_from_file(const char* config_path, const ContextOption* option,
                                            void** result);
VYN_API int VYN_make_pose_context_from_memory(const void* config_data,
                                              const ContextOption* option, void** result);
VYN_API int VYN_predict_pose(void* ctx, const Image* const* images, const LandmarkRecord* faces,
                             int count, const void** result);
/* "ctx/quality": one float per face. */
VYN_API int VYN_make_quality_context_from_file(const char* config_path,
                                               const ContextOption* option, void** result);
VYN_API int VYN_make_quality_context_from_memory(const void* config_data,
                                                 const ContextOption* option, void** result);
VYN_API int VYN_predict_quality(void* ctx, const Image* const* images,
                                const LandmarkRecord* faces, int count, const void** result);

/* eye gaze
 *
 * One prepared image a call (already input_height x input_width, of the
 * plane VYN_get_gaze_info names) and two head-pose values. The pack holds
 * one model; its configuration is four i32: input_height, input_width,
 * colour space (0 BGR, 1 gray) and output_index (the first of the two gaze
 * values in the output row). */

/* values: the output row of the last predict (owned by the context, valid
 * until its next predict or release); gaze: values[output_index] and the
 * next one (24 bytes) */
typedef struct GazeResult {
    const float* values;
    int64_t output_index;
    float gaze[2];
} GazeResult;

/* color_spaces: 2 BGR, 1 gray (24 bytes) */
typedef struct GazeInfo {
    int64_t input_height;
    int64_t input_width;
    int32_t color_spaces;
    uint8_t reserved[4];
} GazeInfo;

/* A configuration with a size outside 1..2048 or a colour space other than
 * 0 and 1 fails the maker; an output_index that leaves no two values in
 * the row fails the predict. */
VYN_API int VYN_make_gaze_context_from_file(const char* config_path, const DeviceOption* device,
                                            void** ctx);
VYN_API int VYN_make_gaze_context_from_memory(const void* config_data, const DeviceOption* device,
                                              void** ctx);
/* The image planar (NCHW) or interleaved (NHWC); the NHWC entry writes the
 * head pose only when the network reads "headpose". */
VYN_API int VYN_predict_gaze(void* ctx, const Image* image, float headpose0, float headpose1,
                             const GazeResult** result);
VYN_API int VYN_predict_gaze_nhwc(void* ctx, const Image* image, float headpose0,
                                  float headpose1, const GazeResult** result);
/* One run on whatever the inputs hold; not while another thread predicts
 * on the context. */
VYN_API int VYN_gaze_warm_up(void* ctx);
VYN_API int VYN_get_gaze_info(void* ctx, GazeInfo* info);

/* ---- Image enhancement ---- */

/* General: one image network with up to three float outputs. The record
 * (32 bytes) is read only during the call: data holds rows x cols x
 * channels samples, bytes in every mode but 2 and 4, floats in those; mask
 * rows x cols floats, read in mode 4 only. */
typedef struct GeneralInput {
    const void* data;
    const float* mask;
    int32_t rows;
    int32_t cols;
    int32_t channels;
} GeneralInput;

/* The context has no description and no colour spaces (VYN_describe and
 * VYN_get_color_spaces give VYN_STATUS_WRONG_CONTEXT); it counts as live
 * for VYN_shutdown. */
VYN_API int VYN_make_General_context_from_file(const char* config_path,
                                               const DeviceOption* option, void** ctx);
VYN_API int VYN_make_General_context_from_memory(const void* config_data,
                                                 const DeviceOption* option, void** ctx);
/* Mode 0 writes result[0..2] ("pred", "glass", "glare"; the model must have
 * "glass" and "glare"), every other mode result[0] ("pred", which the model
 * must have). A null slot: no such output, or in modes 2 and 4 no mask (mode
 * 2 never passes one, so its slot is null and nothing runs). The buffers are
 * the context's until its next predict or its release. rows, cols and
 * channels must be positive with a product that fits 32 bits, else
 * VYN_STATUS_BAD_IMAGE_BATCH; a null data gives 3 ("data"). One call at a
 * time per context (a mutex). */
VYN_API int VYN_General_predict(void* ctx, const GeneralInput* input, float** result, int mode);

/* Denoise and flare on raw batches (colour spaces 8). Every image of a
 * batch must have images[0]'s size and carry the batch's plane: the RGGB
 * plane when images[0] has one, else the f32c4 plane (each exactly of the
 * image's size); count 1 to VYN_MAX_CLIENT_COUNT. Otherwise
 * VYN_STATUS_BAD_IMAGE_BATCH, before any lock, and nothing runs. "iso" must
 * hold count values (its shape is the model's, or (n, 1) after a warm-up of
 * n), else VYN_STATUS_BAD_IMAGE_BATCH. The lists and planes are the
 * context's until its next predict or its release. "pred" becomes uint16
 * by truncation, saturated to 0..65535, NaN 0. count is "pred"'s first
 * dimension. An engine-graph entry given a Hexagon NN context, or a Hexagon
 * NN entry given an engine-graph one, returns VYN_STATUS_WRONG_CONTEXT. */
typedef struct DenoiseResult {
    const uint16_t* const* u16_planes;
    const float* const* f32_planes;
    uint64_t count;
} DenoiseResult;

typedef struct DenoiseInfo {
    int32_t height;
    int32_t width;
    int32_t params[4];
} DenoiseInfo;

VYN_API int VYN_make_denoise_context_from_file(const char* config_path,
                                               const DeviceOption* device_option, void** ctx);
VYN_API int VYN_make_denoise_context_from_memory(const void* config_data,
                                                 const DeviceOption* device_option, void** ctx);
VYN_API int VYN_make_flare_context_from_file(const char* config_path,
                                             const DeviceOption* device_option, void** ctx);
VYN_API int VYN_make_flare_context_from_memory(const void* config_data,
                                               const DeviceOption* device_option, void** ctx);
/* Writes u16_planes and count. masks (count images of the batch's size with
 * a gray plane) is read only when the network has "smask"; then a null
 * masks gives 3 ("masks"). */
VYN_API int VYN_predict_denoise(void* ctx, Image** images, size_t count, DenoiseResult* result,
                                Image** masks, float iso);
/* value is ignored. The first writes u16_planes, the second f32_planes;
 * both count. */
VYN_API int VYN_predict_flare(void* ctx, Image** images, size_t count, DenoiseResult* result,
                              float value);
VYN_API int VYN_predict_flare_f32(void* ctx, Image** images, size_t count,
                                  DenoiseResult* result, float value);
/* One entry under two names each, for both families. They take no lock:
 * one caller at a time per context, and not during a predict. The warm-up
 * runs n zero frames (n 0: VYN_STATUS_BAD_IMAGE_BATCH); null outputs give
 * 3 with the argument's name. */
VYN_API int VYN_denoise_model_warmup(void* ctx, size_t n);
VYN_API int VYN_flare_model_warmup(void* ctx, size_t n);
VYN_API int VYN_denoise_input_size(void* ctx, int* height, int* width);
VYN_API int VYN_flare_input_size(void* ctx, int* height, int* width);
VYN_API int VYN_get_denoise_info(void* ctx, DenoiseInfo* info);
VYN_API int VYN_get_flare_info(void* ctx, DenoiseInfo* info);

/* The Hexagon NN variants: libhexagon_nn_c_net.so is loaded when a context
 * is made (a missing library, create_desc or descriptor: status 1, no
 * context). Blobs shorter than 1024 bytes (1032 with header word 0) are
 * refused; with header word 0 the run takes iso_base 10000, offset gain 0
 * and divisor 1. Codes saturate at 65535. N x H x W x 8 must stay below
 * 2^31 (else VYN_STATUS_BAD_IMAGE_BATCH). output_buffer, when given, holds
 * room for 4 x N x H x W floats and result is not written; otherwise
 * result (null: 3) gets u16_planes null, f32_planes and count. With lock
 * false the call takes no context lock: one caller at a time per context. */
VYN_API int VYN_make_denoise_hexagon_nn_context_from_file(const char* config_path, void** ctx);
VYN_API int VYN_make_denoise_hexagon_nn_context_from_memory(const void* config_data, void** ctx);
VYN_API int VYN_make_flare_hexagon_nn_context_from_file(const char* config_path, void** ctx);
VYN_API int VYN_make_flare_hexagon_nn_context_from_memory(const void* config_data, void** ctx);
VYN_API int VYN_predict_denoise_hexagon_nn(void* ctx, Image** images, size_t count,
                                           DenoiseResult* result, bool lock,
                                           float* output_buffer, float iso);
VYN_API int VYN_predict_flare_hexagon_nn(void* ctx, Image** images, size_t count,
                                         DenoiseResult* result, bool lock, float* output_buffer,
                                         float iso);

/* HDR: a burst of BGR frames of the pack's size (height x width). */
VYN_API int VYN_make_hdr_context_from_file(const char* config_path, const DeviceOption* option,
                                           void** ctx);
VYN_API int VYN_make_hdr_context_from_memory(const void* config_data,
                                             const DeviceOption* option, void** ctx);
/* Null height or width gives 3 with its name. */
VYN_API int VYN_hdr_input_size(void* ctx, int* height, int* width);
/* count zero frames (0: VYN_STATUS_BAD_IMAGE_BATCH). No lock: one caller at
 * a time per context, and not during a predict. */
VYN_API int VYN_hdr_model_warmup(void* ctx, uint64_t count);
/* count 1 to VYN_MAX_CLIENT_COUNT frames, each of the pack's height and
 * width, else VYN_STATUS_BAD_IMAGE_BATCH before anything runs. The items
 * (const uint8_t* each) follow "pred"'s first dimension. */
VYN_API int VYN_predict_hdr(void* ctx, Image** images, uint64_t count, ResultList* result);

/* Super-resolution (32 bytes): the output "pred" and its dimensions 1-3. */
typedef struct SRResult {
    const void* data;
    uint64_t dim1;
    uint64_t dim2;
    uint64_t dim3;
} SRResult;

/* A pack whose gray flag is set and whose network has the input "img" is
 * refused (status 1, no context): "img" interleaves three bytes of each
 * frame. */
VYN_API int VYN_make_sr_context_from_file(const char* config_path, const DeviceOption* option,
                                          void** ctx);
VYN_API int VYN_make_sr_context_from_memory(const void* config_data, const DeviceOption* option,
                                            void** ctx);
/* Frames of unequal size: status 1 ("The images for the SRContext input are
 * not in the same shape"). *result is the context's until its next call. */
VYN_API int VYN_predict_sr(void* ctx, Image* image_a, Image* image_b, const SRResult** result);
VYN_API int VYN_predict_sr_for_disparity_map(void* ctx, Image* imgL_hf, Image* dis_LR_hf,
                                             Image* dis_LR_lf_upscale, const SRResult** result);
/* Zero frames of that size into "img", or "data_a" and "data_b". No lock. */
VYN_API int VYN_sr_model_warmup(void* ctx, uint64_t height, uint64_t width);

/* YUV super-resolution (32 bytes): "result" of the gray plane (the image's
 * descriptor channels must be 1); last field always 0. */
typedef struct YUVSRResult {
    uint64_t height;
    uint64_t width;
    const float* data;
    int32_t zero;
} YUVSRResult;

VYN_API int VYN_YUVSR_make_sr_context_from_file(const char* config_path,
                                                const DeviceOption* option, void** result);
VYN_API int VYN_YUVSR_make_sr_context_from_memory(const void* config_data,
                                                  const DeviceOption* option, void** result);
VYN_API int VYN_YUVSR_sr(void* ctx, Image* image, const void* unused,
                         const YUVSRResult** result);

/* Full-NR denoise: float planes (f32c3 for a model of 3 channels, else
 * f32c4) of the model's channel count; every image of images[0]'s size
 * with that plane, count 1 to VYN_MAX_CLIENT_COUNT, else
 * VYN_STATUS_BAD_IMAGE_BATCH. The context has no description and no colour
 * spaces (VYN_STATUS_WRONG_CONTEXT); it counts as live. (40 bytes) */
typedef struct FullNRDenoiseResult {
    const float* const* planes;
    uint64_t count;
    uint64_t height;
    uint64_t width;
    uint64_t channels;
} FullNRDenoiseResult;

VYN_API int VYN_make_fullnr_denoise_context_from_file(const char* config_path,
                                                      const DeviceOption* device_option,
                                                      void** ctx);
VYN_API int VYN_make_fullnr_denoise_context_from_memory(const void* config_data,
                                                        const DeviceOption* device_option,
                                                        void** ctx);
VYN_API int VYN_fullnr_predict_denoise(void* ctx, Image** images, size_t count,
                                       FullNRDenoiseResult* result);
/* n zero frames (n 0 or a size that cannot be a frame:
 * VYN_STATUS_BAD_IMAGE_BATCH). No lock: one caller at a time per context. */
VYN_API int VYN_fullnr_denoise_model_warmup(void* ctx, size_t n, int64_t height, int64_t width);

/* YUV denoise ("denoise/yuv"). The network's inputs are taken in byte order
 * of their names (input P reads images[P x count + i] and color_spaces[P]);
 * each input is channels first when its dimension 1 is the smallest of
 * dimensions 1-3 as loaded, else channels last. Codes: 0 BGR, 1 gray, 3
 * RGGB, 4 f32c1, 6 f32c4; any other code leaves its input zero. Every image
 * must have images[0]'s size and a plane of the input's channel count (else
 * VYN_STATUS_BAD_IMAGE_BATCH); a null color_spaces gives 3. *result: count
 * pointers (float or uint8, as "pred" is) into the context's output. */
VYN_API int VYN_make_yuv_denoise_context_from_file(const char* config_path,
                                                   const DeviceOption* device_option, void** ctx);
VYN_API int VYN_make_yuv_denoise_context_from_memory(const void* config_data,
                                                     const DeviceOption* device_option,
                                                     void** ctx);
VYN_API int VYN_predict_yuv_denoise(void* ctx, Image** images, size_t count,
                                    const int* color_spaces, const void* const** result);
VYN_API int VYN_yuv_denoise_model_warmup(void* ctx, size_t n, int64_t height, int64_t width);

/* The adapter: any one-model pack. The option (32 bytes; null: the default
 * CPU device and all three bytes 0) says which texts begin the model
 * stream. */
typedef struct AdapterDeviceOption {
    DeviceOption device;
    bool has_kind_text;
    bool has_name_text;
    bool has_device_text;
} AdapterDeviceOption;

/* images: input_count groups of images_per_input (1 to
 * VYN_MAX_CLIENT_COUNT); color_spaces one per input (null: 3). input_count
 * (1 to 64) and input_names (no null name) are read by the indicated entry
 * only; the other takes the network's inputs in byte order of their names.
 * Images of a group must share the group's first size, and a plane must fill
 * its input's item (else VYN_STATUS_BAD_IMAGE_BATCH); colour spaces that
 * read no plane (2, outside 0-7) leave their input zero. The plug-in path
 * reads images[0] and color_spaces[0] (a colour space of 0 channels:
 * VYN_STATUS_BAD_IMAGE_BATCH). (40 bytes) */
typedef struct AdapterInput {
    Image* const* images;
    uint64_t images_per_input;
    const int32_t* color_spaces;
    int32_t input_count;
    const char* const* input_names;
} AdapterInput;

/* One output of the last run (112 bytes); names of 64 characters or more
 * are cut to 63. */
typedef struct AdapterOutput {
    const void* data;
    uint64_t width;
    uint64_t height;
    uint64_t channels;
    int32_t layout;
    int32_t data_type;
    uint64_t batch;
    char name[64];
} AdapterOutput;

/* A device word that is not served, a missing plug-in loader or descriptor:
 * status 1, no context. */
VYN_API int VYN_make_adapter_context_from_file(const char* config_path,
                                               const AdapterDeviceOption* option, void** ctx);
VYN_API int VYN_make_adapter_context_from_memory(const void* config_data,
                                                 const AdapterDeviceOption* option, void** ctx);
/* *result: {AdapterOutput records, their count}, the context's until its
 * next run. */
VYN_API int VYN_run_adapter_worker(void* ctx, const AdapterInput* input, ResultList* result);
VYN_API int VYN_run_adapter_worker_indicate_input(void* ctx, const AdapterInput* input,
                                                  ResultList* result);

/* Deflare on extern-C plug-ins. The raw context (40 bytes of record):
 * "snpe-dsp" and "snpe-aip" run the image's 16-bit plane of colour space 8
 * (as Int16, code 4) or else its BGR plane (Uint8), and hand back the
 * output of the same type. The plug-in's execute reports nothing: "model
 * execute failed" (status 1) means the call raised an error. */
typedef struct DeflareExternCOprResult {
    uint64_t reserved; /* 0 */
    uint64_t height;
    uint64_t width;
    uint64_t channels;
    const void* data;
} DeflareExternCOprResult;

/* "deflare/scene" on "neuron-aia" (24 bytes): height row pointers, width
 * floats apart, of scale x (byte - zero point). Modes other than 0 run the
 * plug-in on a zero input. */
typedef struct DeflareAIAResult {
    uint64_t height;
    uint64_t width;
    const float* const* rows;
} DeflareAIAResult;

/* A missing loader or descriptor: status 1, no context. */
VYN_API int VYN_make_deflare_extern_c_opr_context_from_file(const char* config_path,
                                                            const DeviceOption* device_option,
                                                            void** result);
VYN_API int VYN_make_deflare_extern_c_opr_context_from_memory(const void* config_data,
                                                              const DeviceOption* device_option,
                                                              void** result);
/* 1 when nothing usable ran (no such plane, another device word, a failed
 * execution); *result then gets the previous record. */
VYN_API int VYN_deflare_snpe_predict(void* ctx, const Image* image,
                                     DeflareExternCOprResult* result);
VYN_API int VYN_DeflareAIA_make_extern_c_opr_context_from_file(const char* config_path,
                                                               const DeviceOption* device_option,
                                                               void** result);
VYN_API int VYN_DeflareAIA_make_extern_c_opr_context_from_memory(
        const void* config_data, const DeviceOption* device_option, void** result);
/* A null mode gives 3. A device word other than "neuron-aia": 0 with
 * height and width 0. A run that fails (a plug-in call that raises an error,
 * an output of no item or of fewer than 3 axes) returns its status and
 * leaves the context's record as the last good run left it, its rows still
 * valid. */
VYN_API int VYN_deflare_aia_extern_c_opr(void* ctx, const Image* image, const int* mode,
                                         const DeflareAIAResult** result);

/* letterboxed human networks and their instances
 *
 * Makers as the other human-body families' (nullable option, out argument
 * result). Results belong to the context and stay valid until its next
 * call or release. */

/* Hair segmentation (80 bytes): the maps at the first image's size
 * (height x width floats, row stride width), the two scalars and the 3 x 3
 * matrix, each null when the network lacks that output. */
typedef struct HairSegResult {
    uint64_t height;
    uint64_t width;
    const float* mask;
    const float* hair;
    const float* trimap;
    const float* trimap2;
    const float* homo;
    const float* hole;
    const float* hand;
    const float* depth;
} HairSegResult;

/* channels: 3 (BGR) or 1 (gray), anything else gives 10; without the
 * record 3, angle 0, planar. */
typedef struct HairSegParams {
    uint32_t channels;
    float angle;
    uint8_t interleaved;
} HairSegParams;

/* "seg/human2": the first image letterboxed into the network's input (turned
 * clockwise when its orientation differs), the maps turned back. images
 * must hold as many images as the network has image inputs ("img" or
 * "data", then "data_rgb", "face", "data_seg" as present); a null one gives
 * 3. Constructing prints a timing report to standard output. With global
 * option 8 the search mode picks the nodes' execution policy; the profiling
 * words (modes 1, 2, 3) lose their profile bit, which this build does not
 * implement, with one warning line. The warm-up takes no lock: it must not
 * overlap a segment call on the context. */
VYN_API int VYN_HUM_make_hair_segmentation_context_from_file(const char* config_path,
                                                             const DeviceOption* device_option,
                                                             void** result);
VYN_API int VYN_HUM_make_hair_segmentation_context_from_memory(const void* config_data,
                                                               const DeviceOption* device_option,
                                                               void** result);
VYN_API int VYN_HUM_hair_segment(void* ctx, const Image* const* images,
                                 const HairSegParams* params, const HairSegResult** result);
VYN_API int VYN_HUM_hair_segmentation_model_warmup(void* ctx);

/* One person box (20 bytes), image pixels. */
typedef struct HumanBox {
    float score;
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} HumanBox;

/* Human detect (24 bytes); mask: height x width floats, or null. */
typedef struct HumanDetectResult {
    const HumanBox* boxes;
    uint64_t count;
    const float* mask;
} HumanDetectResult;

/* Stored by every call that passes it and kept for later calls (initially
 * 0, 0, 0.4, 0.4); value0 and value1 are not read by the detection. */
typedef struct HumanDetectParams {
    float value0;
    int32_t value1;
    float score_threshold;
    float overlap_threshold;
} HumanDetectParams;

/* The image scaled to a long side of 640 in the top-left corner of "data"
 * (1, 3, 640, 640). "pred" must hold dim1 x dim2 rows of five floats (else
 * 1), "mask" 640 x 640 floats. */
VYN_API int VYN_HUM_make_human_detect_context_from_file(const char* config_path,
                                                        const DeviceOption* device_option,
                                                        void** result);
VYN_API int VYN_HUM_make_human_detect_context_from_memory(const void* config_data,
                                                          const DeviceOption* device_option,
                                                          void** result);
VYN_API int VYN_HUM_human_detect(void* ctx, const Image* image, const HumanDetectParams* params,
                                 const HumanDetectResult** result);

/* Fine segmentation (24 bytes): rows[i] points at row i of the matte. */
typedef struct HumanFineSegResult {
    uint64_t height;
    uint64_t width;
    const float* const* rows;
} HumanFineSegResult;

/* "humanfineseg": the BGR image and the gray guide as four planes of
 * "data"; square images as they are, others at a short side of 960 (both
 * sides multiples of 32, guide values other than 0 and 255 set to 128) and
 * the matte resized back (cubic). A non-square image whose input would pass
 * VYN_MAX_SCALED_PIXELS (an aspect ratio beyond about 73:1) fails with 10
 * before anything is allocated or run, the line naming the image's and the
 * input's size. "pred" must hold rows x cols floats (else 1). unread may be
 * null. */
VYN_API int VYN_HUM_make_human_fine_segmentation_context_from_file(
        const char* config_path, const DeviceOption* device_option, void** result);
VYN_API int VYN_HUM_make_human_fine_segmentation_context_from_memory(
        const void* config_data, const DeviceOption* device_option, void** result);
VYN_API int VYN_HUM_fine_segment(void* ctx, const Image* bgr_image, const Image* gray_image,
                                 const void* unread, const HumanFineSegResult** result);

/* Video segmentation planes (24 bytes), each of the network's H x W. */
typedef struct HumanVideoSegOutput {
    const float* ins_offset; /* four planes: left, top, right, bottom */
    const float* cls;
    const float* mask;
} HumanVideoSegOutput;

/* The post-process's settings (32 bytes); without the record 0.6, 0.6, 0.5,
 * 0.1, 500, 0.25, 4, 0.75. num_threads is OpenCV's process-wide thread
 * count (negative: its default). */
typedef struct VideoSegPostParams {
    float score_threshold;
    float nms_threshold;
    float mask_threshold;
    float min_fill_ratio;
    int32_t min_pixels;
    float min_match_iou;
    int32_t num_threads;
    float match_iou;
} VideoSegPostParams;

/* The image as "data" (1, 3, H, W) at its own size; *result gets the raw
 * planes, valid until the next call. */
VYN_API int VYN_HUM_make_human_video_segmentation_context_from_file(
        const char* config_path, const DeviceOption* device_option, void** result);
VYN_API int VYN_HUM_make_human_video_segmentation_context_from_memory(
        const void* config_data, const DeviceOption* device_option, void** result);
VYN_API int VYN_HUM_video_segment(void* ctx, const Image* image, HumanVideoSegOutput* result);

/* Multi segmentation (40 bytes), height x width bytes each: labels 1 ... 255
 * of the person boxes in order (later boxes get none), 1 where the
 * whole-image models say person (full_mask) or background (inverse_mask). */
typedef struct MutilSegResult {
    uint64_t height;
    uint64_t width;
    const uint8_t* instance_labels;
    const uint8_t* inverse_mask;
    const uint8_t* full_mask;
} MutilSegResult;

/* Four models, fallback key. The context is no description or colour-space
 * family (VYN_describe and VYN_get_color_spaces give 2). box_setting may be
 * null; the box network's threshold is a fixed 0.4. */
VYN_API int VYN_HUM_make_mutil_segmentation_context_from_file(const char* config_path,
                                                              const DeviceOption* device_option,
                                                              void** result);
VYN_API int VYN_HUM_make_mutil_segmentation_context_from_memory(const void* config_data,
                                                                const DeviceOption* device_option,
                                                                void** result);
VYN_API int VYN_HUM_mutil_segment(void* ctx, const Image* image, const float* box_setting,
                                  const MutilSegResult** result);

/* The skeleton makers' option (32 bytes): network_copies (0: one) copies of
 * the network on CPU dev_id 0 ... copies - 1, each on its own worker, at
 * most VYN_MAX_CLIENT_COUNT - 1 (else 10). */
typedef struct SkeletonDeviceOption {
    DeviceOption device;
    uint64_t network_copies;
} SkeletonDeviceOption;

#define VYN_SKELETON_POINTS 91

typedef struct SkeletonPoint {
    float x;
    float y;
} SkeletonPoint;

typedef struct SkeletonPoint3d {
    float x;
    float y;
    float z;
} SkeletonPoint3d;

/* Keypoints (2560 bytes): the first K entries filled (K keypoint channels,
 * at most 91), the rest 0; count is 91. With a "depth" output, tags 0 ... 15
 * name the joints and points3d 0 ... 15 are normalised to a fixed bone
 * length sum about point 6 (all of them 0 when the bones' sum is 0). */
typedef struct SkeletonKeypoints {
    uint32_t tags[VYN_SKELETON_POINTS];
    SkeletonPoint points[VYN_SKELETON_POINTS];
    SkeletonPoint3d points3d[VYN_SKELETON_POINTS];
    float scores[VYN_SKELETON_POINTS];
    uint64_t count;
} SkeletonKeypoints;

/* One person (2592 bytes): the box used and its keypoints. */
typedef struct SkeletonRecord {
    float score;
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
    SkeletonKeypoints keypoints;
    uint64_t reserved;
} SkeletonRecord;

/* Passed to the detect driver, which does not read them. */
typedef struct SkeletonDetectOptions {
    float value0;
    int32_t value1;
} SkeletonDetectOptions;

typedef struct HumanBoxList {
    const HumanBox* items;
    uint64_t count;
} HumanBoxList;

/* Skeletons: the human detect model then the keypoint model (fallback key);
 * the detect context has the keypoint model only. A gray-input keypoint
 * model is refused at load (1). A box past the image edge is cut there and
 * the cut part of the canvas keeps the mean colour; a crop rounded up to
 * even sizes reads only the image's own rows and columns. More than 91
 * keypoint channels fill 91; a "depth" output must hold one value per
 * keypoint (else 1). *result: ResultList of SkeletonRecord. Consecutive
 * calls on a context track their people. A rect of zero width or height
 * gives 10 ("Invalid rect", before the context's lock), as does a count of
 * 0 or above VYN_MAX_CLIENT_COUNT; an orientation outside 0 ... 3 gives 10.
 * VYN_HUM_skeleton leaves out detected boxes of zero width or height. */
VYN_API int VYN_HUM_make_skeleton_context_from_file(const char* config_path,
                                                    const SkeletonDeviceOption* option,
                                                    void** result);
VYN_API int VYN_HUM_make_skeleton_context_from_memory(const void* config_data,
                                                      const SkeletonDeviceOption* option,
                                                      void** result);
VYN_API int VYN_HUM_skeleton(void* ctx, const Image* image, const SkeletonDetectOptions* detect_options,
                             const ResultList** result);
VYN_API int VYN_HUM_make_skeleton_detect_context_from_file(const char* config_path,
                                                           const SkeletonDeviceOption* option,
                                                           void** result);
VYN_API int VYN_HUM_make_skeleton_detect_context_from_memory(const void* config_data,
                                                             const SkeletonDeviceOption* option,
                                                             void** result);
VYN_API int VYN_HUM_skeleton_detect(void* ctx, const Image* image, const HumanBoxList* rects,
                                    const int32_t* orientation, const ResultList** result);

#if defined(__cplusplus) && defined(__has_include)
#if __has_include(<opencv2/core.hpp>)
#define VYN_HAVE_VIDEO_SEG_POST_PROCESS 1
#endif
#endif

#ifdef VYN_HAVE_VIDEO_SEG_POST_PROCESS
}  /* extern "C" */

/* C++ with OpenCV's headers on the include path only: the instances of the
 * video segmentation post-process hold OpenCV types. */
#include <opencv2/core.hpp>
#include <vector>

/* rects: one per decoded instance, highest score first (dropped ones too);
 * labels: H x W CV_8UC1, k + 1 on the pixels of instance k (k < 255). */
struct HumanVideoSegInstances {
    std::vector<cv::Rect> rects;
    cv::Mat labels;
};

extern "C" {
/* seg must be the planes of the context's last VYN_HUM_video_segment call
 * at the network's W x H (a null seg gives 3, other planes 10). No context
 * lock: it must not overlap a VYN_HUM_video_segment call on the same
 * context. It sets OpenCV's process-wide thread count; post-processes of
 * distinct contexts take turns on it (above VYN_MAX_CLIENT_COUNT threads
 * gives 10). Labels do not depend on the thread count. */
VYN_API int VYN_HUM_video_segment_post_process(void* ctx, const HumanVideoSegOutput* seg,
                                               const VideoSegPostParams* params,
                                               HumanVideoSegInstances* result);
#endif

/* Glare inpainting: removes glare on eyeglass lenses of the faces of a
 * photo. Records are read only during the call. A face carries point_count
 * (x, y) float pairs in pixels of the image as passed: the 106, 81 or 71
 * point layouts, or at least 81 points read as the 81-point one. */
typedef struct InpaintPPLFace {
    const float* points;
    int32_t point_count;
} InpaintPPLFace;

/* orientation: 0 upright; 1 turn 90 degrees counter-clockwise to be
 * upright; 2 turned by 180 degrees; 3 turn 90 degrees clockwise. */
typedef struct InpaintPPLInput {
    const Image* image;
    const InpaintPPLFace* faces;
    int32_t face_count;
    int32_t orientation;
} InpaintPPLInput;

/* The corrected image: BGR, the rows of the image as passed, tightly
 * packed, size bytes; the context's until its next predict or release. */
typedef struct InpaintPPLResult {
    const uint8_t* data;
    int32_t size;
} InpaintPPLResult;

/* The pack holds the seven models (else 4); thread_count threads run the
 * per-region work, each model is loaded instance_count times; both counts
 * 1 to VYN_MAX_CLIENT_COUNT, else 10. The context has no description and no
 * colour spaces (VYN_STATUS_WRONG_CONTEXT); it counts as live for
 * VYN_shutdown. */
VYN_API int VYN_make_Inpaint_PPL_context_from_file(const char* config_path,
                                                   const DeviceOption* option, void** ctx,
                                                   uint64_t thread_count,
                                                   uint64_t instance_count);
VYN_API int VYN_make_Inpaint_PPL_context_from_memory(const void* config_data,
                                                     const DeviceOption* option, void** ctx,
                                                     uint64_t thread_count,
                                                     uint64_t instance_count);
/* 0, or 10 when a face has no glass region: the faces before it are
 * corrected, it and the later ones are not, and result is filled. A null
 * image gives 10 with result untouched; a null faces with a positive
 * face_count 3 ("faces"), a null points with a positive point_count 3
 * ("points"); a face_count outside 0 to VYN_MAX_CLIENT_COUNT, a point count
 * below 81 (other than 71), a non-finite point, a face patch below one
 * pixel or a face box outside the image 10 before any face is corrected;
 * an orientation outside 0..3 10 ("Error[10] unknown orientation"). Model
 * outputs of the wrong size give 1. The calling thread stays pinned to CPUs
 * 4-7 (a host without them prints the failure line and goes on). One call
 * at a time per context (no lock). */
VYN_API int VYN_Inpaint_PPL_predict(void* ctx, const InpaintPPLInput* input,
                                    InpaintPPLResult* result);

#ifdef __cplusplus
}
#endif

#endif /* VYNBASE_FD_H */
