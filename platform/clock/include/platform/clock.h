// One seam for every clock read and sleep of the fingerprint stacks. On
// Android these are the system calls; elsewhere a test can put a fake clock
// behind them (platform/fake_clock.h) so timing rules are checked by value.
// Waits on descriptors and semaphores are not part of it: they stay real.
#pragma once

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#ifdef __ANDROID__

static inline int vyn_clock_gettime(clockid_t clock, struct timespec* ts) { return clock_gettime(clock, ts); }
static inline int vyn_gettimeofday(struct timeval* tv) { return gettimeofday(tv, NULL); }
static inline time_t vyn_time(time_t* t) { return time(t); }
static inline int vyn_usleep(useconds_t usec) { return usleep(usec); }
static inline int vyn_nanosleep(const struct timespec* req, struct timespec* rem) { return nanosleep(req, rem); }
static inline unsigned int vyn_sleep(unsigned int seconds) { return sleep(seconds); }

#else

#ifdef __cplusplus
extern "C" {
#endif

// CLOCK_REALTIME, CLOCK_MONOTONIC and CLOCK_MONOTONIC_RAW follow the fake when
// one is installed; other clocks always go to the system.
int vyn_clock_gettime(clockid_t clock, struct timespec* ts);
int vyn_gettimeofday(struct timeval* tv);
time_t vyn_time(time_t* t);
int vyn_usleep(useconds_t usec);
int vyn_nanosleep(const struct timespec* req, struct timespec* rem);
unsigned int vyn_sleep(unsigned int seconds);

#ifdef __cplusplus
}
#endif

#endif
