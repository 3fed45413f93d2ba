#pragma once
// The portable type conversion: contiguous tensors into Float32, and into
// Int8 from Float32, Uint8, Int8 and Int32.
#include "dnn/oprs/type_cvt.h"

namespace dnn {
namespace fallback {

class TypeCvtImpl : public TypeCvt {
public:
    explicit TypeCvtImpl(Handle* handle) : TypeCvt(handle) {}

    bool is_thread_safe() const override { return true; }

    void exec(const TensorRef& src, const TensorRef& dst) override;
};

// Registers the portable operator in the type-AARCH64 TypeCvt slot.
void register_type_cvt_creator();

// Float32 to Int8 as the conversion table has it: truncation to a
// saturated 32-bit integer (NaN giving 0), then the low 8 bits.
int8_t float_to_int8_wrap(float x);

}  // namespace fallback
}  // namespace dnn
