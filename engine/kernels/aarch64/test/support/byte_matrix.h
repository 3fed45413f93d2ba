#pragma once
// A row-major matrix of 8-bit codes (int8_t or uint8_t) with a row stride
// wider than its columns, filled with seeded random codes of the whole
// range of its type.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace aarch64_test {

template <class T>
struct ByteMatrix {
    size_t rows, cols, ld;
    std::vector<T> v;
    ByteMatrix(size_t r, size_t c, uint32_t seed) : rows(r), cols(c), ld(c + 5), v(r * (c + 5)) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> d(std::numeric_limits<T>::min(),
                                             std::numeric_limits<T>::max());
        for (T& x : v) x = T(d(rng));
    }
    T at(size_t r, size_t c) const { return v[r * ld + c]; }
    T& at(size_t r, size_t c) { return v[r * ld + c]; }
};

}  // namespace aarch64_test
