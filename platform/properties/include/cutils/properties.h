#pragma once
// Android property get/set interface.
#include <sys/system_properties.h>

#define PROPERTY_KEY_MAX PROP_NAME_MAX
#define PROPERTY_VALUE_MAX PROP_VALUE_MAX

#ifdef __cplusplus
extern "C" {
#endif

// Returns the length of the value written to `value`; when the key is unset
// or empty, `default_value` (or "") is written instead.
int property_get(const char* key, char* value, const char* default_value);
// 0 on success, negative when the key or value is too long or null.
int property_set(const char* key, const char* value);

#ifdef __cplusplus
}
#endif
