#pragma once
// The aligned operator new of a test binary (include this in one file of
// it): an image-sized aligned allocation, as a frame's copy makes, fails
// while g_refuse_big is set, and moves g_copy_clock on by kCopyTime while
// that is set.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "support/fake_pace_clock.h"

namespace track_test {
inline std::atomic<bool> g_refuse_big{false};
inline std::atomic<sdk_test::FakePaceClock*> g_copy_clock{nullptr};
constexpr std::chrono::milliseconds kCopyTime(500);
}  // namespace track_test

void* operator new(std::size_t n, std::align_val_t a) {
    if (n >= (size_t(1) << 20)) {
        if (track_test::g_refuse_big.load()) throw std::bad_alloc();
        if (sdk_test::FakePaceClock* c = track_test::g_copy_clock.load()) c->advance(track_test::kCopyTime);
    }
    const size_t al = size_t(a);
    void* p = std::aligned_alloc(al, (std::max<size_t>(n, 1) + al - 1) / al * al);
    if (!p) throw std::bad_alloc();
    return p;
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
