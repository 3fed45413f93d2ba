/*
 * Collects performance records from the TEE and appends them as tab-separated rows to a report
 * file while a system property switches this on. A single run is start, then stop, which fetches
 * one block and prints it at once. A series is start_sequence, further steps that each queue a
 * block, and stop_sequence, which prints the queue. The runs share g_kpi, which holds the switch,
 * the report path, the latest hwid and the queued blocks. It has no lock, so the calls must not
 * overlap.
 */
#include "zel_tee_kpi.h"

#include <cutils/properties.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/path_root.h"
#include "tee_internal.h"

using namespace zel;

namespace {

constexpr size_t kPathSize = 4096;

// An empty path tells the next start to build one. hwid is overwritten by each fetch, so rows
// printed from the queue carry the hwid of the latest block.
struct KpiState {
    int active = 0;
    char path[kPathSize] = {};
    uint16_t hwid = 0;
    std::list<std::vector<uint8_t>> queue;  // blocks of whole records
};
KpiState g_kpi;

// The order must match the fprintf calls in kpi_print_all_results, which write these 28 fields by
// position.
const char* const kColumns[] = {"hwid", "platform", "hardware", "buildtype", "usecase", "selected", "coverage",
                                "quality", "decision", "templates", "template", "imgid", "cac-fsd", "cac-sub",
                                "fallback", "fsd_total", "cac_total", "capture", "enrol_identify",
                                "identify_at_enrol", "total", "fq", "fasttap_search", "fasttap_capture", "progress",
                                "seq_num", "cpu_id", "cpu_freq"};

int16_t i16_at(const uint8_t* r, size_t off) { return get_i16(r, off); }
int32_t i32_at(const uint8_t* r, size_t off) { return static_cast<int32_t>(get_u32(r, off)); }

// strtol turns text that is not a number into 0, so such a value means off. Switching off also
// empties the path; while the switch stays on, later runs append to the same file.
void read_switch() {
    char value[PROPERTY_VALUE_MAX] = {};
    property_get(ZEL_KPI_PROPERTY, value, "0");
    g_kpi.active = static_cast<int>(strtol(value, nullptr, 10));
    LOGD("%s: property value='%s' kpi_active=%d", "get_kpi_status", value, g_kpi.active);
    if (g_kpi.active == 0) g_kpi.path[0] = '\0';
}

// Property and application texts go into the file name: no folder parts.
std::string name_part(const char* text) {
    std::string s = text;
    std::replace(s.begin(), s.end(), '/', '_');
    return s;
}

void build_path(const zel_tee_t* tee) {
    char serial[PROPERTY_VALUE_MAX] = {};
    char platform_name[PROPERTY_VALUE_MAX] = {};
    property_get("ro.boot.serialno", serial, "NA");
    property_get("ro.board.platform", platform_name, "na");
    const time_t now = vyn_time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 are printed as 202401. A path too
    // long for the array is cut by snprintf.
    snprintf(g_kpi.path, sizeof g_kpi.path, "%s/duva_%s%s_%04d%02d%02d%02d%02d%02d_%s_#%s#.csv", ZEL_KPI_DIR,
             "DEBUG_", name_part(serial).c_str(), utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
             utc.tm_min, utc.tm_sec, name_part(platform_name).c_str(),
             name_part(tee ? tee->manifest_tag : "unknown").c_str());
}

// Fetches one block: hwid kept, whole records returned in out.
int32_t fetch_block(zel_tee_t* tee, std::vector<uint8_t>* out, const char* func) {
    std::vector<uint8_t> blob(ZEL_KPI_BLOB_MAX);
    uint32_t length = ZEL_KPI_BLOB_MAX;
    const int32_t r = zel_tee_kpi_ctrl(tee, 0, &length, blob.data());
    if (r != 0) {
        LOGE("%s: zel_tee_kpi_ctrl failed with error: %d", func, r);
        return r;
    }
    // n records make a length of 2 + n * ZEL_KPI_RECORD_SIZE. A length of 2 passes as an empty
    // block; 0 and 1 are refused before the subtraction could wrap around.
    if (length < 2 || (length - 2) % ZEL_KPI_RECORD_SIZE != 0) {
        LOGE("%s: size mismatch, expected multiple of %zu, got %u", func, static_cast<size_t>(ZEL_KPI_RECORD_SIZE),
             length < 2 ? length : length - 2);
        if (length >= 2) memcpy(&g_kpi.hwid, blob.data(), 2);
        return ZEL_ERROR_PARAMETER;
    }
    memcpy(&g_kpi.hwid, blob.data(), 2);
    out->assign(blob.begin() + 2, blob.begin() + length);
    return 0;
}

// Blocks are numbered from 0 by their place in the queue. An empty block prints no row but still
// uses up its number. The queue is emptied even if the report could not be opened.
void print_queue() {
    int sequence = 0;
    for (const auto& block : g_kpi.queue) {
        kpi_print_all_results(block.data(), static_cast<int>(block.size() / ZEL_KPI_RECORD_SIZE), sequence);
        ++sequence;
    }
    g_kpi.queue.clear();
}

// The processor field (39) of the process's stat line, read whole.
int read_cpu() {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(getpid()));
    FILE* f = fopen(platform::rooted_path(path).c_str(), "re");
    if (!f) {
        LOGE("%s Could not open /proc/%d/stat.\n", "kpi_print_all_results", static_cast<int>(getpid()));
        return 0;
    }
    char line[1024] = {};
    const bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!got) return 0;
    // The command name (field 2) may hold blanks: count from its closing bracket.
    const char* p = strrchr(line, ')');
    if (!p) return 0;
    ++p;
    // The bracket closes field 2, so the first word after it counts as field 3: in "12 (a b) S 1"
    // that is S.
    int field = 2;
    while (*p) {
        while (*p == ' ') ++p;
        if (!*p || *p == '\n') break;
        ++field;
        if (field == 39) {
            char* end = nullptr;
            const long cpu = strtol(p, &end, 10);
            if (end == p || cpu < 0 || cpu > 4095) return 0;
            LOGD("Fingerpint thread cpu id :%ld", cpu);
            return static_cast<int>(cpu);
        }
        while (*p && *p != ' ') ++p;
    }
    return 0;
}

// Returns 0 if the file is missing or holds no number, so the row is still written.
long read_freq(int cpu) {
    char path[128];
    snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/cpufreq/scaling_cur_freq", cpu);
    LOGD("Fingerpint thread cpu path :%s", path);
    FILE* f = fopen(platform::rooted_path(path).c_str(), "re");
    if (!f) {
        LOGE("%s Could not open cpu freq\n", "kpi_print_all_results");
        return 0;
    }
    long freq = 0;
    if (fscanf(f, "%ld", &freq) != 1) freq = 0;
    fclose(f);
    return freq;
}

// A list of up to ten values ending at -1: "a;b;c" or "-", with its sum.
std::string value_list(const uint8_t* r, size_t off, int* sum) {
    // The values 3, 5, -1 give "3;5" and the sum 8; a leading -1 gives "-" and 0. Ten entries take
    // 20 bytes, so the list at offset 4 ends where the one at 24 begins.
    std::string s;
    *sum = 0;
    for (int i = 0; i < 10; ++i) {
        const int v = i16_at(r, off + 2 * static_cast<size_t>(i));
        if (v == -1) break;
        if (!s.empty()) s += ';';
        s += std::to_string(v);
        *sum += v;
    }
    return s.empty() ? "-" : s;
}

// A zero ends the list, and a zero in first gives "-". The 32-bit subtraction stays right when a
// counter wraps once: 5 minus 4294967290 gives 11.
std::string fasttap(uint32_t first, uint32_t base0, const uint32_t next[2], const uint32_t base[2]) {
    if (first == 0) return "-";
    std::string s = std::to_string(static_cast<uint32_t>(first - base0));
    for (int i = 0; i < 2 && next[i] != 0; ++i) s += ";" + std::to_string(static_cast<uint32_t>(next[i] - base[i]));
    return s;
}

}  // namespace

// The length sits at offset 8 of the message and the data at 12. *length is the room on the way in
// and the count on the way out, 0 after a failure. A null length sends an empty body, as the start
// command does.
extern "C" int32_t zel_tee_kpi_ctrl(zel_tee_t* tee, uint32_t command, uint32_t* length, uint8_t* data) {
    const uint32_t len = length ? *length : 0;
    uint32_t size = 0;
    // A sum that overflows becomes size 0 with no tee, not a small buffer that the copy below
    // would overrun.
    if (!add_u32(len, 12, &size)) size = 0;
    OwnBuffer buf(size ? tee : nullptr, size);
    if (!buf.ok()) {
        LOGE("%s: could not allocate shared buffer", __func__);
        if (length) *length = 0;
        return -1;
    }
    uint8_t* m = buf.data();
    memset(m, 0, size);
    put_header(m, 9, command);
    put_u32(m, 8, len);
    if (data && len) memcpy(m + 12, data, len);
    const int32_t r = zel_tac_transfer(tee->tac, buf.get());
    if (length) {
        uint32_t n = 0;
        // The reported length is capped by the caller's room and by the buffer: with len 100 and a
        // report of 500, no more than 100 bytes are copied.
        if (r == 0) n = std::min({len, get_u32(m, 8), buf.length() - 12});
        if (data && n) memcpy(data, m + 12, n);
        *length = n;
    }
    LOGD("%s ret=%d", __func__, r);
    return r;
}

extern "C" int32_t _zel_tee_kpi_start(zel_tee_t* tee) {
    if (g_kpi.path[0] == '\0') {
        build_path(tee);
        LOGD("%s csv_file='%s'", __func__, g_kpi.path);
    }
    const int32_t r = zel_tee_kpi_ctrl(tee, 1, nullptr, nullptr);
    if (r != 0) LOGE("%s: zel_tee_kpi_ctrl failed with error: %d", __func__, r);
    return r;
}

extern "C" int32_t zel_tee_kpi_next_sequence(zel_tee_t* tee) {
    if (!g_kpi.active) return 0;
    std::vector<uint8_t> records;
    const int32_t r = fetch_block(tee, &records, __func__);
    if (r != 0) return r;
    // Reached only after a good fetch; a failed one leaves the queue as it was.
    g_kpi.queue.push_back(std::move(records));
    return 0;
}

extern "C" int32_t zel_tee_kpi_start_sequence(zel_tee_t* tee, int first) {
    read_switch();
    if (!g_kpi.active) return 0;
    // The first step prints what an earlier series left in the queue. A later step saves the
    // current block before the start command goes out; the result of that save is dropped, so its
    // failure does not hold up the start.
    if (first)
        print_queue();
    else
        zel_tee_kpi_next_sequence(tee);
    return _zel_tee_kpi_start(tee);
}

extern "C" int32_t zel_tee_kpi_stop_sequence(zel_tee_t* tee) {
    if (!g_kpi.active) return 0;
    // An error from this last fetch is returned only after the blocks queued earlier have been
    // printed.
    const int32_t r = zel_tee_kpi_next_sequence(tee);
    print_queue();
    g_kpi.active = 0;
    return r;
}

extern "C" int32_t zel_tee_kpi_start(zel_tee_t* tee) {
    read_switch();
    if (!g_kpi.active) return 0;
    return _zel_tee_kpi_start(tee);
}

extern "C" int32_t zel_tee_kpi_stop(zel_tee_t* tee) {
    if (!g_kpi.active) return 0;
    std::vector<uint8_t> records;
    const int32_t r = fetch_block(tee, &records, __func__);
    if (r == 0) kpi_print_all_results(records.data(), static_cast<int>(records.size() / ZEL_KPI_RECORD_SIZE), 0);
    // Stays off until a start reads the property again, so a second stop returns 0 without a
    // fetch.
    g_kpi.active = 0;
    return r;
}

extern "C" void kpi_print_all_results(const uint8_t* records, int count, int sequence) {
    static const char kName[] = "kpi_print_all_results";
    if (count == 0) return;
    if (count < 0) {
        LOGE("%s: count negative", kName);
        return;
    }
    // A block over the limit is dropped as a whole, not cut short.
    if (count > ZEL_KPI_MAX_RECORDS) {
        LOGE("%s: count too high ", kName);
        return;
    }
    if (!records || g_kpi.path[0] == '\0') return;
    const std::string path = platform::rooted_path(g_kpi.path);
    // 0660: the report is neither world-writable nor executable.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
    FILE* f = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (!f) {
        // Once fdopen succeeds, fclose closes the descriptor too; only a failed fdopen leaves it
        // to be closed here.
        if (fd >= 0) close(fd);
        LOGE("%s: open error '%s'", kName, g_kpi.path);
        return;
    }
    struct stat st;
    // Later blocks are appended to the same file, so the header is written only while it is empty
    // or its size cannot be read.
    if (fstat(fd, &st) != 0 || st.st_size < 1) {
        std::string header;
        for (const char* c : kColumns) {
            if (!header.empty()) header += '\t';
            header += c;
        }
        header += '\n';
        fputs(header.c_str(), f);
    }
    char board[PROPERTY_VALUE_MAX], hardware[PROPERTY_VALUE_MAX], build[PROPERTY_VALUE_MAX];
    property_get("ro.board.platform", board, "n/a");
    property_get("ro.boot.hardware", hardware, "n/a");
    property_get("ro.build.type", build, "n/a");
    for (int i = 0; i < count; ++i) {
        const uint8_t* r = records + static_cast<size_t>(i) * ZEL_KPI_RECORD_SIZE;
        fprintf(f, "0x%04x\t%s\t%s\t%s\t", g_kpi.hwid, board, hardware, build);
        // Read while the row is written, so processor and frequency describe the printing, not the
        // recorded run.
        const int cpu = read_cpu();
        const long freq = read_freq(cpu);
        fprintf(f, "%c\t%c\t%d\t%d\t%d\t%d\t%d\t%s\t", r[52], r[53], i32_at(r, 64), i32_at(r, 68), i32_at(r, 60),
                i32_at(r, 72), i32_at(r, 76), "img.id");
        int fsd_total = 0, cac_total = 0;
        const std::string fsd = value_list(r, 4, &fsd_total);
        const std::string cac = value_list(r, 24, &cac_total);
        fprintf(f, "%s\t%s\t", fsd.c_str(), cac.c_str());
        if (fprintf(f, "%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t", i16_at(r, 2), fsd_total, cac_total, i16_at(r, 44),
                    i16_at(r, 46), i16_at(r, 48), i16_at(r, 50), i16_at(r, 0)) < 0) {
            LOGE("%s: write error", kName);
            break;
        }
        const uint32_t t0 = get_u32(r, 88);
        const uint32_t s[3] = {get_u32(r, 92), get_u32(r, 96), get_u32(r, 100)};
        const uint32_t c[3] = {get_u32(r, 104), get_u32(r, 108), get_u32(r, 112)};
        const uint32_t s_next[2] = {s[1], s[2]};
        const uint32_t c_prev[2] = {c[0], c[1]};
        const uint32_t c_next[2] = {c[1], c[2]};
        const uint32_t s_prev[2] = {s[1], s[2]};
        // A search time runs from the previous capture, or t0, to s[i]; a capture time from s[i]
        // to c[i]. With t0 = 100, s = {110, 150, 0} and c = {120, 170, 0} the columns are "10;30"
        // and "10;20".
        fprintf(f, "%s\t%s\t", fasttap(s[0], t0, s_next, c_prev).c_str(), fasttap(c[0], s[0], c_next, s_prev).c_str());
        fprintf(f, "%d\t%d\t%d\t%ld\n", i32_at(r, 56), sequence, cpu, freq);
    }
    // The umask may have removed bits from the mode given to open, so it is set again, while the
    // descriptor is still open.
    fchmod(fd, 0660);
    fclose(f);
}
