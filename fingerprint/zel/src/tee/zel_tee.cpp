// TEE handle, result names, build info and the dump of the application's log.
#include "zel_tee.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/clock.h"
#include "platform/path_root.h"
#include "tee_internal.h"

using namespace zel;

namespace {

// Indexed by -code - 1, so -5 is found at index 4. The empty slots hold the places of codes
// without a name; removing one would shift all names after it.
const char* const kNegativeNames[] = {
    "ZEL_ERROR_NOT_FOUND",                 // -1
    nullptr, nullptr, nullptr,             // -2..-4
    "ZEL_ERROR_PAL",                       // -5
    "ZEL_ERROR_IO",
    "ZEL_ERROR_CANCELLED",
    "ZEL_ERROR_UNKNOWN",
    "ZEL_ERROR_MEMORY",
    "ZEL_ERROR_PARAMETER",                 // -10
    "ZEL_ERROR_TEST_FAILED",
    "ZEL_ERROR_TIMEDOUT",
    "ZEL_ERROR_SENSOR",
    "ZEL_ERROR_SPI",
    "ZEL_ERROR_NOT_SUPPORTED",             // -15
    "ZEL_ERROR_OTP",
    "ZEL_ERROR_STATE",
    "ZEL_ERROR_PN",
    "ZEL_ERROR_DEAD_PIXELS",
    "ZEL_ERROR_TEMPLATE_CORRUPTED",        // -20
    "ZEL_ERROR_CRC",
    "ZEL_ERROR_STORAGE",
    "ZEL_ERROR_MAXIMUM_REACHED",
    "ZEL_ERROR_MINIMUM_NOT_REACHED",
    "ZEL_ERROR_SENSOR_LOW_COVERAGE",       // -25
    "ZEL_ERROR_SENSOR_LOW_QUALITY",
    "ZEL_ERROR_SENSOR_FINGER_NOT_STABLE",
    "ZEL_ERROR_TOO_MANY_FAILED_ATTEMPTS",
    "ZEL_ERROR_ALREADY_ENROLLED",          // -29
};

// Indexed by the code itself, from 1 to 10. Slot 0 only keeps the numbering straight.
const char* const kStatusNames[] = {
    nullptr,
    "ZEL_STATUS_WAIT_TIME",
    "ZEL_STATUS_FINGER_PRESENT",
    "ZEL_STATUS_FINGER_LOST",
    "ZEL_STATUS_BAD_QUALITY",
    "ZEL_STATUS_FINGER_ALREADY_ENROLLED",
    "ZEL_STATUS_ENROLL_PROGRESS",
    "ZEL_STATUS_ENROLL_LOW_COVERAGE",
    "ZEL_STATUS_ENROLL_TOO_SIMILAR",
    "ZEL_STATUS_ENROLL_LOW_QUALITY",
    "ZEL_STATUS_ENROLL_LOW_MOBILITY",
};

constexpr char kManifestKey[] = "\"manifest_tag\":\"";  // 16 characters

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Extracts the code from a packed result: bits 26 to 30 hold a module, bits 20 to 25 the code, and
// the sign is kept. For example 0x8CA00000 has module 3 and code 10 and is negative, so it gives
// -10. Plain results come back unchanged: small positive ones have module 0, and small negative
// ones such as -10 have all upper bits set, which reads as module 31.
extern "C" int32_t zel_decode_result(int32_t result) {
    const uint32_t u = static_cast<uint32_t>(result);
    const uint32_t module = (u >> 26) & 0x1f;
    if (module == 0 || module == 31) return result;
    const int32_t code = static_cast<int32_t>((u >> 20) & 0x3f);
    return result <= 0 ? -code : code;
}

// Expects a decoded code and never returns null, so the result can go straight into a %s. Zero,
// unnamed codes such as -3 and values outside the tables, such as -30 or 11, give "UNKNOWN ERROR".
extern "C" const char* zel_error_str(int32_t code) {
    const char* name = nullptr;
    if (code < 0 && code >= -29) name = kNegativeNames[-code - 1];
    if (code > 0 && code <= 10) name = kStatusNames[code];
    return name ? name : "UNKNOWN ERROR";
}

extern "C" zel_tee_t* zel_tee_init(void) {
    auto* tee = static_cast<zel_tee_t*>(calloc(1, sizeof(zel_tee_t)));
    if (!tee) return nullptr;
    // Stays in place until a build info reply supplies a tag that fits.
    snprintf(tee->manifest_tag, sizeof tee->manifest_tag, "%s", "unknown");
    pthread_mutex_init(&tee->lock, nullptr);
    tee->tac = zel_tac_open();
    if (tee->tac) tee->cmd_buf = zel_tac_alloc_shared(tee->tac, ZEL_TEE_CMD_BUF_SIZE);
    // One check covers both failures: if opening failed, cmd_buf still has its null from calloc.
    if (!tee->cmd_buf) {
        LOGE("%s failed", __func__);
        zel_tee_release(tee);
        return nullptr;
    }
    return tee;
}

// Also used for a half-built handle, since both release calls below accept null. Nobody may hold
// or wait for the lock at this point.
extern "C" void zel_tee_release(zel_tee_t* tee) {
    if (!tee) return;
    pthread_mutex_destroy(&tee->lock);
    zel_tac_free_shared(tee->cmd_buf);
    zel_tac_release(tee->tac);
    free(tee);
}

// This and the following queries read fields that log_build_info_callback fills from the
// application's reply. Before that, calloc has left them zero and every feature reads as disabled.
extern "C" int zel_tee_engineering_enabled(const zel_tee_t* tee) { return tee && (tee->supported_features & 1u) ? 1 : 0; }
extern "C" int zel_tee_sensortest_enabled(const zel_tee_t* tee) { return tee && (tee->supported_features & 2u) ? 1 : 0; }
extern "C" int zel_tee_navigation_enabled(const zel_tee_t* tee) { return tee && (tee->supported_features & 4u) ? 1 : 0; }
extern "C" int zel_tee_log_to_file_enabled(const zel_tee_t* tee) { return tee && (tee->supported_features & 8u) ? 1 : 0; }
extern "C" int zel_tee_force_sensor_enabled(const zel_tee_t* tee) {
    return tee && (tee->supported_features & 16u) ? 1 : 0;
}
extern "C" int zel_tee_sensetouch_enabled(const zel_tee_t* tee) {
    // The mask 48 covers bits 16 and 32, and either one is enough. Bit 16 alone therefore
    // satisfies both this query and the one above.
    return tee && (tee->supported_features & 48u) ? 1 : 0;
}
extern "C" uint32_t zel_tee_get_max_number_of_templates(const zel_tee_t* tee) {
    return tee ? tee->max_number_of_templates : 0;
}

// Uses a buffer of its own, so the content of the handle's cmd_buf is not disturbed. The callback
// runs before this function returns, and only for result 0; its pointer becomes invalid when the
// buffer is freed on return, so it must copy what it wants to keep. An allocation failure gives
// -1.
extern "C" int32_t zel_tee_get_build_info(zel_tee_t* tee, zel_build_info_cb_t callback, void* user) {
    OwnBuffer buf(tee, ZEL_BUILD_INFO_BUF_SIZE);
    if (!buf.ok()) return -1;
    uint8_t* m = buf.data();
    memset(m, 0, ZEL_BUILD_INFO_BUF_SIZE);
    put_header(m, 12, 1);
    put_u32(m, 20, ZEL_BUILD_INFO_TEXT_MAX);
    const int32_t result = zel_tac_transfer(tee->tac, buf.get());
    if (result == 0 && callback) callback(m, ZEL_BUILD_INFO_BUF_SIZE, user);
    return result;
}

// Logs the reply's text, takes the manifest tag out of it and stores the application's limits in
// the tee passed as user. The size check comes first because all offsets below are fixed.
extern "C" void log_build_info_callback(const uint8_t* reply, size_t size, void* user) {
    auto* tee = static_cast<zel_tee_t*>(user);
    if (!reply || !tee || size < ZEL_BUILD_INFO_BUF_SIZE) return;
    // The text need not end in a terminator: every scan stays within 1024 bytes.
    const char* text = reinterpret_cast<const char*>(reply + ZEL_BUILD_INFO_TEXT_OFFSET);
    const size_t len = strnlen(text, ZEL_BUILD_INFO_TEXT_MAX);
    size_t pos = 0;
    // Logs one piece per comma, keeping the comma and skipping leading blanks: "a, bc" gives "a,"
    // and then "bc". Each round moves pos forward by at least one character, so the loop ends.
    while (pos < len) {
        while (pos < len && is_blank(text[pos])) ++pos;
        if (pos == len) break;
        const void* comma = memchr(text + pos, ',', len - pos);
        const size_t end = comma ? static_cast<size_t>(static_cast<const char*>(comma) - text) + 1 : len;
        // The precision bounds the output, since a piece has no terminator of its own.
        LOGD("%s : %.*s", __func__, static_cast<int>(end - pos), text + pos);
        pos = end;
    }
    const size_t key_len = sizeof kManifestKey - 1;
    const void* key = memmem(text, len, kManifestKey, key_len);
    // Without the key, or without a closing quote after it, the earlier tag is kept.
    if (key) {
        const char* start = static_cast<const char*>(key) + key_len;
        const size_t rest = len - static_cast<size_t>(start - text);
        const void* quote = memchr(start, '"', rest);
        if (quote) {
            const size_t n = static_cast<size_t>(static_cast<const char*>(quote) - start);
            // The extra one is for the terminator. A tag that does not fit is ignored as a whole
            // rather than cut short.
            if (n + 1 <= sizeof tee->manifest_tag) {
                memcpy(tee->manifest_tag, start, n);
                tee->manifest_tag[n] = '\0';
            }
        }
    }
    LOGD("%s: %s", __func__, tee->manifest_tag);
    // These words come from the reply's fixed part, not from its text, so they are stored even if
    // no tag was found.
    tee->supported_features = get_u32(reply, 8);
    tee->log_to_file_buf_size = get_u32(reply, 12);
    tee->max_number_of_templates = get_u32(reply, 16);
    LOGD("%s supported_features %08x", __func__, tee->supported_features);
    LOGD("log_to_file_buf_sz=%u", tee->log_to_file_buf_size);
    LOGD("max_number_of_templates=%u", tee->max_number_of_templates);
}

// Passes the handle as the callback's user argument, which is how the reply ends up in its fields.
// Run this before relying on the feature queries, the template limit or zel_tee_write_ta_log.
extern "C" int32_t zel_tee_log_build_info(zel_tee_t* tee) {
    return zel_tee_get_build_info(tee, log_build_info_callback, tee);
}

// Fetches the application's log into a temporary buffer and writes it to a new file named after
// name and the current time. Failures are only logged, as there is no return value. If the log
// size is still 0, the request consists of the 12-byte header alone and at most an empty file
// results.
extern "C" void zel_tee_write_ta_log(const char* name, zel_tee_t* tee) {
    if (!name || !tee || !tee->tac) return;
    uint32_t total = 0;
    // The size comes from the application: capped like every transfer.
    if (tee->log_to_file_buf_size > ZEL_TRANSFER_SIZE_CAP || !add_u32(tee->log_to_file_buf_size, 12, &total)) {
        LOGE("%s: failed to allocate error buffer ret: %d", __func__, ZEL_ERROR_MEMORY);
        return;
    }
    OwnBuffer buf(tee, total);
    if (!buf.ok()) {
        LOGE("%s: failed to allocate error buffer ret: %d", __func__, ZEL_ERROR_MEMORY);
        return;
    }
    uint8_t* m = buf.data();
    memset(m, 0, total);
    put_header(m, 12, 0);
    // The word at offset 8 serves both ways: the request states the room for the log there, and
    // the reply puts the log's length in the same place. The log itself starts at offset 12.
    put_u32(m, 8, tee->log_to_file_buf_size);
    const int32_t result = zel_tac_transfer(tee->tac, buf.get());
    if (result != 0) {
        LOGE("%s, zel_tac_transfer failed %d.", __func__, result);
        return;
    }
    char file[ZEL_TA_LOG_NAME_MAX];
    const int n = snprintf(file, sizeof file, "%s%s_%ld", ZEL_TA_LOG_DIR, name, static_cast<long>(vyn_time(nullptr)));
    // snprintf returns the length the full name would have had, so a value at or above the limit
    // means that the name was cut off.
    if (n < 0 || n >= ZEL_TA_LOG_NAME_MAX) {
        LOGE("%s, failed to open log file at %s returns error %i", __func__, file, ZEL_ERROR_PARAMETER);
        return;
    }
    // Copied once into a local: the memory is shared with the application, so a second read could
    // differ from the value that was checked.
    uint32_t count = get_u32(m, 8);
    // A length beyond the mapped memory is refused, one that merely exceeds the request is cut
    // below. With 5000 bytes asked for and an alignment of 4096, the buffer has 8192 bytes and
    // 8180 remain after the header: 9000 is refused, 6000 is reduced to 5000.
    if (count > buf.length() - 12) {
        LOGE("%s, TA log length %u exceeds the buffer (%u)", __func__, count, buf.length() - 12);
        return;
    }
    // The buffer is rounded up; what lies past the size asked for is not log.
    if (count > tee->log_to_file_buf_size) {
        LOGW("%s, TA log length %u exceeds the size asked for (%u)", __func__, count, tee->log_to_file_buf_size);
        count = tee->log_to_file_buf_size;
    }
    const std::string path = platform::rooted_path(file);
    // Explicit mode: the log may carry internals of the application.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // O_EXCL makes the open fail if the name already exists, so a second dump with the same name
    // and time ends here and leaves the first one intact.
    if (fd < 0) {
        LOGE("%s, failed to open log file at %s returns error %i", __func__, file, -errno);
        return;
    }
    const uint8_t* data = m + 12;
    size_t done = 0;
    // A write may take only part of the data, so the loop continues from done. An interrupted call
    // is repeated; a return of 0 counts as failure, as retrying it could go on forever. What was
    // written before a failure stays in the file.
    while (done < count) {
        ssize_t w = write(fd, data + done, count - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            LOGE("%s, write to %s returns error %i, errno %d", __func__, file, static_cast<int>(w), errno);
            close(fd);
            return;
        }
        done += static_cast<size_t>(w);
    }
    close(fd);
    LOGI("TA log written to %s", file);
}
