// Scalar values of dtypes, array conversion and dtype promotion.
#include "engine/dtype_value.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/error.h"
#include "half_convert.h"

namespace engine {

using dnn::DType;
using dnn::DTypeCategory;
using dnn::DTypeEnum;

/* ---------------- DTypeScalar ---------------- */

DTypeScalar& DTypeScalar::set_raw(DType dtype, const void* storage) {
    // The size check has to run before the copy below, which writes dtype.size(1) bytes into the
    // fixed m_storage.
    engine_assert(dtype.valid() && dtype.size(1) <= sizeof(m_storage));
    m_dtype = dtype;
    // Clears the whole buffer so that no bytes of an earlier, wider value stay behind a narrow
    // one. For the same reason storage must not point into m_storage.
    std::memset(m_storage, 0, sizeof(m_storage));
    std::memcpy(m_storage, storage, dtype.size(1));
    return *this;
}

// Keeps the current dtype and stores v in its format. Quantized dtypes take v as the raw stored
// integer, with no scale applied: 3 in a QuantizedS8 of scale 0.5 reads back through
// static_cast_dtype as 1.5.
DTypeScalar& DTypeScalar::assign_int(int64_t v) {
    if (!m_dtype.valid())
        engine_throw("can not assign to dtype %s", m_dtype.name());
    // The width written is that of the argument's type, so each case must cast to exactly the
    // element's storage type.
    auto put = [this](const auto& x) {
        std::memset(m_storage, 0, sizeof(m_storage));
        std::memcpy(m_storage, &x, sizeof(x));
    };
    switch (m_dtype.enumv()) {
        case DTypeEnum::Float32:
            put(static_cast<float>(v));
            break;
        // Signed and unsigned share one cast because only the low 8 bits matter: -1 becomes 0xFF,
        // which reads as -1 in Int8 and 255 in Uint8. Out-of-range values wrap, so 300 is stored
        // as 44.
        case DTypeEnum::Uint8:
        case DTypeEnum::Int8:
        case DTypeEnum::Quantized8Asymm:
        case DTypeEnum::QuantizedS8:
            put(static_cast<uint8_t>(v));
            break;
        case DTypeEnum::Int16:
            put(static_cast<uint16_t>(v));
            break;
        case DTypeEnum::Int32:
        case DTypeEnum::QuantizedS32:
            put(static_cast<int32_t>(v));
            break;
        case DTypeEnum::Float16:
            put(float_to_half_round_away(static_cast<float>(v)));
            break;
        case DTypeEnum::BFloat16:
            put(float_to_bf16(static_cast<float>(v)));
            break;
        // Reached before any put, so the stored value is unchanged when this throws.
        default:
            engine_throw("can not assign to dtype %s", m_dtype.name());
    }
    return *this;
}

/* ---------------- static_cast_dtype ---------------- */

namespace {

// One source element: an integer or a float value.
struct Value {
    // Selects which of the two fields below holds the value; the other is zero. Integers stay
    // apart from floats so that an Int32 such as 16777217, which float cannot represent, reaches
    // an integer target exactly.
    bool is_float;
    int64_t i;
    float f;
};

Value int_value(int64_t v) {
    return {false, v, 0.f};
}
Value float_value(float v) {
    return {true, 0, v};
}

template <typename S>
S load(const void* src, size_t i) {
    // Copying the bytes lets src have any alignment and avoids reading it through an unrelated
    // pointer type.
    S v;
    std::memcpy(&v, static_cast<const uint8_t*>(src) + i * sizeof(S), sizeof(S));
    return v;
}

// Sub-byte elements unpacked into signed values, least significant first.
std::vector<int8_t> unpack_low_bit(DType dtype, const void* src, size_t n) {
    const uint8_t* bytes = static_cast<const uint8_t*>(src);
    std::vector<int8_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        switch (dtype.enumv()) {
            case DTypeEnum::IntB1:
                // A set bit means 1 and a clear bit -1, so the byte 0x05 starts with 1, -1, 1, -1.
                out[i] = (bytes[i / 8] >> (i % 8)) & 1 ? 1 : -1;
                break;
            case DTypeEnum::IntB2:
                // Codes 0 to 3 map to -3, -1, 1, 3, so the byte 0xE4 unpacks to these four in that
                // order.
                out[i] = static_cast<int8_t>(2 * ((bytes[i / 4] >> (2 * (i % 4))) & 3) - 3);
                break;
            default:  // IntB4 and UintB4 share the odd-value rule
                // Codes 0 to 15 map to the odd values -15 to 15: the byte 0x2F gives 15 from its
                // low half, then -11 from its high half.
                out[i] = static_cast<int8_t>(2 * ((bytes[i / 2] >> (4 * (i % 2))) & 15) - 15);
                break;
        }
    }
    return out;
}

[[noreturn]] void bad_source(DType dtype) {
    engine_throw("can not convert from dtype %s", dtype.name());
}

// Declared without a body, so a destination type lacking a specialization below fails to compile.
template <typename T>
struct Target;

template <>
struct Target<bool> {
    // A float is compared unrounded, so 0.4 is true, and so is NaN.
    static bool from(const Value& v) { return v.is_float ? v.f != 0 : v.i != 0; }
};

template <>
struct Target<int> {
    // Drops the fraction of a float, unlike the size targets below: 2.7 gives 2 and -2.7 gives -2.
    static int from(const Value& v) {
        if (!v.is_float)
            return static_cast<int>(v.i);
        // truncation of NaN, infinities and values beyond int is undefined
        if (!(std::fabs(v.f) < 2147483648.f))
            engine_throw("can not convert float value %g to int without precession loss",
                         static_cast<double>(v.f));
        return static_cast<int>(v.f);
    }
};

// Shared by the size targets, which refuse a float that is not a whole number: 3.0 gives 3, while
// 2.5 throws.
template <typename I>
I exact_int(const Value& v) {
    if (!v.is_float)
        return static_cast<I>(v.i);
    float f = v.f;
    // Beyond 2^24 neighbouring integers share one float, so the value may already have been
    // rounded. The negated comparison also catches NaN, for which every ordering test is false.
    if (!(std::fabs(f) <= 16777216.f) || std::trunc(f) != f)
        engine_throw("can not convert float value %g to int without precession loss",
                     static_cast<double>(f));
    // Goes through int64_t because converting a negative float directly to an unsigned type is
    // undefined.
    return static_cast<I>(static_cast<int64_t>(f));
}

template <>
struct Target<size_t> {
    // Found by AcceptsBool; makes static_cast_dtype refuse Bool sources for this target.
    static constexpr bool kAcceptBool = false;
    static size_t from(const Value& v) { return exact_int<size_t>(v); }
};

template <>
struct Target<ptrdiff_t> {
    static constexpr bool kAcceptBool = false;
    static ptrdiff_t from(const Value& v) { return exact_int<ptrdiff_t>(v); }
};

template <>
struct Target<float> {
    static float from(const Value& v) { return v.is_float ? v.f : static_cast<float>(v.i); }
};

template <>
struct Target<double> {
    // Float and quantized sources arrive already rounded to float; only integer sources gain from
    // the wider type.
    static double from(const Value& v) {
        return v.is_float ? static_cast<double>(v.f) : static_cast<double>(v.i);
    }
};

// Targets accept Bool unless they declare kAcceptBool; the specialization below is chosen only
// when that member exists.
template <typename T, typename = void>
struct AcceptsBool : std::true_type {};
template <typename T>
struct AcceptsBool<T, std::void_t<decltype(Target<T>::kAcceptBool)>>
        : std::integral_constant<bool, Target<T>::kAcceptBool> {};

}  // namespace

// Converts n elements of src to T, turning quantized ones into their real values. The switch picks
// one reader for the whole array, and each element then passes through a Value to Target<T>::from.
template <typename T>
void static_cast_dtype(T* dst, DType src_type, const void* src, size_t n) {
    if (!src_type.valid())
        bad_source(src_type);
    // Elements are written as they are converted, so when a Target throws, dst already holds the
    // ones before it.
    auto convert = [&](auto read) {
        for (size_t i = 0; i < n; ++i)
            dst[i] = Target<T>::from(read(i));
    };
    switch (src_type.enumv()) {
        case DTypeEnum::Float32:
            return convert([&](size_t i) { return float_value(load<float>(src, i)); });
        case DTypeEnum::Uint8:
            return convert([&](size_t i) { return int_value(load<uint8_t>(src, i)); });
        case DTypeEnum::Int8:
            return convert([&](size_t i) { return int_value(load<int8_t>(src, i)); });
        case DTypeEnum::Int16:
            return convert([&](size_t i) { return int_value(load<int16_t>(src, i)); });
        case DTypeEnum::Int32:
            return convert([&](size_t i) { return int_value(load<int32_t>(src, i)); });
        case DTypeEnum::IntB1:
        case DTypeEnum::IntB2:
        case DTypeEnum::IntB4:
        case DTypeEnum::UintB4: {
            // Unpacked up front because these elements share bytes and cannot be read with load.
            auto vals = unpack_low_bit(src_type, src, n);
            return convert([&](size_t i) { return int_value(vals[i]); });
        }
        case DTypeEnum::Float16:
            return convert(
                    [&](size_t i) { return float_value(half_to_float(load<uint16_t>(src, i))); });
        case DTypeEnum::BFloat16:
            return convert(
                    [&](size_t i) { return float_value(bf16_to_float(load<uint16_t>(src, i))); });
        case DTypeEnum::Bool:
            // Tested ahead of the loop, so the dtype is refused even when n is 0.
            if (!AcceptsBool<T>::value)
                bad_source(src_type);
            // Any nonzero byte counts as 1, so a stored 2 does not leak into numeric targets.
            return convert([&](size_t i) { return int_value(load<uint8_t>(src, i) ? 1 : 0); });
        case DTypeEnum::Quantized8Asymm: {
            auto p = src_type.param<dnn::dtype::Quantized8Asymm>();
            return convert([&](size_t i) {
                // Widened to int so the difference can go negative: with scale 0.5 and zero point
                // 128, 130 gives 1.0 and 126 gives -1.0.
                int q = load<uint8_t>(src, i), zp = p.zero_point;
                return float_value(p.scale * static_cast<float>(q - zp));
            });
        }
        case DTypeEnum::QuantizedS32: {
            auto p = src_type.param<dnn::dtype::QuantizedS32>();
            return convert([&](size_t i) {
                return float_value(p.scale * static_cast<float>(load<int32_t>(src, i)));
            });
        }
        case DTypeEnum::QuantizedS8: {
            auto p = src_type.param<dnn::dtype::QuantizedS8>();
            return convert([&](size_t i) {
                return float_value(p.scale * static_cast<float>(load<int8_t>(src, i)));
            });
        }
        default:
            bad_source(src_type);
    }
}

// The template body is visible only here, so other sources can link just these types. A new one
// needs a Target specialization and a line here.
template void static_cast_dtype<bool>(bool*, DType, const void*, size_t);
template void static_cast_dtype<int>(int*, DType, const void*, size_t);
template void static_cast_dtype<size_t>(size_t*, DType, const void*, size_t);
template void static_cast_dtype<ptrdiff_t>(ptrdiff_t*, DType, const void*, size_t);
template void static_cast_dtype<float>(float*, DType, const void*, size_t);
template void static_cast_dtype<double>(double*, DType, const void*, size_t);

/* ---------------- dtype_promotion ---------------- */

namespace {

// The tolerance is absolute, not relative to the scales; a NaN scale is never close.
bool scale_close(float s0, float s1) {
    float diff = s0 - s1;
    return std::fabs(static_cast<double>(diff)) < 1e-6;
}

// The symmetric quantized dtypes: equal when their scales agree.
template <class Q>
DType promote_scaled(DType t0, DType t1) {
    auto param0 = t0.param<Q>();
    auto param1 = t1.param<Q>();
    engine_assert_expr("fabs(param0.scale - param1.scale) < 1e-6",
                       scale_close(param0.scale, param1.scale),
                       "trying to promote two %s with different scale, this usually does not "
                       "make sense: %f vs %f",
                       Q::kName, param0.scale, param1.scale);
    // The scales may still differ within the tolerance, and the result carries the one of t0.
    return t0;
}

// Called for two quantized dtypes that are not equal, so it accepts only pairs of one kind whose
// parameters nearly agree.
DType promote_quantized(DType t0, DType t1) {
    engine_assert(t0.enumv() == t1.enumv(), "promoting unexpected quantized DType: %s and %s",
                  t0.name(), t1.name());
    switch (t0.enumv()) {
        case DTypeEnum::Quantized8Asymm: {
            auto param0 = t0.param<dnn::dtype::Quantized8Asymm>();
            auto param1 = t1.param<dnn::dtype::Quantized8Asymm>();
            engine_assert_expr(
                    "param0.zero_point == param1.zero_point && fabs(param0.scale - "
                    "param1.scale) < 1e-6",
                    param0.zero_point == param1.zero_point &&
                            scale_close(param0.scale, param1.scale),
                    "trying to promote two Quantized8Asymm with different scale or zero_point, "
                    "this usually does not make sense: (%f, %u) vs (%f, %u)",
                    param0.scale, param0.zero_point, param1.scale, param1.zero_point);
            return t0;
        }
        case DTypeEnum::QuantizedS8:
            return promote_scaled<dnn::dtype::QuantizedS8>(t0, t1);
        case DTypeEnum::QuantizedS32:
            return promote_scaled<dnn::dtype::QuantizedS32>(t0, t1);
        default:
            // QuantizedS32 has its own case above, so this condition is false whenever it is
            // reached.
            engine_assert(t0.enumv() == DTypeEnum::QuantizedS32,
                          "promoting unsupported quantized DType: %s", t0.name());
            return t0;
    }
}

}  // namespace

DType dtype_promotion(DType t0, DType t1) {
    engine_assert_expr("t0 != dtype::Byte() && t1 != dtype::Byte()",
                       t0 != dnn::dtype::Byte() && t1 != dnn::dtype::Byte());
    // an invalid dtype has no trait to read
    engine_assert(t0.valid() && t1.valid(), "dtype promotion involves an invalid dtype: %s %s",
                  t0.name(), t1.name());
    // Comes before the rules below, so Float16 with itself stays Float16 and a low-bit dtype with
    // itself is accepted.
    if (t0 == t1)
        return t0;
    bool q0 = t0.category() == DTypeCategory::QUANTIZED;
    bool q1 = t1.category() == DTypeCategory::QUANTIZED;
    if (q0 && q1)
        return promote_quantized(t0, t1);
    // A quantized dtype wins over a plain one and keeps its parameters: QuantizedS8 with Float32
    // gives that QuantizedS8.
    if (q0)
        return t0;
    if (q1)
        return t1;

    // Float16 survives only when paired with itself or a quantized dtype; otherwise it counts as
    // Float32.
    if (t0.enumv() == DTypeEnum::Float16)
        t0 = dnn::dtype::Float32();
    if (t1.enumv() == DTypeEnum::Float16)
        t1 = dnn::dtype::Float32();
    // Decided before signedness and size, so Int32 with Float32 gives Float32 although both have
    // the same width.
    if (t0.category() != t1.category())
        return dnn::dtype::Float32();
    if (t0.signedness() != t1.signedness())
        engine_throw("dtype promotion rule between different signedness is undefined: %s %s",
                     t0.name(), t1.name());
    // From here the choice rests on element size, so low-bit dtypes are turned away first.
    if (t0.is_low_bit())
        DType::raise_lowbit_size_error(t0);
    if (t1.is_low_bit())
        DType::raise_lowbit_size_error(t1);
    // The wider dtype wins, as Int32 does over Int8; at equal size the result is t1.
    return t0.size() > t1.size() ? t0 : t1;
}

}  // namespace engine
