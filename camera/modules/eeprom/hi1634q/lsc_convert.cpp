#include "lsc_convert.h"

#include <cstring>

namespace kst_cal {
namespace {

// GCC vector extensions: plain vector code on every target, lowered to NEON
// on aarch64 and SSE/AVX on x86_64.
typedef uint16_t U16x8 __attribute__((vector_size(16)));
typedef uint16_t U16x4 __attribute__((vector_size(8)));
typedef float F32x4 __attribute__((vector_size(16)));

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the swap below assumes a little-endian load");

}  // namespace

void lsc_words_to_float_scalar(const uint8_t* src, float* out, size_t count) {
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<float>(src[2 * i] << 8 | src[2 * i + 1]);
}

void lsc_words_to_float(const uint8_t* src, float* out, size_t count) {
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        U16x8 w;
        std::memcpy(&w, src + 2 * i, sizeof(w));
        w = (w >> 8) | (w << 8);  // big-endian words loaded little-endian
        U16x4 lo, hi;
        std::memcpy(&lo, &w, sizeof(lo));
        std::memcpy(&hi, reinterpret_cast<const char*>(&w) + sizeof(lo), sizeof(hi));
        F32x4 flo = __builtin_convertvector(lo, F32x4);
        F32x4 fhi = __builtin_convertvector(hi, F32x4);
        std::memcpy(out + i, &flo, sizeof(flo));
        std::memcpy(out + i + 4, &fhi, sizeof(fhi));
    }
    lsc_words_to_float_scalar(src + 2 * i, out + i, count - i);
}

}  // namespace kst_cal
