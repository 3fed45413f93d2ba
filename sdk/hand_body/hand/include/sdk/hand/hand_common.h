#pragma once
// What the hand contexts share: the pack kind check, the device of their
// option records, the model count.
#include <cstdint>

#include "sdk/device_option.h"
#include "sdk/model/pack_reader.h"
#include "vynbase_fd.h"

namespace sdk {

class HandDetectorDriver;

// A pack of another kind fails with Error[4] text + the kind.
void check_context_kind(const FileConfigReader& reader, const char* kind, const char* text);
// A pack of another model count fails with Error[4] class_name +
// " unexpected number of models: " + the count.
void check_model_count(const FileConfigReader& reader, const char* class_name, uint64_t count);
// No option, or dev_id and stream_id both -1: the default CPU device.
DeviceOptionHolder hold_hand_device(const DeviceOption* device);

// Tests: the driver of a hand detector context, else null.
HandDetectorDriver* hand_detector_driver_of(void* ctx);

}  // namespace sdk
