/*
 * Helpers for operator checks: they format parameters for messages and compute convolution
 * extents, raising an error when the inputs do not fit.
 */
#include "check_utils.h"

#include <limits>

namespace dnn {
namespace checks {

std::string join_items(std::initializer_list<std::pair<const char*, std::string>> items) {
    std::string ret;
    for (auto&& item : items) {
        if (!ret.empty()) ret += ", ";
        ret += item.first;
        ret += "=";
        ret += item.second;
    }
    return ret;
}

size_t conv_out_extent(size_t inp, size_t flt, size_t stride, size_t pad) {
    // Keeps the unsigned subtraction below from wrapping.
    dnn_assert(inp + 2 * pad >= flt, "input=%zu padding=%zu filter=%zu", inp, pad, flt);
    if (!stride) return 1;
    // Input 7, filter 3, stride 2 and padding 1 give (7 + 2 - 3) / 2 + 1 = 4.
    return (inp + 2 * pad - flt) / stride + 1;
}

// Inverts conv_out_extent: diff 4, filter 3, stride 2 and padding 1 give 2 * 3 + 3 - 2 = 7. The
// result must be positive, so padding that uses up the whole extent is an error.
size_t conv_backward_extent(size_t diff, size_t flt, size_t stride, size_t pad,
                            const std::string& detail) {
    bool ok = false;
    size_t i = 0;
    if (diff) {
        i = stride * (diff - 1) + flt;
        ok = i > pad * 2;
    } else if (flt > stride) {
        i = flt - stride;
        ok = i > pad * 2;
    }
    dnn_assert_expr("i > pad * 2", ok, "%s", detail.c_str());
    return i - pad * 2;
}

uint32_t filter_extent_u32(const TensorLayout& filter, size_t axis) {
    size_t v = filter[axis];
    dnn_assert_expr("filter extent fits 32 bits", v <= std::numeric_limits<uint32_t>::max(),
                    "filter extent too large: %zu x %zu on axis %zu of %s", v, size_t(1), axis,
                    filter.to_string().c_str());
    return static_cast<uint32_t>(v);
}

// Returns the span of a dilated filter: window 3 with dilation 2 covers 5. The check uses 64 bits
// because the 32-bit product could wrap and slip through.
uint32_t dilated_window_u32(uint32_t window, uint32_t dilation, size_t axis) {
    dnn_assert_expr("dilated window fits 32 bits",
                    !window || uint64_t(window - 1) * dilation + 1 <=
                                       std::numeric_limits<uint32_t>::max(),
                    "dilated window too large on spatial dim %zu: window=%u dilation=%u", axis,
                    window, dilation);
    return (window - 1) * dilation + 1;
}

}  // namespace checks
}  // namespace dnn
