/*
 * Builds and caches weight tables for linear, cubic and Lanczos interpolation. For every pair of
 * fractional offsets a table holds a ksize x ksize block of products, once in float and once in
 * fixed point. get_interpolation_table selects the mode's cache and coefficient function, and the
 * first request builds both tables under that cache's mutex. Later requests return the same
 * buffer, which is not written again and lives until the program's statics are destroyed.
 */
#include "fallback/interp_table.h"

#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "dnn/errors.h"

namespace dnn {
namespace fallback {

namespace {

using IMode = param::Remap::InterpolationMode;

// One per mode; the buffer holds the float table and then the Q15 table.
class InterpolationTableCache {
public:
    // Hands back both addresses; true when the buffer existed already.
    // Caller holds m_mutex.
    bool get(size_t ksize, float** ftab, int16_t** itab) {
        // A true result tells the caller that the tables are filled, so whoever receives false
        // must build them before releasing the mutex.
        bool existed = m_buffer != nullptr;
        size_t n = static_cast<size_t>(kInterTabSize) * kInterTabSize * ksize * ksize;
        if (!existed) {
            // The floats come first because they need the stricter alignment; the 16-bit table can
            // start right after them. If allocation fails, m_buffer stays null and the next
            // request tries again.
            m_buffer = std::malloc(n * (sizeof(float) + sizeof(int16_t)));
            if (!m_buffer) throw std::bad_alloc();
        }
        *ftab = static_cast<float*>(m_buffer);
        *itab = reinterpret_cast<int16_t*>(*ftab + n);
        return existed;
    }
    ~InterpolationTableCache() { std::free(m_buffer); }

    std::mutex m_mutex;

private:
    void* m_buffer = nullptr;  // guarded by m_mutex
};

// Each object must be asked for one ksize only, since the size counts just at the first
// allocation. Separate mutexes let one mode build without blocking another.
InterpolationTableCache g_linear, g_cubic, g_lanczos4;

void linear_coeffs(float x, float* c) {
    c[0] = 1.f - x;
    c[1] = x;
}

void lanczos4_coeffs(float x, float* c) {
    static const double s45 = 0.70710678118654752440084436210485;
    // Row i turns s0 and c0 into (-1)^i * sin(y0 + i * pi/4) by the angle-sum rule, so one sine
    // and one cosine serve all eight taps.
    static const double cs[][2] = {{1, 0},  {-s45, -s45}, {0, 1},  {s45, -s45},
                                   {-1, 0}, {s45, s45},   {0, -1}, {-s45, s45}};
    // At x = 0 the tap i = 3 would divide by y = 0, so the whole weight is put on it directly.
    if (x < 1.1920929e-7f) {
        for (int i = 0; i < 8; ++i) c[i] = 0;
        c[3] = 1;
        return;
    }
    const double pi4 = M_PI / 4;
    double y0 = -(x + 3) * pi4, s0 = std::sin(y0), c0 = std::cos(y0);
    float sum = 0;
    for (int i = 0; i < 8; ++i) {
        double y = -(x + 3 - i) * pi4;
        c[i] = static_cast<float>((cs[i][0] * s0 + cs[i][1] * c0) / (y * y));
        sum += c[i];
    }
    // Scales the weights to sum to 1, which also absorbs the constant factors left out of the
    // formula.
    sum = 1.f / sum;
    for (int i = 0; i < 8; ++i) c[i] *= sum;
}

void build(int ksize, void (*coeffs)(float, float*), float* ftab, int16_t* itab) {
    float rows[kInterTabSize][8];
    for (int i = 0; i < kInterTabSize; ++i)
        coeffs(static_cast<float>(i) / kInterTabSize, rows[i]);
    const int k2 = ksize * ksize;
    for (int fy = 0; fy < kInterTabSize; ++fy) {
        for (int fx = 0; fx < kInterTabSize; ++fx) {
            // Blocks are ordered by vertical offset first, then horizontal.
            float* fb = ftab + (fy * kInterTabSize + fx) * k2;
            int16_t* ib = itab + (fy * kInterTabSize + fx) * k2;
            int isum = 0;
            for (int ky = 0; ky < ksize; ++ky) {
                for (int kx = 0; kx < ksize; ++kx) {
                    float v = rows[fy][ky] * rows[fx][kx];
                    fb[ky * ksize + kx] = v;
                    ib[ky * ksize + kx] = saturate_s16(v * kInterRemapCoefScale);
                    isum += ib[ky * ksize + kx];
                }
            }
            if (isum == kInterRemapCoefScale) continue;
            // Put the rounding error on the centre taps, the largest ones.
            int k1 = ksize / 2;
            int mk1 = k1, mk2 = k1, Mk1 = k1, Mk2 = k1;
            for (int k = k1; k < k1 + 2 && k < ksize; ++k) {
                for (int j = k1; j < k1 + 2 && j < ksize; ++j) {
                    if (ib[k * ksize + j] < ib[mk1 * ksize + mk2]) {
                        mk1 = k;
                        mk2 = j;
                    } else if (ib[k * ksize + j] > ib[Mk1 * ksize + Mk2]) {
                        Mk1 = k;
                        Mk2 = j;
                    }
                }
            }
            // Makes the fixed-point weights sum to exactly the scale, so a constant image keeps
            // its value. A sum 2 too small gives diff = -2, and subtracting it adds 2 to the
            // largest candidate; an excess is taken from the smallest.
            int diff = isum - kInterRemapCoefScale;
            if (diff < 0) {
                ib[Mk1 * ksize + Mk2] = static_cast<int16_t>(ib[Mk1 * ksize + Mk2] - diff);
            } else {
                ib[mk1 * ksize + mk2] = static_cast<int16_t>(ib[mk1 * ksize + mk2] - diff);
            }
        }
    }
}

}  // namespace

// The last weight is the remainder, so the four sum to 1 up to rounding. x = 0 gives 0, 1, 0, 0
// and x = 0.5 gives -0.09375, 0.59375, 0.59375, -0.09375.
void cubic_coeffs(float x, float* c) {
    const float A = -0.75f;
    c[0] = ((A * (x + 1) - 5 * A) * (x + 1) + 8 * A) * (x + 1) - 4 * A;
    c[1] = ((A + 2) * x - (A + 3)) * x * x + 1;
    c[2] = ((A + 2) * (1 - x) - (A + 3)) * (1 - x) * (1 - x) + 1;
    c[3] = 1.f - c[0] - c[1] - c[2];
}

// Rounds in the wider type before clamping, so 32768.0 becomes 32767 instead of wrapping to a
// negative value.
int16_t saturate_s16(float v) {
    long r = std::lrint(v);  // current rounding mode: ties to even by default
    if (r < -32768) return -32768;
    if (r > 32767) return 32767;
    return static_cast<int16_t>(r);
}

const void* get_interpolation_table(param::Remap::InterpolationMode mode, bool fixed_point) {
    InterpolationTableCache* cache;
    int ksize;
    void (*coeffs)(float, float*);
    switch (mode) {
        case IMode::LINEAR: cache = &g_linear; ksize = 2; coeffs = linear_coeffs; break;
        case IMode::CUBIC: cache = &g_cubic; ksize = 4; coeffs = cubic_coeffs; break;
        case IMode::LANCZOS4: cache = &g_lanczos4; ksize = 8; coeffs = lanczos4_coeffs; break;
        default: dnn_throw("unsupported interpolation mode");
    }
    // Held across both get and build, so a second thread cannot receive a half-filled table.
    std::lock_guard<std::mutex> lock(cache->m_mutex);
    float* ftab;
    int16_t* itab;
    if (!cache->get(static_cast<size_t>(ksize), &ftab, &itab)) build(ksize, coeffs, ftab, itab);
    return fixed_point ? static_cast<const void*>(itab) : static_cast<const void*>(ftab);
}

}  // namespace fallback
}  // namespace dnn
