#pragma once
// Android camera metadata: a packed list of tagged entries, as the framework
// hands request settings and static characteristics to its plug-ins.
#include <cstddef>
#include <cstdint>

extern "C" {

enum {
    TYPE_BYTE = 0,
    TYPE_INT32 = 1,
    TYPE_FLOAT = 2,
    TYPE_INT64 = 3,
    TYPE_DOUBLE = 4,
    TYPE_RATIONAL = 5,
    NUM_TYPES
};

// Public tag values used by the device rules.
enum {
    ANDROID_CONTROL_CAPTURE_INTENT = 0x1000D,
    ANDROID_CONTROL_MODE = 0x1000F,
    ANDROID_CONTROL_SCENE_MODE = 0x10010,
    ANDROID_SENSOR_INFO_EXPOSURE_TIME_RANGE = 0xF0003,
};

enum {
    ANDROID_CONTROL_MODE_OFF = 0,
    ANDROID_CONTROL_MODE_AUTO = 1,
    ANDROID_CONTROL_MODE_USE_SCENE_MODE = 2,
};

enum {
    ANDROID_CONTROL_CAPTURE_INTENT_PREVIEW = 1,
    ANDROID_CONTROL_CAPTURE_INTENT_STILL_CAPTURE = 2,
    ANDROID_CONTROL_CAPTURE_INTENT_VIDEO_RECORD = 3,
    ANDROID_CONTROL_CAPTURE_INTENT_VIDEO_SNAPSHOT = 4,
};

// Vendor tag ids start here; their types come from the vendor-tag registry.
#define CAMERA_METADATA_VENDOR_TAG_BASE 0x80000000u

typedef struct camera_metadata camera_metadata_t;

typedef struct camera_metadata_entry {
    size_t index;
    uint32_t tag;
    uint8_t type;
    size_t count;
    union {
        uint8_t* u8;
        int32_t* i32;
        float* f;
        int64_t* i64;
        double* d;
        void* raw;
    } data;
} camera_metadata_entry_t;

typedef struct camera_metadata_ro_entry {
    size_t index;
    uint32_t tag;
    uint8_t type;
    size_t count;
    union {
        const uint8_t* u8;
        const int32_t* i32;
        const float* f;
        const int64_t* i64;
        const double* d;
        const void* raw;
    } data;
} camera_metadata_ro_entry_t;

// Null when out of memory.
camera_metadata_t* allocate_camera_metadata(size_t entry_capacity, size_t data_capacity);
void free_camera_metadata(camera_metadata_t* metadata);

size_t get_camera_metadata_entry_count(const camera_metadata_t* metadata);
size_t get_camera_metadata_entry_capacity(const camera_metadata_t* metadata);
size_t get_camera_metadata_data_count(const camera_metadata_t* metadata);
size_t get_camera_metadata_data_capacity(const camera_metadata_t* metadata);

// Element type of a tag (public or registered vendor tag), -1 if unknown.
int get_camera_metadata_tag_type(uint32_t tag);
// Bytes of one element of a type, 0 for an unknown type.
size_t camera_metadata_type_size(int type);

// All of these return 0 on success and non-zero on failure (unknown tag, no
// room left, entry missing).
int add_camera_metadata_entry(camera_metadata_t* dst, uint32_t tag, const void* data,
                              size_t data_count);
int find_camera_metadata_entry(camera_metadata_t* src, uint32_t tag,
                               camera_metadata_entry_t* entry);
int find_camera_metadata_ro_entry(const camera_metadata_t* src, uint32_t tag,
                                  camera_metadata_ro_entry_t* entry);
int update_camera_metadata_entry(camera_metadata_t* dst, size_t index, const void* data,
                                 size_t data_count, camera_metadata_entry_t* updated_entry);
// Appends every entry of src to dst.
int append_camera_metadata(camera_metadata_t* dst, const camera_metadata_t* src);

}  // extern "C"
