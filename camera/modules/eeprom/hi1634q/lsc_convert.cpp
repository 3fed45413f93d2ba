#include "lsc_convert.h"

#include <cstring>

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace kst_cal {
namespace {

#if !defined(__aarch64__)
// GCC vector extensions elsewhere: plain vector code the compiler lowers to
// the target's SIMD instructions.
typedef uint16_t U16x8 __attribute__((vector_size(16)));
typedef int32_t I32x8 __attribute__((vector_size(32)));
typedef float F32x8 __attribute__((vector_size(32)));
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the swap below assumes a little-endian load");
#endif

// Eight big-endian words to eight floats.
inline void convert8(const uint8_t* src, float* out) {
#if defined(__aarch64__)
    const uint16x8_t w = vreinterpretq_u16_u8(vrev16q_u8(vld1q_u8(src)));
    vst1q_f32(out, vcvtq_f32_u32(vmovl_u16(vget_low_u16(w))));
    vst1q_f32(out + 4, vcvtq_f32_u32(vmovl_high_u16(w)));
#else
    U16x8 w;
    std::memcpy(&w, src, sizeof(w));
    w = (w >> 8) | (w << 8);  // big-endian words loaded little-endian
    // Through signed 32-bit lanes (exact for 16-bit values), which every
    // target converts to float in one instruction.
    F32x8 f = __builtin_convertvector(__builtin_convertvector(w, I32x8), F32x8);
    std::memcpy(out, &f, sizeof(f));
#endif
}

}  // namespace

void lsc_words_to_float_scalar(const uint8_t* src, float* out, size_t count) {
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<float>(src[2 * i] << 8 | src[2 * i + 1]);
}

void lsc_words_to_float(const uint8_t* src, float* out, size_t count) {
    size_t i = 0;
    for (; i + 8 <= count; i += 8) convert8(src + 2 * i, out + i);
    lsc_words_to_float_scalar(src + 2 * i, out + i, count - i);
}

}  // namespace kst_cal
