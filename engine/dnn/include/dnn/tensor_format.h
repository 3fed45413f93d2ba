#pragma once
// Tensor format implementations. A TensorFormat (dnn/tensor.h) points at one
// of these; they are immutable, process-wide and shared by every layout that
// uses them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dnn/errors.h"
#include "dnn/tensor.h"

namespace dnn {

class TensorFormatBase {
public:
    using Type = TensorFormat::Type;

    virtual size_t init_strides(TensorLayout& layout) const = 0;
    virtual bool is_contiguous_for_format(const TensorLayout& layout) const = 0;
    virtual TensorLayout collapse_contiguous(const TensorLayout& layout) const = 0;
    virtual TensorLayout::Span layout_span(const TensorLayout& layout) const = 0;
    virtual std::string to_string() const = 0;
    // Appends the implementation's own bytes (after the type word).
    virtual void append_serialized(std::string& bytes) const = 0;
    virtual ~TensorFormatBase() = default;

    Type type() const { return m_type; }

protected:
    explicit TensorFormatBase(Type type) : m_type(type) {}

private:
    Type m_type;
};

// Dense row-major strides; one process-wide instance.
class DefaultTensorFormat final : public TensorFormatBase {
public:
    static constexpr Type TYPE = Type::DEFAULT;

    DefaultTensorFormat() : TensorFormatBase(TYPE) {}

    static TensorFormat make();

    size_t init_strides(TensorLayout& layout) const override;
    bool is_contiguous_for_format(const TensorLayout& layout) const override;
    TensorLayout collapse_contiguous(const TensorLayout& layout) const override;
    TensorLayout::Span layout_span(const TensorLayout& layout) const override;
    std::string to_string() const override;
    void append_serialized(std::string& bytes) const override;
};

// Tensors an OpenCL device reads as 2-D images of 4-channel pixels: axes
// align_axis .. ndim-1 form one image row, whose pitch (the stride of axis
// align_axis-1) is padded to the alignment; the axes above enumerate rows.
class Image2DPack4TensorFormat final : public TensorFormatBase {
public:
    static constexpr Type TYPE = Type::IMAGE2D_PACK4;
    // The innermost size must be a multiple of it.
    static constexpr size_t PIXEL_SIZE = 4;

    // Cached per (align_axis, align_size_in_elements, vendor_type): equal
    // values give the same object. align_size_in_elements must be a power of
    // two; vendor type 1 selects the per-pixel alignment rule.
    static const Image2DPack4TensorFormat* make_raw(size_t align_axis,
                                                    size_t align_size_in_elements,
                                                    uint32_t vendor_type);
    static TensorFormat make(size_t align_axis, size_t align_size_in_elements,
                             uint32_t vendor_type);

    size_t align_axis() const { return m_align_axis; }
    size_t align_size_in_elements_log2() const { return m_align_size_in_elements_log2; }
    size_t align_size_in_elements() const {
        return size_t(1) << m_align_size_in_elements_log2;
    }
    uint32_t vendor_type() const { return m_vendor_type; }

    // Fails unless layout is a valid image2d layout of this format.
    void assert_valid(const TensorLayout& layout) const;
    // Row pitch in bytes.
    size_t image_row_pitch(const TensorLayout& layout) const;

    size_t init_strides(TensorLayout& layout) const override;
    bool is_contiguous_for_format(const TensorLayout& layout) const override;
    TensorLayout collapse_contiguous(const TensorLayout& layout) const override;
    TensorLayout::Span layout_span(const TensorLayout& layout) const override;
    std::string to_string() const override;
    void append_serialized(std::string& bytes) const override;

    // The format with the same alignment and vendor type and another align
    // axis.
    virtual TensorFormat change_axis(size_t axis) const;

    // Only make_raw can name the key, so every instance comes from the cache.
    class CtorKey {
        CtorKey() {}  // user-provided, so that CtorKey{} is no aggregate
        friend class Image2DPack4TensorFormat;
    };
    Image2DPack4TensorFormat(CtorKey, size_t align_axis, size_t align_size_in_elements,
                             uint32_t vendor_type);

    // Serialized after the type word.
    struct SerializePack {
        uint8_t align_axis;
    };

private:
    // Row-pitch alignment in elements for a dtype of 2^size_log bytes.
    size_t pitch_alignment_in_elems(size_t size_log) const;
    // The dtype's size_log; refuses low-bit and invalid dtypes.
    static size_t dtype_size_log(DType dtype);

    size_t m_align_axis;
    size_t m_align_size_in_elements_log2;
    uint32_t m_vendor_type;
};

namespace detail {
[[noreturn]] void raise_tensor_format_convert_error(const TensorFormat& format,
                                                    uint32_t target_type);
}  // namespace detail

template <class Impl>
const Impl& TensorFormat::as_impl() const {
    if (type() != Impl::TYPE)
        detail::raise_tensor_format_convert_error(*this, static_cast<uint32_t>(Impl::TYPE));
    return static_cast<const Impl&>(*m_impl);
}

}  // namespace dnn
