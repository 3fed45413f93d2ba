#pragma once
// Re-entrant busy-wait lock; the recursion count is touched only by the owner.
#include <atomic>
#include <cstddef>
#include <thread>

namespace engine {

class RecursiveSpinlock {
public:
    void lock();
    void unlock();

private:
    std::atomic<std::thread::id> m_owner{std::thread::id()};
    size_t m_recur_count = 0;
};

}  // namespace engine
