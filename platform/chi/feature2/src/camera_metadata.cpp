/*
 * Keeps tagged, typed arrays of values behind the C-style camera_metadata functions, within entry
 * and data limits set at allocation. Adding looks up the tag's type, checks both limits and copies
 * the caller's values into an entry; finding scans the entries and hands back pointers into that
 * storage. Updating and appending keep the same accounting, so data_count stays the sum of
 * data_bytes() over the entries. The add, find, update and append calls return 0 on success and 1
 * on failure. The container has no lock of its own, so callers must serialize changes to it.
 */
#include "chi/camera_metadata.h"

#include <cstring>
#include <new>
#include <vector>

#include "chi/chi_metadata.h"

namespace {

struct Entry {
    uint32_t tag;
    uint8_t type;
    size_t count;
    std::vector<uint64_t> storage;  // 8-byte aligned element storage
};

// Entries of up to 4 bytes live in the entry itself; bigger ones take data
// space rounded up to 8 bytes.
size_t data_bytes(int type, size_t count) {
    // Three 4-byte values make 12 bytes and are charged as (12 + 7) / 8 * 8 = 16, while a single
    // one makes 4 bytes and is charged as 0.
    size_t bytes = camera_metadata_type_size(type) * count;
    return bytes <= 4 ? 0 : (bytes + 7) / 8 * 8;
}

// Replaces the values but keeps tag and type; e.type must be set beforehand because it gives the
// element size. Storage is zeroed first, so the padding after the last element reads as zero.
void fill(Entry& e, const void* data, size_t count) {
    size_t bytes = camera_metadata_type_size(e.type) * count;
    e.count = count;
    e.storage.assign((bytes + 7) / 8, 0);
    if (bytes) std::memcpy(e.storage.data(), data, bytes);
}

}  // namespace

struct camera_metadata {
    size_t entry_capacity;
    size_t data_capacity;
    // Counts charged bytes, not bytes held: a small entry has storage too but adds 0 here. It must
    // not exceed data_capacity, or the unsigned subtractions in the capacity checks would wrap.
    size_t data_count;
    std::vector<Entry> entries;
};

extern "C" {

size_t camera_metadata_type_size(int type) {
    // Indexed by the type constants, so the order has to follow their numeric values. Types
    // outside the table get size 0.
    static const size_t kSizes[NUM_TYPES] = {1, 4, 4, 8, 8, 8};
    return type >= 0 && type < NUM_TYPES ? kSizes[type] : 0;
}

int get_camera_metadata_tag_type(uint32_t tag) {
    // Vendor tags take their type from the vendor tag registry, so a tag has to be registered
    // before an entry with it can be added.
    if (tag >= CAMERA_METADATA_VENDOR_TAG_BASE) return ChiVendorTagType(tag);
    switch (tag) {
        case ANDROID_CONTROL_CAPTURE_INTENT:
        case ANDROID_CONTROL_MODE:
        case ANDROID_CONTROL_SCENE_MODE: return TYPE_BYTE;
        case ANDROID_SENSOR_INFO_EXPOSURE_TIME_RANGE: return TYPE_INT64;
        default: return -1;
    }
}

camera_metadata_t* allocate_camera_metadata(size_t entry_capacity, size_t data_capacity) {
    auto* m = new (std::nothrow) camera_metadata;
    if (!m) return nullptr;
    m->entry_capacity = entry_capacity;
    m->data_capacity = data_capacity;
    m->data_count = 0;
    return m;
}

void free_camera_metadata(camera_metadata_t* metadata) { delete metadata; }

// A null container reads as empty with no capacity in this getter and the three after it.
size_t get_camera_metadata_entry_count(const camera_metadata_t* m) { return m ? m->entries.size() : 0; }
size_t get_camera_metadata_entry_capacity(const camera_metadata_t* m) { return m ? m->entry_capacity : 0; }
size_t get_camera_metadata_data_count(const camera_metadata_t* m) { return m ? m->data_count : 0; }
size_t get_camera_metadata_data_capacity(const camera_metadata_t* m) { return m ? m->data_capacity : 0; }

// Does not look for an existing entry with the same tag, so adding a tag twice keeps both entries.
// All checks come before the first change, which leaves dst as it was on failure.
int add_camera_metadata_entry(camera_metadata_t* dst, uint32_t tag, const void* data, size_t data_count) {
    if (!dst || (!data && data_count)) return 1;
    int type = get_camera_metadata_tag_type(tag);
    if (type < 0) return 1;
    size_t bytes = data_bytes(type, data_count);
    if (dst->entries.size() >= dst->entry_capacity || bytes > dst->data_capacity - dst->data_count) return 1;
    Entry e{tag, static_cast<uint8_t>(type), 0, {}};
    fill(e, data, data_count);
    dst->entries.push_back(std::move(e));
    dst->data_count += bytes;
    return 0;
}

// Scans in insertion order, so with duplicate tags the oldest entry is found.
static int find_index(const camera_metadata_t* src, uint32_t tag, size_t* index) {
    if (!src) return 1;
    for (size_t i = 0; i < src->entries.size(); ++i) {
        if (src->entries[i].tag == tag) {
            *index = i;
            return 0;
        }
    }
    return 1;
}

int find_camera_metadata_entry(camera_metadata_t* src, uint32_t tag, camera_metadata_entry_t* entry) {
    size_t i = 0;
    if (find_index(src, tag, &i) != 0) return 1;
    if (entry) {
        Entry& e = src->entries[i];
        entry->index = i;
        entry->tag = e.tag;
        entry->type = e.type;
        entry->count = e.count;
        // Points into the entry, not at a copy. Updating this entry can reallocate its storage and
        // leave the pointer dangling.
        entry->data.raw = e.storage.data();
    }
    return 0;
}

int find_camera_metadata_ro_entry(const camera_metadata_t* src, uint32_t tag, camera_metadata_ro_entry_t* entry) {
    size_t i = 0;
    if (find_index(src, tag, &i) != 0) return 1;
    if (entry) {
        const Entry& e = src->entries[i];
        entry->index = i;
        entry->tag = e.tag;
        entry->type = e.type;
        entry->count = e.count;
        entry->data.raw = e.storage.data();
    }
    return 0;
}

int update_camera_metadata_entry(camera_metadata_t* dst, size_t index, const void* data, size_t data_count,
                                 camera_metadata_entry_t* updated_entry) {
    if (!dst || index >= dst->entries.size() || (!data && data_count)) return 1;
    Entry& e = dst->entries[index];
    size_t old_bytes = data_bytes(e.type, e.count);
    size_t new_bytes = data_bytes(e.type, data_count);
    // Only growth needs free space: going from 8 to 24 charged bytes needs 16 more. Comparing
    // first keeps the unsigned difference from wrapping.
    if (new_bytes > old_bytes && new_bytes - old_bytes > dst->data_capacity - dst->data_count) return 1;
    fill(e, data, data_count);
    // Subtracting before adding cannot wrap, since old_bytes is already part of data_count.
    dst->data_count = dst->data_count - old_bytes + new_bytes;
    if (updated_entry) find_camera_metadata_entry(dst, e.tag, updated_entry);
    return 0;
}

int append_camera_metadata(camera_metadata_t* dst, const camera_metadata_t* src) {
    if (!dst || !src) return 1;
    // Both limits are checked for the whole of src up front, so entries are not copied in part
    // when space is short.
    if (src->entries.size() > dst->entry_capacity - dst->entries.size() ||
        src->data_count > dst->data_capacity - dst->data_count) {
        return 1;
    }
    for (const Entry& e : src->entries) dst->entries.push_back(e);
    dst->data_count += src->data_count;
    return 0;
}

}  // extern "C"
