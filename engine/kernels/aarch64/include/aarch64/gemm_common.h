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
