/*
 * Builds the SDK's log lines and couples them with its failure paths. A line is a level prefix,
 * the local wall-clock time and the text, which sdk_log sends to the Android log. One relaxed
 * atomic holds the level; the functions that report failures test it before they build a text,
 * since sdk_log does not filter. sdk_error and sdk_fail throw whether or not a line was written,
 * while null_argument hands back a status.
 */
#include "sdk/log.h"

#include <android/log.h>
#include <platform/clock.h>

#include <atomic>
#include <cstdio>
#include <ctime>

#include "engine/error.h"
#include "engine/log.h"
#include "sdk/entry.h"
#include "vynbase_fd.h"

namespace sdk {

namespace {

constexpr const char* kPrefixes[] = {"SDK[DBG] ", "SDK[PRF]", "SDK[INF] ", "SDK[WRN] ",
                                     "SDK[ERR] "};

std::atomic<int> g_log_level{kInitialLogLevel};

// "%02d:%02d:%02d.%06ld " of the wall clock in local time.
std::string time_field() {
    timespec ts{};
    vyn_clock_gettime(CLOCK_REALTIME, &ts);
    int64_t us = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    time_t seconds = static_cast<time_t>(us / 1000000);
    tm local{};
    localtime_r(&seconds, &local);
    tm copy = local;  // mktime normalises its argument
    // mktime gives back the whole seconds of local, so only the fraction is left: 10 s and 5000000
    // ns make us 10005000, and micros 5000 prints as .005000.
    long micros = static_cast<long>(us - static_cast<int64_t>(mktime(&copy)) * 1000000);
    char buf[100];
    std::snprintf(buf, sizeof(buf), "%02d:%02d:%02d.%06ld ", local.tm_hour, local.tm_min,
                  local.tm_sec, micros);
    return buf;
}

}  // namespace

int log_level() { return g_log_level.load(std::memory_order_relaxed); }

void set_log_level(int level) { g_log_level.store(level, std::memory_order_relaxed); }

void sdk_log(int level, const std::string& text) {
    // level indexes kPrefixes, which has five entries, 0 to 4.
    engine_assert(level >= 0 && level <= 4);
    std::string line = kPrefixes[level] + time_field() + text;
    // The priority is INFO at any level; the level shows only in the prefix.
    __android_log_print(ANDROID_LOG_INFO, "SDK", "%s", line.c_str());
}

// Number 0, as sdk_fail throws it, becomes the general failure status.
int SdkError::status() const { return m_number ? m_number : VYN_STATUS_FAILED; }

void sdk_error(int number, const std::string& text) {
    if (log_enabled(4)) sdk_log(4, "Error[" + std::to_string(number) + "] " + text);
    throw SdkError(number, text);
}

void sdk_fail(const std::string& text) {
    if (log_enabled(4)) sdk_log(4, text);
    throw SdkError(0, text);
}

int null_argument(const char* name) {
    if (log_enabled(4)) sdk_log(4, std::string("null pointer: ") + name);
    return VYN_STATUS_NULL_ARGUMENT;
}

}  // namespace sdk

using sdk::run_entry;

void VYN_set_log_level(int level) {
    run_entry([&] { sdk::set_log_level(level); });
}

void VYN_get_log_level(int* level) {
    run_entry([&] {
        if (level) *level = sdk::log_level();
    });
}

int VYN_set_backbone_log_level(int level) {
    return run_entry([&] { return engine::set_log_level(level); });
}

void VYN_get_backbone_log_level(int* level) {
    run_entry([&] {
        if (level) *level = engine::get_log_level();
    });
}
