// Fixed device paths ("/data/vendor/...", "/dev/...") are kept as written in
// the code; off Android a test can prefix every one of them with a folder of
// its own through the VYN_PATH_ROOT setting, so runs never touch the machine.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The current root ("" when unset or on Android). Read on every call so that
// a test can change it between scenarios.
const char* vyn_path_root(void);

// Writes root + path into out. Returns 0, or -1 when it does not fit (out is
// then an empty string) or an argument is null.
int vyn_rooted_path(const char* path, char* out, size_t out_size);

#ifdef __cplusplus
}

#include <string>

namespace platform {
// root + path; an empty root leaves the path as it is.
std::string rooted_path(const char* path);
}  // namespace platform
#endif
