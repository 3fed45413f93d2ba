#pragma once
// A byte blob and the owning copy of one.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace engine {

struct CacheBlob {
    const void* ptr = nullptr;
    uint64_t size = 0;
};

class CacheBlobStorage {
public:
    // Owns a copy of blob's bytes followed by one zero byte; the stored
    // blob points at the copy and has the same size.
    CacheBlobStorage& assign(const CacheBlob& blob);
    const CacheBlob& blob() const { return m_blob; }

private:
    std::unique_ptr<uint8_t[]> m_data;
    CacheBlob m_blob;
};

}  // namespace engine
