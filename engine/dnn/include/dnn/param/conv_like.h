#pragma once
// Parameter records of the convolution-like operators that are not plain 2-D
// convolutions. Stored verbatim in model files after their TAG, so field
// order, widths and values are fixed. DeformableConv, Local, GLocal and
// MaskConvolution use param::Convolution; the mode, sparse, compute-mode and
// format enumerations are the convolutions' own.
#include <cstddef>
#include <cstdint>

#include "dnn/param/convolution.h"

namespace dnn {
namespace param {

struct Convolution3D {
    static constexpr uint32_t TAG = 0xb46d2c74u;
    using Mode = ConvMode;
    using Sparse = ConvSparse;
    enum class DataType : uint32_t { FLOAT = 0, FLOAT_IO16xC32 = 1 };
    enum class Format : uint32_t { NCDHW = 0, NDHWC = 1 };
    Mode mode = Mode::CROSS_CORRELATION;
    uint32_t pad_d = 0;
    uint32_t pad_h = 0;
    uint32_t pad_w = 0;
    uint32_t stride_d = 1;
    uint32_t stride_h = 1;
    uint32_t stride_w = 1;
    uint32_t dilate_d = 1;
    uint32_t dilate_h = 1;
    uint32_t dilate_w = 1;
    Sparse sparse = Sparse::DENSE;
    DataType data_type = DataType::FLOAT;
    Format format = Format::NCDHW;
};
static_assert(sizeof(Convolution3D) == 52, "stored record");
static_assert(offsetof(Convolution3D, stride_d) == 16, "stored record");
static_assert(offsetof(Convolution3D, dilate_d) == 28, "stored record");
static_assert(offsetof(Convolution3D, sparse) == 40, "stored record");
static_assert(offsetof(Convolution3D, format) == 48, "stored record");

struct Correlation {
    static constexpr uint32_t TAG = 0x5f1a2557u;
    enum class Format : uint32_t { NCHW = 0 };
    Format format = Format::NCHW;
    uint32_t kernel_window = 1;
    uint32_t max_offset = 1;
    uint32_t center_stride = 1;
    uint32_t offset_stride = 1;
    uint32_t pad = 0;
    // read only by the kernels: multiply (1) or subtract (0) the patches
    uint32_t is_multiply = 1;
};
static_assert(sizeof(Correlation) == 28, "stored record");
static_assert(offsetof(Correlation, pad) == 20, "stored record");

struct DctChannelSelect {
    static constexpr uint32_t TAG = 0x0e370034u;
    // NCHW or NCHW4
    using Format = ConvFormat;
    enum class FastImpl : uint32_t { NONE = 0, FIX_32_MASK = 1 };
    Format format = Format::NCHW;
    FastImpl fast_impl = FastImpl::NONE;
    uint32_t dct_block = 8;
};
static_assert(sizeof(DctChannelSelect) == 12, "stored record");
static_assert(offsetof(DctChannelSelect, dct_block) == 8, "stored record");

struct LocalShare {
    static constexpr uint32_t TAG = 0x8c7e78f3u;
    using Mode = ConvMode;
    using Sparse = ConvSparse;
    // only NCHW
    using Format = ConvFormat;
    using ComputeMode = ConvComputeMode;
    Mode mode = Mode::CROSS_CORRELATION;
    uint32_t pad_h = 0;
    uint32_t pad_w = 0;
    uint32_t stride_h = 1;
    uint32_t stride_w = 1;
    uint32_t dilate_h = 1;
    uint32_t dilate_w = 1;
    uint32_t spatial_groups_h = 3;
    uint32_t spatial_groups_w = 3;
    Sparse sparse = Sparse::DENSE;
    Format format = Format::NCHW;
    ComputeMode computeMode = ComputeMode::DEFAULT;
};
static_assert(sizeof(LocalShare) == 48, "stored record");
static_assert(offsetof(LocalShare, spatial_groups_h) == 28, "stored record");
static_assert(offsetof(LocalShare, format) == 40, "stored record");

struct MaskPropagate {
    static constexpr uint32_t TAG = 0xed86bd1bu;
    uint32_t pad_h = 0;
    uint32_t pad_w = 0;
    uint32_t stride_h = 1;
    uint32_t stride_w = 1;
    uint32_t window_h = 1;
    uint32_t window_w = 1;
    uint32_t dilate_h = 1;
    uint32_t dilate_w = 1;
};
static_assert(sizeof(MaskPropagate) == 32, "stored record");
static_assert(offsetof(MaskPropagate, window_h) == 16, "stored record");

// Only skip_trans and the pooled size are read by the layout rule.
struct DeformablePSROIPooling {
    static constexpr uint32_t TAG = 0x16964ee0u;
    // nonzero: the trans input is not shape-checked (a boolean in 32 bits)
    uint32_t skip_trans = 0;
    float spatial_scale = 1.f;
    float trans_std = 1.f;
    uint32_t pooled_h = 1;
    uint32_t pooled_w = 1;
    uint32_t part_size = 1;
    uint32_t sample_per_part = 1;
};
static_assert(sizeof(DeformablePSROIPooling) == 28, "stored record");
static_assert(offsetof(DeformablePSROIPooling, pooled_h) == 12, "stored record");
static_assert(offsetof(DeformablePSROIPooling, pooled_w) == 16, "stored record");

}  // namespace param
}  // namespace dnn
