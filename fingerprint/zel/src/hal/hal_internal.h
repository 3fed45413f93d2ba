// State and helpers shared by the HAL core and its worker tasks.
#pragma once

#include <android/log.h>

#include <atomic>
#include <cstdint>

#include "fps_checkin.h"
#include "zel_hal.h"
#include "zel_hal_modules.h"

#define ZEL_HAL_TAG "zel_hal"
#define HLOGE(...) __android_log_print(ANDROID_LOG_ERROR, ZEL_HAL_TAG, __VA_ARGS__)
#define HLOGI(...) __android_log_print(ANDROID_LOG_INFO, ZEL_HAL_TAG, __VA_ARGS__)
#define HLOGD(...) __android_log_print(ANDROID_LOG_DEBUG, ZEL_HAL_TAG, __VA_ARGS__)

namespace zel_hal {

// Written by a binder thread of the device maker's service, read by the
// worker at each use: an atomic byte instead of a plain one.
extern std::atomic<std::uint8_t> g_finger_lost_detection;
// Checkin records of the current unlock and enrolment; only the worker
// touches them while a task runs, the open clears them while it is idle.
extern checkin_unlock_info_t g_unlock;
extern checkin_enroll_info_t g_enroll;
// Wall-clock milliseconds of the fifth consecutive reject; 0 when none.
// Set by the worker, read and cleared by zel_cancel on a binder thread.
extern std::atomic<std::uint64_t> g_reject_burst_ms;

// The registered module entry points (all empty when none were registered).
const zel_hal_modules_t& modules();

std::uint64_t wall_ms();
std::int64_t monotonic_raw_ms();

// The group id the HAL works for; read without the HAL lock.
inline std::uint32_t current_gid(const zel_hal_context_t* c) { return __atomic_load_n(&c->current_gid, __ATOMIC_ACQUIRE); }
inline void set_authenticator_id(zel_hal_context_t* c, std::uint64_t id) {
    __atomic_store_n(&c->authenticator_id, id, __ATOMIC_RELEASE);
}

// Client callbacks of the context; nothing when the table lacks the entry.
void notify_acquired(zel_hal_context_t* c, std::int32_t code);
void notify_error(zel_hal_context_t* c, std::int32_t code);
void notify_enroll_result(zel_hal_context_t* c, std::uint32_t fid, std::uint32_t gid, std::uint32_t remaining);
void notify_authenticated(zel_hal_context_t* c, std::uint32_t fid, std::uint32_t gid, const std::uint8_t* token,
                          std::uint32_t length);
void notify_removed(zel_hal_context_t* c, std::uint32_t fid, std::uint32_t gid, std::uint32_t remaining);
void notify_enumerate(zel_hal_context_t* c, std::uint32_t fid, std::uint32_t gid, std::uint32_t remaining);

}  // namespace zel_hal
