// Compiled -O3 -march=native, as the other plain loops.
#include "pooling_loops.h"

#include <cfloat>
#include <cmath>
#include <cstring>

namespace {

// Folds step over the elements of each window that lie inside the plane, beginning at start; a
// window with no such element yields start itself.
template <typename T, class Step>
void plain_max_pool(const T* s, T* d, size_t planes, size_t IH, size_t IW, size_t OH, size_t OW,
                    size_t K, size_t S, size_t P, T start, Step step) {
    for (size_t p = 0; p < planes; ++p, s += IH * IW, d += OH * OW)
        for (size_t i = 0; i < OH; ++i)
            for (size_t j = 0; j < OW; ++j) {
                T cur = start;
                for (size_t fh = 0; fh < K; ++fh) {
                    // Signed, so that rows above the plane show up as negative: i = 0, fh = 0, P =
                    // 1 gives -1, which is skipped and does not count as a zero.
                    ptrdiff_t ih = ptrdiff_t(i * S + fh) - ptrdiff_t(P);
                    if (ih < 0 || ih >= ptrdiff_t(IH)) continue;
                    for (size_t fw = 0; fw < K; ++fw) {
                        ptrdiff_t iw = ptrdiff_t(j * S + fw) - ptrdiff_t(P);
                        if (iw < 0 || iw >= ptrdiff_t(IW)) continue;
                        cur = step(cur, s[ih * ptrdiff_t(IW) + iw]);
                    }
                }
                d[i * OW + j] = cur;
            }
}

}  // namespace

void plain_max_pool_f32(const float* s, float* d, size_t planes, size_t IH, size_t IW, size_t OH,
                        size_t OW, size_t K, size_t S, size_t P) {
    plain_max_pool(s, d, planes, IH, IW, OH, OW, K, S, P, -FLT_MAX, [](float cur, float x) {
        if (std::isnan(x)) return cur;
        if (x == cur) {
            uint32_t a, b;
            std::memcpy(&a, &cur, 4);
            std::memcpy(&b, &x, 4);
            // Equal values have equal bits except for zeros of opposite sign: 0x00000000 &
            // 0x80000000 = 0, which is +0. The AND leaves other values as they are.
            a &= b;
            std::memcpy(&cur, &a, 4);
            return cur;
        }
        return x > cur ? x : cur;
    });
}

void plain_max_pool_s8(const int8_t* s, int8_t* d, size_t planes, size_t IH, size_t IW, size_t OH,
                       size_t OW, size_t K, size_t S, size_t P) {
    // The cast is needed because T is deduced from s, d and start alike, and INT8_MIN is an int.
    plain_max_pool(s, d, planes, IH, IW, OH, OW, K, S, P, int8_t(INT8_MIN),
                   [](int8_t cur, int8_t x) { return x > cur ? x : cur; });
}
