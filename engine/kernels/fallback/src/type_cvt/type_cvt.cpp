/*
 * Converts tensors element by element to Float32 or Int8 from Float32, Uint8, Int8 or Int32. The
 * exec method sorts the request by memory layout and dtype pair on the calling thread, and queues
 * a task only for a pair that the typed loops handle; other requests end in an exception there.
 * The queued task then looks at the two dtypes again to pick its loop, so the pairs admitted by
 * exec and the switches in the task have to be changed together.
 */
#include "fallback/type_cvt.h"

#include <cmath>
#include <memory>
#include <cstdint>
#include <utility>

#include "dnn/errors.h"
#include "dnn/handle.h"

namespace dnn {
namespace fallback {

namespace {

using E = DTypeEnum;

[[noreturn]] void raise_not_supported(DType src, DType dst) {
    dnn_throw(ssprintf("TypeCvt from %s to %s is not supported in this build", src.name(),
                       dst.name()));
}

bool in_list(E e, std::initializer_list<E> list) {
    for (E i : list) {
        if (i == e) return true;
    }
    return false;
}

// The buffers arrive untyped, so S and D must match the stored element types exactly; a wrong
// pairing would compile and misread the memory.
template <typename S, typename D, typename F>
void convert(const void* src, void* dst, size_t n, F f) {
    const S* s = static_cast<const S*>(src);
    D* d = static_cast<D*>(dst);
    for (size_t i = 0; i < n; ++i) d[i] = f(s[i]);
}

// Holds both tensor references by value, so a queued task does not depend on exec's reference
// parameters still existing.
struct CvtRecord {
    TensorRef src, dst;
};

// Relies on the filter in exec: a destination other than Float32 is taken as Int8, and a source
// not named in a switch is read as int32_t. Admitting a new dtype in exec without a case here
// would reinterpret its data.
void run_cvt(const CvtRecord& r) {
    size_t n = r.src.layout.total_nr_elems();
    const void* s = r.src.raw_ptr;
    void* d = r.dst.raw_ptr;
    E se = r.src.layout.dtype.enumv();
    if (r.dst.layout.dtype.enumv() == E::Float32) {
        switch (se) {
            case E::Float32: return convert<float, float>(s, d, n, [](float x) { return x; });
            case E::Uint8: return convert<uint8_t, float>(s, d, n, [](uint8_t x) { return float(x); });
            case E::Int8: return convert<int8_t, float>(s, d, n, [](int8_t x) { return float(x); });
            default:
                return convert<int32_t, float>(s, d, n, [](int32_t x) { return float(x); });
        }
    }
    switch (se) {
        case E::Float32: return convert<float, int8_t>(s, d, n, float_to_int8_wrap);
        case E::Uint8:
            return convert<uint8_t, int8_t>(s, d, n, [](uint8_t x) { return static_cast<int8_t>(x); });
        case E::Int8: return convert<int8_t, int8_t>(s, d, n, [](int8_t x) { return x; });
        default:
            // Narrowing keeps the low eight bits instead of saturating: 200 becomes -56 and 300
            // becomes 44.
            return convert<int32_t, int8_t>(s, d, n, [](int32_t x) { return static_cast<int8_t>(x); });
    }
}

const std::initializer_list<E> kGeneralList = {
        E::Float32, E::Uint8, E::Int8, E::Int16, E::Int32, E::Float16, E::BFloat16, E::Bool,
        E::Quantized8Asymm, E::QuantizedS32, E::QuantizedS8, E::Quantized4Asymm, E::QuantizedS4};

}  // namespace

// Truncates toward zero into int32_t, then keeps the low byte: 300.7 becomes 300 and then 44.
// Values outside the int32_t range are pinned first because casting them directly is undefined, so
// 1e10 ends as -1 and -1e10 as 0. The upper test uses 2^31 with >= because INT32_MAX has no exact
// float form, while -2^31 has one and is itself a legal input.
int8_t float_to_int8_wrap(float x) {
    int32_t v;
    if (std::isnan(x)) {
        v = 0;
    } else if (x >= 2147483648.0f) {
        v = INT32_MAX;
    } else if (x < -2147483648.0f) {
        v = INT32_MIN;
    } else {
        v = static_cast<int32_t>(x);
    }
    return static_cast<int8_t>(v);
}

void TypeCvtImpl::exec(const TensorRef& src, const TensorRef& dst) {
    check_exec(src.layout, dst.layout);
    E se = src.layout.dtype.enumv(), de = dst.layout.dtype.enumv();
    bool four_bit = in_list(se, {E::Quantized4Asymm, E::QuantizedS4}) ||
                    in_list(de, {E::Quantized4Asymm, E::QuantizedS4});
    // the kernel walks both tensors densely; a format that pads its rows
    // (image2d row pitch) takes the general path
    bool dense = src.layout.is_contiguous() && src.layout.is_physical_contiguous() &&
                 dst.layout.is_contiguous() && dst.layout.is_physical_contiguous();
    if (dense && !four_bit) {
        if (de == E::Float32 || de == E::Int8) {
            if (in_list(se, {E::Float32, E::Uint8, E::Int8, E::Int32})) {
                CvtRecord r{src, dst};
                auto* cpu = static_cast<CpuHandle*>(handle());
                return cpu->dispatcher()->dispatch([r] { run_cvt(r); });
            }
            if (in_list(se, {E::Int16, E::Float16, E::BFloat16, E::Bool, E::Quantized8Asymm,
                             E::QuantizedS32, E::QuantizedS8}))
                raise_not_supported(src.layout.dtype, dst.layout.dtype);
            dnn_throw("bad dtype");
        }
        if (in_list(de, {E::Uint8, E::Int16, E::Int32, E::Float16, E::BFloat16, E::Bool,
                         E::Quantized8Asymm, E::QuantizedS32, E::QuantizedS8}))
            raise_not_supported(src.layout.dtype, dst.layout.dtype);
        dnn_throw("bad dtype");
    }
    check_exec(src.layout, dst.layout);
    // The list decides only which error is raised: a known pair is reported by its two dtype
    // names, anything else as a bad dtype.
    if (in_list(de, kGeneralList) && in_list(se, kGeneralList))
        raise_not_supported(src.layout.dtype, dst.layout.dtype);
    dnn_throw("bad dtype");
}

void register_type_cvt_creator() {
    register_creator(OprKind::TypeCvt, [](Handle* handle) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<TypeCvtImpl>(handle);
    });
}

}  // namespace fallback
}  // namespace dnn
