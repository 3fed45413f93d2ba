#pragma once
// The algorithm-profile cache in the SDK's fastrun format: loaded from a
// blob into the engine's profile cache, dumped from whichever is installed.
// Stored and dumped only: while the engine's profiling selection is not
// built, no algorithm choice reads it.
#include <cstdint>
#include <string>

#include "engine/utils/profile_cache.h"

namespace sdk {

// At most this many name bytes per category.
constexpr uint32_t kMaxCategoryName = 256;

class FastrunCache final : public engine::ProfileCache {
public:
    engine::Maybe<engine::CacheBlob> get(const std::string& category,
                                         const engine::CacheBlob& key) override;
    void put(const std::string& category, const engine::CacheBlob& key,
             const engine::CacheBlob& value) override;

    // Adds the blob's entries (a repeated key keeps its last value). A
    // truncated or corrupt blob fails an engine check.
    void load(const void* ptr, uint64_t size);

    const engine::MemoryProfileCache& entries() const { return m_entries; }

private:
    engine::MemoryProfileCache m_entries;  // the same two-level map as the default
};

// Loads a blob into a new cache and installs it; the installed one stays when
// the blob fails. Sets global option 8.
void set_fastrun_cache(const void* ptr, uint64_t size);
// Writes the installed cache (the engine's default or a FastrunCache).
void dump_fastrun_cache(const std::string& filename);

// Read by the drivers that honour global option 8; initially 2.
int fastrun_search_mode();
void set_fastrun_search_mode(int mode);

}  // namespace sdk
