#pragma once
// Arithmetic and dtype tests shared by the matrix-multiply based algorithms.
#include <cstddef>
#include <cstring>
#include <string>

#include "dnn/errors.h"
#include "kernels/fallback/conv_bias.h"

namespace dnn {
namespace fallback {
namespace conv_detail {

inline bool is(DType dt, DTypeEnum e) { return dt.valid() && dt.enumv() == e; }
inline bool same(DType a, DType b) { return a.valid() && b.valid() && a.enumv() == b.enumv(); }

inline size_t div_ceil(size_t v, size_t d) {
    dnn_assert_expr("divisor > 0", d > 0, "Impossible: internal error.");
    return (v + d - 1) / d;
}
inline size_t round_up(size_t v, size_t a) { return div_ceil(v, a) * a; }

// src Quantized8Asymm or QuantizedS8 and dst of the same dtype.
inline bool dst_8bit(const ConvBiasSizeParam& p) {
    return (is(p.src_type, DTypeEnum::Quantized8Asymm) || is(p.src_type, DTypeEnum::QuantizedS8)) &&
           same(p.dst_type, p.src_type);
}

// An input extent with padding on both sides, in 64 bits: a 32-bit extent
// plus its padding may not fit 32 bits.
inline size_t padded_extent(uint32_t extent, uint32_t pad) {
    return size_t(extent) + 2 * size_t(pad);
}

inline std::string block_param(size_t block) {
    std::string s(8, '\0');
    for (size_t i = 0; i < 8; ++i) s[i] = static_cast<char>((uint64_t(block) >> (8 * i)) & 0xff);
    return s;
}

inline bool has_preprocessed(const ConvBiasSizeParam& p) {
    return p.preprocessed_filter && !p.preprocessed_filter->tensors.empty();
}

inline uint64_t enum_key(DType dt) {
    return dt.valid() ? static_cast<uint64_t>(dt.enumv()) + 1 : 0;
}

[[noreturn]] inline void not_built(const char* algo, const char* what) {
    dnn_throw(ssprintf("%s: %s is not built in this system", algo, what));
}

}  // namespace conv_detail
}  // namespace fallback
}  // namespace dnn
