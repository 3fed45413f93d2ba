#pragma once
// Chunked storage for fixed-size records: carves objects out of geometrically
// growing chunks (at most 32 KiB each) and reuses returned ones, newest first.
// Never runs constructors or destructors.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace engine {

class ObjectPool {
public:
    ObjectPool() = default;
    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;
    ~ObjectPool();

    // Uninitialised storage for one object; every call of one pool must pass
    // the same size.
    void* alloc(size_t size);
    // Takes back an object its user has already destroyed.
    void free(void* ptr);
    // Releases every chunk; every object handed out becomes invalid.
    void clear();

    // While set, returned objects are dropped instead of reused.
    void set_free_disabled(bool disabled) { m_free_disabled = disabled; }

    // Byte size of the newest chunk (0 before the first).
    size_t chunk_capacity() const { return m_chunk_capacity; }

private:
    void new_chunk(size_t size);

    bool m_free_disabled = false;
    size_t m_chunk_used = 0;
    size_t m_chunk_capacity = 0;
    std::vector<std::unique_ptr<uint8_t[]>> m_chunks;
    std::vector<void*> m_free_list;
};

}  // namespace engine
