// Intrusive reference counting: sp<> owns, wp<> observes and can promote.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace android {

// Keeps the strong count inside the object itself, so an sp made from a raw pointer joins the same
// count as the others. The count starts at zero; sp constructors that copy a pointer raise it, the
// destructor lowers it, and the drop from 1 to 0 deletes the object. A wp adds no count but shares
// ownership of a separately allocated WeakLink, which can outlive the object. Both promote and the
// last decStrong take the link's lock, so deletion waits while promote looks at the count.
class RefBase;

namespace details {
// Shared between an object and its weak references; `obj` is cleared (under
// `lock`) before the object goes away, so a promote never sees a freed object.
struct WeakLink {
    std::mutex lock;
    RefBase* obj = nullptr;
};
}  // namespace details

class RefBase {
public:
    RefBase(const RefBase&) = delete;
    RefBase& operator=(const RefBase&) = delete;

    void incStrong() const { m_strong.fetch_add(1, std::memory_order_relaxed); }
    void decStrong() const {
        // fetch_sub returns the count before the drop, so 1 means the last reference just went; a
        // count of 3 returns here with 2 left. The acquire-release order lets the deleting thread
        // see what other owners wrote before they let go.
        if (m_strong.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        {
            // The guard's block must end before the delete, because the destructor locks the same
            // non-recursive mutex.
            std::lock_guard<std::mutex> guard(m_link->lock);
            m_link->obj = nullptr;
        }
        delete this;
    }
    int getStrongCount() const { return m_strong.load(std::memory_order_relaxed); }

    // Takes a strong reference unless the count already reached zero.
    bool tryIncStrong() const {
        int n = m_strong.load(std::memory_order_relaxed);
        while (n > 0) {
            // A failed exchange reloads n with the current count, so the loop tests for zero again
            // before retrying. A plain increment could lift 0 to 1 on an object already on its way
            // to deletion.
            if (m_strong.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
        }
        return false;
    }
    const std::shared_ptr<details::WeakLink>& weakLink() const { return m_link; }

protected:
    RefBase() : m_link(std::make_shared<details::WeakLink>()) { m_link->obj = this; }
    // Clears the link again for objects destroyed without decStrong, such as when a derived
    // constructor throws.
    virtual ~RefBase() {
        std::lock_guard<std::mutex> guard(m_link->lock);
        m_link->obj = nullptr;
    }

private:
    mutable std::atomic<int> m_strong{0};
    std::shared_ptr<details::WeakLink> m_link;
};

template <typename T>
class sp {
public:
    sp() = default;
    sp(std::nullptr_t) {}
    // The first sp around a new object takes the count from 0 to 1. If that sp is a temporary and
    // nothing else takes a reference, the object is deleted with it.
    sp(T* p) : m_ptr(p) { acquire(); }
    sp(const sp& o) : m_ptr(o.m_ptr) { acquire(); }
    sp(sp&& o) noexcept : m_ptr(o.m_ptr) { o.m_ptr = nullptr; }
    template <typename U>
    sp(const sp<U>& o) : m_ptr(o.get()) { acquire(); }
    template <typename U>
    sp(sp<U>&& o) noexcept : m_ptr(o.release_unowned()) {}
    ~sp() { release(); }

    // The new reference is taken before the old one is dropped, so self-assignment cannot bring
    // the count to zero midway.
    sp& operator=(const sp& o) { sp(o).swap(*this); return *this; }
    sp& operator=(sp&& o) noexcept { sp(std::move(o)).swap(*this); return *this; }
    sp& operator=(T* p) { sp(p).swap(*this); return *this; }
    sp& operator=(std::nullptr_t) { clear(); return *this; }

    template <typename... A>
    static sp make(A&&... a) { return sp(new T(std::forward<A>(a)...)); }

    void clear() { sp().swap(*this); }
    void swap(sp& o) noexcept { std::swap(m_ptr, o.m_ptr); }
    T* get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    T& operator*() const { return *m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }

    // For the converting move only: hands over the reference without a count change.
    T* release_unowned() { T* p = m_ptr; m_ptr = nullptr; return p; }

private:
    void acquire() { if (m_ptr) m_ptr->incStrong(); }
    void release() { if (m_ptr) m_ptr->decStrong(); m_ptr = nullptr; }
    T* m_ptr = nullptr;
};

template <typename T, typename U>
bool operator==(const sp<T>& a, const sp<U>& b) { return a.get() == b.get(); }
template <typename T, typename U>
bool operator!=(const sp<T>& a, const sp<U>& b) { return a.get() != b.get(); }
template <typename T>
bool operator==(const sp<T>& a, std::nullptr_t) { return a.get() == nullptr; }
template <typename T>
bool operator!=(const sp<T>& a, std::nullptr_t) { return a.get() != nullptr; }
template <typename T, typename U>
bool operator==(const sp<T>& a, const U* b) { return a.get() == b; }
template <typename T, typename U>
bool operator!=(const sp<T>& a, const U* b) { return a.get() != b; }

template <typename T>
class wp {
public:
    wp() = default;
    wp(std::nullptr_t) {}
    wp(T* p) { assign(p); }
    template <typename U>
    wp(const sp<U>& s) { assign(s.get()); }
    template <typename U>
    wp(const wp<U>& o) : m_ptr(o.unsafe_get()), m_link(o.link()) {}

    sp<T> promote() const {
        if (!m_link) return sp<T>();
        std::lock_guard<std::mutex> guard(m_link->lock);
        if (!m_link->obj || !m_ptr->tryIncStrong()) return sp<T>();
        // With one owner, the count goes from 1 to 2 in tryIncStrong, to 3 here and back to 2
        // below. That last drop cannot reach zero while `out` lives; if it did, decStrong would
        // lock the mutex this thread already holds.
        sp<T> out(m_ptr);
        m_ptr->decStrong();  // drops the count tryIncStrong took; `out` holds one
        return out;
    }
    void clear() { m_ptr = nullptr; m_link.reset(); }
    T* unsafe_get() const { return m_ptr; }
    const std::shared_ptr<details::WeakLink>& link() const { return m_link; }

private:
    void assign(T* p) {
        m_ptr = p;
        if (p) m_link = p->weakLink();
    }
    // Kept beside the link because obj is a RefBase* used just as a liveness mark; this pointer
    // has the type promote returns. It may dangle, so check the link before dereferencing it.
    T* m_ptr = nullptr;
    std::shared_ptr<details::WeakLink> m_link;
};

template <typename T, typename U>
bool operator==(const wp<T>& a, const wp<U>& b) { return a.unsafe_get() == b.unsafe_get(); }
// Compares addresses without checking that the object is still alive.
template <typename T, typename U>
bool operator==(const wp<T>& a, const sp<U>& b) { return a.unsafe_get() == b.get(); }

using status_t = int32_t;
enum : status_t { OK = 0, UNKNOWN_ERROR = -2147483647 - 1, NAME_NOT_FOUND = -2, DEAD_OBJECT = -32 };

}  // namespace android
