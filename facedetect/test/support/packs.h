#pragma once
// Combined packs for tests: entries {type bit, blob} written in the layout
// the reader expects.
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace fdtest {

inline void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

inline std::vector<uint8_t> combined_pack(
        const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& entries,
        uint32_t table_offset = 0) {
    std::vector<uint8_t> out;
    put32(out, uint32_t(entries.size()));
    put32(out, table_offset);
    out.resize(out.size() + table_offset, 0xEE);
    for (const auto& e : entries) {
        put32(out, e.first);
        put32(out, uint32_t(e.second.size()));
    }
    for (const auto& e : entries) out.insert(out.end(), e.second.begin(), e.second.end());
    return out;
}

}  // namespace fdtest
