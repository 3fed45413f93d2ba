/*
 * Checks that a configuration has the expected kind and number of models, and chooses the device
 * option a hand context holds.
 */
#include "sdk/hand/hand_common.h"

#include <string>

#include "sdk/log.h"

namespace sdk {

void check_context_kind(const FileConfigReader& reader, const char* kind, const char* text) {
    if (reader.kind() != kind) sdk_error(4, std::string(text) + reader.kind());
}

void check_model_count(const FileConfigReader& reader, const char* class_name, uint64_t count) {
    const uint64_t n = reader.model_count();
    if (n != count)
        sdk_error(4, std::string(class_name) + " unexpected number of models: " + std::to_string(n));
}

DeviceOptionHolder hold_hand_device(const DeviceOption* device) {
    // The device counts as unset only when both ids are -1; one set id is enough to use it.
    if (!device || (device->dev_id == -1 && device->stream_id == -1))
        return DeviceOptionHolder(false);
    return DeviceOptionHolder(*device);
}

}  // namespace sdk
