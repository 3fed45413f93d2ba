/*
 * Fills a tensor with evenly spaced numbers from a start towards a stop value. exec() checks the
 * call, maps the dtype to a Kind and puts one task on the handle's dispatcher. That task runs
 * linspace_kern(), which computes each value in double and converts it to the element type as it
 * is stored. The task holds plain copies plus the raw destination pointer, so the destination
 * memory must stay alive until the task has run.
 */
#include "fallback/linspace.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "dnn/errors.h"
#include "dnn/handle.h"
#include "kernels/fallback/half.h"

namespace dnn {
namespace fallback {

namespace {

// Toward zero into 32 bits, saturating; NaN gives 0.
int32_t to_int32(double v) {
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

uint16_t to_bfloat16(double v) {
    float f = static_cast<float>(v);
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof(bits));
    if ((bits & 0x7f800000u) == 0x7f800000u)  // inf or NaN: a NaN stays a NaN
        return static_cast<uint16_t>((bits >> 16) | ((bits & 0xffffu) ? 1u : 0u));
    // Rounds to nearest, ties to even, by adding 0x7fff plus the lowest kept bit: 0x3f808000 gives
    // 0x3f80, while 0x3f818000 carries and gives 0x3f82.
    return static_cast<uint16_t>((bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16);
}

template <typename T>
void store(void* ptr, size_t i, T v) {
    std::memcpy(static_cast<char*>(ptr) + i * sizeof(T), &v, sizeof(T));
}

enum class Kind { F32, F16, BF16, I32, I16, I8, U8 };

void linspace_kern(const param::Linspace& p, Kind kind, void* dst, size_t n) {
    if (n == 0) return;
    double span = p.stop - p.start;
    // With start 0, stop 10 and n 5, the step is 2.5 and the last value 10 if the stop is
    // included, else 2 and 8. The max() keeps n = 1 from dividing by zero; the single value is
    // then start.
    double step = p.include_stop ? span / static_cast<double>(std::max<size_t>(n - 1, 1))
                                 : span / static_cast<double>(std::max<size_t>(n, 1));
    for (size_t i = 0; i < n; ++i) {
        double v = std::fma(step, static_cast<double>(i), p.start);
        switch (kind) {
            case Kind::F32: store(dst, i, static_cast<float>(v)); break;
            case Kind::F16: store(dst, i, float_to_half(static_cast<float>(v))); break;
            case Kind::BF16: store(dst, i, to_bfloat16(v)); break;
            case Kind::I32: store(dst, i, to_int32(v)); break;
            // The narrow kinds saturate at 32 bits first and then keep the low bits, so 300.0
            // becomes 44 in I8 and U8.
            case Kind::I16: store(dst, i, static_cast<int16_t>(to_int32(v))); break;
            case Kind::I8: store(dst, i, static_cast<int8_t>(to_int32(v))); break;
            case Kind::U8: store(dst, i, static_cast<uint8_t>(to_int32(v))); break;
        }
    }
}

}  // namespace

void LinspaceImpl::exec(const TensorRef& dst, const Workspace& workspace) {
    check_exec(dst.layout, workspace.size);
    size_t n = dst.layout.total_nr_elems();
    Kind kind = Kind::F32;
    switch (dst.layout.dtype.enumv()) {
        case DTypeEnum::Float32: kind = Kind::F32; break;
        case DTypeEnum::Float16: kind = Kind::F16; break;
        case DTypeEnum::BFloat16: kind = Kind::BF16; break;
        case DTypeEnum::Int32: kind = Kind::I32; break;
        case DTypeEnum::Int16: kind = Kind::I16; break;
        case DTypeEnum::Int8: kind = Kind::I8; break;
        case DTypeEnum::Uint8: kind = Kind::U8; break;
        default: dnn_assert(0, "Impossible: internal error.");
    }
    // the parameter travels with the task: the operator may be gone when it runs
    param::Linspace p = param();
    void* ptr = dst.raw_ptr;
    static_cast<CpuHandle*>(handle())->dispatcher()->dispatch(
            [p, kind, ptr, n] { linspace_kern(p, kind, ptr, n); });
}

void register_linspace_creator() {
    register_creator(OprKind::Linspace, [](Handle* handle) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<LinspaceImpl>(handle);
    });
}

}  // namespace fallback
}  // namespace dnn
