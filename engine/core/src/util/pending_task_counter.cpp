/*
 * Counts pending tasks under a mutex and wakes the threads in wait_zero when a change brings the
 * count to zero.
 */
#include "engine/utils/pending_task_counter.h"

namespace engine {

void PendingTaskCounter::add(int32_t delta) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_count += delta;
    if (m_count == 0) m_cv.notify_all();
}

void PendingTaskCounter::wait_zero() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_count == 0; });
}

}  // namespace engine
