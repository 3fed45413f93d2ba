/*
 * Parses binary blobs of tuning policies into a process-wide table and hands out copies of it. A
 * blob is a sequence of blocks, each with a version, a byte length and an id, followed by entries
 * that map a 64-bit key to a pair of byte strings. Loading adds to what is already stored until
 * the cache is cleared. One mutex guards both maps, so loading, clearing and reading may come from
 * different threads.
 */
#include "opencl/algo_cache.h"

#include "dnn/errors.h"
#include "opencl/global_settings.h"

namespace dnn {
namespace opencl {
namespace {

// These readers assemble values byte by byte, lowest byte first, so the result depends neither on
// the host's byte order nor on the alignment of the pointer. The bytes 01 02 give 0x0201.
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t le64(const unsigned char* p) { return le32(p) | uint64_t(le32(p + 4)) << 32; }

// Whether n bytes from ptr lie before limit; never forms a pointer past it.
bool fits(const unsigned char* ptr, size_t n, const unsigned char* limit) {
    // Compares n with the bytes left instead of computing ptr + n, which could overflow.
    return ptr <= limit && n <= static_cast<size_t>(limit - ptr);
}

}  // namespace

AlgoCacheBase::AlgoCacheBase() {
    m_id_alias.max_load_factor(1.0f);
    m_policies.max_load_factor(1.0f);
}

AlgoCacheBase& AlgoCacheBase::instance() {
    static AlgoCacheBase cache;
    return cache;
}

void AlgoCacheBase::load_blob(const void* blob, size_t size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (size < 1) return;
    const unsigned char* ptr = static_cast<const unsigned char*>(blob);
    const unsigned char* const end_ptr = ptr + size;
    while (ptr < end_ptr) {
        dnn_assert_expr("ptr + sizeof(uint32_t) <= end_ptr", fits(ptr, 4, end_ptr));
        uint32_t version = le32(ptr);
        dnn_assert(version == AlgoCacheBase::VERSION, "cache version mismatch: expect=%u got=%u",
                   AlgoCacheBase::VERSION, version);
        // The 12 bytes are counted from the block start and include the version that was just
        // checked.
        dnn_assert_expr("ptr + sizeof(uint32_t) <= end_ptr", fits(ptr, 12, end_ptr));
        // This length covers the entries only, not the 12-byte block header. A single entry with a
        // 3-byte key and a 5-byte value makes it 12 + 8 = 20.
        const uint32_t entries_size = le32(ptr + 4);
        const uint32_t id = le32(ptr + 8);
        ptr += 12;
        // The declared length must stay inside the blob, or entries would be
        // read past its end.
        dnn_assert_expr("block_end <= end_ptr", fits(ptr, entries_size, end_ptr),
                        "policy block of %u bytes runs past the end of the blob", entries_size);
        const unsigned char* const block_end = ptr + entries_size;
        while (ptr < block_end) {
            dnn_assert_expr("ptr + sizeof(uint64_t) <= end_ptr", fits(ptr, 8, end_ptr));
            const uint64_t key = le64(ptr);
            dnn_assert_expr("ptr + sizeof(uint16_t) <= end_ptr", fits(ptr, 12, end_ptr));
            const uint16_t key_size = le16(ptr + 8);
            const uint16_t val_size = le16(ptr + 10);
            ptr += 12;
            // The limit here is the block, not the blob. If the entry header already crossed the
            // block end, ptr is beyond block_end and fits() returns false, so an entry cannot
            // spill into the next block.
            dnn_assert_expr("ptr + key_size + val_size <= block_end",
                            fits(ptr, size_t(key_size) + val_size, block_end));
            const char* bytes = reinterpret_cast<const char*>(ptr);
            // Pairs with the same id and key pile up in load order; nothing is replaced, so
            // loading a blob twice stores its pairs twice.
            m_policies[id][key].emplace_back(std::string(bytes, key_size),
                                             std::string(bytes + key_size, val_size));
            ptr += size_t(key_size) + val_size;
        }
        // The id can be found by its full value or by its low 11 or low 6 bits: 0x1A45 is also
        // entered under 0x245 and 0x05. When two ids share low bits, the block loaded last takes
        // the short alias.
        m_id_alias[id] = id;
        m_id_alias[id & 0x7FF] = id;
        m_id_alias[id & 0x3F] = id;
    }
}

void AlgoCacheBase::clear() {
    // Locked although the callers do not parse and clear at once: both are
    // reached from the SDK's setters, which any thread may call.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_id_alias.clear();
    m_policies.clear();
}

// Returns a copy made under the lock, so the caller can walk it while another thread loads or
// clears.
std::unordered_map<uint32_t, uint32_t> AlgoCacheBase::id_alias() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_id_alias;
}

std::unordered_map<uint32_t, AlgoCacheBase::PolicyMap> AlgoCacheBase::policies() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_policies;
}

// The pointer must not be null even when size is 0, a size that load_blob() otherwise ignores.
void opencl_set_algo_policy(const void* algo_policy_bin, size_t size) {
    dnn_assert(algo_policy_bin);
    AlgoCacheBase::instance().load_blob(algo_policy_bin, size);
}

}  // namespace opencl
}  // namespace dnn
