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
    if (table > pack_size || count * 8 > pack_size - table) return false;
    uint64_t blob = table + count * 8;
    entries.clear();
    entries.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* e = p + table + i * 8;
        const uint32_t size = le32(e + 4);
        if (size > pack_size - blob) return false;
        entries.push_back({le32(e), size, p + blob});
        blob += size;
    }
    return true;
}

}  // namespace faced
