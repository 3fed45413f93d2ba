#pragma once
// Element access and the arithmetic of the portable elementwise kernels,
// shared with the levels above that must give the same bits.
#include <cmath>
#include <cstdint>

#include "dnn/basic_types.h"
#include "fallback/half.h"

namespace dnn {
namespace fallback {

// Storage type T computed in type C: floats in Float32, integers in 32-bit
// unsigned arithmetic so that sums and products wrap.
template <typename T>
struct ElemTraits;

template <>
struct ElemTraits<float> {
    using C = float;
    static constexpr DTypeEnum kEnum = DTypeEnum::Float32;
    static constexpr const char* kName = "Float32";
    static float load(float v) { return v; }
    static float store(float c) { return c; }
};
template <>
struct ElemTraits<Half> {
    using C = float;
    static constexpr DTypeEnum kEnum = DTypeEnum::Float16;
    static constexpr const char* kName = "Float16";
    static float load(Half v) { return widen(v); }
    static Half store(float c) { return narrow_half(c); }
};
template <>
struct ElemTraits<BFloat16> {
    using C = float;
    static constexpr DTypeEnum kEnum = DTypeEnum::BFloat16;
    static constexpr const char* kName = "BFloat16";
    static float load(BFloat16 v) { return widen(v); }
    static BFloat16 store(float c) { return narrow_bfloat16(c); }
};

template <typename T, DTypeEnum E, const char* const* N>
struct IntElemTraits {
    using C = uint32_t;
    static constexpr DTypeEnum kEnum = E;
    static constexpr const char* kName = *N;
    static uint32_t load(T v) { return static_cast<uint32_t>(static_cast<int32_t>(v)); }
    static T store(uint32_t c) { return static_cast<T>(c); }
};
namespace detail {
inline constexpr const char* kInt32Name = "Int32";
inline constexpr const char* kInt16Name = "Int16";
inline constexpr const char* kInt8Name = "Int8";
inline constexpr const char* kUint8Name = "Uint8";
}  // namespace detail
template <>
struct ElemTraits<int32_t> : IntElemTraits<int32_t, DTypeEnum::Int32, &detail::kInt32Name> {};
template <>
struct ElemTraits<int16_t> : IntElemTraits<int16_t, DTypeEnum::Int16, &detail::kInt16Name> {};
template <>
struct ElemTraits<int8_t> : IntElemTraits<int8_t, DTypeEnum::Int8, &detail::kInt8Name> {};
template <>
struct ElemTraits<uint8_t> : IntElemTraits<uint8_t, DTypeEnum::Uint8, &detail::kUint8Name> {};

// Fails "attempt to access dtype %s as %s" unless the data is of type T.
template <typename T>
void check_access(DType dtype) {
    if (!dtype.valid() || dtype.enumv() != ElemTraits<T>::kEnum)
        DType::raise_access_error(dtype, ElemTraits<T>::kName);
}

// Maximum of a sum and 0 that prefers the number: a NaN gives +0, and so
// does -0.
inline float relu_num(float x) { return x > 0.0f ? x : 0.0f; }

struct OpAdd {
    template <typename C>
    static C apply(C a, C b) { return a + b; }
};
struct OpSub {
    template <typename C>
    static C apply(C a, C b) { return a - b; }
};
struct OpMul {
    template <typename C>
    static C apply(C a, C b) { return a * b; }
};
struct OpTrueDiv {
    static float apply(float a, float b) { return a / b; }
};
struct OpFuseAddRelu {
    static float apply(float a, float b) { return relu_num(a + b); }
};
struct OpFuseAddSigmoid {
    static float apply(float a, float b) {
        float e = std::exp(-(a + b));
        float d = 1.0f + e;
        return 1.0f / d;
    }
};

// a * b + c: one rounding for floats, wrapped for integers.
inline float fma3(float a, float b, float c) { return std::fma(a, b, c); }
inline uint32_t fma3(uint32_t a, uint32_t b, uint32_t c) { return a * b + c; }
// a * b + c * d: c * d rounded first for floats.
inline float fma4(float a, float b, float c, float d) {
    float t = c * d;
    return std::fma(a, b, t);
}
inline uint32_t fma4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a * b + c * d; }

}  // namespace fallback
}  // namespace dnn
