#pragma once
// The process-wide algorithm-profile cache and its in-memory default.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "engine/utils/cache_blob_storage.h"
#include "engine/utils/maybe.h"

namespace engine {

class ProfileCache {
public:
    virtual ~ProfileCache() = default;
    virtual Maybe<CacheBlob> get(const std::string& category, const CacheBlob& key) = 0;
    virtual void put(const std::string& category, const CacheBlob& key,
                     const CacheBlob& value) = 0;

    // Installs impl (not null) and returns the one it replaces.
    static std::shared_ptr<ProfileCache> set_impl(std::shared_ptr<ProfileCache> impl);
    static ProfileCache& inst();
    // The installed implementation, kept alive for the holder even when
    // set_impl replaces it meanwhile.
    static std::shared_ptr<ProfileCache> shared_inst();
};

class MemoryProfileCache final : public ProfileCache {
public:
    // A found value stays valid until its key is put again or the cache dies.
    Maybe<CacheBlob> get(const std::string& category, const CacheBlob& key) override;
    void put(const std::string& category, const CacheBlob& key, const CacheBlob& value) override;

    // The key's hash as the cache stores it: never 0.
    static uint64_t key_hash(const CacheBlob& key);

    // Calls fn once per stored entry, under the cache's lock: fn must not
    // call into this cache. The entries of one category come one after the
    // other; the order is otherwise the maps' own.
    using EntryVisitor = std::function<void(const std::string& category, const CacheBlob& key,
                                            const CacheBlob& value)>;
    void for_each(const EntryVisitor& fn) const;

private:
    struct Key {
        CacheBlob blob;  // the stored copy, or the caller's bytes for lookups
        uint64_t hash = 0;
        std::shared_ptr<CacheBlobStorage> storage;
        bool operator==(const Key& rhs) const;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const { return static_cast<size_t>(k.hash); }
    };
    using CategoryMap = std::unordered_map<Key, CacheBlobStorage, KeyHash>;

    mutable std::mutex m_mutex;  // guards m_categories
    std::unordered_map<std::string, CategoryMap> m_categories;
};

}  // namespace engine
