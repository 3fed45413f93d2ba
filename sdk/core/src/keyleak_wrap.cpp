// The SDK's own calls of the two functions land here (-Wl,--wrap=...). A
// library of its own, apart from the guard: the face-detect wrapper binds
// its calls to entries of its own over the same guard code.
#include "sdk/keyleak.h"

extern "C" int __wrap_pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
    return sdk::keyleak_pthread_key_create(key, destructor);
}

extern "C" int __wrap_pthread_key_delete(pthread_key_t key) {
    return sdk::keyleak_pthread_key_delete(key);
}
