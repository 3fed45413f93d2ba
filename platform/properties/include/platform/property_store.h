#pragma once
// Test control of the property stand-in. The store is in-process. At first use
// it is seeded from the environment variable VYN_PROPERTIES, a list of
// "key=value" items separated by ';', so that a whole run can be given
// properties from outside.
#include <string>

namespace platform {

void property_store_clear();
// Removes one key (an unset key reads as empty).
void property_store_erase(const std::string& key);

}  // namespace platform
