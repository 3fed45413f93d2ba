// The combined-pack reader over arbitrary bytes: every entry it lists lies
// inside the input (ASan checks each byte of every blob is readable), and
// the check of each sub-pack's own extents reads only its entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pack_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<faced::PackEntry> entries;
    if (!faced::read_pack(data, size, entries)) return 0;
    unsigned sum = 0;
    for (const faced::PackEntry& e : entries) {
        if (e.blob < data || e.blob + e.size > data + size) std::abort();
        for (uint32_t i = 0; i < e.size; ++i) sum += e.blob[i];
        // a copy of exactly the entry's bytes: a read past it is caught
        std::vector<uint8_t> own(e.blob, e.blob + e.size);
        sum += faced::sdk_pack_fits(own.data(), e.size) ? 1u : 0u;
    }
    return int(sum & 0);
}
