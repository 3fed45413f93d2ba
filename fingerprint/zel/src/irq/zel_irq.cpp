/*
 * Finds the sensor's directory in sysfs and lets callers read its "irq" attribute or wait for it
 * to reach a level. Initialisation scans the class directory for an entry whose modalias contains
 * the sensor id, keeps that directory open and creates a pipe for cancels. The wait alternates
 * between reading the attribute and polling it together with the pipe, so another thread can end
 * it by writing one byte. That byte stays in the pipe until it is cleared, so a cancel needs a
 * clear before a later wait can block again.
 */
#include "zel_irq.h"

#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/devio.h"

#define IRQ_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, "zel_tac", __VA_ARGS__)
#define IRQ_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, "zel_tac", __VA_ARGS__)

namespace {

constexpr int kIo = -6;         // ZEL_ERROR_IO
constexpr int kCancelled = -7;  // ZEL_ERROR_CANCELLED
constexpr size_t kAttrBytes = 31;
constexpr size_t kPathSize = 4096;
constexpr char kClassDir[] = "/sys/class/fingerprint";
constexpr char kModalias[] = "modalias";
constexpr char kSensorId[] = "zel2120";

// Some filesystems leave d_type unknown, so the type then comes from fstatat. Links are not
// followed, because the caller accepts a link as well as a directory.
unsigned char entry_type(DIR* dir, const dirent* e) {
    if (e->d_type != DT_UNKNOWN) return e->d_type;
    struct stat st;
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    if (S_ISLNK(st.st_mode)) return DT_LNK;
    return S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
}

// Reads the attribute file at path; true when its first bytes hold value.
bool attribute_matches(const char* path, const char* value, char (&text)[kAttrBytes + 1]) {
    int fd = vyn_dev_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        IRQ_LOGE("Unable to open '%s'", path);
        return false;
    }
    // Zeroing all 32 bytes and reading at most 31 keeps a terminator behind the text for strstr.
    memset(text, 0, sizeof text);
    ssize_t n = vyn_dev_read(fd, text, kAttrBytes);
    vyn_dev_close(fd);
    if (n < 0) {
        IRQ_LOGE("Unable to read '%s'", path);
        return false;
    }
    // The value may stand anywhere in the text: "spi:zel2120" matches "zel2120".
    return strstr(text, value) != nullptr;
}

// The GNU call may return a static string and leave buf untouched, so callers must print the
// returned pointer, not buf.
const char* error_text(int err, char* buf, size_t size) {
    return strerror_r(err, buf, size);  // GNU form: returns the text
}

// Opens the "irq" attribute; -1 with the failure logged under name.
int open_irq(const zel_irq_t* irq, const char* name, bool text_errors) {
    int fd = vyn_dev_openat(irq->device_dir, "irq", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    // Saved at once, since the calls below may change errno.
    int err = errno;
    if (text_errors) {
        char buf[128];
        IRQ_LOGE("%s openat failed with error %s", name, error_text(err, buf, sizeof buf));
    } else {
        IRQ_LOGE("%s openat failed with error %i", name, -err);
    }
    return -1;
}

void close_if_open(int fd) {
    if (fd != -1) vyn_dev_close(fd);
}

}  // namespace

// Returns 1 for the first match in readdir order, otherwise 0. out_path doubles as scratch space
// for each candidate, so its content means nothing after a 0.
extern "C" int zel_sysfs_path_by_attr(const char* attribute, const char* value, const char* class_dir,
                                      char* out_path, size_t path_size) {
    if (!attribute || !value || !class_dir || !out_path || path_size == 0) return 0;
    DIR* dir = vyn_dev_opendir(class_dir);
    if (!dir) {
        IRQ_LOGE("Unable to open '%s'", class_dir);
        return 0;
    }
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const unsigned char type = entry_type(dir, e);
        if (type != DT_LNK && type != DT_DIR) continue;
        int n = snprintf(out_path, path_size, "%s/%s/%s", class_dir, e->d_name, attribute);
        if (n < 0 || static_cast<size_t>(n) >= path_size) {
            IRQ_LOGD("Entry name truncated '%s'", e->d_name);
            continue;
        }
        char text[kAttrBytes + 1];
        if (!attribute_matches(out_path, value, text)) continue;
        // For entry "fp0", "/sys/class/fingerprint/fp0/modalias" has n = 35. Taking off the 8
        // characters of "modalias" cuts at 27, just behind the last slash.
        out_path[static_cast<size_t>(n) - strlen(attribute)] = '\0';  // keeps the trailing slash
        IRQ_LOGD("'%s'='%s' found on  path '%s'", attribute, text, out_path);
        closedir(dir);
        return 1;
    }
    closedir(dir);
    return 0;
}

extern "C" zel_irq_t* zel_irq_init(void) {
    auto* irq = static_cast<zel_irq_t*>(malloc(sizeof(zel_irq_t)));
    if (!irq) return nullptr;
    // -1 marks a descriptor as not open. It must be set before the first failure path, as
    // zel_irq_release looks at all three.
    irq->device_dir = irq->cancel_read = irq->cancel_write = -1;
    char path[kPathSize] = {};
    if (!zel_sysfs_path_by_attr(kModalias, kSensorId, kClassDir, path, sizeof path)) {
        IRQ_LOGE("%s Error didn't find phys path device", __func__);
        zel_irq_release(irq);
        return nullptr;
    }
    irq->device_dir = vyn_dev_open(path, O_RDONLY | O_CLOEXEC);
    if (irq->device_dir < 0) {
        IRQ_LOGE("%s open %s failed %i", __func__, path, errno);
        zel_irq_release(irq);
        return nullptr;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        zel_irq_release(irq);
        return nullptr;
    }
    irq->cancel_read = fds[0];
    irq->cancel_write = fds[1];
    // A clear never blocks: after a failed set there is nothing to read back.
    // Nor does a set: on a full pipe, cancels are pending already.
    fcntl(irq->cancel_read, F_SETFL, fcntl(irq->cancel_read, F_GETFL) | O_NONBLOCK);
    fcntl(irq->cancel_write, F_SETFL, fcntl(irq->cancel_write, F_GETFL) | O_NONBLOCK);
    return irq;
}

extern "C" void zel_irq_release(zel_irq_t* irq) {
    if (!irq) return;
    close_if_open(irq->device_dir);
    close_if_open(irq->cancel_read);
    close_if_open(irq->cancel_write);
    free(irq);
}

// Returns 0 once the attribute's first character equals the level, kCancelled after a cancel, and
// kIo on failure or an empty read. The level is checked before the poll, so a level that is
// already there wins over a pending cancel.
extern "C" int zel_irq_wait(zel_irq_t* irq, int level) {
    if (!irq) return kIo;
    int result = kIo;
    int fd = open_irq(irq, __func__, false);
    while (fd >= 0) {
        char c;
        ssize_t n = vyn_dev_read(fd, &c, 1);
        if (n < 0) {
            IRQ_LOGE("%s read failed with error %i", __func__, -errno);
            break;
        }
        if (n == 0) break;
        if (c == '0' + level) {
            result = 0;
            break;
        }
        // There is no timeout: a change of the attribute, a cancel or an error ends the poll.
        // POLLPRI and POLLERR are how sysfs signals a changed attribute.
        pollfd fds[2] = {{fd, POLLPRI | POLLERR, 0}, {irq->cancel_read, POLLIN, 0}};
        if (vyn_dev_poll(fds, 2, -1) < 0) {
            IRQ_LOGE("%s poll failed with error %i", __func__, -errno);
            break;
        }
        // The byte is left in the pipe; zel_irq_clear_cancel takes it out.
        if (fds[1].revents) {
            IRQ_LOGE("%s {{%d,%d,%x},{%d,%d,%x}}", __func__, fds[0].fd, fds[0].events, fds[0].revents, fds[1].fd,
                     fds[1].events, fds[1].revents);
            result = kCancelled;
            break;
        }
        // The attribute changed: a sysfs file shows the new text only after a reopen.
        vyn_dev_close(fd);
        fd = open_irq(irq, __func__, false);
    }
    close_if_open(fd);
    if (result != 0 && result != kCancelled) IRQ_LOGE("%s error %i", __func__, result);
    return result;
}

extern "C" int zel_irq_set_cancel(zel_irq_t* irq) {
    if (!irq) return kIo;
    const char one = 1;
    if (write(irq->cancel_write, &one, 1) != 1) {
        IRQ_LOGE("%s write failed %i", __func__, errno);
        return kIo;
    }
    return 0;
}

// Takes out one byte per call, so each successful set needs its own clear. An empty pipe gives
// EAGAIN and counts as success.
extern "C" int zel_irq_clear_cancel(zel_irq_t* irq) {
    if (!irq) return kIo;
    char byte;
    if (read(irq->cancel_read, &byte, 1) < 0 && errno != EAGAIN) {
        IRQ_LOGE("%s read failed %i", __func__, errno);
        return kIo;
    }
    return 0;
}

extern "C" int zel_irq_status(zel_irq_t* irq) {
    if (!irq) return kIo;
    int fd = open_irq(irq, __func__, true);
    if (fd < 0) return kIo;
    char c;
    ssize_t n = vyn_dev_read(fd, &c, 1);
    // Kept for the message below, since the close may overwrite errno.
    int err = errno;
    vyn_dev_close(fd);
    if (n < 0) {
        char buf[128];
        IRQ_LOGE("%s read failed with error %s", __func__, error_text(err, buf, sizeof buf));
        return kIo;
    }
    if (n == 0) {
        IRQ_LOGE("%s no bytes available to read from irq node", __func__);
        return kIo;
    }
    // '1' becomes 1. Levels are thus 0 to 9 and cannot be confused with the negative kIo.
    if (c >= '0' && c <= '9') return c - '0';
    IRQ_LOGE("%s got a strange value from irq node: %d", __func__, c);
    return kIo;
}
