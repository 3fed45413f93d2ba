#pragma once
// Parameter records of the matrix operators. Stored verbatim in model files
// after their TAG, so field order, widths and values are fixed.
#include <cstddef>
#include <cstdint>

namespace dnn {
namespace param {

// Also the record of BatchedMatrixMul, which reads only the transpose flags.
struct MatrixMul {
    static constexpr uint32_t TAG = 0xa6d9017cu;
    enum class ComputeMode : uint32_t { DEFAULT = 0, FLOAT32 = 1 };
    enum class Format : uint32_t { DEFAULT = 0, MK4 = 1, MK8 = 2, MK4_DOT = 3 };

    bool transposeA = false;
    bool transposeB = false;
    uint8_t reserved[2] = {0, 0};
    ComputeMode compute_mode = ComputeMode::DEFAULT;
    Format format = Format::DEFAULT;
};
static_assert(sizeof(bool) == 1, "records store bool as one byte");
static_assert(sizeof(MatrixMul) == 12, "MatrixMul record size");
static_assert(offsetof(MatrixMul, transposeA) == 0 && offsetof(MatrixMul, transposeB) == 1 &&
                      offsetof(MatrixMul, compute_mode) == 4 && offsetof(MatrixMul, format) == 8,
              "MatrixMul record layout");

// The empty record (one byte that is not interpreted), shared with the other
// parameterless operators.
struct MatrixInverse {
    static constexpr uint32_t TAG = 0xc6c094bcu;
    uint8_t dummy = 0;
};
static_assert(sizeof(MatrixInverse) == 1, "empty record size");

struct SVD {
    static constexpr uint32_t TAG = 0xb441905fu;
    // u and vt are square
    bool square_factors = false;
    // u and vt are computed
    bool with_factors = false;
};
static_assert(sizeof(SVD) == 2 && offsetof(SVD, with_factors) == 1, "SVD record layout");

}  // namespace param
}  // namespace dnn
