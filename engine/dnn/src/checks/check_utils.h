#pragma once
// Helpers shared by the operator checks of this folder.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "dnn/errors.h"
#include "dnn/tensor.h"

namespace dnn {
namespace checks {

constexpr size_t operator"" _z(unsigned long long v) {
    return static_cast<size_t>(v);
}

// "(name).is_contiguous()" with "%s is %s." naming the layout.
#define dnn_assert_contiguous(layout) \
    dnn_assert((layout).is_contiguous(), "%s is %s.", #layout, (layout).to_string().c_str())

// "lhs == rhs" with "%s is %zu, %s is %zu.".
inline void assert_eq_size(size_t lhs, size_t rhs, const char* lhs_name, const char* rhs_name) {
    dnn_assert(lhs == rhs, "%s is %zu, %s is %zu.", lhs_name, lhs, rhs_name, rhs);
}

// Items "name=value" joined by ", ".
std::string join_items(std::initializer_list<std::pair<const char*, std::string>> items);

// Output extent of a window sliding over in with padding pad; flt is the
// (dilated) window. Fails "inp + 2 * pad >= flt" when the window does not
// fit; a zero stride yields 1.
size_t conv_out_extent(size_t inp, size_t flt, size_t stride, size_t pad);

// Input extent stride * (diff - 1) + flt - 2 * pad of a backward rule for a
// diff extent diff; fails "i > pad * 2" with "%s" and detail unless
// stride * (diff - 1) + flt exceeds 2 * pad. An empty diff is taken as
// signed (flt - stride), not wrapped into a huge extent.
size_t conv_backward_extent(size_t diff, size_t flt, size_t stride, size_t pad,
                            const std::string& detail);

// A filter extent as the 32-bit count of a filter description; fails
// "filter extent fits 32 bits" rather than narrow it into a small one.
uint32_t filter_extent_u32(const TensorLayout& filter, size_t axis);

// (window - 1) * dilation + 1 of a 32-bit filter description; fails
// "dilated window fits 32 bits" rather than wrap.
uint32_t dilated_window_u32(uint32_t window, uint32_t dilation, size_t axis);

}  // namespace checks
}  // namespace dnn
