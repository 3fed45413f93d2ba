// Portable quantized elementwise kernels: every element is dequantized,
// computed in single precision and requantized with rounding and
// saturation. One task per launch, no splitting: this is the scalar path
// that the vectorised levels fall back to.
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include <boost/math/special_functions/erf.hpp>

#include "dnn/errors.h"
#include "dnn/handle.h"
#include "fallback/elemwise_multi_type.h"
#include "fallback/elemwise_multi_type_quantized.h"

namespace dnn {
namespace fallback {

namespace {

using EMode = Elemwise::Mode;

// Code limits are kept as floats because store clamps before converting back to an integer. Both
// 8-bit ranges are exact in float, so clamping to them loses nothing.
struct QA8 {
    using ctype = uint8_t;
    using dtype = dtype::Quantized8Asymm;
    // Decides at compile time whether load subtracts and store adds the zero point; for the
    // symmetric types p.zero_point is not read at all.
    static constexpr bool kAsymm = true;
    static constexpr float kLo = 0.f, kHi = 255.f;
};
struct QS8 {
    using ctype = int8_t;
    using dtype = dtype::QuantizedS8;
    static constexpr bool kAsymm = false;
    static constexpr float kLo = -128.f, kHi = 127.f;
};
struct QS32 {
    using ctype = int32_t;
    using dtype = dtype::QuantizedS32;
    static constexpr bool kAsymm = false;
    // 2^31 has no i32: from it up the code saturates to INT32_MAX (store)
    static constexpr float kLo = -2147483648.f, kHi = 2147483648.f;
};

// A dequantized source: x = s * c, with c the code as float (minus the zero
// point). The fused modes need s and c apart.
struct Q {
    float c, s;
    float x() const { return s * c; }
};

// With the asymmetric type, code 130, zero point 128 and scale 0.5 give c = 2 and s = 0.5, so x()
// is 1.
template <class T>
Q load(typename T::ctype code, const DTypeParam& p) {
    if constexpr (T::kAsymm) {
        // exact in 32-bit integers, so its conversion is exact too
        return {static_cast<float>(int32_t(code) - int32_t(p.zero_point)), p.scale};
    } else {
        // An 8-bit code converts exactly, but a 32-bit code above 2^24 in magnitude may be
        // rounded: 16777217 becomes 16777216.
        return {static_cast<float>(code), p.scale};
    }
}

// Divides, rounds, shifts by the zero point, clamps and only then converts. With scale 0.5 and
// zero point 128, r = 1.3 goes 2.6, 3, 131, while r = -100 goes -200, -72 and is clamped to 0.
template <class T>
typename T::ctype store(float r, const DTypeParam& p) {
    // Ties go away from zero whatever the rounding mode. Rounding comes before the zero point so
    // that ties are symmetric about real zero: -2.5 with zero point 128 gives 125, where rounding
    // the shifted 125.5 would give 126.
    float u = std::round(r / p.scale);
    if constexpr (T::kAsymm) u += static_cast<float>(p.zero_point);
    // a NaN fails both tests and is stored as 0 below
    if (u < T::kLo) u = T::kLo;
    // Must precede the cast, since converting a NaN to an integer is undefined. The result is code
    // 0, not the zero point, so in the asymmetric type it reads back as -zero_point * scale.
    if (std::isnan(u)) return 0;
    // The equality matters for 32-bit codes: 2^31 itself would overflow the cast, while the next
    // float below it, 2147483520, still fits.
    if (u >= T::kHi) {
        // the float limit of a 32-bit code (2^31) is one above its own
        if constexpr (std::is_same_v<typename T::ctype, int32_t>) return INT32_MAX;
        u = T::kHi;
    }
    // After the clamp the value lies within int32_t, so this conversion is defined, and the
    // narrowing to 8 bits keeps the value.
    return static_cast<typename T::ctype>(static_cast<int32_t>(u));
}

// The dtype is compared before the cast. This is the test that stops a second or third source
// whose dtype differs from the S chosen from operand 0.
template <class T>
const typename T::ctype* typed_ptr(const TensorRef& t) {
    const DType& dt = t.layout.dtype;
    if (!dt.valid() || dt.enumv() != T::dtype::kEnum)
        DType::raise_access_error(dt, T::dtype::kName);
    return static_cast<const typename T::ctype*>(t.raw_ptr);
}

template <class T>
const DTypeParam& param_of(const TensorRef& t) {
    return t.layout.dtype.template param<typename T::dtype>();
}

// IEEE maxNum / minNum: a NaN operand yields the other; +0 above -0.
float maxnum(float a, float b) {
    // When both operands are NaN this returns b, so a NaN comes out only if neither operand is a
    // number.
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    // Matters only for zeros: +0 and -0 compare equal, so the sign bit has to pick +0. For other
    // equal values either operand will do.
    if (a == b) return std::signbit(a) ? b : a;
    return a > b ? a : b;
}
float minnum(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    // The mirror of maxnum's tie rule: of two zeros with different signs, the negative one is
    // returned.
    if (a == b) return std::signbit(a) ? a : b;
    return a < b ? a : b;
}

// The nearest float to 1/6. Multiplying by it can differ in the last bit from dividing by 6, as
// Op_H_SWISH_GRAD does, so the two forms are not interchangeable.
constexpr float kSixth = 0.16666667f;

// Computes x * clamp(x + 3, 0, 6) / 6. For x = 1 the clamp gives 4 and the result is about 0.667;
// for x = -5 it gives 0; for x = 10 it gives 6, so x comes back.
float h_swish(float x) {
    float c = x + 3.f;
    c = minnum(maxnum(c, 0.f), 6.f);
    float r = x * c;
    return r * kSixth;
}

namespace bpol = boost::math::policies;
// errors yield NaN / infinity; a float argument is evaluated in double
using ErfPolicy = bpol::policy<bpol::domain_error<bpol::ignore_error>,
                               bpol::overflow_error<bpol::ignore_error>,
                               bpol::pole_error<bpol::ignore_error>,
                               bpol::evaluation_error<bpol::ignore_error>,
                               bpol::promote_float<true>>;

// The ends of the domain are answered here without calling Boost. store later saturates the
// infinities, so with a positive scale x = 1 ends as the destination's highest code.
float erfinv(float x) {
    if (x < -1.f || x > 1.f) return std::numeric_limits<float>::quiet_NaN();
    if (x == 1.f) return std::numeric_limits<float>::infinity();
    if (x == -1.f) return -std::numeric_limits<float>::infinity();
    // Also catches -0, which therefore yields +0.
    if (x == 0.f) return 0.f;
    return boost::math::erf_inv(x, ErfPolicy());
}

// The domain is 0 to 2 and the function falls as x grows, so the signs of the infinities are the
// reverse of those in erfinv.
float erfcinv(float x) {
    if (x < 0.f || x > 2.f) return std::numeric_limits<float>::quiet_NaN();
    if (x == 0.f) return std::numeric_limits<float>::infinity();
    if (x == 2.f) return -std::numeric_limits<float>::infinity();
    return boost::math::erfc_inv(x, ErfPolicy());
}

// The expression may use x, the product already rounded to float, or q itself. The void cast keeps
// an expression that ignores x free of warnings.
#define UNARY_OP(name, expr)                   \
    struct Op_##name {                         \
        static float apply(Q q) {              \
            const float x = q.x();             \
            (void)x;                           \
            return expr;                       \
        }                                      \
    };

// Arguments outside a function's domain need no test here: ACOS of 2 or LOG of -1 gives NaN, which
// store writes as 0, and an EXP that overflows gives infinity, which store saturates.
UNARY_OP(RELU, maxnum(x, 0.f))
UNARY_OP(ABS, std::fabs(x))
UNARY_OP(ACOS, std::acos(x))
UNARY_OP(ASIN, std::asin(x))
UNARY_OP(CEIL, std::ceil(x))
UNARY_OP(COS, std::cos(x))
UNARY_OP(EXP, std::exp(x))
UNARY_OP(EXPM1, std::expm1(x))
UNARY_OP(FLOOR, std::floor(x))
UNARY_OP(LOG, std::log(x))
UNARY_OP(LOG1P, std::log1p(x))
UNARY_OP(NEGATE, -x)
UNARY_OP(SIN, std::sin(x))
UNARY_OP(TANH, std::tanh(x))
UNARY_OP(ROUND, std::round(x))
UNARY_OP(ERF, std::erf(x))
UNARY_OP(ERFINV, erfinv(x))
UNARY_OP(ERFC, std::erfc(x))
UNARY_OP(ERFCINV, erfcinv(x))
UNARY_OP(H_SWISH, h_swish(x))
#undef UNARY_OP

struct Op_SIGMOID {
    static float apply(Q q) {
        // For a very negative x the exponential overflows to infinity and the quotient becomes 0,
        // the correct limit, so no special case is needed: x = -100 gives 1 / inf = 0.
        float e = std::exp(-q.x());
        float d = e + 1.f;
        return 1.f / d;
    }
};

// The rational approximation x(x^2 + 27) / (9x^2 + 27). At x = 3 both parts are 108 and the result
// is exactly 1; it is not clamped, so it keeps growing beyond that point.
struct Op_FAST_TANH {
    static float apply(Q q) {
        float x = q.x();
        float t = x * x;
        float n = t + 27.f;
        n = x * n;
        float d = std::fma(t, 9.f, 27.f);
        return n / d;
    }
};

// Binary operations see the first operand undequantized (for the fused
// forms) and the second as its value y.
#define BINARY_OP(name, expr)                  \
    struct Op_##name {                         \
        static float apply(Q q0, float y) {    \
            const float x = q0.x();            \
            (void)x;                           \
            return expr;                       \
        }                                      \
    };

// the first product is not rounded on its own
float fused_sum(Q q0, float y) { return std::fma(q0.s, q0.c, y); }

// Results are real values that store still scales: a true LT with destination scale 0.5 is written
// as code 2. LT and LEQ test the opposite relation, so a NaN operand gives 1, while EQ gives 0.
// ABS_GRAD takes the -y branch at x = 0. A zero divisor needs no guard: x / 0 is infinite and
// saturates, 0 / 0 and MOD by 0 are NaN and become 0. MOD keeps the sign of x, so -5 and 3 give
// -2.
BINARY_OP(ABS_GRAD, x > 0.f ? y : -y)
BINARY_OP(ADD, fused_sum(q0, y))
BINARY_OP(FLOOR_DIV, std::floor(x / y))
BINARY_OP(MAX, maxnum(x, y))
BINARY_OP(MIN, minnum(x, y))
BINARY_OP(MOD, std::fmod(x, y))
BINARY_OP(MUL, x * y)
BINARY_OP(POW, std::pow(x, y))
BINARY_OP(SUB, std::fma(q0.s, q0.c, -y))
BINARY_OP(SWITCH_GT0, x > 0.f ? y : 0.f)
BINARY_OP(TANH_GRAD, std::fma(-x, x, 1.f) * y)
BINARY_OP(TRUE_DIV, x / y)
BINARY_OP(LT, x >= y ? 0.f : 1.f)
BINARY_OP(LEQ, x > y ? 0.f : 1.f)
BINARY_OP(EQ, x == y ? 1.f : 0.f)
BINARY_OP(FUSE_ADD_RELU, maxnum(fused_sum(q0, y), 0.f))
BINARY_OP(FUSE_ADD_TANH, std::tanh(fused_sum(q0, y)))
BINARY_OP(ATAN2, std::atan2(x, y))
BINARY_OP(FUSE_ADD_H_SWISH, h_swish(fused_sum(q0, y)))
#undef BINARY_OP

struct Op_SIGMOID_GRAD {
    // Here x is the sigmoid's output, not its input, so the derivative is x(1 - x): x = 0.5 and y
    // = 2 give 0.25 * 2 = 0.5. TANH_GRAD likewise takes the tanh output.
    static float apply(Q q0, float y) {
        float x = q0.x();
        float t = 1.f - x;
        t = x * t;
        return t * y;
    }
};

struct Op_LOG_SUM_EXP {
    static float apply(Q q0, float y) {
        float x = q0.x();
        float m = maxnum(x, y), n = minnum(x, y);
        // Factoring out the larger operand keeps the exponent at or below zero, so exp cannot
        // overflow: x = y = 100 gives log1p(1) + 100, about 100.693, though exp(100) exceeds
        // float.
        float d = n - m;
        return std::log1p(std::exp(d)) + m;
    }
};

struct Op_FUSE_ADD_SIGMOID {
    static float apply(Q q0, float y) {
        float e = std::exp(-fused_sum(q0, y));
        return 1.f / (e + 1.f);
    }
};

// The derivative of Op_FAST_TANH at input x, multiplied by y. The steps amount to (x^2 - 9)^2 /
// (9(x^2 + 3)^2): at x = 0, n and d are both 27 and g is 1; at x = 3, v is -9, so n and g are 0.
struct Op_FAST_TANH_GRAD {
    static float apply(Q q0, float y) {
        float x = q0.x();
        float s = x * x;
        float t = s + 3.f;
        float v = s * -48.f;
        v = v / t;
        v = v + 27.f;
        float n = s + v;
        float d = t * 9.f;
        float g = n / d;
        return y * g;
    }
};

struct Op_H_SWISH_GRAD {
    static float apply(Q q0, float y) {
        float x = q0.x();
        if (!(x >= -3.f)) return 0.f;  // below -3, or NaN
        if (x > 3.f) return y;
        // The slope (2x + 3) / 6 applies on the closed range -3 to 3: it is -0.5 at -3, 0.5 at 0
        // and 1.5 at exactly 3, while just above 3 the branch before it passes y through.
        float w = x * 2.f + 3.f;
        w = w / 6.f;
        return w * y;
    }
};

struct Op_COND_LEQ_MOV {
    // an unordered comparison selects c as well
    static float apply(float a, float b, float c) { return a > b ? 0.f : c; }
};
// The sum is rounded once, but a and b arrive as dequantized products that were each rounded
// already.
struct Op_FUSE_MUL_ADD3 {
    static float apply(float a, float b, float c) { return std::fma(a, b, c); }
};

template <class Op, class S, class D>
void run_unary(const QuantizedUnaryTask<typename S::ctype, typename D::ctype>& t) {
    // Iterates on a copy: the record inside the task is const, and a repeated run must start again
    // from the first element.
    auto it = t.src_iter;
    if (t.size == 0) return;
    for (uint64_t i = 0; i < t.size; ++i) {
        float r = Op::apply(load<S>(*it, t.src_param));
        // The destination is filled by plain index without consulting its layout, so it has to be
        // contiguous and in the order the source iterator visits.
        t.dst[i] = store<D>(r, t.dst_param);
        ++it;
    }
}

template <class Op, class S, class D>
void run_binary(const QuantizedBinaryTask<typename S::ctype, typename D::ctype>& t) {
    auto i0 = t.src0_iter;
    auto i1 = t.src1_iter;
    if (t.size == 0) return;
    for (uint64_t i = 0; i < t.size; ++i) {
        Q q0 = load<S>(*i0, t.src0_param);
        // The second operand is multiplied out and rounded here; only the first keeps scale and
        // code apart. For ADD, code 10 at scale 0.5 and code 20 at scale 0.25 give 5 + 5 = 10,
        // which a destination scale of 0.1 stores as 100.
        float y = load<S>(*i1, t.src1_param).x();
        t.dst[i] = store<D>(Op::apply(q0, y), t.dst_param);
        ++i0;
        ++i1;
    }
}

template <class Op, class S, class D>
void run_ternary(const QuantizedTernaryTask<typename S::ctype, typename D::ctype>& t) {
    auto i0 = t.src0_iter;
    auto i1 = t.src1_iter;
    auto i2 = t.src2_iter;
    if (t.size == 0) return;
    for (uint64_t i = 0; i < t.size; ++i) {
        float a = load<S>(*i0, t.src0_param).x();
        float b = load<S>(*i1, t.src1_param).x();
        float c = load<S>(*i2, t.src2_param).x();
        t.dst[i] = store<D>(Op::apply(a, b, c), t.dst_param);
        ++i0;
        ++i1;
        ++i2;
    }
}

// Runs while the task is being prepared, so a wrong source dtype is reported before anything is
// dispatched.
template <class S>
TensorIterator<const typename S::ctype> source_iter(const TensorRef& t) {
    return TensorIterator<const typename S::ctype>::make_iter(typed_ptr<S>(t), t.layout, 0);
}

// Needs no dtype test of its own, because route_dst chose D from this tensor's dtype.
template <class D>
typename D::ctype* dest_ptr(const TensorRef& dst) {
    return static_cast<typename D::ctype*>(dst.raw_ptr);
}

// The record travels by value inside the task (the task keeps it on the
// heap), so a dispatcher that defers or repeats the task owns its own copy.
template <class Op, class S, class D, class Dispatch>
void launch(const ElemwiseKernelArgs<1>& a, const TensorRef& dst, Dispatch&& dispatch) {
    auto it = source_iter<S>(a.param[0]);
    QuantizedUnaryTask<typename S::ctype, typename D::ctype> rec{
            a.size, it, nullptr, param_of<S>(a.param[0]), param_of<D>(dst)};
    rec.dst = dest_ptr<D>(dst);
    dispatch([rec] { run_unary<Op, S, D>(rec); });
}

// Overloads differ in the operand count of ElemwiseKernelArgs, which lets route and route_dst
// serve unary, binary and ternary modes alike.
template <class Op, class S, class D, class Dispatch>
void launch(const ElemwiseKernelArgs<2>& a, const TensorRef& dst, Dispatch&& dispatch) {
    auto i0 = source_iter<S>(a.param[0]);
    auto i1 = source_iter<S>(a.param[1]);
    const DTypeParam& p0 = param_of<S>(a.param[0]);
    const DTypeParam& p1 = param_of<S>(a.param[1]);
    QuantizedBinaryTask<typename S::ctype, typename D::ctype> rec{
            a.size, i0, i1, nullptr, p0, p1, param_of<D>(dst)};
    rec.dst = dest_ptr<D>(dst);
    // The task carries the raw destination pointer, so that memory has to stay valid until the
    // task has run.
    dispatch([rec] { run_binary<Op, S, D>(rec); });
}

template <class Op, class S, class D, class Dispatch>
void launch(const ElemwiseKernelArgs<3>& a, const TensorRef& dst, Dispatch&& dispatch) {
    auto i0 = source_iter<S>(a.param[0]);
    auto i1 = source_iter<S>(a.param[1]);
    auto i2 = source_iter<S>(a.param[2]);
    const DTypeParam& p0 = param_of<S>(a.param[0]);
    const DTypeParam& p1 = param_of<S>(a.param[1]);
    const DTypeParam& p2 = param_of<S>(a.param[2]);
    QuantizedTernaryTask<typename S::ctype, typename D::ctype> rec{
            a.size, i0, i1, i2, nullptr, p0, p1, p2, param_of<D>(dst)};
    rec.dst = dest_ptr<D>(dst);
    dispatch([rec] { run_ternary<Op, S, D>(rec); });
}

[[noreturn]] void impossible() {
    dnn_assert_expr("0", false, "Impossible: internal error.");
    // Reaching this would be undefined behaviour; it relies on the failed assertion above not
    // returning.
    __builtin_unreachable();
}

// Validity is tested first, so the category of an invalid dtype is not asked for.
bool is_quantized(const DType& dt) {
    return dt.valid() && dt.category() == DTypeCategory::QUANTIZED;
}

// With three source and three destination types, each operation is compiled into nine kernels. A
// further dtype needs a traits struct and a case both here and in route.
template <class Op, class S, int N, class Dispatch>
void route_dst(const ElemwiseKernelArgs<N>& a, const TensorRef& dst, Dispatch& d) {
    switch (dst.layout.dtype.enumv()) {
        case DTypeEnum::Quantized8Asymm: return launch<Op, S, QA8>(a, dst, d);
        case DTypeEnum::QuantizedS32: return launch<Op, S, QS32>(a, dst, d);
        case DTypeEnum::QuantizedS8: return launch<Op, S, QS8>(a, dst, d);
        default: impossible();
    }
}

// The per-mode dispatcher: operand 0's dtype, then the destination's.
template <class Op, int N, class Dispatch>
void route(const ElemwiseKernelArgs<N>& a, const TensorRef& dst, Dispatch& d) {
    switch (a.param[0].layout.dtype.enumv()) {
        case DTypeEnum::Quantized8Asymm: return route_dst<Op, QA8>(a, dst, d);
        case DTypeEnum::QuantizedS32: return route_dst<Op, QS32>(a, dst, d);
        case DTypeEnum::QuantizedS8: return route_dst<Op, QS8>(a, dst, d);
        default: impossible();
    }
}

}  // namespace

// Expects a, dst and d in the enclosing scope, and returns so that no case falls through.
#define ROUTE(name) \
    case EMode::name: return route<Op_##name>(a, dst, d);

void ElemwiseMultiTypeImpl::on_quantized_unary_mode(const ElemwiseKernelArgs<1>& a,
                                                    const TensorRef& dst, Elemwise::Mode mode) {
    // Both checks come before route reads the dtype enums, so its switches see only valid
    // quantized dtypes.
    dnn_assert_expr("param[0].layout.dtype.category() == DTypeCategory::QUANTIZED",
                    is_quantized(a.param[0].layout.dtype));
    dnn_assert_expr("dst.layout.dtype.category() == DTypeCategory::QUANTIZED",
                    is_quantized(dst.layout.dtype));
    // The adapter lives only for this call. The task it forwards holds the record and not this
    // object.
    auto d = [this](CpuDispatcher::Task&& t) { dispatch(std::move(t)); };
    switch (mode) {
        ROUTE(RELU) ROUTE(ABS) ROUTE(ACOS) ROUTE(ASIN) ROUTE(CEIL) ROUTE(COS) ROUTE(EXP)
        ROUTE(EXPM1) ROUTE(FLOOR) ROUTE(LOG) ROUTE(LOG1P) ROUTE(NEGATE) ROUTE(SIGMOID)
        ROUTE(SIN) ROUTE(TANH) ROUTE(FAST_TANH) ROUTE(ROUND) ROUTE(ERF) ROUTE(ERFINV)
        ROUTE(ERFC) ROUTE(ERFCINV) ROUTE(H_SWISH)
        default: impossible();
    }
}

void ElemwiseMultiTypeImpl::on_quantized_binary_mode(const ElemwiseKernelArgs<2>& a,
                                                     const TensorRef& dst, Elemwise::Mode mode) {
    const DType& d0 = a.param[0].layout.dtype;
    const DType& d1 = a.param[1].layout.dtype;
    // The dtypes must match because both operands are loaded with one S, but their scales and zero
    // points may differ: each is loaded with its own parameters.
    dnn_assert_expr(
            "param[0].layout.dtype.enumv() == param[1].layout.dtype.enumv() && "
            "param[0].layout.dtype.category() == DTypeCategory::QUANTIZED",
            d0.valid() && d1.valid() && d0.enumv() == d1.enumv() && is_quantized(d0));
    dnn_assert_expr("dst.layout.dtype.category() == DTypeCategory::QUANTIZED",
                    is_quantized(dst.layout.dtype));
    auto d = [this](CpuDispatcher::Task&& t) { dispatch(std::move(t)); };
    switch (mode) {
        ROUTE(ABS_GRAD) ROUTE(ADD) ROUTE(FLOOR_DIV) ROUTE(MAX) ROUTE(MIN) ROUTE(MOD) ROUTE(MUL)
        ROUTE(POW) ROUTE(SIGMOID_GRAD) ROUTE(SUB) ROUTE(SWITCH_GT0) ROUTE(TANH_GRAD)
        ROUTE(TRUE_DIV) ROUTE(LOG_SUM_EXP) ROUTE(LT) ROUTE(LEQ) ROUTE(EQ) ROUTE(FUSE_ADD_RELU)
        ROUTE(FUSE_ADD_SIGMOID) ROUTE(FUSE_ADD_TANH) ROUTE(FAST_TANH_GRAD) ROUTE(ATAN2)
        ROUTE(H_SWISH_GRAD) ROUTE(FUSE_ADD_H_SWISH)
        default: impossible();
    }
}

void ElemwiseMultiTypeImpl::on_quantized_ternary_mode(const ElemwiseKernelArgs<3>& a,
                                                      const TensorRef& dst, Elemwise::Mode mode) {
    const DType& d0 = a.param[0].layout.dtype;
    const DType& d1 = a.param[1].layout.dtype;
    const DType& d2 = a.param[2].layout.dtype;
    // operands 1 and 2 only need to be quantized here; the launcher
    // refuses a dtype other than operand 0's
    dnn_assert_expr(
            "param[0].layout.dtype.category() == DTypeCategory::QUANTIZED && "
            "param[0].layout.dtype.category() == param[1].layout.dtype.category() && "
            "param[0].layout.dtype.category() == param[2].layout.dtype.category()",
            is_quantized(d0) && is_quantized(d1) && is_quantized(d2));
    dnn_assert_expr("dst.layout.dtype.category() == DTypeCategory::QUANTIZED",
                    is_quantized(dst.layout.dtype));
    auto d = [this](CpuDispatcher::Task&& t) { dispatch(std::move(t)); };
    switch (mode) {
        ROUTE(COND_LEQ_MOV) ROUTE(FUSE_MUL_ADD3)
        default: impossible();
    }
}

#undef ROUTE

}  // namespace fallback
}  // namespace dnn
