// Checkin files under "/data/vendor/.fps", shared by both fingerprint stacks:
// the paths and the one writer. The line builders are in fps_checkin.h (first
// stack) and fps_checkin_zor.h (second stack); a source includes one of them.
#pragma once

#define FPS_CHECKIN_DIR "/data/vendor/.fps"
#define FPS_CHECKIN_DATA_FILE "/data/vendor/.fps/fps_checkin_data"
#define FPS_CHECKIN_TEMP_FILE "/data/vendor/.fps/fps_checkin_temp"
#define FPS_CHECKIN_TA_VER_FILE "/data/vendor/.fps/ta_ver"
#define FPS_CHECKIN_TAC_VER_FILE "/data/vendor/.fps/tac_ver"
#define FPS_CHECKIN_IC_VER_FILE "/data/vendor/.fps/ic_ver"
#define FPS_CHECKIN_EVENT_VER_FILE "/data/vendor/.fps/checkin_event_ver"

// Above this size the data file is started afresh.
#define FPS_CHECKIN_DATA_LIMIT 10485760L

#ifdef __cplusplus
extern "C" {
#endif

// Writes the whole text to path, opened with O_WRONLY, O_CREAT, O_NOFOLLOW,
// O_CLOEXEC and the extra flags (O_APPEND, O_TRUNC); a file it creates gets
// mode 0660, the folder 0770. While the data file is above the limit, O_TRUNC
// takes the place of the extra flags, whatever file is written. Returns 0 or
// a negated errno.
int node_write(const char* path, const char* text, int flags);

#ifdef __cplusplus
}
#endif
