#pragma once
// Rules the three sensor libraries share: clamping, the digital gain of the
// two ov sensors and the bounded register list.
#include <cmath>

#include "kst_sensor/sensor_api.h"

namespace kst_sensor {

// NaN clamps to the lower bound, so no NaN reaches an integer conversion.
inline float clamp_gain(float g, float lo, float hi) {
    if (!(g >= lo)) return lo;
    return g > hi ? hi : g;
}

// trunc(min(g > 15.5 ? g / A : 1.0, 1.0) * 64): always 64 for these sensors.
inline uint32_t ov_digital_code(float g, float analog) {
    float ratio = g > 15.5f ? g / analog : 1.0f;
    if (!(ratio < 1.0f)) ratio = 1.0f;
    if (ratio < 0.0f) ratio = 0.0f;
    return static_cast<uint32_t>(std::trunc(ratio * 64.0f));
}

// Appends one entry; never writes past the list's 50 entries.
inline void append(RegList* list, uint32_t address, uint32_t data, uint32_t width) {
    if (list->count >= kMaxRegEntries) return;
    RegEntry& e = list->entry[list->count++];
    e.address = address;
    e.address_width = width;
    e.data_width = width;
    e.operation = 0;
    e.data = data;
}

inline void append_copy(RegList* list, const RegEntry* from, uint32_t count) {
    for (uint32_t i = 0; i < count && list->count < kMaxRegEntries; ++i) {
        RegEntry& e = list->entry[list->count++];
        e.address = from[i].address;
        e.address_width = from[i].address_width;
        e.data_width = from[i].data_width;
        e.operation = from[i].operation;
        e.data = from[i].data;
    }
}

// The description's counts are trusted only up to their ten entries.
inline bool counts_ok(const SensorDescription* d) {
    return d->leading_count <= kMaxDescriptionEntries && d->trailing_count <= kMaxDescriptionEntries;
}

inline int list_result(const RegList* list) { return list->count < kMaxRegEntries ? 1 : 0; }

inline void fill_table(SensorLibraryApiTable* table, CalculateExposureFn calc, FillExposureSettingsFn fill) {
    if (!table) return;
    table->major_version = 1;
    table->minor_version = 0;
    table->CalculateExposure = calc;
    table->FillExposureSettings = fill;
}

}  // namespace kst_sensor
