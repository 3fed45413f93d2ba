#pragma once
// Values of data types: one scalar of any dtype that fits 8 bytes, array
// conversion into plain C++ types, and the common dtype of two dtypes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "dnn/dtype.h"

namespace engine {

class DTypeScalar {
public:
    DTypeScalar() = default;
    DTypeScalar(dnn::DType dtype, const void* storage) { set_raw(dtype, storage); }

    // Copies one element of dtype (which must fit 8 bytes) from storage.
    DTypeScalar& set_raw(dnn::DType dtype, const void* storage);
    // Stores v in this scalar's dtype, raw for the quantized ones.
    DTypeScalar& assign_int(int64_t v);

    dnn::DType dtype() const { return m_dtype; }
    const void* storage() const { return m_storage; }

    // The stored bytes read as T; T must not be larger than the storage.
    template <typename T>
    T get_raw() const {
        static_assert(sizeof(T) <= sizeof(m_storage) && std::is_trivially_copyable<T>::value,
                      "scalar storage holds 8 bytes");
        T v;
        std::memcpy(&v, m_storage, sizeof(T));
        return v;
    }

    bool operator==(const DTypeScalar& rhs) const {
        return m_dtype == rhs.m_dtype && !std::memcmp(m_storage, rhs.m_storage, sizeof(m_storage));
    }
    bool operator!=(const DTypeScalar& rhs) const { return !(*this == rhs); }

private:
    alignas(8) uint8_t m_storage[8] = {};
    dnn::DType m_dtype;
};

// Converts n elements of dtype at src into dst. T is one of bool, int,
// size_t, ptrdiff_t, float, double.
template <typename T>
void static_cast_dtype(T* dst, dnn::DType src_type, const void* src, size_t n = 1);

// The common dtype of two dtypes.
dnn::DType dtype_promotion(dnn::DType t0, dnn::DType t1);

}  // namespace engine
