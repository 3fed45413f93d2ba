#pragma once
// Thread-key leak guard. The library's own pthread_key_create and
// pthread_key_delete calls are bound here at link time (--wrap), so that the
// keys it created and never deleted are deleted when it is unloaded, before
// a thread exit could call their destructors in unmapped code.
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <unordered_set>

namespace sdk {

class KeyGuard {
public:
    using CreateFn = int (*)(pthread_key_t*, void (*)(void*));
    using DeleteFn = int (*)(pthread_key_t);

    // The C library's functions (tests pass stand-ins).
    KeyGuard(CreateFn create, DeleteFn remove);

    // After cleanup, creation is refused with EAGAIN and records nothing.
    int create(pthread_key_t* key, void (*destructor)(void*));
    // After cleanup: 0, nothing done (the cleanup deleted the key). With
    // recorded_only, a key the guard never recorded is refused with EINVAL
    // and left to its owner.
    int remove(pthread_key_t key, bool recorded_only = false);
    // Deletes every recorded key; from then on the guard is finalized.
    void cleanup();

    size_t recorded();
    bool finalized() const { return m_finalized.load(std::memory_order_acquire); }

private:
    void lock();
    void unlock();

    const CreateFn m_create;
    const DeleteFn m_delete;
    std::atomic<bool> m_finalized{false};
    std::atomic<bool> m_locked{false};         // spin lock over m_keys
    std::unordered_set<pthread_key_t> m_keys;  // max load factor 1.0
};

// The process guard: made once, with the definitions that follow the library
// in the search order (RTLD_NEXT).
int keyleak_pthread_key_create(pthread_key_t* key, void (*destructor)(void*));
int keyleak_pthread_key_delete(pthread_key_t key);
// The face-detect wrapper's delete: a key the guard never recorded is
// refused (EINVAL) and left to its owner; nothing aborts.
int keyleak_pthread_key_delete_recorded(pthread_key_t key);
// Run once, at the library's static destruction.
void keyleak_cleanup();

}  // namespace sdk
