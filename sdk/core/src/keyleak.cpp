#include "sdk/keyleak.h"

#include <dlfcn.h>

#include <cerrno>
#include <new>
#include <thread>

namespace sdk {

KeyGuard::KeyGuard(CreateFn create, DeleteFn remove) : m_create(create), m_delete(remove) {
    m_keys.max_load_factor(1.0f);
}

int KeyGuard::create(pthread_key_t* key, void (*destructor)(void*)) {
    // a key made now could no longer be deleted at the unload
    if (finalized()) return EAGAIN;
    int r = m_create(key, destructor);
    if (r) return r;
    lock();
    bool late = finalized();
    bool recorded = false;
    if (!late) {
        try {
            m_keys.insert(*key);
            recorded = true;
        } catch (const std::bad_alloc&) {
        }
    }
    unlock();
    if (recorded) return 0;
    m_delete(*key);
    return late ? EAGAIN : ENOMEM;
}

// The key leaves the set while it is still live: once the C library has
// deleted it, another thread may be handed the same key and record it.
int KeyGuard::remove(pthread_key_t key, bool recorded_only) {
    if (finalized()) return 0;
    lock();
    bool was_recorded = m_keys.erase(key) > 0;
    unlock();
    if (recorded_only && !was_recorded) return EINVAL;
    int r = m_delete(key);
    if (r && was_recorded) {
        lock();
        try {
            m_keys.insert(key);
        } catch (const std::bad_alloc&) {
        }
        unlock();
    }
    return r;
}

void KeyGuard::cleanup() {
    lock();
    for (pthread_key_t key : m_keys) m_delete(key);
    m_finalized.store(true, std::memory_order_release);
    // frees the buckets too: the library's memory may be unmapped next
    std::unordered_set<pthread_key_t>().swap(m_keys);
    unlock();
}

size_t KeyGuard::recorded() {
    lock();
    size_t n = m_keys.size();
    unlock();
    return n;
}

void KeyGuard::lock() {
    while (m_locked.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
}

void KeyGuard::unlock() { m_locked.store(false, std::memory_order_release); }

namespace {

int create_unavailable(pthread_key_t*, void (*)(void*)) { return ENOSYS; }
int delete_unavailable(pthread_key_t) { return ENOSYS; }

pthread_once_t g_once = PTHREAD_ONCE_INIT;
alignas(KeyGuard) unsigned char g_storage[sizeof(KeyGuard)];
KeyGuard* g_guard = nullptr;

// Looked up by name: in this library the names themselves bind to the guard.
void make_guard() {
    auto create = reinterpret_cast<KeyGuard::CreateFn>(dlsym(RTLD_NEXT, "pthread_key_create"));
    auto remove = reinterpret_cast<KeyGuard::DeleteFn>(dlsym(RTLD_NEXT, "pthread_key_delete"));
    if (!create || !remove) {
        create = &create_unavailable;
        remove = &delete_unavailable;
    }
    g_guard = new (g_storage) KeyGuard(create, remove);
}

// Never destroyed: a key may be deleted by a static destructor after the
// cleanup ran.
KeyGuard& guard() {
    pthread_once(&g_once, &make_guard);
    return *g_guard;
}

struct KeyleakStatic {
    KeyleakStatic() { guard(); }
    ~KeyleakStatic() { keyleak_cleanup(); }
} g_keyleak_static;

}  // namespace

int keyleak_pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
    return guard().create(key, destructor);
}

int keyleak_pthread_key_delete(pthread_key_t key) { return guard().remove(key); }

int keyleak_pthread_key_delete_recorded(pthread_key_t key) { return guard().remove(key, true); }

void keyleak_cleanup() { guard().cleanup(); }

}  // namespace sdk
