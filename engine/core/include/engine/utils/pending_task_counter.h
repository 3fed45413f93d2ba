#pragma once
// A count of outstanding work that a thread can wait to reach zero.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace engine {

class PendingTaskCounter {
public:
    void add(int32_t delta);
    void wait_zero();

private:
    int32_t m_count = 0;  // guarded by m_mutex
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

}  // namespace engine
