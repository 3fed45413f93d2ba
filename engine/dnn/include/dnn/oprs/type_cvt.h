#pragma once
// Type conversion: every element of src converted to dst's dtype, same shape.
#include "dnn/basic_types.h"
#include "dnn/operator.h"
#include "dnn/tensor.h"

namespace dnn {

class TypeCvt : public OperatorBase {
public:
    static constexpr OprKind kKind = OprKind::TypeCvt;

    // dst contiguous, equal shapes, both dtypes of a convertible category.
    static void check_exec(const TensorLayout& src, const TensorLayout& dst);

    // The data must stay alive until the handle's dispatcher has run the work.
    virtual void exec(const TensorRef& src, const TensorRef& dst) = 0;

protected:
    explicit TypeCvt(Handle* handle) : OperatorBase(handle) {}
};

}  // namespace dnn
