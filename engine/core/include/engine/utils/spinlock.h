#pragma once
// A busy-wait byte lock for very short critical sections: taken by an
// exchange loop with acquire order, released by a release store.
#include <atomic>

namespace engine {

class SpinLock {
public:
    void lock() {
        while (m_flag.exchange(true, std::memory_order_acquire)) {
        }
    }
    void unlock() { m_flag.store(false, std::memory_order_release); }

private:
    std::atomic<bool> m_flag{false};
};

}  // namespace engine
