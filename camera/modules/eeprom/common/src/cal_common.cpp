/*
 * Holds the state and helpers that a parser's format functions run on. A format function checks
 * the buffer size, then a block's CRC, then decodes, and records its outcome in one status array
 * that is later copied out or logged as a report. That array and the dump flag are plain globals
 * without locking of their own, so the functions touching them rely on the caller holding
 * cal_mutex(), as guarded() does. The dump flag changes only when load_dump_flag() runs, and file
 * writing and text filling report their failures to the log.
 */
#include "kst_cal/cal_common.h"

#include <cutils/properties.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/path_root.h"

namespace kst_cal {
namespace {

// The first eight words start as kNotAvailable, so a block that was never parsed is told apart
// from one that failed. The last three start at 0, which status_name() prints as OK.
int32_t g_status[kStatusWordCount] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0};
bool g_dump_enabled = false;

// Bit i moves to bit 7 - i, so 0x01 becomes 0x80 and 0x06 becomes 0x60.
uint8_t reflect8(uint8_t v) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | ((v >> i) & 1) << (7 - i));
    return r;
}

uint16_t reflect16(uint16_t v) {
    uint16_t r = 0;
    for (int i = 0; i < 16; ++i) r = static_cast<uint16_t>(r | ((v >> i) & 1) << (15 - i));
    return r;
}

// The shift binds tighter than the XOR, so the byte enters at the top of the register. From crc 0
// and byte 0x01 the register is 0x0100; seven shifts bring it to 0x8000, and the eighth drops the
// top bit and XORs in the polynomial, giving 0x8005. The cast to 16 bits is what discards the bit
// shifted out.
uint16_t crc16_step(uint16_t crc, uint8_t byte) {
    crc = static_cast<uint16_t>(crc ^ byte << 8);
    for (int i = 0; i < 8; ++i)
        crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
    return crc;
}

}  // namespace

// A function-local static is built on first use, and C++ makes that construction thread-safe, so
// no entry point can meet an unconstructed mutex.
std::mutex& cal_mutex() {
    static std::mutex m;
    return m;
}

int32_t* status_words() { return g_status; }

// The index is not range-checked: word has to be below kStatusWordCount.
void set_status(StatusWord word, int32_t value) { g_status[word] = value; }

const char* status_name(int32_t value) {
    switch (value) {
        case kNotAvailable: return "NOT_AVAILABLE";
        case kOk: return "OK";
        case kCrcFailure: return "CRC_FAILURE";
        case kLimitFailure: return "LIMIT_FAILURE";
        default: return "UNKNOWN_FAILURE";
    }
}

// atoi gives 0 for text that is not a number, so such a value leaves dumping off, while any
// non-zero number, negative ones included, turns it on.
int load_dump_flag() {
    char value[PROPERTY_VALUE_MAX] = {};
    property_get("persist.vendor.camera.cal.debug", value, "0");
    int v = std::atoi(value);
    g_dump_enabled = v != 0;
    return v;
}

bool dump_enabled() { return g_dump_enabled; }

uint16_t crc16_msb_first(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) crc = crc16_step(crc, data[i]);
    return crc;
}

// Reflecting each input byte and then the result lets the same MSB-first step produce the
// LSB-first CRC. For the single byte 0x01 the step sees 0x80 and yields 0x8303, which reflects to
// 0xC0C1.
uint16_t crc16_reflected(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) crc = crc16_step(crc, reflect8(data[i]));
    return reflect16(crc);
}

int check_crc16(const uint8_t* data, size_t length, uint16_t expected) {
    uint16_t a = crc16_msb_first(data, length);
    uint16_t b = crc16_reflected(data, length);
    int match = expected == a || expected == b;
    KST_LOGI("%s:%d REF_CRC 0x%x CALC CRC 0x%x CALC Reverse CRC 0x%x matches? %d\n", expected, a, b,
             match);
    return match;
}

// Both ends are inclusive, hence the + 1: first 0 and last 36 cover 37 bytes. Nothing here knows
// the buffer's length, so the caller must have checked the size before passing offsets.
int check_block_crc(const uint8_t* data, size_t first, size_t last, size_t crc_at) {
    return check_crc16(data + first, last - first + 1, be16(data + crc_at));
}

// The match must be exact; a longer buffer is refused as well, because the parsers use fixed
// offsets into one known layout.
bool is_buf_size_valid(uint32_t size, size_t expected) {
    if (size == expected) return true;
    KST_LOGE("%s:%d Invalid buffer size %u. Expected %zu.", size, expected);
    return false;
}

void write_cal_file(const char* func, const char* file_name, const uint8_t* data, size_t count,
                    const FileOptions& options) {
    const int line = __LINE__;
    __android_log_print(ANDROID_LOG_INFO, KST_CAL_TAG,
                        options.two_space_start ? "%s:%d  start writing file" : "%s:%d start writing file",
                        func, line);
    char path[128];
    std::snprintf(path, sizeof(path), "%s%s", "/data/vendor/camera/", file_name);
    std::string rooted = platform::rooted_path(path);
    // Never follow a planted link; the mode is explicit rather than left to umask.
    int fd = ::open(rooted.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    FILE* fp = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (!fp) {
        // When fdopen fails no FILE owns the descriptor, so it has to be closed here; after
        // success fclose closes both.
        if (fd >= 0) ::close(fd);
        __android_log_print(ANDROID_LOG_ERROR, KST_CAL_TAG, "%s:%d Cannot open file name: %s", func,
                            __LINE__, path);
    } else {
        if (count) std::fwrite(data, 1, count, fp);
        __android_log_print(ANDROID_LOG_INFO, KST_CAL_TAG, "%s:%d  Writing to %s", func, __LINE__, path);
        std::fflush(fp);
        // The mode given to open applies only to a file it creates and is cut by the umask. fchmod
        // sets it for an existing file too, and must come before fclose ends the descriptor.
        if (options.set_mode_0644) ::fchmod(::fileno(fp), 0644);
        std::fclose(fp);
    }
    // The last line comes whether or not the file could be made.
    __android_log_print(ANDROID_LOG_INFO, KST_CAL_TAG, "%s:%d  end writing file", func, __LINE__);
}

void log_status_report(const char* func, bool with_xtalk) {
    const int32_t* s = g_status;
    if (with_xtalk) {
        __android_log_print(ANDROID_LOG_INFO, KST_CAL_TAG,
                            "%s:%d [FACTORY] [KST_CALIBRATION] mnfStatus: %s; wbStatus: %s; afStatus: %s; "
                            "lsStatus: %s; pdafStatus: %s; dualStatus:%s; oisStatus:%s; "
                            "stereoCalStatus:%s; swremosaicCalStatus:%s;",
                            func, __LINE__, status_name(s[0]), status_name(s[1]), status_name(s[2]),
                            status_name(s[3]), status_name(s[4]), status_name(s[5]), status_name(s[6]),
                            status_name(s[7]), status_name(s[8]));
        return;
    }
    __android_log_print(ANDROID_LOG_INFO, KST_CAL_TAG,
                        "%s:%d [FACTORY] [KST_CALIBRATION] mnfStatus: %s; wbStatus: %s; afStatus: %s; "
                        "lsStatus: %s; pdafStatus: %s; dualStatus:%s; oisStatus:%s; stereoCalStatus:%s",
                        func, __LINE__, status_name(s[0]), status_name(s[1]), status_name(s[2]),
                        status_name(s[3]), status_name(s[4]), status_name(s[5]), status_name(s[6]),
                        status_name(s[7]));
}

bool fill_text(const char* func, int line, char* field, const char* what, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(field, kTextField, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the whole text needs without its terminator, so 39 characters
    // fit and 40 do not. A truncated text is wiped instead of kept, so a reader never takes a
    // cut-off value for a real one.
    if (n >= 0 && static_cast<size_t>(n) < kTextField) return true;
    std::memset(field, 0, kTextField);
    __android_log_print(ANDROID_LOG_ERROR, KST_CAL_TAG, "%s:%d %s", func, line, what);
    return false;
}

}  // namespace kst_cal
