#pragma once
// Reader of the combined model pack: u32 model_count, u32 table offset, the
// entry table {u32 type bit, u32 size} at 8 + offset, the blobs after it.
#include <cstdint>
#include <vector>

namespace faced {

struct PackEntry {
    uint32_t type;
    uint32_t size;
    const uint8_t* blob;
};

// false when the table or a blob lies outside the pack_size bytes (nothing
// is read past them); entries of every type bit are listed.
bool read_pack(const void* pack, uint64_t pack_size, std::vector<PackEntry>& entries);

// Whether an analysis-library memory pack (i32 configuration size, the
// configuration: 8-byte magic, i32 model count, {i32 offset, i32 length,
// u64 hash} per model, the rest; models at their offsets from the pack's
// start) lies inside size bytes. The library's maker trusts those extents.
bool sdk_pack_fits(const uint8_t* blob, uint32_t size);

}  // namespace faced
