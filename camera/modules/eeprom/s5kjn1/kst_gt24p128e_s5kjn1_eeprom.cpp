// Parser of the main camera module's EEPROM (s5kjn1 sensor, GT24P128E).
#include <cstdio>
#include <cstring>

#include "kst_cal/cal_common.h"

using namespace kst_cal;

namespace {

// Turns the raw bytes of one EEPROM into fixed records, with one format function per kind of
// calibration. Each function clears its record, checks the memory's size and then the CRC of its
// own block, and fills the fields from fixed offsets. The outcome goes into a shared status word,
// and a record's valid field becomes 1 after the last check has passed. A good white-balance call
// also runs the crosstalk checks, which have their own status word. GetEEPROMLibraryAPIs is the
// exported entry and hands these functions out through a table.
constexpr size_t kEepromSize = 14791;
constexpr size_t kSerialFirst = 21;
constexpr size_t kSerialBytes = 16;

// An id outside the list gives nullptr, not a failure: the caller logs a warning and stores
// "Unknown", so a new lens supplier does not make the identity data fail.
const char* lens_name(uint8_t id) {
    switch (id) {
        case 0: return "XuYe";
        case 32: return "Sunnys";
        case 41: return "Sunny 39292A-400";
        case 66: return "Largan 50281A3";
        case 96: return "SEMCO";
        case 128: return "ZET";
        case 129: return "AAC 505265C01";
        case 160: return "Genius";
        case 192: return "AAC";
        case 224: return "Kolen";
        default: return nullptr;
    }
}

const char* actuator_name(uint8_t id) {
    switch (id) {
        case 0xFF: return "N/A";
        case 48: return "Dongwoo";
        default: return nullptr;
    }
}

// Compares exactly two bytes, since the code in memory has no terminator; the third char in the
// table holds the literal's own zero. "QT" gives Qtech, and a pair outside the table gives
// nullptr.
const char* integrator_name(const uint8_t* code) {
    static const struct { char code[3]; const char* name; } kTable[] = {
            {"OF", "Ofilm"}, {"QT", "Qtech"}, {"SE", "Semco"}, {"SU", "Sunny"}};
    for (const auto& e : kTable)
        if (code[0] == e.code[0] && code[1] == e.code[1]) return e.name;
    return nullptr;
}

// Must come before any read of the memory: the offsets below are constants that hold for a buffer
// of exactly 14791 bytes, and an empty input may come with a null pointer.
bool size_ok(uint32_t size) {
    if (is_buf_size_valid(size, kEepromSize)) return true;
    KST_LOGE("%s:%d OTP DATA LENGTH INVALID!!!");
    return false;
}

void kst_gt24p128e_s5kjn1_eeprom_dump_bin(const char* file_name, const uint8_t* data, size_t count) {
    write_cal_file(__func__, file_name, data, count, FileOptions{true, true});
}

// Runs after white balance has succeeded and changes neither that record nor its status. All four
// blocks are checked even after one fails, so each damaged block gets its own log line while the
// status word just says that something failed.
void kst_get_swremosaic_xtalk_cal(const uint8_t* d) {
    // Starts from OK so that a failure left by an earlier call does not stay; the checks below can
    // then only turn it into a CRC failure.
    set_status(kXtalkStatus, kOk);
    if (!check_block_crc(d, 6429, 9040, 9041)) {
        KST_LOGE("%s:%d Failed to check CRC16 for xtc calibration data");
        set_status(kXtalkStatus, kCrcFailure);
    }
    if (!check_block_crc(d, 9043, 9810, 9811)) {
        KST_LOGE("%s:%d Failed to check CRC16 for sensor xtc calibration data");
        set_status(kXtalkStatus, kCrcFailure);
    }
    if (!check_block_crc(d, 9813, 13812, 13813)) {
        KST_LOGE("%s:%d Failed to check CRC16 for pd xtc calibration data");
        set_status(kXtalkStatus, kCrcFailure);
    }
    if (!check_block_crc(d, 13815, 14440, 14441)) {
        KST_LOGE("%s:%d Failed to check CRC16 for swggc calibration data");
        set_status(kXtalkStatus, kCrcFailure);
    }
}

void kst_gt24p128e_s5kjn1_format_mnf_data(const uint8_t* d, uint32_t size, void* out) {
    auto* rec = static_cast<MnfRecord*>(out);
    std::memset(rec, 0, sizeof(*rec));
    if (!size_ok(size)) {
        set_status(kMnfStatus, kUnknownFailure);
        return;
    }
    // Comes before the CRC check so that a damaged memory can still be dumped for study. The size
    // check above has already shown that all the bytes are there.
    if (dump_enabled()) kst_gt24p128e_s5kjn1_eeprom_dump_bin("kst_gt24p128e_s5kjn1_cali_dump.bin", d, size);
    kst_gt24p128e_s5kjn1_eeprom_dump_bin("serial_number_main.bin", d + kSerialFirst, kSerialBytes);
    // The block runs from byte 0 to byte 36, the last serial byte (21 + 16 - 1), and its CRC
    // starts at 37.
    if (!check_block_crc(d, 0, 36, 37)) {
        KST_LOGE("%s:%d Invalid CRC");
        set_status(kMnfStatus, kCrcFailure);
        return;
    }
    // Set before the texts are made: a text that does not fit its field is logged and emptied, and
    // the status stays OK.
    set_status(kMnfStatus, kOk);

    KST_FILL_TEXT(rec->field[kTableRevision], "failed to fill table revision string", "0x%x", d[0]);
    KST_FILL_TEXT(rec->field[kPartNumber], "failed to fill part number string", "SC%c%c%c%c%c%c%c%c", d[3],
                  d[4], d[5], d[6], d[7], d[8], d[9], d[10]);
    const char* actuator = actuator_name(d[11]);
    if (!actuator) {
        KST_LOGW("%s:%d unknown actuator_id: %x", d[11]);
        actuator = "Unknown";
    }
    KST_FILL_TEXT(rec->field[kActuator], "failed to fill actuator id string", "%s", actuator);
    const char* lens = lens_name(d[12]);
    if (!lens) {
        KST_LOGW("%s:%d unknown lens_id: 0x%02x", d[12]);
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
    // Numbers are not padded with zeros: bytes 24, 5, 7 give "2024/5/7".
    KST_FILL_TEXT(rec->field[kManufacturingDate], "failed to fill manufature date", "20%u/%u/%u",
                  unsigned{d[18]}, unsigned{d[19]}, unsigned{d[20]});
    // Two hex digits per byte and one terminator: 2 * 16 + 1 = 33. Each snprintf writes two digits
    // and a zero, and the next one overwrites that zero, so the last zero lands at index 32.
    char serial[2 * kSerialBytes + 1];
    for (size_t i = 0; i < kSerialBytes; ++i)
        std::snprintf(serial + 2 * i, 3, "%02x", d[kSerialFirst + i]);
    KST_FILL_TEXT(rec->field[kSerialNumber], "failed to fill serial number", "%s", serial);
    KST_LOGI("%s:%d serialNumber=%s", rec->field[kSerialNumber]);
}

void kst_gt24p128e_s5kjn1_format_wbdata(const uint8_t* d, uint32_t size, void* out) {
    auto* rec = static_cast<WbRecord*>(out);
    // The record is 20 bytes; clearing more would write past the caller's.
    std::memset(rec, 0, sizeof(*rec));
    if (!size_ok(size)) {
        set_status(kWbStatus, kUnknownFailure);
        return;
    }
    if (!check_block_crc(d, 65, 107, 108)) {
        KST_LOGE("%s:%d Invalid CRC");
        set_status(kWbStatus, kCrcFailure);
        return;
    }
    // Tolerances are stored in thousandths, with separate values below and above the golden ratio:
    // a byte of 50 means 0.05.
    const float rg_below = d[71] / 1000.0f, rg_above = d[72] / 1000.0f;
    const float bg_below = d[73] / 1000.0f, bg_above = d[74] / 1000.0f;
    // Ratios are stored as big-endian words with 16384 standing for 1.0, so 8192 reads as 0.5.
    const float golden_rg = be16(d + 83) / 16384.0f, golden_bg = be16(d + 85) / 16384.0f;
    const float golden_grgb = be16(d + 87) / 16384.0f;
    const float unit_rg = be16(d + 97) / 16384.0f, unit_bg = be16(d + 99) / 16384.0f;
    const float unit_grgb = be16(d + 101) / 16384.0f;
    const float rg_min = golden_rg - rg_below, rg_max = golden_rg + rg_above;
    const float bg_min = golden_bg - bg_below, bg_max = golden_bg + bg_above;
    KST_LOGI("%s:%d eeprom Unit   R/G %f, B/G %f, Gr/Gb %f", unit_rg, unit_bg, unit_grgb);
    KST_LOGI("%s:%d eeprom Golden R/G %f, B/G %f, Gr/Gb %f", golden_rg, golden_bg, golden_grgb);
    KST_LOGI("%s:%d eeprom Golden Limits R/G min: %f, max: %f, B/G min: %f, max: %f", rg_min, rg_max, bg_min,
             bg_max);
    // With a golden R/G of 0.5 and both tolerance bytes at 50, a unit R/G from 0.45 to 0.55
    // passes. Both ends count as inside, and R/G and B/G must both pass.
    if (!(rg_min <= unit_rg && unit_rg <= rg_max && bg_min <= unit_bg && unit_bg <= bg_max)) {
        KST_LOGE("%s:%d WB Calibration values are off limits");
        set_status(kWbStatus, kLimitFailure);
        return;
    }
    rec->valid = 1;
    rec->light_source = 3;
    // The record holds the unit relative to the golden module, not the raw ratio: a unit of 0.52
    // against a golden 0.5 gives 1.04.
    rec->r_over_g = unit_rg / golden_rg;
    rec->b_over_g = unit_bg / golden_bg;
    rec->gr_over_gb = unit_grgb / golden_grgb;
    set_status(kWbStatus, kOk);
    KST_LOGI("%s:%d eeprom AWB R/G %f, B/G %f, Gr/Gb %f", rec->r_over_g, rec->b_over_g, rec->gr_over_gb);
    // Last on purpose: the white-balance record and status are complete by now, and a crosstalk
    // failure must not undo them.
    kst_get_swremosaic_xtalk_cal(d);
}

void kst_gt24p128e_s5kjn1_format_afc(const uint8_t* d, uint32_t size, void* out) {
    auto* rec = static_cast<AfRecord*>(out);
    std::memset(rec, 0, sizeof(*rec));
    if (!size_ok(size)) {
        set_status(kAfStatus, kUnknownFailure);
        return;
    }
    if (!check_block_crc(d, 39, 62, 63)) {
        KST_LOGE("%s:%d Invalid CRC");
        set_status(kAfStatus, kCrcFailure);
        return;
    }
    if (!check_block_crc(d, 6390, 6405, 6406)) {
        KST_LOGE("%s:%d Invalid AF SYNC CRC");
        set_status(kAfStatus, kCrcFailure);
        return;
    }
    // Four (distance in mm, position) pairs in a row.
    rec->distance_count = 4;
    for (int i = 0; i < 4; ++i) {
        // Whole centimetres, rounded down: 105 mm becomes 10. The fourth pair ends at byte 6405,
        // the last one covered by the AF sync CRC.
        rec->distance[i].distance_cm = be16(d + 6390 + 4 * i) / 10u;
        // The position sits in the upper ten bits of the word, so the shift brings it to 0..1023:
        // 0x7D00 becomes 500.
        rec->distance[i].dac = static_cast<uint16_t>(be16(d + 6392 + 4 * i) >> 6);
    }
    const AfDistance* e = rec->distance;
    KST_LOGI("%s:%d [0]: DisCM=%d, DAC=%d. [1]: DisCM=%d, DAC=%d. [2]: DisCM=%d, DAC=%d. [3]: DisCM=%d, DAC=%d",
             int(e[0].distance_cm), int(e[0].dac), int(e[1].distance_cm), int(e[1].dac), int(e[2].distance_cm),
             int(e[2].dac), int(e[3].distance_cm), int(e[3].dac));
    const int macro = be16(d + 41) >> 6;
    const int infinity = be16(d + 43) >> 6;
    KST_LOGI("%s:%d af values: InfPos:%d, MacroPos:%d", infinity, macro);
    // Macro must lie strictly above infinity. On failure the distance list above is already
    // filled, so a reader has to look at valid before using the record.
    if (infinity >= macro) {
        KST_LOGE("%s:%d Invalid values: macroPos:%d, InfPos:%d", macro, infinity);
        set_status(kAfStatus, kLimitFailure);
        return;
    }
    rec->macro_dac = static_cast<uint16_t>(macro);
    rec->infinity_dac = static_cast<uint16_t>(infinity);
    rec->valid = 1;
    rec->fixed0 = 0.12f;
    rec->fixed1 = -0.08f;
    set_status(kAfStatus, kOk);
}

void kst_gt24p128e_s5kjn1_format_lsc(const uint8_t* d, uint32_t size, void* out) {
    auto* rec = static_cast<LscRecord*>(out);
    std::memset(rec, 0, sizeof(*rec));
    if (!size_ok(size)) {
        set_status(kLscStatus, kUnknownFailure);
        return;
    }
    if (!check_block_crc(d, 247, 2014, 2015)) {
        KST_LOGE("%s:%d LSC DATA CRC INVALID!!!");
        set_status(kLscStatus, kCrcFailure);
        return;
    }
    // Stored mirrored and flipped: reading backwards turns the mesh by 180 degrees.
    for (int i = 0; i < kMeshSize; ++i) {
        // Each of the four tables takes 442 bytes, two per mesh point. For table 0, i = 0 reads
        // bytes 687 and 688 and i = 220 reads bytes 247 and 248; table 3 ends at byte 2014, where
        // the CRC-covered block ends.
        for (int c = 0; c < 4; ++c) rec->table[c][i] = be16(d + 247 + 442 * c + 2 * (kMeshSize - 1 - i));
        KST_LOGI("%s:%d LSC data, MIRROR ON,  FLIP ON !!!");
    }
    rec->valid = 1;
    rec->kind = 3;
    rec->mesh_size = kMeshSize;
    set_status(kLscStatus, kOk);
}

void kst_gt24p128e_s5kjn1_format_pdaf(const uint8_t* d, uint32_t size, void* out) {
    auto* rec = static_cast<PdafRecord*>(out);
    std::memset(rec, 0, sizeof(*rec));
    if (!size_ok(size)) {
        set_status(kPdafStatus, kUnknownFailure);
        return;
    }
    if (!check_block_crc(d, 2017, 2909, 2910)) {
        KST_LOGE("%s:%d Invalid LRC CRC");
        set_status(kPdafStatus, kCrcFailure);
        return;
    }
    if (!check_block_crc(d, 2912, 3013, 3014)) {
        KST_LOGE("%s:%d Invalid DCC CRC");
        set_status(kPdafStatus, kCrcFailure);
        return;
    }
    KST_LOGI("%s:%d [pdaf mode] DCC cal mode: 0x%x; Gain cal mode: 0x%x; pdaf orientation: 0x%x", d[2017], d[2018],
             d[2019]);
    rec->version = be16(d + 2020);
    rec->map_width = be16(d + 2022);
    rec->map_height = be16(d + 2024);
    rec->dcc_q_factor = be16(d + 2912);
    rec->dcc_width = be16(d + 2914);
    rec->dcc_height = be16(d + 2916);
    KST_LOGI("%s:%d pdaf version: %d, map wxh=%dx%d, dcc wxh=%dx%d factor =%d", rec->version, rec->map_width,
             rec->map_height, rec->dcc_width, rec->dcc_height, rec->dcc_q_factor);
    // Widened before multiplying: two 16-bit sizes can give a product too large for int, but it
    // still fits in 32 unsigned bits.
    const uint32_t dcc_count = uint32_t{rec->dcc_width} * rec->dcc_height;
    // The sizes come from the memory and steer the loops below, so they are limited first. Map
    // sides are limited one by one, the DCC grid by its product: 8x6 gives 48 and passes.
    if (rec->map_width > 25 || rec->map_height > 19 || dcc_count > kMaxDccValues) {
        KST_LOGE("%s:%d Invalid gain map/dcc %dx%d, %dx%d", rec->map_width, rec->map_height, rec->dcc_width,
                 rec->dcc_height);
        set_status(kPdafStatus, kUnknownFailure);
        return;
    }
    // The largest maps reach past the CRC-covered blocks, but not past the
    // memory: 2026 + 4 * 475 and 2918 + 2 * 200 are both below 14791.
    const uint32_t n = uint32_t{rec->map_width} * rec->map_height;
    for (uint32_t i = 0; i < n; ++i) {
        rec->left[i] = be16(d + 2026 + 2 * i);
        // The right map follows the left one directly, so its start depends on the stored size: a
        // 17x13 map has n = 221, and the right map runs from byte 2468 to byte 2909, the end of
        // the CRC-covered block.
        rec->right[i] = be16(d + 2026 + 2 * n + 2 * i);
    }
    for (uint32_t i = 0; i < dcc_count; ++i) rec->dcc[i] = be16(d + 2918 + 2 * i);
    rec->valid = 1;
    set_status(kPdafStatus, kOk);
}

void kst_gt24p128e_s5kjn1_get_cal_status(int32_t* out) {
    // The caller must provide room for kStatusWordCount words; no length is passed in.
    std::memcpy(out, status_words(), sizeof(int32_t) * kStatusWordCount);
    log_status_report(__func__, true);
}

}  // namespace

// C linkage keeps the name unmangled so that dlsym can find it. The lambda fills just the slots
// this module supports; the dual and stereo slots are not touched here, so a caller must not take
// them for usable functions.
extern "C" __attribute__((visibility("default"))) int GetEEPROMLibraryAPIs(EEPROMLibraryApiTable* table) {
    return get_library_apis(table, [](EEPROMLibraryApiTable& t) {
        t.format_lsc = format_entry<kst_gt24p128e_s5kjn1_format_lsc>;
        t.format_wb = format_entry<kst_gt24p128e_s5kjn1_format_wbdata>;
        t.format_af = format_entry<kst_gt24p128e_s5kjn1_format_afc>;
        t.format_pdaf = format_entry<kst_gt24p128e_s5kjn1_format_pdaf>;
        t.format_mnf = format_entry<kst_gt24p128e_s5kjn1_format_mnf_data>;
        t.get_cal_status = status_entry<kst_gt24p128e_s5kjn1_get_cal_status>;
    });
}
