#pragma once
// Shapes and layouts: the plain value types with which operators, kernels and
// graph variables describe a tensor. No heap storage; every loop is bounded by
// MAX_NDIM.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "dnn/dtype.h"
#include "dnn/inline_vector.h"

namespace dnn {

constexpr size_t MAX_NDIM = 7;

class Handle;
class TensorFormatBase;

// Exact product; fails "!overflow" when it does not fit in 64 bits.
size_t mul_overflow_checked(size_t a, size_t b);

// How the elements of a layout lie in memory beyond plain strides. A value
// holding one pointer to a process-wide, immutable implementation (never
// null); equal parameters give the same implementation, so equality is
// pointer equality. The implementations live in dnn/tensor_format.h.
class TensorFormat {
public:
    // Type word, stored in every implementation and in serialized formats.
    enum class Type : uint32_t { DEFAULT = 0, IMAGE2D_PACK4 = 1 };

    // The default format.
    TensorFormat();
    explicit TensorFormat(const TensorFormatBase* impl);

    Type type() const;
    bool is_default() const;
    std::string to_string() const;

    // Type word followed by the implementation's own bytes.
    std::string serialize() const;
    // The handle supplies what is not stored (image2d alignment and vendor).
    static TensorFormat deserialize(const std::string& bin, const Handle* handle);

    const TensorFormatBase* impl() const { return m_impl; }

    // Typed access to the implementation; fails "can not convert tensor
    // format %s to %d" when the type word is not Impl's. Defined in
    // dnn/tensor_format.h.
    template <class Impl>
    const Impl& as_impl() const;

    bool operator==(const TensorFormat& rhs) const { return m_impl == rhs.m_impl; }
    bool operator!=(const TensorFormat& rhs) const { return m_impl != rhs.m_impl; }

private:
    const TensorFormatBase* m_impl;
};

struct TensorShape {
    static constexpr size_t MAX_NDIM = dnn::MAX_NDIM;

    size_t shape[MAX_NDIM] = {};
    size_t ndim = 0;

    TensorShape() = default;
    TensorShape(std::initializer_list<size_t> init_shape);
    template <size_t N>
    TensorShape(const InlineVector<size_t, N>& init_shape) {
        init_from(init_shape.size() ? &init_shape[0] : nullptr, init_shape.size());
    }

    size_t& operator[](size_t axis) { return shape[axis]; }
    size_t operator[](size_t axis) const { return shape[axis]; }

    // 0 for ndim 0; overflow-checked product otherwise.
    size_t total_nr_elems() const;
    bool eq_shape(const TensorShape& rhs) const;
    // Some axis has size 0 (ndim 0 is not empty: the shape is not set).
    bool is_empty() const;
    // The shape {1}.
    bool is_scalar() const;
    // "{2,3,224,224}"
    std::string to_string() const;

private:
    void init_from(const size_t* sizes, size_t n);
};

struct TensorLayout : public TensorShape {
    // Element and byte range a layout reaches, relative to element 0.
    struct Span {
        ptrdiff_t low_elem = 0, low_byte = 0;
        size_t high_elem = 0, high_byte = 0;

        // Bytes a tensor of this layout occupies.
        size_t dist_byte() const { return high_byte - low_byte; }
    };

    // In elements; 0 broadcasts an axis, negative walks it backwards.
    ptrdiff_t stride[MAX_NDIM] = {};
    DType dtype;
    TensorFormat format;

    TensorLayout() = default;
    explicit TensorLayout(DType dtype);
    // Contiguous strides of the default format.
    TensorLayout(const TensorShape& shape, DType dtype);
    // Strides copied unchanged; there must be exactly shape.ndim of them.
    TensorLayout(const TensorShape& shape, std::initializer_list<ptrdiff_t> stride,
                 DType dtype);
    template <size_t N>
    TensorLayout(const TensorShape& shape, const InlineVector<ptrdiff_t, N>& stride,
                 DType dtype)
            : TensorShape(shape), dtype(dtype) {
        init_stride_from(stride.size() ? &stride[0] : nullptr, stride.size());
    }

    // "{2(3),3(1) Float32}"; a non-default format shows as " @ <format>".
    std::string to_string() const;

    // Fails when the dtypes differ; strides of size-1 axes are not compared.
    bool eq_layout(const TensorLayout& rhs) const;

    bool is_physical_contiguous() const;
    // Asks the format; the default format answers is_physical_contiguous().
    bool is_contiguous() const;
    bool is_contiguous_with_broadcast() const;
    bool is_monotonic_with_broadcast() const;
    // No two index tuples address the same element (conservative).
    bool is_non_overlapping_strong() const;

    TensorLayout remove_axis(size_t axis) const;
    void erase_axis(size_t axis);
    // Before position axis; axis == ndim appends.
    void insert_axis(size_t axis, size_t shape, ptrdiff_t stride);

    // A layout of the target shape reading this layout's elements.
    TensorLayout broadcast(const TensorShape& tshape) const;

    // A view of the target shape over the same elements in the same order,
    // when one exists without copying.
    bool try_reshape(TensorLayout& result, const TensorShape& tshp) const;
    TensorLayout reshape(const TensorShape& tshp) const;

    // These ask the format.
    // Fills the strides for this shape; returns the elements they cover.
    size_t init_contiguous_stride();
    // An equivalent layout with fewer axes.
    TensorLayout collapse_contiguous() const;
    Span span() const;

private:
    void init_stride_from(const ptrdiff_t* strides, size_t n);
};

}  // namespace dnn
