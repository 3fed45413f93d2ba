// Secure-world stand-in: applications registered by tests answer the send
// calls in-process. Shared buffers reach them through their descriptors, which
// are mapped here, so both sides see the same bytes as with the real driver.
#include "QSEEComAPI.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <set>

#include "fake_rules.h"
#include "platform/qseecom_fake.h"

namespace platform {
namespace {

// Owned by g_handles from start to shutdown or reset. The buffer is sized once, because resizing
// it could leave pub.ion_sbuffer pointing at freed memory.
struct Handle {
    QSEECom_handle pub;  // first: the client sees only this
    std::vector<unsigned char> buffer;
    std::string app_name;
    std::shared_ptr<QseeApp> app;
};

// Guards the four containers below. It is not recursive, so application callbacks that use the
// functions here must run without it.
std::mutex g_mutex;
std::map<std::string, std::shared_ptr<QseeApp>> g_apps;
std::set<Handle*> g_handles;
std::vector<QseeCallRecord> g_calls;
std::vector<detail::FailRule<QseeCall>> g_rules;

constexpr std::uint32_t kTokenBase = 0x5EC00000u;

// Needs g_mutex held by the caller.
int record(QseeCallRecord r, int result) {
    r.result = result;
    g_calls.push_back(std::move(r));
    return result;
}

// The pointer is looked up in the set before anything is read through it, so a null or unknown
// handle gives null. Needs g_mutex held.
Handle* find(QSEECom_handle* h) {
    auto* impl = reinterpret_cast<Handle*>(h);
    return g_handles.count(impl) ? impl : nullptr;
}

// The request and the response must lie inside the handle's command buffer.
bool inside(const Handle& h, const void* p, std::uint32_t len) {
    auto* base = h.buffer.data();
    auto* q = static_cast<const unsigned char*>(p);
    if (!q || q < base) return false;
    const std::size_t offset = static_cast<std::size_t>(q - base);
    // Comparing with the remaining room avoids an overflowing sum. In a 4096-byte buffer at offset
    // 4000, a length of 96 fits and 97 does not.
    return offset <= h.buffer.size() && len <= h.buffer.size() - offset;
}

struct Mapping {
    void* addr = MAP_FAILED;
    std::size_t size = 0;
    ~Mapping() {
        if (addr != MAP_FAILED) munmap(addr, size);
    }
};

// Common path of the three send calls: checks and mapping under the lock, the application without
// it, then the lock again to record. Calls running at once are therefore recorded in the order
// they finish.
int send(QseeCall call, QSEECom_handle* handle, void* send_buf, std::uint32_t sbuf_len, void* resp_buf,
         std::uint32_t rbuf_len, QSEECom_ion_fd_info* ifd) {
    std::shared_ptr<QseeApp> app;
    QseeExchange x;
    QseeCallRecord r{call};
    r.size = sbuf_len;
    r.response_len = rbuf_len;
    // Sized up front because a copied Mapping would unmap the same address twice. It outlives the
    // exchange, and each early return releases what was mapped so far.
    std::vector<Mapping> maps(QSEECOM_MAX_ION_FDS);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Handle* h = find(handle);
        if (!h) return record(r, -EINVAL);
        r.app = h->app_name;
        int result = 0;
        // Comes before the range checks and the token writes, so a scripted failure leaves the
        // request bytes unchanged.
        if (detail::take_failure(g_rules, call, result)) return record(r, result);
        if (!inside(*h, send_buf, sbuf_len) || !inside(*h, resp_buf, rbuf_len)) return record(r, -EINVAL);
        // The application works directly in the client's command buffer, so the handle must stay
        // open until the send returns.
        x.request = static_cast<const std::uint8_t*>(send_buf);
        x.request_len = sbuf_len;
        x.response = static_cast<std::uint8_t*>(resp_buf);
        x.response_len = rbuf_len;
        for (int i = 0; ifd && i < QSEECOM_MAX_ION_FDS; ++i) {
            const QSEECom_ion_fd_data& d = ifd->data[i];
            if (d.fd <= 0) continue;
            struct stat st;
            // The first test keeps sbuf_len - 4 from wrapping below zero. A 16-byte request takes
            // offsets up to 12, where the four token bytes just fit.
            if (sbuf_len < 4 || d.cmd_buf_offset > sbuf_len - 4 || fstat(d.fd, &st) != 0 || st.st_size <= 0)
                return record(r, -EINVAL);
            maps[i].size = static_cast<std::size_t>(st.st_size);
            maps[i].addr = mmap(nullptr, maps[i].size, PROT_READ | PROT_WRITE, MAP_SHARED, d.fd, 0);
            if (maps[i].addr == MAP_FAILED) return record(r, -EINVAL);
            QseeShared s;
            s.data = static_cast<std::uint8_t*>(maps[i].addr);
            s.size = maps[i].size;
            s.offset = d.cmd_buf_offset;
            s.fd = d.fd;
            // The entry's index sets the token, also when earlier entries are unused: entry 0 gets
            // 0x5EC00000 and entry 2 gets 0x5EC02000.
            s.token = kTokenBase + static_cast<std::uint32_t>(i) * 0x1000u;
            // memcpy, since the offset need not be a multiple of four.
            memcpy(static_cast<unsigned char*>(send_buf) + d.cmd_buf_offset, &s.token, 4);
            r.tokens.push_back(s.token);
            x.shared.push_back(s);
        }
        // This reference keeps the application alive during the exchange, even if its name is
        // registered anew meanwhile.
        app = h->app;
    }
    // The application runs without the stand-in's lock: two handles may talk
    // at once, as on the device.
    const int result = app->exchange(x);
    std::lock_guard<std::mutex> lock(g_mutex);
    return record(r, result);
}

}  // namespace

void qsee_register_app(const std::string& name, std::shared_ptr<QseeApp> app) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Replacing a name affects later starts only; open handles keep the application they began
    // with.
    g_apps[name] = std::move(app);
}

std::vector<QseeCallRecord> qsee_calls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_calls;
}

void qsee_clear_calls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
}

void qsee_fail(QseeCall call, int result, int after, int times) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_rules.push_back({call, result, after, times});
}

int qsee_open_handles() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<int>(g_handles.size());
}

void qsee_reset() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Handles go without a stopped() call, and pointers that clients still hold become
        // invalid.
        for (Handle* h : g_handles) delete h;
        g_handles.clear();
        g_apps.clear();
        g_calls.clear();
        g_rules.clear();
    }
    // Called after the block has released g_mutex, so this lock and the allocator's own are not
    // held together.
    detail::ion_reset();
}

}  // namespace platform

using namespace platform;

extern "C" int QSEECom_start_app(QSEECom_handle** handle, const char* path, const char* appname, uint32_t size) {
    std::shared_ptr<QseeApp> app;
    QseeCallRecord r{QseeCall::StartApp};
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        r.path = path ? path : "";
        r.app = appname ? appname : "";
        r.size = size;
        int result = 0;
        if (detail::take_failure(g_rules, QseeCall::StartApp, result)) return record(r, result);
        auto it = g_apps.find(r.app);
        if (!handle || !path || size == 0 || it == g_apps.end()) return record(r, -EINVAL);
        auto* h = new Handle;
        h->buffer.assign(size, 0);
        // Taken after assign, which allocates the storage.
        h->pub.ion_sbuffer = h->buffer.data();
        h->app_name = r.app;
        h->app = it->second;
        g_handles.insert(h);
        *handle = &h->pub;
        app = h->app;
        record(r, 0);
    }
    // Runs after the lock is released and the call is recorded, so started() may itself call
    // functions that take g_mutex.
    app->started();
    return 0;
}

extern "C" int QSEECom_shutdown_app(QSEECom_handle** handle) {
    std::shared_ptr<QseeApp> app;
    std::vector<unsigned char> left;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        QseeCallRecord r{QseeCall::ShutdownApp};
        Handle* h = handle ? find(*handle) : nullptr;
        if (!h) return record(r, -EINVAL);
        r.app = h->app_name;
        int result = 0;
        if (detail::take_failure(g_rules, QseeCall::ShutdownApp, result)) record(r, result);
        else record(r, 0);
        // The handle goes even when the call reports a failure, as the client
        // cannot use it afterwards.
        app = h->app;
        // Copied because the handle is deleted before stopped() gets the bytes.
        left = h->buffer;
        g_handles.erase(h);
        delete h;
        *handle = nullptr;
        // A scripted failure ends here: the handle is gone, but the application is not told.
        if (result != 0) return result;
    }
    app->stopped(left);
    return 0;
}

extern "C" int QSEECom_get_app_info(QSEECom_handle* handle, QSEECom_app_info* info) {
    std::lock_guard<std::mutex> lock(g_mutex);
    QseeCallRecord r{QseeCall::GetAppInfo};
    Handle* h = find(handle);
    if (!h || !info) return record(r, -EINVAL);
    r.app = h->app_name;
    int result = 0;
    if (detail::take_failure(g_rules, QseeCall::GetAppInfo, result)) return record(r, result);
    // is_64bit() runs with g_mutex held, so it must not call back into functions that take it.
    info->is_app_64bit = h->app->is_64bit() ? 1 : 0;
    return record(r, 0);
}

extern "C" int QSEECom_send_cmd(QSEECom_handle* handle, void* send_buf, uint32_t sbuf_len, void* rcv_buf,
                                uint32_t rbuf_len) {
    // Without a descriptor list the mapping loop does not run, and the application sees no shared
    // buffers.
    return send(QseeCall::SendCmd, handle, send_buf, sbuf_len, rcv_buf, rbuf_len, nullptr);
}

extern "C" int QSEECom_send_modified_cmd(QSEECom_handle* handle, void* send_buf, uint32_t sbuf_len, void* resp_buf,
                                         uint32_t rbuf_len, QSEECom_ion_fd_info* ifd_data) {
    return send(QseeCall::SendModifiedCmd, handle, send_buf, sbuf_len, resp_buf, rbuf_len, ifd_data);
}

extern "C" int QSEECom_send_modified_cmd_64(QSEECom_handle* handle, void* send_buf, uint32_t sbuf_len,
                                            void* resp_buf, uint32_t rbuf_len, QSEECom_ion_fd_info* ifd_data) {
    // The token is four bytes wide here too; only the call kind used for rules and records
    // differs.
    return send(QseeCall::SendModifiedCmd64, handle, send_buf, sbuf_len, resp_buf, rbuf_len, ifd_data);
}
