#pragma once
// Elementwise fake quantization (input, scale, zero point -> output). Only
// its layout rule lives in the library core; no kernel is built for it.
#include "dnn/operator.h"
#include "dnn/param/elemwise.h"
#include "dnn/tensor.h"

namespace dnn {

class FakeQuant : public OperatorBase {
public:
    using Param = param::FakeQuant;

    Param& param() { return m_param; }
    const Param& param() const { return m_param; }

    // The output has the input's shape and dtype, the default format and
    // contiguous strides; scale and zero point do not shape it.
    static void deduce_layout(const TensorLayout& input, const TensorLayout& scale,
                              const TensorLayout& zero_point, TensorLayout& output);
    static TensorLayout deduce_layout(const TensorLayout& input);

protected:
    explicit FakeQuant(Handle* handle) : OperatorBase(handle) {}

private:
    Param m_param;
};

}  // namespace dnn
