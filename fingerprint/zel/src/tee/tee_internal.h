// Helpers shared by the units of the TEE client: message fields, locks and
// per-command shared buffers.
#pragma once

#include <android/log.h>
#include <pthread.h>
#include <string.h>

#include <cstdint>

#include "zel_lock.h"
#include "zel_tac.h"
#include "zel_tee.h"

#define ZEL_TAG "zel_tac"
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, ZEL_TAG, __VA_ARGS__)
#define LOGW(...) __android_log_print(ANDROID_LOG_WARN, ZEL_TAG, __VA_ARGS__)
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, ZEL_TAG, __VA_ARGS__)
#define LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, ZEL_TAG, __VA_ARGS__)

namespace zel {

// The field helpers copy with memcpy, so an offset need not be aligned, and use the processor's
// own byte order. They check no bounds: the caller must make sure that the whole field lies inside
// the message.
inline void put_u32(std::uint8_t* m, std::size_t off, std::uint32_t v) { memcpy(m + off, &v, 4); }
inline void put_u64(std::uint8_t* m, std::size_t off, std::uint64_t v) { memcpy(m + off, &v, 8); }
inline std::uint32_t get_u32(const std::uint8_t* m, std::size_t off) {
    std::uint32_t v;
    memcpy(&v, m + off, 4);
    return v;
}
inline std::uint64_t get_u64(const std::uint8_t* m, std::size_t off) {
    std::uint64_t v;
    memcpy(&v, m + off, 8);
    return v;
}
inline std::int16_t get_i16(const std::uint8_t* m, std::size_t off) {
    std::int16_t v;
    memcpy(&v, m + off, 2);
    return v;
}
// The header fills bytes 0 to 7, so a command's own fields start at offset 8. Clear a message
// before this call, not after.
inline void put_header(std::uint8_t* m, std::uint32_t group, std::uint32_t command) {
    put_u32(m, 0, group);
    put_u32(m, 4, command);
}

// a + b into out; false when it does not fit in 32 bits.
inline bool add_u32(std::uint32_t a, std::uint32_t b, std::uint32_t* out) {
    // Written as a subtraction so that the test itself cannot wrap. With a = 4294967290 and b = 12
    // the limit is 4294967283, so the result is false and out stays untouched.
    if (a > UINT32_MAX - b) return false;
    *out = a + b;
    return true;
}

// A shared buffer of one command, freed on every path.
class OwnBuffer {
public:
    // A null tee, a missing tac and a failed allocation all end in a null buffer. Check ok()
    // first, because data() and length() dereference it.
    OwnBuffer(zel_tee_t* tee, std::uint32_t size)
        : m_buffer(tee && tee->tac ? zel_tac_alloc_shared(tee->tac, size) : nullptr) {}
    ~OwnBuffer() { zel_tac_free_shared(m_buffer); }
    // A copy would free the same buffer a second time.
    OwnBuffer(const OwnBuffer&) = delete;
    OwnBuffer& operator=(const OwnBuffer&) = delete;
    bool ok() const { return m_buffer != nullptr; }
    std::uint8_t* data() const { return static_cast<std::uint8_t*>(m_buffer->addr); }
    // The allocated length, rounded up to the ION alignment, so it can exceed the size asked for.
    std::uint32_t length() const { return m_buffer->length; }
    zel_tac_shared_mem_t* get() const { return m_buffer; }

private:
    zel_tac_shared_mem_t* m_buffer;
};

// Precondition for the two helpers below, which dereference tee without checks of their own.
inline bool tee_usable(const zel_tee_t* tee) { return tee && tee->tac && tee->cmd_buf && tee->cmd_buf->addr; }
inline std::uint8_t* cmd_data(zel_tee_t* tee) { return static_cast<std::uint8_t*>(tee->cmd_buf->addr); }
// Only the exchange is serialized by the transfer. Filling cmd_buf and reading the reply are not,
// so callers that share a tee must coordinate around the whole sequence.
inline std::int32_t cmd_transfer(zel_tee_t* tee) { return zel_tac_transfer(tee->tac, tee->cmd_buf); }

}  // namespace zel
