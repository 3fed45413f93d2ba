// Scoped hold of a pthread mutex, shared by the units of the stack.
#pragma once

#include <pthread.h>

namespace zel {

class Lock {
public:
    explicit Lock(pthread_mutex_t* m) : m_mutex(m) { pthread_mutex_lock(m_mutex); }
    ~Lock() { pthread_mutex_unlock(m_mutex); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    pthread_mutex_t* m_mutex;
};

}  // namespace zel
