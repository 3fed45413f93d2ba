// Memory-file buffers behind the allocator interface.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

#include "fake_rules.h"
#include "ion/ion.h"
#include "platform/qseecom_fake.h"

namespace platform {
namespace {

// Guards the records and rules below. Each allocator call holds it from start to end, so records
// lie in the order the calls ran.
std::mutex g_mutex;
std::vector<IonCallRecord> g_calls;
std::vector<detail::FailRule<IonCall>> g_rules;

// Returns result after recording it (g_mutex held).
int record(IonCallRecord r, int result) {
    r.result = result;
    g_calls.push_back(r);
    return result;
}

}  // namespace

std::vector<IonCallRecord> ion_calls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_calls;
}

void ion_fail(IonCall call, int err, int after, int times) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Stored negated, so that the callers can return the rule's result as it is: err 12 makes the
    // call return -12.
    g_rules.push_back({call, -err, after, times});
}

namespace detail {
// Descriptors already handed out stay open; only records and rules go.
void ion_reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
    g_rules.clear();
}
}  // namespace detail

}  // namespace platform

using platform::IonCall;
using platform::IonCallRecord;

extern "C" int ion_open(void) {
    std::lock_guard<std::mutex> lock(platform::g_mutex);
    IonCallRecord r{IonCall::Open};
    int result = 0;
    if (platform::detail::take_failure(platform::g_rules, IonCall::Open, result)) return platform::record(r, result);
    // An empty memory file serves as the client, so that it is a real descriptor which fcntl can
    // probe and close can release.
    int fd = memfd_create("ion-client", MFD_CLOEXEC);
    return platform::record(r, fd < 0 ? -errno : fd);
}

extern "C" int ion_close(int fd) {
    std::lock_guard<std::mutex> lock(platform::g_mutex);
    IonCallRecord r{IonCall::Close};
    int result = 0;
    // A scripted failure returns before close, so the descriptor is still open afterwards.
    if (platform::detail::take_failure(platform::g_rules, IonCall::Close, result)) return platform::record(r, result);
    return platform::record(r, close(fd) == 0 ? 0 : -errno);
}

extern "C" int ion_alloc_fd(int fd, size_t len, size_t align, unsigned int heap_mask, unsigned int flags,
                            int* handle_fd) {
    std::lock_guard<std::mutex> lock(platform::g_mutex);
    IonCallRecord r{IonCall::Alloc};
    r.len = len;
    r.align = align;
    r.heap_mask = heap_mask;
    r.flags = flags;
    int result = 0;
    if (platform::detail::take_failure(platform::g_rules, IonCall::Alloc, result)) return platform::record(r, result);
    // F_GETFD changes nothing; it fails when fd is not an open descriptor.
    if (fd < 0 || !handle_fd || len == 0 || fcntl(fd, F_GETFD) < 0) return platform::record(r, -EINVAL);
    int buffer = memfd_create("ion-buffer", MFD_CLOEXEC);
    if (buffer < 0) return platform::record(r, -errno);
    // A new memory file has length 0. This gives it len zero bytes, and the send calls later read
    // that length back with fstat.
    if (ftruncate(buffer, static_cast<off_t>(len)) != 0) {
        // Saved because close may overwrite errno.
        int err = errno;
        close(buffer);
        return platform::record(r, -err);
    }
    *handle_fd = buffer;
    // The result is 0, not the descriptor, which went out through handle_fd and is the caller's to
    // close.
    return platform::record(r, 0);
}
