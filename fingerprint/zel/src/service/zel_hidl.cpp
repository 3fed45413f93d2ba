// The fingerprint service: interface calls become HAL operations, HAL
// callbacks become calls on the client's callback under the callback lock.
#include "zel_hidl.h"

#include <android/log.h>
#include <unistd.h>

#include <vector>

#define LOG_TAG "zel_hidl"
#define SLOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)
#define SLOGD(...) __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, __VA_ARGS__)

using ::android::sp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;

namespace {

// The longest path that fits a 4096-byte buffer with its terminator: 4095 characters pass, 4096
// are refused.
constexpr size_t kMaxPath = 4095;

// Every interface method ends here on an unexpected exception.
void log_exception(const char* method) { SLOGE("%s: unexpected failure", method); }

// Recovers the object from the context pointer that init gave to the HAL; the callbacks are static
// and have no this of their own.
zel_hidl* self(void* context) { return static_cast<zel_hidl*>(context); }

}  // namespace

// Only fills the callback table. Opening the device is left to init, which can report failure
// through its return value.
zel_hidl::zel_hidl() {
    m_hal_callbacks.on_enroll_result = on_enroll_result;
    m_hal_callbacks.on_acquired = on_acquired;
    m_hal_callbacks.on_authenticated = on_authenticated;
    m_hal_callbacks.on_error = on_error;
    m_hal_callbacks.on_removed = on_removed;
    m_hal_callbacks.on_enumerate = on_enumerate;
}

// The HAL is closed without holding m_callback_lock, so a callback that arrives during the close
// can still take the lock. The client is released only after that.
zel_hidl::~zel_hidl() {
    zel_hal_close(m_device);
    m_device = nullptr;
    std::lock_guard<std::mutex> lock(m_callback_lock);
    m_client.clear();
}

// Returns the HAL's code, where 0 means success. The HAL receives pointers to this object and its
// callback table, so the object must stay at its address while the device is open.
int zel_hidl::init() { return zel_hal_open(&m_device, &m_hal_callbacks, this); }

// Replaces the client under the callback lock, so a callback in progress finishes with the old
// client first. Without an open device the client is not stored and 0 is returned; a null client
// is stored and makes with_client drop later events.
zel_hidl::Return<uint64_t> zel_hidl::setNotify(const sp<ClientCallback>& clientCallback) {
    try {
        std::lock_guard<std::mutex> lock(m_callback_lock);
        if (!m_device) return uint64_t{0};
        m_client = clientCallback;
        return device_id();
    } catch (...) {
        log_exception(__func__);
        return uint64_t{0};
    }
}

zel_hidl::Return<uint64_t> zel_hidl::preEnroll() {
    try {
        return zel_pre_enroll(m_device);
    } catch (...) {
        log_exception(__func__);
        return uint64_t{0};
    }
}

// The array type fixes the token at 69 bytes, so the length passed on always matches the data. Any
// nonzero HAL result becomes SYS_EINVAL; progress is reported through on_enroll_result.
zel_hidl::Return<zel_hidl::RequestStatus> zel_hidl::enroll(const hidl_array<uint8_t, 69>& hat, uint32_t gid,
                                                           uint32_t timeoutSec) {
    try {
        return zel_enroll(m_device, hat.data(), 69, gid, timeoutSec) == 0 ? RequestStatus::SYS_OK
                                                                         : RequestStatus::SYS_EINVAL;
    } catch (...) {
        log_exception(__func__);
        return RequestStatus::SYS_EINVAL;
    }
}

// Unlike enroll, this maps a failure to SYS_UNKNOWN, since no argument from the client is
// involved.
zel_hidl::Return<zel_hidl::RequestStatus> zel_hidl::postEnroll() {
    try {
        return zel_post_enroll(m_device) == 0 ? RequestStatus::SYS_OK : RequestStatus::SYS_UNKNOWN;
    } catch (...) {
        log_exception(__func__);
        return RequestStatus::SYS_UNKNOWN;
    }
}

zel_hidl::Return<uint64_t> zel_hidl::getAuthenticatorId() {
    try {
        return zel_get_authenticator_id(m_device);
    } catch (...) {
        log_exception(__func__);
        return uint64_t{0};
    }
}

// Reports SYS_OK whatever the HAL returns or throws. The call must not be made with
// m_callback_lock held: on_error can run on this same thread during the cancel and takes that
// lock, which is not recursive, so it would deadlock.
zel_hidl::Return<zel_hidl::RequestStatus> zel_hidl::cancel() {
    try {
        zel_cancel(m_device);
    } catch (...) {
        log_exception(__func__);
    }
    return RequestStatus::SYS_OK;
}

// The returned status says nothing about the outcome, as the HAL's result is ignored; the entries
// themselves arrive through on_enumerate.
zel_hidl::Return<zel_hidl::RequestStatus> zel_hidl::enumerate() {
    try {
        zel_enumerate(m_device);
    } catch (...) {
        log_exception(__func__);
    }
    return RequestStatus::SYS_OK;
}

zel_hidl::Return<zel_hidl::RequestStatus> zel_hidl::remove(uint32_t gid, uint32_t fid) {
    try {
        return zel_remove(m_device, gid, fid) == 0 ? RequestStatus::SYS_OK : RequestStatus::SYS_EINVAL;
    } catch (...) {
        log_exception(__func__);
        return RequestStatus::SYS_EINVAL;
    }
}

// The path is checked before the HAL sees it. An empty, overlong or unwritable path gives
// SYS_EINVAL, while a refusal by the HAL gives SYS_UNKNOWN, so a caller can tell the two apart.
zel_hidl::Return<zel_hidl::RequestStatus> zel_hidl::setActiveGroup(uint32_t gid, const hidl_string& storePath) {
    try {
        const size_t length = storePath.size();
        if (length == 0 || length > kMaxPath) {
            SLOGE("Bad path length: %zd", static_cast<ssize_t>(length));
            return RequestStatus::SYS_EINVAL;
        }
        // This also rejects a path that does not exist, so the directory must have been created
        // beforehand.
        if (access(storePath.c_str(), W_OK) != 0) return RequestStatus::SYS_EINVAL;
        return zel_set_active_group(m_device, gid, storePath.c_str()) == 0 ? RequestStatus::SYS_OK
                                                                           : RequestStatus::SYS_UNKNOWN;
    } catch (...) {
        log_exception(__func__);
        return RequestStatus::SYS_UNKNOWN;
    }
}

// Only hands the request to the HAL; the match result is delivered later through on_authenticated.
zel_hidl::Return<zel_hidl::RequestStatus> zel_hidl::authenticate(uint64_t operationId, uint32_t gid) {
    try {
        return zel_authenticate(m_device, operationId, gid) == 0 ? RequestStatus::SYS_OK : RequestStatus::SYS_EINVAL;
    } catch (...) {
        log_exception(__func__);
        return RequestStatus::SYS_EINVAL;
    }
}

// Common frame of the HAL callbacks. The lock is held while body runs, so m_client is set and
// cannot be replaced during the call; in return, body must not take the lock or call setNotify.
// Exceptions are caught here so that they do not travel back into the HAL.
template <typename Body>
void zel_hidl::with_client(void* context, const char* method, Body&& body) {
    zel_hidl* s = self(context);
    try {
        std::lock_guard<std::mutex> lock(s->m_callback_lock);
        if (!s->m_client) {
            SLOGE("Callback not yet registered");
            return;
        }
        body(s);
    } catch (...) {
        log_exception(method);
    }
}

// The forwarding functions run on the HAL worker (on_error also on the
// binder thread that cancels). A failed call is logged; the work goes on.
void zel_hidl::on_enroll_result(void* context, uint32_t fid, uint32_t gid, uint32_t remaining) {
    // The name is taken outside the lambda on purpose: inside it, __func__ would name the lambda's
    // call operator instead of this callback.
    with_client(context, __func__, [&](zel_hidl* s) {
        SLOGD("onEnrollResult(fid=%d, gid=%d, rem=%d)", fid, gid, remaining);
        if (!s->m_client->onEnrollResult(s->device_id(), fid, gid, remaining).isOk())
            SLOGE("failed to invoke fingerprint onEnrollResult callback");
    });
}

void zel_hidl::on_acquired(void* context, int32_t code) {
    with_client(context, __func__, [&](zel_hidl* s) {
        // Must come before the range check below, which would otherwise turn 2000 into acquired 6
        // with vendor 1000. This code goes out unchanged with vendor 0.
        if (code == 2000) {
            s->m_client->onAcquired(s->device_id(), 2000, 0);
            return;
        }
        int32_t acquired = code;
        int32_t vendor = 0;
        // Codes from 1000 up are split into the fixed value 6 and a vendor part: 1003 is sent as 6
        // with vendor 3, while 3 is sent as 3 with vendor 0.
        if (code >= 1000) {
            acquired = 6;
            vendor = code - 1000;
        }
        SLOGD("onAcquired(code=%d, vendor=%d)", acquired, vendor);
        if (!s->m_client->onAcquired(s->device_id(), acquired, vendor).isOk())
            SLOGE("failed to invoke fingerprint onAcquired callback");
    });
}

void zel_hidl::on_authenticated(void* context, uint32_t fid, uint32_t gid, const uint8_t* token, uint32_t length) {
    // The token is copied before the lock is taken.
    hidl_vec<uint8_t> bytes;
    try {
        // A null or empty token leaves the vector empty and the client is still notified. If the
        // copy itself fails, the event is dropped.
        if (token && length) bytes = hidl_vec<uint8_t>(token, token + length);
    } catch (...) {
        log_exception(__func__);
        return;
    }
    with_client(context, __func__, [&](zel_hidl* s) {
        SLOGD("onAuthenticated(fid=%d, gid=%d)", fid, gid);
        if (!s->m_client->onAuthenticated(s->device_id(), fid, gid, bytes).isOk())
            SLOGE("failed to invoke fingerprint onAuthenticated callback");
    });
}

void zel_hidl::on_error(void* context, int32_t code) {
    with_client(context, __func__, [&](zel_hidl* s) {
        int32_t error = code;
        int32_t vendor = 0;
        // The same split as in on_acquired but with 8 as the fixed value: 1002 is sent as error 8
        // with vendor 2, and 5 stays 5 with vendor 0.
        if (code >= 1000) {
            error = 8;
            vendor = code - 1000;
        }
        SLOGD("onError(error=%d, vendor=%d)", code, vendor);
        if (!s->m_client->onError(s->device_id(), error, vendor).isOk())
            SLOGE("failed to invoke fingerprint onError callback");
    });
}

void zel_hidl::on_removed(void* context, uint32_t fid, uint32_t gid, uint32_t remaining) {
    with_client(context, __func__, [&](zel_hidl* s) {
        SLOGD("onRemoved(fid=%d, gid=%d, rem=%d)", fid, gid, remaining);
        if (!s->m_client->onRemoved(s->device_id(), fid, gid, remaining).isOk())
            SLOGE("failed to invoke fingerprint onRemoved callback");
    });
}

// One call reports one entry. The remaining count is passed on as the HAL gives it; nothing is
// collected here.
void zel_hidl::on_enumerate(void* context, uint32_t fid, uint32_t gid, uint32_t remaining) {
    with_client(context, __func__, [&](zel_hidl* s) {
        SLOGD("onEnumerate(fid=%d, gid=%d, rem=%d)", fid, gid, remaining);
        if (!s->m_client->onEnumerate(s->device_id(), fid, gid, remaining).isOk())
            SLOGE("failed to invoke fingerprint onEnumerate callback");
    });
}
