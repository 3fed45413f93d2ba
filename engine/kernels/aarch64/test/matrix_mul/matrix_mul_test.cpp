// The AArch64 matrix multiply: the 8x12 kernel against a double-precision
// reference and a scalar model of its fused chains, the packers, the
// algorithm set's order, lookup, tests and workspaces.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aarch64/f32_8x12.h"
#include "aarch64/matrix_mul.h"
#include "arm_common/cpu_features.h"
#include "dnn/handle.h"
#include "engine/operator_registration.h"
#include "support/cpu_op_env.h"
#include "support/kernel_fixture.h"

namespace {

using fallback_test::error_of;
using namespace dnn;
using KernSizeParam = fallback::MatrixMulKernelSizeArgs;
using Format = param::MatrixMul::Format;

// Runs float matrix products through the operator, through named algorithms and through the bare
// packers and kernel, and compares them with references computed by plain loops. Double-precision
// sums are compared within a tolerance, while fused single-precision chains must match bit for
// bit. Outputs mostly lie in sentinel-filled buffers, so writes beyond the result are caught too.
// Other tests query the algorithm list, descriptor lookup, usability and workspace sizes without
// computing a product. The packers must run before the kernel, as it reads panels and not the
// original matrices.
class Aarch64MatMul : public aarch64_test::KernelTest {};

// Looks through the AArch64 set, not the operator's whole list, so a name found just in the later
// part of that list gives null here.
fallback::MatrixMulImpl::AlgoBase* algo_named(const char* name) {
    for (auto* a : aarch64::MatrixMulImpl::aarch64_algorithms())
        if (std::strcmp(a->name(), name) == 0) return a;
    return nullptr;
}

// Exactly representable in float, so it can be compared with ==. Its size is far beyond the
// products here: inputs lie within -1 to 1 and depths stay at 255 or less in the operator tests.
const float kSentinel = -12345.5f;

// Logical sizes of op(A) x op(B) = C. The flags change how the operands are stored, not the shape
// of C.
struct Case {
    size_t M, N, K;
    bool ta = false, tb = false;
};

// op(A) x op(B) through the operator's heuristic, with C inside a larger
// buffer (ldC = N + 3, rows before and after) pre-filled with a sentinel.
void check_product(Handle* h, const Case& c, uint32_t seed) {
    auto opr = h->create_operator<MatrixMul>();
    opr->param().transposeA = c.ta;
    opr->param().transposeB = c.tb;
    size_t M = c.M, N = c.N, K = c.K, ldc = N + 3;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.f, 1.f);
    std::vector<float> a(M * K), b(K * N), buf((M + 2) * ldc, kSentinel);
    for (float& v : a) v = dist(rng);
    for (float& v : b) v = dist(rng);
    // The layout gives the stored shape, so a transposed A is declared K x M while the operator
    // still yields an M x N result.
    TensorLayout A(c.ta ? TensorShape{K, M} : TensorShape{M, K}, dtype::Float32());
    TensorLayout B(c.tb ? TensorShape{N, K} : TensorShape{K, N}, dtype::Float32());
    TensorLayout C({M, N}, {ptrdiff_t(ldc), 1}, dtype::Float32());
    // C begins after one guard row; another guard row follows it, and three guard columns end each
    // row.
    float* cptr = buf.data() + ldc;
    std::vector<unsigned char> ws(opr->get_workspace_in_bytes(A, B, C));
    opr->exec(TensorRef(a.data(), A), TensorRef(b.data(), B), TensorRef(cptr, C),
              Workspace(ws.data(), ws.size()));
    // Both readers take logical indices and hide the storage order. For a transposed A with M = 3,
    // element (2, 1) is a[1 * 3 + 2] = a[5].
    auto at = [&](size_t m, size_t k) { return c.ta ? a[k * M + m] : a[m * K + k]; };
    auto bt = [&](size_t k, size_t n) { return c.tb ? b[n * K + k] : b[k * N + n]; };
    for (size_t i = 0; i < buf.size(); ++i) {
        size_t row = i / ldc, col = i % ldc;
        bool inside = row >= 1 && row <= M && col < N;
        if (!inside) {
            ASSERT_EQ(buf[i], kSentinel) << "written outside C at row " << row << " col " << col
                                         << " M=" << M << " N=" << N << " K=" << K;
            continue;
        }
        size_t m = row - 1, n = col;
        double ref = 0, mag = 0;
        for (size_t k = 0; k < K; ++k) {
            ref += double(at(m, k)) * bt(k, n);
            // The sum of absolute terms measures how much rounding the chain can gather. With
            // terms of opposite sign ref may be near zero, and a tolerance relative to ref would
            // then be too strict.
            mag += std::fabs(double(at(m, k)) * bt(k, n));
        }
        double err = std::fabs(buf[i] - ref);
        // The bound grows with depth and magnitude, with a floor of 1 on the latter. For K = 64
        // and mag = 16 it is 1e-5 x 64 x 16 = 0.01024.
        ASSERT_LE(err, 1e-5 * double(K) * std::max(mag, 1.0))
                << "C(" << m << "," << n << ") M=" << M << " N=" << N << " K=" << K
                << " ta=" << c.ta << " tb=" << c.tb << " got " << buf[i] << " want " << ref;
    }
}

TEST_F(Aarch64MatMul, MatchesDoubleReferenceOverTileTails) {
    // The sizes sit around the 8-row and 12-column tile edges: one below, exact and one above 8,
    // then 12 and 13, with 255 leaving a remainder for both.
    const size_t sizes[] = {1, 7, 8, 9, 12, 13, 64, 255};
    uint32_t seed = 1;
    for (bool ta : {false, true})
        for (bool tb : {false, true})
            for (size_t M : sizes)
                for (size_t N : sizes)
                    for (size_t K : sizes) {
                        // keep CI fast under emulation and sanitizers: the
                        // shapes with two or more large sizes in one
                        // transpose pair only, every tail in all four
                        int large = (M >= 64) + (N >= 64) + (K >= 64);
                        if (large >= 2 && (ta || tb)) continue;
                        // Of the eight shapes with three large sizes just 64 x 64 x 64 stays. The
                        // untransposed pass thus runs 512 - 7 = 505 shapes and each of the other
                        // three passes 512 - 80 = 432.
                        if (large == 3 && M * N * K != 64 * 64 * 64) continue;
                        check_product(handle.get(), {M, N, K, ta, tb}, seed++);
                        // A fatal assertion leaves check_product alone, not its caller, so the
                        // loop has to look for it and stop.
                        if (HasFatalFailure()) return;
                    }
}

// Scalar model of the kernel: per accumulator an ascending-k chain of fused
// multiply-adds, from 0 or from C.
std::vector<float> model(const std::vector<float>& a, const std::vector<float>& b,
                         std::vector<float> c, size_t M, size_t N, size_t K, size_t ldc,
                         bool first) {
    // c arrives by value, so the caller's start values survive, and the cells past column N in
    // each row come back unchanged. std::fma rounds once per step; a separate multiply and add
    // would round twice and could differ in the last bit.
    for (size_t m = 0; m < M; ++m)
        for (size_t n = 0; n < N; ++n) {
            float acc = first ? 0.f : c[m * ldc + n];
            for (size_t k = 0; k < K; ++k) acc = std::fma(a[m * K + k], b[k * N + n], acc);
            c[m * ldc + n] = acc;
        }
    return c;
}

// Kernel bits against the model, for both start values and every schedule.
TEST_F(Aarch64MatMul, KernelEqualsFusedChainModelInEverySchedule) {
    // The cases cover one whole tile at depths 1 to 3, several tiles, and remainders: 13 x 13
    // splits into 8 + 4 + 1 rows and 12 + 1 columns.
    const Case cases[] = {{8, 12, 1}, {8, 12, 2}, {8, 12, 3}, {13, 13, 5}, {3, 5, 4},
                          {16, 24, 17}, {5, 9, 2},  {1, 1, 1},  {20, 30, 64}};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-2.f, 2.f);
    for (const Case& c : cases) {
        size_t M = c.M, N = c.N, K = c.K, ldc = N + 2;
        std::vector<float> a(M * K), b(K * N), c0(M * ldc);
        for (float& v : a) v = dist(rng);
        for (float& v : b) v = dist(rng);
        for (float& v : c0) v = dist(rng);
        // Room for panels rounded up to 4 rows or columns, with slack. For M = 13 and K = 5 the A
        // panels need 16 x 5 = 80 floats and the buffer has 20 x 5 + 64 = 164.
        std::vector<float> pa((M + 7) / 4 * 4 * K + 64), pb((N + 11) / 4 * 4 * K + 64);
        // The arguments after the leading dimension are the row range and then the depth range,
        // both half-open. B is packed by columns from its K x N storage, hence the leading
        // dimension N.
        aarch64::f32_8x12_pack_a(pa.data(), a.data(), int(K), 0, int(M), 0, int(K));
        aarch64::f32_8x12_pack_b(pb.data(), b.data(), int(N), 0, int(N), 0, int(K));
        for (bool first : {true, false}) {
            // One expected result per start value serves the three schedules: they may order
            // instructions differently but must give the same bits.
            std::vector<float> want = model(a, b, c0, M, N, K, ldc, first);
            for (auto s : {aarch64::F32Schedule::GENERIC, aarch64::F32Schedule::CORTEX_A53,
                           aarch64::F32Schedule::CORTEX_A55}) {
                // A fresh copy per schedule, since with first false the kernel adds to what C
                // holds and an earlier run would change the start.
                std::vector<float> got = c0;
                if (first)  // C is never read: garbage must not leak in
                    for (size_t m = 0; m < M; ++m)
                        for (size_t n = 0; n < N; ++n) got[m * ldc + n] = std::nanf("");
                aarch64::f32_8x12_kern_with(s, pa.data(), pb.data(), M, N, K, got.data(), ldc,
                                            first);
                for (size_t i = 0; i < got.size(); ++i) {
                    bool inside = i % ldc < N;
                    // Between column N and the row end the expected value is the random start
                    // value, so a write into the two-column gap is found as well.
                    float w = inside ? want[i] : c0[i];
                    // Compares bytes, not values: == would accept -0 for +0 and would hide that a
                    // rounding step differs less clearly than a bit test does.
                    ASSERT_EQ(std::memcmp(&got[i], &w, 4), 0)
                            << "M=" << M << " N=" << N << " K=" << K << " first=" << first
                            << " schedule=" << int(s) << " at " << i / ldc << "," << i % ldc;
                }
            }
        }
    }
}

// C = op(A) x op(B) by the named algorithm into C inside a sentinel-filled
// buffer (ldC = N + 3, one row before and after).
std::vector<float> product_by(Handle* h, const char* algo, const Case& c,
                              const std::vector<float>& a, const std::vector<float>& b) {
    auto opr = h->create_operator<MatrixMul>();
    opr->param().transposeA = c.ta;
    opr->param().transposeB = c.tb;
    // Chooses the algorithm before the workspace query, as two algorithms may need different
    // sizes. The check is non-fatal because the function returns a vector.
    EXPECT_TRUE(
            fallback_test::use_algorithm(static_cast<aarch64::MatrixMulImpl*>(opr.get()), algo));
    size_t ldc = c.N + 3;
    std::vector<float> buf((c.M + 2) * ldc, kSentinel);
    TensorLayout A(c.ta ? TensorShape{c.K, c.M} : TensorShape{c.M, c.K}, dtype::Float32());
    TensorLayout B(c.tb ? TensorShape{c.N, c.K} : TensorShape{c.K, c.N}, dtype::Float32());
    TensorLayout C({c.M, c.N}, {ptrdiff_t(ldc), 1}, dtype::Float32());
    std::vector<unsigned char> ws(opr->get_workspace_in_bytes(A, B, C));
    opr->exec(TensorRef(const_cast<float*>(a.data()), A),
              TensorRef(const_cast<float*>(b.data()), B), TensorRef(buf.data() + ldc, C),
              Workspace(ws.data(), ws.size()));
    // Returns the whole buffer, guards included, so the caller can check the cells around C for
    // both algorithms.
    return buf;
}

// The 8x12 algorithm against the portable one over a grid of whole tiles,
// row and column tails and depths (the comparison graph's 130 among them):
// the same cells written, each within rounding of the other and bit for bit
// the fused chain of its row and column.
TEST_F(Aarch64MatMul, EqualsPortableKernelOverShapeGrid) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-1.f, 1.f);
    for (size_t M : {1, 5, 8, 12, 17, 40})
        for (size_t N : {1, 4, 11, 12, 13, 29, 48})
            for (size_t K : {1, 2, 9, 130})
                for (int t = 0; t < 4; ++t) {
                    // Bit 0 of t transposes A and bit 1 transposes B, so t = 2 is B alone. The
                    // grid has 6 x 7 x 4 x 4 = 672 cases.
                    const Case c{M, N, K, (t & 1) != 0, (t & 2) != 0};
                    std::vector<float> a(M * K), b(K * N);
                    for (float& v : a) v = dist(rng);
                    for (float& v : b) v = dist(rng);
                    // Both algorithms get the same operands and return buffers of the same shape,
                    // so one index serves both below.
                    const std::vector<float> got =
                            product_by(handle.get(), "AARCH64_F32K8X12X1", c, a, b);
                    const std::vector<float> want =
                            product_by(handle.get(), "FB_F32_K8X12X1", c, a, b);
                    const size_t ldc = N + 3;
                    for (size_t i = 0; i < got.size(); ++i) {
                        const size_t row = i / ldc, col = i % ldc;
                        // built only for a failure's message
                        auto where = [&] {
                            return "M=" + std::to_string(M) + " N=" + std::to_string(N) +
                                   " K=" + std::to_string(K) + " t=" + std::to_string(t) +
                                   " at " + std::to_string(row) + "," + std::to_string(col);
                        };
                        if (row < 1 || row > M || col >= N) {
                            ASSERT_EQ(got[i], kSentinel) << where();
                            ASSERT_EQ(want[i], kSentinel) << where();
                            continue;
                        }
                        // The chain starts from zero and runs in ascending k, the order that fixes
                        // the rounding. Another order could give a different last bit.
                        float chain = 0.f;
                        for (size_t k = 0; k < K; ++k) {
                            const float x = c.ta ? a[k * M + row - 1] : a[(row - 1) * K + k];
                            const float y = c.tb ? b[col * K + k] : b[k * N + col];
                            chain = std::fma(x, y, chain);
                        }
                        ASSERT_EQ(std::memcmp(&got[i], &chain, 4), 0) << where();
                        // The portable result is held to a tolerance and not to bits: for K = 130
                        // it is 1e-6 x 131, about 1.3e-4.
                        ASSERT_NEAR(got[i], want[i], 1e-6f * float(K + 1)) << where();
                    }
                }
}

// Both storage orders of the same logical block give the same panels, and
// the panels hold what the layout says (partial panels zero-filled).
TEST_F(Aarch64MatMul, PackersGiveTheSpecifiedPanels) {
    for (int rows : {1, 3, 4, 5, 8, 13, 17, 23}) {
        for (int K : {1, 3, 4, 6}) {
            std::vector<float> m(size_t(rows) * K), mt(m.size());
            for (int r = 0; r < rows; ++r)
                for (int k = 0; k < K; ++k) {
                    // Each value spells its own place: row 13, depth 2 is 1302. K stays below 100,
                    // so no two cells share a value and a misplaced element is recognisable.
                    m[size_t(r) * K + k] = float(r * 100 + k);
                    mt[size_t(k) * rows + r] = float(r * 100 + k);
                }
            for (int big : {8, 12}) {
                // The rows round up to a multiple of 4, not to the big panel: 13 rows take 16, as
                // 8 + 4 + 4 or as 12 + 4. The eight extra floats are guards.
                size_t len = size_t((rows + 3) / 4 * 4) * K;
                std::vector<float> p1(len + 8, kSentinel), p2(len + 8, kSentinel);
                if (big == 8) {
                    aarch64::f32_8x12_pack_a(p1.data(), m.data(), K, 0, rows, 0, K);
                    aarch64::f32_8x12_pack_a_transposed(p2.data(), mt.data(), rows, 0, rows, 0, K);
                } else {
                    // For the 12-wide panels the rows of m stand for columns of B, so m is the
                    // transposed storage and mt the plain one. That is why the two packers swap
                    // buffers compared with the branch above.
                    aarch64::f32_8x12_pack_b_transposed(p1.data(), m.data(), K, 0, rows, 0, K);
                    aarch64::f32_8x12_pack_b(p2.data(), mt.data(), rows, 0, rows, 0, K);
                }
                // Compares the guards as well, so one look at p1's tail below also covers p2.
                ASSERT_EQ(p1, p2) << "rows=" << rows << " K=" << K << " big=" << big;
                size_t pos = 0;
                int r = 0;
                // Whole big panels come first. Inside a panel the depth is the outer loop: the
                // values of all its rows for k = 0 stand together, then those for k = 1.
                for (; r + big <= rows; r += big)
                    for (int k = 0; k < K; ++k)
                        for (int i = 0; i < big; ++i)
                            ASSERT_EQ(p1[pos++], float((r + i) * 100 + k));
                // What is left goes into panels of 4. With 13 rows and 8-wide panels, rows 8 to 11
                // fill one and row 12 shares the last with three zeros.
                for (; r < rows; r += 4)
                    for (int k = 0; k < K; ++k)
                        for (int i = 0; i < 4; ++i)
                            ASSERT_EQ(p1[pos++], r + i < rows ? float((r + i) * 100 + k) : 0.f);
                // The walk must end exactly at the rounded size, which ties the panel layout to
                // the room callers reserve.
                ASSERT_EQ(pos, len);
                ASSERT_EQ(p1[len], kSentinel) << "packer wrote past its panels";
            }
        }
    }
}

TEST_F(Aarch64MatMul, KernelRejectsNonFloatDtypesBeforeWriting) {
    aarch64::F32GemmStrategy s;
    s.A_dtype = dtype::Float32();
    s.B_dtype = dtype::Float32();
    // A and B are acceptable, so the result type alone triggers the error.
    s.C_dtype = dtype::Int32();
    // One full panel column on either side, enough for a 1 x 1 x 1 call, so that the dtype check
    // is what stops it.
    std::vector<float> pa(8, 1.f), pb(12, 1.f), c(12, kSentinel);
    std::string err = error_of(
            [&] { aarch64::f32_8x12_kern(s, pa.data(), pb.data(), 1, 1, 1, c.data(), 1, true, nullptr, nullptr); });
    EXPECT_NE(err.find("A_dtype.enumv() == B_dtype.enumv()"), std::string::npos) << err;
    EXPECT_EQ(c[0], kSentinel);
}

KernSizeParam f32_param(size_t M, size_t N, size_t K) {
    return aarch64_test::matmul_size(M, N, K, dtype::Float32(), dtype::Float32());
}

TEST_F(Aarch64MatMul, ListStartsWithTheSetThenTheNeonList) {
    auto opr = handle->create_operator<MatrixMul>();
    auto* impl = dynamic_cast<aarch64::MatrixMulImpl*>(opr.get());
    ASSERT_NE(impl, nullptr);
    auto list = impl->list_algorithms();
    const char* want[] = {"ARM_COMMON_F32_GEMV", "AARCH64_F32K8X12X1", "AARCH64_F32_MK4_K8X12X1",
                          "AARCH64_F32K4X16X1", "AARCH64_F32_MK4_4x16",
                          "AARCH64_INT8X8X32_K8X12X4_DOTPROD",
                          "AARCH64_INT8X8X32_MK4_8X12X4_DOTPROD", "AARCH64_INT8X8X32_K4X4X16",
                          "AARCH64_INT8X8X32_K8X8X8", "AARCH64_INT8X8X32_MK4_4X4X16",
                          "AARCH64_INT8X8X16_K4X4X16", "AARCH64_INT8X8X16_K8X8X8",
                          "AARCH64_INT8X8X16_MK4_K8X8X8", "AARCH64_INT8X8X16_MK4_4X4X8",
                          "AARCH64_INT8X8X16_MK4_16X12X4", "AARCH64_INT16X16X32_K12X8X1",
                          "AARCH64_INT16X16X32_MK8_8X8", "AARCH64_QUINT8_GEMV_DOTPROD",
                          "AARCH64_QUINT8_K8X8X4_DOTPROD", "AARCH64_QUINT8_K8X8X8",
                          "AARCH64_INT4X4X16_K8X8X8", "ARM_COMMON_INT8X8X16",
                          "ARM_COMMON_INT8X8X32_GEMV_MK4_DOT", "ARM_COMMON_INT8X8X32_GEMV",
                          "ARM_COMMON_INT8X8X32_GEMV_MK4", "ARM_COMMON_F32_GEMV_MK4",
                          "ARM_COMMON_GEVM", "FB_GEMV", "FB_F32_K8X12X1", "FB_NAIVE"};
    // Fatal on purpose: the loop below indexes want by the list's length, so a longer list must
    // not get there.
    ASSERT_EQ(list.size(), std::size(want));
    for (size_t i = 0; i < list.size(); ++i) EXPECT_STREQ(list[i]->name(), want[i]) << i;
    // The handle type follows the set that lists an algorithm, not its name: the first entry is
    // called ARM_COMMON_F32_GEMV and still reports AARCH64.
    for (size_t i = 0; i < 21; ++i) EXPECT_EQ(list[i]->handle_type(), HandleType::AARCH64) << i;
    for (size_t i = 21; i < 27; ++i) EXPECT_EQ(list[i]->handle_type(), HandleType::ARM_COMMON);
    EXPECT_STREQ(impl->get_algorithm_set_name(), "DEFAULT");
}

TEST_F(Aarch64MatMul, LookupByDescriptor) {
    auto opr = handle->create_operator<MatrixMul>();
    // A descriptor holds the handle type, a number, a parameter string and the name. The lookup
    // must return the very object of the set, hence the pointer comparison.
    AlgorithmId gemv{int32_t(HandleType::AARCH64), 0x10004, "", "ARM_COMMON_F32_GEMV"};
    AlgorithmId f32{int32_t(HandleType::AARCH64), 0x10000, "", "AARCH64_F32K8X12X1"};
    EXPECT_EQ(opr->get_algorithm_from_desc(gemv), algo_named("ARM_COMMON_F32_GEMV"));
    EXPECT_EQ(opr->get_algorithm_from_desc(f32), algo_named("AARCH64_F32K8X12X1"));
    AlgorithmId neon{int32_t(HandleType::ARM_COMMON), 262, "", "ARM_COMMON_GEVM"};
    ASSERT_NE(opr->get_algorithm_from_desc(neon), nullptr);
    EXPECT_STREQ(opr->get_algorithm_from_desc(neon)->name(), "ARM_COMMON_GEVM");
    // The number and handle type still match a known entry, but the name is part of the key, so
    // the lookup fails with an error and does not fall back to the number.
    AlgorithmId renamed = f32;
    renamed.name = "AARCH64_F32K8X12X2";
    EXPECT_NE(error_of([&] { opr->get_algorithm_from_desc(renamed); })
                      .find("algo_pack().all_algos_map().find(desc) != "
                            "algo_pack().all_algos_map().end()"),
              std::string::npos);
}

TEST_F(Aarch64MatMul, HeuristicChoiceAndWorkspaces) {
    auto opr = handle->create_operator<MatrixMul>();
    auto choose = [&](size_t M, size_t N, size_t K) {
        TensorLayout A({M, K}, dtype::Float32()), B({K, N}, dtype::Float32()),
                C({M, N}, dtype::Float32());
        return std::string(opr->get_algorithm_heuristic({A, B, C}, SIZE_MAX,
                                                        AlgorithmAttribute::DEFAULT,
                                                        AlgorithmAttribute::DEFAULT)
                                   ->name());
    };
    EXPECT_EQ(choose(100, 100, 100), "AARCH64_F32K8X12X1");
    EXPECT_EQ(choose(1, 1, 1), "ARM_COMMON_F32_GEMV");
    // Nine rows are one too many for the small-M product, which takes M = 8 at most unless N is 1,
    // so even this little shape goes to the 8x12 kernel.
    EXPECT_EQ(choose(9, 5, 3), "AARCH64_F32K8X12X1");
    TensorLayout A({100, 100}, dtype::Float32());
    // The figure agrees with the two chunks below, each rounded up to 512 bytes, plus 512 more:
    // 41984 + 43520 + 512 = 86016. For 1 x 1 x 1 the same sum is 3 x 512 = 1536.
    EXPECT_EQ(opr->get_workspace_in_bytes(A, A, A), 86016u);
    EXPECT_EQ(algo_named("AARCH64_F32K8X12X1")->get_workspace(f32_param(1, 1, 1)), 1536u);
    auto layout = algo_named("AARCH64_F32K8X12X1")->packed_workspace_layout(f32_param(100, 100, 100));
    ASSERT_EQ(layout.nr_chunks(), 2u);
    // M = 100 rounds up to 104, a multiple of 8: 104 x 100 x 4 bytes + 16 = 41616. N rounds up to
    // 108, a multiple of 12: 108 x 100 x 4 + 16 = 43216.
    EXPECT_EQ(layout.sizes()[0], 41616u);
    EXPECT_EQ(layout.sizes()[1], 43216u);
}

TEST_F(Aarch64MatMul, ZeroDepthLeavesCUntouched) {
    auto opr = handle->create_operator<MatrixMul>();
    // Names the 8x12 algorithm, because the result for an empty sum depends on the kernel: the
    // small-M product writes zeros at K = 0, as a later test shows.
    opr->execution_policy().algo = algo_named("AARCH64_F32K8X12X1")->info().desc;
    TensorLayout A({9, 0}, dtype::Float32()), B({0, 13}, dtype::Float32()),
            C({9, 13}, dtype::Float32());
    std::vector<float> c(9 * 13, kSentinel);
    // The extra byte keeps the vector non-empty, so data() is a real address even if the query
    // returns 0.
    std::vector<unsigned char> ws(opr->get_workspace_in_bytes(A, B, C) + 1);
    float dummy = 0;
    opr->exec(TensorRef(&dummy, A), TensorRef(&dummy, B), TensorRef(c.data(), C),
              Workspace(ws.data(), ws.size()));
    for (float v : c) ASSERT_EQ(v, kSentinel);
}

// The specified usable and preference tests of the algorithms without
// kernels; none of them is usable in this build.
TEST_F(Aarch64MatMul, AlgorithmsWithoutKernelsKeepTheirTestsButAreNeverUsable) {
    // The cast reaches preferred and shape_usable apart from usable, so the conditions on shape
    // and type can be tested although the algorithm itself is refused.
    auto inert = [](const char* name) {
        auto* a = dynamic_cast<arm_common::MatrixMulImpl::AlgoInert*>(algo_named(name));
        EXPECT_NE(a, nullptr) << name;
        return a;
    };
    // Starts from the float helper for the sizes and strides, then replaces the types. The depth
    // of 17 is just past the point where the preference changes.
    KernSizeParam s8 = f32_param(8, 8, 17);
    s8.A_type = s8.B_type = dtype::Int8();
    s8.C_type = dtype::Int32();
    EXPECT_TRUE(inert("AARCH64_INT8X8X32_K4X4X16")->preferred(s8));
    EXPECT_FALSE(inert("AARCH64_INT8X8X32_K8X8X8")->preferred(s8));
    // At a depth of 16 the choice turns round: the K8X8X8 kernel is preferred and K4X4X16 is not.
    // s8 keeps this depth for the checks further down.
    s8.K = 16;
    EXPECT_FALSE(inert("AARCH64_INT8X8X32_K4X4X16")->preferred(s8));
    EXPECT_TRUE(inert("AARCH64_INT8X8X32_K8X8X8")->preferred(s8));
    EXPECT_TRUE(inert("AARCH64_INT8X8X32_K8X8X8")->shape_usable(s8));

    KernSizeParam s4 = f32_param(8, 5, 3);
    s4.A_type = s4.B_type = dtype::QuantizedS4(1.f);
    s4.C_type = dtype::QuantizedS16(1.f);
    EXPECT_FALSE(inert("AARCH64_INT4X4X16_K8X8X8")->shape_usable(s4));
    s4.K = 4;
    s4.N = 6;
    EXPECT_TRUE(inert("AARCH64_INT4X4X16_K8X8X8")->shape_usable(s4));

    const char* dots[] = {"AARCH64_INT8X8X32_K8X12X4_DOTPROD",
                          "AARCH64_INT8X8X32_MK4_8X12X4_DOTPROD", "AARCH64_QUINT8_GEMV_DOTPROD",
                          "AARCH64_QUINT8_K8X8X4_DOTPROD"};
    // One parameter set per name in dots, in the same order. Each is shaped to pass the other
    // conditions, so the dot-product flag decides the outcome.
    KernSizeParam dot_params[4] = {s8, s8, s8, s8};
    dot_params[1].format = Format::MK4_DOT;
    for (int i : {2, 3}) {
        dot_params[i].A_type = dot_params[i].B_type = dtype::Quantized8Asymm(1.f, uint8_t(3));
        dot_params[i].C_type = dtype::QuantizedS32(1.f);
    }
    // The GEMV entry needs a single-column B, and its row stride is reduced along with N.
    dot_params[2].N = 1;
    dot_params[2].LDB = 1;
    for (int flag : {0, 1}) {
        arm_common::override_dot_product(flag);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(inert(dots[i])->shape_usable(dot_params[i]), flag == 1) << dots[i];
    }
    // Pairs a core identifier with the expected preference. Exactly one of the two MK4 kernels is
    // preferred on each; 0, which matches none of the named cores, goes with the smaller tile.
    struct Core {
        int64_t uarch;
        bool big_tile;
    } cores[] = {{arm_common::kUarchCortexA53, true},
                 {arm_common::kUarchCortexA55, true},
                 {arm_common::kUarchCortexA55r0, false},
                 {0, false}};
    for (const Core& c : cores) {
        arm_common::override_core_uarch(c.uarch);
        EXPECT_EQ(inert("AARCH64_INT8X8X16_MK4_16X12X4")->preferred(s8), c.big_tile) << c.uarch;
        EXPECT_EQ(inert("AARCH64_INT8X8X16_MK4_4X4X8")->preferred(s8), !c.big_tile) << c.uarch;
    }
    // Walks the set and leaves out the three algorithms that have kernels. The others must refuse
    // integer and float parameters alike, and asking them for a kernel must raise an error, not
    // return a null function.
    for (auto* a : aarch64::MatrixMulImpl::aarch64_algorithms()) {
        if (std::strcmp(a->name(), "AARCH64_F32K8X12X1") == 0 ||
            std::strcmp(a->name(), "ARM_COMMON_F32_GEMV") == 0 ||
            std::strcmp(a->name(), "AARCH64_INT8X8X16_K4X4X16") == 0)
            continue;
        EXPECT_FALSE(a->usable(s8)) << a->name();
        EXPECT_FALSE(a->usable(f32_param(16, 16, 16))) << a->name();
        EXPECT_NE(error_of([&] { a->kernel(s8); }).find("not built"), std::string::npos);
    }
    // MK4 never offers AARCH64_F32K4X16X1, whose test wants DEFAULT.
    KernSizeParam mk4 = f32_param(16, 16, 16);
    mk4.format = Format::MK4;
    EXPECT_FALSE(inert("AARCH64_F32K4X16X1")->shape_usable(mk4));
    EXPECT_TRUE(inert("AARCH64_F32K4X16X1")->shape_usable(f32_param(16, 16, 16)));
    EXPECT_EQ(inert("AARCH64_F32K4X16X1")->description().format, Format::MK4);
}

TEST_F(Aarch64MatMul, SmallMProductAgainstDoubleReference) {
    // The shapes include the limits of the small-M product: M below 8, M = 8 with K = 2, and N =
    // 1, where M = 20 and a depth of 3 at M = 8 are also accepted.
    struct Shape {
        size_t M, N, K;
    } shapes[] = {{3, 5, 7}, {1, 9, 4}, {7, 17, 3}, {8, 6, 2}, {20, 1, 6}, {5, 1, 0}, {8, 1, 3}};
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.f, 1.f);
    for (const Shape& s : shapes) {
        size_t ldc = s.N + 2;
        // One spare element keeps A and B non-empty for the 5 x 1 x 0 shape, so their pointers
        // stay valid.
        std::vector<float> a(s.M * s.K + 1), b(s.K * s.N + 1), c(s.M * ldc, kSentinel);
        for (float& v : a) v = dist(rng);
        for (float& v : b) v = dist(rng);
        // The last three arguments are the row strides of A, B and C. A and B are dense, and C has
        // two guard columns per row.
        arm_common::gemv_f32_small(a.data(), b.data(), c.data(), s.M, s.N, s.K, s.K, s.N, ldc);
        for (size_t m = 0; m < s.M; ++m)
            for (size_t n = 0; n < ldc; ++n) {
                if (n >= s.N) {
                    ASSERT_EQ(c[m * ldc + n], kSentinel);
                    continue;
                }
                // With K = 0 the reference stays 0 and the sentinel would fail the comparison, so
                // this routine must write zeros, whereas the 8x12 algorithm leaves C alone.
                double ref = 0;
                for (size_t k = 0; k < s.K; ++k) ref += double(a[m * s.K + k]) * b[k * s.N + n];
                ASSERT_NEAR(c[m * ldc + n], ref, 1e-5 * (s.K + 1)) << s.M << "x" << s.N << "x" << s.K;
            }
    }
    std::vector<float> a(32, 1.f), b(32, 1.f), c(32);
    // 8 x 2 x 3 breaks the limit by one in depth while N is not 1. The buffers are large enough
    // for the shape, so the error comes from the shape check.
    EXPECT_NE(error_of([&] { arm_common::gemv_f32_small(a.data(), b.data(), c.data(), 8, 2, 3, 3, 2, 2); })
                      .find("M < 8 || (M == 8 && K <= 2)"),
              std::string::npos);
}

// Operands inside wider rows (ldA, ldB, ldC beyond the logical width), every
// transpose pair, shapes the small-M product and the 8x12 kernel take.
TEST_F(Aarch64MatMul, StridedOperandsMatchDoubleReference) {
    struct Shape {
        size_t M, N, K;
    } shapes[] = {{3, 5, 7}, {7, 1, 9}, {1, 1, 4}, {8, 1, 2}, {9, 13, 5}, {13, 1, 8}, {20, 25, 1}};
    uint32_t seed = 40;
    for (const Shape& s : shapes)
        for (bool ta : {false, true})
            for (bool tb : {false, true}) {
                size_t M = s.M, N = s.N, K = s.K;
                // ra, ca, rb and cb are the stored rows and columns. For 9 x 13 x 5 with A
                // transposed, A is stored 5 x 9 and its rows lie 12 apart.
                size_t ra = ta ? K : M, ca = ta ? M : K, rb = tb ? N : K, cb = tb ? K : N;
                size_t lda = ca + 3, ldb = cb + 2, ldc = N + 5;
                std::mt19937 rng(seed++);
                std::uniform_real_distribution<float> dist(-1.f, 1.f);
                std::vector<float> a(ra * lda), b(rb * ldb), c((M + 2) * ldc, kSentinel);
                // The gaps between rows get random values too, so code that took the logical width
                // for the stride would read plausible but wrong numbers and miss the reference.
                for (float& v : a) v = dist(rng);
                for (float& v : b) v = dist(rng);
                auto opr = handle->create_operator<MatrixMul>();
                opr->param().transposeA = ta;
                opr->param().transposeB = tb;
                TensorLayout A({ra, ca}, {ptrdiff_t(lda), 1}, dtype::Float32());
                TensorLayout B({rb, cb}, {ptrdiff_t(ldb), 1}, dtype::Float32());
                TensorLayout C({M, N}, {ptrdiff_t(ldc), 1}, dtype::Float32());
                std::vector<unsigned char> ws(opr->get_workspace_in_bytes(A, B, C));
                // Turns an error into text, so a failure names the shape and transposes in its
                // message instead of ending the test with an exception.
                std::string err = error_of([&] {
                    opr->exec(TensorRef(a.data(), A), TensorRef(b.data(), B),
                              TensorRef(c.data() + ldc, C), Workspace(ws.data(), ws.size()));
                });
                ASSERT_EQ(err, "") << M << "x" << N << "x" << K << " ta=" << ta << " tb=" << tb;
                auto at = [&](size_t m, size_t k) { return ta ? a[k * lda + m] : a[m * lda + k]; };
                auto bt = [&](size_t k, size_t n) { return tb ? b[n * ldb + k] : b[k * ldb + n]; };
                for (size_t i = 0; i < c.size(); ++i) {
                    size_t row = i / ldc, col = i % ldc;
                    if (row < 1 || row > M || col >= N) {
                        ASSERT_EQ(c[i], kSentinel) << "row " << row << " col " << col;
                        continue;
                    }
                    double ref = 0;
                    for (size_t k = 0; k < K; ++k) ref += double(at(row - 1, k)) * bt(k, col);
                    ASSERT_NEAR(c[i], ref, 1e-5 * double(K + 1))
                            << M << "x" << N << "x" << K << " ta=" << ta << " tb=" << tb;
                }
            }
}

// Sizes whose rounding or byte counts pass the size_t range fail instead of
// wrapping to a small workspace.
TEST_F(Aarch64MatMul, WorkspaceSizesThatOverflowFail) {
    auto* algo = algo_named("AARCH64_F32K8X12X1");
    // Just the sizes are huge; no memory is taken, because the query needs no operands.
    const size_t big = std::numeric_limits<size_t>::max();
    // In order: rounding M = 2^64 - 3 up to 8 passes the range; so does handling an N this near
    // the limit; (2^59 - 2) rounded to 2^59, times 8 x 4 bytes, is 2^64; depth times 12 x 4 bytes
    // goes just over. In the last case M x 4 = 2^64 - 64 still fits, and the paddings and the
    // second chunk push the total over.
    const size_t cases[][3] = {{big - 2, 1, 1}, {1, big - 5, 1}, {big / 32 - 1, 1, 8},
                               {1, 1, big / 48 + 1}, {(big >> 2) - 15, 1, 1}};
    for (const auto& c : cases)
        EXPECT_NE(error_of([&] { algo->get_workspace(f32_param(c[0], c[1], c[2])); }), "")
                << c[0] << " " << c[1] << " " << c[2];
}

// Blocks that start inside the matrix (y0, k0 > 0) in rows wider than the
// block: both storage orders give the panels of exactly that block.
TEST_F(Aarch64MatMul, PackersTakeInnerBlocksOfWideRows) {
    const int R = 30, KK = 11;  // the stored matrix
    std::vector<float> m(size_t(R + 2) * (KK + 5)), mt(size_t(KK + 3) * (R + 7));
    // The two strides differ from each other and from the matrix sizes, so a packer that mixed
    // them up would pick visibly wrong values.
    const int ld = KK + 5, ldt = R + 7;
    for (int r = 0; r < R; ++r)
        for (int k = 0; k < KK; ++k) {
            m[size_t(r) * ld + k] = float(r * 100 + k);
            mt[size_t(k) * ldt + r] = float(r * 100 + k);
        }
    // Half-open ranges. The first leaves a partial panel, the second is one element, the third is
    // the whole matrix, and the fourth has 12 rows: one full 12-wide panel, or 8 + 4.
    struct Block {
        int x0, xmax, k0, kmax;
    } blocks[] = {{3, 14, 2, 7}, {5, 6, 10, 11}, {1, 30, 0, 11}, {13, 25, 4, 9}};
    for (const Block& b : blocks)
        for (int big : {8, 12}) {
            int rows = b.xmax - b.x0, K = b.kmax - b.k0;
            // Sized by the block, not the matrix: rows 3 to 13 at depths 2 to 6 give 12 x 5 = 60
            // floats.
            size_t len = size_t((rows + 3) / 4 * 4) * K;
            std::vector<float> p1(len + 8, kSentinel), p2(len + 8, kSentinel);
            if (big == 8) {
                // The packers get the matrix's base address and add the block's start themselves,
                // so the caller must not offset the pointer as well.
                aarch64::f32_8x12_pack_a(p1.data(), m.data(), ld, b.x0, b.xmax, b.k0, b.kmax);
                aarch64::f32_8x12_pack_a_transposed(p2.data(), mt.data(), ldt, b.x0, b.xmax, b.k0, b.kmax);
            } else {
                aarch64::f32_8x12_pack_b_transposed(p1.data(), m.data(), ld, b.x0, b.xmax, b.k0, b.kmax);
                aarch64::f32_8x12_pack_b(p2.data(), mt.data(), ldt, b.x0, b.xmax, b.k0, b.kmax);
            }
            ASSERT_EQ(p1, p2) << b.x0 << ".." << b.xmax << " big=" << big;
            size_t pos = 0;
            int r = b.x0;
            for (; r + big <= b.xmax; r += big)
                for (int k = b.k0; k < b.kmax; ++k)
                    for (int i = 0; i < big; ++i) ASSERT_EQ(p1[pos++], float((r + i) * 100 + k));
            // Padding begins at the block's end even where the matrix goes on. For the block 3..14
            // the last panel holds rows 11 to 13 and then zeros, although row 14 exists and would
            // give 1402 at depth 2.
            for (; r < b.xmax; r += 4)
                for (int k = b.k0; k < b.kmax; ++k)
                    for (int i = 0; i < 4; ++i)
                        ASSERT_EQ(p1[pos++], r + i < b.xmax ? float((r + i) * 100 + k) : 0.f);
            ASSERT_EQ(pos, len);
            ASSERT_EQ(p1[len], kSentinel);
        }
}

}  // namespace
