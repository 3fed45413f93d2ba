// The loops the compiler vectorises on its own (-O3 -march=native).
#include "plain_loops.h"

void plain_add(const float* a, const float* b, float* d, size_t n) {
    for (size_t i = 0; i < n; ++i) d[i] = a[i] + b[i];
}

void plain_mul(const float* a, const float* b, float* d, size_t n) {
    for (size_t i = 0; i < n; ++i) d[i] = a[i] * b[i];
}

void plain_fma(const float* a, const float* b, const float* c, float* d, size_t n) {
    for (size_t i = 0; i < n; ++i) d[i] = __builtin_fmaf(a[i], b[i], c[i]);
}
