/*
 * Computes max and average pooling on the CPU for seven element types. The naive exec checks the
 * call, turns the format's axes into a Geometry of sizes and element strides, and dispatches one
 * task that runs max_pooling or average_pooling. Those loops visit each output element and let
 * Geometry::walk enumerate its window, while a small struct per dtype supplies the start value,
 * the step and the averaging rule. Positions in the padding are not read: MAX skips them, and
 * AVERAGE counts them as real zeros in a divisor that is always the full window area. The fallback
 * class delegates to the naive one.
 */
#include "fallback/pooling.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "dnn/dtype.h"
#include "dnn/errors.h"
#include "dnn/handle.h"
#include "fallback/half.h"

namespace dnn {
namespace naive {

namespace {

using Mode = param::Pooling::Mode;
using Format = param::Pooling::Format;

constexpr const char* kOutside = "The pooling window lies outside completely";

// Valid just for a dtype whose trait really is a DTypeParamTrait, because the cast is unchecked.
// Here it is reached from Q8A alone.
const DTypeParam& qparam(DType d) {
    return reinterpret_cast<const DTypeParamTrait*>(d.trait())->param;
}

float half_away(float x) { return std::round(x); }

// A float rounded half away from zero into [lo, hi]; NaN gives lo.
int64_t round_clamped(float v, int64_t lo, int64_t hi) {
    float r = half_away(v);
    // Written as a negation so that NaN, for which every comparison is false, also takes this
    // exit.
    if (!(r >= static_cast<float>(lo))) return lo;
    // The test is >= because INT32_MAX becomes 2147483648 as a float. A value of exactly that size
    // has to leave here, before a conversion that would not fit 32 bits.
    if (r >= static_cast<float>(hi)) return hi;
    return static_cast<int64_t>(r);
}

// Sizes and window of one call, where an element of each tensor lies, and
// the window walk shared by the kernels. Channel c sits in block c / pack
// at lane c % pack; unpacked formats have pack 1.
struct Geometry {
    // C counts single channels, that is blocks times pack, not the extent of the channel axis.
    size_t N, C, IH, IW, OH, OW;
    // Signed, because subtracting the padding can give a coordinate below zero.
    int64_t pad_h, pad_w, stride_h, stride_w, window_h, window_w;
    size_t pack;
    // element strides: batch, channel block, channel lane, height, width
    size_t sn, scb, sci, sh, sw;
    // The same strides for dst. They are kept apart because the output has its own height and
    // width, so its contiguous strides differ.
    size_t dn, dcb, dci, dh, dw;

    // With pack 4, channel 6 lies in block 1 at lane 2, giving scb + 2 * sci. With pack 1 the lane
    // is always 0 and sci plays no part.
    size_t src_plane(size_t n, size_t c) const { return n * sn + c / pack * scb + c % pack * sci; }
    size_t dst_plane(size_t n, size_t c) const { return n * dn + c / pack * dcb + c % pack * dci; }
    size_t dst_at(size_t oh, size_t ow) const { return oh * dh + ow * dw; }

    // fn(offset of the input element from its plane) for the window of
    // output (oh, ow); returns how many positions lay inside the image.
    template <class Fn>
    size_t walk(size_t oh, size_t ow, Fn&& fn) const {
        size_t inside = 0;
        for (int64_t fh = 0; fh < window_h; ++fh) {
            // With stride 2, padding 1 and a window of 3, output row 0 covers rows -1, 0 and 1,
            // and output row 1 covers rows 1, 2 and 3. Row -1 is skipped, so the first window sees
            // two rows.
            int64_t ih = static_cast<int64_t>(oh) * stride_h + fh - pad_h;
            if (ih < 0 || ih >= static_cast<int64_t>(IH)) continue;
            for (int64_t fw = 0; fw < window_w; ++fw) {
                int64_t iw = static_cast<int64_t>(ow) * stride_w + fw - pad_w;
                if (iw < 0 || iw >= static_cast<int64_t>(IW)) continue;
                fn(static_cast<size_t>(ih) * sh + static_cast<size_t>(iw) * sw);
                ++inside;
            }
        }
        return inside;
    }

    // The full window including padding. Average kernels divide by it, so a zero-sized window must
    // be handled before they are called.
    uint64_t area() const { return static_cast<uint64_t>(window_h) * static_cast<uint64_t>(window_w); }
    bool has_output() const { return N && C && OH && OW; }
};

// Per dtype: the MAX start value and combination, and the AVERAGE of a
// window. T is the storage type.
struct F32 {
    using T = float;
    // The lowest finite value, not minus infinity: a window holding nothing but NaN or minus
    // infinity returns -FLT_MAX.
    static T max_start(DType) { return -FLT_MAX; }
    // maximum that ignores NaN elements; +0 above -0
    static void max_step(T& cur, T x) {
        if (std::isnan(x)) return;
        // Equal floats differ in bits only as +0 and -0. The AND of the two patterns clears the
        // sign unless both are -0, so the result does not depend on the order of the walk.
        if (x == cur) {
            uint32_t a, b;
            std::memcpy(&a, &cur, 4);
            std::memcpy(&b, &x, 4);
            a &= b;
            std::memcpy(&cur, &a, 4);
        } else if (x > cur) {
            cur = x;
        }
    }
    template <class Walk>
    static T average(DType, const T* plane, const Geometry& g, size_t, Walk&& walk) {
        float sum = 0.f;
        walk([&](size_t i) { sum += plane[i]; });
        // Dividing by the area rather than the number of elements read makes padding count as
        // zeros: a 2x2 window with 3 and 5 inside gives 8 / 4 = 2.
        return sum / static_cast<float>(g.area());
    }
    static T zero(DType) { return 0.f; }
};

// Half precision with its own NaN rule: the negated comparison lets a NaN replace cur and lets the
// next element replace the NaN, so a NaN survives only as the last element walked. This differs
// from F32, which ignores NaN.
struct F16 {
    using T = fallback::Half;
    // Bit pattern of the lowest finite half, -65504.
    static T max_start(DType) { return {0xFBFF}; }
    static void max_step(T& cur, T x) {
        if (!(fallback::widen(x) < fallback::widen(cur))) cur = x;
    }
    template <class Walk>
    static T average(DType, const T* plane, const Geometry& g, size_t, Walk&& walk) {
        T sum{0};
        walk([&](size_t i) {
            // The running sum is narrowed after each addition, so the result depends on the walk
            // order. A wider accumulator would change the output.
            sum = fallback::narrow_half(fallback::widen(sum) + fallback::widen(plane[i]));
        });
        // The divisor goes through half precision too. Integers above 2048 are not all
        // representable there, so a very large window may divide by a rounded area.
        float area = fallback::widen(fallback::narrow_half(static_cast<float>(g.area())));
        return fallback::narrow_half(fallback::widen(sum) / area);
    }
    static T zero(DType) { return {0}; }
};

// Follows the F16 scheme in the other 16-bit format, including its treatment of NaN and the
// narrowing after each addition. With 8 significant bits, the area is certain to be exact only up
// to 256.
struct BF16 {
    using T = fallback::BFloat16;
    // Bit pattern of the lowest finite bfloat16.
    static T max_start(DType) { return {0xFF7F}; }
    static void max_step(T& cur, T x) {
        if (!(fallback::widen(cur) > fallback::widen(x))) cur = x;
    }
    template <class Walk>
    static T average(DType, const T* plane, const Geometry& g, size_t, Walk&& walk) {
        T sum{0};
        walk([&](size_t i) {
            sum = fallback::narrow_bfloat16(fallback::widen(sum) + fallback::widen(plane[i]));
        });
        float area = fallback::widen(fallback::narrow_bfloat16(static_cast<float>(g.area())));
        return fallback::narrow_bfloat16(fallback::widen(sum) / area);
    }
    static T zero(DType) { return {0}; }
};

// 32-bit sums wrap, as a 32-bit accumulator does.
template <class Walk, typename T>
int32_t sum32(const T* plane, Walk&& walk) {
    uint32_t sum = 0;
    // Going through int32_t first sign-extends negative elements. The addition itself is unsigned,
    // so wrapping is well defined.
    walk([&](size_t i) { sum += static_cast<uint32_t>(static_cast<int32_t>(plane[i])); });
    return static_cast<int32_t>(sum);
}

struct I8 {
    using T = int8_t;
    static T max_start(DType) { return INT8_MIN; }
    static void max_step(T& cur, T x) { cur = x > cur ? x : cur; }
    template <class Walk>
    static T average(DType, const T* plane, const Geometry& g, size_t, Walk&& walk) {
        // Integer division truncates toward zero: a sum of -7 over an area of 4 gives -1, where
        // QS8 rounds -1.75 to -2.
        int64_t v = static_cast<int64_t>(sum32(plane, walk)) / static_cast<int64_t>(g.area());
        return static_cast<T>(v < INT8_MIN ? INT8_MIN : v > INT8_MAX ? INT8_MAX : v);
    }
    static T zero(DType) { return 0; }
};

// Inherits storage, start value and max step from I8 and hides only average, which rounds half
// away from zero instead of truncating.
struct QS8 : I8 {
    template <class Walk>
    static T average(DType, const T* plane, const Geometry& g, size_t, Walk&& walk) {
        float v = static_cast<float>(sum32(plane, walk)) / static_cast<float>(g.area());
        return static_cast<T>(round_clamped(v, INT8_MIN, INT8_MAX));
    }
};

// The 32-bit sum wraps before the division, so clamping the quotient does not undo an overflow of
// the sum.
struct QS32 {
    using T = int32_t;
    static T max_start(DType) { return INT32_MIN; }
    static void max_step(T& cur, T x) { cur = x > cur ? x : cur; }
    template <class Walk>
    static T average(DType, const T* plane, const Geometry& g, size_t, Walk&& walk) {
        float v = static_cast<float>(sum32(plane, walk)) / static_cast<float>(g.area());
        return static_cast<T>(round_clamped(v, INT32_MIN, INT32_MAX));
    }
    static T zero(DType) { return 0; }
};

struct Q8A {
    using T = uint8_t;
    static T max_start(DType) { return 0; }
    static void max_step(T& cur, T x) { cur = x > cur ? x : cur; }
    template <class Walk>
    static T average(DType dt, const T* plane, const Geometry& g, size_t inside, Walk&& walk) {
        uint32_t zp = qparam(dt).zero_point;
        uint32_t sum = static_cast<uint32_t>(sum32(plane, walk));
        // A real zero is stored as the zero point, so each padded position adds zp. With zp 128
        // and a 2x2 window holding only the value 200, the sum is 200 + 3 * 128 = 584 and the
        // average 146.
        sum += zp * static_cast<uint32_t>(g.area() - inside);
        float v = static_cast<float>(static_cast<int32_t>(sum)) / static_cast<float>(g.area());
        return static_cast<T>(round_clamped(v, 0, 255));
    }
    static T zero(DType dt) { return qparam(dt).zero_point; }
};

// A maximum needs at least one real element, so a window wholly in the padding throws. This is
// found output by output, and earlier outputs have already been written by then.
template <class Ops>
void max_pooling(const TensorRef& src, const TensorRef& dst, const Geometry& g) {
    using T = typename Ops::T;
    // Refuses an empty window before anything is written, but only if there is an output to
    // compute.
    if (g.has_output() && (g.window_h == 0 || g.window_w == 0)) dnn_throw(kOutside);
    const T* s = static_cast<const T*>(src.raw_ptr);
    T* d = static_cast<T*>(dst.raw_ptr);
    for (size_t n = 0; n < g.N; ++n)
    for (size_t c = 0; c < g.C; ++c) {
        const T* plane = s + g.src_plane(n, c);
        T* out = d + g.dst_plane(n, c);
        for (size_t oh = 0; oh < g.OH; ++oh)
            for (size_t ow = 0; ow < g.OW; ++ow) {
                T cur = Ops::max_start(src.layout.dtype);
                size_t inside = g.walk(oh, ow, [&](size_t i) { Ops::max_step(cur, plane[i]); });
                if (!inside) dnn_throw(kOutside);
                out[g.dst_at(oh, ow)] = cur;
            }
    }
}

// Unlike max_pooling, this accepts windows without a real element: an empty window or one wholly
// in the padding yields the dtype's zero, which is the zero point for Q8A.
template <class Ops>
void average_pooling(const TensorRef& src, const TensorRef& dst, const Geometry& g) {
    using T = typename Ops::T;
    DType dt = src.layout.dtype;
    const T* s = static_cast<const T*>(src.raw_ptr);
    T* d = static_cast<T*>(dst.raw_ptr);
    bool empty = g.window_h == 0 || g.window_w == 0;
    for (size_t n = 0; n < g.N; ++n)
    for (size_t c = 0; c < g.C; ++c) {
        const T* plane = s + g.src_plane(n, c);
        T* out = d + g.dst_plane(n, c);
        for (size_t oh = 0; oh < g.OH; ++oh)
            for (size_t ow = 0; ow < g.OW; ++ow) {
                if (empty) {
                    out[g.dst_at(oh, ow)] = Ops::zero(dt);
                    continue;
                }
                // A first walk that only counts. Q8A needs the count to weigh the padding, and the
                // second walk inside average does the reading.
                size_t inside = g.walk(oh, ow, [](size_t) {});
                out[g.dst_at(oh, ow)] = Ops::average(dt, plane, g, inside, [&](auto&& fn) {
                    g.walk(oh, ow, fn);
                });
            }
    }
}

[[noreturn]] void not_built(const char* what) {
    dnn_throw(ssprintf("Pooling: %s is not supported in this build", what));
}

}  // namespace

// Checks the layouts before asking for the workspace size, then requires the caller's buffer to be
// at least that large.
void PoolingImpl::check_call(const TensorRef& src, const TensorRef& dst,
                             const Workspace& workspace) {
    check_exec(src.layout, dst.layout);
    size_t workspace_in_bytes = workspace.size;
    size_t required_workspace_in_bytes = get_workspace_in_bytes(src.layout, dst.layout);
    dnn_assert(workspace_in_bytes >= required_workspace_in_bytes);
}

// Resolves format, dtype and mode on the calling thread, so unsupported combinations fail before
// any task is dispatched.
void PoolingImpl::exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) {
    check_call(src, dst, workspace);
    const Param& p = param();
    // batch, channel and height axes per format; width follows height
    // (two after it for NHWCD4); packed formats scale channels by the pack
    size_t nb, hb, cb, pack;
    switch (p.format) {
        case Format::NCHW: nb = 0, hb = 2, cb = 1, pack = 1; break;
        case Format::NHWC: nb = 0, hb = 1, cb = 3, pack = 1; break;
        case Format::NHWCD4: nb = 0, hb = 1, cb = 2, pack = 4; break;
        case Format::NCHW4: nb = 0, hb = 2, cb = 1, pack = 4; break;
        case Format::NCHW32: nb = 0, hb = 2, cb = 1, pack = 32; break;
        case Format::NCHW88: nb = 0, hb = 2, cb = 1, pack = 8; break;
        case Format::NCHW44: nb = 0, hb = 2, cb = 1, pack = 4; break;
        case Format::CHWN4: nb = 3, hb = 1, cb = 0, pack = 4; break;
        default:
            dnn_assert_expr("param().format == Param::Format::NHWCD4", false);
    }
    // For NHWCD4 the channel block axis sits between height (1) and width (3).
    size_t wb = p.format == Format::NHWCD4 ? hb + 2 : hb + 1;
    // both layouts are contiguous (check_exec); the lane axis of a packed
    // format is the last one
    const TensorLayout& sl = src.layout;
    const TensorLayout& dl = dst.layout;
    size_t lane = sl.ndim - 1;
    // the shape check reads no lane axis (CHWN4 not even the rank): a lane
    // axis of another extent would move the reads past the tensor
    if (pack > 1)
        dnn_assert(sl.ndim == 5 && sl[4] == pack, "pooling %s needs 5 axes, the last of %zu",
                   sl.to_string().c_str(), pack);
    auto st = [](const TensorLayout& l, size_t axis) { return static_cast<size_t>(l.stride[axis]); };
    // The initialisers follow the field order of Geometry. The channel product is checked for
    // overflow because it drives the loops and the plane offsets.
    Geometry g{sl[nb], mul_overflow_checked(sl[cb], pack), sl[hb], sl[wb], dl[hb], dl[wb],
               p.pad_h, p.pad_w, p.stride_h, p.stride_w, p.window_h, p.window_w,
               pack,
               st(sl, nb), st(sl, cb), pack > 1 ? st(sl, lane) : 0, st(sl, hb), st(sl, wb),
               st(dl, nb), st(dl, cb), pack > 1 ? st(dl, lane) : 0, st(dl, hb), st(dl, wb)};
    DTypeEnum e = src.layout.dtype.enumv();
    // Must cover the cases of the final switch, whose default treats whatever is left as
    // Quantized8Asymm.
    bool known = e == DTypeEnum::Float32 || e == DTypeEnum::Float16 ||
                 e == DTypeEnum::BFloat16 || e == DTypeEnum::Int8 ||
                 e == DTypeEnum::QuantizedS8 || e == DTypeEnum::QuantizedS32 ||
                 e == DTypeEnum::Quantized8Asymm;
    dnn_assert_expr("0", known, "Impossible: internal error.");
    if (p.mode == Mode::AVERAGE_COUNT_EXCLUDE_PADDING) not_built("AVERAGE_WITHOUT_PADDING");
    dnn_assert_expr("0", p.mode == Mode::MAX || p.mode == Mode::AVERAGE,
                    "Impossible: internal error.");
    bool is_max = p.mode == Mode::MAX;
    // The argument is only a tag carrying the Ops type. The task captures copies, so it does not
    // refer to this frame if it runs later.
    auto run = [&](auto ops) {
        using Ops = decltype(ops);
        static_cast<CpuHandle*>(handle())->dispatcher()->dispatch([src, dst, g, is_max] {
            if (is_max) return max_pooling<Ops>(src, dst, g);
            average_pooling<Ops>(src, dst, g);
        });
    };
    switch (e) {
        case DTypeEnum::Float32: return run(F32{});
        case DTypeEnum::Float16: return run(F16{});
        case DTypeEnum::BFloat16: return run(BF16{});
        case DTypeEnum::Int8: return run(I8{});
        case DTypeEnum::QuantizedS8: return run(QS8{});
        case DTypeEnum::QuantizedS32: return run(QS32{});
        default: return run(Q8A{});
    }
}

}  // namespace naive

namespace fallback {

void PoolingImpl::exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) {
    check_call(src, dst, workspace);
    // The qualified name calls the base version directly; an unqualified call would come back to
    // this function.
    naive::PoolingImpl::exec(src, dst, workspace);
}

void register_pooling_creator() {
    register_creator(OprKind::Pooling, [](Handle* handle) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<PoolingImpl>(handle);
    });
}

}  // namespace fallback
}  // namespace dnn
