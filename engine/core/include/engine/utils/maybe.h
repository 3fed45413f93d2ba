/*
 * Constructors, and assignments into an empty object, build the value through emplace; emplace and
 * the destructor end an old one through invalidate, so m_ptr is non-null exactly while a T lives
 * in m_storage.
 */
#pragma once
// An optional value kept in place; the pointer is null when empty and points
// into the object's own storage otherwise.
#include <new>
#include <type_traits>
#include <utility>

#include "engine/error.h"

namespace engine {

template <typename T>
class Maybe {
public:
    Maybe() = default;
    Maybe(const T& v) { emplace(v); }
    Maybe(T&& v) { emplace(std::move(v)); }
    Maybe(const Maybe& rhs) {
        if (rhs.m_ptr) emplace(*rhs.m_ptr);
    }
    // The source stays valid() afterwards and still holds a T, in its moved-from state.
    Maybe(Maybe&& rhs) noexcept(std::is_nothrow_move_constructible<T>::value) {
        if (rhs.m_ptr) emplace(std::move(*rhs.m_ptr));
    }
    ~Maybe() { invalidate(); }

    Maybe& operator=(const Maybe& rhs) {
        if (this != &rhs) assign(rhs);
        return *this;
    }
    Maybe& operator=(Maybe&& rhs) {
        if (this != &rhs) assign(std::move(rhs));
        return *this;
    }

    bool valid() const { return m_ptr != nullptr; }

    T& val() {
        check_valid();
        return *m_ptr;
    }
    const T& val() const {
        check_valid();
        return *m_ptr;
    }

    template <typename... Args>
    T& emplace(Args&&... args) {
        invalidate();
        // m_ptr is set only once the constructor has returned, so a throwing T leaves the object
        // empty.
        m_ptr = new (&m_storage) T(std::forward<Args>(args)...);
        return *m_ptr;
    }

    void invalidate() {
        if (!m_ptr) return;
        m_ptr->~T();
        m_ptr = nullptr;
    }

private:
    void check_valid() const {
        if (!m_ptr) engine_throw("access invalid Maybe value");
    }

    // M deduces to const Maybe& for a copy and to Maybe for a move, which selects the forward_val
    // overload; when both sides hold a value, T's own assignment runs and nothing is rebuilt.
    template <typename M>
    void assign(M&& rhs) {
        if (!rhs.m_ptr) {
            invalidate();
        } else if (m_ptr) {
            *m_ptr = std::forward<M>(rhs).forward_val();
        } else {
            emplace(std::forward<M>(rhs).forward_val());
        }
    }
    const T& forward_val() const& { return *m_ptr; }
    T&& forward_val() && { return std::move(*m_ptr); }

    T* m_ptr = nullptr;
    alignas(T) unsigned char m_storage[sizeof(T)];
};

}  // namespace engine
