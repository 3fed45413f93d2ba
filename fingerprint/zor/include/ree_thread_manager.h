// The task thread manager: one task thread runs every workflow and the idle
// task; one token (AVAILABLE_Q) serialises all access to the trusted
// application. State is process-wide; the handle only marks the owner.
#pragma once

#include <stdint.h>

#include "ree_thread.h"
#include "ree_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { TASK_EMPTY = 0, TASK_IDLE = 1, TASK_PROCESS = 2, TASK_CANCEL = 3, TASK_EXIT = 4 };
enum { AVAILABLE_Q = 0, TASK_Q = 1 };
enum { WAIT_FOREVER = 0, WAIT_IMMEDIATELY = 1, WAIT_IDLE = 2 };
enum { POP_OK = 0, POP_FAILED = 1, POP_TIMEOUT = 2, POP_ABANDONED = 3 };

REE_API extern const char* const task_str[5];
REE_API extern const char* const queue_task_type_str[2];
REE_API extern const char* const queue_wait_time_str[3];
REE_API extern const char* const queue_pop_result_str[4];

typedef struct ree_thread_manager ree_thread_manager_t;
typedef zor_ec (*ree_task_fn)(void* agent);
typedef zor_ec (*ree_cancel_fn)(void* agent, uint32_t flag);

REE_API zor_ec thread_manager_init(ree_thread_manager_t** handle);
REE_API void thread_manager_uninitialize(ree_thread_manager_t* handle);
REE_API void thread_manager_set_cancel_func(ree_cancel_fn function);
// 1 on the task thread (a workflow or the idle task), 0 on any other.
REE_API uint32_t thread_manager_on_task_thread(void);
REE_API void thread_manager_set_idle_task(ree_task_fn function, void* agent);
REE_API zor_ec thread_manager_run_monitor_task(ree_thread_fn function, void* agent);
// Stops the monitor thread and joins it (nothing when none runs): the
// monitor reads the device, so it goes before the device is released.
REE_API void thread_manager_stop_monitor_task(void);
REE_API void thread_manager_set_wait_inline_command_start_time(uint64_t start_us);
// 0 when the task was queued; 1 when the token could not be taken (the
// task is dropped).
REE_API zor_ec thread_manager_run_task(ree_task_fn function, void* agent, uint32_t kind);
// As thread_manager_run_task; prepare(argument) runs once the token is held,
// before the task is queued, so the task's inputs are never written while
// another task runs.
REE_API zor_ec thread_manager_run_task_prepared(ree_task_fn function, void* agent, uint32_t kind,
                                                void (*prepare)(void* argument), void* argument);
REE_API void thread_manager_cancel_task(void);
REE_API zor_ec thread_try_lock_operation(void);
REE_API void thread_unlock_operation(void);
REE_API zor_ec trylock_operation(uint32_t operation);
REE_API zor_ec unlock_operation(uint32_t operation);

// Queue primitives of the manager (exposed for tests).
REE_API uint32_t queue_pop(uint32_t type, uint32_t wait);
REE_API void queue_add(uint32_t type, uint32_t kind);

#ifdef __cplusplus
}
#endif
