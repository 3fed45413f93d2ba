// Sense-touch module: force calibration file, authentication mode and the
// force queries of the trusted application.
#include "zel_sense_touch.h"

#include <android/log.h>
#include <cutils/properties.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/path_root.h"
#include "zel_lock.h"
#include "zel_tee_sensor.h"

// Keeps one process-wide calibration record and offers the force calls through a table of function
// pointers. Storing a calibration writes the record to its file and then reloads it, so memory is
// filled by the same checked path as on any other load: size, then version, then the system
// properties laid over the file's values. Readers get copies made under g_lock. The two force
// queries use the HAL's own lock instead and ask the trusted application between an idle and a
// resume step. One load must succeed before the configuration can be read.
#define STLOGD(...) __android_log_print(ANDROID_LOG_DEBUG, nullptr, __VA_ARGS__)
#define STLOGE(...) __android_log_print(ANDROID_LOG_ERROR, nullptr, __VA_ARGS__)

// The record goes to the file and back as raw bytes, and the load compares the byte count with
// this size. A changed size would therefore change the file format too.
static_assert(sizeof(zel_sense_touch_config_t) == 13, "calibration record is 13 bytes");

namespace {

// The process-wide configuration. Writers replace it whole under the lock;
// readers take a copy, so a reload is never seen half-written.
std::mutex g_lock;
zel_sense_touch_config_t g_config;
// Set by a good load and cleared by the reset alone. A failed reload leaves it as it is, so after
// an earlier good load readers then get a record of zeros rather than a refusal.
bool g_loaded = false;

// One copy for each thread lets zel_sense_touch_get_config return a plain pointer without holding
// g_lock while the caller reads.
thread_local zel_sense_touch_config_t t_copy;

using zel::Lock;

int32_t get_force(zel_sense_touch* module, uint8_t* force) {
    STLOGD("%s", "get_force");
    if (!module || !module->hal || !force) return -10;
    Lock lock(&module->hal->lock);
    // The HAL lock is held from the idle step to the resume. A failed query is only logged and
    // falls through, because an early return here would skip the resume.
    fingerprint_hal_goto_idle(module->hal);
    const int32_t r = zel_tee_get_sensor_force_value(module->hal->sensor, force);
    if (r != 0) STLOGE("%s Error getting sensor force value", "get_force");
    fingerprint_hal_resume(module->hal);
    return r;
}

int32_t is_supported(zel_sense_touch* module, uint8_t* answer) {
    STLOGD("%s", "is_supported");
    if (!module || !module->hal || !answer) return -10;
    Lock lock(&module->hal->lock);
    fingerprint_hal_goto_idle(module->hal);
    uint8_t supported = 0;
    const int32_t r = zel_tee_is_sensor_force_supported(module->hal->sensor, &supported);
    if (r < 0) {
        STLOGE("%s Error checking sensor force support", "is_supported");
    } else {
        *answer = static_cast<uint8_t>(r);
    }
    fingerprint_hal_resume(module->hal);
    return r;
}

// Returns 0 only when the record was written in full and also loaded back; a failure of either
// gives -6.
int32_t store_calibration_data(uint8_t ground, uint8_t threshold) {
    static const char kName[] = "store_calibration_data";
    STLOGD("%s", kName);
    STLOGD("%s(ground: %d, threshold: %d)", kName, ground, threshold);
    const std::string path = platform::rooted_path(ZEL_SENSE_TOUCH_CALIBRATION_FILE);
    // O_NOFOLLOW: a planted link must not redirect the write elsewhere.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        STLOGE("%s  failed to open file, error: %s", kName, strerror(errno));
        return -6;
    }
    // Trigger, release and timeout stay zero in the file, so after the reload below they are zero
    // unless the properties set them.
    zel_sense_touch_config_t record = {};
    record.version = ZEL_SENSE_TOUCH_VERSION;
    record.ground = ground;
    record.press_threshold = threshold;
    // The release level is 80 percent of the press level, with the fraction dropped: a threshold
    // of 99 gives 79.2, stored as 79. The result cannot exceed 204, so it fits the byte.
    record.release_threshold = static_cast<uint8_t>(static_cast<float>(threshold) * 0.8f);
    int32_t result;
    const ssize_t n = write(fd, &record, sizeof record);
    if (n != static_cast<ssize_t>(sizeof record)) {
        STLOGE("%s failed to store calibration data %s", kName, n < 0 ? strerror(errno) : "short write");
        result = -6;
    } else {
        // The load opens the file by its path while fd is still open; the written bytes are
        // already visible to it. It takes g_lock itself, and that mutex is not recursive, so this
        // function must not hold it here.
        result = zel_sense_touch_load_config();
    }
    close(fd);
    return result;
}

int32_t set_auth_mode(uint8_t trigger, uint8_t release, uint32_t timeout_ms) {
    STLOGD("%s", "set_auth_mode");
    zel_sense_touch_set_auth_mode(trigger, release, timeout_ms);
    return 0;
}

int32_t read_config(zel_sense_touch_config_t* config) {
    STLOGD("%s", "read_config");
    // The null test belongs here because zel_sense_touch_copy_config accepts null and would report
    // success without copying anything.
    if (!config || !zel_sense_touch_copy_config(config)) {
        STLOGE("%s Error failed to read sense touch config, no config available.", "read_config");
        return -1;
    }
    return 0;
}

// Decimal digits only; anything else gives 0, as a failed parse would.
uint32_t parse_timeout(const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = strtoul(text, &end, 10);
    // No digits leave end at the start, a value too large for the type sets errno, and the last
    // test catches one that fits a 64-bit long but not 32 bits: 4294967296 gives 0.
    if (end == text || errno != 0 || v > UINT32_MAX) return 0;
    return static_cast<uint32_t>(v);
}

// Overrides only what is set: an empty property leaves the value that came from the file. It works
// on the caller's private record, so no lock is needed.
void read_properties(zel_sense_touch_config_t* cfg) {
    char mode[PROPERTY_VALUE_MAX] = {};
    char timeout[PROPERTY_VALUE_MAX] = {};
    property_get(ZEL_SENSE_TOUCH_AUTHMODE_PROPERTY, mode, "");
    property_get(ZEL_SENSE_TOUCH_TIMEOUT_PROPERTY, timeout, "");
    if (mode[0] != '\0') {
        if (strcmp(mode, "normal") == 0) {
            cfg->trigger = 0, cfg->release = 0;
        } else if (strcmp(mode, "trigger") == 0) {
            cfg->trigger = 1, cfg->release = 0;
        } else if (strcmp(mode, "release") == 0) {
            // Release mode sets both flags, while trigger mode sets only the first.
            cfg->trigger = 1, cfg->release = 1;
        } else {
            cfg->trigger = 0, cfg->release = 0;
            STLOGD("%s Non supported SenseTouch authmode set, fall back to normal\n", "read_properties");
        }
    }
    if (timeout[0] != '\0') cfg->timeout_ms = parse_timeout(timeout);
}

}  // namespace

extern "C" zel_sense_touch_t* zel_sense_touch_new(zel_hal_context_t* hal) {
    STLOGD("%s", "zel_sense_touch_new");
    auto* m = static_cast<zel_sense_touch_t*>(calloc(1, sizeof(zel_sense_touch_t)));
    if (!m) return nullptr;
    // The entries are assigned by position, so their order must follow the member order of ops.
    m->ops = {get_force, is_supported, store_calibration_data, set_auth_mode, read_config};
    m->hal = hal;
    return m;
}

// Frees the module alone; the HAL context is borrowed, and the shared configuration outlives the
// module.
extern "C" void zel_sense_touch_destroy(zel_sense_touch_t* module) {
    STLOGD("%s", "zel_sense_touch_destroy");
    free(module);
}

extern "C" int zel_sense_touch_load_config(void) {
    static const char kName[] = "zel_sense_touch_load_config";
    STLOGD("%s", kName);
    const std::string path = platform::rooted_path(ZEL_SENSE_TOUCH_CALIBRATION_FILE);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The new record is published whole at the end: zeros after a failure,
    // and no reader ever sees a cleared record during a good reload.
    auto publish_zeros = [] {
        std::lock_guard<std::mutex> lock(g_lock);
        memset(&g_config, 0, sizeof g_config);
    };
    if (fd < 0) {
        publish_zeros();
        STLOGE("%s failed to open file, error: %s\n", kName, strerror(errno));
        return -6;
    }
    zel_sense_touch_config_t record = {};
    unsigned char buf[sizeof record];
    const ssize_t n = read(fd, buf, sizeof buf);
    int result = 0;
    if (n != static_cast<ssize_t>(sizeof record)) {
        STLOGE("%s unable to load sense touch configuration: %s\n", kName,
               n < 0 ? strerror(errno) : "wrong size");
        result = -6;
    } else {
        memcpy(&record, buf, sizeof record);
        // The version is checked before any other field is used, since another version may give
        // the same 13 bytes a different meaning.
        if (record.version != ZEL_SENSE_TOUCH_VERSION) {
            STLOGE("%s loading aborted - version mismatch\n", kName);
            result = -6;
        }
    }
    if (result != 0) publish_zeros();
    if (result == 0) {
        // Properties are read before g_lock is taken, so readers wait only for the short copy
        // below and not for file or property access.
        read_properties(&record);
        STLOGD("%s loading complete - ground=%d, threshold=%d", kName, record.ground, record.press_threshold);
        std::lock_guard<std::mutex> lock(g_lock);
        g_config = record;
        g_loaded = true;
    }
    if (close(fd) != 0) STLOGE("%s failed to close file, error: %s\n", kName, strerror(errno));
    return result;
}

// Returns 1 when a configuration is loaded and 0 otherwise, leaving out untouched in that case. A
// null out just asks whether one is loaded.
extern "C" int zel_sense_touch_copy_config(zel_sense_touch_config_t* out) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_loaded) return 0;
    if (out) *out = g_config;
    return 1;
}

// The pointer stays valid for the calling thread, but its next successful call overwrites the
// contents. Later changes to the shared record do not show through it.
extern "C" const zel_sense_touch_config_t* zel_sense_touch_get_config(void) {
    if (!zel_sense_touch_copy_config(&t_copy)) {
        STLOGE("%s failed to get sense touch config, config not loaded.", "zel_sense_touch_get_config");
        return nullptr;
    }
    return &t_copy;
}

// Changes memory only, so the next load or reset replaces these values. Only the lowest bit of
// each flag counts: 3 is stored as 1 and 2 as 0.
extern "C" void zel_sense_touch_set_auth_mode(uint8_t trigger, uint8_t release, uint32_t timeout_ms) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_config.trigger = trigger & 1u;
    g_config.release = release & 1u;
    g_config.timeout_ms = timeout_ms;
}

extern "C" void zel_sense_touch_reset(void) {
    std::lock_guard<std::mutex> lock(g_lock);
    memset(&g_config, 0, sizeof g_config);
    g_loaded = false;
}
