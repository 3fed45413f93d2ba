// Built without -mavx2 -mfma: it must run, and stop the program with a
// message, on a processor that lacks them, before any kernel code does.
#if defined(__x86_64__)
#include <unistd.h>

#include <cstdlib>

extern "C" {

// Referenced by the link line of every binary and library with NEON kernels;
// a function, not a variable: each shared library holds its own copy, which
// AddressSanitizer would report as a variable defined twice.
void vyn_x86_feature_check_linked() {}

__attribute__((constructor(101))) static void vyn_x86_feature_check() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return;
    static const char msg[] =
            "this build needs a processor with AVX2 and FMA (x86-64-v3); stopping\n";
    ssize_t ignored = write(STDERR_FILENO, msg, sizeof(msg) - 1);
    (void)ignored;
    _exit(EXIT_FAILURE);
}
}
#endif
