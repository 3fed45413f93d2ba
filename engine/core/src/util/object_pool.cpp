#include "engine/utils/object_pool.h"

#include <algorithm>

namespace engine {

namespace {
constexpr size_t kMaxChunkBytes = 32768;
constexpr size_t kMaxChunkObjects = 2048;
constexpr size_t kMinBigChunkObjects = 16;
}  // namespace

ObjectPool::~ObjectPool() { clear(); }

void* ObjectPool::alloc(size_t size) {
    if (!m_free_list.empty()) {
        void* p = m_free_list.back();
        m_free_list.pop_back();
        return p;
    }
    if (m_chunk_used >= m_chunk_capacity) new_chunk(size);
    void* p = m_chunks.back().get() + m_chunk_used;
    m_chunk_used += size;
    return p;
}

// Doubles up to 2048 objects; past 32 KiB a chunk is the largest multiple of
// the size that fits, but never fewer than 16 objects.
void ObjectPool::new_chunk(size_t size) {
    size_t c = m_chunk_capacity ? m_chunk_capacity : 2 * size;
    size_t n = std::min(2 * c, kMaxChunkObjects * size);
    if (n > kMaxChunkBytes) n = std::max(kMaxChunkBytes / size * size, kMinBigChunkObjects * size);
    m_chunks.emplace_back(new uint8_t[n]);
    m_chunk_used = 0;
    m_chunk_capacity = n;
}

void ObjectPool::free(void* ptr) {
    if (m_free_disabled) return;
    m_free_list.push_back(ptr);
}

void ObjectPool::clear() {
    m_chunk_used = m_chunk_capacity = 0;
    while (!m_chunks.empty()) m_chunks.pop_back();
    m_free_list.clear();
}

}  // namespace engine
