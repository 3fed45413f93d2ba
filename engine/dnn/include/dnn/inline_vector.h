/*
 * Manages a contiguous sequence through three pointers (begin, end, capacity end) that start in a
 * buffer inside the object and move to a heap block once the elements outgrow it. Insertions
 * construct at the end and rotate the new elements into place, so append is an insert at the end.
 * Storage is enlarged through grow, which picks one of two growth rules at compile time. The heap
 * block is kept by clear, erase and shrinking; only being moved from or move-assigned brings a
 * vector back to its inline buffer. Growth invalidates pointers and iterators, so methods hold
 * positions as indices across it.
 */
#pragma once
// A vector that keeps up to N elements in inline storage, so that the small
// per-operator lists (shapes, chunk sizes, algorithm lists) stay off the heap.
//
// Growth rule, by default chosen by the element type (an instance may ask for
// the element-wise rule for trivially copyable elements too):
//  - trivially copyable elements: new capacity in bytes is
//    max(requested bytes, 2 * old bytes + one element); the inline buffer is
//    copied bytewise into a malloc'd block, a heap block is realloc'd.
//  - other elements: new capacity is max(2 * old capacity + 4, requested);
//    elements are moved one by one into a new block.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "dnn/errors.h"

namespace dnn {

// ByteGrowth fixes both the growth rule and the allocator pair: malloc, realloc and free when
// true, std::allocator when false. Vectors that differ in N or ByteGrowth are distinct types and
// cannot steal each other's blocks.
template <typename T, size_t N, bool ByteGrowth = std::is_trivially_copyable<T>::value>
class InlineVector {
    static_assert(N >= 1, "InlineVector needs inline room for at least one element");
    static_assert(!ByteGrowth || std::is_trivially_copyable<T>::value,
                  "bytewise growth needs trivially copyable elements");

public:
    using value_type = T;
    using size_type = size_t;
    using difference_type = ptrdiff_t;
    using reference = T&;
    using const_reference = const T&;
    using pointer = T*;
    using const_pointer = const T*;
    using iterator = T*;
    using const_iterator = const T*;

    // Which growth rule this instance uses.
    static constexpr bool kTrivialRule = ByteGrowth;

    // The member initializers already set up an empty inline vector, so every constructor body
    // starts from that state.
    InlineVector() = default;

    explicit InlineVector(size_t n) { resize(n); }
    InlineVector(size_t n, const T& value) { assign(n, value); }
    InlineVector(std::initializer_list<T> init) { append(init.begin(), init.end()); }
    // The iterator_category default removes this overload for non-iterators, so
    // InlineVector<int>(3, 5) means three fives. With braces, {3, 5} selects the initializer list
    // and holds the two elements 3 and 5.
    template <typename It, typename = typename std::iterator_traits<It>::iterator_category>
    InlineVector(It first, It last) {
        append(first, last);
    }

    InlineVector(const InlineVector& rhs) { append(rhs.begin(), rhs.end()); }
    // A heap block changes owner without touching any element, but inline elements are moved one
    // by one, hence the noexcept condition on T.
    InlineVector(InlineVector&& rhs) noexcept(std::is_nothrow_move_constructible<T>::value) {
        take(std::move(rhs));
    }

    ~InlineVector() {
        destroy_range(m_begin, m_end);
        free_heap();
    }

    InlineVector& operator=(const InlineVector& rhs) {
        if (this != &rhs) copy_from(rhs.begin(), rhs.size());
        return *this;
    }

    InlineVector& operator=(InlineVector&& rhs) noexcept(
            std::is_nothrow_move_constructible<T>::value) {
        if (this == &rhs) return *this;
        // The order matters: elements are destroyed while m_begin and m_end still describe them,
        // the block is freed while m_begin still points to it, and take needs an empty inline
        // target.
        clear();
        free_heap();
        reset_to_inline();
        take(std::move(rhs));
        return *this;
    }

    InlineVector& operator=(std::initializer_list<T> init) {
        copy_from(init.begin(), init.size());
        return *this;
    }

    // element access
    T& operator[](size_t idx) { return m_begin[idx]; }
    const T& operator[](size_t idx) const { return m_begin[idx]; }
    T& at(size_t idx) {
        check_index(idx);
        return m_begin[idx];
    }
    const T& at(size_t idx) const {
        check_index(idx);
        return m_begin[idx];
    }
    T& front() { return *m_begin; }
    const T& front() const { return *m_begin; }
    T& back() { return *(m_end - 1); }
    const T& back() const { return *(m_end - 1); }
    T* data() { return m_begin; }
    const T* data() const { return m_begin; }

    iterator begin() { return m_begin; }
    iterator end() { return m_end; }
    const_iterator begin() const { return m_begin; }
    const_iterator end() const { return m_end; }
    const_iterator cbegin() const { return m_begin; }
    const_iterator cend() const { return m_end; }

    size_t size() const { return static_cast<size_t>(m_end - m_begin); }
    bool empty() const { return m_begin == m_end; }
    size_t capacity() const { return static_cast<size_t>(m_capacity_end - m_begin); }
    // True while the elements live in the inline buffer.
    bool is_inline() const { return m_begin == inline_begin(); }
    // The halving keeps the byte count of an accepted request below half the range of size_t, so n
    // * sizeof(T) cannot wrap in grow_trivial.
    static constexpr size_t max_size() {
        return std::numeric_limits<size_t>::max() / sizeof(T) / 2;
    }

    // Never shrinks; a request within the present capacity leaves all pointers valid.
    void reserve(size_t n) {
        if (n > capacity()) grow(n);
    }

    void clear() {
        destroy_range(m_begin, m_end);
        m_end = m_begin;
    }

    void push_back(const T& value) { emplace_back(value); }
    void push_back(T&& value) { emplace_back(std::move(value)); }

    template <typename... Args>
    T& emplace_back(Args&&... args) {
        // m_end advances only after the construction has succeeded, so a throwing constructor
        // leaves the size unchanged.
        if (m_end != m_capacity_end) {
            ::new (static_cast<void*>(m_end)) T(std::forward<Args>(args)...);
            return *m_end++;
        }
        // the arguments may refer to our own elements, which growth moves
        T tmp(std::forward<Args>(args)...);
        grow(size() + 1);
        ::new (static_cast<void*>(m_end)) T(std::move(tmp));
        return *m_end++;
    }

    // The vector must not be empty; there is no check.
    void pop_back() {
        --m_end;
        m_end->~T();
    }

    template <typename It, typename = typename std::iterator_traits<It>::iterator_category>
    void append(It first, It last) {
        insert(end(), first, last);
    }
    void append(std::initializer_list<T> init) { append(init.begin(), init.end()); }

    // Goes through the pointer-range overload so that a value living in this vector is detected by
    // may_alias_self and copied first.
    iterator insert(const_iterator pos, const T& value) { return insert(pos, &value, &value + 1); }

    iterator insert(const_iterator pos, T&& value) {
        // Taken before emplace_back, since growth would leave pos pointing into the old storage.
        size_t idx = index_of(pos);
        emplace_back(std::move(value));
        // Brings the new last element to idx: inserting x at 1 into a b c gives a b c x, then a x
        // b c.
        std::rotate(m_begin + idx, m_end - 1, m_end);
        return m_begin + idx;
    }

    // The copies are built in a separate vector first, so value may refer to an element of this
    // one.
    iterator insert(const_iterator pos, size_t count, const T& value) {
        InlineVector tmp;
        tmp.assign(count, value);
        return insert(pos, std::make_move_iterator(tmp.begin()),
                      std::make_move_iterator(tmp.end()));
    }

    template <typename It, typename = typename std::iterator_traits<It>::iterator_category>
    iterator insert(const_iterator pos, It first, It last) {
        size_t idx = index_of(pos);
        if (may_alias_self(first, last)) {
            // the source would move under us while we grow or shift
            InlineVector tmp(first, last);
            // Move iterators are not raw pointers, so may_alias_self answers false for them and
            // this nested call goes straight to the insertion.
            return insert(m_begin + idx, std::make_move_iterator(tmp.begin()),
                          std::make_move_iterator(tmp.end()));
        }
        size_t old_size = size();
        using Category = typename std::iterator_traits<It>::iterator_category;
        // Only forward iterators can be walked twice. For single-pass input, measuring the
        // distance would consume the elements, so the storage grows as they arrive.
        if constexpr (std::is_base_of<std::forward_iterator_tag, Category>::value)
            reserve(old_size + static_cast<size_t>(std::distance(first, last)));
        for (; first != last; ++first) emplace_back(*first);
        // Swaps the old tail with the appended block: x y inserted at 1 into a b c gives a b c x
        // y, then a x y b c. For an insert at the end, idx equals old_size and nothing moves.
        std::rotate(m_begin + idx, m_begin + old_size, m_end);
        return m_begin + idx;
    }

    iterator insert(const_iterator pos, std::initializer_list<T> init) {
        return insert(pos, init.begin(), init.end());
    }

    iterator erase(const_iterator pos) { return erase(pos, pos + 1); }

    iterator erase(const_iterator first, const_iterator last) {
        // Going through the index turns the const iterator into a mutable pointer without a cast.
        T* f = m_begin + index_of(first);
        T* l = m_begin + index_of(last);
        // Closes the gap by move assignment, then destroys the leftover slots: erasing [1, 3) from
        // a b c d e moves d and e down to give a d e and destroys the last two slots.
        T* new_end = std::move(l, m_end, f);
        destroy_range(new_end, m_end);
        m_end = new_end;
        return f;
    }

    void resize(size_t n) {
        if (n <= size()) return shrink_to(n);
        reserve(n);
        // T() value-initializes, so new scalar elements are zero. m_end advances with each element
        // and so covers just the constructed ones.
        for (; m_end != m_begin + n; ++m_end) ::new (static_cast<void*>(m_end)) T();
    }

    void resize(size_t n, const T& value) {
        if (n <= size()) return shrink_to(n);
        // Copied first because value may refer to an element that reserve is about to relocate.
        T tmp(value);
        reserve(n);
        for (; m_end != m_begin + n; ++m_end) ::new (static_cast<void*>(m_end)) T(tmp);
    }

    void assign(size_t n, const T& value) {
        // The copy must precede clear, which would destroy value if it is an element of this
        // vector.
        T tmp(value);
        clear();
        reserve(n);
        for (; m_end != m_begin + n; ++m_end) ::new (static_cast<void*>(m_end)) T(tmp);
    }

    template <typename It, typename = typename std::iterator_traits<It>::iterator_category>
    void assign(It first, It last) {
        if (may_alias_self(first, last)) {
            InlineVector tmp(first, last);
            *this = std::move(tmp);
            return;
        }
        clear();
        append(first, last);
    }
    void assign(std::initializer_list<T> init) { copy_from(init.begin(), init.size()); }

    bool operator==(const InlineVector& rhs) const {
        return size() == rhs.size() && std::equal(begin(), end(), rhs.begin());
    }
    bool operator!=(const InlineVector& rhs) const { return !(*this == rhs); }

private:
    // Only the address: elements are constructed there explicitly.
    T* inline_begin() { return reinterpret_cast<T*>(m_inline); }
    const T* inline_begin() const { return reinterpret_cast<const T*>(m_inline); }

    void check_index(size_t idx) const {
        if (idx >= size())
            ErrorHandler::on_error(
                    ssprintf("invalid vector at(): idx=%zu size=%zu", idx, size()));
    }

    size_t index_of(const_iterator pos) const { return static_cast<size_t>(pos - m_begin); }

    template <typename It>
    bool may_alias_self(It first, It last) const {
        if constexpr (std::is_pointer<It>::value) {
            // Returns before the dereference below, which an empty range does not allow.
            if (first == last) return false;
            auto p = static_cast<const void*>(std::addressof(*first));
            auto b = static_cast<const void*>(m_begin);
            auto e = static_cast<const void*>(m_capacity_end);
            // Tests whether the range starts inside the storage, spare capacity included.
            // std::less gives a total order even for pointers into unrelated objects, where the
            // built-in < does not. Raw pointers cover this class's own iterators; other iterator
            // types are taken as foreign.
            return !std::less<const void*>()(p, b) && std::less<const void*>()(p, e);
        } else {
            (void)first;
            (void)last;
            return false;
        }
    }

    void shrink_to(size_t n) {
        destroy_range(m_begin + n, m_end);
        m_end = m_begin + n;
    }

    static void destroy_range(T* first, T* last) {
        if constexpr (!std::is_trivially_destructible<T>::value) {
            for (; first != last; ++first) first->~T();
        } else {
            (void)first;
            (void)last;
        }
    }

    // Only redirects the pointers. The caller must already have destroyed the elements and freed
    // the block, or handed them to another vector.
    void reset_to_inline() {
        m_begin = m_end = inline_begin();
        m_capacity_end = m_begin + N;
    }

    void free_heap() {
        if (is_inline()) return;
        if constexpr (kTrivialRule) {
            std::free(m_begin);
        } else {
            // deallocate needs the count given to allocate, which capacity() yields only while the
            // pointers are unchanged.
            std::allocator<T>().deallocate(m_begin, capacity());
        }
    }

    // Copy assignment: reuse the storage when it is large enough, else grow
    // (after dropping the old elements, which need not be moved).
    void copy_from(const T* src, size_t n) {
        if (n > capacity()) {
            clear();
            grow(n);
        }
        // Slots that hold an element are assigned, raw slots are constructed. With 3 elements and
        // n = 5, three are assigned and two constructed; with n = 2, two are assigned and the
        // third is destroyed.
        size_t live = std::min(size(), n);
        std::copy(src, src + live, m_begin);
        if (n <= size()) return shrink_to(n);
        std::uninitialized_copy(src + live, src + n, m_end);
        m_end = m_begin + n;
    }

    // Steal rhs's heap block, or move its inline elements; rhs ends empty.
    void take(InlineVector&& rhs) {
        // Precondition for both paths: this vector is empty and inline, because its pointers are
        // overwritten without freeing and its slots are constructed over.
        if (!rhs.is_inline()) {
            m_begin = rhs.m_begin;
            m_end = rhs.m_end;
            m_capacity_end = rhs.m_capacity_end;
            rhs.reset_to_inline();
            return;
        }
        m_end = std::uninitialized_move(rhs.m_begin, rhs.m_end, m_begin);
        rhs.clear();
    }

    void grow(size_t min_count) {
        if (min_count > max_size()) ErrorHandler::on_error("InlineVector capacity overflow");
        if constexpr (kTrivialRule) {
            grow_trivial(min_count);
        } else {
            grow_other(min_count);
        }
    }

    void grow_trivial(size_t min_count) {
        static_assert(alignof(T) <= alignof(std::max_align_t),
                      "malloc'd storage must suit the element alignment");
        size_t old_bytes = capacity() * sizeof(T);
        // In elements this is at least 2 * capacity + 1: four 4-byte elements (16 bytes) growing
        // by one get max(20, 36) = 36 bytes, room for 9.
        size_t new_bytes = std::max(min_count * sizeof(T), 2 * old_bytes + sizeof(T));
        size_t count = size();
        void* block;
        if (is_inline()) {
            block = std::malloc(new_bytes);
            if (block) std::memcpy(block, m_begin, count * sizeof(T));
        } else {
            block = std::realloc(m_begin, new_bytes);
        }
        // Thrown before any pointer changes; a failed realloc leaves the old block in place, so
        // the vector keeps its contents.
        if (!block) throw std::bad_alloc();
        m_begin = static_cast<T*>(block);
        m_end = m_begin + count;
        m_capacity_end = m_begin + new_bytes / sizeof(T);
    }

    void grow_other(size_t min_count) {
        // From a capacity of 4, one more element gives max(12, 5) = 12; a reserve of 40 gives
        // exactly 40.
        size_t new_cap = std::max(2 * capacity() + 4, min_count);
        T* block = std::allocator<T>().allocate(new_cap);
        T* new_end = block;
        for (T* p = m_begin; p != m_end; ++p, ++new_end)
            ::new (static_cast<void*>(new_end)) T(std::move(*p));
        // Moved-from elements still need their destructors, and free_heap must see the old
        // pointers, so both run before the members are replaced.
        destroy_range(m_begin, m_end);
        free_heap();
        m_begin = block;
        m_end = new_end;
        m_capacity_end = block + new_cap;
    }

    // Initializers run in declaration order, so m_begin must stay ahead of the two pointers
    // derived from it. As they may point into this very object, a vector must not be relocated
    // bytewise.
    T* m_begin = inline_begin();
    T* m_end = m_begin;
    T* m_capacity_end = m_begin + N;
    alignas(T) unsigned char m_inline[N * sizeof(T)];
};

}  // namespace dnn
