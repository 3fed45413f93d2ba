// Exposure library of the hi1634q sensor, with long exposures beyond the
// frame timing.
#include <android/log.h>

#include <initializer_list>

#include "kst_sensor/exposure_common.h"

using namespace kst_sensor;

// Puts __func__ and __LINE__ in as the first two arguments, so a format passed here must begin
// with "%s:%d".
#define KST_SENSOR_LOG(prio, fmt, ...) \
    __android_log_print(prio, "KST_SENSOR", fmt, __func__, __LINE__, ##__VA_ARGS__)

namespace {

constexpr uint64_t kMaxExposureNs = 32000000000ull;

// Sixteenths of gain above 1, truncated: 4.0 gives (4 - 1) * 16 = 48. The clamp keeps the code
// within 0 to 240, and NaN gives 0.
uint32_t analog_code(float g) {
    return static_cast<uint32_t>(std::trunc((clamp_gain(g, 1.0f, 16.0f) - 1.0f) * 16.0f));
}

int CalculateExposure(ExposureResult* result, const ExposureRequest* request) {
    if (!result || !request) return 0;
    const float g = request->real_gain;
    const uint32_t code = analog_code(g);
    // The gain is rebuilt from the truncated code, so remaining_gain carries what the code could
    // not express. A request of 20 gives code 240, analog 16 and remaining 1.25.
    const float analog = static_cast<float>(code < 240 ? code : 240) * 0.0625f + 1.0f;
    result->analog_reg_gain = code;
    result->real_analog_gain = analog;
    result->digital_reg_gain = 0x200;
    result->real_digital_gain = 1.0f;
    result->remaining_gain = g / (analog * result->real_digital_gain);
    result->line_count = request->line_count;
    result->short_analog_reg_gain = analog_code(request->short_real_gain);
    result->short_line_count = request->short_line_count;
    return 1;
}

void append_long_exposure(RegList* list, FillRequest* request, const SensorDescription* d) {
    if (request->exposure_time_ns > kMaxExposureNs) {
        KST_SENSOR_LOG(ANDROID_LOG_ERROR,
                       "%s:%d [HI1634Q][KST_LONG_EXPOSURE] exposure=%ldns is not supported, capping at 32s\n",
                       static_cast<long>(request->exposure_time_ns));
        // The cap is written back, so the caller sees the shortened exposure in its own request.
        request->exposure_time_ns = kMaxExposureNs;
    }
    const uint64_t exposure = request->exposure_time_ns;
    // Lines are 80 MHz / 710 per second, about 112676 for 1 s. Dividing to seconds first matters
    // at exact line multiples: 204125 ns is 23 lines of 8875 ns but comes out as 22.
    const uint32_t coarse = static_cast<uint32_t>(std::trunc(exposure / 1e9 * 80000000.0 / 710.0));
    const uint32_t frame_length = coarse + 4;
    KST_SENSOR_LOG(ANDROID_LOG_INFO, "%s:%d [HI1634Q] currentExposure=%ldns, frameLengthLines = 0x%x, coarseIntgTime = 0x%x\n",
                   static_cast<long>(exposure), frame_length, coarse);
    append(list, d->frame_length_addr, frame_length & 0xFFFF, 2);
    append(list, d->frame_length_addr + 2, frame_length >> 16, 2);
    append(list, d->coarse_integration_addr, coarse & 0xFFFF, 2);
    append(list, d->coarse_integration_addr + 2, (coarse >> 16) & 0xFFFF, 2);
}

int FillExposureSettings(RegList* list, FillRequest* request) {
    if (!list || !request || !request->description) return 0;
    const SensorDescription* d = request->description;
    // Cleared before the count check, so a refused description leaves an empty list.
    list->count = 0;
    if (!counts_ok(d)) return 0;
    append_copy(list, d->leading, d->leading_count);
    const uint32_t fl = request->frame_length_lines, lines = request->line_count;
    append(list, d->frame_length_addr, fl & 0xFFFF, 2);
    append(list, d->frame_length_addr + 2, (fl >> 16) & 0xFF, 2);
    append(list, d->coarse_integration_addr, lines & 0xFFFF, 2);
    append(list, d->coarse_integration_addr + 2, (lines >> 16) & 0xFF, 2);
    append(list, d->analog_gain_addr, request->analog_reg_gain & 0xFF, 2);
    for (int i : {2, 3, 1, 0}) append(list, d->digital_gain_addr[i], request->digital_reg_gain & 0xFFF, 2);
    // Goes after the normal timing entries and repeats their four addresses with the long values.
    // The fullest list is 10 + 9 + 4 + 10 = 33 entries, below the limit of 50.
    if (request->long_exposure) append_long_exposure(list, request, d);
    append_copy(list, d->trailing, d->trailing_count);
    return list_result(list);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void GetSensorLibraryAPIs(SensorLibraryApiTable* table) {
    fill_table(table, CalculateExposure, FillExposureSettings);
}
