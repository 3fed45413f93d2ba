// Parser of the wide camera module's OTP (s5k4h7 sensor): three pages of
// identity and white balance, three lens-shading groups, and the dual-camera
// records from the factory's side files.
#include <cstdio>
#include <cstring>

#include "kst_cal/cal_common.h"
#include "platform/path_root.h"

using namespace kst_cal;

namespace {

// Three pages of 238 bytes and three lens-shading groups of 1771 bytes: 714 + 5313 = 6027.
constexpr size_t kOtpSize = 6027;
constexpr int kPages = 3;
constexpr size_t kPageStride = 238;
constexpr size_t kLscFirst = 714;
// One flag byte, four channels of 442 bytes and a two-byte CRC: 1 + 1768 + 2.
constexpr size_t kLscStride = 1771;
constexpr uint8_t kWritten = 0x40;
constexpr size_t kWideSerialBytes = 8;
constexpr size_t kMainSerialBytes = 16;
constexpr size_t kAecBytes = 10;

// Page state, process-wide (guarded by cal_mutex()). One index is shared by
// the identity and white-balance operations; 3 means every page failed.
bool g_mnf_page_chosen = false;
// Each operation has its own chosen flag but both write g_page, so the first call of one can move
// the page the other settled on.
bool g_wb_page_chosen = false;
int g_page = 0;
bool g_lsc_group_chosen = false;
int g_lsc_group = 0;

// Returns null for an id outside the list, which the caller turns into a warning and "Unknown".
const char* lens_name(uint8_t id) {
    switch (id) {
        case 32: return "Sunny 3557A";
        case 33: return "Sunny 3557C";
        case 36: return "Sunny 3891A-400";
        case 40: return "Sunny 38106A-400";
        case 64: return "Largan 60025B";
        case 65: return "Largan 60097A";
        case 96: return "AAC 054012A02";
        case 97: return "AAC 054012A02-11-X3";
        case 160: return "XA-0856A";
        default: return nullptr;
    }
}

const char* integrator_name(const uint8_t* code) {
    static const struct { char code[3]; const char* name; } kTable[] = {
            {"HO", "Holitech"}, {"OF", "OFilm"}, {"QT", "Qtech"}, {"SU", "Sunny"}};
    for (const auto& e : kTable)
        if (code[0] == e.code[0] && code[1] == e.code[1]) return e.name;
    return nullptr;
}

// The flag test adds to the CRC test: with an initial value of 0, a block of zeros has CRC 0 and
// would match a zero CRC field, but its flag byte is not kWritten. For page 1 the block is 238 to
// 268 and its CRC sits at 269.
bool mnf_page_ok(const uint8_t* d, int p) {
    const size_t b = kPageStride * p;
    return check_block_crc(d, b, b + 30, b + 31) && d[b] == kWritten;
}

// The white-balance block has its own flag at b + 56 and its own CRC, so a page can be good for
// white balance while its identity block is not, and the other way round.
bool wb_page_ok(const uint8_t* d, int p) {
    const size_t b = kPageStride * p;
    return check_block_crc(d, b + 56, b + 112, b + 113) && d[b + 56] == kWritten;
}

// The range covers the flag and all 1768 table bytes; group 1 starts at 714 + 1771 = 2485.
bool lsc_group_ok(const uint8_t* d, int q) {
    const size_t g = kLscFirst + kLscStride * q;
    return check_block_crc(d, g, g + 1768, g + 1769) && d[g] == kWritten;
}

// Returns the chosen page or group, kPages when all failed.
int choose(const uint8_t* d, bool& chosen, int& index, bool (*ok)(const uint8_t*, int)) {
    if (!chosen) {
        // Presetting the failure value means that a loop without a hit needs no further handling.
        // Pages are tried from 0 upwards and the first good one wins: if page 0 fails and page 1
        // passes, page 2 is not looked at.
        index = kPages;
        for (int p = 0; p < kPages; ++p) {
            if (ok(d, p)) {
                index = p;
                break;
            }
        }
        // Set after a failure too, so a memory without a good page is not tested again: later
        // calls return the cached index at once.
        chosen = true;
    }
    return index;
}

void s5k4h7_eeprom_dump_bin(const char* file_name, const uint8_t* data, size_t count) {
    write_cal_file(__func__, file_name, data, count, FileOptions{false, false});
}

// Returns 1 only when count bytes were read, else 0. A longer file succeeds with its first count
// bytes, and after a short read the buffer is partly filled, so callers must test the result
// before using it.
int read_data_from_file(const char* path, uint8_t* buffer, size_t count) {
    if (!path || !buffer) {
        KST_LOGE("%s:%d Failed, invalid parameter when reading.");
        return 0;
    }
    std::string rooted = platform::rooted_path(path);
    FILE* fp = std::fopen(rooted.c_str(), "rb");
    size_t got = 0;
    if (fp) {
        got = std::fread(buffer, 1, count, fp);
        KST_LOGI("%s:%d read calidata %s readSize = %d", path, static_cast<int>(got));
        std::fclose(fp);
    }
    if (!fp || got != count) {
        KST_LOGE("%s:%d Failed, truncate or other error when reading a file, %s readSize = %d.", path,
                 static_cast<int>(got));
        return 0;
    }
    KST_LOGI("%s:%d  %s:%d: (OUT) success !", __func__, __LINE__);
    return 1;
}

// True when the serials recorded at dual calibration are those of the two
// modules in this phone (all four files read in full).
bool serials_match() {
    // The buffers are uninitialised until the reads succeed; the flag test below keeps memcmp away
    // from them otherwise.
    uint8_t main_recorded[kMainSerialBytes], wide_recorded[kWideSerialBytes];
    uint8_t main_phone[kMainSerialBytes], wide_phone[kWideSerialBytes];
    // The single & does not short-circuit, so all four reads run and each file that fails gets its
    // own log line. The results are 0 or 1, so flag is 1 only when all four succeeded.
    const int flag =
            read_data_from_file("/mnt/vendor/persist/camera/dualcal/module_id_main.bin", main_recorded,
                                sizeof(main_recorded)) &
            read_data_from_file("/mnt/vendor/persist/camera/dualcal/module_id_wide.bin", wide_recorded,
                                sizeof(wide_recorded)) &
            read_data_from_file("/data/vendor/camera/serial_number_main.bin", main_phone, sizeof(main_phone)) &
            read_data_from_file("/data/vendor/camera/serial_number_wide.bin", wide_phone, sizeof(wide_phone));
    KST_LOGW("%s:%d module_id_flag is %d ", flag);
    return flag == 1 && std::memcmp(main_recorded, main_phone, sizeof(main_phone)) == 0 &&
           std::memcmp(wide_recorded, wide_phone, sizeof(wide_phone)) == 0;
}

// Besides filling the record, a successful call stores the module's raw serial in a file that
// serials_match() reads back. It therefore has to run before the dual and stereo operations if
// they are to compare against the module now fitted.
void s5k4h7_otp_format_mnf_data(const uint8_t* d, uint32_t size, void* out) {
    auto* rec = static_cast<MnfRecord*>(out);
    if (!is_buf_size_valid(size, kOtpSize)) {
        set_status(kMnfStatus, kUnknownFailure);
        return;
    }
    const int page = choose(d, g_mnf_page_chosen, g_page, mnf_page_ok);
    if (page == kPages) {
        KST_LOGE("%s:%d All otp pages are invalid");
        set_status(kMnfStatus, kCrcFailure);
        return;
    }
    set_status(kMnfStatus, kOk);
    if (dump_enabled()) s5k4h7_eeprom_dump_bin("kst_s5k4h7_otp_cali_dump.bin", d, size);

    // Byte 0 of the page is the written flag, so the identity fields start at b[1].
    const uint8_t* b = d + kPageStride * page;
    KST_FILL_TEXT(rec->field[kTableRevision], "failed to fill table revision string", "0x%x", b[1]);
    KST_FILL_TEXT(rec->field[kPartNumber], "failed to fill part number string", "SC%c%c%c%c%c%c%c%c", b[4],
                  b[5], b[6], b[7], b[8], b[9], b[10], b[11]);
    const char* lens = lens_name(b[13]);
    if (!lens) {
        KST_LOGW("%s:%d unknown lens_id");
        lens = "Unknown";
    }
    KST_FILL_TEXT(rec->field[kLens], "failed to fill lens id string", "%s", lens);
    const char* integrator = integrator_name(b + 14);
    if (!integrator) {
        KST_LOGW("%s:%d unknown manufacturer_id");
        integrator = "Unknown";
    }
    KST_FILL_TEXT(rec->field[kIntegrator], "failed to fill integrator string", "%s", integrator);
    KST_FILL_TEXT(rec->field[kFactoryId], "failed to fill factory id string", "%c%c", b[16], b[17]);
    KST_FILL_TEXT(rec->field[kManufacturingLine], "failed to fill manufature line string", "%u",
                  unsigned{b[18]});
    KST_FILL_TEXT(rec->field[kManufacturingDate], "failed to fill manufature date", "20%u/%u/%u",
                  unsigned{b[19]}, unsigned{b[20]}, unsigned{b[21]});
    // Eight bytes give 16 hex digits, well inside the 40-byte field.
    KST_FILL_TEXT(rec->field[kSerialNumber], "failed to fill serial number", "%02x%02x%02x%02x%02x%02x%02x%02x",
                  b[22], b[23], b[24], b[25], b[26], b[27], b[28], b[29]);
    // Written on each successful call, whatever the dump flag says, and as eight raw bytes instead
    // of the hex text, since serials_match() compares bytes.
    s5k4h7_eeprom_dump_bin("serial_number_wide.bin", b + 22, kWideSerialBytes);
    KST_LOGI("%s:%d serialNumber=%s", rec->field[kSerialNumber]);
}

void s5k4h7_otp_format_wbdata(const uint8_t* d, uint32_t size, void* out) {
    auto* rec = static_cast<WbRecord*>(out);
    // Cleared first, so a return before the end leaves the record marked unusable.
    rec->valid = 0;
    if (!is_buf_size_valid(size, kOtpSize)) {
        set_status(kWbStatus, kUnknownFailure);
        return;
    }
    const int page = choose(d, g_wb_page_chosen, g_page, wb_page_ok);
    if (page == kPages) {
        KST_LOGE("%s:%d All otp pages are invalid");
        set_status(kWbStatus, kCrcFailure);
        return;
    }
    const size_t b = kPageStride * page;
    // choose() may return a page this operation never tested, because the identity operation can
    // have moved g_page since the white-balance choice was made. This check makes sure the values
    // below come from a block with a good CRC.
    if (!check_block_crc(d, b + 56, b + 112, b + 113)) {
        KST_LOGE("%s:%d Invalid CRC");
        set_status(kWbStatus, kCrcFailure);
        return;
    }
    // 14 fraction bits: 0x4000 reads as 1.0 and 0x6000 as 1.5.
    const float golden_rg = be16(d + b + 65) / 16384.0f, golden_bg = be16(d + b + 67) / 16384.0f;
    const float golden_grgb = be16(d + b + 69) / 16384.0f;
    const float unit_rg = be16(d + b + 93) / 16384.0f, unit_bg = be16(d + b + 95) / 16384.0f;
    const float unit_grgb = be16(d + b + 97) / 16384.0f;
    KST_LOGI("%s:%d Unit   R/G %f, B/G %f, Gr/Gb %f", unit_rg, unit_bg, unit_grgb);
    KST_LOGI("%s:%d Golden R/G %f, B/G %f, Gr/Gb %f", golden_rg, golden_bg, golden_grgb);
    // Four tolerances in thousandths, big-endian pairs starting one byte apart.
    float t[4];
    for (int i = 0; i < 4; ++i) t[i] = static_cast<float>(be16(d + b + 34 + i) / 1000.0);
    // Values exactly on a limit pass. Gr/Gb is not limited here.
    if (golden_rg - t[0] > unit_rg || golden_rg + t[1] < unit_rg || golden_bg - t[2] > unit_bg ||
        golden_bg + t[3] < unit_bg) {
        KST_LOGE("%s:%d WB Calibration values are off limits");
        set_status(kWbStatus, kLimitFailure);
        return;
    }
    // All three reference values are divisors below, so a zero in one of them ends the call before
    // valid is set.
    if (golden_rg == 0 || golden_bg == 0 || golden_grgb == 0) {
        KST_LOGE("%s:%d goldenROverG or goldenBOverG or goldenGrOverGb are 0, risky of NaN.");
        set_status(kWbStatus, kLimitFailure);
        return;
    }
    rec->valid = 1;
    rec->light_source = 3;
    rec->r_over_g = unit_rg / golden_rg;
    rec->b_over_g = unit_bg / golden_bg;
    rec->gr_over_gb = unit_grgb / golden_grgb;
    set_status(kWbStatus, kOk);
    KST_LOGI("%s:%d Factor R/G %f, B/G %f, Gr/Gb %f", rec->r_over_g, rec->b_over_g, rec->gr_over_gb);
}

void s5k4h7_otp_format_lsc(const uint8_t* d, uint32_t size, void* out) {
    auto* rec = static_cast<LscRecord*>(out);
    if (!is_buf_size_valid(size, kOtpSize)) {
        set_status(kLscStatus, kUnknownFailure);
        return;
    }
    const int group = choose(d, g_lsc_group_chosen, g_lsc_group, lsc_group_ok);
    if (group == kPages) {
        KST_LOGE("%s:%d All otp lsc pages are invalid");
        set_status(kLscStatus, kCrcFailure);
        return;
    }
    const uint8_t* g = d + kLscFirst + kLscStride * group;
    for (int i = 0; i < kMeshSize; ++i) {
        // The + 1 skips the group's flag byte, 442 * c selects the channel and 2 * i the value:
        // channel 2, value 3 is read at g + 1 + 884 + 6 = g + 891. A 16-bit value converts to
        // float exactly.
        for (int c = 0; c < 4; ++c) rec->table[c][i] = be16(g + 1 + 442 * c + 2 * i);
        KST_LOGI("%s:%d LSC data, MIRROR OFF,  FLIP OFF !!!");
    }
    rec->valid = 1;
    rec->kind = 3;
    rec->mesh_size = kMeshSize;
    set_status(kLscStatus, kOk);
}

// The raw bytes and their size are ignored, as the data comes from files. The record receives the
// factory calibration when that file is complete and its serials match this phone, otherwise the
// golden file, and stays all zero when neither can be used.
void s5k4h7_otp_format_DualCameraCalData(const uint8_t*, uint32_t, void* out) {
    auto* rec = static_cast<AecRecord*>(out);
    std::memset(rec, 0, sizeof(*rec));
    // A pessimistic status is set before the file work: if something throws, guarded() swallows
    // the exception and this value remains for the caller to see.
    set_status(kDualStatus, kUnknownFailure);
    uint8_t golden[kAecBytes], factory[kAecBytes];
    const int golden_ok = read_data_from_file("/vendor/etc/camera/aec_golden_wide.bin", golden, sizeof(golden));
    const int factory_ok = read_data_from_file("/mnt/vendor/persist/camera/dualcal/dual_cal_aec_data_wide.bin",
                                               factory, sizeof(factory));
    const bool match = serials_match();
    const uint8_t* src = nullptr;
    // A complete factory file is not enough; without matching serials it may describe a different
    // pair of modules, so the golden values are preferred then.
    if (factory_ok && match) {
        KST_LOGI("%s:%d Loading factory AEC calibration data...");
        src = factory;
    } else if (golden_ok) {
        KST_LOGI("%s:%d Loading golden AEC calibration data...");
        src = golden;
    } else {
        KST_LOGE("%s:%d CANNOT load AEC calibration data!!!");
        set_status(kDualStatus, kNotAvailable);
        return;
    }
    // Big-endian pairs. The ratio and gains carry 10 fraction bits, so bytes 0x06, 0x00 give 1536
    // / 1024 = 1.5, while the exposure times are taken as whole numbers.
    rec->brightness_ratio = (src[0] * 256 + src[1]) / 1024.0f;
    rec->ref_slave_gain = (src[2] * 256 + src[3]) / 1024.0f;
    rec->ref_slave_exp_time = static_cast<float>(src[4] * 256 + src[5]);
    rec->ref_master_gain = (src[6] * 256 + src[7]) / 1024.0f;
    rec->ref_master_exp_time = static_cast<float>(src[8] * 256 + src[9]);
    KST_LOGI("%s:%d brightnessRatio: %f, referenceSlaveGain:%f, referenceSlaveExpTime:%f, referenceMasterGain:%f, "
             "referenceMasterExpTime:%f",
             rec->brightness_ratio, rec->ref_slave_gain, rec->ref_slave_exp_time, rec->ref_master_gain,
             rec->ref_master_exp_time);
    rec->valid = 1;
    set_status(kDualStatus, kOk);
}

// Chooses between factory and golden data by the same rule as the AEC operation, but copies the
// 2048 bytes unparsed. With no usable file, size and valid stay 0, data keeps the caller's
// contents and the status remains kUnknownFailure, where the AEC operation reports kNotAvailable.
void s5k4h7_otp_format_Tovanik_DualCameradata(const uint8_t*, uint32_t, void* out) {
    auto* rec = static_cast<StereoRecord*>(out);
    set_status(kStereoStatus, kUnknownFailure);
    rec->size = 0;
    rec->valid = 0;
    uint8_t golden[kStereoDataSize], factory[kStereoDataSize];
    const int golden_ok = read_data_from_file("/vendor/etc/camera/dual_golden_wide.bin", golden, sizeof(golden));
    const int factory_ok = read_data_from_file("/mnt/vendor/persist/camera/dualcal/dual_cal_data_wide.bin",
                                               factory, sizeof(factory));
    const bool match = serials_match();
    if (factory_ok && match) {
        std::memcpy(rec->data, factory, kStereoDataSize);
        KST_LOGI("%s:%d using tovanik dual calibration data !!!");
    } else if (golden_ok) {
        std::memcpy(rec->data, golden, kStereoDataSize);
        KST_LOGI("%s:%d using golden calibration data !!!");
    } else {
        KST_LOGE("%s:%d CANNOT load calibration data!!!");
        return;
    }
    // Size and valid are filled in after the copy, so they describe data that is already in place.
    rec->size = kStereoDataSize;
    rec->valid = 1;
    set_status(kStereoStatus, kOk);
    KST_LOGI("%s:%d STEREODATA: valid:%d, size:%d", int{rec->valid}, static_cast<int>(rec->size));
}

void s5k4h7_otp_get_cal_status(int32_t* out) {
    std::memcpy(out, status_words(), sizeof(int32_t) * kStatusWordCount);
    log_status_report(__func__, false);
}

// Differs from format_entry in accepting null data with a non-zero size, because the two functions
// bound to it never look at the raw bytes. The record is still required.
template <void (*F)(const uint8_t*, uint32_t, void*)>
void side_file_entry(const uint8_t* data, uint32_t size, void* record) {
    if (!record) return;
    guarded([&] { F(data, size, record); });
}

}  // namespace

// The auto-focus slot is cleared, while format_pdaf is not assigned and keeps whatever the
// caller's table held.
extern "C" __attribute__((visibility("default"))) int GetEEPROMLibraryAPIs(EEPROMLibraryApiTable* table) {
    return get_library_apis(table, [](EEPROMLibraryApiTable& t) {
        t.format_lsc = format_entry<s5k4h7_otp_format_lsc>;
        t.format_wb = format_entry<s5k4h7_otp_format_wbdata>;
        t.format_af = nullptr;
        t.format_dual = side_file_entry<s5k4h7_otp_format_DualCameraCalData>;
        t.format_stereo = side_file_entry<s5k4h7_otp_format_Tovanik_DualCameradata>;
        t.format_mnf = format_entry<s5k4h7_otp_format_mnf_data>;
        t.get_cal_status = status_entry<s5k4h7_otp_get_cal_status>;
    });
}
