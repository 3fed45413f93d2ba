// Crash points for tests of what survives a sudden death. On Android a kill
// point is nothing. Elsewhere, when the setting VYN_KILL_POINT names the point
// ("name", or "name:N" for its N-th pass, N >= 1), the process sends itself
// SIGKILL there. Point names are listed in platform/kill_points.h.
#pragma once

#ifdef __ANDROID__

static inline void kill_point(const char* name) { (void)name; }

#else

#ifdef __cplusplus
extern "C" {
#endif

void kill_point(const char* name);

#ifdef __cplusplus
}
#endif

#endif
