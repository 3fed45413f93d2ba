// Luma conversion and Y-plane copies of 8-bit NHWC images.
#include <cstring>

#include "arm_common/image.h"
#include "dnn/errors.h"
#include "dnn/handle.h"
#include "fallback/image_common.h"
#include "arm_common/neon.h"

namespace dnn {
namespace arm_common {

namespace {

// Q14 luma weights of the channels in memory order, + 8192 >> 14.
//
// The weights sum to 2^14, so with d0 = p0 - p1 and d2 = p2 - p1
//   (w0 p0 + w1 p1 + w2 p2 + 8192) >> 14 == p1 + ((w0 d0 + w2 d2 + 8192) >> 14)
// (arithmetic shift), two products a pixel instead of three. The vector
// steps stay in signed 16-bit lanes: with w = 64 h + l (l < 64),
// A = h0 d0 + h2 d2 and B = l0 d0 + l2 d2,
//   (64 A + B + 8192) >> 14 == (A + ((B + 8192) >> 6)) >> 8
// exactly, as A is an integer. The weights in use have h0 + h2 = 105 and
// l0 + l2 = 47, so |A| <= 26775, -3793 <= B + 8192 <= 20177 and
// |A + ((B + 8192) >> 6)| <= 27090: nothing overflows, and the high byte of
// that sum is the correction to p1 modulo 256.
struct LumaWeights {
    int16x8_t h0, h2, l0, l2;
    LumaWeights(const int16_t* w)
            : h0(vdupq_n_s16(static_cast<int16_t>(w[0] >> 6))),
              h2(vdupq_n_s16(static_cast<int16_t>(w[1] >> 6))),
              l0(vdupq_n_s16(static_cast<int16_t>(w[0] & 63))),
              l2(vdupq_n_s16(static_cast<int16_t>(w[1] & 63))) {}
};

// A + ((B + 8192) >> 6) of eight pixels.
inline int16x8_t luma_corr(const LumaWeights& k, int16x8_t d0, int16x8_t d2) {
    int16x8_t a = vmlaq_s16(vmulq_s16(d0, k.h0), d2, k.h2);
    int16x8_t b = vmlaq_s16(vmlaq_s16(vdupq_n_s16(8192), d0, k.l0), d2, k.l2);
    return vsraq_n_s16(a, b, 6);
}

// 16 pixels from their channel planes: widening subtracts, and the
// corrections' high bytes added to p1 in byte lanes.
inline uint8x16_t luma16(const LumaWeights& k, uint8x16_t p0, uint8x16_t p1, uint8x16_t p2) {
    int16x8_t lo = luma_corr(k, vreinterpretq_s16_u16(vsubl_u8(vget_low_u8(p0), vget_low_u8(p1))),
                             vreinterpretq_s16_u16(vsubl_u8(vget_low_u8(p2), vget_low_u8(p1))));
    int16x8_t hi = luma_corr(k, vreinterpretq_s16_u16(vsubl_high_u8(p0, p1)),
                             vreinterpretq_s16_u16(vsubl_high_u8(p2, p1)));
    return vaddq_u8(p1, vuzp2q_u8(vreinterpretq_u8_s16(lo), vreinterpretq_u8_s16(hi)));
}

#if defined(__aarch64__)
inline uint8x16_t luma16_bgr(const LumaWeights& k, const uint8_t* p) {
    uint8x16x3_t v = vld3q_u8(p);
    return luma16(k, v.val[0], v.val[1], v.val[2]);
}
#else
// The de-interleaving load is emulated element by element off aarch64; byte
// lookups over the three 16-byte blocks place the channels straight into
// 16-bit lanes: channels 0 and 2 of a pixel share a lane (low and high
// byte; a mask and a shift split them), channel 1 is zero-extended.
// idx[kind][half][block][byte], kind 0 the shared lanes, 0xFF for none
// (constant, so that the range fix-up of the emulated lookup folds away);
// half h draws on blocks h and h + 1.
struct Deinterleave3 {
    uint8_t idx[2][2][2][16];
};
constexpr Deinterleave3 make_deinterleave3() {
    Deinterleave3 t{};
    for (int kind = 0; kind < 2; ++kind)
        for (int h = 0; h < 2; ++h)
            for (int b = 0; b < 2; ++b)
                for (int j = 0; j < 16; ++j) {
                    int ch = kind == 1 ? (j % 2 == 0 ? 1 : -1) : 2 * (j % 2);
                    int at = 3 * (8 * h + j / 2) + ch - 16 * (h + b);
                    t.idx[kind][h][b][j] = ch >= 0 && at >= 0 && at < 16
                                                   ? static_cast<uint8_t>(at)
                                                   : 0xFF;
                }
    return t;
}
constexpr Deinterleave3 kDeinterleave3 = make_deinterleave3();

inline uint16x8_t lookup(const uint8x16_t* b, const uint8_t (&idx)[2][16]) {
    return vreinterpretq_u16_u8(
            vorrq_u8(vqtbl1q_u8(b[0], vld1q_u8(idx[0])), vqtbl1q_u8(b[1], vld1q_u8(idx[1]))));
}

// Eight pixels of the lookups; p1 is added before narrowing.
inline int16x8_t luma8_wide(const LumaWeights& k, uint16x8_t p02, uint16x8_t p1) {
    uint16x8_t p0 = vandq_u16(p02, vdupq_n_u16(0xFF)), p2 = vshrq_n_u16(p02, 8);
    int16x8_t t = luma_corr(k, vreinterpretq_s16_u16(vsubq_u16(p0, p1)),
                            vreinterpretq_s16_u16(vsubq_u16(p2, p1)));
    return vsraq_n_s16(vreinterpretq_s16_u16(p1), t, 8);
}

inline uint8x16_t luma16_bgr(const LumaWeights& k, const uint8_t* p) {
    const Deinterleave3& t = kDeinterleave3;
    const uint8x16_t b[3] = {vld1q_u8(p), vld1q_u8(p + 16), vld1q_u8(p + 32)};
    int16x8_t lo = luma8_wide(k, lookup(b, t.idx[0][0]), lookup(b, t.idx[1][0]));
    int16x8_t hi = luma8_wide(k, lookup(b + 1, t.idx[0][1]), lookup(b + 1, t.idx[1][1]));
    return vuzp1q_u8(vreinterpretq_u8_s16(lo), vreinterpretq_u8_s16(hi));
}
#endif

// w holds the weights of channels 0 and 2; channel 1 has the rest of 2^14.
void gray_row(const uint8_t* s, uint8_t* d, size_t cols, size_t sch, const int16_t* w) {
    size_t c = 0;
    const LumaWeights k(w);
    if (sch == 3) {
        for (; c + 16 <= cols; c += 16) vst1q_u8(d + c, luma16_bgr(k, s + c * 3));
    } else {
        for (; c + 16 <= cols; c += 16) {
            uint8x16x4_t v = vld4q_u8(s + c * 4);
            vst1q_u8(d + c, luma16(k, v.val[0], v.val[1], v.val[2]));
        }
    }
    const int w0 = w[0], w2 = w[1], w1 = 16384 - w0 - w2;
    for (; c < cols; ++c) {
        const uint8_t* p = s + c * sch;
        d[c] = static_cast<uint8_t>((w0 * p[0] + w1 * p[1] + w2 * p[2] + 8192) >> 14);
    }
}

void check_gray(const PlaneView<uint8_t>& src, const PlaneView<uint8_t>& dst, uint32_t mode) {
    if (mode == 0) {
        dnn_assert(src.rows() == dst.rows());
        dnn_assert(src.cols() == dst.cols());
        dnn_assert(src.channels() == 3);
        dnn_assert(dst.channels() == 1);
        return;
    }
    dnn_assert(src.channels() == (mode == 6 ? 4u : 3u), "%s",
               mode == 6 ? "src.channels() == 4" : "src.channels() == 3");
    dnn_assert(dst.channels() == 1);
    dnn_assert(src.rows() == dst.rows());
    dnn_assert(src.cols() == dst.cols());
}

void cvt_color_task(const TensorRef& src, const TensorRef& dst, uint32_t mode) {
    for (size_t i = 0; i < src.layout.shape[0]; ++i) {
        src.ptr<uint8_t>();
        dst.ptr<uint8_t>();
        PlaneView<uint8_t> s = image_view<uint8_t>(src, i), d = image_view<uint8_t>(dst, i);
        switch (mode) {
            case 0:
            case 6:
            case 8: {
                check_gray(s, d, mode);
                // mode 8 is the same sum with the channels reversed
                // (4899 p2 + 9617 p1 + 1868 p0), so it shares the vector path;
                // the weights come from memory so that the compiler keeps
                // them as multiplies rather than shift-and-add chains
                static const int16_t kWeights[2][2] = {{4899, 1868}, {1868, 4899}};
                const int16_t* w = kWeights[mode == 8];
                for (size_t r = 0; r < s.rows(); ++r)
                    gray_row(s.ptr(r), d.ptr(r), s.cols(), s.channels(), w);
                break;
            }
            default:  // 10, 13, 16, 19: the Y plane
                for (size_t r = 0; r < d.rows(); ++r) std::memcpy(d.ptr(r), s.ptr(r), d.cols());
                break;
        }
    }
}

}  // namespace

void CvtColorImpl::exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) {
    check_exec(src.layout, dst.layout, workspace.size);
    // the kernels address dst through its row stride only
    dnn_assert(dst.layout.is_contiguous(), "%s is %s.", "dst", dst.layout.to_string().c_str());
    DType dd = dst.layout.dtype;
    if (!dd.valid() || (dd.enumv() != DTypeEnum::Uint8 && dd.enumv() != DTypeEnum::Float32))
        dnn_throw("Unsupported datatype of CvtColor optr.");
    uint32_t mode = param().mode;
    if (mode > 31) dnn_throw("Can not find property cvt_color operator.");
    if (dd.enumv() == DTypeEnum::Float32) fallback::raise_not_built("Float32 CvtColor");
    bool built = mode == 0 || mode == 6 || mode == 8 || mode == 10 || mode == 13 || mode == 16 ||
                 mode == 19;
    if (!built) fallback::raise_not_built("this CvtColor mode");
    TensorRef s = src, d = dst;
    fallback::dispatcher_of(handle())->dispatch([s, d, mode] { cvt_color_task(s, d, mode); });
}

}  // namespace arm_common
}  // namespace dnn
