// Kept apart from the other rules: it uses the 2-D convolution rule of the
// conv area, so only programs that call it need that library.
#include "dnn/oprs/conv_like.h"

namespace dnn {

void MaskConvolution::deduce_layout(const Param& param, const TensorLayout& src,
                                    const TensorLayout& filter, const TensorLayout& mask,
                                    TensorLayout& dst) {
    ConvolutionBase<param::Convolution>(param).deduce_forward_layout(src, filter, dst);
    check_mask_shape(dst, mask);
}

}  // namespace dnn
