#pragma once
// Plain records that operators take at exec: a tensor (pointer + layout), a
// workspace (pointer + size) and a preprocessed convolution filter.
#include <cstddef>
#include <vector>

#include "dnn/tensor.h"

namespace dnn {

class Algorithm;

// Memory and layout of one tensor. Not owning.
struct TensorRef {
    void* raw_ptr = nullptr;
    TensorLayout layout;

    TensorRef() = default;
    TensorRef(void* raw_ptr, const TensorLayout& layout) : raw_ptr(raw_ptr), layout(layout) {}

    // The data as ctype; fails ("attempt to access dtype %s as %s") when the
    // layout's dtype is not the one of ctype (CTypeToDType). Quantized data
    // is read through raw_ptr.
    template <typename ctype>
    ctype* ptr() const {
        using D = typename CTypeToDType<ctype>::dtype;
        if (!layout.dtype.valid() || layout.dtype.enumv() != D::kEnum)
            DType::raise_access_error(layout.dtype, D::kName);
        return static_cast<ctype*>(raw_ptr);
    }
};

// Scratch memory handed to an exec. Not owning.
struct Workspace {
    void* raw_ptr = nullptr;
    size_t size = 0;

    Workspace() = default;
    Workspace(void* raw_ptr, size_t size) : raw_ptr(raw_ptr), size(size) {}

    template <typename T = unsigned char>
    T* ptr(size_t offset_in_bytes = 0) const {
        return reinterpret_cast<T*>(static_cast<unsigned char*>(raw_ptr) + offset_in_bytes);
    }
};

// Weights preprocessed once for an algorithm: the algorithm that made them
// and its tensors (at most four in this system).
struct PreprocessedFilter {
    static constexpr size_t kMaxTensors = 4;

    const Algorithm* algorithm = nullptr;
    std::vector<TensorRef> tensors;
};

}  // namespace dnn
