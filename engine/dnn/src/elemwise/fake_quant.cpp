/*
 * Derives the FakeQuant output layout from the input's shape and dtype alone; the two middle
 * layouts play no part.
 */
#include "dnn/oprs/fake_quant.h"

namespace dnn {

TensorLayout FakeQuant::deduce_layout(const TensorLayout& input) {
    // default format, contiguous strides
    return TensorLayout(input, input.dtype);
}

void FakeQuant::deduce_layout(const TensorLayout& input, const TensorLayout&, const TensorLayout&,
                              TensorLayout& output) {
    output = deduce_layout(input);
}

}  // namespace dnn
