/*
 * Bounds-checks packed little-endian data. read_pack turns a table of 8-byte records into entries
 * whose blobs lie back to back after the table; sdk_pack_fits tests the ranges listed in a blob's
 * configuration.
 */
#include "pack_reader.h"

namespace faced {

namespace {
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
}  // namespace

bool read_pack(const void* pack, uint64_t pack_size, std::vector<PackEntry>& entries) {
    const auto* p = static_cast<const uint8_t*>(pack);
    if (!p || pack_size < 8) return false;
    const uint64_t count = le32(p), table_offset = le32(p + 4);
    // 64-bit sums of 32-bit fields cannot wrap
    const uint64_t table = 8 + table_offset;
    // The first test keeps pack_size - table from wrapping.
    if (table > pack_size || count * 8 > pack_size - table) return false;
    uint64_t blob = table + count * 8;
    entries.clear();
    entries.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* e = p + table + i * 8;
        const uint32_t size = le32(e + 4);
        // blob never exceeds pack_size, so the subtraction cannot wrap; on failure, entries
        // already added stay in the vector.
        if (size > pack_size - blob) return false;
        entries.push_back({le32(e), size, p + blob});
        blob += size;
    }
    return true;
}

bool sdk_pack_fits(const uint8_t* blob, uint32_t size) {
    if (size < 4) return false;
    const int32_t config_size = int32_t(le32(blob));
    if (config_size < 0 || uint64_t(config_size) > uint64_t(size) - 4) return false;
    const uint8_t* config = blob + 4;
    if (config_size < 12) return true;  // the maker fails inside the configuration
    const uint64_t count = le32(config + 8);
    // Only whole 16-byte records are read: a config_size of 40 admits one, as the second would end
    // at 44.
    for (uint64_t i = 0; i < count && 12 + (i + 1) * 16 <= uint64_t(config_size); ++i) {
        const int32_t offset = int32_t(le32(config + 12 + i * 16));
        const int32_t length = int32_t(le32(config + 16 + i * 16));
        if (offset < 0 || length < 0) return true;  // refused by the maker
        // Ranges are measured from the start of blob, its 4-byte size field included.
        if (uint64_t(offset) + uint64_t(length) > size) return false;
    }
    return true;
}

}  // namespace faced
