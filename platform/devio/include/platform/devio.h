// Every call of the fingerprint stacks that reaches a device node, a sysfs
// attribute or the uevent netlink socket goes through these functions. On
// Android they are the system calls. Elsewhere they give the fakes of
// platform/devio_fakes.h when a test has installed one for the path (or the
// socket family); every other absolute path goes to the system under the path
// root (platform/path_root.h). Descriptors from vyn_dev_open, vyn_dev_openat
// and vyn_dev_socket are closed with vyn_dev_close.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#ifdef __ANDROID__

#define vyn_dev_open open
#define vyn_dev_openat openat
static inline int vyn_dev_access(const char* path, int mode) { return access(path, mode); }
static inline DIR* vyn_dev_opendir(const char* path) { return opendir(path); }
static inline ssize_t vyn_dev_read(int fd, void* buf, size_t n) { return read(fd, buf, n); }
static inline ssize_t vyn_dev_write(int fd, const void* buf, size_t n) { return write(fd, buf, n); }
static inline int vyn_dev_ioctl(int fd, unsigned long request, unsigned long arg) {
    return ioctl(fd, request, arg);
}
static inline int vyn_dev_poll(struct pollfd* fds, nfds_t n, int timeout) { return poll(fds, n, timeout); }
static inline int vyn_dev_close(int fd) { return close(fd); }
static inline int vyn_dev_socket(int domain, int type, int protocol) { return socket(domain, type, protocol); }
static inline int vyn_dev_setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
    return setsockopt(fd, level, name, value, len);
}
static inline int vyn_dev_bind(int fd, const struct sockaddr* addr, socklen_t len) { return bind(fd, addr, len); }
static inline ssize_t vyn_dev_recv(int fd, void* buf, size_t n, int flags) { return recv(fd, buf, n, flags); }

#else

#ifdef __cplusplus
extern "C" {
#endif

// Like open(2) and openat(2); the mode argument is read with O_CREAT.
int vyn_dev_open(const char* path, int flags, ...);
int vyn_dev_openat(int dirfd, const char* path, int flags, ...);
int vyn_dev_access(const char* path, int mode);
DIR* vyn_dev_opendir(const char* path);
ssize_t vyn_dev_read(int fd, void* buf, size_t n);
ssize_t vyn_dev_write(int fd, const void* buf, size_t n);
int vyn_dev_ioctl(int fd, unsigned long request, unsigned long arg);
int vyn_dev_poll(struct pollfd* fds, nfds_t n, int timeout);
int vyn_dev_close(int fd);
int vyn_dev_socket(int domain, int type, int protocol);
int vyn_dev_setsockopt(int fd, int level, int name, const void* value, socklen_t len);
int vyn_dev_bind(int fd, const struct sockaddr* addr, socklen_t len);
ssize_t vyn_dev_recv(int fd, void* buf, size_t n, int flags);

#ifdef __cplusplus
}
#endif

#endif

#ifdef __cplusplus
// ioctl with a pointer argument (a record the driver reads or fills).
template <typename T>
inline int vyn_dev_ioctl(int fd, unsigned long request, T* arg) {
    return vyn_dev_ioctl(fd, request, reinterpret_cast<unsigned long>(arg));
}
#endif
