#pragma once
// The convolution cases torch computed (core/gen_conv_table.py) and the
// inputs it was fed, shared by the convolution graph tests.
#include <cstddef>
#include <vector>

#include "dnn/param/convolution.h"
#include "dnn/tensor.h"

namespace engine {
namespace test {

struct ConvCase {
    size_t n, ic, h, w, oc, g, kh, kw, ph, pw, sh, sw, dh, dw;
    dnn::TensorShape oshape;
    std::vector<float> out;  // torch, float32
};

inline const ConvCase kTorchCases[] = {
#include "core/conv_table.inc"
};

// The inputs gen_conv_table.py feeds torch.
inline std::vector<float> pattern(size_t n, size_t seed) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(static_cast<int>((i * 37 + seed * 11) % 19) - 9) / 8.f;
    return v;
}

inline dnn::param::Convolution param_of(const ConvCase& c) {
    dnn::param::Convolution p;
    p.pad_h = c.ph;
    p.pad_w = c.pw;
    p.stride_h = c.sh;
    p.stride_w = c.sw;
    p.dilate_h = c.dh;
    p.dilate_w = c.dw;
    if (c.g > 1)
        p.sparse = dnn::param::Convolution::Sparse::GROUP;
    return p;
}

inline dnn::TensorShape src_shape(const ConvCase& c, size_t h_extra = 0) {
    return {c.n, c.ic, c.h + h_extra, c.w};
}
inline dnn::TensorShape filter_shape(const ConvCase& c) {
    if (c.g > 1)
        return {c.g, c.oc / c.g, c.ic / c.g, c.kh, c.kw};
    return {c.oc, c.ic, c.kh, c.kw};
}

}  // namespace test
}  // namespace engine
