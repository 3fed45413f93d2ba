#pragma once
// Replaces the global operator new of the test binary that includes it (one
// file per binary) to record the largest single allocation while tracking.
#include <atomic>
#include <cstdlib>
#include <new>

namespace opencl_test {

inline std::atomic<bool> g_track_allocations{false};
inline std::atomic<size_t> g_largest_allocation{0};

// Largest allocation made by fn.
template <typename F>
size_t largest_allocation_of(F&& fn) {
    g_largest_allocation.store(0);
    g_track_allocations.store(true);
    try {
        fn();
    } catch (...) {
        g_track_allocations.store(false);
        throw;
    }
    g_track_allocations.store(false);
    return g_largest_allocation.load();
}

}  // namespace opencl_test

// Not inlined, so that the compiler does not pair malloc with delete.
__attribute__((noinline)) void* operator new(size_t size) {
    if (opencl_test::g_track_allocations.load(std::memory_order_relaxed)) {
        size_t seen = opencl_test::g_largest_allocation.load(std::memory_order_relaxed);
        while (size > seen && !opencl_test::g_largest_allocation.compare_exchange_weak(seen, size)) {
        }
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](size_t size) { return operator new(size); }
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, size_t) noexcept { std::free(p); }
