#pragma once
// Checks and pointer steps shared by the packing matrix-multiply algorithms.
#include <cstddef>
#include <cstdint>
#include <limits>

#include "dnn/errors.h"

namespace dnn {
namespace aarch64 {
namespace gemm_common {

// The packers take their ranges as 32-bit signed integers.
inline int as_int(size_t v) {
    dnn_assert_expr("v <= INT_MAX", v <= size_t(std::numeric_limits<int>::max()),
                    "packing range %zu beyond 32 bits", v);
    return int(v);
}

// The depth kmax - k0 of a packed block; kmax below k0 is the caller's
// fault.
inline int checked_depth(int k0, int kmax) {
    dnn_assert_expr("dividend >= 0", kmax >= k0, "Impossible: internal error.");
    return kmax - k0;
}

// Element `col` of line `line` of a source with line stride ldin.
template <typename T>
const T* line_at(const T* in, int ldin, int line, int col) {
    return in + static_cast<ptrdiff_t>(line) * ldin + col;
}

// The packers fetch each source line at its start and 64 bytes further.
inline void prefetch_line(const void* p) {
    __builtin_prefetch(p);
    __builtin_prefetch(static_cast<const char*>(p) + 64);
}

// Packed buffers start on 16 bytes inside the workspace.
template <typename T>
T* align16(void* p) {
    auto u = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<T*>((u + 15) & ~uintptr_t(15));
}

// Operands packed beforehand hold one block in each dimension.
inline void check_one_block(size_t M, size_t N, size_t K, size_t block_m, size_t block_n,
                            size_t block_k) {
    dnn_assert_expr("m_M <= m_strategy.block_m && m_N <= m_strategy.block_n && m_K <= "
                    "m_strategy.block_k",
                    M <= block_m && N <= block_n && K <= block_k,
                    "currently we only support 1-level blocking");
}

}  // namespace gemm_common
}  // namespace aarch64
}  // namespace dnn
