/*
 * Reduces the middle extent B of data seen as A x B x C, giving A x C results. ReduceImpl::exec
 * derives the extents and dispatches a Float32 or quantized kernel when the tensor and mode suit
 * it, and otherwise hands the work to the fallback class. For floats, reduce_f32 maps the mode to
 * a lane step, and run then chooses between reduce_row for adjacent elements and reduce_slice for
 * columns. Start values, scalar steps and the joining of lanes come from the fallback model.
 */
#include "arm_common/reduce.h"

#include <cmath>
#include <memory>

#include "arm_common/neon.h"
#include "dnn/errors.h"
#include "dnn/handle.h"
#include "fallback/reduce_model.h"

namespace dnn {
namespace arm_common {

namespace {

using Mode = param::Reduce::Mode;
namespace model = fallback::reduce_model;

// Per mode: the lane step; the scalar step of single columns is the model's.
struct Sum {
    static float32x4_t step(float32x4_t acc, float32x4_t x) { return vaddq_f32(acc, x); }
};
struct SumSqr {
    // The fused form rounds once per element, not once for the square and again for the sum.
    static float32x4_t step(float32x4_t acc, float32x4_t x) { return vfmaq_f32(acc, x, x); }
};
struct Product {
    static float32x4_t step(float32x4_t acc, float32x4_t x) { return vmulq_f32(acc, x); }
};
struct Min {
    // A NaN in either operand gives a NaN in that lane, here and in Max.
    static float32x4_t step(float32x4_t acc, float32x4_t x) { return vminq_f32(acc, x); }
};
struct Max {
    static float32x4_t step(float32x4_t acc, float32x4_t x) { return vmaxq_f32(acc, x); }
};

// Element k goes to lane k % 4 while full vectors last, so a float sum is grouped by lane and may
// round differently from a left-to-right sum.
template <class Op>
float reduce_row(Mode m, const float* s, size_t B) {
    float start = model::start(m), r = model::mean_factor(B);
    float32x4_t v = vdupq_n_f32(start);
    size_t k = 0;
    float lanes[4];
    if (m == Mode::MIN || m == Mode::MAX) {
        for (; k + 4 <= B; k += 4) v = Op::step(v, vld1q_f32(s + k));
        // Copying a leftover into all four lanes is harmless for a minimum or maximum, but would
        // count it four times in a sum or product.
        for (; k < B; ++k) v = Op::step(v, vdupq_n_f32(s[k]));
        vst1q_f32(lanes, v);
        // The leftovers are already in the lanes, so start takes the place of the scalar tail.
        return model::combine(m, lanes, start, r);
    }
    // Too short for a vector, so no lanes are joined and MEAN has to be scaled here.
    if (B <= 3) {
        float acc = start;
        for (; k < B; ++k) acc = model::lane_step(m, acc, s[k]);
        return m == Mode::MEAN ? acc * r : acc;
    }
    for (; k + 4 <= B; k += 4) v = Op::step(v, vld1q_f32(s + k));
    // The tail gets its own accumulator: for B = 10 the lanes take elements 0 to 7 and t takes 8
    // and 9 before combine joins them.
    float t = start;
    for (; k < B; ++k) t = model::lane_step(m, t, s[k]);
    vst1q_f32(lanes, v);
    return model::combine(m, lanes, t, r);
}

// One slice of B rows of C columns: four columns per lane group, four
// groups per pass over the rows so that each pass reads 64 bytes of a row.
template <class Op>
void reduce_slice(Mode m, const float* s, float* d, size_t B, size_t C) {
    float start = model::start(m), r = model::mean_factor(B);
    float32x4_t vr = vdupq_n_f32(r);
    size_t c = 0;
    // For C = 23 this is 20: one pass of 16 columns, one of 4, then three single columns.
    size_t grouped = C >= 4 ? C / 4 * 4 : 0;
    for (; c + 16 <= grouped; c += 16) {
        float32x4_t v0 = vdupq_n_f32(start), v1 = v0, v2 = v0, v3 = v0;
        for (size_t b = 0; b < B; ++b) {
            const float* row = s + b * C + c;
            v0 = Op::step(v0, vld1q_f32(row));
            v1 = Op::step(v1, vld1q_f32(row + 4));
            v2 = Op::step(v2, vld1q_f32(row + 8));
            v3 = Op::step(v3, vld1q_f32(row + 12));
        }
        // MEAN runs with the Sum step, so its factor is applied once, after the last row.
        if (m == Mode::MEAN) {
            v0 = vmulq_f32(v0, vr), v1 = vmulq_f32(v1, vr);
            v2 = vmulq_f32(v2, vr), v3 = vmulq_f32(v3, vr);
        }
        vst1q_f32(d + c, v0);
        vst1q_f32(d + c + 4, v1);
        vst1q_f32(d + c + 8, v2);
        vst1q_f32(d + c + 12, v3);
    }
    for (; c < grouped; c += 4) {
        float32x4_t v = vdupq_n_f32(start);
        for (size_t b = 0; b < B; ++b) v = Op::step(v, vld1q_f32(s + b * C + c));
        if (m == Mode::MEAN) v = vmulq_f32(v, vr);
        vst1q_f32(d + c, v);
    }
    // Leftover columns use scalar_step, whereas reduce_row uses lane_step; the two are separate
    // model functions and should not be swapped.
    for (; c < C; ++c) {
        float acc = start;
        for (size_t b = 0; b < B; ++b) acc = model::scalar_step(m, acc, s[b * C + c]);
        d[c] = m == Mode::MEAN ? acc * r : acc;
    }
}

template <class Op>
void run(Mode m, const float* src, float* dst, size_t A, size_t B, size_t C) {
    // With C = 1 the reduced elements are adjacent, so they can fill vectors; reduce_slice would
    // take them one at a time.
    if (C == 1) {
        for (size_t a = 0; a < A; ++a) dst[a] = reduce_row<Op>(m, src + a * B, B);
        return;
    }
    for (size_t a = 0; a < A; ++a) reduce_slice<Op>(m, src + a * B * C, dst + a * C, B, C);
}

}  // namespace

// A mode outside these cases leaves dst unwritten, which is why exec tests the mode first.
void reduce_f32(Mode mode, const float* src, float* dst, size_t A, size_t B, size_t C) {
    switch (mode) {
        case Mode::SUM:
        case Mode::MEAN:
            return run<Sum>(mode, src, dst, A, B, C);
        case Mode::SUM_SQR:
            return run<SumSqr>(mode, src, dst, A, B, C);
        case Mode::PRODUCT:
            return run<Product>(mode, src, dst, A, B, C);
        case Mode::MIN:
            return run<Min>(mode, src, dst, A, B, C);
        case Mode::MAX:
            return run<Max>(mode, src, dst, A, B, C);
    }
}

void ReduceImpl::exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) {
    check_exec(src.layout, dst.layout, workspace.size);
    ReduceExtents e = reduce_axis_extents(src.layout, static_cast<size_t>(param().axis));
    Mode m = param().mode;
    const TensorLayout& sl = src.layout;
    // The kernels compute offsets as a * B * C + b * C + c, which holds only for contiguous data.
    bool plain = sl.is_contiguous() && param().data_type == DataType::DEFAULT;
    DTypeCategory cat = sl.dtype.category();
    auto* dispatcher = static_cast<CpuHandle*>(handle())->dispatcher();
    if (plain && cat == DTypeCategory::FLOAT && sl.dtype.enumv() == DTypeEnum::Float32 &&
        static_cast<uint32_t>(m) <= static_cast<uint32_t>(Mode::MEAN)) {
        const float* s = static_cast<const float*>(src.raw_ptr);
        float* d = static_cast<float*>(dst.raw_ptr);
        // The pointers and extents are captured by value, so the task does not refer to locals of
        // exec.
        return dispatcher->dispatch([m, s, d, e] { reduce_f32(m, s, d, e.A, e.B, e.C); });
    }
    if (plain && cat == DTypeCategory::QUANTIZED && quantized_kernel_takes(sl.dtype, m, e.B)) {
        const void* s = src.raw_ptr;
        void* d = dst.raw_ptr;
        DType dt = sl.dtype;
        return dispatcher->dispatch([m, dt, s, d, e] { reduce_quantized(m, dt, s, d, e.A, e.B, e.C); });
    }
    // Takes other types, strided sources, non-default data types and quantized cases that the
    // kernel declines.
    fallback::ReduceImpl::exec(src, dst, workspace);
}

void register_reduce_creator() {
    register_creator(OprKind::Reduce, [](Handle* handle) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<ReduceImpl>(handle);
    });
}

}  // namespace arm_common
}  // namespace dnn
