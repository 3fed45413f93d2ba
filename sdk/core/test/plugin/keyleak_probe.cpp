// A module that makes a thread key with a destructor, as code inside the
// library would: linked with the guard and with --wrap, like the library.
#include <pthread.h>

namespace {

int g_calls = 0;  // starts at 0 again on every fresh load

void count_destroyed(void* value) { ++*static_cast<int*>(value); }

}  // namespace

// Makes a key whose destructor counts into *destroyed and gives it that
// value on the calling thread. *calls: the calls since this load.
extern "C" __attribute__((visibility("default"))) int keyleak_probe_make_key(int* destroyed,
                                                                           int* calls) {
    *calls = ++g_calls;
    pthread_key_t key;
    int r = pthread_key_create(&key, &count_destroyed);
    if (r) return r;
    return pthread_setspecific(key, destroyed);
}
