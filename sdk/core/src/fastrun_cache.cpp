/*
 * Loads, installs and dumps the profile cache as one binary blob, and holds the search mode
 * setting. The blob is a category count, then for each category its name, an entry count and the
 * key and value of each entry; numbers are 32-bit little-endian, and names, keys and values carry
 * a length in front. Installing parses the blob into a new FastrunCache before making it the
 * engine's cache. Dumping copies the entries of whichever cache is installed and writes them in
 * the same layout.
 */
#include "sdk/fastrun_cache.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "engine/error.h"
#include "sdk/entry.h"
#include "sdk/log.h"
#include "sdk/options.h"
#include "vynbase_fd.h"

namespace sdk {

namespace {

using engine::CacheBlob;

std::atomic<int> g_search_mode{2};

// Reads the blob front to back; every read is checked against what is left.
class BlobReader {
public:
    BlobReader(const void* ptr, uint64_t size) : m_ptr(static_cast<const uint8_t*>(ptr)), m_size(size) {}

    uint32_t u32() {
        // Compares with the remaining size because m_offset plus a large size could wrap around.
        // With 10 bytes and m_offset 8, 4 <= 2 fails.
        engine_assert_expr("m_offset + sizeof(T) <= m_size", sizeof(uint32_t) <= m_size - m_offset);
        const uint8_t* p = m_ptr + m_offset;
        m_offset += sizeof(uint32_t);
        // Assembled byte by byte, so neither host byte order nor alignment matters: 01 02 00 00
        // gives 513.
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }

    // The result points into the caller's buffer without copying, so it is valid only as long as
    // that buffer.
    CacheBlob bytes(uint64_t size) {
        engine_assert_expr("m_offset + size <= m_size", size <= m_size - m_offset);
        CacheBlob ret{m_ptr + m_offset, size};
        m_offset += size;
        return ret;
    }

    // A u32 length, then that many bytes.
    CacheBlob blob() { return bytes(u32()); }

private:
    const uint8_t* m_ptr;
    uint64_t m_size;
    uint64_t m_offset = 0;  // never above m_size
};

// The name up to its first NUL byte, if any.
std::string category_name(const CacheBlob& bytes) {
    const char* p = static_cast<const char*>(bytes.ptr);
    const void* nul = std::memchr(p, 0, bytes.size);
    return std::string(p, nul ? static_cast<const char*>(nul) : p + bytes.size);
}

struct Category {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
};

std::string text_of(const CacheBlob& blob) {
    return std::string(static_cast<const char*>(blob.ptr), static_cast<size_t>(blob.size));
}

// A copy of the entries, so that the file is written outside the cache's lock.
std::vector<Category> snapshot(const engine::MemoryProfileCache& cache) {
    std::vector<Category> ret;
    cache.for_each([&](const std::string& category, const CacheBlob& key, const CacheBlob& value) {
        // Compares with the last category only, so entries form one group per category only if
        // for_each visits each category's entries in a row.
        if (ret.empty() || ret.back().name != category) ret.push_back({category, {}});
        ret.back().entries.emplace_back(text_of(key), text_of(value));
    });
    return ret;
}

// Only these two cache types can be enumerated; another implementation fails the assertion.
const engine::MemoryProfileCache& entries_of(engine::ProfileCache& cache) {
    if (auto* fastrun = dynamic_cast<FastrunCache*>(&cache)) return fastrun->entries();
    auto* memory = dynamic_cast<engine::MemoryProfileCache*>(&cache);
    engine_assert(memory, "the installed profile cache cannot be listed");
    return *memory;
}

class DumpFile {
public:
    explicit DumpFile(const std::string& path) : m_fp(std::fopen(path.c_str(), "wb")) {
        engine_assert(m_fp, "failed to open %s: %s", path.c_str(), std::strerror(errno));
    }
    ~DumpFile() {
        // Reached with an open file only when an exception skipped close(), so the result of
        // fclose is not looked at here.
        if (m_fp) std::fclose(m_fp);
    }

    void u32(size_t value) {
        engine_assert(value <= UINT32_MAX);
        uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                        uint8_t(value >> 24)};
        write(b, sizeof(b));
    }
    // Its length, then the bytes.
    void text(const std::string& s) {
        u32(s.size());
        write(s.data(), s.size());
    }
    // A short write of the buffer shows only when it is flushed.
    void close() {
        std::FILE* fp = m_fp;
        // Cleared before fclose, because the stream is gone even when fclose fails; otherwise the
        // destructor would close it again if the assertion throws.
        m_fp = nullptr;
        int ret = std::fclose(fp);
        engine_assert(ret == 0);
    }

private:
    // fwrite of no bytes completes no item.
    void write(const void* data, size_t size) {
        if (!size) return;
        size_t ret = std::fwrite(data, size, 1, m_fp);
        engine_assert(ret == 1);
    }

    std::FILE* m_fp;
};

}  // namespace

engine::Maybe<CacheBlob> FastrunCache::get(const std::string& category, const CacheBlob& key) {
    return m_entries.get(category, key);
}

void FastrunCache::put(const std::string& category, const CacheBlob& key, const CacheBlob& value) {
    m_entries.put(category, key, value);
}

// One category "ab" holding key "k" and value "xyz" takes 4 + 6 + 4 + 5 + 7 = 26 bytes. Four zero
// bytes are a valid empty cache. A truncated blob fails in the reader, and entries read before
// that point remain in m_entries.
void FastrunCache::load(const void* ptr, uint64_t size) {
    BlobReader reader(ptr, size);
    uint32_t nr_categories = reader.u32();
    for (uint32_t c = 0; c < nr_categories; ++c) {
        uint32_t name_len = reader.u32();
        engine_assert(name_len <= kMaxCategoryName);
        std::string name = category_name(reader.bytes(name_len));
        uint32_t nr_entries = reader.u32();
        for (uint32_t e = 0; e < nr_entries; ++e) {
            CacheBlob key = reader.blob();
            CacheBlob value = reader.blob();
            m_entries.put(name, key, value);
        }
    }
}

void set_fastrun_cache(const void* ptr, uint64_t size) {
    auto cache = std::make_shared<FastrunCache>();
    // Parsed before installation, so a malformed blob leaves both the installed cache and the
    // option as they were.
    cache->load(ptr, size);
    engine::ProfileCache::set_impl(std::move(cache));
    set_global_option(VYN_OPTION_FASTRUN, 1);
}

void dump_fastrun_cache(const std::string& filename) {
    // held, so that a cache installed meanwhile cannot free this one under us
    std::shared_ptr<engine::ProfileCache> cache = engine::ProfileCache::shared_inst();
    // Done before the file is opened, since opening truncates it; a cache that cannot be listed
    // thus leaves an existing file intact.
    std::vector<Category> categories = snapshot(entries_of(*cache));
    DumpFile file(filename);
    file.u32(categories.size());
    for (const Category& category : categories) {
        file.text(category.name);
        file.u32(category.entries.size());
        for (const auto& entry : category.entries) {
            file.text(entry.first);
            file.text(entry.second);
        }
    }
    // Closed explicitly so that a failed final flush is reported, which the destructor would not
    // do.
    file.close();
}

int fastrun_search_mode() { return g_search_mode.load(std::memory_order_relaxed); }

void set_fastrun_search_mode(int mode) { g_search_mode.store(mode, std::memory_order_relaxed); }

}  // namespace sdk

int VYN_set_fastrun_cache(const void* bin, uint64_t size) {
    return sdk::run_entry([&] {
        if (!bin) return sdk::null_argument("bin");
        sdk::set_fastrun_cache(bin, size);
        return int(VYN_STATUS_OK);
    });
}

int VYN_set_fastrun_search_mode(int mode) {
    return sdk::run_entry([&] {
        sdk::set_fastrun_search_mode(mode);
        return int(VYN_STATUS_OK);
    });
}

int VYN_dump_fastrun_cache(const char* filename) {
    return sdk::run_entry([&] {
        if (!filename) return sdk::null_argument("filename");
        sdk::dump_fastrun_cache(filename);
        return int(VYN_STATUS_OK);
    });
}
