// Parser of the auxiliary module's 31-byte OTP (ov02b10 sensor): two copies
// of a white-balance group, each with a flag and an 8-bit checksum.
#include <cstring>

#include "kst_cal/cal_common.h"

using namespace kst_cal;

namespace {

constexpr size_t kOtpSize = 31;
constexpr size_t kFlag = 16;

// Group state, process-wide (guarded by cal_mutex()); a failed checksum
// leaves it unchosen so the next call tests again.
bool g_group_chosen = false;
// Holds 1 or 2 and is meaningful once g_group_chosen is set.
int g_group = 1;

void ov02b10_eeprom_dump_bin(const char* file_name, const uint8_t* data, size_t count) {
    write_cal_file(__func__, file_name, data, count, FileOptions{false, false});
}

// Both ends are inclusive. The result lies between 1 and 255, so a stored byte of 0 can never
// match: a sum of 600 gives 600 % 255 + 1 = 91.
int checksum(const uint8_t* d, size_t first, size_t last) {
    unsigned sum = 0;
    for (size_t i = first; i <= last; ++i) sum += d[i];
    return static_cast<int>(sum % 255 + 1);
}

// Chooses the group by the flag bits; false when its checksum fails.
bool choose_group(const uint8_t* d) {
    int group = 1;
    int stored = 0, computed = 0;
    // Bits 7-6 of the flag byte belong to group 1 and bits 5-4 to group 2, and only the value 1
    // marks a group as usable. 0x40 selects group 1, 0x10 selects group 2, and 0x50 selects group
    // 1 because it is tested first. Group 1's checksum also covers the flag byte itself.
    if ((d[kFlag] >> 6 & 3) == 1) {
        stored = d[23];
        computed = checksum(d, 16, 22);
    } else if ((d[kFlag] >> 4 & 3) == 1) {
        group = 2;
        stored = d[30];
        computed = checksum(d, 24, 29);
    } else {
        g_group = 1;
        g_group_chosen = true;
        return true;
    }
    const int match = stored == computed;
    KST_LOGI("%s:%d REF_CRC 0x%x, CALC CRC 0x%x, matches? %d\n", stored, computed, match);
    if (!match) {
        KST_LOGE("%s:%d Invalid CRC");
        KST_LOGE("%s:%d All otp pages are invalid");
        return false;
    }
    g_group = group;
    g_group_chosen = true;
    return true;
}

void ov02b10_otp_format_wbdata(const uint8_t* d, uint32_t size, void* out) {
    auto* rec = static_cast<WbRecord*>(out);
    rec->valid = 0;
    if (!is_buf_size_valid(size, kOtpSize)) {
        set_status(kWbStatus, kUnknownFailure);
        return;
    }
    // The dump comes before the checksum test, so an image that fails it can still be examined.
    if (dump_enabled()) ov02b10_eeprom_dump_bin("kst_ov02b10_otp_cali_dump.bin", d, size);
    // Once a group is chosen, later calls skip the checksum and reuse the choice, which assumes
    // they pass the same module's bytes.
    if (!g_group_chosen && !choose_group(d)) {
        set_status(kWbStatus, kCrcFailure);
        return;
    }
    // Either way g points at six data bytes: group 1's start after the flag byte at 16, group 2's
    // directly at 24.
    const uint8_t* g = d + (g_group == 1 ? 17 : 24);
    // Two 12-bit values share three bytes: the middle one holds the top four bits of R/G in its
    // high half and those of B/G in its low half. Bytes 0x00, 0x84, 0x00 give 0x800 / 4096 = 0.5
    // and 0x400 / 4096 = 0.25.
    const float golden_rg = (g[0] | (g[1] >> 4) << 8) / 4096.0f;
    const float golden_bg = (g[2] | (g[1] & 0xF) << 8) / 4096.0f;
    const float unit_rg = (g[3] | (g[4] >> 4) << 8) / 4096.0f;
    const float unit_bg = (g[5] | (g[4] & 0xF) << 8) / 4096.0f;
    KST_LOGI("%s:%d Calibration R/G %f, B/G %f, Gr/Gb %f", unit_rg, unit_bg, 1.0);
    KST_LOGI("%s:%d Golden      R/G %f, B/G %f, Gr/Gb %f", golden_rg, golden_bg, 1.0);
    // Guards the divisions below. Comparing a float with 0 is exact here, because the values are
    // whole numbers divided by a power of two.
    if (golden_rg == 0 || golden_bg == 0) {
        KST_LOGE("%s:%d goldenROverG or goldenBOverG or goldenGrOverGb are 0, risky of NaN.");
        set_status(kWbStatus, kLimitFailure);
        return;
    }
    rec->valid = 1;
    rec->light_source = 3;
    rec->r_over_g = unit_rg / golden_rg;
    rec->b_over_g = unit_bg / golden_bg;
    // The group stores no Gr/Gb value, so the neutral ratio is reported.
    rec->gr_over_gb = 1.0f;
    set_status(kWbStatus, kOk);
    KST_LOGI("%s:%d Factor R/G %f, B/G %f, Gr/Gb %f", rec->r_over_g, rec->b_over_g, rec->gr_over_gb);
}

void ov02b10_otp_get_cal_status(int32_t* out) {
    std::memcpy(out, status_words(), sizeof(int32_t) * kStatusWordCount);
    log_status_report(__func__, false);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int GetEEPROMLibraryAPIs(EEPROMLibraryApiTable* table) {
    // Unsupported slots are set to null explicitly, whatever the caller had in them; format_pdaf
    // is not assigned and keeps its earlier value.
    return get_library_apis(table, [](EEPROMLibraryApiTable& t) {
        t.format_lsc = nullptr;
        t.format_wb = format_entry<ov02b10_otp_format_wbdata>;
        t.format_af = nullptr;
        t.format_dual = nullptr;
        t.format_stereo = nullptr;
        t.format_mnf = nullptr;
        t.get_cal_status = status_entry<ov02b10_otp_get_cal_status>;
    });
}
