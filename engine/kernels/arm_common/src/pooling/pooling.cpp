/*
 * Picks a NEON pooling kernel from a fixed, ordered list and runs it, or hands the call to the
 * portable pooling when none fits. exec flattens the layouts and parameters into a PoolingArgs and
 * runs the first entry whose usable test passes; find_usable, on which the workspace size depends,
 * walks the same list in the same order. The run functions start one dispatcher task per plane, n
 * * ic in all, and a task writes just its own output plane. The list is built once and shared by
 * all operators.
 */
#include "arm_common/pooling.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "arm_common/neon.h"
#include "dnn/errors.h"
#include "dnn/handle.h"
#include "pooling_window.h"

namespace dnn {
namespace arm_common {

namespace {

using Algo = PoolingImpl::AlgoBase;
// make_args casts the mode and format enums to uint32_t and the tests compare the results with
// these numbers, so they must keep the values of the parameter enums.
constexpr uint32_t kMax = 0, kAverage = 1;
constexpr uint32_t kNchw = 0, kNchw44 = 7;

// Fails instead of truncating: an extent of 2^32 + 1 would otherwise turn into 1 and pass the
// shape tests.
uint32_t to_u32(size_t v) {
    dnn_assert_expr("v <= std::numeric_limits<uint32_t>::max()",
                    v <= std::numeric_limits<uint32_t>::max(), "value too large: %zu", v);
    return static_cast<uint32_t>(v);
}

// A broad first test. The second test of a list entry narrows it to the types that have a kernel,
// so a float type other than Float32 ends in the portable pooling.
bool float_or_quantized(const PoolingArgs& a) {
    DTypeCategory c = a.src_type.category();
    return c == DTypeCategory::FLOAT || c == DTypeCategory::QUANTIZED;
}
bool window(const PoolingArgs& a, uint32_t w) { return a.filter[0] == w && a.filter[1] == w; }
bool stride(const PoolingArgs& a, uint32_t s) { return a.stride[0] == s && a.stride[1] == s; }
bool exactly_int8(const PoolingArgs& a) { return a.src_type == dtype::Int8(); }
bool in_ge2(const PoolingArgs& a) { return a.isz[0] >= 2 && a.isz[1] >= 2; }
bool out_ge2(const PoolingArgs& a) { return a.osz[0] >= 2 && a.osz[1] >= 2; }
bool is_f32(const PoolingArgs& a) { return a.src_type.enumv() == DTypeEnum::Float32; }
bool nchw(const PoolingArgs& a) { return a.format == kNchw; }
bool max_or_average(const PoolingArgs& a) { return a.mode == kMax || a.mode == kAverage; }

bool nchw44_int8(const PoolingArgs& a, uint32_t w) {
    DTypeEnum e = a.src_type.enumv();
    bool i8 = exactly_int8(a);
    return (e == DTypeEnum::QuantizedS8 || i8) && a.format == kNchw44 &&
           (a.mode == kMax || (a.mode == kAverage && !i8)) && window(a, w) &&
           (stride(a, 1) || stride(a, 2));
}

// ---- Float32 2 x 2 stride 2 -------------------------------------------

// Maximum that ignores NaN elements (+0 above -0), as the portable one.
inline float nanmax(float cur, float x) {
    // A NaN x leaves cur as it is, even if cur is NaN too; the next line lets the first real
    // number replace a NaN. The result is therefore NaN only when both operands are.
    if (std::isnan(x)) return cur;
    if (std::isnan(cur) || x > cur) return x;
    if (x == cur) {
        // Equal values have the same bits unless they are zeros of opposite sign. The AND clears
        // the sign there, 0x80000000 & 0x00000000 = 0, giving +0, and leaves other equal pairs
        // unchanged.
        uint32_t u, v;
        std::memcpy(&u, &cur, 4);
        std::memcpy(&v, &x, 4);
        u &= v;
        std::memcpy(&cur, &u, 4);
    }
    return cur;
}

// The vector maximum that ignores NaN lanes of either operand. FMAXNM alone
// lets only a quiet NaN give way; a signalling one would come out as NaN.
inline float32x4_t nanmax(float32x4_t a, float32x4_t b) {
    // NaN lanes of b take the value of a, then NaN lanes of a take the repaired b. For a = 2, b =
    // NaN both become 2; if both are NaN the lane stays NaN, which the callers' non-NaN starting
    // value rules out.
    float32x4_t b1 = vbslq_f32(vceqq_f32(b, b), b, a);
    float32x4_t a1 = vbslq_f32(vceqq_f32(a, a), a, b1);
    return vmaxnmq_f32(a1, b1);
}

// Extents and paddings are signed 64-bit so that a window start such as 2 * i - PH can go below
// zero and be compared with it. The pointers are borrowed and address a single plane.
struct Plane {
    const float* s;
    float* d;
    int64_t IH, IW, OH, OW, PH, PW;
};

// Output (i, j) with bounds tests, elements in row order.
void border_f32(const Plane& p, bool is_max, int64_t i, int64_t j) {
    // With PH = 1, output row 0 starts at input row -1, so the loop skips that row and reads row 0
    // alone.
    int64_t r0 = 2 * i - p.PH, c0 = 2 * j - p.PW;
    // The starting value is also the result of a MAX window that holds no pixel or nothing but
    // NaN. Since it is -FLT_MAX and not minus infinity, a window of minus infinities gives
    // -FLT_MAX as well.
    float acc = is_max ? -FLT_MAX : 0.f;
    for (int64_t r = r0; r < r0 + 2; ++r) {
        if (r < 0 || r >= p.IH) continue;
        for (int64_t c = c0; c < c0 + 2; ++c) {
            if (c < 0 || c >= p.IW) continue;
            float x = p.s[r * p.IW + c];
            acc = is_max ? nanmax(acc, x) : acc + x;
        }
    }
    // AVERAGE divides by the full four cells, so padding counts as zeros: a corner window with the
    // single pixel 8 gives 2.
    p.d[i * p.OW + j] = is_max ? acc : acc * 0.25f;
}

// Output (i, j) of a window inside the plane, by the vector arithmetic.
void inner_f32(const Plane& p, bool is_max, int64_t i, int64_t j) {
    // There are no bounds tests here: the caller must pass an (i, j) whose four pixels exist,
    // which pool2x2_f32 ensures with its row test and j_lo, j_hi.
    const float* a = p.s + (2 * i - p.PH) * p.IW + (2 * j - p.PW);
    const float* b = a + p.IW;
    // The columns are added first and then the two sums, the same order as in inner4_f32, so an
    // output has the same bits whether it falls in a vector or in the tail. The outer maximum with
    // -FLT_MAX covers a window of four NaNs, as in border_f32.
    float v = is_max ? nanmax(-FLT_MAX, nanmax(nanmax(a[0], b[0]), nanmax(a[1], b[1])))
                     : ((a[0] + b[0]) + (a[1] + b[1])) * 0.25f;
    p.d[i * p.OW + j] = v;
}

// Outputs 0 .. n - 1 (n a multiple of 4) of rows a and b, four from eight
// columns of the two rows at a time.
template <bool kMax>
void inner4_f32(const float* a, const float* b, float* d, int64_t n) {
    using pooling::max_key;
    for (int64_t j = 0; j < n; j += 4, a += 8, b += 8) {
        float32x4_t a0 = vld1q_f32(a), a1 = vld1q_f32(a + 4);
        float32x4_t b0 = vld1q_f32(b), b1 = vld1q_f32(b + 4);
        float32x4_t r;
        // kMax is the template parameter here and hides the mode constant of the same name, whose
        // value is 0.
        if (kMax) {
            // on order keys: the emulated maximum-number step costs x86 tens
            // of operations a vector, the integer maximum one
            int32x4_t m0 = vmaxq_s32(max_key(a0), max_key(b0));
            int32x4_t m1 = vmaxq_s32(max_key(a1), max_key(b1));
            // m0 holds columns 0 to 3 and m1 columns 4 to 7. The unzips give columns 0, 2, 4, 6
            // and 1, 3, 5, 7, so each lane compares the two columns of one window.
            int32x4_t k = vmaxq_s32(vuzp1q_s32(m0, m1), vuzp2q_s32(m0, m1));
            r = pooling::from_max_key(vmaxq_s32(vdupq_n_s32(pooling::kLowestKey), k));
        } else {
            // Lane 0 is (a[0] + b[0]) + (a[1] + b[1]). Changing the order of these additions would
            // change rounding and part the vectors from the scalar tail.
            r = vmulq_f32(vpaddq_f32(vaddq_f32(a0, b0), vaddq_f32(a1, b1)), vdupq_n_f32(0.25f));
        }
        vst1q_f32(d + j, r);
    }
}

// Splits an output row into a left border, whole vectors, single inner outputs and a right border,
// so that bounds tests are paid for only near the edges.
void pool2x2_f32(const Plane& p, bool is_max) {
    // outputs whose window lies inside: 2j - PW >= 0 and 2j - PW + 1 < IW
    int64_t j_lo = (p.PW + 1) / 2;
    // For IW = 5, PW = 1 this gives (5 - 2 + 1) / 2 + 1 = 3: output 2 covers columns 3 and 4,
    // output 3 would start past the end. The guard is needed because division truncates toward
    // zero: IW = 1, PW = 0 would give -1 / 2 + 1 = 1 and admit a window that reads column 1.
    int64_t j_hi = p.IW + p.PW >= 2 ? (p.IW - 2 + p.PW) / 2 + 1 : 0;
    if (j_hi > p.OW) j_hi = p.OW;
    // When no window lies fully inside, this empties the inner range and keeps n4 from going
    // negative; the last loop then computes the whole remaining row with bounds tests.
    if (j_lo > j_hi) j_lo = j_hi;
    for (int64_t i = 0; i < p.OH; ++i) {
        int64_t r0 = 2 * i - p.PH;
        // A row of windows that hangs over the top or bottom has no inner part, so all its outputs
        // take the tested path.
        if (r0 < 0 || r0 + 1 >= p.IH) {
            for (int64_t j = 0; j < p.OW; ++j) border_f32(p, is_max, i, j);
            continue;
        }
        int64_t j = 0;
        for (; j < j_lo; ++j) border_f32(p, is_max, i, j);
        // With 7 inner outputs, 4 go through the vectors and the other 3 through inner_f32.
        int64_t n4 = (j_hi - j) / 4 * 4;
        const float* a = p.s + r0 * p.IW + (2 * j - p.PW);
        (is_max ? inner4_f32<true> : inner4_f32<false>)(a, a + p.IW, p.d + i * p.OW + j, n4);
        j += n4;
        for (; j < j_hi; ++j) inner_f32(p, is_max, i, j);
        for (; j < p.OW; ++j) border_f32(p, is_max, i, j);
    }
}

void run_f32_2x2(const PoolingArgs& a) {
    bool is_max = a.mode == kMax;
    const float* src = static_cast<const float*>(a.src_ptr);
    float* dst = static_cast<float*>(a.dst_ptr);
    size_t in_plane = size_t(a.isz[0]) * a.isz[1], out_plane = size_t(a.osz[0]) * a.osz[1];
    // The task captures this copy by value, so it does not depend on the caller's argument object
    // while it runs.
    PoolingArgs args = a;
    static_cast<CpuHandle*>(a.handle)->dispatcher()->dispatch(
            [args, src, dst, in_plane, out_plane, is_max](size_t idx, size_t) {
                // Planes lie one after another, so idx runs over the channels of the first image,
                // then of the second, and so on.
                Plane p{src + idx * in_plane, dst + idx * out_plane,
                        args.isz[0], args.isz[1], args.osz[0], args.osz[1],
                        args.padding[0], args.padding[1]};
                pool2x2_f32(p, is_max);
            },
            size_t(a.n) * a.ic);
}

// ---- Int8 2 x 2 stride 2 MAX, no padding ------------------------------

void pool2x2_max_s8(const int8_t* s, int8_t* d, size_t IW, size_t OH, size_t OW) {
    // Nothing is tested against the input extents, so 2 * OH rows and 2 * OW columns must exist.
    // That is why the list entry for this kernel insists on zero padding.
    for (size_t i = 0; i < OH; ++i) {
        const int8_t* r0 = s + 2 * i * IW;
        const int8_t* r1 = r0 + IW;
        int8_t* out = d + i * OW;
        size_t j = 0;
        // Eight outputs use sixteen columns, and j + 8 <= OW keeps the loads within the first 2 *
        // OW columns of the row. With OW = 10, the scalar loop below does outputs 8 and 9.
        for (; j + 8 <= OW; j += 8) {
            int8x16_t m = vmaxq_s8(vld1q_s8(r0 + 2 * j), vld1q_s8(r1 + 2 * j));
            // The rows are already merged, so the pairwise maximum joins columns 2k and 2k + 1
            // into lane k; passing the low half first keeps the outputs in column order.
            vst1_s8(out + j, vpmax_s8(vget_low_s8(m), vget_high_s8(m)));
        }
        for (; j < OW; ++j) {
            int8_t m = r0[2 * j];
            for (int8_t x : {r0[2 * j + 1], r1[2 * j], r1[2 * j + 1]}) m = x > m ? x : m;
            out[j] = m;
        }
    }
}

bool int8_like(DType t) {
    return t.valid() && (t.enumv() == DTypeEnum::Int8 || t.enumv() == DTypeEnum::QuantizedS8);
}

// The list entry for the 2 x 2 kernel tests the source type but not the destination, so a wrong
// destination type is first caught here, before the raw pointers are cast.
void check_int8_types(const PoolingArgs& a) {
    if (!int8_like(a.src_type)) DType::raise_access_error(a.src_type, "Int8");
    if (!int8_like(a.dst_type)) DType::raise_access_error(a.dst_type, "Int8");
}

void run_int8_2x2(const PoolingArgs& a) {
    check_int8_types(a);
    const int8_t* src = static_cast<const int8_t*>(a.src_ptr);
    int8_t* dst = static_cast<int8_t*>(a.dst_ptr);
    size_t IW = a.isz[1], OH = a.osz[0], OW = a.osz[1];
    size_t in_plane = size_t(a.isz[0]) * IW, out_plane = OH * OW;
    static_cast<CpuHandle*>(a.handle)->dispatcher()->dispatch(
            [=](size_t idx, size_t) {
                pool2x2_max_s8(src + idx * in_plane, dst + idx * out_plane, IW, OH, OW);
            },
            size_t(a.n) * a.ic);
}

// ---- NCHW square windows, stride 1 or 2 ---------------------------------

// The source types that the exec of algorithms 1 to 6 names.
bool window_types(const PoolingArgs& a) {
    DTypeEnum e = a.src_type.enumv();
    return e == DTypeEnum::Float32 || e == DTypeEnum::QuantizedS8 ||
           e == DTypeEnum::Quantized8Asymm;
}

// One task per plane, the kernel of the source type.
void run_window(const PoolingArgs& a) {
    // Only the first filter and stride values are handed on, so the window must be square and the
    // strides equal; the list entries ensure this through window() and stride().
    pooling::PlaneGeometry g{a.isz[0],     a.isz[1],     a.osz[0],   a.osz[1],
                             a.padding[0], a.padding[1], a.filter[0], a.stride[0]};
    size_t in_plane = size_t(a.isz[0]) * a.isz[1], out_plane = size_t(a.osz[0]) * a.osz[1];
    bool is_max = a.mode == kMax;
    DTypeEnum e = a.src_type.enumv();
    // The zero point is read just for Quantized8Asymm, the type whose parameter has one; the other
    // kernels are not given it.
    uint8_t zp = e == DTypeEnum::Quantized8Asymm
                         ? a.src_type.param<dtype::Quantized8Asymm>().zero_point
                         : 0;
    const void* src = a.src_ptr;
    void* dst = a.dst_ptr;
    static_cast<CpuHandle*>(a.handle)->dispatcher()->dispatch(
            [=](size_t idx, size_t) {
                // These offsets count elements, not bytes, so they are added after the pointer has
                // been cast to the element type.
                size_t si = idx * in_plane, di = idx * out_plane;
                if (e == DTypeEnum::Float32)
                    return pooling::pool_plane_f32(static_cast<const float*>(src) + si,
                                                   static_cast<float*>(dst) + di, g, is_max);
                if (e == DTypeEnum::Quantized8Asymm)
                    return pooling::pool_plane_q8a(static_cast<const uint8_t*>(src) + si,
                                                   static_cast<uint8_t*>(dst) + di, g, is_max, zp);
                // What is left is taken as signed bytes, both QuantizedS8 and plain Int8. Other
                // types must be kept out beforehand, by window_types or check_int8_types.
                pooling::pool_plane_s8(static_cast<const int8_t*>(src) + si,
                                       static_cast<int8_t*>(dst) + di, g, is_max);
            },
            size_t(a.n) * a.ic);
}

// The Float32 2 x 2 kernel takes any padding; the quantized ones go through
// the window kernels.
void run_stride2(const PoolingArgs& a) {
    if (is_f32(a)) return run_f32_2x2(a);
    run_window(a);
}

void run_int8_window(const PoolingArgs& a) {
    check_int8_types(a);
    run_window(a);
}

// ---- Float32 NCHW44, windows 2 to 5, stride 1 or 2 ---------------------

// One vector of four channels per pixel. MAX keeps the portable rule (NaN
// elements ignored, +0 above -0); AVERAGE adds the in-bounds pixels in row
// order from 0 and divides by the whole window, so both give the portable
// bits.
void pool_nchw44_f32_plane(const float* s, float* d, const PoolingArgs& a) {
    int64_t IH = a.isz[0], IW = a.isz[1], OH = a.osz[0], OW = a.osz[1];
    int64_t PH = a.padding[0], PW = a.padding[1], SH = a.stride[0], SW = a.stride[1];
    int64_t WH = a.filter[0], WW = a.filter[1];
    bool is_max = a.mode == kMax;
    float32x4_t area = vdupq_n_f32(static_cast<float>(WH * WW));
    for (int64_t i = 0; i < OH; ++i) {
        int64_t r0 = i * SH - PH;
        // Clips the window to the image once, so the inner loops need no tests. With IH = 5, PH =
        // 1, SH = 2, WH = 3, output row 0 reads rows 0 and 1, and row 2 starts at 3 and reads rows
        // 3 and 4.
        int64_t rb = r0 < 0 ? 0 : r0, re = r0 + WH > IH ? IH : r0 + WH;
        for (int64_t j = 0; j < OW; ++j) {
            int64_t c0 = j * SW - PW;
            int64_t cb = c0 < 0 ? 0 : c0, ce = c0 + WW > IW ? IW : c0 + WW;
            float32x4_t acc = vdupq_n_f32(is_max ? -FLT_MAX : 0.f);
            for (int64_t r = rb; r < re; ++r) {
                const float* row = s + (r * IW) * 4;
                if (is_max)
                    for (int64_t c = cb; c < ce; ++c) acc = nanmax(acc, vld1q_f32(row + c * 4));
                else
                    for (int64_t c = cb; c < ce; ++c) acc = vaddq_f32(acc, vld1q_f32(row + c * 4));
            }
            // A true division is used because the reciprocal of an area such as 9 is not exact,
            // and multiplying by it could change the last bit. The 2 x 2 kernel can multiply,
            // since 0.25 is exact.
            vst1q_f32(d + (i * OW + j) * 4, is_max ? acc : vdivq_f32(acc, area));
        }
    }
}

void run_nchw44_f32(const PoolingArgs& a) {
    const float* src = static_cast<const float*>(a.src_ptr);
    float* dst = static_cast<float*>(a.dst_ptr);
    // A plane here includes its four lanes, so the extents are multiplied by 4, while the task
    // count stays n * ic: for this format shape[1] counts groups of four channels.
    size_t in_plane = size_t(a.isz[0]) * a.isz[1] * 4, out_plane = size_t(a.osz[0]) * a.osz[1] * 4;
    PoolingArgs args = a;
    static_cast<CpuHandle*>(a.handle)->dispatcher()->dispatch(
            [args, src, dst, in_plane, out_plane](size_t idx, size_t) {
                pool_nchw44_f32_plane(src + idx * in_plane, dst + idx * out_plane, args);
            },
            size_t(a.n) * a.ic);
}

// ---- 8-bit NCHW44, windows 2 to 5, stride 1 or 2 ----------------------

// The four channels of a pixel as the low lanes of a vector.
inline int8x8_t load_pixel_s8(const int8_t* p) {
    // Copying exactly four bytes works at any alignment and does not read past the last pixel of
    // the plane, as an 8-byte load would. The upper four lanes repeat the pixel and are ignored
    // later.
    int32_t w;
    std::memcpy(&w, p, 4);
    return vreinterpret_s8_s32(vdup_n_s32(w));
}

// MAX as the portable rule (strictly greater replaces, from -128); the
// QuantizedS8 AVERAGE sums in 32 bits, divides by the whole window as float
// and rounds half away from zero, as the portable rule does.
void pool_nchw44_s8_plane(const int8_t* s, int8_t* d, const PoolingArgs& a) {
    int64_t IH = a.isz[0], IW = a.isz[1], OH = a.osz[0], OW = a.osz[1];
    int64_t PH = a.padding[0], PW = a.padding[1], SH = a.stride[0], SW = a.stride[1];
    int64_t WH = a.filter[0], WW = a.filter[1];
    bool is_max = a.mode == kMax;
    float32x4_t area = vdupq_n_f32(static_cast<float>(WH * WW));
    for (int64_t i = 0; i < OH; ++i) {
        int64_t r0 = i * SH - PH;
        int64_t rb = r0 < 0 ? 0 : r0, re = r0 + WH > IH ? IH : r0 + WH;
        for (int64_t j = 0; j < OW; ++j) {
            int64_t c0 = j * SW - PW;
            int64_t cb = c0 < 0 ? 0 : c0, ce = c0 + WW > IW ? IW : c0 + WW;
            int8x8_t out;
            if (is_max) {
                out = vdup_n_s8(INT8_MIN);
                for (int64_t r = rb; r < re; ++r)
                    for (int64_t c = cb; c < ce; ++c)
                        out = vmax_s8(out, load_pixel_s8(s + (r * IW + c) * 4));
            } else {
                int32x4_t sum = vdupq_n_s32(0);
                for (int64_t r = rb; r < re; ++r)
                    for (int64_t c = cb; c < ce; ++c)
                        sum = vaddq_s32(sum, vmovl_s16(vget_low_s16(vmovl_s8(
                                                     load_pixel_s8(s + (r * IW + c) * 4)))));
                // This conversion rounds to nearest with halves away from zero: with area 4, a sum
                // of 10 gives 2.5 and then 3, and a sum of -10 gives -3.
                int32x4_t q = vcvtaq_s32_f32(vdivq_f32(vcvtq_f32_s32(sum), area));
                // The average of int8 values over the whole window stays within -128 to 127, so
                // the saturation does not alter it. h is paired with itself just to fill a full
                // vector; the low four lanes are the result.
                int16x4_t h = vqmovn_s32(q);
                out = vqmovn_s16(vcombine_s16(h, h));
            }
            // Only four bytes are stored. An 8-byte store at the last pixel would run into the
            // next output plane, which belongs to another task, or past the buffer.
            int32_t w = vget_lane_s32(vreinterpret_s32_s8(out), 0);
            std::memcpy(d + (i * OW + j) * 4, &w, 4);
        }
    }
}

void run_nchw44_s8(const PoolingArgs& a) {
    const int8_t* src = static_cast<const int8_t*>(a.src_ptr);
    int8_t* dst = static_cast<int8_t*>(a.dst_ptr);
    size_t in_plane = size_t(a.isz[0]) * a.isz[1] * 4, out_plane = size_t(a.osz[0]) * a.osz[1] * 4;
    PoolingArgs args = a;
    static_cast<CpuHandle*>(a.handle)->dispatcher()->dispatch(
            [args, src, dst, in_plane, out_plane](size_t idx, size_t) {
                pool_nchw44_s8_plane(src + idx * in_plane, dst + idx * out_plane, args);
            },
            size_t(a.n) * a.ic);
}

// Padding below the window keeps every window partly inside, so that MAX has
// no window to fail on; the portable pooling takes the rest.
bool window_reaches_image(const PoolingArgs& a) {
    // With filter 3, padding 2 passes, because the first window covers rows -2 to 0 and meets row
    // 0; padding 3 would put it on rows -3 to -1, with no pixel to read. Empty images and a
    // differing destination type are refused too.
    return a.dst_type == a.src_type && a.isz[0] && a.isz[1] && a.padding[0] < a.filter[0] &&
           a.padding[1] < a.filter[1];
}

bool window_computes(const PoolingArgs& a) {
    return window_types(a) && max_or_average(a) && window_reaches_image(a);
}

// Float32 skips the padding test because border_f32 copes with a window that holds no pixel: it
// yields -FLT_MAX for MAX and 0 for AVERAGE.
bool stride2_computes(const PoolingArgs& a) {
    return is_f32(a) ? max_or_average(a) : window_computes(a);
}

// The kernels step four lanes per NCHW44 pixel, and the shape rules read no
// lane axis: another lane count is left to the portable pooling's check.
bool lanes_fit(uint32_t format, const TensorLayout& src) {
    // PoolingArgs carries no lane count, so the entries' own tests cannot see this; it has to be
    // checked before the list is walked. ndim is tested ahead of shape[4] so that a missing axis
    // is not read.
    return format != kNchw44 || (src.ndim == 5 && src.shape[4] == 4);
}

// ---- the list ---------------------------------------------------------

// An algorithm of the list: its usable test, and the kernel with the test
// of the inputs it computes; usable only where both hold.
class TableAlgo final : public Algo {
public:
    using Test = bool (*)(const PoolingArgs&);
    using Kernel = void (*)(const PoolingArgs&);

    // The tests and kernels are plain function pointers, which accept the lambdas of the list only
    // while those capture nothing. The name is kept as a pointer, so it must outlive the object,
    // as a string literal does.
    TableAlgo(const char* name, Test test, Test computes, Kernel kernel)
            : m_name(name), m_test(test), m_computes(computes), m_kernel(kernel) {}

    const char* name() const override { return m_name; }
    bool usable(const PoolingArgs& a) const override { return m_test(a) && m_computes(a); }
    // Only the second test is repeated here. A direct caller has to ask usable() first, or a
    // window the kernel was not listed for could get through; PoolingImpl::exec does ask, so it
    // does not reach the throw.
    void exec(const PoolingArgs& a) const override {
        if (!m_computes(a))
            dnn_throw(ssprintf("Pooling: algorithm %s has no kernel in this build", m_name));
        m_kernel(a);
    }

private:
    const char* m_name;
    Test m_test, m_computes;
    Kernel m_kernel;
};

// The list member stores addresses of the other members, so a copied or moved pack would point
// into the old object. The single instance is the static in algo_list.
struct AlgoPack {
    TableAlgo stride1{"ARM_POOLING_STRIDE1",
                      [](const PoolingArgs& a) {
                          return float_or_quantized(a) && nchw(a) &&
                                 (window(a, 2) || window(a, 3)) && stride(a, 1);
                      },
                      window_computes, run_window};
    TableAlgo stride2{"ARM_POOLING_STRIDE2",
                      [](const PoolingArgs& a) {
                          return float_or_quantized(a) && nchw(a) && window(a, 2) && stride(a, 2);
                      },
                      stride2_computes, run_stride2};
    TableAlgo filter3_max{"ARM_POOLING_FILTER3_MAX",
                          [](const PoolingArgs& a) {
                              return float_or_quantized(a) && nchw(a) && a.mode == kMax &&
                                     window(a, 3) && stride(a, 2) && in_ge2(a);
                          },
                          window_computes, run_window};
    // Quantized AVERAGE with this window and stride matches no NCHW entry of the list, so it goes
    // to the portable pooling.
    TableAlgo filter3_average{"ARM_POOLING_FILTER3_AVERAGE",
                              [](const PoolingArgs& a) {
                                  return a.src_type.category() == DTypeCategory::FLOAT &&
                                         nchw(a) && a.mode == kAverage && window(a, 3) &&
                                         stride(a, 2) && in_ge2(a);
                              },
                              [](const PoolingArgs& a) { return is_f32(a) && window_computes(a); },
                              run_window};
    // Windows 4 and 5 set the minimum on the output extents, not on the input as window 3 does; a
    // result with a single row or column is left to the portable pooling.
    TableAlgo filter4_max{"ARM_POOLING_FILTER4_MAX",
                          [](const PoolingArgs& a) {
                              return float_or_quantized(a) && nchw(a) && a.mode == kMax &&
                                     window(a, 4) && stride(a, 2) && out_ge2(a);
                          },
                          window_computes, run_window};
    TableAlgo filter5_max{"ARM_POOLING_FILTER5_MAX",
                          [](const PoolingArgs& a) {
                              return float_or_quantized(a) && nchw(a) && a.mode == kMax &&
                                     window(a, 5) && stride(a, 2) && out_ge2(a);
                          },
                          window_computes, run_window};
    // The second test accepts everything because the first already fixes the source type, window,
    // stride and padding; the destination type is checked when the kernel runs.
    TableAlgo int8_2x2{"ARM_POOLING_INT8_FILTER2X2",
                       [](const PoolingArgs& a) {
                           return exactly_int8(a) && nchw(a) && a.mode == kMax && window(a, 2) &&
                                  stride(a, 2) && a.padding[0] == 0 && a.padding[1] == 0;
                       },
                       [](const PoolingArgs&) { return true; }, run_int8_2x2};
    TableAlgo int8_3x3{"ARM_POOLING_INT8_FILTER3X3",
                       [](const PoolingArgs& a) {
                           return exactly_int8(a) && nchw(a) && a.mode == kMax && window(a, 3) &&
                                  stride(a, 2) && in_ge2(a);
                       },
                       window_reaches_image, run_int8_window};
    // nchw44_int8 has already limited the type and mode, so the second test needs to look only at
    // the image, the padding and the destination type. The four window sizes share one kernel,
    // which reads the size from the arguments.
    TableAlgo nchw44_f2{"ARM_POOLING_FILTER2_MODEX_STRIDEX_NCHW44",
                        [](const PoolingArgs& a) { return nchw44_int8(a, 2); },
                        window_reaches_image, run_nchw44_s8};
    TableAlgo nchw44_f3{"ARM_POOLING_FILTER3_MODEX_STRIDEX_NCHW44",
                        [](const PoolingArgs& a) { return nchw44_int8(a, 3); },
                        window_reaches_image, run_nchw44_s8};
    TableAlgo nchw44_f4{"ARM_POOLING_FILTER4_MODEX_STRIDEX_NCHW44",
                        [](const PoolingArgs& a) { return nchw44_int8(a, 4); },
                        window_reaches_image, run_nchw44_s8};
    TableAlgo nchw44_f5{"ARM_POOLING_FILTER5_MODEX_STRIDEX_NCHW44",
                        [](const PoolingArgs& a) { return nchw44_int8(a, 5); },
                        window_reaches_image, run_nchw44_s8};
    TableAlgo nchw44_fp32{"ARM_POOLING_FP32_MODEX_STRIDEX_NCHW44", [](const PoolingArgs& a) {
        return is_f32(a) && a.format == kNchw44 && max_or_average(a) &&
               a.filter[0] == a.filter[1] && a.filter[0] >= 2 && a.filter[0] <= 5 &&
               (stride(a, 1) || stride(a, 2));
    }, window_reaches_image, run_nchw44_f32};
    // This order, not the order of declaration, decides which entry is tried first. A new
    // algorithm has to be added here as well, or it is not considered.
    std::vector<Algo*> list{&stride1,   &stride2,     &filter3_max, &filter3_average, &filter4_max,
                            &filter5_max, &int8_2x2,  &int8_3x3,    &nchw44_f3,       &nchw44_f2,
                            &nchw44_f4, &nchw44_f5,   &nchw44_fp32};
};

// Sum of the chunk sizes rounded up to the alignment, plus one alignment;
// 0 when the sum is 0.
size_t bundle_total(std::initializer_list<size_t> chunks, size_t align) {
    // For chunks 20, 20, 20, 12, 12 and alignment 16 the rounded sizes are 32, 32, 32, 16, 16, in
    // sum 128, and the result is 144.
    size_t sum = 0;
    for (size_t c : chunks) {
        // Dividing first avoids the overflow that adding align - 1 to c could cause; if rounding
        // up still wraps, r comes out below c and the assertion fires.
        size_t r = c / align * align + (c % align ? align : 0);
        dnn_assert_expr("!overflow", r >= c && sum <= SIZE_MAX - r, "multiply overflow: %zu %zu",
                        sum, r);
        sum += r;
    }
    return sum ? sum + align : 0;
}

}  // namespace

const std::vector<Algo*>& PoolingImpl::algo_list() {
    static AlgoPack pack;
    return pack.list;
}

// Fills in all that the usable tests read, but not the data pointers or the workspace, which exec
// adds. Arguments straight from here can be tested, not executed.
PoolingArgs PoolingImpl::make_args(const TensorLayout& src, const TensorLayout& dst) const {
    const Param& p = param();
    PoolingArgs a;
    a.n = to_u32(src.shape[0]);
    a.ic = to_u32(src.shape[1]);
    a.isz[0] = to_u32(src.shape[2]);
    a.isz[1] = to_u32(src.shape[3]);
    a.osz[0] = to_u32(dst.shape[2]);
    a.osz[1] = to_u32(dst.shape[3]);
    a.padding[0] = p.pad_h, a.padding[1] = p.pad_w;
    a.filter[0] = p.window_h, a.filter[1] = p.window_w;
    a.stride[0] = p.stride_h, a.stride[1] = p.stride_w;
    a.src_type = src.dtype, a.dst_type = dst.dtype;
    a.handle = handle();
    a.format = static_cast<uint32_t>(p.format);
    a.mode = static_cast<uint32_t>(p.mode);
    return a;
}

// A null result means that the portable pooling takes the call.
const Algo* PoolingImpl::find_usable(const TensorLayout& src, const TensorLayout& dst) const {
    PoolingArgs a = make_args(src, dst);
    if (!lanes_fit(a.format, src)) return nullptr;
    for (const Algo* algo : algo_list())
        if (algo->usable(a)) return algo;
    return nullptr;
}

// The size is reckoned from type, format, window and stride, not asked of the chosen algorithm, so
// a change to the list does not change it by itself. The two blocks below exclude each other,
// since they require different formats.
size_t PoolingImpl::get_workspace_in_bytes(const TensorLayout& src, const TensorLayout& dst) {
    PoolingArgs a = make_args(src, dst);
    if (!find_usable(src, dst)) return 0;
    size_t T = static_cast<CpuHandle*>(handle())->dispatcher()->nr_threads();
    DTypeEnum e = a.src_type.enumv();
    bool i8 = e == DTypeEnum::QuantizedS8 || e == DTypeEnum::Int8;
    size_t size = 0;
    if ((a.src_type.category() == DTypeCategory::FLOAT || i8 ||
         e == DTypeEnum::Quantized8Asymm) &&
        nchw(a) && a.filter[0] == a.filter[1] && (window(a, 3) || window(a, 5)) &&
        (a.mode == kMax || (a.mode == kAverage && window(a, 3))) && stride(a, 2) && in_ge2(a)) {
        // Per thread this allows for one output row per window row and two half input rows,
        // rounded up. Float32 with a 3 x 3 window, output width 5 and input width 9 gives five
        // chunks of 20 bytes, each rounded to 32, so 160 + 16 = 176 bytes, times the thread count.
        size_t es = a.src_type.size();
        size_t row = mul_overflow_checked(a.osz[1], es);
        size_t half = mul_overflow_checked((size_t(a.isz[1]) + 1) / 2, es);
        size_t t = window(a, 3) ? bundle_total({row, row, row, half, half}, 16)
                                : bundle_total({row, row, row, row, row, half, half}, 16);
        size = mul_overflow_checked(T, t);
    }
    if (i8 && a.format == kNchw44) {
        size_t padded = 0;
        // Without padding the chunk stays 0 and so does the total. A 6 x 6 image with padding 1
        // needs 8 * 8 * 4 = 256 bytes, which becomes 512 + 512 = 1024 per thread.
        if (a.padding[0] || a.padding[1])
            padded = mul_overflow_checked(
                    mul_overflow_checked(size_t(a.isz[0]) + 2 * size_t(a.padding[0]),
                                         size_t(a.isz[1]) + 2 * size_t(a.padding[1])),
                    4);
        size = mul_overflow_checked(T, bundle_total({padded}, 512));
    }
    return size;
}

void PoolingImpl::exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) {
    check_call(src, dst, workspace);
    PoolingArgs a = make_args(src.layout, dst.layout);
    a.src_ptr = src.raw_ptr;
    a.dst_ptr = dst.raw_ptr;
    a.workspace = workspace;
    // A layout with an unexpected lane count skips the list and, like a call that no entry
    // accepts, reaches the portable exec below with its original arguments.
    if (lanes_fit(a.format, src.layout)) {
        for (const Algo* algo : algo_list())
            if (algo->usable(a)) return algo->exec(a);
    }
    fallback::PoolingImpl::exec(src, dst, workspace);
}

// Registers a factory, not an operator: a PoolingImpl is made for the given handle when the
// creator is called, and the caller owns it.
void register_pooling_creator() {
    register_creator(OprKind::Pooling, [](Handle* handle) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<PoolingImpl>(handle);
    });
}

}  // namespace arm_common
}  // namespace dnn
