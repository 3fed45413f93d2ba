// Bilinear resize of 8-bit NHWC images with 1 or 3 channels, in Q11
// fixed point; other cases go to the portable resize.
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

// h[c, k] = a * s(j0 + 1, k) + (2048 - a) * s(j0, k)
void horizontal(const uint8_t* row, const std::vector<AxisEntry>& cols, size_t ch,
                int32_t* out) {
    for (size_t c = 0; c < cols.size(); ++c) {
        const uint8_t* p = row + static_cast<size_t>(cols[c].index) * ch;
        int32_t a = cols[c].weight;
        for (size_t k = 0; k < ch; ++k) out[c * ch + k] = a * p[ch + k] + (kOne - a) * p[k];
    }
}

// d = (b * h1 + (2048 - b) * h0) >> 22, truncating
void vertical(const int32_t* h0, const int32_t* h1, int32_t b, uint8_t* d, size_t n) {
    size_t i = 0;
    const uint32x4_t vb = vdupq_n_u32(static_cast<uint32_t>(b));
    const uint32x4_t vb0 = vdupq_n_u32(static_cast<uint32_t>(kOne - b));
    auto four = [&](size_t j) {
        uint32x4_t a0 = vreinterpretq_u32_s32(vld1q_s32(h0 + j));
        uint32x4_t a1 = vreinterpretq_u32_s32(vld1q_s32(h1 + j));
        return vshrn_n_u32(vshrq_n_u32(vmlaq_u32(vmulq_u32(a1, vb), a0, vb0), 6), 16);
    };
    for (; i + 16 <= n; i += 16) {
        uint8x8_t lo = vmovn_u16(vcombine_u16(four(i), four(i + 4)));
        uint8x8_t hi = vmovn_u16(vcombine_u16(four(i + 8), four(i + 12)));
        vst1q_u8(d + i, vcombine_u8(lo, hi));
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
    std::vector<AxisEntry> cols = axis_table(src.cols(), dst.cols());
    const size_t ch = src.channels(), n = dst.cols() * ch;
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
    if (param().imode != IMode::INTER_LINEAR)
        fallback::raise_not_built("this Resize interpolation mode");
    dnn_assert(dst.layout.is_contiguous(), "%s is %s.", "dst", dst.layout.to_string().c_str());
    TensorRef sc = src, dc = dst;
    fallback::dispatcher_of(handle())->dispatch([sc, dc] { resize_task(sc, dc); });
}

}  // namespace arm_common
}  // namespace dnn
