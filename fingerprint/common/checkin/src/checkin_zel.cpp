// First stack's checkin lines.
#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>

#include "checkin_core.h"
#include "fps_checkin.h"

namespace fps_checkin {

// Only the priority and the text reach the Android log; the source position is dropped, so
// messages that need the function name carry it in their own text.
void log(int priority, const char*, const char*, int, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    __android_log_vprint(priority, "[fps_checkin_data]", format, ap);
    va_end(ap);
}

}  // namespace fps_checkin

extern "C" int checkin_enroll_data(const checkin_enroll_info_t* info) {
    if (!info) return -EINVAL;
    const fps_checkin::Stamp s = fps_checkin::now();
    char line[fps_checkin::kLineSize];
    // The milliseconds are padded to three digits and follow the seconds directly, so 1767225600 s
    // and 5 ms read as 1767225600005.
    snprintf(line, sizeof line, "FPS_ENROLL=%s:%ld%.3ld,%s:%u,%s:%u,%s:%u,%s:%u,%s:%u,%s:%u,%s:%u\n",
             "timestamp", s.seconds, s.millis, "f_id", info->f_id, "result", unsigned{info->result},
             "immobile", unsigned{info->immobile}, "bad_img", unsigned{info->bad_img}, "cap_time", info->cap_time,
             "enr_time", unsigned{info->enr_time}, "vendor", 1u);
    return node_write(FPS_CHECKIN_DATA_FILE, line, O_APPEND);
}

extern "C" int checkin_unlock_data(const checkin_unlock_info_t* info) {
    if (!info) return -EINVAL;
    const fps_checkin::Stamp s = fps_checkin::now();
    char line[fps_checkin::kLineSize];
    // The vendor value is 1 for a flag of 0 and 11 for a flag of 1. The reject count and the line
    // end are added in a second step, only when this part fitted whole.
    int n = snprintf(line, sizeof line, "FPS_UNLOCK=%s:%ld%.3ld,%s:%u,%s:%u,%s:%u,%s:%u,%s:%u", "timestamp",
                     s.seconds, s.millis, "result", info->result, "cap_time", info->cap_time, "mt_time",
                     unsigned{info->mt_time}, "quality", info->quality, "vendor", info->vendor_flag * 10u + 1u);
    if (n > 0 && static_cast<size_t>(n) < sizeof line) {
        snprintf(line + n, sizeof line - static_cast<size_t>(n), ",%s:%d\n", "rj_cnt", int{info->rj_cnt});
    }
    // Result 0 is a reject and waits in the temp file until checkin_temp_data moves it; other
    // values go straight to the data file.
    const char* path = info->result != 0 ? FPS_CHECKIN_DATA_FILE : FPS_CHECKIN_TEMP_FILE;
    return node_write(path, line, O_APPEND);
}

extern "C" int checkin_temp_data(void) {
    return fps_checkin::move_temp_lines(fps_checkin::MoveOrder::DataFirst);
}

extern "C" int checkin_lib_version(void) {
    return fps_checkin::write_lib_versions({"sw28.2", "sw28.2", "zel2160", "1.2"});
}
