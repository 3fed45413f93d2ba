// Value types that cross an interface: strings, vectors, fixed arrays and
// the Return<> of every interface method.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace android {
namespace hardware {

// Wraps standard containers in the types that interface methods exchange, and pairs a method's
// result with the outcome of its transport. The string, vector and array classes own their
// elements, so copying one copies its contents. A method returns Return<T>, built implicitly from
// either a value or a Status. The caller tests isOk() and then reads the value by conversion, or
// uses withDefault to choose what a failure yields.
class hidl_string {
public:
    hidl_string() = default;
    hidl_string(const char* s) : m_text(s ? s : "") {}
    hidl_string(const char* s, size_t length) : m_text(s ? std::string(s, length) : std::string()) {}
    hidl_string(std::string s) : m_text(std::move(s)) {}

    const char* c_str() const { return m_text.c_str(); }
    size_t size() const { return m_text.size(); }
    bool empty() const { return m_text.empty(); }
    operator std::string() const { return m_text; }
    const std::string& str() const { return m_text; }

    friend bool operator==(const hidl_string& a, const hidl_string& b) { return a.m_text == b.m_text; }
    friend bool operator!=(const hidl_string& a, const hidl_string& b) { return a.m_text != b.m_text; }
    // A null b equals nothing, not even an empty string, and the check keeps std::string from
    // reading through it. The matching != is therefore true for null.
    friend bool operator==(const hidl_string& a, const char* b) { return b && a.m_text == b; }
    friend bool operator!=(const hidl_string& a, const char* b) { return !(a == b); }

private:
    std::string m_text;
};

template <typename T>
class hidl_vec {
public:
    hidl_vec() = default;
    // Makes count value-initialised elements, so hidl_vec<int>(3) holds three zeros, while
    // hidl_vec<int>{3} picks the list constructor and holds a single 3.
    explicit hidl_vec(size_t count) : m_items(count) {}
    hidl_vec(std::initializer_list<T> items) : m_items(items) {}
    hidl_vec(std::vector<T> items) : m_items(std::move(items)) {}
    template <typename It>
    hidl_vec(It first, It last) : m_items(first, last) {}

    size_t size() const { return m_items.size(); }
    // Growing appends value-initialised elements and shrinking drops the tail: {1, 2} resized to 4
    // becomes {1, 2, 0, 0}. Pointers and iterators taken earlier may be invalid afterwards.
    void resize(size_t count) { m_items.resize(count); }
    T* data() { return m_items.data(); }
    const T* data() const { return m_items.data(); }
    // The index is not checked; i must be below size().
    T& operator[](size_t i) { return m_items[i]; }
    const T& operator[](size_t i) const { return m_items[i]; }
    typename std::vector<T>::iterator begin() { return m_items.begin(); }
    typename std::vector<T>::iterator end() { return m_items.end(); }
    typename std::vector<T>::const_iterator begin() const { return m_items.begin(); }
    typename std::vector<T>::const_iterator end() const { return m_items.end(); }
    operator std::vector<T>() const { return m_items; }

    friend bool operator==(const hidl_vec& a, const hidl_vec& b) { return a.m_items == b.m_items; }
    friend bool operator!=(const hidl_vec& a, const hidl_vec& b) { return a.m_items != b.m_items; }

private:
    std::vector<T> m_items;
};

template <typename T, size_t N>
class hidl_array {
public:
    // The braces value-initialise the elements, so an array of numbers starts at zero instead of
    // indeterminate.
    hidl_array() : m_items{} {}
    // Copies exactly N elements from `source`.
    explicit hidl_array(const T* source) { std::copy(source, source + N, m_items.begin()); }

    static constexpr size_t size() { return N; }
    T* data() { return m_items.data(); }
    const T* data() const { return m_items.data(); }
    T& operator[](size_t i) { return m_items[i]; }
    const T& operator[](size_t i) const { return m_items[i]; }

    friend bool operator==(const hidl_array& a, const hidl_array& b) { return a.m_items == b.m_items; }
    friend bool operator!=(const hidl_array& a, const hidl_array& b) { return a.m_items != b.m_items; }

private:
    std::array<T, N> m_items;
};

// Outcome of the transport, separate from the method's own result.
class Status {
public:
    static Status ok() { return Status(); }
    static Status fromTransportError(std::string description) {
        Status s;
        // Being ok is tracked by the flag and not by the text, so an empty description still
        // counts as a failure.
        s.m_ok = false;
        s.m_description = std::move(description);
        return s;
    }
    bool isOk() const { return m_ok; }
    const std::string& description() const { return m_description; }

private:
    bool m_ok = true;
    std::string m_description;
};

template <typename T>
class Return {
public:
    Return(T value) : m_value(std::move(value)) {}
    // Needs a default-constructible T, since a value is stored even on failure. Passing an ok
    // Status gives a successful result holding T().
    Return(const Status& status) : m_value(), m_status(status) {}

    bool isOk() const { return m_status.isOk(); }
    const std::string& description() const { return m_status.description(); }
    // A failed transport reads as a value-initialised T; check isOk() first.
    operator T() const { return isOk() ? m_value : T(); }
    // Tells failure apart from a real zero: a Return<int32_t> holding 7 gives 7 here, and a failed
    // one gives the fallback, say -1, where the plain conversion would give 0.
    T withDefault(T fallback) const { return isOk() ? m_value : fallback; }

private:
    T m_value;
    Status m_status;
};

// Carries the transport outcome alone, as void has no value to store or convert to; default
// construction means success.
template <>
class Return<void> {
public:
    Return() = default;
    Return(const Status& status) : m_status(status) {}

    bool isOk() const { return m_status.isOk(); }
    const std::string& description() const { return m_status.description(); }

private:
    Status m_status;
};

// Lets a void method end with `return Void();` to report success.
inline Return<void> Void() { return Return<void>(); }

}  // namespace hardware
}  // namespace android
