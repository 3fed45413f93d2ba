#pragma once
// The algorithm-policy cache: a blob of versioned blocks, one per GPU
// identity, each holding keyed byte strings, parsed into two process-wide maps.
//
// Block: u32 version (VERSION), u32 P (bytes of entries), u32 block id, then
// entries filling exactly P bytes: u64 key, u16 key_size, u16 val_size, the key
// bytes, the value bytes. All little-endian, no padding; blocks run to the end
// of the blob.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dnn {
namespace opencl {

class AlgoCacheBase {
public:
    static constexpr uint32_t VERSION = 20191231;

    using Policy = std::pair<std::string, std::string>;  // key bytes, value bytes
    using PolicyMap = std::unordered_map<uint64_t, std::vector<Policy>>;

    // The process-wide cache, created on first use.
    static AlgoCacheBase& instance();

    // Adds the blob's blocks in order; a failed check raises and keeps the
    // blocks before the failing one.
    void load_blob(const void* blob, size_t size);
    void clear();

    // Copies, taken under the lock.
    std::unordered_map<uint32_t, uint32_t> id_alias() const;
    std::unordered_map<uint32_t, PolicyMap> policies() const;

private:
    AlgoCacheBase();

    // Block id H, H & 0x7FF and H & 0x3F each map to H; a later block wins.
    std::unordered_map<uint32_t, uint32_t> m_id_alias;
    std::unordered_map<uint32_t, PolicyMap> m_policies;
    mutable std::mutex m_mutex;  // guards both maps
};

}  // namespace opencl
}  // namespace dnn
