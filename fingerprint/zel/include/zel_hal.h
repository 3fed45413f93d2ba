// HAL core of the first fingerprint stack: the context every module gets, the
// single worker thread that runs all long fingerprint work, and the short
// operations behind the fingerprint service. Lock order: HAL lock, worker
// lock, TEE lock, transport lock. A task never takes the HAL lock.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "zel_hw_auth_token.h"
#include "zel_tee.h"
#include "zel_tee_sensor.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZEL_HAL_DB_PATH_MAX 4096
#define ZEL_NO_GROUP 0xFFFFFFFFu

typedef struct zel_hal_callbacks {
    void (*on_enroll_result)(void* context, uint32_t fid, uint32_t gid, uint32_t remaining);
    void (*on_acquired)(void* context, int32_t code);
    void (*on_authenticated)(void* context, uint32_t fid, uint32_t gid, const uint8_t* token, uint32_t length);
    void (*on_error)(void* context, int32_t code);
    void (*on_removed)(void* context, uint32_t fid, uint32_t gid, uint32_t remaining);
    void (*on_enumerate)(void* context, uint32_t fid, uint32_t gid, uint32_t remaining);
} zel_hal_callbacks_t;

typedef void (*zel_task_fn_t)(void* argument);

typedef struct zel_worker {
    pthread_mutex_t lock;  // guards everything below
    pthread_t thread;
    uint8_t thread_started;
    pthread_cond_t cond;   // every wake-up, both directions
    zel_task_fn_t task;
    void* task_arg;
    uint8_t stop;
    uint32_t busy;
} zel_worker_t;

struct zel_engineering;
struct zel_sensortest;
struct zel_navigation;
struct zel_sense_touch;

typedef struct zel_hal_context {
    zel_worker_t* worker;
    zel_task_fn_t current_task;
    void* current_arg;
    uint32_t keep_on_cancel;  // 1 for module tasks that zel_cancel leaves alone
    pthread_mutex_t lock;     // the HAL lock
    struct zel_sensortest* sensortest;
    struct zel_engineering* engineering;
    struct zel_navigation* navigation;
    struct zel_sense_touch* sense_touch;
    zel_tee_t* tee;
    zel_tee_sensor_t* sensor;
    zel_tee_t* bio;
    uint32_t current_gid;
    uint64_t operation_id;
    uint64_t authenticator_id;
    uint32_t remove_fid;  // 0: the whole group
    uint8_t hat[ZEL_HAT_SIZE];
    char db_path[ZEL_HAL_DB_PATH_MAX];
    const zel_hal_callbacks_t* callbacks;
    void* callback_context;
} zel_hal_context_t;

// 0; -9 when the context cannot be allocated; -1 for any other failure.
int zel_hal_open(zel_hal_context_t** device, const zel_hal_callbacks_t* callbacks, void* context);
void zel_hal_close(zel_hal_context_t* device);
uint64_t zel_pre_enroll(zel_hal_context_t* device);
int zel_post_enroll(zel_hal_context_t* device);
uint64_t zel_get_authenticator_id(zel_hal_context_t* device);
int zel_set_active_group(zel_hal_context_t* device, uint32_t gid, const char* path);
int zel_authenticate(zel_hal_context_t* device, uint64_t operation_id, uint32_t gid);
int zel_enroll(zel_hal_context_t* device, const uint8_t* token, uint32_t length, uint32_t gid, uint32_t timeout);
int zel_cancel(zel_hal_context_t* device);
int zel_remove(zel_hal_context_t* device, uint32_t gid, uint32_t fid);
int zel_enumerate(zel_hal_context_t* device);
int zel_set_finger_lost_detection(uint8_t enable);

void fingerprint_hal_do_async_work(zel_hal_context_t* device, zel_task_fn_t task, void* argument,
                                   uint32_t keep_on_cancel);
void fingerprint_hal_goto_idle(zel_hal_context_t* device);
void fingerprint_hal_resume(zel_hal_context_t* device);

zel_worker_t* zel_worker_new(void);
void zel_worker_run_task(zel_worker_t* worker, zel_task_fn_t task, void* argument);
void zel_worker_join_task(zel_worker_t* worker);
void zel_worker_destroy(zel_worker_t* worker);

// ---- worker tasks and their helpers
void do_authenticate(void* context);
void do_enroll(void* context);
void do_remove(void* context);
void do_enumerate(void* context);
int32_t capture_image(zel_hal_context_t* context, uint8_t wait_for_finger, uint8_t enrolling);
void send_notification(zel_hal_context_t* context, uint32_t finger_id, int32_t capture_status, int phase,
                       int* fail_count);
void log_capture_status(const char* name, int32_t status);
void boost_callback(void* context, int32_t code);

#ifdef __cplusplus
}
#endif
