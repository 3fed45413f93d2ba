/*
 * Holds the installed profile cache and implements the default one, which keeps values in memory
 * by category and key bytes. set_impl exchanges the shared implementation under a lock, and inst
 * and shared_inst hand out the current one. In the memory cache, put copies the key into storage
 * of its own, while get searches with a view of the caller's bytes.
 */
#include "engine/utils/profile_cache.h"

#include <cstring>
#include <utility>

#include "engine/error.h"
#include "engine/log.h"
#include "engine/utils/xxhash.h"

namespace engine {

namespace {

// The installed implementation. A lock keeps a swap during a read safe; the
// cache is normally installed before any graph is compiled.
struct Installed {
    std::mutex mutex;
    std::shared_ptr<ProfileCache> impl = std::make_shared<MemoryProfileCache>();
};

Installed& installed() {
    // Built on first use, so a static initialiser in another source file may call in before
    // g_default_installed is set.
    static Installed inst;
    return inst;
}

// The default cache exists from load time on.
const bool g_default_installed = (installed(), true);

}  // namespace

std::shared_ptr<ProfileCache> ProfileCache::set_impl(std::shared_ptr<ProfileCache> impl) {
    engine_assert(impl);
    Installed& ins = installed();
    std::lock_guard<std::mutex> lock(ins.mutex);
    ins.impl.swap(impl);
    // After the swap impl holds the previous cache, so the caller decides how long that one lives.
    return impl;
}

ProfileCache& ProfileCache::inst() {
    Installed& ins = installed();
    std::lock_guard<std::mutex> lock(ins.mutex);
    // The reference keeps nothing alive: once another cache is installed, it is valid only while
    // some shared_ptr still holds the old one. Use shared_inst to keep ownership.
    return *ins.impl;
}

std::shared_ptr<ProfileCache> ProfileCache::shared_inst() {
    Installed& ins = installed();
    std::lock_guard<std::mutex> lock(ins.mutex);
    return ins.impl;
}

uint64_t MemoryProfileCache::key_hash(const CacheBlob& key) {
    uint64_t h = XXHash().update(key.ptr, static_cast<size_t>(key.size)).digest();
    // A digest of 0 becomes 1, so a key's hash is never 0.
    return h ? h : 1;
}

bool MemoryProfileCache::Key::operator==(const Key& rhs) const {
    // The bytes are compared only when hash and size agree; empty blobs skip memcmp, as their
    // pointers may be null.
    return hash == rhs.hash && blob.size == rhs.blob.size &&
           (blob.size == 0 || !std::memcmp(blob.ptr, rhs.blob.ptr, blob.size));
}

Maybe<CacheBlob> MemoryProfileCache::get(const std::string& category, const CacheBlob& key) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An unknown category returns before the key is hashed. The hashing runs without the lock,
        // so the category has to be looked up again afterwards.
        if (!m_categories.count(category)) return {};
    }
    // A lookup key views the caller's bytes; only stored keys own a copy.
    Key probe{key, key_hash(key), nullptr};
    std::lock_guard<std::mutex> lock(m_mutex);
    auto cat = m_categories.find(category);
    if (cat == m_categories.end()) return {};
    auto it = cat->second.find(probe);
    if (it == cat->second.end()) return {};
    return it->second.blob();
}

void MemoryProfileCache::put(const std::string& category, const CacheBlob& key,
                             const CacheBlob& value) {
    auto storage = std::make_shared<CacheBlobStorage>();
    storage->assign(key);
    // The key's blob points into storage, and the shared pointer kept beside it holds those bytes
    // alive.
    Key stored{storage->blob(), key_hash(key), storage};
    std::lock_guard<std::mutex> lock(m_mutex);
    auto cat = m_categories.find(category);
    if (cat == m_categories.end()) {
        cat = m_categories.emplace(category, CategoryMap{}).first;
        engine_log_debug("new cache category: %s", category.c_str());
    }
    // If an equal key exists, it stays in the map and just its value is replaced.
    cat->second[std::move(stored)].assign(value);
}

void MemoryProfileCache::for_each(const EntryVisitor& fn) const {
    // The lock is held while fn runs, so fn must not call get or put on this cache.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& cat : m_categories)
        for (const auto& entry : cat.second) fn(cat.first, entry.first.blob, entry.second.blob());
}

}  // namespace engine
