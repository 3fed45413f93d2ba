/*
 * Wraps pthread threads, mutexes and a counting semaphore with a maximum behind C handles and
 * zor_ec results. Create functions fill a handle only when it is still zero or null, and release
 * functions reset it, so callers must clear a handle before its first use. Repeating a create or a
 * release on the same handle is then harmless and returns ZOR_OK. Waiting and posting share one
 * mutex per semaphore, which guards the count.
 */
#include "ree_thread.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <new>

#include "ree_platform_android.h"

namespace {
constexpr char kTag[] = "REE_THREAD";
}

struct ree_mutex_impl {
    pthread_mutex_t mutex;
};

// Mutex and condition variable rather than sem_t: the maximum must hold
// atomically with the post.
struct ree_semaphore_impl {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    uint32_t count;
    uint32_t maximum;
};

// Turns a relative wait into the absolute time pthread_cond_timedwait expects; milliseconds must
// not be negative. One carry is enough, since both nanosecond parts are below one second. From 10
// s 700000000 ns, 500 ms gives 1200000000 ns, which becomes 11 s 200000000 ns.
timespec ree_semaphore_deadline(const timespec& now, int32_t milliseconds) {
    timespec t = now;
    t.tv_sec += milliseconds / 1000;
    t.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

extern "C" zor_ec ree_thread_create(ree_thread_t* handle, ree_thread_fn function, void* argument) {
    if (!handle || !function) {
        REE_LOG(6, kTag, "invalid param");
        return ZOR_INVALID_ARG;
    }
    // A nonzero handle means a thread was already started: the new function is not run, yet the
    // result is ZOR_OK.
    if (*handle) return ZOR_OK;
    pthread_t thread;
    int r = pthread_create(&thread, nullptr, function, argument);
    if (r != 0) {
        REE_LOG(6, kTag, "pthread_create failed, retval = %d, error = %d", r, errno);
        return ZOR_CREATE_FAILED;
    }
    *handle = static_cast<ree_thread_t>(thread);
    return ZOR_OK;
}

extern "C" zor_ec ree_thread_release(ree_thread_t* handle) {
    if (!handle) {
        REE_LOG(6, kTag, "handle is NULL");
        return ZOR_INVALID_ARG;
    }
    if (!*handle) {
        REE_LOG(4, kTag, "handle->hlinux is 0, thread has been closed");
        return ZOR_OK;
    }
    // Blocks until the thread function returns; nothing here asks it to stop, so the caller must
    // do that first. If the join fails, the handle keeps its value.
    int r = pthread_join(static_cast<pthread_t>(*handle), nullptr);
    if (r != 0) {
        REE_LOG(6, kTag, "pthread_join return failed, errno = %d", r);
        return ZOR_NOT_HANDLED;
    }
    *handle = 0;
    return ZOR_OK;
}

extern "C" zor_ec ree_mutex_create(ree_mutex_t* handle) {
    if (!handle) return ZOR_INVALID_ARG;
    if (*handle) {
        REE_LOG(4, kTag, "handle->mutex != NULL, mutex has already been created");
        return ZOR_OK;
    }
    auto* m = new (std::nothrow) ree_mutex_impl;
    if (!m) {
        REE_LOG(6, kTag, "pthread_mutex_init allocate failed");
        return ZOR_CREATE_FAILED;
    }
    int r = pthread_mutex_init(&m->mutex, nullptr);
    if (r != 0) {
        REE_LOG(6, kTag, "pthread_mutex_init failed, errno = %d", r);
        delete m;
        return ZOR_CREATE_FAILED;
    }
    *handle = m;
    return ZOR_OK;
}

extern "C" zor_ec ree_mutex_release(ree_mutex_t* handle) {
    if (!handle) {
        REE_LOG(6, kTag, "handle is NULL");
        return ZOR_INVALID_ARG;
    }
    if (!*handle) {
        REE_LOG(4, kTag, "handle->mutex is NULL, mutex has already been closed");
        return ZOR_OK;
    }
    // The mutex must be unlocked and out of use. Even when destroy reports an error, the memory is
    // freed and the handle cleared, so the call cannot be retried.
    int r = pthread_mutex_destroy(&(*handle)->mutex);
    zor_ec ec = ZOR_OK;
    if (r != 0) {
        REE_LOG(6, kTag, "pthread_mutex_destroy failed, errno = %d", r);
        ec = ZOR_NOT_HANDLED;
    }
    delete *handle;
    *handle = nullptr;
    return ec;
}

namespace {
// Folds pthread results into zor_ec. The two busy codes are the ones the calling function treats
// as an ordinary refusal; they become ZOR_FAILED. For trylock, a mutex that is already held gives
// EBUSY and so ZOR_FAILED.
zor_ec map_lock_error(int r, int busy1, int busy2) {
    if (r == 0) return ZOR_OK;
    if (r == busy1 || r == busy2) return ZOR_FAILED;
    if (r == EINVAL) return ZOR_SYS_EINVAL;
    return ZOR_NOT_HANDLED;
}
}  // namespace

extern "C" zor_ec ree_mutex_lock(ree_mutex_t mutex) {
    if (!mutex) return ZOR_INVALID_ARG;
    return map_lock_error(pthread_mutex_lock(&mutex->mutex), EAGAIN, EDEADLK);
}

extern "C" zor_ec ree_mutex_trylock(ree_mutex_t mutex) {
    if (!mutex) return ZOR_INVALID_ARG;
    return map_lock_error(pthread_mutex_trylock(&mutex->mutex), EAGAIN, EBUSY);
}

extern "C" zor_ec ree_mutex_unlock(ree_mutex_t mutex) {
    if (!mutex) return ZOR_INVALID_ARG;
    // Only one code counts as a refusal here, so it fills both places.
    return map_lock_error(pthread_mutex_unlock(&mutex->mutex), EPERM, EPERM);
}

extern "C" zor_ec ree_semaphore_create(ree_semaphore_t* handle, uint32_t initial, uint32_t maximum) {
    // An initial count equal to the maximum is allowed and starts the semaphore full.
    if (!handle || maximum < initial) return ZOR_INVALID_ARG;
    if (*handle) return ZOR_OK;
    auto* s = new (std::nothrow) ree_semaphore_impl;
    if (!s) {
        REE_LOG(6, kTag, "sem_init failed, errno = %d", ENOMEM);
        return ZOR_CREATE_FAILED;
    }
    int r = pthread_mutex_init(&s->mutex, nullptr);
    if (r == 0) {
        r = pthread_cond_init(&s->cond, nullptr);
        // Undoes the first init when the second fails, so the shared error path below only has to
        // free the memory.
        if (r != 0) pthread_mutex_destroy(&s->mutex);
    }
    if (r != 0) {
        REE_LOG(6, kTag, "sem_init failed, errno = %d", r);
        delete s;
        return ZOR_CREATE_FAILED;
    }
    s->count = initial;
    s->maximum = maximum;
    *handle = s;
    return ZOR_OK;
}

extern "C" zor_ec ree_semaphore_release(ree_semaphore_t* handle) {
    if (!handle) {
        REE_LOG(6, kTag, "handle is NULL");
        return ZOR_INVALID_ARG;
    }
    if (!*handle) {
        REE_LOG(4, kTag, "handle->sema is NULL, semaphore has already been closed");
        return ZOR_OK;
    }
    // No thread may still be waiting on or posting to the semaphore. As with the mutex, the memory
    // goes and the handle is cleared even if a destroy call fails.
    int r = pthread_cond_destroy(&(*handle)->cond);
    int r2 = pthread_mutex_destroy(&(*handle)->mutex);
    zor_ec ec = ZOR_OK;
    if (r != 0 || r2 != 0) {
        REE_LOG(6, kTag, "sem_destroy failed, errno = %d", r ? r : r2);
        ec = ZOR_NOT_HANDLED;
    }
    delete *handle;
    *handle = nullptr;
    return ec;
}

// Takes one count. Negative milliseconds wait without limit, zero only tries, and a positive value
// waits at most that long. Running out of time and a failed try both return ZOR_FAILED. A null
// semaphore returns ZOR_OK without waiting.
extern "C" zor_ec ree_semaphore_wait(ree_semaphore_t s, int32_t milliseconds) {
    if (!s) {
        REE_LOG(4, kTag, "one method was called before thread manager init");
        return ZOR_OK;
    }
    timespec deadline{};
    if (milliseconds > 0) {
        timespec now;
        // The condition variable was created with default attributes and so measures its deadline
        // on CLOCK_REALTIME; a time from another clock would not match.
        clock_gettime(CLOCK_REALTIME, &now);  // a real wait: not the clock seam
        deadline = ree_semaphore_deadline(now, milliseconds);
    }
    pthread_mutex_lock(&s->mutex);
    int r = 0;
    // Waking does not prove that a count is there: wakeups can be spurious, or another waiter may
    // have taken it first. The deadline is absolute, so going round again does not lengthen the
    // wait.
    while (s->count == 0 && r == 0) {
        if (milliseconds == 0) {
            r = EAGAIN;
        } else if (milliseconds < 0) {
            r = pthread_cond_wait(&s->cond, &s->mutex);
        } else {
            r = pthread_cond_timedwait(&s->cond, &s->mutex, &deadline);
        }
    }
    // A post that arrives just as the wait times out still counts: the count is taken and
    // ETIMEDOUT is replaced by success.
    if (s->count > 0 && r != EINVAL) {
        --s->count;
        r = 0;
    }
    pthread_mutex_unlock(&s->mutex);
    if (r == 0) return ZOR_OK;
    if (r == EAGAIN || r == ETIMEDOUT) return ZOR_FAILED;
    if (r == EINVAL) return ZOR_SYS_EINVAL;
    return ZOR_NOT_HANDLED;
}

extern "C" zor_ec ree_semaphore_post(ree_semaphore_t s) {
    if (!s) {
        REE_LOG(6, kTag, "semaphore is not created!");
        return ZOR_INVALID_ARG;
    }
    // Signalled under the lock: a waiter may release the semaphore as soon
    // as it wakes, so nothing here touches it after the unlock.
    pthread_mutex_lock(&s->mutex);
    // At the maximum the post is refused and the count stays as it is. With a maximum of 1, a
    // second post without a wait between returns ZOR_NOT_HANDLED.
    bool full = s->count >= s->maximum;
    if (!full) {
        ++s->count;
        pthread_cond_signal(&s->cond);
    }
    pthread_mutex_unlock(&s->mutex);
    return full ? ZOR_NOT_HANDLED : ZOR_OK;
}
