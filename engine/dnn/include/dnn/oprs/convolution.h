#pragma once
// The two-dimensional convolution family: the filter description, the layout
// and dtype rules shared by Convolution, ConvBias and BatchConvBias, and the
// kind classes. The rules are pure functions of a parameter record and the
// layouts; ConvolutionBase<Param> can be used on its own (graph shape
// inference) and is the rule half of every kind class.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dnn/basic_types.h"
#include "dnn/dtype.h"
#include "dnn/operator.h"
#include "dnn/param/convolution.h"
#include "dnn/tensor.h"

namespace dnn {

// Canonical description of a filter, handed to kernels and to the algorithm
// chooser. Only 32-bit fields after the dtype pointer, so the record has no
// padding (size records embedding it are compared byte by byte).
struct ConvFilterMeta {
    DType dtype;
    param::ConvFormat format = param::ConvFormat::NCHW;
    uint32_t flip = 0;  // 1 when the window is applied flipped
    uint32_t group = 1;
    uint32_t icpg = 0;  // input channels per group
    uint32_t ocpg = 0;  // output channels per group
    uint32_t spatial_ndim = 0;
    uint32_t stride[2] = {0, 0};
    uint32_t pad[2] = {0, 0};
    uint32_t window[2] = {0, 0};
    uint32_t dilation[2] = {0, 0};
    uint32_t dilated_window[2] = {0, 0};  // (window - 1) * dilation + 1
};
static_assert(sizeof(ConvFilterMeta) == sizeof(DType) + 16 * sizeof(uint32_t),
              "no padding in ConvFilterMeta");

// Detail text of many failures: the three layouts and the geometry.
template <class Param>
std::string conv_param_text(const TensorLayout& src, const TensorLayout& filter,
                            const TensorLayout& dst, const Param& param);

template <class P>
class ConvolutionBase {
public:
    using Param = P;
    using Mode = typename Param::Mode;
    using Sparse = typename Param::Sparse;
    using Format = typename Param::Format;
    using ComputeMode = typename Param::ComputeMode;

    ConvolutionBase() = default;
    explicit ConvolutionBase(const Param& param) : m_param(param) {}

    Param& param() { return m_param; }
    const Param& param() const { return m_param; }

    // Checks the filter against format, sparse mode and dilation.
    ConvFilterMeta canonize_filter(size_t src_ndim, const TensorLayout& filter) const;
    // Fills dst (shape, dtype, format, contiguous strides).
    ConvFilterMeta deduce_forward_layout(const TensorLayout& src, const TensorLayout& filter,
                                         TensorLayout& dst) const;
    // Requires dst to equal the deduced layout, strides included.
    ConvFilterMeta check_forward_layouts(const TensorLayout& src, const TensorLayout& filter,
                                         const TensorLayout& dst) const;
    // Chooses dst when it is invalid, else verifies it.
    void deduce_dtype(DType src, DType filter, DType& dst) const;

private:
    Param m_param;
};

extern template class ConvolutionBase<param::Convolution>;
extern template class ConvolutionBase<param::ConvBias>;
extern template class ConvolutionBase<param::BatchConvBias>;

// Rules of the gradient with respect to a convolution's input, with the
// convolution record: (filter, diff) -> grad.
class ConvolutionBackwardDataBase : public ConvolutionBase<param::Convolution> {
public:
    using ConvolutionBase::ConvolutionBase;

    void deduce_dtype(DType filter, DType diff, DType& grad) const;
    void deduce_layout(const TensorLayout& filter, const TensorLayout& diff,
                       TensorLayout& grad) const;
};

// Rules of a conv-bias: forward rules plus the run-time check of bias and
// residual input. The workspace query is the operator's.
class ConvBiasBase : public ConvolutionBase<param::ConvBias> {
public:
    using ConvolutionBase::ConvolutionBase;

    // Names the winograd algorithms of the kernel libraries build on.
    static constexpr const char* WINOGRAD = "WINOGRAD";
    static constexpr const char* WINOGRAD_NCHW44 = "WINOGRAD_NCHW44";

    // bias and z may be empty layouts (ndim 0).
    ConvFilterMeta check_exec(const TensorLayout& src, const TensorLayout& filter,
                              const TensorLayout& bias, const TensorLayout& z,
                              const TensorLayout& dst, size_t workspace_in_bytes,
                              const PreprocessedFilter* preprocessed_filter);

    void deduce_layout(const TensorLayout& src, const TensorLayout& filter,
                       const TensorLayout& bias, const TensorLayout& z, TensorLayout& dst) const {
        deduce_forward_layout(src, filter, dst);
        (void)bias;
        (void)z;
    }

    virtual size_t get_workspace_in_bytes(const TensorLayout& src, const TensorLayout& filter,
                                          const TensorLayout& bias, const TensorLayout& z,
                                          const TensorLayout& dst,
                                          const PreprocessedFilter* preprocessed_filter) = 0;

protected:
    // Not deleted through this base; the kind class owns the virtual
    // destructor.
    ~ConvBiasBase() = default;
};

class BatchConvBiasBase : public ConvolutionBase<param::BatchConvBias> {
public:
    using ConvolutionBase::ConvolutionBase;

    // The filter's leading batch axis is dropped before the forward rule.
    void deduce_layout(const TensorLayout& src, const TensorLayout& filter,
                       const TensorLayout& bias, const TensorLayout& z, TensorLayout& dst) const;
};

class Convolution : public OperatorBase, public ConvolutionBase<param::Convolution> {
public:
    static constexpr OprKind kKind = OprKind::Convolution;

    void deduce_layout(const TensorLayout& src, const TensorLayout& filter,
                       TensorLayout& dst) const {
        deduce_forward_layout(src, filter, dst);
    }

    virtual void exec(const TensorRef& src, const TensorRef& filter, const TensorRef& dst,
                      const PreprocessedFilter* preprocessed_filter,
                      const Workspace& workspace) = 0;
    virtual void exec_preprocess(const TensorLayout& src_layout, const TensorRef& filter,
                                 const TensorLayout& dst_layout,
                                 PreprocessedFilter* preprocessed_filter,
                                 const Workspace& workspace) = 0;
    virtual size_t get_workspace_in_bytes(const TensorLayout& src, const TensorLayout& filter,
                                          const TensorLayout& dst,
                                          const PreprocessedFilter* preprocessed_filter) = 0;
    virtual std::vector<TensorLayout> deduce_preprocessed_filter_layout(
            const TensorLayout& src, const TensorLayout& filter, const TensorLayout& dst) = 0;
    virtual size_t get_preprocess_workspace_in_bytes(const TensorLayout& src,
                                                     const TensorLayout& filter,
                                                     const TensorLayout& dst) = 0;

protected:
    explicit Convolution(Handle* handle) : OperatorBase(handle) {}
};

class ConvolutionBackwardData : public OperatorBase, public ConvolutionBackwardDataBase {
public:
    static constexpr OprKind kKind = OprKind::ConvolutionBackwardData;

protected:
    explicit ConvolutionBackwardData(Handle* handle) : OperatorBase(handle) {}
};

class ConvBias : public OperatorBase, public ConvBiasBase {
public:
    static constexpr OprKind kKind = OprKind::ConvBias;

    virtual void exec(const TensorRef& src, const TensorRef& filter, const TensorRef& bias,
                      const TensorRef& z, const TensorRef& dst,
                      const PreprocessedFilter* preprocessed_filter,
                      const Workspace& workspace) = 0;

protected:
    explicit ConvBias(Handle* handle) : OperatorBase(handle) {}
};

class BatchConvBias : public OperatorBase, public BatchConvBiasBase {
public:
    static constexpr OprKind kKind = OprKind::BatchConvBias;

protected:
    explicit BatchConvBias(Handle* handle) : OperatorBase(handle) {}
};

}  // namespace dnn
