/*
 * Resolves dtype enum values to constant trait rows that a DType points at. Plain dtypes index a
 * fixed table directly, while the quantized ones go through get_param_dtype_trait to a per-dtype
 * cache that builds one record per distinct scale and zero point. Both kinds of record keep their
 * address for the life of the process, so a DType can hold a bare pointer. The comparison and
 * scale helpers read the parameters back through that pointer, after checking that the dtype has
 * parameters at all.
 */
#include "dnn/dtype.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

namespace dnn {

namespace detail {

#define ROW(name, size_log, low_bit, category, signedness)                              \
    {#name, size_log, low_bit, DTypeEnum::name, DTypeCategory::category,                \
     DTypeSignedness::signedness, false}

// DType::from_enum uses the enum value itself as the index, so a row's position must equal its
// DTypeEnum value. Reordering rows would silently hand out the wrong traits.
const DTypeTrait kPlainDTypeTraits[14] = {
        ROW(Float32, 2, 0, FLOAT, SIGNED),   ROW(Uint8, 0, 0, INT, UNSIGNED),
        ROW(Int8, 0, 0, INT, SIGNED),        ROW(Int16, 1, 0, INT, SIGNED),
        ROW(Int32, 2, 0, INT, SIGNED),       ROW(IntB1, 0, 1, LOWBIT, OTHER),
        ROW(IntB2, 0, 2, LOWBIT, OTHER),     ROW(IntB4, 0, 4, LOWBIT, OTHER),
        ROW(Byte, 0, 0, OTHER, OTHER),       ROW(Float16, 1, 0, FLOAT, SIGNED),
        ROW(UintB4, 0, 4, LOWBIT, OTHER),    ROW(BFloat16, 1, 0, FLOAT, SIGNED),
        ROW(Bool, 0, 0, BOOL, UNSIGNED),     ROW(Uint16, 1, 0, INT, UNSIGNED),
};

#undef ROW

}  // namespace detail

namespace {

#define QROW(name, size_log, low_bit) \
    {#name, size_log, low_bit, DTypeEnum::name, DTypeCategory::QUANTIZED, DTypeSignedness::SIGNED, true}

// Trait rows of the parameterized dtypes, indexed by enumv - 100000.
constexpr DTypeTrait kParamDTypeTraits[6] = {
        QROW(Quantized8Asymm, 0, 0), QROW(QuantizedS32, 2, 0), QROW(QuantizedS8, 0, 0),
        QROW(Quantized4Asymm, 0, 4), QROW(QuantizedS4, 0, 4),  QROW(QuantizedS16, 1, 0),
};

#undef QROW

// Start and length of the parameterized enum range. Together with kNrPlainDTypes they must agree
// with the two tables, because they are the bounds checked before indexing.
constexpr uint32_t kFirstParamEnum = static_cast<uint32_t>(DTypeEnum::Quantized8Asymm);
constexpr uint32_t kNrParamDTypes = 6;
constexpr uint32_t kNrPlainDTypes = 14;

struct ParamKey {
    float scale;
    uint8_t zero_point;
};

// Float equality, so +0.0 and -0.0 share a record. All NaNs are one key:
// otherwise each NaN scale (a broken model file) would add a record per
// request and never compare equal to itself.
struct ParamKeyEqual {
    bool operator()(const ParamKey& a, const ParamKey& b) const {
        if (a.zero_point != b.zero_point) return false;
        if (std::isnan(a.scale) || std::isnan(b.scale))
            return std::isnan(a.scale) && std::isnan(b.scale);
        return a.scale == b.scale;
    }
};

// Keys that compare equal must hash equal. Both zeros therefore leave bits at 0, and NaNs of any
// payload share one fixed pattern; hashing their raw bits would put equal keys in different
// buckets and create duplicate records.
struct ParamKeyHash {
    size_t operator()(const ParamKey& k) const {
        uint32_t bits = 0;
        if (std::isnan(k.scale)) {
            bits = 0x7fc00000u;
        } else if (k.scale != 0.0f) {
            std::memcpy(&bits, &k.scale, sizeof(bits));
        }
        return size_t(bits) ^ size_t(k.zero_point);
    }
};

// One cache per parameterized dtype. Guarded by m_mutex; records are never
// freed, so a DType stays valid while anything holds it.
class ParamCache {
public:
    explicit ParamCache(const DTypeTrait& row) : m_row(row) {}

    // Lookup and insertion happen under one lock, so two threads asking for the same new key get
    // the same record. The map owns records through unique_ptr, which keeps the returned address
    // valid when a later insertion rehashes the table.
    const DTypeParamTrait* get(float scale, uint8_t zero_point) {
        ParamKey key{scale, zero_point};
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_records.find(key);
        if (it != m_records.end()) return it->second.get();
        auto record = std::make_unique<DTypeParamTrait>(
                DTypeParamTrait{m_row, DTypeParam{scale, zero_point}});
        const DTypeParamTrait* result = record.get();
        m_records.emplace(key, std::move(record));
        return result;
    }

private:
    // Held by reference, so the row must outlive the cache; the rows passed in are namespace-scope
    // constants.
    const DTypeTrait& m_row;
    std::mutex m_mutex;
    std::unordered_map<ParamKey, std::unique_ptr<DTypeParamTrait>, ParamKeyHash,
                       ParamKeyEqual>
            m_records;
};

// The caches are never destroyed: dtypes held by other static objects must
// stay readable during process exit.
template <class T>
class NeverDestroyed {
public:
    template <class... Args>
    explicit NeverDestroyed(Args&&... args) {
        ::new (static_cast<void*>(&m_storage)) T(std::forward<Args>(args)...);
    }
    // The object is built by placement new in raw bytes, so launder is needed to get a usable
    // pointer to it from the storage address. The byte array has no destructor of its own, which
    // is what keeps T's from running at exit.
    T& get() { return *std::launder(reinterpret_cast<T*>(&m_storage)); }

private:
    alignas(T) unsigned char m_storage[sizeof(T)];
};

ParamCache& param_cache(uint32_t index) {
    // Function-local statics: each cache is created once, thread-safely, on
    // first use.
    switch (index) {
#define CACHE(i)                                                          \
    case i: {                                                             \
        static NeverDestroyed<ParamCache> cache(kParamDTypeTraits[i]);   \
        return cache.get();                                               \
    }
        CACHE(0) CACHE(1) CACHE(2) CACHE(3) CACHE(4)
#undef CACHE
        default: {
            // Serves index 5, and would also take anything larger, so callers must subtract
            // kFirstParamEnum only after is_param_enum has accepted the value.
            static NeverDestroyed<ParamCache> cache(kParamDTypeTraits[5]);
            return cache.get();
        }
    }
}

bool is_param_enum(uint32_t v) {
    return v >= kFirstParamEnum && v < kFirstParamEnum + kNrParamDTypes;
}

// Valid only for quantized dtypes. The trait pointer is assumed to be the start of a
// DTypeParamTrait; a plain row is a bare DTypeTrait with nothing behind it, so callers test the
// category or the enum first.
const DTypeParam& param_of(DType dt) {
    return reinterpret_cast<const DTypeParamTrait*>(dt.trait())->param;
}

bool almost_equal_scale(float a, float b) {
    float diff = std::fabs(a - b);
    // The relative bound scales with the operands: 1.0 and the next float above it differ by
    // FLT_EPSILON, under the bound of about 2 * FLT_EPSILON. Two zero scales have a relative bound
    // of 0, which the strict comparison would reject, so the FLT_MIN term accepts them.
    return diff < FLT_MIN || diff < std::fabs(a + b) * FLT_EPSILON;
}

}  // namespace

const DTypeParamTrait* detail::get_param_dtype_trait(DTypeEnum enumv, float scale,
                                                     uint8_t zero_point) {
    uint32_t v = static_cast<uint32_t>(enumv);
    dnn_assert(is_param_enum(v));
    return param_cache(v - kFirstParamEnum).get(scale, zero_point);
}

DType DType::from_enum(DTypeEnum enumv) {
    uint32_t v = static_cast<uint32_t>(enumv);
    if (v < kNrPlainDTypes) return DType(&detail::kPlainDTypeTraits[v]);
    // These values name a family of dtypes rather than a single one: without a scale there is no
    // record to point at.
    if (is_param_enum(v))
        ErrorHandler::on_error("cannot construct parameterized DType via DType::from_enum");
    ErrorHandler::on_error("bad DTypeEnum value");
}

void DType::raise_access_error(DType dtype, const char* requested_name) {
    ErrorHandler::on_error(ssprintf("attempt to access dtype %s as %s", dtype.name(),
                                    requested_name ? requested_name : "invalid"));
}

void DType::raise_lowbit_size_error(DType dtype) {
    ErrorHandler::on_error(ssprintf("attempt to get size of lowbit dtype %s", dtype.name()));
}

void DType::raise_size_overflow_error(DType dtype, size_t n) {
    ErrorHandler::on_tensor_size_error(
            ssprintf("byte size of %zu elements of %s overflows", n, dtype.name()));
}

bool dtype_almost_equal(DType lhs, DType rhs) {
    // Handled first because the enum and category of an invalid dtype cannot be read from a trait;
    // an invalid dtype matches only another invalid one.
    if (!lhs.valid() || !rhs.valid()) return lhs == rhs;
    if (lhs.enumv() != rhs.enumv()) return false;
    if (lhs.category() != DTypeCategory::QUANTIZED) return true;
    const DTypeParam& a = param_of(lhs);
    const DTypeParam& b = param_of(rhs);
    if (!almost_equal_scale(a.scale, b.scale)) return false;
    // The zero point counts only for the two asymmetric dtypes. It is still part of the cache key
    // for the symmetric ones, so two of their records may differ in it and compare almost equal
    // here.
    bool asymm = lhs.enumv() == DTypeEnum::Quantized8Asymm ||
                 lhs.enumv() == DTypeEnum::Quantized4Asymm;
    return !asymm || a.zero_point == b.zero_point;
}

float mul_scale(DType lhs, DType rhs) {
    // invalid dtypes would be read through a null pointer below
    dnn_assert(lhs.valid() && rhs.valid());
    // The one mixed pair accepted, and only in this order. Other operands must share an enum
    // value, for example two QuantizedS8 with scales 0.5 and 0.25, which give 0.125.
    bool s8_by_s16 = lhs.enumv() == DTypeEnum::QuantizedS8 &&
                     rhs.enumv() == DTypeEnum::QuantizedS16;
    if (!s8_by_s16) {
        dnn_assert(lhs.enumv() == rhs.enumv());
        // Equal enums may still both be plain dtypes, and param_of would then read past the end of
        // a plain trait row.
        if (!is_param_enum(static_cast<uint32_t>(lhs.enumv())))
            dnn_assert_expr("0", false, "Impossible: internal error.");
    }
    return param_of(lhs).scale * param_of(rhs).scale;
}

}  // namespace dnn
