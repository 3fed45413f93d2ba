/*
 * Small helpers for model count checks, device option defaults and overflow-checked size products.
 */
#include "sdk/family.h"

#include <string>

#include "sdk/log.h"
#include "sdk/model/pack_reader.h"

namespace sdk {

void check_single_model(const FileConfigReader& reader, const char* class_name) {
    uint64_t count = reader.model_count();
    if (count != 1)
        sdk_error(4, std::string(class_name) +
                             " unexpected number of models: " + std::to_string(count));
}

DeviceOptionHolder hold_device_option(const DeviceOption* option) {
    return option ? DeviceOptionHolder(*option) : DeviceOptionHolder(false);
}

// On overflow it returns false and leaves product unchanged. Sizes {2, 3, 4} give 24; an empty
// list gives 1.
bool checked_product(std::initializer_list<uint64_t> sizes, uint64_t& product) {
    uint64_t p = 1;
    for (uint64_t n : sizes)
        if (__builtin_mul_overflow(p, n, &p)) return false;
    product = p;
    return true;
}

}  // namespace sdk
