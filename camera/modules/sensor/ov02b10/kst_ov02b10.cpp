// Exposure library of the ov02b10 sensor.
#include "kst_sensor/exposure_common.h"

using namespace kst_sensor;

namespace {

// The step doubles with each range: 1/16 below code 32, then 1/8, 1/4 and 1/2. Code 52 gives ((52
// >> 1) - 16) * 0.125 + 2 = 3.25, and 53 gives the same because the shift drops its low bit.
float analog_gain(uint32_t code) {
    if (code < 32) return code / 16.0f;
    if (code < 64) return static_cast<float>(((code >> 1) - 16) * 0.125 + 2);
    if (code < 128) return static_cast<float>(((code >> 2) - 16) * 0.25 + 4);
    if (code <= 248) return static_cast<float>(((code >> 3) - 16) * 0.5 + 8);
    return 15.5f;
}

int CalculateExposure(ExposureResult* result, const ExposureRequest* request) {
    if (!result || !request) return 0;
    const float g = request->real_gain;
    // Gain in sixteenths, from 16 to 248: 3.3 * 16 = 52.8 becomes 52.
    const uint32_t code = static_cast<uint32_t>(std::trunc(clamp_gain(g, 1.0f, 15.5f) * 16.0f));
    const float analog = analog_gain(code);
    const uint32_t digital = ov_digital_code(g, analog);
    result->analog_reg_gain = code;
    result->real_analog_gain = analog;
    result->digital_reg_gain = digital;
    result->real_digital_gain = static_cast<float>(digital >> 6);
    result->remaining_gain = g / (analog * result->real_digital_gain);
    result->line_count = request->line_count;
    return 1;
}

// Uses the description's addresses but not its leading and trailing lists, so their counts need no
// check.
int FillExposureSettings(RegList* list, FillRequest* request) {
    if (!list || !request || !request->description) return 0;
    const SensorDescription* d = request->description;
    list->count = 0;
    // Signed 64-bit arithmetic keeps a frame length below 1220 from wrapping. The result is at
    // least 1: 1000 and 1221 both give 1, 1222 gives 2.
    const int64_t over = int64_t{request->frame_length_lines} - 1220;
    const uint32_t v = over > 1 ? static_cast<uint32_t>(over) : 1;
    const uint32_t lines = request->line_count;
    append(list, 0xFD, 1, 1);  // register page 1
    append(list, d->frame_length_addr, (v >> 8) & 0x7F, 1);
    append(list, d->frame_length_addr + 1, v & 0xFF, 1);
    append(list, d->coarse_integration_addr, (lines >> 8) & 0xFF, 1);
    append(list, d->coarse_integration_addr + 1, lines & 0xFF, 1);
    append(list, d->analog_gain_addr, request->analog_reg_gain & 0xFF, 1);
    append(list, 0xFE, 2, 1);
    return list_result(list);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void GetSensorLibraryAPIs(SensorLibraryApiTable* table) {
    fill_table(table, CalculateExposure, FillExposureSettings);
}
