#pragma once
// The library's thread-key entries: its own pthread_key_create and
// pthread_key_delete calls are bound here at link time (--wrap). Each writes
// its line whatever the wrapper log level, then runs the library's copy of
// the SDK's thread-key guard, which refuses (never aborts) a key it cannot
// record and the deletion of one it never recorded.
#include <pthread.h>

namespace faced {

int key_create(pthread_key_t* key, void (*destructor)(void*));
int key_delete(pthread_key_t key);

}  // namespace faced
