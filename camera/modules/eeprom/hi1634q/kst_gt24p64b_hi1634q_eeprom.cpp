// Parser of the hi1634q module's EEPROM (GT24P64B); blocks sit where the
// s5kjn1 module keeps them.
#include <cstdio>
#include <cstring>

#include "kst_cal/cal_common.h"
#include "lsc_convert.h"

using namespace kst_cal;

namespace {

// The blocks read below are identity at 0 to 36, white balance at 65 to 107 and lens shading at
// 247 to 2014, each followed directly by its two CRC bytes.
constexpr size_t kEepromSize = 4389;
constexpr size_t kSerialFirst = 21;
constexpr size_t kSerialBytes = 16;

// A null result means the id is not in the list; the caller logs that and stores "Unknown". Ids
// 130 and 192 share one name.
const char* lens_name(uint8_t id) {
    switch (id) {
        case 0: return "XuYe";
        case 32: return "Sunnys";
        case 64: return "Largan";
        case 96: return "SEMCO";
        case 128: return "ZET";
        case 130:
        case 192: return "AAC";
        case 160: return "Genius";
        case 224: return "Kolen";
        case 226: return "OF1630A";
        default: return nullptr;
    }
}

// Compares exactly two bytes, since the code in memory has no terminator; the match is
// case-sensitive.
const char* integrator_name(const uint8_t* code) {
    static const struct { char code[3]; const char* name; } kTable[] = {
            {"OF", "OFilm"}, {"QT", "Qtech"}, {"SU", "Sunny"}};
    for (const auto& e : kTable)
        if (code[0] == e.code[0] && code[1] == e.code[1]) return e.name;
    return nullptr;
}

bool size_ok(uint32_t size) {
    if (is_buf_size_valid(size, kEepromSize)) return true;
    KST_LOGE("%s:%d OTP DATA LENGTH INVALID!!!");
    return false;
}

// Passing __func__ makes the log lines carry this wrapper's name instead of write_cal_file's.
void kst_gt24p64b_hi1634q_eeprom_dump_bin(const char* file_name, const uint8_t* data, size_t count) {
    write_cal_file(__func__, file_name, data, count, FileOptions{true, true});
}

// The size test has to come first, because the CRC test already reads up to offset 38. Both
// failure paths return before the record is touched, and MnfRecord has no valid field, so
// kMnfStatus is what tells a caller whether the texts were filled.
void kst_gt24p64b_hi1634q_format_mnf_data(const uint8_t* d, uint32_t size, void* out) {
    auto* rec = static_cast<MnfRecord*>(out);
    if (!size_ok(size)) {
        set_status(kMnfStatus, kUnknownFailure);
        return;
    }
    if (!check_block_crc(d, 0, 36, 37)) {
        KST_LOGE("%s:%d Invalid CRC");
        set_status(kMnfStatus, kCrcFailure);
        return;
    }
    set_status(kMnfStatus, kOk);
    if (dump_enabled()) kst_gt24p64b_hi1634q_eeprom_dump_bin("kst_gt24p64b_hi1634q_cali_dump.bin", d, size);

    KST_FILL_TEXT(rec->field[kTableRevision], "failed to fill table revision string", "0x%x", d[0]);
    KST_FILL_TEXT(rec->field[kPartNumber], "failed to fill part number string", "SC%c%c%c%c%c%c%c%c", d[3],
                  d[4], d[5], d[6], d[7], d[8], d[9], d[10]);
    const char* actuator = "N/A";
    // 0xFF stands for no actuator and gives "N/A"; any other value is logged and stored as
    // "Unknown", as there is no table of actuators.
    if (d[11] != 0xFF) {
        KST_LOGW("%s:%d unknown actuator_id");
        actuator = "Unknown";
    }
    KST_FILL_TEXT(rec->field[kActuator], "failed to fill actuator id string", "%s", actuator);
    const char* lens = lens_name(d[12]);
    if (!lens) {
        KST_LOGW("%s:%d unknown lens_id");
        lens = "Unknown";
    }
    KST_FILL_TEXT(rec->field[kLens], "failed to fill lens id string", "%s", lens);
    const char* integrator = integrator_name(d + 13);
    if (!integrator) {
        KST_LOGW("%s:%d unknown manufacturer_id");
        integrator = "Unknown";
    }
    KST_FILL_TEXT(rec->field[kIntegrator], "failed to fill integrator string", "%s", integrator);
    KST_FILL_TEXT(rec->field[kFactoryId], "failed to fill factory id string", "%c%c", d[15], d[16]);
    KST_FILL_TEXT(rec->field[kManufacturingLine], "failed to fill manufature line string", "%u",
                  unsigned{d[17]});
    // The numbers are not zero-padded: bytes 21, 3 and 7 give "2021/3/7".
    KST_FILL_TEXT(rec->field[kManufacturingDate], "failed to fill manufature date", "20%u/%u/%u",
                  unsigned{d[18]}, unsigned{d[19]}, unsigned{d[20]});
    // Sixteen bytes become 32 hex digits plus a terminator. Each snprintf writes two digits and a
    // NUL that the next round overwrites, and the last NUL ends the string.
    char serial[2 * kSerialBytes + 1];
    for (size_t i = 0; i < kSerialBytes; ++i)
        std::snprintf(serial + 2 * i, 3, "%02x", d[kSerialFirst + i]);
    KST_FILL_TEXT(rec->field[kSerialNumber], "failed to fill serial number", "%s", serial);
}

void kst_gt24p64b_hi1634q_format_wbdata(const uint8_t* d, uint32_t size, void* out) {
    auto* rec = static_cast<WbRecord*>(out);
    // Cleared before the first check, so each early return leaves a record marked unusable.
    rec->valid = 0;
    if (!size_ok(size)) {
        set_status(kWbStatus, kUnknownFailure);
        return;
    }
    if (!check_block_crc(d, 65, 107, 108)) {
        KST_LOGE("%s:%d Invalid CRC");
        set_status(kWbStatus, kCrcFailure);
        return;
    }
    // One byte per tolerance, in thousandths: 50 means 0.05, and the widest possible is 0.255.
    // Each ratio has its own allowance below and above the reference.
    const float rg_below = d[71] / 1000.0f, rg_above = d[72] / 1000.0f;
    const float bg_below = d[73] / 1000.0f, bg_above = d[74] / 1000.0f;
    // Ratios are 16-bit fixed point with 14 fraction bits, so 0x4000 is 1.0 and 0x2000 is 0.5.
    const float golden_rg = be16(d + 83) / 16384.0f, golden_bg = be16(d + 85) / 16384.0f;
    const float golden_grgb = be16(d + 87) / 16384.0f;
    const float unit_rg = be16(d + 97) / 16384.0f, unit_bg = be16(d + 99) / 16384.0f;
    const float unit_grgb = be16(d + 101) / 16384.0f;
    const float rg_min = golden_rg - rg_below, rg_max = golden_rg + rg_above;
    const float bg_min = golden_bg - bg_below, bg_max = golden_bg + bg_above;
    KST_LOGI("%s:%d Unit   R/G %f, B/G %f, Gr/Gb %f", unit_rg, unit_bg, unit_grgb);
    KST_LOGI("%s:%d Golden R/G %f, B/G %f, Gr/Gb %f", golden_rg, golden_bg, golden_grgb);
    KST_LOGI("%s:%d Golden Limits R/G min: %f, max: %f, B/G min: %f, max: %f", rg_min, rg_max, bg_min, bg_max);
    // The limits themselves still pass. With a golden R/G of 0x2000 (0.5) and 50 below, the
    // minimum is 0.45; a unit value of 0x1D00 (0.453125) is accepted and later stored as 0.453125
    // / 0.5 = 0.90625. Gr/Gb is stored without a limit test.
    if (!(rg_min <= unit_rg && unit_rg <= rg_max && bg_min <= unit_bg && unit_bg <= bg_max)) {
        KST_LOGE("%s:%d WB Calibration values are off limits");
        set_status(kWbStatus, kLimitFailure);
        return;
    }
    rec->valid = 1;
    rec->light_source = 3;
    rec->r_over_g = unit_rg / golden_rg;
    rec->b_over_g = unit_bg / golden_bg;
    rec->gr_over_gb = unit_grgb / golden_grgb;
    set_status(kWbStatus, kOk);
    KST_LOGI("%s:%d AWB R/G %f, B/G %f, Gr/Gb %f", rec->r_over_g, rec->b_over_g, rec->gr_over_gb);
}

// The failure paths return before writing to the record, so its valid field then still holds what
// the caller put there and kLscStatus carries the outcome.
void kst_gt24p64b_hi1634q_format_lsc(const uint8_t* d, uint32_t size, void* out) {
    auto* rec = static_cast<LscRecord*>(out);
    if (!size_ok(size)) {
        set_status(kLscStatus, kUnknownFailure);
        return;
    }
    if (!check_block_crc(d, 247, 2014, 2015)) {
        KST_LOGE("%s:%d LSC DATA CRC INVALID!!!");
        set_status(kLscStatus, kCrcFailure);
        return;
    }
    // A channel takes 221 * 2 = 442 bytes, so the four start at 247, 689, 1131 and 1573, and the
    // last ends at 2014, the final byte under the CRC.
    for (int c = 0; c < 4; ++c) lsc_words_to_float(d + 247 + 442 * c, rec->table[c], kMeshSize);
    rec->valid = 1;
    rec->kind = 3;
    rec->mesh_size = kMeshSize;
    set_status(kLscStatus, kOk);
}

// out must have room for all eleven words; the copy runs under the mutex taken by status_entry, so
// it is one consistent snapshot.
void kst_gt24p64b_hi1634q_get_cal_status(int32_t* out) {
    std::memcpy(out, status_words(), sizeof(int32_t) * kStatusWordCount);
}

}  // namespace

// Four slots are assigned. The auto-focus, dual, stereo and phase-detection slots are not written,
// so a caller sees null there only if it cleared the table first.
extern "C" __attribute__((visibility("default"))) int GetEEPROMLibraryAPIs(EEPROMLibraryApiTable* table) {
    return get_library_apis(table, [](EEPROMLibraryApiTable& t) {
        t.format_lsc = format_entry<kst_gt24p64b_hi1634q_format_lsc>;
        t.format_wb = format_entry<kst_gt24p64b_hi1634q_format_wbdata>;
        t.format_mnf = format_entry<kst_gt24p64b_hi1634q_format_mnf_data>;
        t.get_cal_status = status_entry<kst_gt24p64b_hi1634q_get_cal_status>;
    });
}
