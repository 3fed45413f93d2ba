// Exposure library of the ov02d10 sensor.
#include "kst_sensor/exposure_common.h"

using namespace kst_sensor;

namespace {

// The gain quantised by range (finer steps at low gain), then clamped.
float quantised_gain(float g) {
    // Written as a negated comparison so that NaN also becomes 1.
    if (!(g >= 1.0f)) g = 1.0f;
    float q;
    // Steps of 1/16, 1/8, 1/4 and 1/2 as the gain grows: 5.3 falls in the third range, trunc(21.2)
    // / 4 = 5.25.
    if (g <= 2.0f) {
        q = std::trunc(g * 16.0f) / 16.0f;
    } else if (g <= 4.0f) {
        q = std::trunc(g * 8.0f) / 8.0f;
    } else if (g <= 8.0f) {
        q = std::trunc(g * 4.0f) / 4.0f;
    } else {
        q = std::trunc(g * 2.0f) / 2.0f;
    }
    // Clamping comes last, so a gain of 20 passes the half steps and ends at 15.5.
    return clamp_gain(q, 1.0f, 15.5f);
}

int CalculateExposure(ExposureResult* result, const ExposureRequest* request) {
    if (!result || !request) return 0;
    const float g = request->real_gain;
    const float q = quantised_gain(g);
    const uint32_t whole = static_cast<uint32_t>(q);
    // The whole part goes in the upper bits and the sixteenths in the low four: 5.25 gives 5 << 4
    // | 4 = 0x54.
    const uint32_t code = whole << 4 | static_cast<uint32_t>(std::trunc((q - static_cast<float>(whole)) * 16.0f));
    const uint32_t clamped = code < 16 ? 16 : (code > 248 ? 248 : code);
    const float analog = static_cast<float>(clamped) / 16.0f;
    const uint32_t digital = ov_digital_code(g, analog);
    result->analog_reg_gain = code;
    result->real_analog_gain = analog;
    result->digital_reg_gain = digital;
    result->real_digital_gain = static_cast<float>(digital) * (1.0f / 64.0f);
    result->remaining_gain = g / (analog * result->real_digital_gain);
    result->line_count = request->line_count;
    return 1;
}

int FillExposureSettings(RegList* list, FillRequest* request) {
    if (!list || !request || !request->description) return 0;
    const SensorDescription* d = request->description;
    list->count = 0;
    // Must come before the copies, which would otherwise read past the ten entries of a
    // description array.
    if (!counts_ok(d)) return 0;
    const uint32_t fl = request->frame_length_lines, lines = request->line_count;
    append_copy(list, d->leading, d->leading_count);
    append(list, 0xFD, 1, 1);
    append(list, 0x22, request->analog_reg_gain & 0xFF, 1);
    // 31548 is 32768 - 1220, so the masked result is bits 8 to 14 of frame length - 1220 without a
    // negative step.
    append(list, 0x14, ((fl + 31548) >> 8) & 0x7F, 1);
    // Adding 60 equals subtracting 1220 modulo 256: 1400 gives 1460 & 0xFF = 0xB4.
    append(list, 0x15, (fl + 60) & 0xFF, 1);
    append(list, 0x0F, lines & 0xFF, 1);
    append(list, 0x0E, (lines >> 8) & 0xFF, 1);
    append(list, 0x9B, request->digital_reg_gain & 0xFF, 1);
    append(list, 0xFE, 2, 1);
    append_copy(list, d->trailing, d->trailing_count);
    return list_result(list);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void GetSensorLibraryAPIs(SensorLibraryApiTable* table) {
    fill_table(table, CalculateExposure, FillExposureSettings);
}
