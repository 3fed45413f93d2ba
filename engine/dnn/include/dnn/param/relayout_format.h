#pragma once
// Parameter record of the relayout-format operator. Stored verbatim in model
// files after its TAG, so field order, widths and mode values are fixed.
#include <cstddef>
#include <cstdint>

namespace dnn {
namespace param {

struct RelayoutFormat {
    static constexpr uint32_t TAG = 0xa4973cb3u;
    enum class Mode : uint32_t {
        NHWC_NHWCD4 = 0,
        NHWCD4_NHWC = 1,
        NHWC_NHWCD4_IMAGE = 2,
        NCHW_NHWCD4 = 3,
        NCHW_NHWCD4_IMAGE = 4,
        NHWCD4_IMAGE_NCHW = 5,
        NHWCD4_NCHW = 6,
        NHWCD4_CONV_DENSE_WEIGHT = 7,
        NHWCD4_CONV_DENSE_WEIGHT_IMAGE = 8,
        NHWCD4_CONV_GROUP_WEIGHT = 9,
        NHWCD4_CONV_GROUP_WEIGHT_IMAGE = 10,
        NHWCD4_CONV_CHAN_WEIGHT = 11,
        NHWCD4_CONV_CHAN_WEIGHT_IMAGE = 12,
        NHWCD4_CONV_DENSE_WEIGHT_4X4_IMAGE = 13,
        NHWCD4_CONV_GROUP_WEIGHT_4X4_IMAGE = 14,
        NCHW4_CHWN4 = 15,
        CHWN4_NCHW4 = 16,
        NCHW_NCHW88_CONV_DENSE_WEIGHT = 17,
        NCHW_NCHW88_CONV_CHAN_WEIGHT = 18,
        NCHW_NCHW88_CONV_GROUP_WEIGHT = 19,
        NCHW_NCHW88 = 20,
        NCHW88_NCHW = 21,
        NCHW_NCHW4_IC_SMALL = 22,
        NCHW_NCHW4_IC_SMALL_CONV_DENSE_WEIGHT = 23,
        NCHW_NCHW4 = 24,
        NCHW4_NCHW = 25,
        NCHW_NCHW4_WEIGHT = 26,
    };
    Mode mode = Mode::NHWC_NHWCD4;
    // output channels of NCHW4_NCHW; 0 derives them from the input
    uint32_t oc = 0;
    // groups of NCHW_NCHW4 and NCHW4_NCHW
    uint32_t group = 1;
};
static_assert(sizeof(RelayoutFormat) == 12, "stored record");
static_assert(offsetof(RelayoutFormat, oc) == 4, "stored record");
static_assert(offsetof(RelayoutFormat, group) == 8, "stored record");

}  // namespace param
}  // namespace dnn
