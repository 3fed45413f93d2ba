/*
 * Computes the 3 x 3 matrix that maps one set of points onto another in perspective, and offers a
 * few helpers on such matrices. Each point pair gives two linear equations in eight unknowns, the
 * ninth entry being fixed at 1. Four pairs are solved directly by elimination; more pairs go
 * through the normal equations, which give a least-squares fit. Both ways share the same pivoting
 * and elimination steps, and input that cannot be solved ends in degenerate(). Matrices are stored
 * row by row.
 */
#include "sdk/liveness/perspective.h"

#include <cmath>
#include <utility>
#include <vector>

#include "sdk/log.h"

namespace sdk {

namespace {

constexpr size_t kUnknowns = 8;

// Marked as not returning, as the callers go on without a return of their own after it.
[[noreturn]] void degenerate() {
    sdk_error(10, "degenerate point set for a perspective transform");
}

// The row at or below j with the largest |m[r][j]| (the first on ties); its
// magnitude must be finite and not 0.
size_t pivot_row(const float* m, size_t stride, size_t j) {
    size_t best = j;
    float value = std::fabs(m[j * stride + j]);
    for (size_t r = j + 1; r < kUnknowns; ++r) {
        const float v = std::fabs(m[r * stride + j]);
        // Strictly greater keeps the first row on ties. A NaN in a later row compares false and is
        // passed over.
        if (v > value) {
            best = r;
            value = v;
        }
    }
    // Written as a negation so that a NaN left from row j fails too; infinity passes the first
    // test and is caught by the second.
    if (!(value > 0.f) || !std::isfinite(value)) degenerate();
    return best;
}

void swap_rows(float* m, size_t stride, size_t a, size_t b) {
    if (a == b) return;
    for (size_t c = 0; c < stride; ++c) std::swap(m[a * stride + c], m[b * stride + c]);
}

// Row j divided by its pivot, then subtracted from the rows in [from, to)
// other than j: the step shared by both eliminations.
void eliminate(float* m, size_t stride, size_t j, size_t from, size_t to) {
    // Copied out because the loop overwrites this entry while it still divides by it. For example,
    // row (2 4 | 6) becomes (1 2 | 3).
    const float pivot = m[j * stride + j];
    for (size_t c = 0; c < stride; ++c) m[j * stride + c] /= pivot;
    for (size_t r = from; r < to; ++r) {
        if (r == j) continue;
        // Also a copy, as the loop clears this entry at its first use. With the row above, (3 7 |
        // 10) has f = 3 and becomes (0 1 | 1).
        const float f = m[r * stride + j];
        for (size_t c = 0; c < stride; ++c) m[r * stride + c] -= f * m[j * stride + c];
    }
}

// [A | b] of 8 x 9 in place: the solution h.
std::array<float, kUnknowns> gauss_solve(float* m) {
    constexpr size_t stride = kUnknowns + 1;
    // Only rows below j are cleared, which leaves an upper triangle with ones on its diagonal. The
    // swap must come first, since eliminate divides by the entry it finds on the diagonal.
    for (size_t j = 0; j < kUnknowns; ++j) {
        swap_rows(m, stride, j, pivot_row(m, stride, j));
        eliminate(m, stride, j, j + 1, kUnknowns);
    }
    std::array<float, kUnknowns> h{};
    // Back substitution from the last unknown; testing before the decrement lets the unsigned
    // index reach 0 without wrapping. No division is needed with a unit diagonal: (1 2 | 3) and (0
    // 1 | 1) give h1 = 1, then h0 = 3 - 2 * 1 = 1.
    for (size_t i = kUnknowns; i-- > 0;) {
        float v = m[i * stride + kUnknowns];
        for (size_t k = i + 1; k < kUnknowns; ++k) v -= m[i * stride + k] * h[k];
        h[i] = v;
    }
    return h;
}

// (AᵀA)⁻¹ by Gauss-Jordan on [AᵀA | I] of 8 x 16.
void gauss_jordan_invert(const float* ata, float* inverse) {
    constexpr size_t stride = 2 * kUnknowns;
    std::array<float, kUnknowns * stride> m{};
    for (size_t r = 0; r < kUnknowns; ++r) {
        for (size_t c = 0; c < kUnknowns; ++c) m[r * stride + c] = ata[r * kUnknowns + c];
        // The right half starts as the identity, and every row operation acts on both halves.
        m[r * stride + kUnknowns + r] = 1.f;
    }
    for (size_t j = 0; j < kUnknowns; ++j) {
        swap_rows(m.data(), stride, j, pivot_row(m.data(), stride, j));
        eliminate(m.data(), stride, j, j + 1, kUnknowns);
    }
    // Clears the entries above the diagonal, last column first. By the time row j is used, its own
    // entries right of the diagonal in the left half are already gone, so columns cleared earlier
    // stay cleared.
    for (size_t j = kUnknowns; j-- > 0;)
        for (size_t r = 0; r < j; ++r) {
            const float f = m[r * stride + j];
            for (size_t c = 0; c < stride; ++c) m[r * stride + c] -= f * m[j * stride + c];
        }
    // The left half is now the identity, so the right half holds the inverse.
    for (size_t r = 0; r < kUnknowns; ++r)
        for (size_t c = 0; c < kUnknowns; ++c)
            inverse[r * kUnknowns + c] = m[r * stride + kUnknowns + c];
}

}  // namespace

// Product of a (8 x k) and b (k x n) into c (8 x n), all row by row. c is zeroed before a and b
// are read, so it must not overlap either of them.
void multiply_8_rows(const float* a, const float* b, size_t k, size_t n, float* c) {
    for (size_t i = 0; i < kUnknowns * n; ++i) c[i] = 0.f;
    for (size_t i = 0; i < kUnknowns; ++i)
        for (size_t p = 0; p < k; ++p)
            for (size_t j = 0; j < n; ++j) c[i * n + j] += a[i * k + p] * b[p * n + j];
}

Matrix3f solve_perspective_transform(const LandmarkPoint* src, const LandmarkPoint* dst, size_t n) {
    // Three pairs give six equations, too few for eight unknowns.
    if (n < 4) degenerate();
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(src[i].x) || !std::isfinite(src[i].y) || !std::isfinite(dst[i].x) ||
            !std::isfinite(dst[i].y))
            degenerate();
    // rows of A h = b; A in the first 8 columns, b in the ninth
    const size_t rows = 2 * n;
    std::vector<float> ab(rows * (kUnknowns + 1), 0.f);
    for (size_t i = 0; i < n; ++i) {
        const float x = src[i].x, y = src[i].y, u = dst[i].x, v = dst[i].y;
        float* r0 = &ab[(2 * i) * (kUnknowns + 1)];
        float* r1 = r0 + kUnknowns + 1;
        // From u = (h0 x + h1 y + h2) / (h6 x + h7 y + 1), multiplied out and negated; e1 does the
        // same for v. The pair (2, 3) to (5, 7) gives -2 -3 -1 0 0 0 10 15 | -5 and 0 0 0 -2 -3 -1
        // 14 21 | -7.
        const float e0[] = {-x, -y, -1.f, 0.f, 0.f, 0.f, x * u, y * u, -u};
        const float e1[] = {0.f, 0.f, 0.f, -x, -y, -1.f, x * v, y * v, -v};
        for (size_t c = 0; c <= kUnknowns; ++c) {
            r0[c] = e0[c];
            r1[c] = e1[c];
        }
    }
    std::array<float, kUnknowns> h{};
    // Four pairs make ab exactly the 8 x 9 system gauss_solve works on; it is overwritten there.
    if (n == 4) {
        h = gauss_solve(ab.data());
    } else {
        // The transpose and b are split out of the joined rows, as multiply_8_rows needs plain
        // matrices without the ninth column.
        std::vector<float> at(kUnknowns * rows), b(rows);
        for (size_t r = 0; r < rows; ++r) {
            for (size_t c = 0; c < kUnknowns; ++c) at[c * rows + r] = ab[r * (kUnknowns + 1) + c];
            b[r] = ab[r * (kUnknowns + 1) + kUnknowns];
        }
        std::vector<float> a(rows * kUnknowns);
        for (size_t r = 0; r < rows; ++r)
            for (size_t c = 0; c < kUnknowns; ++c) a[r * kUnknowns + c] = ab[r * (kUnknowns + 1) + c];
        std::array<float, kUnknowns * kUnknowns> ata{}, inverse{};
        multiply_8_rows(at.data(), a.data(), rows, kUnknowns, ata.data());
        gauss_jordan_invert(ata.data(), inverse.data());
        std::vector<float> pseudo(kUnknowns * rows);
        // (AᵀA)⁻¹Aᵀ, of 8 x rows; multiplied by b it gives the h with the smallest squared error
        // in A h = b.
        multiply_8_rows(inverse.data(), at.data(), kUnknowns, rows, pseudo.data());
        multiply_8_rows(pseudo.data(), b.data(), rows, 1, h.data());
    }
    Matrix3f out{};
    for (size_t i = 0; i < kUnknowns; ++i) {
        // Finite input can still overflow float in the products or in a division by a tiny pivot.
        if (!std::isfinite(h[i])) degenerate();
        out[i] = h[i];
    }
    out[8] = 1.f;
    return out;
}

// Applied to a column vector, the result acts as b first and then a. It is built in a local
// matrix, so it may be assigned back to either argument.
Matrix3f multiply3(const Matrix3f& a, const Matrix3f& b) {
    Matrix3f c{};
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j) {
            float v = 0.f;
            for (size_t k = 0; k < 3; ++k) v += a[i * 3 + k] * b[k * 3 + j];
            c[i * 3 + j] = v;
        }
    return c;
}

Matrix3d to_double(const Matrix3f& m) {
    Matrix3d d{};
    for (size_t i = 0; i < 9; ++i) d[i] = m[i];
    return d;
}

Matrix3d invert3(const Matrix3d& m) {
    const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7],
                 i = m[8];
    // The adjugate, that is the cofactors already transposed; its first column therefore serves
    // for the determinant along the first row of m.
    const Matrix3d adj = {e * i - f * h, c * h - b * i, b * f - c * e,
                          f * g - d * i, a * i - c * g, c * d - a * f,
                          d * h - e * g, b * g - a * h, a * e - b * d};
    const double det = a * adj[0] + b * adj[3] + c * adj[6];
    Matrix3d out{};
    // A singular matrix gives all zeros and no error, so the caller has to recognise that result.
    // Only an exact zero counts. For diag(2, 4, 1) the determinant is 8 and the first entry 4 / 8
    // = 0.5.
    if (det == 0.0) return out;
    for (size_t k = 0; k < 9; ++k) out[k] = adj[k] / det;
    return out;
}

}  // namespace sdk
