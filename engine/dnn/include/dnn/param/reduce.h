#pragma once
// Parameter record of the reduce operator. Stored verbatim in model files
// after its TAG, so field order, widths and values are fixed.
#include <cstddef>
#include <cstdint>

namespace dnn {
namespace param {

struct Reduce {
    static constexpr uint32_t TAG = 0x4a4e431cu;
    enum class Mode : uint32_t {
        SUM = 0,
        SUM_SQR = 1,
        PRODUCT = 2,
        MIN = 3,
        MAX = 4,
        MEAN = 5,
    };
    enum class DataType : uint32_t {
        DEFAULT = 0,
        FLOAT_IO16xC32 = 1,  // refused by every check
        FLOAT_O32xC32 = 2,
        FLOAT_O16xC32 = 3,
        QUINT_I8xO32 = 4,  // Quantized8Asymm in, QuantizedS32 out
        QINT_I8xO32 = 5,   // QuantizedS8 in, QuantizedS32 out
    };
    Mode mode = Mode::SUM;
    int32_t axis = 0;
    DataType data_type = DataType::DEFAULT;
};
static_assert(sizeof(Reduce) == 12, "stored record");
static_assert(offsetof(Reduce, axis) == 4, "stored record");
static_assert(offsetof(Reduce, data_type) == 8, "stored record");

}  // namespace param
}  // namespace dnn
