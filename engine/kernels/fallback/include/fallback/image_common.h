#pragma once
// Small helpers shared by the portable image operators.
#include <cstddef>
#include <cstdint>

#include "dnn/basic_types.h"
#include "dnn/dtype.h"
#include "dnn/errors.h"
#include "dnn/handle.h"
#include "dnn/tensor.h"

namespace dnn {
namespace fallback {

// A path whose computation this build does not carry.
[[noreturn]] inline void raise_not_built(const char* what) {
    dnn_throw(ssprintf("%s is not supported in this build", what));
}

// The element pointer of t when its dtype is one of the two (the plain type
// and its quantized twin), else the dtype access error naming `name`.
template <typename T>
T* typed_ptr(const TensorRef& t, DTypeEnum a, DTypeEnum b, const char* name) {
    DType d = t.layout.dtype;
    if (!d.valid() || (d.enumv() != a && d.enumv() != b)) DType::raise_access_error(d, name);
    return static_cast<T*>(t.raw_ptr);
}

// Raises unless every byte offset of the layout fits a signed 64-bit value
// (span() itself refuses wrapping element offsets).
inline void check_byte_span(const TensorLayout& layout) {
    if (layout.span().high_byte > static_cast<size_t>(PTRDIFF_MAX))
        ErrorHandler::on_tensor_size_error(
                ssprintf("span of %s overflows", layout.to_string().c_str()));
}

inline CpuDispatcher* dispatcher_of(Handle* handle) {
    return static_cast<CpuHandle*>(handle)->dispatcher();
}

}  // namespace fallback
}  // namespace dnn
