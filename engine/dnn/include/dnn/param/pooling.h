#pragma once
// Parameter records of the pooling operators. Stored verbatim in model files
// after their TAG, so field order, widths and values are fixed.
#include <cstddef>
#include <cstdint>

#include "dnn/param/convolution.h"

namespace dnn {
namespace param {

struct Pooling {
    static constexpr uint32_t TAG = 0x45047c73u;
    enum class Mode : uint32_t {
        MAX = 0,
        AVERAGE = 1,
        // read only by the kernels
        AVERAGE_COUNT_EXCLUDE_PADDING = 2,
    };
    // The format enumeration shared with the convolutions; pooling accepts
    // NCHW, NHWC, NHWCD4, NCHW4, NCHW32, NCHW88, NCHW44 and CHWN4.
    using Format = ConvFormat;
    Mode mode = Mode::MAX;
    uint32_t pad_h = 0;
    uint32_t pad_w = 0;
    uint32_t stride_h = 2;
    uint32_t stride_w = 2;
    uint32_t window_h = 2;
    uint32_t window_w = 2;
    Format format = Format::NCHW;
};
static_assert(sizeof(Pooling) == 32, "stored record");
static_assert(offsetof(Pooling, pad_h) == 4, "stored record");
static_assert(offsetof(Pooling, window_h) == 20, "stored record");
static_assert(offsetof(Pooling, format) == 28, "stored record");

// Region-of-interest align. Only format and the pooled size are read by the
// layout rules; the rest belongs to the kernels.
struct ROIAlign {
    static constexpr uint32_t TAG = 0xd98c2043u;
    enum class Mode : uint32_t { MAX = 0, AVERAGE = 1 };
    enum class Format : uint32_t { NCHW = 0 };
    Mode mode = Mode::MAX;
    Format format = Format::NCHW;
    float spatial_scale = 1.f;
    float offset = 0.f;
    uint32_t pooled_height = 1;
    uint32_t pooled_width = 1;
    uint32_t sample_height = 2;
    uint32_t sample_width = 2;
};
static_assert(sizeof(ROIAlign) == 32, "stored record");
static_assert(offsetof(ROIAlign, format) == 4, "stored record");
static_assert(offsetof(ROIAlign, pooled_height) == 16, "stored record");
static_assert(offsetof(ROIAlign, pooled_width) == 20, "stored record");

}  // namespace param
}  // namespace dnn
