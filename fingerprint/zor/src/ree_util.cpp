/*
 * Small helpers for files and time: creating a folder with its parents, writing a buffer to a
 * file, and turning a microsecond time into text. The two that take a path open or create what
 * ree::system_path makes of it, but log the path as given.
 */
#include "ree_util.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "ree_fs_path.h"
#include "ree_platform_android.h"

namespace {
constexpr char kTag[] = "REE_UTIL";
constexpr size_t kPathMax = 256;
constexpr mode_t kDirMode = 0700;  // template and dump folders are private

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
}  // namespace

extern "C" int ree_mkdirs(const char* path) {
    if (!path) return 0;
    char copy[kPathMax + 1] = {};
    strncpy(copy, path, kPathMax);
    const size_t n = strlen(copy);
    // The copy is cut at each slash in turn, so /a/b/c creates /a and /a/b here and the last
    // folder below. A parent that fails is only logged; the result comes from the last step.
    for (size_t i = 1; i < n; ++i) {
        if (copy[i] != '/') continue;
        copy[i] = '\0';
        std::string prefix = ree::system_path(copy);
        if (!exists(prefix) && mkdir(prefix.c_str(), kDirMode) != 0) {
            REE_LOG(6, kTag, "Failed to create dir %s", copy);
        }
        copy[i] = '/';
    }
    std::string whole = ree::system_path(copy);
    if (exists(whole)) return 0;
    return mkdir(whole.c_str(), kDirMode);
}

extern "C" void ree_dump_file(const char* path, const uint8_t* data, uint32_t length) {
    if (!path || !data || !length) return;
    std::string where = ree::system_path(path);
    int fd = open(where.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        REE_LOG(6, kTag, "%s open failed", path);
        return;
    }
    REE_LOG(4, kTag, "save path = %s", path);
    uint32_t done = 0;
    while (done < length) {
        // write may take only part of the data, so the loop goes on from done. An interrupted call
        // is repeated; another error ends the loop.
        ssize_t w = write(fd, data + done, length - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<uint32_t>(w);
    }
    close(fd);
}

extern "C" void ree_format_timestamp_ex(uint64_t time_us, char* text, uint32_t enable) {
    if (!text || !enable) return;
    time_t seconds = static_cast<time_t>(time_us / 1000000u);
    // 1234567 us gives 1 second and 234 ms: the rest is cut, not rounded. text needs room for 27
    // bytes.
    int ms = static_cast<int>((time_us % 1000000u) / 1000u);
    tm local{};
    localtime_r(&seconds, &local);
    char full[96];
    snprintf(full, sizeof full, "%04d%02d%02d_%02dh_%02dm_%02ds_%03dms", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ms);
    memcpy(text, full, 26);  // the 26 characters of any year 1000-9999
    text[26] = '\0';
}
