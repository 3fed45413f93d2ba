/*
 * Replaces the owned buffer with a copy of the given bytes and points the blob view at it.
 */
#include "engine/utils/cache_blob_storage.h"

#include <cstring>

namespace engine {

CacheBlobStorage& CacheBlobStorage::assign(const CacheBlob& blob) {
    size_t size = static_cast<size_t>(blob.size);
    // The extra byte stays zero, and an empty blob still gets a real buffer.
    std::unique_ptr<uint8_t[]> data(new uint8_t[size + 1]());
    if (size) std::memcpy(data.get(), blob.ptr, size);
    m_data = std::move(data);
    m_blob.ptr = m_data.get();
    m_blob.size = blob.size;
    return *this;
}

}  // namespace engine
