#pragma once
// Overflow-checked byte-size arithmetic for workspace layouts: a size that
// would wrap raises the operator error instead.
#include <cstddef>
#include <limits>

#include "dnn/errors.h"

namespace dnn {
namespace fallback {
namespace size_math {

inline size_t mul(size_t a, size_t b) {
    dnn_assert_expr("!overflow", b == 0 || a <= std::numeric_limits<size_t>::max() / b,
                    "multiply overflow: %zu %zu", a, b);
    return a * b;
}

inline size_t add(size_t a, size_t b) {
    dnn_assert_expr("!overflow", a <= std::numeric_limits<size_t>::max() - b,
                    "add overflow: %zu %zu", a, b);
    return a + b;
}

inline size_t round_up(size_t v, size_t a) {
    size_t rem = v % a;
    dnn_assert_expr("!overflow", rem == 0 || v <= std::numeric_limits<size_t>::max() - (a - rem),
                    "size %zu rounded up to %zu overflows", v, a);
    return rem ? v + (a - rem) : v;
}

}  // namespace size_math
}  // namespace fallback
}  // namespace dnn
