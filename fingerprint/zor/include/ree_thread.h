// Thin wrappers over threads, mutexes and semaphores. Each takes the address
// of a pointer-sized handle; a zero handle means "not created".
#pragma once

#include <stdint.h>

#include "ree_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uintptr_t ree_thread_t;          // the system thread id
typedef struct ree_mutex_impl* ree_mutex_t;
typedef struct ree_semaphore_impl* ree_semaphore_t;
typedef void* (*ree_thread_fn)(void* argument);

REE_API zor_ec ree_thread_create(ree_thread_t* handle, ree_thread_fn function, void* argument);
REE_API zor_ec ree_thread_release(ree_thread_t* handle);

REE_API zor_ec ree_mutex_create(ree_mutex_t* handle);
REE_API zor_ec ree_mutex_release(ree_mutex_t* handle);
REE_API zor_ec ree_mutex_lock(ree_mutex_t mutex);
REE_API zor_ec ree_mutex_trylock(ree_mutex_t mutex);
REE_API zor_ec ree_mutex_unlock(ree_mutex_t mutex);

// A counting semaphore that never counts above its maximum: a post at the
// maximum fails (2) instead of minting a second token.
REE_API zor_ec ree_semaphore_create(ree_semaphore_t* handle, uint32_t initial, uint32_t maximum);
REE_API zor_ec ree_semaphore_release(ree_semaphore_t* handle);
// milliseconds < 0: no limit; 0: try once; > 0: until now + milliseconds on
// the real-time clock. 1 on time-out or a zero count.
REE_API zor_ec ree_semaphore_wait(ree_semaphore_t semaphore, int32_t milliseconds);
REE_API zor_ec ree_semaphore_post(ree_semaphore_t semaphore);

#ifdef __cplusplus
}

#include <time.h>
// The absolute deadline of a bounded wait: now + milliseconds, nanoseconds
// carried into seconds.
timespec ree_semaphore_deadline(const timespec& now, int32_t milliseconds);
#endif
