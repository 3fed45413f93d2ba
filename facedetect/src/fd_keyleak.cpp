/*
 * Logs each thread-key creation or deletion, then returns the status of the SDK's guard unchanged.
 */
#include "fd_keyleak.h"

#include "fd_log.h"
#include "sdk/keyleak.h"

namespace faced {

int key_create(pthread_key_t* key, void (*destructor)(void*)) {
    always_line("key_create");
    return sdk::keyleak_pthread_key_create(key, destructor);
}

int key_delete(pthread_key_t key) {
    always_line("key_delete");
    return sdk::keyleak_pthread_key_delete_recorded(key);
}

}  // namespace faced

// C linkage keeps the name unmangled, as --wrap redirects calls to exactly this symbol.
extern "C" int __wrap_pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
    return faced::key_create(key, destructor);
}

extern "C" int __wrap_pthread_key_delete(pthread_key_t key) { return faced::key_delete(key); }
