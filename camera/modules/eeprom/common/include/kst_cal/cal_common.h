#pragma once
// What the four calibration-memory parsers share: status words, the CRC rule,
// the size check, the file writer, the report line, text fields and logging.
// Each parser links its own copy, so the state below is per library.
#include <android/log.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "kst_cal/cal_records.h"

#define KST_CAL_TAG "KST_CAL"
// Every text starts with "%s:%d " filled with the function name and line.
#define KST_LOG(prio, fmt, ...) \
    __android_log_print(prio, KST_CAL_TAG, fmt, __func__, __LINE__, ##__VA_ARGS__)
#define KST_LOGE(fmt, ...) KST_LOG(ANDROID_LOG_ERROR, fmt, ##__VA_ARGS__)
#define KST_LOGW(fmt, ...) KST_LOG(ANDROID_LOG_WARN, fmt, ##__VA_ARGS__)
#define KST_LOGI(fmt, ...) KST_LOG(ANDROID_LOG_INFO, fmt, ##__VA_ARGS__)

// Fills a 40-byte text field; a text that does not fit is replaced by an
// empty field and "failed to fill <what>" is logged.
#define KST_FILL_TEXT(field, what, fmt, ...) \
    ::kst_cal::fill_text(__func__, __LINE__, field, what, fmt, ##__VA_ARGS__)

namespace kst_cal {

// Guards the status words, the dump flag and each parser's page state. Every
// entry point holds it for its whole call.
std::mutex& cal_mutex();

// The process's status words (guarded by cal_mutex()).
int32_t* status_words();
void set_status(StatusWord word, int32_t value);
const char* status_name(int32_t value);

// Reads "persist.vendor.camera.cal.debug"; returns its integer value.
int load_dump_flag();
bool dump_enabled();

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// CRC-16, polynomial 0x8005, initial 0, no final XOR: bytes as stored (MSB
// first), and every byte reflected with the result reflected.
uint16_t crc16_msb_first(const uint8_t* data, size_t length);
uint16_t crc16_reflected(const uint8_t* data, size_t length);
// 1 when `expected` equals either CRC of the bytes, else 0.
int check_crc16(const uint8_t* data, size_t length, uint16_t expected);
// CRC of data[first..last] against the big-endian value at data[crc_at].
int check_block_crc(const uint8_t* data, size_t first, size_t last, size_t crc_at);

// Logs and returns false when size differs from expected.
bool is_buf_size_valid(uint32_t size, size_t expected);

struct FileOptions {
    bool set_mode_0644;     // chmod 0644 after writing
    bool two_space_start;   // "  start writing file" or " start writing file"
};
// Writes data to "/data/vendor/camera/" + file_name (created or truncated,
// never through a symbolic link), under the path root off Android.
void write_cal_file(const char* func, const char* file_name, const uint8_t* data, size_t count,
                    const FileOptions& options);

// The report line of the first eight words, and the crosstalk word when asked.
void log_status_report(const char* func, bool with_xtalk);

bool fill_text(const char* func, int line, char* field, const char* what, const char* fmt, ...)
        __attribute__((format(printf, 5, 6)));

// Runs an entry point's body under the mutex; nothing escapes to the caller.
template <typename F>
void guarded(F&& body) noexcept {
    try {
        std::lock_guard<std::mutex> lock(cal_mutex());
        body();
    } catch (...) {
    }
}

// An exported format slot: null arguments do nothing, the body runs guarded.
template <void (*F)(const uint8_t*, uint32_t, void*)>
void format_entry(const uint8_t* data, uint32_t size, void* record) {
    if (!record || (!data && size)) return;
    guarded([&] { F(data, size, record); });
}

template <void (*F)(int32_t*)>
void status_entry(int32_t* out) {
    if (!out) return;
    guarded([&] { F(out); });
}

// GetEEPROMLibraryAPIs' frame: reads the dump flag, sets versions 1.0 and
// lets `fill` set the library's slots (the others stay as the caller left them).
template <typename Fill>
int get_library_apis(EEPROMLibraryApiTable* table, Fill&& fill) {
    int value = 0;
    guarded([&] {
        value = load_dump_flag();
        if (!table) return;
        table->major_version = 1;
        table->minor_version = 0;
        fill(*table);
    });
    return value;
}

}  // namespace kst_cal
