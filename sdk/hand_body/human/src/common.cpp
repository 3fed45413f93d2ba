/*
 * Helpers for opening model packs with a fallback key, setting the engine's log level, and
 * checking an output tensor's element count before it is read through raw row pointers.
 */
#include "sdk/human/common.h"

#include <string>

#include "engine/log.h"
#include "sdk/log.h"
#include "sdk/model/cipher.h"

namespace sdk {

void lower_engine_log_level() { engine::set_log_level(2); }

std::unique_ptr<FileConfigReader> FallbackKeyPack::open_file(const std::string& path) {
    return ConfigLoader::from_file(path, make_fallback_key().get());
}

std::unique_ptr<FileConfigReader> FallbackKeyPack::open_memory(const void* data) {
    return ConfigLoader::from_memory(data, make_fallback_key().get());
}

void require_elements(const engine::HostTensor& t, uint64_t n, const char* what) {
    uint64_t have = t.layout().total_nr_elems();
    if (have < n)
        sdk_fail(std::string(what) + " holds " + std::to_string(have) + " values, " +
                 std::to_string(n) + " are read");
}

// The rows point into the tensor's own memory and last only as long as it does. A count of 3 and a
// width of 4 need 12 values and start rows at 0, 4 and 8.
std::vector<const float*> map_rows(const engine::HostTensor& map, uint64_t count, uint64_t width,
                                   const char* what) {
    uint64_t n = 0;
    if (!checked_product({count, width}, n)) sdk_fail(std::string(what) + ": too many rows");
    require_elements(map, n, what);
    const float* data = map.ptr<float>();
    std::vector<const float*> rows(count);
    for (uint64_t i = 0; i < count; ++i) rows[i] = data + i * width;
    return rows;
}

}  // namespace sdk
