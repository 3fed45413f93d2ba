// The int8 GEMM of S8MATMUL: every byte the four packers write (and leave)
// decoded into sentinel-filled buffers, and the twelve requantizing entries
// against a scalar reference (exact int32 sums, the 16-bit pair sums of the
// family without dot product, the output stage with std::fma) over a grid
// of shapes, with C inside a larger sentinel-filled buffer.
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aarch64/int8_gemm.h"
#include "support/cpu_op_env.h"
#include "support/int8_reference.h"
#include "support/kernel_fixture.h"

#if !defined(__aarch64__)
#include "arm_common/neon.h"
#endif

namespace {

using namespace dnn;
using namespace dnn::aarch64;
using fallback_test::error_of;

// Fills output buffers before a call, so a byte that still holds this value afterwards counts as
// not written.
constexpr int8_t kSentinel = int8_t(0xA5);
// Expected layouts are kept as int rather than int8_t so this marker, outside -128..127, can't be
// mistaken for a real packed byte.
constexpr int kUnwritten = 1000;

class Int8Gemm : public aarch64_test::KernelTest {};

// Next multiple of a, with a multiple left as it is: 13 with a = 16 gives 28 / 16 * 16 = 16, and 0
// stays 0.
size_t round_up(size_t v, size_t a) { return (v + a - 1) / a * a; }

// A row-major int8 matrix with a row stride wider than its columns.
struct Matrix {
    // ld is cols + 5, and the five extra columns are filled with random values too, so code that
    // steps by cols instead of ld picks up wrong bytes rather than zeros.
    size_t rows, cols, ld;
    std::vector<int8_t> v;
    Matrix(size_t r, size_t c, uint32_t seed) : rows(r), cols(c), ld(c + 5), v(r * (c + 5)) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> d(-128, 127);
        for (int8_t& x : v) x = int8_t(d(rng));
    }
    int8_t at(size_t r, size_t c) const { return v[r * ld + c]; }
};

// ---- packers ----

enum class Packer { A4x16, B4x16, DotA8x4, DotB12x4 };

const char* name_of(Packer p) {
    switch (p) {
        case Packer::A4x16: return "int8_pack_a_4x16";
        case Packer::B4x16: return "int8_pack_b_4x16";
        case Packer::DotA8x4: return "int8_dot_pack_a_8x4";
        case Packer::DotB12x4: return "int8_dot_pack_b_12x4";
    }
    return "";
}

using PackFn = void (*)(int8_t*, const int8_t*, int, int, int, int, int);
// The four packers share one signature: output, input, input stride, line start and end, then
// depth start and end. Both ranges are half open.
PackFn fn_of(Packer p) {
    switch (p) {
        case Packer::A4x16: return int8_pack_a_4x16;
        case Packer::B4x16: return int8_pack_b_4x16;
        case Packer::DotA8x4: return int8_dot_pack_a_8x4;
        case Packer::DotB12x4: return int8_dot_pack_b_12x4;
    }
    return nullptr;
}

// Decides the orientation. For B the lines are columns and depth runs down the rows; for A it is
// the other way round.
bool packs_b(Packer p) { return p == Packer::B4x16 || p == Packer::DotB12x4; }

// What the layout holds, byte by byte: the source value of (line, k), 0 for
// padding, kUnwritten for a slot left as it was. Lines are rows of A or
// columns of B from `start`; depth from k0.
std::vector<int> expected_layout(Packer kind, const Matrix& m, size_t start, size_t lines,
                                 size_t k0, size_t depth) {
    // Hides the orientation from the layout loops below, which then work only in (line, k)
    // relative to start and k0.
    auto value = [&](size_t line, size_t k) -> int {
        return packs_b(kind) ? m.at(k0 + k, start + line) : m.at(start + line, k0 + k);
    };
    std::vector<int> out;
    if (kind == Packer::A4x16 || kind == Packer::B4x16) {
        size_t k16 = round_up(depth, 16);
        for (size_t p = 0; p < (lines + 3) / 4; ++p)
            for (size_t b = 0; b < k16 / 16; ++b)
                for (size_t r = 0; r < 4; ++r)
                    for (size_t i = 0; i < 16; ++i) {
                        size_t line = 4 * p + r, k = 16 * b + i;
                        // The two packers differ for lines missing from the last panel: A gets
                        // zeros there, while B leaves the bytes untouched. Depth padding of lines
                        // that do exist is zero in both.
                        if (line >= lines)
                            out.push_back(kind == Packer::B4x16 ? kUnwritten : 0);
                        else
                            out.push_back(k < depth ? value(line, k) : 0);
                    }
        return out;
    }
    size_t wide = kind == Packer::DotA8x4 ? 8 : 12, k4 = round_up(depth, 4);
    for (size_t first = 0; first < lines;) {
        // Wide panels are taken while enough lines remain, then panels of 4, the last one zero
        // padded. With 13 lines, A splits into 8 + 4 + 4 and B into 12 + 4.
        size_t w = lines - first >= wide ? wide : 4;
        // Inside a panel each line contributes 4 consecutive depth values before the next line
        // starts, and the group then repeats for the next 4 depth steps.
        for (size_t g = 0; g < k4 / 4; ++g)
            for (size_t j = 0; j < w; ++j)
                for (size_t t = 0; t < 4; ++t) {
                    size_t line = first + j, k = 4 * g + t;
                    out.push_back(line < lines && k < depth ? value(line, k) : 0);
                }
        first += w;
    }
    return out;
}

// Compares one packer's output with expected_layout byte by byte. The ASSERT only leaves this
// helper, so callers have to test HasFatalFailure themselves to stop.
void check_packer(Packer kind, size_t lines, size_t depth, uint32_t seed) {
    // Nonzero starts, plus spare rows and columns past both ends, make a packer that ignores its
    // start or end arguments pick up other source values.
    size_t start = 2, k0 = 3;
    Matrix m = packs_b(kind) ? Matrix(k0 + depth + 2, start + lines + 3, seed)
                             : Matrix(start + lines + 3, k0 + depth + 2, seed);
    std::vector<int> want = expected_layout(kind, m, start, lines, k0, depth);
    // The 64 bytes beyond the layout must keep the sentinel, which exposes writes past the end.
    std::vector<int8_t> out(want.size() + 64, kSentinel);
    fn_of(kind)(out.data(), m.v.data(), int(m.ld), int(start), int(start + lines), int(k0),
                int(k0 + depth));
    for (size_t i = 0; i < out.size(); ++i) {
        // Positions past the layout are treated like unwritten slots, so one comparison covers
        // both.
        int w = i < want.size() ? want[i] : kUnwritten;
        int8_t expect = w == kUnwritten ? kSentinel : int8_t(w);
        ASSERT_EQ(out[i], expect) << name_of(kind) << " lines=" << lines << " K=" << depth
                                  << " byte " << i << " of " << want.size();
    }
}

TEST_F(Int8Gemm, PackersWriteTheirLayoutsAndNothingElse) {
    uint32_t seed = 1;
    for (Packer kind : {Packer::A4x16, Packer::B4x16, Packer::DotA8x4, Packer::DotB12x4})
        for (size_t lines : {1, 3, 4, 5, 8, 12, 13, 16, 17, 25})
            for (size_t depth : {1, 4, 13, 16, 17, 33}) {
                check_packer(kind, lines, depth, seed++);
                if (HasFatalFailure()) return;
            }
}

TEST_F(Int8Gemm, EmptyRangesWriteNothingAndNegativeDepthFails) {
    Matrix m(8, 8, 3);
    for (Packer kind : {Packer::A4x16, Packer::B4x16, Packer::DotA8x4, Packer::DotB12x4}) {
        std::vector<int8_t> out(256, kSentinel);
        fn_of(kind)(out.data(), m.v.data(), int(m.ld), 0, 4, 2, 2);  // no depth
        fn_of(kind)(out.data(), m.v.data(), int(m.ld), 3, 3, 0, 4);  // no lines
        // Depth 2 - 5 = -3 has to raise an error. The buffer is checked only after all three
        // calls, so the failing call must not have written anything either.
        std::string err = error_of(
                [&] { fn_of(kind)(out.data(), m.v.data(), int(m.ld), 0, 4, 5, 2); });
        EXPECT_NE(err.find("dividend >= 0"), std::string::npos) << name_of(kind) << ": " << err;
        EXPECT_NE(err.find("Impossible: internal error."), std::string::npos) << err;
        for (int8_t b : out) ASSERT_EQ(b, kSentinel) << name_of(kind);
    }
}

// ---- kernel entries ----

using Scales = aarch64_test::Int8Scales;
using aarch64_test::int8_requantize;
using aarch64_test::int8_value_before_rounding;

// Packs, runs one entry and checks C and its surroundings.
class GemmTester {
public:
    GemmTester& dot(bool v) { m_dot = v; return *this; }
    GemmTester& shape(size_t M, size_t N, size_t K) { m_M = M; m_N = N; m_K = K; return *this; }
    GemmTester& scales(Scales s) { m_scales = s; return *this; }
    GemmTester& seed(uint32_t s) { m_seed = s; return *this; }

    // Every entry of the family over random operands.
    void run_all() {
        Matrix A(m_M, m_K, m_seed), B(m_K, m_N, m_seed + 1);
        for (bool bias : {false, true})
            for (uint32_t mode : {0u, 1u, 3u}) {
                check(A, B, bias, mode);
                if (::testing::Test::HasFatalFailure()) return;
            }
    }

    // Runs one entry and walks the entire surrounding buffer, so results and stray writes are
    // checked in the same loop. The expected value goes through the exact sum, the scalar value
    // before rounding, then int8_requantize.
    void check(const Matrix& A, const Matrix& B, bool bias, uint32_t mode) {
        std::vector<int32_t> sums = reference_sums(A, B);
        std::mt19937 rng(m_seed + 7);
        std::uniform_int_distribution<int32_t> d(-40000, 40000);
        // exactly M values: reading beyond is an overflow
        std::vector<int32_t> biases(m_M);
        for (int32_t& v : biases) v = d(rng);
        size_t ldc = m_N + 3;
        // C has one guard row above, one below and 3 guard columns to the right of each row. It
        // starts at buffer row 1, which is why the loop below uses row - 1 as the matrix row.
        std::vector<int8_t> buf((m_M + 2) * ldc, kSentinel);
        int8_t* C = buf.data() + ldc;
        // The entry without bias gets a null pointer, so it fails at once if it dereferences the
        // bias.
        run(A, B, C, ldc, bias ? biases.data() : nullptr, bias, mode);
        for (size_t i = 0; i < buf.size(); ++i) {
            size_t row = i / ldc, col = i % ldc;
            auto where = [&] {
                return describe() + " bias=" + std::to_string(bias) + " mode=" +
                       std::to_string(mode) + " at row " + std::to_string(row) + " col " +
                       std::to_string(col);
            };
            if (row < 1 || row > m_M || col >= m_N) {
                ASSERT_EQ(buf[i], kSentinel) << "written outside C: " << where();
                continue;
            }
            size_t r = row - 1;
            int8_t want = int8_requantize(int8_value_before_rounding(sums[r * m_N + col],
                                                                     biases[r], bias, mode,
                                                                     m_scales));
            ASSERT_EQ(int(buf[i]), int(want)) << where() << " sum " << sums[r * m_N + col];
        }
    }

    // Packs A and B with the family's packers and calls the entry.
    void run(const Matrix& A, const Matrix& B, int8_t* C, size_t ldc, const int32_t* bias,
             bool with_bias, uint32_t mode, bool is_first_k = true) const {
        std::vector<int8_t> pa(packed_size(m_M, m_dot ? 8 : 4) + 16, kSentinel);
        // In the family without dot product, columns missing from B's last panel keep this
        // sentinel after packing. Whatever the entry computes from them must not reach C.
        std::vector<int8_t> pb(packed_size(m_N, m_dot ? 12 : 4) + 16, kSentinel);
        if (m_dot) {
            int8_dot_pack_a_8x4(pa.data(), A.v.data(), int(A.ld), 0, int(m_M), 0, int(m_K));
            int8_dot_pack_b_12x4(pb.data(), B.v.data(), int(B.ld), 0, int(m_N), 0, int(m_K));
        } else {
            int8_pack_a_4x16(pa.data(), A.v.data(), int(A.ld), 0, int(m_M), 0, int(m_K));
            int8_pack_b_4x16(pb.data(), B.v.data(), int(B.ld), 0, int(m_N), 0, int(m_K));
        }
        // 96 = 8 x 12, the widest row panel times the widest column panel used here.
        std::vector<int32_t> tile(96);
        GemmStrategy s = strategy();
        int8_kern_entry(m_dot, with_bias, mode)(&s, pa.data(), pb.data(), m_M, m_N, m_K, C, ldc,
                                                is_first_k, bias, tile.data());
    }

    GemmStrategy strategy() const {
        GemmStrategy s;
        s.A_dtype = dtype::QuantizedS8(m_scales.a);
        s.B_dtype = dtype::QuantizedS8(m_scales.b);
        s.C_dtype = dtype::QuantizedS8(m_scales.c);
        return s;
    }

    // Exact int32 sums; without dot product each lane pair of a K block of
    // 16 is summed in 16 bits first.
    std::vector<int32_t> reference_sums(const Matrix& A, const Matrix& B) const {
        std::vector<int32_t> out(m_M * m_N);
        for (size_t r = 0; r < m_M; ++r)
            for (size_t c = 0; c < m_N; ++c) {
                int64_t acc = 0;
                auto prod = [&](size_t k) { return k < m_K ? int32_t(A.at(r, k)) * B.at(k, c) : 0; };
                for (size_t k0 = 0; k0 < round_up(m_K, 16); k0 += 16)
                    for (size_t i = 0; i < 8; ++i) {
                        int32_t pair = prod(k0 + i) + prod(k0 + i + 8);
                        // A pair ranges from -32512 to 32768, so the cast to 16 bits changes just
                        // one value: 2 x 16384 = 32768 becomes -32768. With dot product the pair
                        // is added unchanged.
                        acc += m_dot ? pair : int16_t(uint16_t(pair));
                    }
                out[r * m_N + c] = int32_t(acc);
            }
        return out;
    }

    std::string describe() const {
        return std::string(m_dot ? "dot" : "4x4x16") + " M=" + std::to_string(m_M) +
               " N=" + std::to_string(m_N) + " K=" + std::to_string(m_K);
    }

private:
    // An upper bound, since rounding to the wide panel may reserve more than is used: 13 columns
    // with panel 12 reserve 24, while the packer fills 12 + 4 = 16.
    size_t packed_size(size_t lines, size_t panel) const {
        return round_up(lines, panel) * round_up(m_K, m_dot ? 4 : 16);
    }

    bool m_dot = false;
    size_t m_M = 1, m_N = 1, m_K = 1;
    Scales m_scales{0.5f, 0.25f, 1.f};
    uint32_t m_seed = 1;
};

// The family without dot product is always tested; the other joins only when the machine can run
// it.
std::vector<bool> runnable_families() {
    std::vector<bool> out = {false};
    if (aarch64_test::dot_product_runs()) out.push_back(true);
    return out;
}

TEST_F(Int8Gemm, EveryEntryMatchesTheReferenceOverTheShapeGrid) {
    const size_t mn[] = {1, 3, 4, 5, 7, 8, 9, 12, 13, 25};
    const size_t ks[] = {1, 3, 4, 5, 15, 16, 17, 33};
    uint32_t seed = 10;
    for (bool dot : runnable_families())
        for (size_t M : mn)
            for (size_t N : mn)
                for (size_t K : ks) {
                    // sC near the spread of the sums keeps most values
                    // unsaturated; every fourth shape saturates
                    float sc = seed % 4 ? 0.125f * 90.f * std::sqrt(float(K)) : 0.05f;
                    GemmTester().dot(dot).shape(M, N, K).scales({0.5f, 0.25f, sc}).seed(seed++).run_all();
                    if (HasFatalFailure()) return;
                }
}

// Two (-128) x (-128) products in one lane pair sum to -32768 without dot
// product; the dot product adds them exactly.
TEST_F(Int8Gemm, LanePairOfMinimumProductsWrapsOnlyWithoutDotProduct) {
    for (bool dot : runnable_families()) {
        GemmTester t;
        t.dot(dot).shape(1, 1, 16).scales({1.f, 1.f, 4096.f});
        Matrix A(1, 16, 1), B(16, 1, 2);
        std::fill(A.v.begin(), A.v.end(), int8_t(-128));
        std::fill(B.v.begin(), B.v.end(), int8_t(-128));
        int8_t c = kSentinel;
        // Called through run instead of check, so the expected value is a constant and doesn't
        // depend on reference_sums.
        t.run(A, B, &c, 1, nullptr, false, 0);
        // 16 x 16384 = 262144, or 8 x -32768
        EXPECT_EQ(int(c), dot ? 64 : -64) << t.describe();
    }
}

// Hand-computed rounding, saturation and nonlinearity values: with
// sA = sB = 1 and sC = 2 a sum s gives s / 2 before rounding.
TEST_F(Int8Gemm, RoundingSaturationAndNonlinearities) {
    struct Row {
        int sum, bias;
        bool with_bias;
        uint32_t mode;
        int want;
    } rows[] = {
            {5, 0, false, 0, 3},       {-5, 0, false, 0, -3},     {255, 0, false, 0, 127},
            {-257, 0, false, 0, -128}, {-258, 0, false, 0, -128}, {-7, 0, false, 1, 0},
            {7, 0, false, 1, 4},       {-6, 0, false, 3, 0},      {-100, 0, false, 3, 0},
            {8, 0, false, 3, 4},       {40, 0, false, 3, 20},     {3, 0, false, 3, 2},
            {1, 0, false, 3, 0},       {100, -100, true, 0, 0},
            {100, -150, true, 1, 0},   {100, -99, true, 0, 1},    {-3, 2, true, 0, -1},
    };
    for (bool dot : runnable_families())
        for (const Row& r : rows) {
            // A: one row of ones; B: one column of K = |sum| (+/-1) values
            size_t K = size_t(std::abs(r.sum));
            GemmTester t;
            t.dot(dot).shape(1, 1, K).scales({1.f, 1.f, 2.f});
            Matrix A(1, K, 1), B(K, 1, 2);
            std::fill(A.v.begin(), A.v.end(), int8_t(1));
            std::fill(B.v.begin(), B.v.end(), int8_t(r.sum < 0 ? -1 : 1));
            int8_t c = kSentinel;
            int32_t bias = r.bias;
            t.run(A, B, &c, 1, &bias, r.with_bias, r.mode);
            EXPECT_EQ(int(c), r.want) << t.describe() << " sum " << r.sum << " bias " << r.bias
                                      << " mode " << r.mode;
        }
}

// Each entry has to validate its arguments before it stores anything, so C is compared with the
// sentinel after every failing call.
TEST_F(Int8Gemm, FailuresWriteNothing) {
    for (bool dot : runnable_families()) {
        Matrix A(3, 5, 1), B(5, 3, 2);
        std::vector<int8_t> pa(512, 0), pb(512, 0), C(16, kSentinel);
        std::vector<int32_t> tile(96), bias(3);
        GemmStrategy good;
        good.A_dtype = good.B_dtype = good.C_dtype = dtype::QuantizedS8(0.5f);
        struct Case {
            GemmStrategy s;
            size_t K;
            bool first;
            const char* want;
        };
        GemmStrategy bad_c = good, bad_a = good;
        bad_c.C_dtype = dtype::Quantized8Asymm(0.5f, uint8_t(3));
        bad_a.A_dtype = dtype::Int8();
        // Both dtypes are wrong in this case, and expecting the message about Int8 pins the order
        // of the checks.
        bad_a.C_dtype = dtype::Quantized8Asymm(0.5f, uint8_t(3));  // A is checked first
        const Case cases[] = {
                {good, 5, false, "is_first_k"},
                {good, 0, true, "K > 0"},
                {bad_c, 5, true, "attempt to access dtype Quantized8Asymm as QuantizedS8"},
                {bad_a, 5, true, "attempt to access dtype Int8 as QuantizedS8"},
        };
        for (const Case& c : cases)
            for (bool with_bias : {false, true})
                for (uint32_t mode : {0u, 1u, 3u}) {
                    std::string err = error_of([&] {
                        int8_kern_entry(dot, with_bias, mode)(&c.s, pa.data(), pb.data(), 3, 3,
                                                              c.K, C.data(), 4, c.first,
                                                              bias.data(), tile.data());
                    });
                    EXPECT_NE(err.find(c.want), std::string::npos) << dot << ": " << err;
                    for (int8_t b : C) ASSERT_EQ(b, kSentinel) << c.want;
                }
    }
    EXPECT_EQ(int8_kern_entry(false, false, 2), nullptr);  // SIGMOID has no entry
}

#if !defined(__aarch64__)
// The SDOT emulation against the instruction's definition, including the
// modulo-2^32 accumulation.
TEST(Int8GemmShim, DotProductByLaneFollowsTheArchitecture) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> d(-128, 127);
    for (int trial = 0; trial < 200; ++trial) {
        int8_t a[16], b[16];
        int32_t r[4];
        for (int i = 0; i < 16; ++i) {
            a[i] = int8_t(trial < 2 ? -128 : d(rng));
            b[i] = int8_t(trial < 2 ? -128 : d(rng));
        }
        // Every third trial starts the accumulators at the top of the int32 range. In trial 0 each
        // lane adds 4 x 16384 = 65536 to INT32_MAX - i, which must wrap.
        for (int i = 0; i < 4; ++i) r[i] = trial % 3 == 0 ? INT32_MAX - i : int32_t(d(rng) * 1000);
        int32_t got[4][4];
        int32x4_t rv = vld1q_s32(r);
        int8x16_t av = vld1q_s8(a), bv = vld1q_s8(b);
        // The lane is written out as a literal in four calls because the intrinsic takes it as a
        // compile-time constant.
        vst1q_s32(got[0], vdotq_laneq_s32(rv, av, bv, 0));
        vst1q_s32(got[1], vdotq_laneq_s32(rv, av, bv, 1));
        vst1q_s32(got[2], vdotq_laneq_s32(rv, av, bv, 2));
        vst1q_s32(got[3], vdotq_laneq_s32(rv, av, bv, 3));
        for (int lane = 0; lane < 4; ++lane)
            for (int e = 0; e < 4; ++e) {
                // Summing in uint32_t gives the modulo-2^32 result without signed overflow, which
                // would be undefined in C++. Element e uses bytes 4e to 4e + 3 of a, always
                // against the same four bytes of b chosen by lane.
                uint32_t want = uint32_t(r[e]);
                for (int j = 0; j < 4; ++j) want += uint32_t(int32_t(a[4 * e + j]) * b[4 * lane + j]);
                ASSERT_EQ(uint32_t(got[lane][e]), want) << "trial " << trial << " lane " << lane;
            }
    }
}
#endif

}  // namespace
