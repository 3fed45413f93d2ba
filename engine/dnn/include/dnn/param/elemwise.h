#pragma once
// Parameter records of the elementwise operators and of fake quantization.
// Stored verbatim in model files after their TAG, so field order, widths and
// enumerator values are fixed.
#include <cstddef>
#include <cstdint>

namespace dnn {
namespace param {

struct Elemwise {
    static constexpr uint32_t TAG = 0x2f285ac7u;
    // Numbering is stored in models and read by every kernel dispatcher.
    enum class Mode : uint32_t {
        RELU = 0,
        ABS = 1,
        ACOS = 2,
        ASIN = 3,
        CEIL = 4,
        COS = 5,
        EXP = 6,
        EXPM1 = 7,
        FLOOR = 8,
        LOG = 9,
        LOG1P = 10,
        NEGATE = 11,
        SIGMOID = 12,
        SIN = 13,
        TANH = 14,
        ABS_GRAD = 15,
        ADD = 16,
        FLOOR_DIV = 17,
        MAX = 18,
        MIN = 19,
        MOD = 20,
        MUL = 21,
        POW = 22,
        SIGMOID_GRAD = 23,
        SUB = 24,
        SWITCH_GT0 = 25,
        TANH_GRAD = 26,
        TRUE_DIV = 27,
        LOG_SUM_EXP = 28,
        LT = 29,
        LEQ = 30,
        EQ = 31,
        SHL = 32,
        SHR = 33,
        COND_LEQ_MOV = 34,
        FUSE_MUL_ADD3 = 35,
        FUSE_MUL_ADD4 = 36,
        FUSE_ADD_RELU = 37,
        FUSE_ADD_SIGMOID = 38,
        FUSE_ADD_TANH = 39,
        FAST_TANH = 40,
        FAST_TANH_GRAD = 41,
        ROUND = 42,
        RMULH = 43,
        ATAN2 = 44,
        ERF = 45,
        ERFINV = 46,
        ERFC = 47,
        ERFCINV = 48,
        H_SWISH = 49,
        H_SWISH_GRAD = 50,
        FUSE_ADD_H_SWISH = 51,
        NOT = 52,
        AND = 53,
        OR = 54,
        XOR = 55,
    };
    static constexpr uint32_t NR_MODES = 56;

    Mode mode = Mode::RELU;
};
static_assert(sizeof(Elemwise) == 4, "stored record");
static_assert(offsetof(Elemwise, mode) == 0, "stored record");

struct ElemwiseMultiType {
    static constexpr uint32_t TAG = 0x856f2f6u;
    // Fixed-dtype integer kernels first, then the quantized counterparts of
    // the Elemwise modes (name = "Q" + the Elemwise mode's name).
    enum class Mode : uint32_t {
        FUSE_MUL_ADD3_INT16x32x32x32 = 0,
        FUSE_MUL_ADD3_IXxF32xF32xI8 = 1,
        ROUND_SHR_SATURATE_IXxI8xI8 = 2,
        FUSE_ADD_RMULH_ROUND_SHR_SATURATE_INT16x16x16x8 = 3,
        FUSE_ADD_RMULH_ROUND_SHR_SATURATE_INT32x32x32x8 = 4,
        ROUND_SHR_SATURATE_IXxI8xI16 = 5,
        QADD = 6,
        QFUSE_ADD_RELU = 7,
        QMUL = 8,
        QMIN = 9,
        QMAX = 10,
        QSUB = 11,
        QTRUE_DIV = 12,
        QFUSE_ADD_SIGMOID = 13,
        QFUSE_ADD_TANH = 14,
        QRELU = 15,
        QABS = 16,
        QSIGMOID = 17,
        QEXP = 18,
        QTANH = 19,
        QFUSE_MUL_ADD3 = 20,
        QFAST_TANH = 21,
        QNEGATE = 22,
        QACOS = 23,
        QASIN = 24,
        QCEIL = 25,
        QCOS = 26,
        QEXPM1 = 27,
        QFLOOR = 28,
        QLOG = 29,
        QLOG1P = 30,
        QSIN = 31,
        QROUND = 32,
        QERF = 33,
        QERFINV = 34,
        QERFC = 35,
        QERFCINV = 36,
        QABS_GRAD = 37,
        QFLOOR_DIV = 38,
        QMOD = 39,
        QSIGMOID_GRAD = 40,
        QSWITCH_GT0 = 41,
        QTANH_GRAD = 42,
        QLT = 43,
        QLEQ = 44,
        QEQ = 45,
        QPOW = 46,
        QLOG_SUM_EXP = 47,
        QFAST_TANH_GRAD = 48,
        QATAN2 = 49,
        QCOND_LEQ_MOV = 50,
        QH_SWISH = 51,
        QFUSE_ADD_H_SWISH = 52,
        QH_SWISH_GRAD = 53,
    };
    static constexpr uint32_t NR_MODES = 54;

    Mode mode = Mode::FUSE_MUL_ADD3_INT16x32x32x32;
};
static_assert(sizeof(ElemwiseMultiType) == 4, "stored record");
static_assert(offsetof(ElemwiseMultiType, mode) == 0, "stored record");

// Fake quantization: values are clamped to [qmin, qmax] in the quantized
// domain. The layout rule reads no field.
struct FakeQuant {
    static constexpr uint32_t TAG = 0x21aa745u;
    int32_t qmin = -2147483647 - 1;
    int32_t qmax = 2147483647;
};
static_assert(sizeof(FakeQuant) == 8, "stored record");
static_assert(offsetof(FakeQuant, qmin) == 0, "stored record");
static_assert(offsetof(FakeQuant, qmax) == 4, "stored record");

}  // namespace param
}  // namespace dnn
