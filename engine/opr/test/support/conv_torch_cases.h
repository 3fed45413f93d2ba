#pragma once
// The convolution cases torch computed (core/gen_conv_table.py) and the
// inputs it was fed, shared by the convolution graph tests.
#include <cstddef>
#include <vector>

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

}  // namespace test
}  // namespace engine
