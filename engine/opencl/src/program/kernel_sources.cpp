/*
 * Finds kernel sources by name in a table fixed at build time and decodes them on demand. A name
 * goes through a lazily built map to its stored bytes, and each request decodes them into a new
 * string, so no decoded text is kept here. An unknown name gives null from the lookup but an error
 * from the getter.
 */
#include "opencl/kernel_sources.h"

#include <cstdint>
#include <unordered_map>

#include "dnn/errors.h"
#include "kernel_source_blob.h"
#include "opencl/kernel_source_format.h"

namespace dnn {
namespace opencl {
namespace {

using KernelSourceMap = std::unordered_map<std::string, KernelSource>;

// Built on the first lookup rather than by a static initialiser, so that no
// start-up order matters; read-only afterwards.
const KernelSourceMap& kernel_sources() {
    static const KernelSourceMap map = [] {
        KernelSourceMap m;
        for (size_t i = 0; i < g_nr_kernel_source_entries; ++i) {
            const KernelSourceEntry& e = g_kernel_source_entries[i];
            // The bytes stay in the blob and are only pointed to. For a repeated name, emplace
            // keeps the first entry.
            m.emplace(e.name, KernelSource{g_kernel_source_blob + e.offset, e.size});
        }
        return m;
    }();
    return map;
}

uint32_t load_le32(const char* p) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void store_le32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

}  // namespace

// The first word seeds the stream and is not text. Later full words are XORed with the state,
// which then advances, so order matters. With 10 stored bytes only word 1 is decoded; bytes 8 and
// 9 stay as stored.
std::string unscramble_kernel_source(const unsigned char* stored, size_t stored_size) {
    std::string copy(reinterpret_cast<const char*>(stored), stored_size);
    if (stored_size >= 8) {
        uint32_t state = load_le32(&copy[0]);
        for (size_t i = 1; i < stored_size / 4; ++i) {
            store_le32(&copy[4 * i], load_le32(&copy[4 * i]) ^ state);
            state = kernel_source_stream_next(state);
        }
    }
    // Trailing NULs are cut off. If the last other byte is at index 11, substr(4, 8) keeps bytes 4
    // to 11; an index below 4 means no text.
    size_t end = copy.find_last_not_of('\0');
    if (end == std::string::npos || end < 4) return std::string();
    return copy.substr(4, end - 3);
}

const KernelSource* find_kernel_source(const std::string& name) {
    const KernelSourceMap& map = kernel_sources();
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

std::string get_kernel_source(const std::string& name) {
    const KernelSource* source = find_kernel_source(name);
    if (!source) dnn_throw(ssprintf("unknown kernel source: %s", name.c_str()));
    return unscramble_kernel_source(source->stored_bytes, source->stored_size);
}

std::vector<std::string> kernel_source_names() {
    std::vector<std::string> names;
    for (size_t i = 0; i < g_nr_kernel_source_entries; ++i)
        names.emplace_back(g_kernel_source_entries[i].name);
    return names;
}

}  // namespace opencl
}  // namespace dnn
