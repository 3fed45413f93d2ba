/*
 * Registers the creators through which a handle builds the portable matrix-multiply operator and
 * its batched form.
 */
#include "kernels/fallback/batched_matrix_mul.h"
#include "kernels/fallback/matrix_mul.h"

namespace dnn {
namespace fallback {

void register_matrix_mul_creators() {
    // Each call of the creator returns a new operator, owned by the caller.
    register_creator(OprKind::MatrixMul, [](Handle* handle) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<MatrixMulImpl>(handle);
    });
    register_creator(OprKind::BatchedMatrixMul,
                     [](Handle* handle) -> std::unique_ptr<OperatorBase> {
                         return std::make_unique<BatchedMatrixMulImpl>(handle);
                     });
}

}  // namespace fallback
}  // namespace dnn
