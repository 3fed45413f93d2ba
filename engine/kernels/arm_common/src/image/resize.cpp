// Bilinear resize of 8-bit NHWC images with 1 or 3 channels, in Q11
// fixed point; other cases (other modes, Float32) go to the portable resize.
#include <cmath>
#include <cstring>
#include <vector>

#include "arm_common/image.h"
#include "dnn/errors.h"
#include "dnn/handle.h"
#include "fallback/image_common.h"
#include "arm_common/neon.h"

namespace dnn {
namespace arm_common {

namespace {

constexpr int kCoefBits = 11;
constexpr int kOne = 1 << kCoefBits;  // 2048

struct AxisEntry {
    int32_t index;
    int32_t weight;  // of index + 1, in 2^-11
};

std::vector<AxisEntry> axis_table(size_t src_n, size_t dst_n) {
    std::vector<AxisEntry> t(dst_n);
    float s = 1.f / (static_cast<float>(dst_n) / static_cast<float>(src_n));
    for (size_t r = 0; r < dst_n; ++r) {
        float f = std::fma(s, static_cast<float>(r) + 0.5f, -0.5f);
        int32_t i0 = static_cast<int32_t>(std::floor(f));
        float w;
        if (i0 < 0) {
            i0 = 0, w = 0.f;
        } else if (static_cast<size_t>(i0) + 1 < src_n) {
            w = f - static_cast<float>(i0);
        } else {
            i0 = static_cast<int32_t>(src_n) - 2, w = 1.f;
        }
        t[r] = {i0, static_cast<int32_t>(w * kOne)};
    }
    return t;
}

// Per destination column: the byte offset of its left neighbour in a source
// row, and per destination value (column and channel) the weight of the
// right neighbour, for the horizontal pass.
struct ColumnTable {
    std::vector<size_t> offset;   // dst.cols() entries, j0 * ch
    std::vector<int32_t> weight;  // dst.cols() * ch entries
    size_t vector_cols = 0;       // leading columns the 8-byte loads may take
};

ColumnTable column_table(const std::vector<AxisEntry>& cols, size_t src_cols, size_t ch) {
    ColumnTable t;
    t.offset.resize(cols.size());
    t.weight.resize(cols.size() * ch);
    const size_t row_bytes = src_cols * ch;
    for (size_t c = 0; c < cols.size(); ++c) {
        t.offset[c] = static_cast<size_t>(cols[c].index) * ch;
        for (size_t k = 0; k < ch; ++k) t.weight[c * ch + k] = cols[c].weight;
        // the offsets never decrease, so the columns whose 8 bytes from the
        // left neighbour stay inside the row form a prefix
        if (t.offset[c] + 8 <= row_bytes) t.vector_cols = c + 1;
    }
    return t;
}

// h = a * s1 + (2048 - a) * s0 = (s0 << 11) + a * (s1 - s0) on four values,
// exact in 32 bits. Only full-width vectors: the emulated half-width ones
// are slow.
inline int32x4_t blend4(uint8x16_t l, uint8x16_t r, int32x4_t a) {
    int32x4_t s0 = vreinterpretq_s32_u8(l), s1 = vreinterpretq_s32_u8(r);
    return vmlaq_s32(vshlq_n_s32(s0, kCoefBits), vsubq_s32(s1, s0), a);
}

// Byte lookups that place the left (side 0) or right (side 1) neighbours of
// 4 three-channel pixels, loaded two per register as 8-byte runs, in 32-bit
// lanes: kPick3.idx[side][vector][register][byte].
struct Pick3 {
    uint8_t idx[2][3][2][16];
};
constexpr Pick3 make_pick3() {
    Pick3 t{};
    for (int side = 0; side < 2; ++side)
        for (int v = 0; v < 3; ++v)
            for (int reg = 0; reg < 2; ++reg)
                for (int lane = 0; lane < 4; ++lane) {
                    int value = v * 4 + lane, pixel = value / 3, k = value % 3;
                    bool here = pixel / 2 == reg;
                    for (int b = 0; b < 4; ++b) t.idx[side][v][reg][4 * lane + b] = 0xFF;
                    if (here)
                        t.idx[side][v][reg][4 * lane] =
                                static_cast<uint8_t>((pixel % 2) * 8 + k + 3 * side);
                }
    return t;
}
constexpr Pick3 kPick3 = make_pick3();

inline uint8x16_t pick(uint8x16_t x, const uint8_t* idx) { return vqtbl1q_u8(x, vld1q_u8(idx)); }

// h[c, k] = a * s(j0 + 1, k) + (2048 - a) * s(j0, k)
void horizontal(const uint8_t* row, const ColumnTable& t, size_t ch, int32_t* out) {
    // locals: the stores through out could otherwise alias the table
    const size_t cols = t.offset.size(), vector_cols = t.vector_cols;
    const int32_t* w = t.weight.data();
    const size_t* offset = t.offset.data();
    size_t c = 0;
    if (ch == 3) {
        const auto& q = kPick3.idx;
        for (; c + 4 <= vector_cols; c += 4) {
            const size_t* o = offset + c;
            uint8x16_t x0 = vcombine_u8(vld1_u8(row + o[0]), vld1_u8(row + o[1]));
            uint8x16_t x1 = vcombine_u8(vld1_u8(row + o[2]), vld1_u8(row + o[3]));
            int32_t* d = out + c * 3;
            const int32_t* a = w + c * 3;
            // values 0-3 lie in pixels 0 and 1, 4-7 in pixels 1 and 2, 8-11
            // in pixels 2 and 3
            vst1q_s32(d, blend4(pick(x0, q[0][0][0]), pick(x0, q[1][0][0]), vld1q_s32(a)));
            vst1q_s32(d + 4, blend4(vorrq_u8(pick(x0, q[0][1][0]), pick(x1, q[0][1][1])),
                                    vorrq_u8(pick(x0, q[1][1][0]), pick(x1, q[1][1][1])),
                                    vld1q_s32(a + 4)));
            vst1q_s32(d + 8, blend4(pick(x1, q[0][2][1]), pick(x1, q[1][2][1]), vld1q_s32(a + 8)));
        }
    } else {
        for (; c + 4 <= cols; c += 4) {
            const size_t* o = offset + c;
            // both neighbours of a one-channel pixel in one 16-bit load
            uint16_t pair[4];
            for (int i = 0; i < 4; ++i) std::memcpy(&pair[i], row + o[i], 2);
            uint32x4_t v = vmovl_u16(vld1_u16(pair));
            uint8x16_t l = vreinterpretq_u8_u32(vandq_u32(v, vdupq_n_u32(0xFF)));
            uint8x16_t r = vreinterpretq_u8_u32(vshrq_n_u32(v, 8));
            vst1q_s32(out + c, blend4(l, r, vld1q_s32(w + c)));
        }
    }
    for (; c < cols; ++c) {
        const uint8_t* p = row + offset[c];
        for (size_t k = 0; k < ch; ++k) {
            int32_t a = w[c * ch + k];
            out[c * ch + k] = a * p[ch + k] + (kOne - a) * p[k];
        }
    }
}

// d = (b * h1 + (2048 - b) * h0) >> 22, truncating; the sum, written as
// (h0 << 11) + b * (h1 - h0), stays below 2^30, so after a shift left by 2
// the result is the top byte of each lane.
void vertical(const int32_t* h0, const int32_t* h1, int32_t b, uint8_t* d, size_t n) {
    size_t i = 0;
    const int32x4_t vb = vdupq_n_s32(b);
    auto four = [&](size_t j) {
        int32x4_t a0 = vld1q_s32(h0 + j), a1 = vld1q_s32(h1 + j);
        int32x4_t x = vmlaq_s32(vshlq_n_s32(a0, kCoefBits), vsubq_s32(a1, a0), vb);
        return vreinterpretq_u16_s32(vshlq_n_s32(x, 2));
    };
    for (; i + 16 <= n; i += 16) {
        uint16x8_t lo = vuzp2q_u16(four(i), four(i + 4));
        uint16x8_t hi = vuzp2q_u16(four(i + 8), four(i + 12));
        vst1q_u8(d + i, vuzp2q_u8(vreinterpretq_u8_u16(lo), vreinterpretq_u8_u16(hi)));
    }
    for (; i < n; ++i) {
        uint32_t v = static_cast<uint32_t>(b) * static_cast<uint32_t>(h1[i]) +
                     static_cast<uint32_t>(kOne - b) * static_cast<uint32_t>(h0[i]);
        d[i] = static_cast<uint8_t>(v >> 22);
    }
}

void resize_image(const PlaneView<uint8_t>& src, const PlaneView<uint8_t>& dst) {
    dnn_assert(src.rows() >= 2);
    dnn_assert(src.cols() >= 2);
    dnn_assert(dst.rows() >= 2);
    dnn_assert(dst.cols() >= 2);
    std::vector<AxisEntry> rows = axis_table(src.rows(), dst.rows());
    const size_t ch = src.channels(), n = dst.cols() * ch;
    ColumnTable cols = column_table(axis_table(src.cols(), dst.cols()), src.cols(), ch);
    std::vector<int32_t> buf0(n), buf1(n);
    int32_t* h0 = buf0.data();
    int32_t* h1 = buf1.data();
    int32_t prev = -2;
    for (size_t r = 0; r < dst.rows(); ++r) {
        int32_t i0 = rows[r].index;
        if (i0 == prev + 1) {
            std::swap(h0, h1);
            horizontal(src.ptr(static_cast<size_t>(i0) + 1), cols, ch, h1);
        } else if (i0 != prev) {
            horizontal(src.ptr(static_cast<size_t>(i0)), cols, ch, h0);
            horizontal(src.ptr(static_cast<size_t>(i0) + 1), cols, ch, h1);
        }
        prev = i0;
        vertical(h0, h1, rows[r].weight, dst.ptr(r), n);
    }
}

void resize_task(const TensorRef& src, const TensorRef& dst) {
    const TensorLayout& l = src.layout;
    dnn_assert_expr("src.layout[3] == 1 || src.layout[3] == 3", l.shape[3] == 1 || l.shape[3] == 3,
                    "unsupported src channel");
    for (size_t i = 0; i < l.shape[0]; ++i) {
        dst.ptr<uint8_t>();
        src.ptr<uint8_t>();
        resize_image(image_view<uint8_t>(src, i), image_view<uint8_t>(dst, i));
    }
}

}  // namespace

void ResizeImpl::exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) {
    check_forward_layouts(src.layout, dst.layout);
    size_t required_workspace_in_bytes = get_workspace_in_bytes(src.layout, dst.layout);
    dnn_assert(workspace.size >= required_workspace_in_bytes);
    const TensorLayout& s = src.layout;
    size_t c = s.ndim == 4 ? s.shape[3] : 0;
    bool nhwc = param().format != param::Resize::Format::NCHW && s.ndim == 4 &&
                (c == 1 || c == 3) && (s.stride[3] == 1 || c == 1) &&
                (s.stride[2] == static_cast<ptrdiff_t>(c) || s.shape[2] == 1);
    if (!nhwc) return fallback::ResizeImpl::exec(src, dst, workspace);
    dnn_assert(param().format == param::Resize::Format::NHWC, "invalid resize format");
    DType dd = dst.layout.dtype;
    if (!dd.valid() || (dd.enumv() != DTypeEnum::Uint8 && dd.enumv() != DTypeEnum::Float32))
        dnn_throw("Unsupported datatype of resize optr.");
    // Float32 has no NEON kernel: the portable resize computes its bilinear
    // case and answers the other modes.
    if (dd.enumv() == DTypeEnum::Float32) return fallback::ResizeImpl::exec(src, dst, workspace);
    using IMode = param::Resize::InterpolationMode;
    if (static_cast<uint32_t>(param().imode) > 4) dnn_throw("unsupported interpolation mode");
    // NEAREST, AREA and CUBIC: the portable kernels, which follow OpenCV
    if (param().imode != IMode::INTER_LINEAR)
        return fallback::ResizeImpl::exec(src, dst, workspace);
    // the kernel writes dst row by row through its row stride
    fallback::check_image_rows(src.layout, dst.layout);
    TensorRef sc = src, dc = dst;
    fallback::dispatcher_of(handle())->dispatch([sc, dc] { resize_task(sc, dc); });
}

}  // namespace arm_common
}  // namespace dnn
