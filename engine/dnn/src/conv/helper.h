/*
 * Gives the convolution code null-tolerant dtype comparisons, scale lookup, format tests and the
 * output size formula. The functions are inline and stateless, so the header can be included from
 * several sources.
 */
#pragma once
// Small helpers shared by the convolution rule files.
#include <cstddef>

#include "dnn/dtype.h"
#include "dnn/errors.h"
#include "dnn/param/convolution.h"

namespace dnn {
namespace conv_detail {

// Lets a literal such as 1_z take part in size_t arithmetic without a signed operand.
constexpr size_t operator""_z(unsigned long long n) { return static_cast<size_t>(n); }

using Format = param::ConvFormat;

// enumv() of an invalid dtype would read through null; an invalid dtype
// matches nothing.
inline bool same_enumv(DType a, DType b) {
    // Two invalid dtypes do not match each other either. Only the enum is compared, so quantized
    // types with different scales count as the same.
    return a.valid() && b.valid() && a.enumv() == b.enumv();
}

inline bool is_enumv(DType dt, DTypeEnum e) { return dt.valid() && dt.enumv() == e; }

// The dtype must be valid and one of the quantized types listed; others, Float32 for instance,
// fail the assertion.
inline float scale_of(DType dt) {
    switch (dt.enumv()) {
        case DTypeEnum::Quantized8Asymm:
            return dt.param<dtype::Quantized8Asymm>().scale;
        case DTypeEnum::QuantizedS32:
            return dt.param<dtype::QuantizedS32>().scale;
        case DTypeEnum::QuantizedS8:
            return dt.param<dtype::QuantizedS8>().scale;
        case DTypeEnum::Quantized4Asymm:
            return dt.param<dtype::Quantized4Asymm>().scale;
        case DTypeEnum::QuantizedS4:
            return dt.param<dtype::QuantizedS4>().scale;
        case DTypeEnum::QuantizedS16:
            return dt.param<dtype::QuantizedS16>().scale;
        default:
            break;
    }
    dnn_assert_expr("0", false, "Impossible: internal error.");
    return 0.f;
}

inline bool is_nchwxx(Format f) {
    // NCHW4 and NCHW8 are not included.
    return f == Format::NCHW88 || f == Format::NCHW44 || f == Format::NCHW44_DOT;
}

inline bool is_quantized_8bit_filter(DType dt) {
    // Plain Int8 does not count, as it carries no scale.
    return is_enumv(dt, DTypeEnum::Quantized8Asymm) || is_enumv(dt, DTypeEnum::QuantizedS8);
}

// Output extent of one spatial axis; a zero stride yields 1.
inline size_t out_extent(size_t inp, size_t pad, size_t flt, size_t stride) {
    dnn_assert(inp + 2 * pad >= flt, "input=%zu padding=%zu filter=%zu", inp, pad, flt);
    if (!stride) return 1;
    // Integer division drops a partial last step: input 8, padding 1, filter 3, stride 2 gives 7 /
    // 2 + 1 = 4. The assertion above keeps the unsigned subtraction from wrapping.
    return (inp + 2 * pad - flt) / stride + 1;
}

}  // namespace conv_detail
}  // namespace dnn

// A macro rather than a function, so that the message can show the caller's own expression through
// #x.
#define conv_check_contiguous(x) \
    dnn_assert((x).is_contiguous(), "%s is %s.", #x, (x).to_string().c_str())
