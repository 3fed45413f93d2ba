// Force-included in clang builds: GCC's two-vector __builtin_shuffle (mask
// given as a vector, indices taken modulo twice the lane count), which the
// GCC-only vector code of the kernels uses and clang lacks.
#pragma once
#if defined(__clang__) && defined(__cplusplus)
template <class V, class M>
inline V vyn_gcc_shuffle(V a, V b, M m) {
    constexpr unsigned n = sizeof(V) / sizeof(a[0]);
    V r = a;
    for (unsigned i = 0; i < n; ++i) {
        unsigned k = static_cast<unsigned>(m[i]) % (2 * n);
        r[i] = k < n ? a[k] : b[k - n];
    }
    return r;
}
#define __builtin_shuffle(...) vyn_gcc_shuffle(__VA_ARGS__)
#endif
