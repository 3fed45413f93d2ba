#include "arm_common/type_cvt.h"

#include <memory>

#include "dnn/handle.h"

namespace dnn {
namespace arm_common {

void TypeCvtImpl::exec(const TensorRef& src, const TensorRef& dst) {
    // The pairs Float32 to Quantized8Asymm / QuantizedS8, the 8-bit
    // requantizations and the QuantizedS32 ones are this level's in
    // principle; without their kernels the portable conversion answers them
    // as it answers every pair it does not carry.
    fallback::TypeCvtImpl::exec(src, dst);
}

void register_type_cvt_creator() {
    register_creator(OprKind::TypeCvt, [](Handle* handle) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<TypeCvtImpl>(handle);
    });
}

}  // namespace arm_common
}  // namespace dnn
