/*
 * Gives tests an expected code for a quantized elementwise mode, together with typed access to raw
 * buffers. An operand goes from read_code through dequant into a Val, the matching ModeRow's
 * function turns the Vals into one float, and requant turns that into a code for write_code or a
 * comparison. QType carries the scale and zero point through both conversions. The row table is
 * built on first use and is the only lasting state; the short macros that spell its formulas are
 * undefined again at the end.
 */
#pragma once
// A plain model of the quantized elementwise modes for the tests: codes are
// dequantized with their dtype's scale and zero point, the mode's function is
// evaluated in float (the inverse error functions in double) and the result
// is requantized, halves away from zero, saturated, NaN stored as 0.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "dnn/dtype.h"
#include "dnn/oprs/elemwise_multi_type.h"

namespace qref {

using dnn::DTypeEnum;
using MMode = dnn::ElemwiseMultiType::Mode;

struct QType {
    DTypeEnum e;
    float scale;
    uint8_t zp = 0;

    // Only the asymmetric types take the zero point. The default branch builds the dtype from its
    // enum alone, so scale and zp are ignored there.
    dnn::DType dtype() const {
        switch (e) {
            case DTypeEnum::Quantized8Asymm: return dnn::dtype::Quantized8Asymm(scale, zp);
            case DTypeEnum::QuantizedS8: return dnn::dtype::QuantizedS8(scale);
            case DTypeEnum::QuantizedS32: return dnn::dtype::QuantizedS32(scale);
            case DTypeEnum::QuantizedS16: return dnn::dtype::QuantizedS16(scale);
            case DTypeEnum::Quantized4Asymm: return dnn::dtype::Quantized4Asymm(scale, zp);
            case DTypeEnum::QuantizedS4: return dnn::dtype::QuantizedS4(scale);
            default: return dnn::DType::from_enum(e);
        }
    }
    size_t width() const { return e == DTypeEnum::QuantizedS32 ? 4 : 1; }
    const char* name() const { return dtype().name(); }
};

// The two symmetric helpers leave zp at its default of 0.
inline QType a8(float s, uint8_t z) { return {DTypeEnum::Quantized8Asymm, s, z}; }
inline QType s8(float s) { return {DTypeEnum::QuantizedS8, s}; }
inline QType s32(float s) { return {DTypeEnum::QuantizedS32, s}; }

// Code at element index i of raw storage.
inline int64_t read_code(DTypeEnum e, const void* base, size_t i) {
    // i counts elements, not bytes. An enum other than the two 8-bit ones is read as int32_t, so
    // the buffer must really hold 4-byte codes in that case.
    switch (e) {
        case DTypeEnum::Quantized8Asymm: return static_cast<const uint8_t*>(base)[i];
        case DTypeEnum::QuantizedS8: return static_cast<const int8_t*>(base)[i];
        default: return static_cast<const int32_t*>(base)[i];
    }
}
// The casts do not saturate, so v must already fit the type, as a result of requant for the same
// enum does.
inline void write_code(DTypeEnum e, void* base, size_t i, int64_t v) {
    switch (e) {
        case DTypeEnum::Quantized8Asymm: static_cast<uint8_t*>(base)[i] = uint8_t(v); break;
        case DTypeEnum::QuantizedS8: static_cast<int8_t*>(base)[i] = int8_t(v); break;
        default: static_cast<int32_t*>(base)[i] = int32_t(v); break;
    }
}

// Code minus zero point, as float, and the scale: the dequantized value is
// s * c, one rounding.
struct Val {
    // The factors are kept apart so that a mode can feed s and c to fma and round once, where x()
    // would round the product first.
    float c, s;
    float x() const { return s * c; }
};
inline Val dequant(const QType& t, int64_t code) {
    // With scale 0.5 and zero point 128, code 130 gives c = 2 and a value of 1.0. The subtraction
    // is done in 64-bit integers; the later conversion to float rounds int32 codes that need more
    // than 24 bits.
    int64_t c = t.e == DTypeEnum::Quantized8Asymm ? code - t.zp : code;
    return {static_cast<float>(c), t.scale};
}

inline int64_t requant(const QType& t, float r) {
    float q = r / t.scale;
    // NaN has to leave early because it would pass both clamps and then be converted to an
    // integer, which is undefined. The result is code 0 itself, not the zero point.
    if (std::isnan(q)) return 0;
    double lo, hi;
    switch (t.e) {
        case DTypeEnum::Quantized8Asymm: lo = 0, hi = 255; break;
        case DTypeEnum::QuantizedS8: lo = -128, hi = 127; break;
        default: lo = -2147483648.0, hi = 2147483647.0; break;
    }
    if (std::isinf(q)) return q > 0 ? int64_t(hi) : int64_t(lo);
    // The half is added in double: in float, the largest value below 0.5 plus 0.5 would round up
    // to 1.
    double u = q >= 0 ? std::floor(double(q) + 0.5) : std::ceil(double(q) - 0.5);
    // the zero point is added in float after rounding
    if (t.e == DTypeEnum::Quantized8Asymm) u = double(float(u) + float(t.zp));
    // Clamping follows the zero point and comes before the integer conversion, which must see a
    // value in range. With scale 0.5 and zero point 128, r = 1.25 gives 2.5, 3, then code 131; r =
    // 100 gives 328, cut to 255.
    if (u < lo) u = lo;
    if (u > hi) u = hi;
    return int64_t(u);
}

// inverse of erf by bisection and Newton in double
inline double inv_erf(double y) {
    // y must lie strictly between -1 and 1; the callers handle the ends. erf is increasing, so a
    // value below y moves the lower bound, and 200 halvings use up the precision of double.
    double lo = -6, hi = 6, x = 0;
    for (int i = 0; i < 200; ++i) {
        x = 0.5 * (lo + hi);
        if (std::erf(x) < y) lo = x; else hi = x;
    }
    // Newton steps polish the root; the divisor is the derivative of erf, 2 / sqrt(pi) * exp(-x *
    // x).
    for (int i = 0; i < 3; ++i) x -= (std::erf(x) - y) / (1.1283791670955126 * std::exp(-x * x));
    return x;
}
inline double inv_erfc(double y) {
    // erfc is decreasing, so the comparison is the reverse of the one in inv_erf. The upper bound
    // is much larger because erfc stays above zero in double far beyond 6, so tiny arguments have
    // distant roots.
    double lo = -6, hi = 27, x = 0;
    for (int i = 0; i < 200; ++i) {
        x = 0.5 * (lo + hi);
        if (std::erfc(x) > y) lo = x; else hi = x;
    }
    return x;
}

// A NaN operand gives way to the other one, and the result is NaN only if both are. The
// self-comparison is the NaN test.
inline float fmaxnum(float a, float b) {
    if (a != a) return b;
    if (b != b) return a;
    return a >= b ? a : b;
}
inline float fminnum(float a, float b) {
    if (a != a) return b;
    if (b != b) return a;
    return a <= b ? a : b;
}
inline float hswish(float u) {
    // For NaN the clamp yields 0, but the product below is still NaN. For u = 1 the factor is 4
    // and the result about 0.667.
    float c = fminnum(fmaxnum(u + 3.f, 0.f), 6.f);
    return (u * c) * 0.16666667f;
}

// f reads as many Vals as arity says, starting at v[0], so the caller must supply at least that
// many.
struct ModeRow {
    MMode mode;
    const char* name;
    int arity;
    // codes a result may be off by (the inverse error functions only: the
    // model's double inversion may differ from the kernel's in the last bit)
    int slack;
    float (*f)(const Val* v);
};

inline constexpr float kInf = std::numeric_limits<float>::infinity();
inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// These expand to expressions on a parameter named v, so they work only inside the row functions.
#define X (v[0].x())
#define Y (v[1].x())
#define Z (v[2].x())
// first product unrounded
#define U (std::fma(v[0].s, v[0].c, Y))
// The mode's own token also becomes its printed name, and slack is fixed at 0. Rows that need
// slack are written out by hand.
#define ROW(m, ar, expr) {MMode::m, #m, ar, 0, [](const Val* v) -> float { (void)v; return expr; }}

inline const std::vector<ModeRow>& modes() {
    static const std::vector<ModeRow> rows = {
            ROW(QRELU, 1, X > 0 ? X : 0.f),
            ROW(QABS, 1, X < 0 ? -X : X),
            ROW(QACOS, 1, std::acos(X)),
            ROW(QASIN, 1, std::asin(X)),
            ROW(QCEIL, 1, std::ceil(X)),
            ROW(QCOS, 1, std::cos(X)),
            ROW(QEXP, 1, std::exp(X)),
            ROW(QEXPM1, 1, std::expm1(X)),
            ROW(QFLOOR, 1, std::floor(X)),
            ROW(QLOG, 1, std::log(X)),
            ROW(QLOG1P, 1, std::log1p(X)),
            ROW(QNEGATE, 1, -X),
            ROW(QSIGMOID, 1, 1.f / (std::exp(-X) + 1.f)),
            ROW(QSIN, 1, std::sin(X)),
            ROW(QTANH, 1, std::tanh(X)),
            ROW(QFAST_TANH, 1, (X * (X * X + 27.f)) / std::fma(X * X, 9.f, 27.f)),
            ROW(QROUND, 1, std::round(X)),
            ROW(QERF, 1, std::erf(X)),
            {MMode::QERFINV, "QERFINV", 1, 1,
             [](const Val* v) -> float {
                 // The negated range test also catches NaN. The ends return infinity here because
                 // the bisection could go no further than its bracket of 6.
                 float x = X;
                 if (!(x >= -1 && x <= 1)) return kNaN;
                 if (x == 1) return kInf;
                 if (x == -1) return -kInf;
                 return float(inv_erf(double(x)));
             }},
            ROW(QERFC, 1, std::erfc(X)),
            {MMode::QERFCINV, "QERFCINV", 1, 1,
             [](const Val* v) -> float {
                 float x = X;
                 if (!(x >= 0 && x <= 2)) return kNaN;
                 if (x == 0) return kInf;
                 if (x == 2) return -kInf;
                 // The exact root is returned directly, as bisection could stop at a tiny nonzero
                 // value instead.
                 if (x == 1) return 0.f;
                 return float(inv_erfc(double(x)));
             }},
            ROW(QH_SWISH, 1, hswish(X)),
            ROW(QABS_GRAD, 2, X > 0 ? Y : -Y),
            ROW(QADD, 2, U),
            ROW(QFLOOR_DIV, 2, std::floor(X / Y)),
            ROW(QMAX, 2, fmaxnum(X, Y)),
            ROW(QMIN, 2, fminnum(X, Y)),
            ROW(QMOD, 2, std::fmod(X, Y)),
            ROW(QMUL, 2, X * Y),
            ROW(QPOW, 2, std::pow(X, Y)),
            ROW(QSIGMOID_GRAD, 2, (X * (1.f - X)) * Y),
            ROW(QSUB, 2, std::fma(v[0].s, v[0].c, -Y)),
            ROW(QSWITCH_GT0, 2, X > 0 ? Y : 0.f),
            ROW(QTANH_GRAD, 2, std::fma(-X, X, 1.f) * Y),
            ROW(QTRUE_DIV, 2, X / Y),
            ROW(QLOG_SUM_EXP, 2,
                std::log1p(std::exp(fminnum(X, Y) - fmaxnum(X, Y))) + fmaxnum(X, Y)),
            ROW(QLT, 2, X >= Y ? 0.f : 1.f),  // a NaN operand counts as true
            ROW(QLEQ, 2, X > Y ? 0.f : 1.f),
            ROW(QEQ, 2, X == Y ? 1.f : 0.f),
            ROW(QFUSE_ADD_RELU, 2, U > 0 ? U : 0.f),
            ROW(QFUSE_ADD_SIGMOID, 2, 1.f / (std::exp(-U) + 1.f)),
            ROW(QFUSE_ADD_TANH, 2, std::tanh(U)),
            ROW(QFAST_TANH_GRAD, 2,
                Y * ((X * X + ((X * X * -48.f) / (X * X + 3.f) + 27.f)) / ((X * X + 3.f) * 9.f))),
            ROW(QATAN2, 2, std::atan2(X, Y)),
            ROW(QH_SWISH_GRAD, 2, !(X >= -3) ? 0.f : X > 3 ? Y : ((X * 2.f + 3.f) / 6.f) * Y),
            ROW(QFUSE_ADD_H_SWISH, 2, hswish(U)),
            ROW(QCOND_LEQ_MOV, 3, X > Y ? 0.f : Z),  // unordered selects Z
            ROW(QFUSE_MUL_ADD3, 3, std::fma(X, Y, Z)),
    };
    return rows;
}

#undef ROW
#undef U
#undef Z
#undef Y
#undef X

}  // namespace qref
