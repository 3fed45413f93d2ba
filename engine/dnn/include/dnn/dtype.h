#pragma once
// Element types of tensors. A DType is one pointer to a constant trait
// record, so copying and comparing dtypes costs one word. Quantized dtypes get
// one record per distinct parameter value, cached for the life of the process,
// so dtypes with equal parameters are the same pointer.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "dnn/errors.h"

namespace dnn {

// Stored in model files; the values are fixed.
enum class DTypeEnum : uint32_t {
    Float32 = 0,
    Uint8 = 1,
    Int8 = 2,
    Int16 = 3,
    Int32 = 4,
    IntB1 = 5,
    IntB2 = 6,
    IntB4 = 7,
    Byte = 8,
    Float16 = 9,
    UintB4 = 10,
    BFloat16 = 11,
    Bool = 12,
    Uint16 = 13,
    Quantized8Asymm = 100000,
    QuantizedS32 = 100001,
    QuantizedS8 = 100002,
    Quantized4Asymm = 100003,
    QuantizedS4 = 100004,
    QuantizedS16 = 100005,
};

enum class DTypeCategory : uint32_t {
    OTHER = 0,
    FLOAT = 1,
    INT = 2,
    LOWBIT = 3,
    QUANTIZED = 4,
    BOOL = 5,
};

enum class DTypeSignedness : uint32_t {
    OTHER = 0,
    UNSIGNED = 1,
    SIGNED = 2,
};

struct DTypeTrait {
    const char* name;
    uint16_t size_log;  // log2 of the element size in bytes
    uint16_t low_bit;   // bits per element of sub-byte types, else 0
    DTypeEnum enumv;
    DTypeCategory category;
    DTypeSignedness signedness;
    bool has_param;
};

// Quantization parameter; zero_point is used by the asymmetric dtypes only.
struct DTypeParam {
    float scale;
    uint8_t zero_point;
};

// The record a parameterized dtype points to: its dtype's trait row followed
// by the parameter.
struct DTypeParamTrait {
    DTypeTrait trait;
    DTypeParam param;
};
// A DType points at the trait member; the record is reached by casting back.
static_assert(std::is_standard_layout<DTypeParamTrait>::value &&
                      offsetof(DTypeParamTrait, trait) == 0,
              "the trait must be the first member of a parameterized record");

class DType {
public:
    DType() = default;

    bool valid() const { return m_trait != nullptr; }
    // "invalid" for an invalid dtype, as every message naming a dtype prints.
    const char* name() const { return m_trait ? m_trait->name : "invalid"; }
    DTypeEnum enumv() const { return m_trait->enumv; }
    DTypeCategory category() const { return m_trait->category; }
    DTypeSignedness signedness() const { return m_trait->signedness; }
    uint16_t low_bit() const { return m_trait->low_bit; }
    bool is_low_bit() const { return m_trait->low_bit != 0; }
    bool has_param() const { return m_trait->has_param; }
    const DTypeTrait* trait() const { return m_trait; }

    // Element size in bytes; fails for sub-byte dtypes.
    size_t size() const {
        check_valid_for_size();
        if (m_trait->low_bit) raise_lowbit_size_error(*this);
        return size_t(1) << m_trait->size_log;
    }

    // Bytes taken by n elements (sub-byte dtypes round up to whole bytes).
    size_t size(size_t n) const {
        check_valid_for_size();
        if (!m_trait->low_bit) {
            // a wrapped byte count would let n elements fit a tiny block
            if (n > (SIZE_MAX >> m_trait->size_log)) raise_size_overflow_error(*this, n);
            return n << m_trait->size_log;
        }
        // split n to keep n * low_bit from overflowing
        size_t bits = size_t(m_trait->low_bit);
        return n / 8 * bits + ((n % 8) * bits + 7) / 8;
    }

    bool operator==(const DType& rhs) const { return m_trait == rhs.m_trait; }
    bool operator!=(const DType& rhs) const { return m_trait != rhs.m_trait; }

    // The quantization parameter read as parameterized dtype class T (e.g.
    // dtype::QuantizedS8); fails through raise_access_error when this dtype
    // is not T.
    template <class T>
    const DTypeParam& param() const {
        if (!m_trait || m_trait->enumv != T::kEnum) raise_access_error(*this, T::kName);
        return reinterpret_cast<const DTypeParamTrait*>(m_trait)->param;
    }

    // The plain dtype of a value 0 to 13; parameterized or unknown values fail.
    static DType from_enum(DTypeEnum enumv);

    // "attempt to access dtype %s as %s": data of dtype accessed as another
    // element type (named by requested_name).
    [[noreturn]] static void raise_access_error(DType dtype, const char* requested_name);
    // "attempt to get size of lowbit dtype %s"
    [[noreturn]] static void raise_lowbit_size_error(DType dtype);
    // The byte size of n elements does not fit in 64 bits (a tensor-size
    // error).
    [[noreturn]] static void raise_size_overflow_error(DType dtype, size_t n);

protected:
    explicit DType(const DTypeTrait* trait) : m_trait(trait) {}

private:
    void check_valid_for_size() const {
        // a size of no dtype would be a null read
        dnn_assert(valid(), "size of an invalid dtype");
    }

    const DTypeTrait* m_trait = nullptr;
};

namespace detail {
// Rows of the plain dtypes, indexed by DTypeEnum value 0 to 13.
extern const DTypeTrait kPlainDTypeTraits[14];
// The cached record of a parameterized dtype (created on first request).
const DTypeParamTrait* get_param_dtype_trait(DTypeEnum enumv, float scale, uint8_t zero_point);
}  // namespace detail

namespace dtype {

#define DNN_PLAIN_DTYPE(Name)                                                     \
    class Name : public DType {                                                   \
    public:                                                                       \
        static constexpr DTypeEnum kEnum = DTypeEnum::Name;                       \
        static constexpr const char* kName = #Name;                               \
        Name() : DType(&detail::kPlainDTypeTraits[static_cast<uint32_t>(kEnum)]) {} \
    };

DNN_PLAIN_DTYPE(Float32)
DNN_PLAIN_DTYPE(Uint8)
DNN_PLAIN_DTYPE(Int8)
DNN_PLAIN_DTYPE(Int16)
DNN_PLAIN_DTYPE(Int32)
DNN_PLAIN_DTYPE(IntB1)
DNN_PLAIN_DTYPE(IntB2)
DNN_PLAIN_DTYPE(IntB4)
DNN_PLAIN_DTYPE(Byte)
DNN_PLAIN_DTYPE(Float16)
DNN_PLAIN_DTYPE(UintB4)
DNN_PLAIN_DTYPE(BFloat16)
DNN_PLAIN_DTYPE(Bool)
DNN_PLAIN_DTYPE(Uint16)

#undef DNN_PLAIN_DTYPE

// Base of the parameterized dtypes: the record comes from the cache.
template <DTypeEnum E>
class ParamDType : public DType {
public:
    static constexpr DTypeEnum kEnum = E;
    using DType::param;
    const DTypeParam& param() const {
        return reinterpret_cast<const DTypeParamTrait*>(trait())->param;
    }

protected:
    ParamDType(float scale, uint8_t zero_point)
            : DType(&detail::get_param_dtype_trait(E, scale, zero_point)->trait) {}
};

#define DNN_SCALE_DTYPE(Name)                                           \
    class Name : public ParamDType<DTypeEnum::Name> {                   \
    public:                                                             \
        static constexpr const char* kName = #Name;                     \
        explicit Name(float scale) : ParamDType(scale, 0) {}            \
    };

#define DNN_ASYMM_DTYPE(Name)                                                 \
    class Name : public ParamDType<DTypeEnum::Name> {                         \
    public:                                                                   \
        static constexpr const char* kName = #Name;                           \
        Name(float scale, uint8_t zero_point) : ParamDType(scale, zero_point) {} \
    };

DNN_ASYMM_DTYPE(Quantized8Asymm)
DNN_SCALE_DTYPE(QuantizedS32)
DNN_SCALE_DTYPE(QuantizedS8)
DNN_ASYMM_DTYPE(Quantized4Asymm)
DNN_SCALE_DTYPE(QuantizedS4)
DNN_SCALE_DTYPE(QuantizedS16)

#undef DNN_SCALE_DTYPE
#undef DNN_ASYMM_DTYPE

}  // namespace dtype

// Tolerant equality for matching a computed quantized dtype against accepted
// ones: same kind, scales equal within FLT_MIN absolute or FLT_EPSILON
// relative, and equal zero points for the asymmetric kinds.
bool dtype_almost_equal(DType lhs, DType rhs);

// Product of two quantized dtypes' scales.
float mul_scale(DType lhs, DType rhs);

// Compile-time mapping from a C++ element type to its dtype, for typed data
// accessors: CTypeToDType<float>::dtype is dtype::Float32.
template <typename ctype>
struct CTypeToDType;

template <> struct CTypeToDType<float> { using dtype = dtype::Float32; };
template <> struct CTypeToDType<int8_t> { using dtype = dtype::Int8; };
template <> struct CTypeToDType<uint8_t> { using dtype = dtype::Uint8; };
template <> struct CTypeToDType<int16_t> { using dtype = dtype::Int16; };
template <> struct CTypeToDType<uint16_t> { using dtype = dtype::Uint16; };
template <> struct CTypeToDType<int32_t> { using dtype = dtype::Int32; };
template <> struct CTypeToDType<bool> { using dtype = dtype::Bool; };

template <typename ctype>
DType ctype_to_dtype() {
    return typename CTypeToDType<ctype>::dtype();
}

}  // namespace dnn
