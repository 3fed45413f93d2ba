#pragma once
// Parameter records of the indexing and selection operators. Stored verbatim
// in model files after their TAG, so field order, widths and values are fixed.
#include <cstddef>
#include <cstdint>

namespace dnn {
namespace param {

// Argmax, Argmin and IndexingOneHot.
struct AxisIndex {
    static constexpr uint32_t TAG = 0x32b73caeu;
    int32_t axis = 0;
};
static_assert(sizeof(AxisIndex) == 4, "stored record");

struct TopK {
    static constexpr uint32_t TAG = 0x43456cd5u;
    enum class Mode : uint32_t {
        KTH_ONLY = 0,          // one value per row, no indices
        VALUE_IDX_NOSORT = 1,  // |k| values per row with their indices
        VALUE_IDX_SORTED = 2,
    };
    Mode mode = Mode::KTH_ONLY;
};
static_assert(sizeof(TopK) == 4, "stored record");

struct Images2Neibs {
    static constexpr uint32_t TAG = 0xb42a0874u;
    uint32_t pad_h = 0;
    uint32_t pad_w = 0;
    uint32_t stride_h = 1;
    uint32_t stride_w = 1;
    uint32_t dilate_h = 1;
    uint32_t dilate_w = 1;
    uint32_t window_h = 3;
    uint32_t window_w = 3;
};
static_assert(sizeof(Images2Neibs) == 32, "stored record");
static_assert(offsetof(Images2Neibs, stride_h) == 8, "stored record");
static_assert(offsetof(Images2Neibs, dilate_h) == 16, "stored record");
static_assert(offsetof(Images2Neibs, window_h) == 24, "stored record");

}  // namespace param
}  // namespace dnn
