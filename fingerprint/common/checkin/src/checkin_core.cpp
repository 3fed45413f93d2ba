#include "checkin_core.h"

#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "fps_checkin_files.h"
#include "platform/clock.h"
#include "platform/kill_point.h"
#include "platform/kill_points.h"
#include "platform/path_root.h"

namespace fps_checkin {
namespace {

constexpr int kMaxMoved = 20;
constexpr int kReadChars = 299;             // characters per line read back
constexpr int64_t kReasonAfterMs = 10000;
constexpr char kReason[] = ",reason:1900\n";
constexpr mode_t kFolderMode = 0770;
constexpr mode_t kFileMode = 0660;
constexpr mode_t kMovedDataMode = 0644;

// The process umask is left alone (the second stack runs inside someone
// else's service): every mode is set explicitly instead.
void ensure_folder() {
    const std::string dir = platform::rooted_path(FPS_CHECKIN_DIR);
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) return;
    if (mkdir(dir.c_str(), kFolderMode) != 0) return;  // the open below reports it
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    fchmod(fd, kFolderMode);
    close(fd);
}

long data_file_size() {
    struct stat st;
    const std::string data = platform::rooted_path(FPS_CHECKIN_DATA_FILE);
    return stat(data.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// Opens with O_CREAT in flags; a file this call creates gets kFileMode. EINTR
// is retried for as long as signals come. Returns the descriptor or -1 with
// errno.
int open_checkin_file(const std::string& path, int flags) {
    for (int races = 0; races < 16;) {
        int fd = open(path.c_str(), flags | O_CREAT | O_EXCL, kFileMode);
        if (fd >= 0) {
            fchmod(fd, kFileMode);
            return fd;
        }
        if (errno == EINTR) continue;
        if (errno != EEXIST) return -1;
        fd = open(path.c_str(), flags & ~(O_CREAT | O_EXCL));
        if (fd >= 0) return fd;
        if (errno == EINTR) continue;
        if (errno != ENOENT) return -1;
        ++races;  // removed between the two opens: create it
    }
    errno = EAGAIN;
    return -1;
}

FILE* open_data_file() {
    long size = data_file_size();
    CHECKIN_LOG(ANDROID_LOG_INFO, "checkin file size = %d", static_cast<int>(std::min<long>(size, INT_MAX)));
    // "w+" above the limit, "ab+" otherwise, without following links.
    const bool fresh = size > FPS_CHECKIN_DATA_LIMIT;
    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (fresh ? O_TRUNC : O_APPEND);
    int fd = open_checkin_file(platform::rooted_path(FPS_CHECKIN_DATA_FILE), flags);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, fresh ? "w+" : "a+");
    if (!f) close(fd);
    return f;
}

FILE* open_temp_file() {
    const std::string temp = platform::rooted_path(FPS_CHECKIN_TEMP_FILE);
    int fd = open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "r");
    if (!f) close(fd);
    return f;
}

int64_t interval_since(int64_t now_ms, const char* stamp) {
    long long then = strtoll(stamp, nullptr, 10);
    long long interval;
    if (__builtin_sub_overflow(static_cast<long long>(now_ms), then, &interval)) return INT64_MAX;
    return interval;
}

// Takes one line read back: true when it carries a stamp, with the reason
// added when it is older than 10 s and a line end in any case. line has room
// for the reason.
bool take_line(char* line, int64_t now_ms) {
    const char* start = strstr(line, "timestamp:");
    if (!start) return false;
    start += strlen("timestamp:");
    const char* end = strstr(start, ",result:");
    if (!end) return false;
    char stamp[64];
    size_t n = std::min<size_t>(static_cast<size_t>(end - start), sizeof stamp - 1);
    memcpy(stamp, start, n);
    stamp[n] = '\0';
    const int64_t interval = interval_since(now_ms, stamp);
    CHECKIN_LOG(ANDROID_LOG_INFO, "parse timestamp:%s, interval:%lld", stamp, static_cast<long long>(interval));
    size_t len = strlen(line);
    if (interval > kReasonAfterMs) {
        if (len > 0 && line[len - 1] == '\n') --len;  // a cut line keeps its last character
        memcpy(line + len, kReason, sizeof kReason);
    } else if (len == 0 || line[len - 1] != '\n') {
        memcpy(line + len, "\n", 2);  // a cut line ends all the same: the next line stays its own
    }
    return true;
}

}  // namespace

Stamp now() {
    timeval tv;
    vyn_gettimeofday(&tv);
    Stamp s;
    s.seconds = static_cast<long>(tv.tv_sec);
    s.millis = static_cast<long>(tv.tv_usec / 1000);
    s.total_ms = static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    return s;
}

int move_temp_lines(MoveOrder order) {
    FILE* data = nullptr;
    FILE* temp = nullptr;
    if (order == MoveOrder::DataFirst) {
        data = open_data_file();
        if (!data) {
            CHECKIN_LOG(ANDROID_LOG_ERROR, "open checkin file failed");
            return 0;
        }
    }
    temp = open_temp_file();
    if (!temp) {
        CHECKIN_LOG(ANDROID_LOG_ERROR, "open temp file failed");
        if (data) fclose(data);
        return 0;
    }
    if (!data) {
        data = open_data_file();
        if (!data) {
            // The pending lines stay in the temp file for the next move.
            CHECKIN_LOG(ANDROID_LOG_ERROR, "open checkin file failed");
            fclose(temp);
            return 0;
        }
    }

    const int64_t now_ms = now().total_ms;
    char line[kReadChars + sizeof kReason];
    // Room for every line a move takes: nothing reaches the data file before
    // the flush below, so a death in the loop never leaves a cut line there.
    char pending[kMaxMoved * sizeof line];
    setvbuf(data, pending, _IOFBF, sizeof pending);
    int moved = 0;
    while (moved < kMaxMoved && fgets(line, kReadChars + 1, temp)) {
        if (!take_line(line, now_ms)) continue;
        fputs(line, data);
        ++moved;
        kill_point(KP_CHECKIN_MOVE_LINE);
    }

    // The temp file goes only once its lines are on storage: a death before
    // this point repeats lines at the next move, never loses them.
    bool stored = fflush(data) == 0 && !ferror(data) && fsync(fileno(data)) == 0;
    int err = errno;
    kill_point(KP_CHECKIN_MOVE_SYNCED);
    if (stored && moved > 0) fchmod(fileno(data), kMovedDataMode);
    fclose(data);
    fclose(temp);
    if (!stored) {
        CHECKIN_LOG(ANDROID_LOG_ERROR, "[%s] checkin write failed: %i", "move_temp_lines", err);
        return 0;
    }
    unlink(platform::rooted_path(FPS_CHECKIN_TEMP_FILE).c_str());
    kill_point(KP_CHECKIN_MOVE_TEMP_DELETED);
    return moved;
}

int write_lib_versions(const LibVersions& texts) {
    const struct {
        const char* path;
        const char* text;
    } files[] = {
        {FPS_CHECKIN_TA_VER_FILE, texts.ta},
        {FPS_CHECKIN_TAC_VER_FILE, texts.tac},
        {FPS_CHECKIN_IC_VER_FILE, texts.ic},
        {FPS_CHECKIN_EVENT_VER_FILE, texts.event},
    };
    int result = 0;
    for (const auto& f : files) result = node_write(f.path, f.text, O_TRUNC);
    return result;
}

}  // namespace fps_checkin

extern "C" int node_write(const char* path, const char* text, int flags) {
    if (!path || !text) return -EINVAL;
    fps_checkin::ensure_folder();
    const int base = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    // The data file's size decides, whatever file is written.
    if (fps_checkin::data_file_size() > FPS_CHECKIN_DATA_LIMIT) {
        flags = base | O_TRUNC;
    } else {
        flags = base | flags;
    }
    int fd = fps_checkin::open_checkin_file(platform::rooted_path(path), flags);
    if (fd < 0) {
        int err = errno;
        CHECKIN_LOG(ANDROID_LOG_ERROR, "[%s] checkin open failed %s: %i", "node_write", path, -err);
        return -err;
    }
    const size_t len = strlen(text);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, text + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            CHECKIN_LOG(ANDROID_LOG_ERROR, "[%s] checkin write failed: %i", "node_write", err);
            close(fd);
            return -err;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return 0;
}
