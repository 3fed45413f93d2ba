/*
 * Spins until the owner id can be claimed; the owning thread may lock again, and a count of nested
 * locks decides when the id is cleared.
 */
#include "engine/utils/recursive_spinlock.h"

#include "engine/error.h"

namespace engine {

void RecursiveSpinlock::lock() {
    auto self = std::this_thread::get_id();
    if (m_owner.load() != self) {
        for (;;) {
            // A failed exchange overwrites expected with the current owner, so each attempt needs
            // a fresh empty id.
            std::thread::id expected;
            if (m_owner.compare_exchange_weak(expected, self)) break;
        }
    }
    ++m_recur_count;
}

void RecursiveSpinlock::unlock() {
    engine_assert(m_recur_count &&
                  m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id());
    if (--m_recur_count == 0) m_owner.store(std::thread::id());
}

}  // namespace engine
