#pragma once
// Parameter records of the two-dimensional convolution family. They are
// stored verbatim (raw little-endian words) in model files after their tag, so
// field order, widths and enumerator values are fixed.
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace dnn {
namespace param {

enum class ConvMode : uint32_t {
    CROSS_CORRELATION = 0,  // window applied unflipped
    FLIPPED = 1,            // window flipped in both spatial axes
};

enum class ConvSparse : uint32_t {
    DENSE = 0,
    GROUP = 1,  // the first filter axis counts the groups
};

enum class ConvComputeMode : uint32_t {
    DEFAULT = 0,
    FLOAT32 = 1,  // accumulate in float32 (Float16 / BFloat16 data)
};

// Shared by every record of the family and by other operators' records.
enum class ConvFormat : uint32_t {
    NCHW = 0,
    NHWC = 1,
    NHWCD4 = 2,
    NCHW4 = 3,
    NCHW8 = 4,
    NCHW32 = 5,
    NCHW88 = 6,
    NCHW44 = 7,
    NCHW44_DOT = 8,
    NCHW4_NCHW32 = 9,
    NCHW32_NCHW4 = 10,
    NCHW4_NCHW = 11,
    // 12-14 exist in the shared numbering; no convolution rule accepts them
    NHWC_NCHW = 12,
    NHWC_NCHW4_IC_SMALL = 13,
    NCHW_NCHW4_IC_SMALL = 14,
    CHWN4 = 15,
};

// Activation applied by conv-bias kernels after the bias; values beyond
// IDENTITY belong to the kernels and are only stored here.
enum class ConvNonlineMode : uint32_t {
    IDENTITY = 0,
};

// The enumerations every record of the family names. An empty base: it adds
// no bytes and keeps the records standard-layout.
struct ConvRecordTypes {
    using Mode = ConvMode;
    using Sparse = ConvSparse;
    using Format = ConvFormat;
    using ComputeMode = ConvComputeMode;
    using NonlineMode = ConvNonlineMode;
};

struct Convolution : ConvRecordTypes {
    static constexpr uint32_t TAG = 0xad3d2f4au;

    Mode mode = Mode::CROSS_CORRELATION;
    uint32_t pad_h = 0;
    uint32_t pad_w = 0;
    uint32_t stride_h = 1;
    uint32_t stride_w = 1;
    uint32_t dilate_h = 1;
    uint32_t dilate_w = 1;
    Sparse sparse = Sparse::DENSE;
    Format format = Format::NCHW;
    ComputeMode compute_mode = ComputeMode::DEFAULT;
};

struct ConvBias : ConvRecordTypes {
    static constexpr uint32_t TAG = 0xf967bc9du;

    NonlineMode nonlineMode = NonlineMode::IDENTITY;
    Mode mode = Mode::CROSS_CORRELATION;
    Sparse sparse = Sparse::DENSE;
    Format format = Format::NCHW;
    uint32_t pad_h = 0;
    uint32_t pad_w = 0;
    uint32_t stride_h = 1;
    uint32_t stride_w = 1;
    uint32_t dilate_h = 1;
    uint32_t dilate_w = 1;
    ComputeMode compute_mode = ComputeMode::DEFAULT;
};

struct BatchConvBias : ConvRecordTypes {
    static constexpr uint32_t TAG = 0x1ac658bbu;

    NonlineMode nonlineMode = NonlineMode::IDENTITY;
    Mode mode = Mode::CROSS_CORRELATION;
    uint32_t pad_h = 0;
    uint32_t pad_w = 0;
    uint32_t stride_h = 1;
    uint32_t stride_w = 1;
    uint32_t dilate_h = 1;
    uint32_t dilate_w = 1;
    Sparse sparse = Sparse::DENSE;
    Format format = Format::NCHW;
    ComputeMode compute_mode = ComputeMode::DEFAULT;
};

// A record stored verbatim: plain bytes, nothing but its 32-bit words.
template <class Record, size_t Words>
constexpr bool is_word_record() {
    return std::is_trivially_copyable<Record>::value &&
           std::is_standard_layout<Record>::value && sizeof(Record) == Words * 4;
}

static_assert(is_word_record<Convolution, 10>(), "Convolution: ten words");
static_assert(offsetof(Convolution, mode) == 0 && offsetof(Convolution, pad_h) == 4 &&
                      offsetof(Convolution, stride_h) == 12 &&
                      offsetof(Convolution, dilate_w) == 24 &&
                      offsetof(Convolution, sparse) == 28 &&
                      offsetof(Convolution, format) == 32 &&
                      offsetof(Convolution, compute_mode) == 36,
              "Convolution word order");

static_assert(is_word_record<ConvBias, 11>(), "ConvBias: eleven words");
static_assert(offsetof(ConvBias, nonlineMode) == 0 && offsetof(ConvBias, mode) == 4 &&
                      offsetof(ConvBias, sparse) == 8 && offsetof(ConvBias, format) == 12 &&
                      offsetof(ConvBias, pad_h) == 16 && offsetof(ConvBias, stride_h) == 24 &&
                      offsetof(ConvBias, dilate_w) == 36 &&
                      offsetof(ConvBias, compute_mode) == 40,
              "ConvBias word order");

static_assert(is_word_record<BatchConvBias, 11>(), "BatchConvBias: eleven words");
static_assert(offsetof(BatchConvBias, nonlineMode) == 0 &&
                      offsetof(BatchConvBias, mode) == 4 &&
                      offsetof(BatchConvBias, pad_h) == 8 &&
                      offsetof(BatchConvBias, dilate_w) == 28 &&
                      offsetof(BatchConvBias, sparse) == 32 &&
                      offsetof(BatchConvBias, format) == 36 &&
                      offsetof(BatchConvBias, compute_mode) == 40,
              "BatchConvBias word order");

}  // namespace param
}  // namespace dnn
