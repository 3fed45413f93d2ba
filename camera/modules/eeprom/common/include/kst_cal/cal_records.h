/*
 * Sets the memory contract between a parser library and the camera framework. A caller gets
 * function slots through GetEEPROMLibraryAPIs, hands a slot the raw memory bytes and one of these
 * records, and the slot decodes the bytes into the record. The outcome goes separately into a
 * status word, which get_cal_status copies out, so a record and its status word have to be read
 * together. Both sides address the records by byte offset, which is why unused ranges are kept as
 * reserved arrays and a changed size stops the build.
 */
#pragma once
// The camera framework's calibration records and entry table. The byte
// layouts are the framework's; every size and offset is pinned below.
#include <cstddef>
#include <cstdint>

namespace kst_cal {

// 17 * 13 = 221 points for one colour channel, stored row after row as a flat array.
constexpr int kMeshSize = 221;  // a 17 x 13 lens-shading mesh

// The three ratios are this module's value divided by the reference module's, so 1.0 means no
// deviation. Swapping two neighbours of equal size, such as r_over_g and b_over_g, changes neither
// the size nor a checked offset, so the asserts below would not notice it.
struct WbRecord {
    uint32_t valid;
    uint32_t light_source;
    float r_over_g;
    float b_over_g;
    float gr_over_gb;
};
static_assert(sizeof(WbRecord) == 20, "white-balance record");
static_assert(offsetof(WbRecord, gr_over_gb) == 16, "white-balance record");

// The four channel tables follow each other without gaps: 221 floats take 884 bytes, so channel c
// starts at 12 + 884 * c and channel 3 at 2664. The two reserved bytes after mesh_size bring the
// floats to a multiple of four.
struct LscRecord {
    uint32_t valid;
    uint32_t kind;
    uint16_t mesh_size;
    uint8_t reserved0[2];
    float table[4][kMeshSize];
    uint8_t reserved1[20];
};
static_assert(sizeof(LscRecord) == 3568, "lens-shading record");
static_assert(offsetof(LscRecord, mesh_size) == 8, "lens-shading record");
static_assert(offsetof(LscRecord, table) == 12, "lens-shading record");
static_assert(offsetof(LscRecord, table) + sizeof(float) * kMeshSize * 3 == 2664, "lens-shading record");

struct AfDistance {
    uint32_t distance_cm;
    uint16_t dac;
    uint8_t reserved[6];
};
static_assert(sizeof(AfDistance) == 12, "auto-focus distance entry");

// Ten 12-byte entries occupy bytes 8 to 127, whatever distance_count says, so the count stays at
// offset 128.
struct AfRecord {
    uint32_t valid;
    uint16_t macro_dac;
    uint16_t infinity_dac;
    AfDistance distance[10];
    uint32_t distance_count;
    float fixed0;
    float fixed1;
    uint8_t reserved[16];
};
static_assert(sizeof(AfRecord) == 156, "auto-focus record");
static_assert(offsetof(AfRecord, distance) == 8, "auto-focus record");
static_assert(offsetof(AfRecord, distance_count) == 128, "auto-focus record");
static_assert(offsetof(AfRecord, fixed1) == 136, "auto-focus record");

constexpr int kMaxGainMapValues = 25 * 19;
constexpr int kMaxDccValues = 200;

// The arrays have their maximum size and the fields behind them stay at fixed offsets even when a
// smaller map is stored. left takes 475 * 2 = 950 bytes from offset 10, which puts right at 960.
struct PdafRecord {
    uint32_t valid;
    uint16_t version;
    uint16_t map_width;
    uint16_t map_height;
    uint16_t left[kMaxGainMapValues];
    uint16_t right[2 * kMaxGainMapValues];
    uint16_t dcc[kMaxDccValues];
    uint16_t reserved0;
    uint16_t dcc_q_factor;
    uint16_t dcc_width;
    uint16_t dcc_height;
    uint8_t reserved1[1900];
};
static_assert(sizeof(PdafRecord) == 5168, "phase-detection record");
static_assert(offsetof(PdafRecord, left) == 10, "phase-detection record");
static_assert(offsetof(PdafRecord, right) == 960, "phase-detection record");
static_assert(offsetof(PdafRecord, dcc) == 2860, "phase-detection record");
static_assert(offsetof(PdafRecord, dcc_q_factor) == 3262, "phase-detection record");
static_assert(offsetof(PdafRecord, dcc_height) == 3266, "phase-detection record");

constexpr size_t kTextField = 40;
// The values are indexes into MnfRecord::field. Index 2 has no name, so code that writes through
// these names leaves that 40-byte slot as the caller passed it.
enum MnfField {
    kIntegrator = 0,
    kSerialNumber = 1,
    kTableRevision = 3,
    kPartNumber = 4,
    kActuator = 5,
    kLens = 6,
    kFactoryId = 7,
    kManufacturingLine = 8,
    kManufacturingDate = 9,
};
struct MnfRecord {
    char field[10][kTextField];
};
static_assert(sizeof(MnfRecord) == 400, "module-information record");

struct AecRecord {
    uint32_t valid;
    uint8_t reserved0[472];
    float brightness_ratio;
    float ref_slave_gain;
    float ref_slave_exp_time;
    float ref_master_gain;
    float ref_master_exp_time;
    uint8_t reserved1[24];
};
static_assert(sizeof(AecRecord) == 520, "dual-camera AEC record");
static_assert(offsetof(AecRecord, brightness_ratio) == 476, "dual-camera AEC record");
static_assert(offsetof(AecRecord, ref_master_exp_time) == 492, "dual-camera AEC record");

constexpr size_t kStereoDataSize = 2048;
#pragma pack(push, 1)
// Packing keeps the size at 2048 + 4 + 1 = 2053 bytes; natural alignment would pad it to 2056. It
// also lowers the record's alignment to one, so size may sit at an unaligned address and should be
// read through the record, not through a uint32_t pointer.
struct StereoRecord {
    uint8_t data[kStereoDataSize];
    uint32_t size;
    uint8_t valid;
};
#pragma pack(pop)
static_assert(sizeof(StereoRecord) == 2053, "stereo record");
static_assert(offsetof(StereoRecord, size) == 2048, "stereo record");
static_assert(offsetof(StereoRecord, valid) == 2052, "stereo record");

// Every format slot: (raw bytes, their count, output record).
using FormatFn = void (*)(const uint8_t* data, uint32_t size, void* record);
// Copies the eleven status words into the caller's i32[11].
using StatusFn = void (*)(int32_t* status);

struct EEPROMLibraryApiTable {
    uint32_t reserved0;
    uint32_t major_version;
    uint32_t minor_version;
    uint32_t reserved1;
    FormatFn format_lsc;
    FormatFn format_wb;
    FormatFn format_af;
    FormatFn format_dual;
    void* reserved2;
    void* reserved3;
    FormatFn format_stereo;
    FormatFn format_pdaf;
    FormatFn format_mnf;
    StatusFn get_cal_status;
};
static_assert(sizeof(void*) == 8, "the framework's table is laid out for 64-bit");
static_assert(offsetof(EEPROMLibraryApiTable, major_version) == 4, "entry table");
static_assert(offsetof(EEPROMLibraryApiTable, format_lsc) == 16, "entry table");
static_assert(offsetof(EEPROMLibraryApiTable, format_dual) == 40, "entry table");
static_assert(offsetof(EEPROMLibraryApiTable, format_stereo) == 64, "entry table");
static_assert(offsetof(EEPROMLibraryApiTable, format_mnf) == 80, "entry table");
static_assert(offsetof(EEPROMLibraryApiTable, get_cal_status) == 88, "entry table");

// Status words, in the framework's order.
enum StatusWord {
    kMnfStatus = 0,
    kWbStatus,
    kAfStatus,
    kLscStatus,
    kPdafStatus,
    kDualStatus,
    kOisStatus,
    kStereoStatus,
    kXtalkStatus,
    kReserved0Status,
    kReserved1Status,
    kStatusWordCount,
};

enum CalStatus : int32_t {
    kNotAvailable = -1,
    kOk = 0,
    kCrcFailure = 1,
    kLimitFailure = 2,
    kUnknownFailure = 3,
};

}  // namespace kst_cal

// The return value is the integer read from the debug property, not a success code: 0 is the
// ordinary result when the property is unset.
extern "C" int GetEEPROMLibraryAPIs(kst_cal::EEPROMLibraryApiTable* table);
