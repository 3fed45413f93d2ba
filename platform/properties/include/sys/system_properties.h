#pragma once
// Android system property read interface.
#define PROP_NAME_MAX 32
#define PROP_VALUE_MAX 92

#ifdef __cplusplus
extern "C" {
#endif

// Copies the value of `name` (at most PROP_VALUE_MAX bytes with the NUL) into
// `value` and returns its length; 0 and an empty text when it is not set.
int __system_property_get(const char* name, char* value);

#ifdef __cplusplus
}
#endif
