/*
 * Computes a 64-bit hash over data fed in pieces, keeping the library's state inside the object's
 * own byte storage. The constructor creates and seeds that state, which update and digest then
 * use.
 */
#include "engine/utils/xxhash.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <new>

namespace engine {

static_assert(sizeof(XXHash) >= sizeof(XXH64_state_t), "XXHash state storage too small");
static_assert(alignof(XXHash) >= alignof(XXH64_state_t), "XXHash state storage misaligned");

namespace {
XXH64_state_t* state_of(unsigned char* p) {
    // The bytes hold an object made by placement new, so the cast pointer needs launder to reach
    // it.
    return std::launder(reinterpret_cast<XXH64_state_t*>(p));
}
const XXH64_state_t* state_of(const unsigned char* p) {
    return std::launder(reinterpret_cast<const XXH64_state_t*>(p));
}
}  // namespace

XXHash::XXHash() {
    new (m_state) XXH64_state_t;
    XXH64_reset(state_of(m_state), kEngineHashSeed);
}

XXHash& XXHash::update(const void* data, size_t size) {
    XXH64_update(state_of(m_state), data, size);
    return *this;
}

uint64_t XXHash::digest() const { return XXH64_digest(state_of(m_state)); }

}  // namespace engine
