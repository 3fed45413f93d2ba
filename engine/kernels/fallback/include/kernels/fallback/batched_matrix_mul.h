#pragma once
// The portable batched matrix multiply: one algorithm, "DEFAULT", that runs
// the batches one after another through an ordinary matrix multiply.
#include <memory>

#include "dnn/oprs/matrix_mul.h"

namespace dnn {
namespace fallback {

class BatchedMatrixMulImpl final : public BatchedMatrixMulWithAlgos {
public:
    class AlgoDefault;

    // Makes the inner matrix-multiply operator on the same handle, so the
    // handle types that build no MatrixMul fail here.
    explicit BatchedMatrixMulImpl(Handle* handle);
    ~BatchedMatrixMulImpl() override;

    bool is_thread_safe() const override { return true; }
    const BatchedMatrixMulAlgoPack& algo_pack() const override;

private:
    // Kept for its construction check; the operations make their own.
    std::unique_ptr<MatrixMul> m_inner;
};

}  // namespace fallback
}  // namespace dnn
