// What both checkin variants share besides node_write.
#pragma once

#include <stdint.h>

namespace fps_checkin {

constexpr int kLineSize = 200;  // built lines: at most 199 characters

struct Stamp {
    long seconds;
    long millis;        // 0-999
    int64_t total_ms;   // seconds * 1000 + millis
};

Stamp now();

enum class MoveOrder {
    DataFirst,  // first stack: open the data file, then the temp file
    TempFirst,  // second stack: a missing temp file is not worth opening the data file
};

// Appends at most 20 pending lines of the temp file to the data file (lines
// older than 10 s get ",reason:1900"), syncs it and deletes the temp file.
// Returns the number of lines moved; on a failure the temp file is kept.
int move_temp_lines(MoveOrder order);

// The four version files and the texts a variant writes into them.
struct LibVersions {
    const char* ta;
    const char* tac;
    const char* ic;
    const char* event;
};

// Rewrites each version file; returns the last write's result.
int write_lib_versions(const LibVersions& texts);

// The variant's log sink (tag "[fps_checkin_data]").
void log(int priority, const char* file, const char* function, int line, const char* format, ...)
        __attribute__((format(printf, 5, 6)));

}  // namespace fps_checkin

#define CHECKIN_LOG(priority, ...) \
    ::fps_checkin::log((priority), __FILE_NAME__, __func__, __LINE__, __VA_ARGS__)
