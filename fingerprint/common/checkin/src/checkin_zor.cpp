// Second stack's checkin lines: vendor 3, retry and press fields, and the
// reject timing kept in the exported stamps.
#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>

#include <mutex>

#include "checkin_core.h"
#include "fps_checkin_zor.h"
#include "ree_platform_android.h"

extern "C" {
// Zero also works as a time here: with jitter_last_ts at 0 the gap is the whole wall clock, so the
// first reject passes the jitter test.
double last_failed_ts = 0;
double jitter_last_ts = 0;
double jitter_current_ts = 0;
struct timeval checkin_capture_tv_start;
struct timeval checkin_capture_tv_end;
struct timeval checkin_capture_tv_diff;
struct timeval checkin_match_tv_start;
struct timeval checkin_match_tv_end;
struct timeval checkin_match_tv_diff;
}

namespace {

constexpr double kJitterMs = 1000;
constexpr double kCancelAfterFailMs = 5000;
constexpr int kBurstRejects = 5;

// The task thread and the caller of zor_cancel both run these: the lock
// guards the three stamps and keeps a move and a line write apart.
std::mutex g_lock;

}  // namespace

namespace fps_checkin {

// The text is formatted here first, cut at 1023 characters, and handed on through "%s", so a
// percent sign in it is not read as a format again.
void log(int priority, const char* file, const char* function, int line, const char* format, ...) {
    char message[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    ree_output_log(priority, "[fps_checkin_data]", file, function, static_cast<uint32_t>(line), "%s", message);
}

}  // namespace fps_checkin

extern "C" int checkin_enroll_data(const checkin_zor_enroll_info_t* info) {
    if (!info) return -EINVAL;
    const fps_checkin::Stamp s = fps_checkin::now();
    char line[fps_checkin::kLineSize];
    snprintf(line, sizeof line, "FPS_ENROLL=%s:%ld%.3ld,%s:%u,%s:%u,%s:%u,%s:%u,%s:%u,%s:%u,%s:%u\n",
             "timestamp", s.seconds, s.millis, "f_id", info->f_id, "result", unsigned{info->result},
             "immobile", unsigned{info->immobile}, "bad_img", unsigned{info->bad_img}, "cap_time", info->cap_time,
             "enr_time", unsigned{info->enr_time}, "vendor", 3u);
    // Only the write needs the lock; the stamp was taken before it, so waiting here does not shift
    // the time in the line.
    std::lock_guard<std::mutex> lock(g_lock);
    return node_write(FPS_CHECKIN_DATA_FILE, line, O_APPEND);
}

extern "C" int checkin_unlock_data(const checkin_zor_unlock_info_t* info) {
    if (!info) return -EINVAL;
    // Taken before the clock is read, so calls compare and update the stamps in the order of their
    // times as they pass the lock.
    std::lock_guard<std::mutex> lock(g_lock);
    const fps_checkin::Stamp s = fps_checkin::now();
    const double now_ms = static_cast<double>(s.total_ms);
    jitter_current_ts = now_ms;
    char line[fps_checkin::kLineSize];
    snprintf(line, sizeof line, "FPS_UNLOCK=%s:%ld%.3ld,%s:%u,%s:%u,%s:%u,%s:%u,%s:%d,%s:%d,%s:%d,%s:%d\n",
             "timestamp", s.seconds, s.millis, "result", info->result, "cap_time", info->cap_time, "mt_time",
             unsigned{info->mt_time}, "quality", info->quality, "vendor", 3, "retry_cnt", int{info->retry_cnt},
             "press", int{info->press}, "rj_cnt", int{info->rj_cnt});
    // A match ends the run of rejects: with both stamps cleared, the next reject is written
    // whatever its distance, and a later cancel moves lines without waiting.
    if (info->result == 2) {
        last_failed_ts = 0;
        jitter_last_ts = 0;
        return node_write(FPS_CHECKIN_DATA_FILE, line, O_APPEND);
    }
    // From the fifth reject on, each one renews this stamp, even one that the jitter test below
    // keeps out of the file.
    if (info->rj_cnt >= kBurstRejects) last_failed_ts = now_ms;
    const double gap = now_ms - jitter_last_ts;
    // Updated for dropped rejects too, so the gap runs from the last reject, not the last written
    // one: after a first reject, others at 900 and 1800 ms are both dropped, as each gap is 900.
    jitter_last_ts = now_ms;
    if (gap < kJitterMs) return 0;
    return node_write(FPS_CHECKIN_TEMP_FILE, line, O_APPEND);
}

extern "C" int checkin_append_false_touch(int after_cancel) {
    std::lock_guard<std::mutex> lock(g_lock);
    const double now_ms = static_cast<double>(fps_checkin::now().total_ms);
    // Without a recorded burst, or when the call does not follow a cancel, the lines move at once.
    // A gap of exactly 5000 ms is enough; a shorter one returns with the stamp kept, so a later
    // cancel can still pass.
    if (after_cancel && last_failed_ts > 0) {
        const double gap = now_ms - last_failed_ts;
        CHECKIN_LOG(ANDROID_LOG_INFO, "[%s] fps_cancel duration from last_failed :%.10f", __func__, gap);
        if (gap < kCancelAfterFailMs) return 0;
        last_failed_ts = 0;
    }
    return fps_checkin::move_temp_lines(fps_checkin::MoveOrder::TempFirst);
}

extern "C" int checkin_lib_version(void) {
    std::lock_guard<std::mutex> lock(g_lock);
    return fps_checkin::write_lib_versions({"", "", "OVS_311", "1.2"});
}
