#pragma once
// In-place storage for one small hashable object: an operator's
// de-duplication key (parameter records, dtypes, ...).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "engine/error.h"

namespace engine {

// What a de-duplication key offers; implementations must survive a
// byte-wise move (no pointers into themselves).
class Hashable {
public:
    virtual const void* dyn_typeinfo() const = 0;
    virtual uint64_t hash() const = 0;
    virtual bool is_same(const Hashable& rhs) const = 0;
    virtual ~Hashable() = default;
};

class DedupKey {
public:
    static constexpr size_t kStorageSize = 28;

    DedupKey() = default;
    DedupKey(const DedupKey&) = delete;
    DedupKey& operator=(const DedupKey&) = delete;
    DedupKey(DedupKey&& rhs) noexcept { take(rhs); }
    DedupKey& operator=(DedupKey&& rhs) noexcept {
        if (this != &rhs) {
            reset();
            take(rhs);
        }
        return *this;
    }
    ~DedupKey() { reset(); }

    // Replaces the held object by a new T built from args.
    template <typename T, typename... Args>
    T& emplace(Args&&... args) {
        static_assert(std::is_base_of<Hashable, T>::value, "key objects are Hashable");
        static_assert(sizeof(T) <= kStorageSize, "key object too large for in-place storage");
        static_assert(alignof(T) <= alignof(std::max_align_t) && alignof(T) <= 8,
                      "key object over-aligned");
        reset();
        T* obj = ::new (static_cast<void*>(m_storage)) T(std::forward<Args>(args)...);
        m_base_offset = static_cast<int32_t>(reinterpret_cast<unsigned char*>(
                                                     static_cast<Hashable*>(obj)) -
                                             m_storage);
        return *obj;
    }

    void reset() {
        if (m_base_offset < 0) {
            engine_assert(m_base_offset == -1);
            return;
        }
        get()->~Hashable();
        m_base_offset = -1;
    }

    bool empty() const { return m_base_offset < 0; }

    // The held object; null when empty.
    Hashable* get() {
        return empty() ? nullptr
                       : std::launder(reinterpret_cast<Hashable*>(m_storage + m_base_offset));
    }
    const Hashable* get() const { return const_cast<DedupKey*>(this)->get(); }

private:
    void take(DedupKey& rhs) {
        std::memcpy(m_storage, rhs.m_storage, kStorageSize);
        m_base_offset = rhs.m_base_offset;
        rhs.m_base_offset = -1;
    }

    alignas(8) unsigned char m_storage[kStorageSize] = {};
    int32_t m_base_offset = -1;
};

}  // namespace engine
