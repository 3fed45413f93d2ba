#pragma once
// The engine's 64-bit hasher: streaming XXH64 with one fixed seed.
#include <cstddef>
#include <cstdint>

namespace engine {

constexpr uint64_t kEngineHashSeed = 0x4b4e74b36b5d11ULL;

class XXHash {
public:
    XXHash();
    XXHash& update(const void* data, size_t size);
    // Leaves the state as it is, so more data may follow.
    uint64_t digest() const;

private:
    // The library's XXH64 state, kept by value; size checked in the source.
    alignas(8) unsigned char m_state[88];
};

}  // namespace engine
