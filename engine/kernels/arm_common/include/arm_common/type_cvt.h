#pragma once
// The type conversion of the CPU handle. Its own pairs (the quantizing and
// requantizing ones) have no NEON kernel in this build and go, like every
// other pair, to the portable conversion.
#include "fallback/type_cvt.h"

namespace dnn {
namespace arm_common {

class TypeCvtImpl : public fallback::TypeCvtImpl {
public:
    explicit TypeCvtImpl(Handle* handle) : fallback::TypeCvtImpl(handle) {}
    void exec(const TensorRef& src, const TensorRef& dst) override;
};

// Replaces the portable creator in the TypeCvt slot.
void register_type_cvt_creator();

}  // namespace arm_common
}  // namespace dnn
