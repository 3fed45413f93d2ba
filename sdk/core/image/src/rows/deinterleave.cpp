#include "deinterleave.h"

#include "neon.h"

namespace sdk {

namespace {

// 16 pixels (48 bytes) as their three channel planes. Off aarch64 the
// de-interleaving load is emulated element by element; three byte lookups
// a plane over the three 16-byte blocks do it instead (0xFF: no byte of
// that block; constant, so the emulated lookup's range fix-up folds away).
struct Planes3 {
    uint8x16_t p[3];
};

#if defined(__aarch64__)
inline Planes3 load3(const uint8_t* s) {
    uint8x16x3_t v = vld3q_u8(s);
    return {{v.val[0], v.val[1], v.val[2]}};
}
#else
struct Deinterleave3 {
    uint8_t idx[3][3][16];  // [plane][block][byte]
};
constexpr Deinterleave3 make_deinterleave3() {
    Deinterleave3 t{};
    for (int k = 0; k < 3; ++k)
        for (int b = 0; b < 3; ++b)
            for (int j = 0; j < 16; ++j) {
                int at = 3 * j + k - 16 * b;
                t.idx[k][b][j] = at >= 0 && at < 16 ? static_cast<uint8_t>(at) : 0xFF;
            }
    return t;
}
constexpr Deinterleave3 kDeinterleave3 = make_deinterleave3();

inline Planes3 load3(const uint8_t* s) {
    const uint8x16_t b[3] = {vld1q_u8(s), vld1q_u8(s + 16), vld1q_u8(s + 32)};
    Planes3 out;
    for (int k = 0; k < 3; ++k) {
        const uint8_t(&idx)[3][16] = kDeinterleave3.idx[k];
        out.p[k] = vorrq_u8(vorrq_u8(vqtbl1q_u8(b[0], vld1q_u8(idx[0])),
                                     vqtbl1q_u8(b[1], vld1q_u8(idx[1]))),
                            vqtbl1q_u8(b[2], vld1q_u8(idx[2])));
    }
    return out;
}
#endif

inline void store16(uint8_t* d, uint8x16_t v) { vst1q_u8(d, v); }

inline void store16(float* d, uint8x16_t v) {
    const uint16x8_t lo = vmovl_u8(vget_low_u8(v)), hi = vmovl_u8(vget_high_u8(v));
    vst1q_f32(d, vcvtq_f32_u32(vmovl_u16(vget_low_u16(lo))));
    vst1q_f32(d + 4, vcvtq_f32_u32(vmovl_u16(vget_high_u16(lo))));
    vst1q_f32(d + 8, vcvtq_f32_u32(vmovl_u16(vget_low_u16(hi))));
    vst1q_f32(d + 12, vcvtq_f32_u32(vmovl_u16(vget_high_u16(hi))));
}

template <typename E>
void rows3(const uint8_t* s, E* d0, E* d1, E* d2, size_t cols) {
    size_t c = 0;
    for (; c + 16 <= cols; c += 16) {
        const Planes3 v = load3(s + c * 3);
        store16(d0 + c, v.p[0]);
        store16(d1 + c, v.p[1]);
        store16(d2 + c, v.p[2]);
    }
    for (; c < cols; ++c) {
        d0[c] = static_cast<E>(s[c * 3]);
        d1[c] = static_cast<E>(s[c * 3 + 1]);
        d2[c] = static_cast<E>(s[c * 3 + 2]);
    }
}

}  // namespace

void deinterleave3_row(const uint8_t* src, uint8_t* d0, uint8_t* d1, uint8_t* d2, size_t cols) {
    rows3(src, d0, d1, d2, cols);
}

void deinterleave3_row(const uint8_t* src, float* d0, float* d1, float* d2, size_t cols) {
    rows3(src, d0, d1, d2, cols);
}

}  // namespace sdk
