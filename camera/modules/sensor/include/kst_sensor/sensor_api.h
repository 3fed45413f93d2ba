/*
 * Fixes the binary interface between a caller and a sensor library. The library fills a table with
 * two function pointers, and plain records carry the data from there. One function turns a gain
 * and line request into register codes and real gains; the other turns codes, timing and a sensor
 * description into a list of register writes. The asserts pin sizes and offsets, so a moved field
 * stops the build instead of shifting data silently; they hold for 8-byte pointers.
 */
#pragma once
// The camera framework's sensor-library records, as byte layouts.
#include <cstddef>
#include <cstdint>

namespace kst_sensor {

struct ExposureRequest {
    float real_gain;
    uint32_t line_count;
    uint8_t reserved0[8];
    float short_real_gain;
    uint32_t short_line_count;
};
static_assert(sizeof(ExposureRequest) == 24, "exposure request");
static_assert(offsetof(ExposureRequest, short_real_gain) == 16, "exposure request");

// A library may leave fields unwritten: the two ov sensors do not touch the short-exposure fields,
// so the caller's old bytes stay there.
struct ExposureResult {
    float real_analog_gain;
    uint32_t analog_reg_gain;
    float real_digital_gain;
    uint32_t digital_reg_gain;
    uint8_t reserved0[4];
    uint32_t short_analog_reg_gain;
    uint8_t reserved1[24];
    float remaining_gain;
    uint32_t line_count;
    uint32_t short_line_count;
};
static_assert(sizeof(ExposureResult) == 60, "exposure result");
static_assert(offsetof(ExposureResult, short_analog_reg_gain) == 20, "exposure result");
static_assert(offsetof(ExposureResult, remaining_gain) == 48, "exposure result");
static_assert(offsetof(ExposureResult, short_line_count) == 56, "exposure result");

// The reserved gaps are not written when an entry is appended or copied, so they keep what the
// list held before.
struct RegEntry {
    uint32_t address;
    uint32_t address_width;
    uint32_t data_width;
    uint8_t reserved0[4];
    uint32_t operation;
    uint8_t reserved1[4];
    uint32_t data;
    uint8_t reserved2[12];
};
static_assert(sizeof(RegEntry) == 40, "register entry");
static_assert(offsetof(RegEntry, operation) == 16, "register entry");
static_assert(offsetof(RegEntry, data) == 24, "register entry");

constexpr uint32_t kMaxRegEntries = 50;
constexpr uint32_t kMaxDescriptionEntries = 10;

// Entries from count onwards are left as the caller had them.
struct RegList {
    uint32_t count;
    uint8_t reserved0[4];
    RegEntry entry[kMaxRegEntries];
};
static_assert(offsetof(RegList, entry) == 8, "register list");
static_assert(sizeof(RegList) == 2008, "register list");

// Each array has room for ten entries, which puts trailing_count at 8 + 10 * 40 = 408. The counts
// come from the caller and must be checked before the arrays are read.
struct SensorDescription {
    uint32_t leading_count;
    uint8_t reserved0[4];
    RegEntry leading[kMaxDescriptionEntries];
    uint32_t trailing_count;
    uint8_t reserved1[4];
    RegEntry trailing[kMaxDescriptionEntries];
    uint32_t frame_length_addr;
    uint32_t coarse_integration_addr;
    uint8_t reserved2[4];
    uint32_t analog_gain_addr;
    uint8_t reserved3[8];
    uint32_t digital_gain_addr[4];
};
static_assert(offsetof(SensorDescription, trailing_count) == 408, "sensor description");
static_assert(offsetof(SensorDescription, trailing) == 416, "sensor description");
static_assert(offsetof(SensorDescription, frame_length_addr) == 816, "sensor description");
static_assert(offsetof(SensorDescription, analog_gain_addr) == 828, "sensor description");
static_assert(offsetof(SensorDescription, digital_gain_addr) == 840, "sensor description");
static_assert(sizeof(SensorDescription) == 856, "sensor description");

// Passed as non-const because the hi1634q fill lowers exposure_time_ns in place when it exceeds 32
// s.
struct FillRequest {
    const SensorDescription* description;
    uint32_t analog_reg_gain;
    uint32_t digital_reg_gain;
    uint32_t line_count;
    uint32_t frame_length_lines;
    uint8_t reserved0[168];
    uint32_t long_exposure;
    uint8_t reserved1[4];
    uint64_t exposure_time_ns;
};
static_assert(offsetof(FillRequest, analog_reg_gain) == 8, "fill request");
static_assert(offsetof(FillRequest, frame_length_lines) == 20, "fill request");
static_assert(offsetof(FillRequest, long_exposure) == 192, "fill request");
static_assert(offsetof(FillRequest, exposure_time_ns) == 200, "fill request");

using CalculateExposureFn = int (*)(ExposureResult* result, const ExposureRequest* request);
using FillExposureSettingsFn = int (*)(RegList* list, FillRequest* request);

// Filling the table sets the versions and the two pointers; reserved0 and reserved1 keep the
// caller's bytes.
struct SensorLibraryApiTable {
    uint32_t reserved0;
    uint32_t major_version;
    uint32_t minor_version;
    uint32_t reserved1;
    CalculateExposureFn CalculateExposure;
    FillExposureSettingsFn FillExposureSettings;
};
static_assert(offsetof(SensorLibraryApiTable, CalculateExposure) == 16, "sensor table");
static_assert(offsetof(SensorLibraryApiTable, FillExposureSettings) == 24, "sensor table");

}  // namespace kst_sensor

extern "C" void GetSensorLibraryAPIs(kst_sensor::SensorLibraryApiTable* table);
