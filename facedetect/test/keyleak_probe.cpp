// A module bound to the library's thread-key entries as the library is
// (facedetect_bind_thread_keys): its own key calls below go through them.
#include <pthread.h>

#include "fd_log.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

PROBE_EXPORT void keyleak_probe_set_level(int level) { faced::set_wrapper_log_level(level); }

PROBE_EXPORT int keyleak_probe_make_key(pthread_key_t* key) {
    return pthread_key_create(key, nullptr);
}

PROBE_EXPORT int keyleak_probe_delete_key(pthread_key_t key) { return pthread_key_delete(key); }
