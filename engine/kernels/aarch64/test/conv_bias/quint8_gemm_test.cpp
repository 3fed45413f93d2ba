// The quint8 GEMM of QU8MATMUL: every byte the four packers write (and
// leave) decoded into sentinel-filled buffers; the int32 tiles of both
// families against the exact sums of (a - zA)(b - zB); the output-stage
// routines and the twelve entries against a scalar reference (the output
// stage with std::fma) over a grid of shapes and zero points, with C inside
// a larger sentinel-filled buffer and operands sized exactly.
#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../src/conv_bias/quint8_output.h"
#include "aarch64/quint8_gemm.h"
#include "support/byte_matrix.h"
#include "support/cpu_op_env.h"
#include "support/kernel_fixture.h"
#include "support/quant_reference.h"

namespace {

using namespace dnn;
using namespace dnn::aarch64;
using aarch64_test::QuantScales;
using aarch64_test::quint8_requantize;
using aarch64_test::value_before_rounding;
using fallback_test::error_of;

// Output buffers start full of this value, and a byte a routine has no business writing is
// compared with it afterwards, so a stray write shows up as a changed sentinel.
constexpr uint8_t kSentinel = 0xA5;

class Quint8Gemm : public aarch64_test::KernelTest {};

// Integer division drops the remainder after a - 1 is added, so round_up(13, 8) is 20 / 8 * 8 =
// 16, an exact multiple stays as it is and 0 gives 0. The divisor a must not be 0.
size_t round_up(size_t v, size_t a) { return (v + a - 1) / a * a; }

using Matrix = aarch64_test::ByteMatrix<uint8_t>;

// Copies through at(), so the row strides of the two matrices may differ; the seed 0 is irrelevant
// because every element is overwritten.
Matrix transposed(const Matrix& m) {
    Matrix t(m.cols, m.rows, 0);
    for (size_t r = 0; r < m.rows; ++r)
        for (size_t c = 0; c < m.cols; ++c) t.at(c, r) = m.at(r, c);
    return t;
}

// Builds the strategy from three zero points and three scales. The default scales serve calls that
// only pack, where just the zero points matter to the expected bytes; calls that reach the output
// stage pass their own.
GemmStrategy strategy(uint8_t za, uint8_t zb, uint8_t zc, QuantScales s = {0.5f, 0.25f, 1.f}) {
    GemmStrategy st;
    st.A_dtype = dtype::Quantized8Asymm(s.a, za);
    st.B_dtype = dtype::Quantized8Asymm(s.b, zb);
    st.C_dtype = dtype::Quantized8Asymm(s.c, zc);
    return st;
}

// ---- packers ----

enum class Packer { A, B, ATransposed, BTransposed, DotA, DotB };
const Packer kPackers[] = {Packer::A,    Packer::B,    Packer::ATransposed,
                           Packer::BTransposed, Packer::DotA, Packer::DotB};

const char* name_of(Packer p) {
    switch (p) {
        case Packer::A: return "quint8_pack_a";
        case Packer::B: return "quint8_pack_b";
        case Packer::ATransposed: return "quint8_pack_a transposed";
        case Packer::BTransposed: return "quint8_pack_b transposed";
        case Packer::DotA: return "quint8_dot_pack_a";
        case Packer::DotB: return "quint8_dot_pack_b";
    }
    return "";
}
// The dot forms differ in three ways that the layout model below depends on: depth units of 4
// instead of 8, line-major order for B as well as A, and 0 as padding.
bool is_dot(Packer p) { return p == Packer::DotA || p == Packer::DotB; }
bool packs_b(Packer p) { return p == Packer::B || p == Packer::BTransposed || p == Packer::DotB; }
// whether the source holds a line's depth values contiguously
bool line_contiguous(Packer p) {
    // A line is a row of A or a column of B. A row's depth values are neighbours in memory while a
    // column's lie one row stride apart, and a transposed source swaps the two cases.
    return p == Packer::A || p == Packer::BTransposed || p == Packer::DotA;
}

// Packs lines [start, end) over depth [k0, kmax) of m; zp is the operand's
// zero point.
void pack(Packer kind, uint8_t* out, const Matrix& m, uint8_t zp, int start, int end, int k0,
          int kmax) {
    // The zero point goes in as both zA and zB, so the same strategy works for whichever operand
    // the kind selects. The output zero point is a plain 0, since packing produces no output
    // values.
    GemmStrategy s = strategy(zp, zp, 0);
    int ld = int(m.ld);
    switch (kind) {
        case Packer::A: return quint8_pack_a(&s, out, m.v.data(), ld, start, end, k0, kmax, false);
        case Packer::ATransposed:
            return quint8_pack_a(&s, out, m.v.data(), ld, start, end, k0, kmax, true);
        case Packer::B: return quint8_pack_b(&s, out, m.v.data(), ld, start, end, k0, kmax, false);
        case Packer::BTransposed:
            return quint8_pack_b(&s, out, m.v.data(), ld, start, end, k0, kmax, true);
        // The dot packers take no strategy: they pad with 0 whatever the zero point is, so they
        // have no dtype to read.
        case Packer::DotA: return quint8_dot_pack_a(out, m.v.data(), ld, start, end, k0, kmax);
        case Packer::DotB: return quint8_dot_pack_b(out, m.v.data(), ld, start, end, k0, kmax);
    }
}

// The packed bytes, from where each (line, k) lands: panels of 8 lines
// while 8 remain, then of 4; depth units of 8 (4 with dot product); in a
// unit, line-major (A and the dot layouts) or depth-major (B). Everything
// else is padding: the zero point, or 0 for the dot layouts.
std::vector<uint8_t> expected_layout(Packer kind, size_t lines, size_t depth, uint8_t zp,
                                     const std::function<uint8_t(size_t, size_t)>& value) {
    // The padded depth depends on the unit: depth 17 becomes 24 in units of 8 and 20 in units of
    // 4.
    size_t unit = is_dot(kind) ? 4 : 8, kp = round_up(depth, unit);
    bool line_major = is_dot(kind) || !packs_b(kind);
    std::vector<uint8_t> out;
    for (size_t first = 0; first < lines;) {
        // Thirteen lines give panels of 8, 4 and 4, the last one holding a single real line. A
        // panel is never shorter than 4, so even one line takes 4 x kp bytes.
        size_t h = lines - first >= 8 ? 8 : 4, start = out.size();
        // The whole panel is first filled with padding and real values are then written over it,
        // which leaves both the absent lines and the depth tail as padding without separate
        // handling.
        out.resize(start + h * kp, is_dot(kind) ? 0 : zp);
        // The second condition stops at the last real line when the panel is taller than what
        // remains.
        for (size_t r = 0; r < h && first + r < lines; ++r)
            for (size_t k = 0; k < depth; ++k) {
                size_t in_unit = line_major ? r * unit + k % unit : (k % unit) * h + r;
                out[start + (k / unit) * unit * h + in_unit] = value(first + r, k);
            }
        first += h;
    }
    return out;
}

// The stored source of a packer's lines x depth operand, with margins.
Matrix source_of(Packer kind, size_t start, size_t lines, size_t k0, size_t depth, uint32_t seed) {
    // The margins surround the packed range with other generated values, so a packer that misreads
    // its start or runs past its end picks up bytes that are unlikely to match. Row and column
    // counts swap when a line runs down the stored columns.
    return line_contiguous(kind) ? Matrix(start + lines + 3, k0 + depth + 2, seed)
                                 : Matrix(k0 + depth + 2, start + lines + 3, seed);
}

// Packs into a sentinel-filled buffer and checks every byte; returns the
// packed size.
size_t check_packer(Packer kind, size_t lines, size_t depth, uint8_t zp, uint32_t seed) {
    // Both offsets are nonzero and different, so ignoring one, or exchanging the two, reads from
    // the wrong place.
    size_t start = 2, k0 = 3;
    Matrix m = source_of(kind, start, lines, k0, depth, seed);
    // Maps a line and depth of the packed range back to the stored element, adding the same
    // offsets that the packer receives as start and k0.
    auto value = [&](size_t line, size_t k) {
        return line_contiguous(kind) ? m.at(start + line, k0 + k) : m.at(k0 + k, start + line);
    };
    std::vector<uint8_t> want = expected_layout(kind, lines, depth, zp, value);
    // The 64 spare bytes catch writes beyond the packed size, such as a whole extra 8 x 8 block.
    std::vector<uint8_t> out(want.size() + 64, kSentinel);
    pack(kind, out.data(), m, zp, int(start), int(start + lines), int(k0), int(k0 + depth));
    for (size_t i = 0; i < out.size(); ++i) {
        uint8_t w = i < want.size() ? want[i] : kSentinel;
        EXPECT_EQ(int(out[i]), int(w)) << name_of(kind) << " lines=" << lines << " K=" << depth
                                       << " zp=" << int(zp) << " byte " << i << " of "
                                       << want.size();
        // One wrong byte usually means many, so only the first is reported for each case.
        if (out[i] != w) break;
    }
    // This is the size of the modelled layout. The loop above has tied it to the packer's real
    // output, so callers can compare it with a fixed figure.
    return want.size();
}

TEST_F(Quint8Gemm, PackersWriteTheirLayoutsAndNothingElse) {
    const uint8_t zps[] = {0, 128, 255, 77};
    uint32_t seed = 1;
    for (Packer kind : kPackers)
        for (size_t lines : {1, 3, 4, 5, 7, 8, 9, 12, 13, 16, 17, 25})
            for (size_t depth : {1, 3, 4, 5, 7, 8, 9, 13, 15, 16, 17, 33}) {
                // The seed also selects the zero point. There are twelve depths for each line
                // count, a multiple of four, so a given depth meets the same zero point each time:
                // depth 1 gets 128.
                check_packer(kind, lines, depth, zps[seed % 4], seed);
                ++seed;
                // check_packer reports through EXPECT, which is not fatal, so HasFailure is needed
                // here; HasFatalFailure would let the loops run on.
                if (HasFailure()) return;
            }
}

// The sizes the layouts promise for the worked shapes.
TEST_F(Quint8Gemm, PackedSizesOfTheWorkedShapes) {
    struct Row {
        Packer kind;
        size_t lines, depth, bytes;
    } rows[] = {
            {Packer::A, 13, 13, 256},     // one 8-row panel of 128, two 4-row panels of 64
            {Packer::ATransposed, 13, 13, 256},
            {Packer::B, 3, 5, 32},        // one 4-column panel, the fourth column zB
            {Packer::B, 12, 8, 96},       // an 8-column block of 64, a 4-column block of 32
            {Packer::BTransposed, 12, 8, 96},
            {Packer::DotB, 6, 5, 64},     // two 4-column panels of 32
            {Packer::DotA, 8, 3, 32},     // 3 values and one 0 per line
            {Packer::DotA, 5, 17, 160},   // two 4-row panels of K4 20
    };
    // The zero point 200 and the seed 9 affect only the contents, not the sizes under test.
    for (const Row& r : rows)
        EXPECT_EQ(check_packer(r.kind, r.lines, r.depth, 200, 9), r.bytes) << name_of(r.kind);
}

TEST_F(Quint8Gemm, TransposedFormsEqualPackingTheTransposedMatrix) {
    uint32_t seed = 40;
    for (bool b : {false, true})
        for (size_t lines : {1, 4, 7, 8, 13, 21})
            for (size_t depth : {1, 6, 8, 9, 20}) {
                // the operand as stored (lines x depth for A, depth x lines for B)
                Matrix m = b ? Matrix(depth + 1, lines + 2, seed++) : Matrix(lines + 2, depth + 1, seed++);
                // Holds the same values as m with rows and columns exchanged, so reading it
                // through the transposed form must visit the elements in the same logical order.
                Matrix t = transposed(m);
                // Both buffers begin with identical sentinels and are compared whole, so the two
                // forms have to agree on which bytes they leave alone as well as on those they
                // write.
                std::vector<uint8_t> stored(lines * depth * 2 + 128, kSentinel), trans = stored;
                Packer as_stored = b ? Packer::B : Packer::A;
                // From here to the end of the loop body this name hides the function transposed(),
                // which is why t is built before it.
                Packer transposed = b ? Packer::BTransposed : Packer::ATransposed;
                pack(as_stored, stored.data(), m, 31, 1, int(lines + 1), 1, int(depth));
                pack(transposed, trans.data(), t, 31, 1, int(lines + 1), 1, int(depth));
                ASSERT_EQ(stored, trans) << name_of(transposed) << " lines=" << lines
                                         << " depth=" << depth;
            }
}

// Three sorts of range are tried on each packer, then wrong dtypes on the two that take a
// strategy. In each case the output must keep its sentinels.
TEST_F(Quint8Gemm, EmptyRangesNegativeDepthAndDtypeChecks) {
    Matrix m(9, 9, 3);
    for (Packer kind : kPackers) {
        std::vector<uint8_t> out(256, kSentinel);
        pack(kind, out.data(), m, 9, 0, 4, 2, 2);  // no depth
        pack(kind, out.data(), m, 9, 3, 3, 0, 4);  // no lines
        // kmax below k0: an assertion where the depth is rounded first
        std::string err = error_of([&] { pack(kind, out.data(), m, 9, 0, 4, 5, 2); });
        // These three packers assert on a negative depth, while the other three accept it and
        // simply write nothing. The split is part of the expected behaviour, so a packer that
        // changes sides fails here.
        bool fails = kind == Packer::B || kind == Packer::ATransposed || kind == Packer::DotB;
        if (fails) {
            EXPECT_NE(err.find("dividend >= 0"), std::string::npos) << name_of(kind) << ": " << err;
            EXPECT_NE(err.find("Impossible: internal error."), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "") << name_of(kind);
        }
        // Covers all three calls above, so an assertion has to fire before the first byte is
        // written.
        for (uint8_t b : out) ASSERT_EQ(b, kSentinel) << name_of(kind);
    }
    // the zero-point packers read their operand's dtype first
    GemmStrategy s = strategy(1, 2, 3);
    // A and B get different wrong dtypes, so each message shows which operand's dtype the packer
    // looked at.
    s.A_dtype = dtype::QuantizedS8(0.5f);
    s.B_dtype = dtype::Uint8();
    std::vector<uint8_t> out(256, kSentinel);
    for (bool t : {false, true}) {
        EXPECT_EQ(error_of([&] { quint8_pack_a(&s, out.data(), m.v.data(), 14, 0, 4, 0, 4, t); }),
                  "attempt to access dtype QuantizedS8 as Quantized8Asymm");
        EXPECT_EQ(error_of([&] { quint8_pack_b(&s, out.data(), m.v.data(), 14, 0, 4, 0, 4, t); }),
                  "attempt to access dtype Uint8 as Quantized8Asymm");
    }
    for (uint8_t b : out) ASSERT_EQ(b, kSentinel);
}

TEST_F(Quint8Gemm, InterleaveCopiesRunsAndAdvancesItsCursors) {
    uint8_t src[8][8];
    // Each source byte is unique and at most 16 x 7 + 7 = 119, so none can be mistaken for the
    // sentinel 0xA5 or the pad 0xEE.
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) src[i][j] = uint8_t(16 * i + j);
    const uint8_t* s[8];
    for (int i = 0; i < 8; ++i) s[i] = src[i];
    // Size 6 in runs of 4 takes two runs from each of eight sources, 2 x 4 x 8 = 64 bytes. The
    // other 16 are a guard.
    std::vector<uint8_t> buf(80, kSentinel);
    uint8_t* out = buf.data();
    // interleave 4, size 6: four bytes of each source, then two and two pads
    interleave_8_padded(s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], out, 4, 6, 0xEE);
    EXPECT_EQ(out, buf.data() + 64);
    for (int i = 0; i < 8; ++i) {
        // Each source cursor moves by the 6 bytes really consumed, not by the 8 written, since
        // padding does not come from the source.
        EXPECT_EQ(s[i], src[i] + 6);
        for (int j = 0; j < 4; ++j) {
            EXPECT_EQ(buf[4 * i + j], src[i][j]);
            // The second run starts after 8 sources x 4 bytes = 32. It holds source bytes 4 and 5
            // and then two pads.
            EXPECT_EQ(buf[32 + 4 * i + j], j < 2 ? src[i][4 + j] : 0xEE);
        }
    }
    for (size_t i = 64; i < buf.size(); ++i) EXPECT_EQ(buf[i], kSentinel);
    // With nothing to copy, neither the output cursor nor the last source cursor may move from
    // where the first call left it.
    for (int size : {0, -3}) {
        interleave_8_padded(s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], out, 8, size, 1);
        EXPECT_EQ(out, buf.data() + 64);
        EXPECT_EQ(s[7], src[7] + 6);
    }
}

// ---- tiles and entries ----

// Packs A and B with a family's packers into buffers of exactly the packed
// size and calls entries on them.
class GemmTester {
public:
    // Packs both operands once and computes the reference sums from the unpacked matrices, so an
    // error in packing or in a kernel cannot leak into the expected values. A and B are not kept,
    // and later calls use only the packed buffers and the sums.
    GemmTester(bool dot, const Matrix& A, const Matrix& B, uint8_t za, uint8_t zb)
            : m_dot(dot), m_M(A.rows), m_N(B.cols), m_K(A.cols), m_za(za), m_zb(zb) {
        size_t kp = round_up(m_K, dot ? 4 : 8);
        // Rounding the lines to 8 covers every split into panels: 13 lines need 8 + 4 + 4 = 16.
        // For 3 or 12 lines the last panel of 4 leaves room for another.
        m_pa.resize(round_up(m_M, 8) * kp);
        m_pb.resize(round_up(m_N, 8) * kp);
        GemmStrategy s = strategy(za, zb, 0);
        int K = int(m_K);
        if (dot) {
            quint8_dot_pack_a(m_pa.data(), A.v.data(), int(A.ld), 0, int(m_M), 0, K);
            quint8_dot_pack_b(m_pb.data(), B.v.data(), int(B.ld), 0, int(m_N), 0, K);
        } else {
            quint8_pack_a(&s, m_pa.data(), A.v.data(), int(A.ld), 0, int(m_M), 0, K, false);
            quint8_pack_b(&s, m_pb.data(), B.v.data(), int(B.ld), 0, int(m_N), 0, K, false);
        }
        // The sums are stored row by row, which sum() and check_entries rely on when they index r
        // * m_N + c. The 64-bit accumulator narrows without loss while K is at most 33025, since
        // 33025 x 255 x 255 still fits int32.
        for (size_t r = 0; r < m_M; ++r)
            for (size_t c = 0; c < m_N; ++c) {
                int64_t acc = 0;
                for (size_t k = 0; k < m_K; ++k)
                    acc += (int64_t(A.at(r, k)) - za) * (int64_t(B.at(k, c)) - zb);
                m_sums.push_back(int32_t(acc));
            }
    }

    // The 64-value tile buffer of the call.
    void run(bool bias, uint32_t mode, uint8_t zc, QuantScales scales, uint8_t* C, size_t ldc,
             const int32_t* biases, int32_t* tile, bool is_first_k = true) const {
        // The zero points must be those used for packing: the padding in the 8x8x8 buffers holds
        // them, and it contributes nothing to a sum only if the kernel subtracts the same values.
        GemmStrategy s = strategy(m_za, m_zb, zc, scales);
        quint8_kern_entry(m_dot, bias, mode)(&s, m_pa.data(), m_pb.data(), m_M, m_N, m_K, C, ldc,
                                             is_first_k, biases, tile);
    }

    // Every entry into C (row stride N + 3, a sentinel row above and below)
    // against the reference; biases of exactly M values.
    void check_entries(uint8_t zc, QuantScales scales, uint32_t seed) const {
        // Finds the largest magnitude among the sums, so that the biases are of the same order and
        // visibly shift the results. Negative values use -(v + 1), because -v would overflow for
        // INT32_MIN. Starting from 1 keeps the range nonempty when every sum is 0.
        int32_t spread = 1;
        for (int32_t v : m_sums) spread = std::max(spread, v < 0 ? -(v + 1) : v);
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int32_t> d(-spread, spread);
        std::vector<int32_t> biases(m_M);
        for (int32_t& v : biases) v = d(rng);
        size_t ldc = m_N + 3;
        for (bool bias : {false, true})
            for (uint32_t mode : {0u, 1u, 3u}) {
                // C begins one row into the buffer. Guard rows lie above and below it, and three
                // guard columns end each row.
                std::vector<uint8_t> buf((m_M + 2) * ldc, kSentinel);
                std::vector<int32_t> tile(64);
                // Entries without bias receive a null pointer, so they must not read it.
                run(bias, mode, zc, scales, buf.data() + ldc, ldc, bias ? biases.data() : nullptr,
                    tile.data());
                for (size_t i = 0; i < buf.size(); ++i) {
                    size_t row = i / ldc, col = i % ldc;
                    uint8_t want = kSentinel;
                    // Only the M x N interior has a computed value; the guard rows and columns are
                    // expected to remain sentinels.
                    if (row >= 1 && row <= m_M && col < m_N) {
                        size_t r = row - 1;
                        want = quint8_requantize(
                                value_before_rounding(m_sums[r * m_N + col], biases[r], bias,
                                                      mode, scales),
                                zc);
                    }
                    ASSERT_EQ(int(buf[i]), int(want))
                            << describe() << " zc=" << int(zc) << " sC=" << scales.c
                            << " bias=" << bias << " mode=" << mode << " at row " << row
                            << " col " << col;
                }
            }
    }

    int32_t sum(size_t r, size_t c) const { return m_sums[r * m_N + c]; }
    const std::vector<int32_t>& sums() const { return m_sums; }

    std::string describe() const {
        return std::string(m_dot ? "dot 8x8x4" : "8x8x8") + " M=" + std::to_string(m_M) +
               " N=" + std::to_string(m_N) + " K=" + std::to_string(m_K) +
               " za=" + std::to_string(m_za) + " zb=" + std::to_string(m_zb);
    }

private:
    bool m_dot;
    size_t m_M, m_N, m_K;
    uint8_t m_za, m_zb;
    std::vector<uint8_t> m_pa, m_pb;
    std::vector<int32_t> m_sums;
};

// One tile: the tile buffer keeps the accumulators after the call, at row
// pitch 8 for 8-column tiles and 4 otherwise.
void expect_tile(const GemmTester& t, size_t M, size_t N) {
    // Identity mode without bias and with unit scales is enough here, as only the accumulators
    // left in the tile buffer are examined and the bytes in C are ignored.
    std::vector<int32_t> tile(64);
    std::vector<uint8_t> C(M * N);
    t.run(false, 0, 0, {1.f, 1.f, 1.f}, C.data(), N, nullptr, tile.data());
    // N has to be 8 or at most 4: packed B splits 5 to 7 columns into two panels of 4, which is
    // more than one tile. For the same reason M must not exceed 8.
    size_t pitch = N == 8 ? 8 : 4;
    for (size_t r = 0; r < M; ++r)
        for (size_t c = 0; c < N; ++c)
            ASSERT_EQ(tile[r * pitch + c], t.sum(r, c)) << t.describe() << " at " << r << "," << c;
}

TEST_F(Quint8Gemm, TilesHoldTheExactSumsInBothFamilies) {
    // The pairs put each zero point at both ends of its range, alone and together, which gives the
    // largest positive and negative differences.
    struct Z {
        uint8_t a, b;
    } zps[] = {{0, 0}, {5, 1}, {255, 0}, {0, 255}, {128, 128}, {255, 255}};
    uint32_t seed = 100;
    for (bool dot : aarch64_test::runnable_families())
        for (auto mn : {std::pair<size_t, size_t>{8, 8}, {8, 3}, {3, 8}, {2, 2}, {4, 4}})
            for (size_t K : {1, 2, 3, 4, 5, 8, 12, 13, 33})
                for (Z z : zps) {
                    Matrix A(mn.first, K, seed), B(K, mn.second, seed + 1);
                    // A uses the seed and B the next one, so stepping by 2 gives each case fresh
                    // data.
                    seed += 2;
                    expect_tile(GemmTester(dot, A, B, z.a, z.b), mn.first, mn.second);
                    // An ASSERT inside expect_tile returns only from that helper, so the loops
                    // need this check to stop.
                    if (HasFatalFailure()) return;
                }
}

// K = 3 (one padded depth value), zA = 5, zB = 1: A row (10, 20, 30) by B
// column (1, 2, 3) is 5 x 0 + 15 x 1 + 25 x 2 = 65 in both families.
TEST_F(Quint8Gemm, WorkedTileValue) {
    // The generated contents do not matter, since the loop below replaces every element.
    Matrix A(1, 3, 1), B(3, 1, 2);
    for (size_t k = 0; k < 3; ++k) {
        A.at(0, k) = uint8_t(10 * (k + 1));
        B.at(k, 0) = uint8_t(k + 1);
    }
    for (bool dot : aarch64_test::runnable_families()) {
        GemmTester t(dot, A, B, 5, 1);
        ASSERT_EQ(t.sum(0, 0), 65);
        expect_tile(t, 1, 1);
        uint8_t c = kSentinel;
        std::vector<int32_t> tile(64);
        // With unit scales, output zero point 0 and no bias, the output byte is the sum itself, so
        // 65 must come through the output stage unchanged.
        t.run(false, 0, 0, {1.f, 1.f, 1.f}, &c, 1, nullptr, tile.data());
        EXPECT_EQ(c, 65) << t.describe();
    }
}

// The deepest usable product: sums of +-255^2 per step reach
// +-2147450625, within int32; the dot-product correction wraps modulo 2^32.
TEST_F(Quint8Gemm, DeepestUsableDepthStaysExact) {
    const size_t K = 33025;
    // Each step contributes (a - za)(b - zb). The four cases give -65025, 65025, 65025 and -65025,
    // reaching each sign once with zero points at 0 and 255 apart and once with them equal.
    struct Case {
        uint8_t a, b, za, zb;
    } cases[] = {{255, 0, 0, 255}, {0, 0, 255, 255}, {255, 255, 0, 0}, {0, 255, 255, 0}};
    for (bool dot : aarch64_test::runnable_families())
        for (const Case& c : cases) {
            Matrix A(1, K, 1), B(K, 1, 2);
            std::fill(A.v.begin(), A.v.end(), c.a);
            std::fill(B.v.begin(), B.v.end(), c.b);
            GemmTester t(dot, A, B, c.za, c.zb);
            // Widening to 64 bits before std::abs avoids any overflow there and lets both signs be
            // checked against one constant.
            ASSERT_EQ(std::abs(int64_t(t.sum(0, 0))), 2147450625);
            expect_tile(t, 1, 1);
        }
}

// The zero points of the grid: every (zA, zB, zC) of {0, 128, 255}, one a
// shape in turn.
TEST_F(Quint8Gemm, EveryEntryMatchesTheReferenceOverTheShapeGrid) {
    const uint8_t zps[] = {0, 128, 255};
    uint32_t seed = 1000;
    for (bool dot : aarch64_test::runnable_families())
        for (size_t M : {1, 4, 5, 7, 8, 12, 13})
            for (size_t N : {1, 3, 4, 5, 6, 8, 9, 17})
                for (size_t K : {1, 2, 3, 4, 5, 8, 12, 13}) {
                    // The remainder is read as three base-3 digits, one for each zero point: 14
                    // gives 255, 128 and 128 for zA, zB and zC. The seed advances by 2, which
                    // shares no factor with 27, so any 27 consecutive shapes cover all the
                    // combinations.
                    uint32_t z = seed % 27;
                    Matrix A(M, K, seed), B(K, N, seed + 1);
                    GemmTester t(dot, A, B, zps[z % 3], zps[z / 3 % 3]);
                    // sC maps the largest sum to about 100 steps; every
                    // fourth shape saturates most values
                    int32_t spread = 1;
                    for (int32_t v : t.sums()) spread = std::max(spread, v < 0 ? -(v + 1) : v);
                    float steps = seed % 4 ? 100.f : 5000.f;
                    // The product of sA and sB is 0.125, so the overall scale 0.125 / sC equals
                    // steps / spread. At 100 steps the largest sum lands about 100 away from the
                    // zero point, while 5000 steps push it far outside 0 to 255.
                    QuantScales scales{0.5f, 0.25f, 0.125f * float(spread) / steps};
                    t.check_entries(zps[z / 9], scales, seed);
                    seed += 2;
                    if (HasFatalFailure()) return;
                }
}

// Runs each entry with one broken argument at a time, then with an empty block. All the calls
// share one C buffer, so it must still be entirely sentinels after each failure.
TEST_F(Quint8Gemm, FailuresWriteNothing) {
    Matrix A(3, 5, 1), B(5, 3, 2);
    std::vector<uint8_t> pa(512, 0), pb(512, 0), C(16, kSentinel);
    std::vector<int32_t> tile(64), bias(3);
    GemmStrategy good = strategy(1, 2, 3);
    // In bad_a and bad_b the output dtype is wrong as well, so the expected message also pins the
    // order of the checks: an input operand's dtype is reported before that of C.
    GemmStrategy bad_a = good, bad_b = good, bad_c = good;
    bad_a.A_dtype = dtype::QuantizedS8(0.5f);
    bad_a.C_dtype = dtype::Int8();  // A is checked first
    bad_b.B_dtype = dtype::Uint8();
    bad_b.C_dtype = dtype::Int8();
    bad_c.C_dtype = dtype::QuantizedS8(0.5f);
    struct Case {
        GemmStrategy s;
        size_t K;
        bool first;
        const char* want;
    } cases[] = {
            {good, 5, false, "is_first_k"},
            {good, 0, true, "K > 0"},
            {bad_a, 5, true, "attempt to access dtype QuantizedS8 as Quantized8Asymm"},
            {bad_b, 5, true, "attempt to access dtype Uint8 as Quantized8Asymm"},
            {bad_c, 5, true, "attempt to access dtype QuantizedS8 as Quantized8Asymm"},
    };
    for (bool dot : aarch64_test::runnable_families())
        for (const Case& c : cases)
            for (bool with_bias : {false, true})
                for (uint32_t mode : {0u, 1u, 3u}) {
                    std::string err = error_of([&] {
                        // The bias pointer is valid for every entry, with or without bias, so the
                        // only possible cause of failure is the case's own fault.
                        quint8_kern_entry(dot, with_bias, mode)(&c.s, pa.data(), pb.data(), 3, 3,
                                                                c.K, C.data(), 4, c.first,
                                                                bias.data(), tile.data());
                    });
                    EXPECT_NE(err.find(c.want), std::string::npos) << dot << ": " << err;
                    for (uint8_t b : C) ASSERT_EQ(b, kSentinel) << c.want;
                }
    // an empty block writes nothing
    for (bool dot : aarch64_test::runnable_families())
        for (auto mn : {std::pair<size_t, size_t>{0, 3}, {3, 0}})
            quint8_kern_entry(dot, true, 3)(&good, pa.data(), pb.data(), mn.first, mn.second, 5,
                                            C.data(), 4, true, bias.data(), tile.data());
    for (uint8_t b : C) ASSERT_EQ(b, kSentinel);
    // The lookup returns null for a mode with no entry instead of failing, so a caller must test
    // the pointer before calling through it.
    EXPECT_EQ(quint8_kern_entry(false, false, 2), nullptr);  // SIGMOID has no entry
    EXPECT_EQ(quint8_kern_entry(true, true, 2), nullptr);
}

// ---- the output stage ----

// sA = 0.5, sB = 0.25, sC = 0.125, zC = 128: scale 1, sA sB 0.125, 1/sC 8.
const QuantScales kWorked{0.5f, 0.25f, 0.125f};

template <bool kBias, QuantNonline kMode>
uint8_t store_one(int32_t acc, int32_t bias, QuantScales scales, uint8_t zc) {
    // The accumulator given here already stands for a finished sum, so the input zero points play
    // no part and are set to 0; only the scales and zc shape the result.
    Quint8Setup<kBias> setup = quint8_setup<kBias>(strategy(0, 0, zc, scales));
    // Only the first accumulator is set and the rest are 0. The call below stores one row of one
    // column, so no other value should reach c.
    int32_t tile[64] = {acc};
    uint8_t c = kSentinel;
    quint8_store_tile<kBias, kMode>(setup.params, &bias, tile, 4, 1, 1, &c, 1);
    return c;
}

// Turns the runtime flag and mode into template arguments. Any mode other than 0 or 1 ends up as
// H_SWISH, so callers must pass 0, 1 or 3.
uint8_t store_one(bool bias, uint32_t mode, int32_t acc, int32_t b, QuantScales s, uint8_t zc) {
    if (bias) {
        if (mode == 0) return store_one<true, QuantNonline::IDENTITY>(acc, b, s, zc);
        if (mode == 1) return store_one<true, QuantNonline::RELU>(acc, b, s, zc);
        return store_one<true, QuantNonline::H_SWISH>(acc, b, s, zc);
    }
    if (mode == 0) return store_one<false, QuantNonline::IDENTITY>(acc, b, s, zc);
    if (mode == 1) return store_one<false, QuantNonline::RELU>(acc, b, s, zc);
    return store_one<false, QuantNonline::H_SWISH>(acc, b, s, zc);
}

TEST_F(Quint8Gemm, OutputStageWorkedValues) {
    // An accumulator of 5 becomes 2.5 and -5 becomes -2.5. The table expects 131 and 125 around
    // zero point 128, so ties round away from zero.
    const QuantScales half{0.5f, 0.25f, 0.25f};  // scale 0.5: ties
    // H_SWISH is x(x + 3) / 6 between -3 and 3. For 5, x is 0.625 and the result 0.378, times 8 is
    // about 3, giving 131. For -20, x is -2.5, which gives about -1.67 and so 126. For -24, x is
    // exactly -3 and the output is the zero point. The INT32 extremes must saturate, not wrap.
    struct Row {
        int32_t acc, bias;
        bool with_bias;
        uint32_t mode;
        QuantScales scales;
        uint8_t zc, want;
    } rows[] = {
            {5, 0, false, 0, kWorked, 128, 133},   {5, 0, false, 1, kWorked, 128, 133},
            {5, 0, false, 3, kWorked, 128, 131},   {-5, 0, false, 0, kWorked, 128, 123},
            {-5, 0, false, 1, kWorked, 128, 128},  {-20, 0, false, 3, kWorked, 128, 126},
            {5, 3, true, 0, kWorked, 128, 136},    {0, 0, false, 0, kWorked, 128, 128},
            {0, 0, false, 1, kWorked, 128, 128},   {0, 0, false, 3, kWorked, 128, 128},
            {5, 0, false, 0, half, 128, 131},      {-5, 0, false, 0, half, 128, 125},
            {200, 0, false, 0, kWorked, 128, 255}, {-200, 0, false, 0, kWorked, 128, 0},
            {-24, 0, false, 3, kWorked, 128, 128}, {-100, 0, false, 3, kWorked, 9, 9},
            {40, 0, false, 3, kWorked, 0, 40},     {5, -10, true, 1, kWorked, 7, 7},
            {INT32_MAX, 0, false, 0, kWorked, 255, 255},
            {INT32_MIN, 0, false, 0, kWorked, 255, 0},
    };
    for (const Row& r : rows) {
        // The reference is held to the same hand-worked figures as the routine, so a mistake
        // common to both cannot pass unnoticed.
        uint8_t ref = quint8_requantize(
                value_before_rounding(r.acc, r.bias, r.with_bias, r.mode, r.scales), r.zc);
        EXPECT_EQ(int(ref), int(r.want)) << "reference, acc " << r.acc << " mode " << r.mode;
        EXPECT_EQ(int(store_one(r.with_bias, r.mode, r.acc, r.bias, r.scales, r.zc)), int(r.want))
                << "acc " << r.acc << " bias " << r.bias << " mode " << r.mode;
    }
}

// One output-stage routine, named or the general one for a tile shape.
struct Routine {
    const char* name;
    bool bias;
    uint32_t mode;
    // The pitch is the distance in int32 values between tile rows and can exceed cols, as in an
    // 8x3 tile stored with pitch 4.
    size_t rows, pitch, cols;
    // The callable accepts the parameter blocks of both the plain and the biased forms and uses
    // the one that fits, so the test can call every routine in the same way.
    std::function<void(const int32_t*, const int32_t*, uint8_t*, size_t, const Quint8OutputParams&,
                       const Quint8BiasOutputParams&)>
            call;
};

template <bool kBias, QuantNonline kMode>
Routine general(size_t rows, size_t pitch, size_t cols) {
    // H_SWISH is given as 3, the mode number the reference expects, and other modes keep their
    // enum value. The lambda captures the shape by value, because it is called after this function
    // has returned.
    return {"quint8_store_tile", kBias, uint32_t(kMode == QuantNonline::H_SWISH ? 3 : int(kMode)),
            rows, pitch, cols,
            [=](const int32_t* b, const int32_t* t, uint8_t* C, size_t ldc,
                const Quint8OutputParams& p, const Quint8BiasOutputParams& pb) {
                // The biased and plain forms take different parameter types, pb and p, and kBias
                // decides which one is passed on.
                if constexpr (kBias)
                    quint8_store_tile<true, kMode>(pb, b, t, pitch, rows, cols, C, ldc);
                else
                    quint8_store_tile<false, kMode>(p, b, t, pitch, rows, cols, C, ldc);
            }};
}

// Named routines take no shape argument, so the mode, pitch and cols written here must match what
// the function does: the checker uses them to find its inputs and to decide which bytes should
// change. The row count is fixed at 8.
#define VYN_NAMED(fn, mode, pitch, cols)                                                    \
    Routine{#fn, false, mode, 8, pitch, cols,                                               \
            [](const int32_t*, const int32_t* t, uint8_t* C, size_t ldc,                    \
               const Quint8OutputParams& p, const Quint8BiasOutputParams&) { fn(t, C, ldc, &p); }}
// Differs from the plain form in passing the bias pointer first and handing over the biased
// parameter block.
#define VYN_NAMED_BIAS(fn, mode, pitch, cols)                                              \
    Routine{#fn, true, mode, 8, pitch, cols,                                               \
            [](const int32_t* b, const int32_t* t, uint8_t* C, size_t ldc,                 \
               const Quint8OutputParams&, const Quint8BiasOutputParams& p) { fn(b, t, C, ldc, &p); }}

// Random tiles through every routine: the bytes of its rows x cols, nothing
// else of C, and biases of exactly its rows.
TEST_F(Quint8Gemm, OutputStageRoutinesEqualTheReference) {
    const Routine routines[] = {
            VYN_NAMED(quint8_store_relu_8x8, 1, 8, 8),
            VYN_NAMED(quint8_store_hswish_8x8, 3, 8, 8),
            VYN_NAMED(quint8_store_hswish_8x3, 3, 4, 3),
            VYN_NAMED_BIAS(quint8_store_bias_identity_8x8, 0, 8, 8),
            VYN_NAMED_BIAS(quint8_store_bias_identity_8x3, 0, 4, 3),
            VYN_NAMED_BIAS(quint8_store_bias_relu_8x8, 1, 8, 8),
            VYN_NAMED_BIAS(quint8_store_bias_relu_8x3, 1, 4, 3),
            VYN_NAMED_BIAS(quint8_store_bias_relu_8x2, 1, 4, 2),
            VYN_NAMED_BIAS(quint8_store_bias_hswish_8x8, 3, 8, 8),
            VYN_NAMED_BIAS(quint8_store_bias_hswish_8x4, 3, 4, 4),
            VYN_NAMED_BIAS(quint8_store_bias_hswish_8x3, 3, 4, 3),
            VYN_NAMED_BIAS(quint8_store_bias_hswish_8x2, 3, 4, 2),
            VYN_NAMED_BIAS(quint8_store_bias_hswish_8x1, 3, 4, 1),
            general<false, QuantNonline::IDENTITY>(8, 8, 8),
            general<false, QuantNonline::IDENTITY>(3, 4, 3),
            general<true, QuantNonline::RELU>(2, 4, 4),
            general<true, QuantNonline::H_SWISH>(3, 8, 8),
            general<true, QuantNonline::IDENTITY>(1, 4, 1),
            general<false, QuantNonline::H_SWISH>(8, 4, 2),
    };
    std::mt19937 rng(7);
    // With kWorked the identity scale is 1, so values up to 300 either way pass both ends of the 0
    // to 255 range and exercise saturation as well as ordinary rounding.
    std::uniform_int_distribution<int32_t> d(-300, 300);
    for (const Routine& r : routines)
        for (uint8_t zc : {0, 128, 255}) {
            // The input zero points 3 and 4 do not enter the reference value, so the routines'
            // results must not depend on them.
            GemmStrategy s = strategy(3, 4, zc, kWorked);
            Quint8Setup<false> plain = quint8_setup<false>(s);
            Quint8Setup<true> biased = quint8_setup<true>(s);
            std::vector<int32_t> tile(64), bias(r.rows);
            for (int32_t& v : tile) v = d(rng);
            for (int32_t& v : bias) v = d(rng);
            // A stride of 11 leaves three guard columns after an 8-column tile and more after a
            // narrower one, enough to expose a full 8-byte store where fewer columns are due.
            size_t ldc = 11;
            std::vector<uint8_t> buf((r.rows + 2) * ldc, kSentinel);
            r.call(bias.data(), tile.data(), buf.data() + ldc, ldc, plain.params, biased.params);
            for (size_t i = 0; i < buf.size(); ++i) {
                size_t row = i / ldc, col = i % ldc;
                uint8_t want = kSentinel;
                if (row >= 1 && row <= r.rows && col < r.cols) {
                    size_t t = row - 1;
                    // The tile is indexed with the routine's own pitch, while the row in C is one
                    // higher because of the guard row.
                    want = quint8_requantize(value_before_rounding(tile[t * r.pitch + col],
                                                                   bias[t], r.bias, r.mode,
                                                                   kWorked),
                                             zc);
                }
                ASSERT_EQ(int(buf[i]), int(want)) << r.name << " rows " << r.rows << " cols "
                                                  << r.cols << " zc " << int(zc) << " at row "
                                                  << row << " col " << col;
            }
        }
}

#if !defined(__aarch64__)
// The emulations of SMLAL2 by element and of UDOT against the instructions'
// definitions, including UDOT's modulo-2^32 accumulation.
TEST(Quint8GemmShim, WideningMultiplyAndUnsignedDotFollowTheArchitecture) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> d(0, 255);
    for (int trial = 0; trial < 200; ++trial) {
        int16_t b[8], v[8];
        int32_t a[4];
        for (int i = 0; i < 8; ++i) {
            // The first two trials draw from -255 to 0, reaching the most negative difference of
            // two bytes; the rest stay within -128 to 127.
            b[i] = int16_t(d(rng) - (trial < 2 ? 255 : 128));
            v[i] = int16_t(d(rng) - 128);
        }
        for (int i = 0; i < 4; ++i) a[i] = d(rng) * 1000 - 100000;
        int32_t got[4];
        vst1q_s32(got, vmlal_high_laneq_s16(vld1q_s32(a), vld1q_s16(b), vld1q_s16(v), 5));
        // Only the upper four elements of b take part, each multiplied by the single element v[5]
        // chosen by the lane index.
        for (int i = 0; i < 4; ++i) ASSERT_EQ(got[i], a[i] + int32_t(b[4 + i]) * v[5]);

        uint8_t x[16], y[16];
        uint32_t r[4];
        for (int i = 0; i < 16; ++i) {
            // In the first two trials every byte is 255, so each group adds the largest possible
            // amount, 4 x 65025 = 260100.
            x[i] = uint8_t(trial < 2 ? 255 : d(rng));
            y[i] = uint8_t(trial < 2 ? 255 : d(rng));
        }
        // In every third trial the accumulators start just below 2^32, which makes the sum wrap:
        // in trial 0, UINT32_MAX + 260100 leaves 260099.
        for (int i = 0; i < 4; ++i) r[i] = trial % 3 == 0 ? UINT32_MAX - uint32_t(i) : uint32_t(d(rng));
        uint32_t lanes[4][4], plain[4];
        uint32x4_t rv = vld1q_u32(r);
        uint8x16_t xv = vld1q_u8(x), yv = vld1q_u8(y);
        // The lane index has to be a compile-time constant, so the four calls are written out
        // instead of looped.
        vst1q_u32(lanes[0], vdotq_laneq_u32(rv, xv, yv, 0));
        vst1q_u32(lanes[1], vdotq_laneq_u32(rv, xv, yv, 1));
        vst1q_u32(lanes[2], vdotq_laneq_u32(rv, xv, yv, 2));
        vst1q_u32(lanes[3], vdotq_laneq_u32(rv, xv, yv, 3));
        vst1q_u32(plain, vdotq_u32(rv, xv, yv));
        for (int e = 0; e < 4; ++e) {
            uint32_t want = r[e];
            // The plain form pairs each group of four bytes in x with the group at the same
            // position in y. Unsigned arithmetic gives the same wrap as the accumulators.
            for (int j = 0; j < 4; ++j) want += uint32_t(x[4 * e + j]) * y[4 * e + j];
            ASSERT_EQ(plain[e], want) << "trial " << trial;
            for (int lane = 0; lane < 4; ++lane) {
                uint32_t w = r[e];
                // The lane form multiplies every group of x by one fixed group of y, so here y is
                // indexed by lane and not by e.
                for (int j = 0; j < 4; ++j) w += uint32_t(x[4 * e + j]) * y[4 * lane + j];
                ASSERT_EQ(lanes[lane][e], w) << "trial " << trial << " lane " << lane;
            }
        }
    }
}
#endif

}  // namespace
