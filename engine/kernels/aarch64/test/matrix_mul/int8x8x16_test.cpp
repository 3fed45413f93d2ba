// AARCH64_INT8X8X16_K4X4X16: products through the MatrixMul operator and
// through the portable CONV1x1 convolution equal the int64 products reduced
// modulo 2^16; the kernel's continuation, edge values and checks; the
// packing interface; the algorithm's usable test and workspace.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aarch64/int8_gemm.h"
#include "aarch64/matrix_mul.h"
#include "kernels/fallback/conv_bias.h"
#include "support/cpu_op_env.h"
#include "support/kernel_fixture.h"

namespace {

using namespace dnn;
using fallback_test::error_of;
using KernSizeParam = fallback::MatrixMulKernelSizeArgs;
using KernParam = fallback::MatrixMulKernelArgs;

// Checks that an int8 by int8 product with int16 results keeps the low 16 bits of the true sum and
// touches nothing around its output. Random or extreme operands go through the operator, through
// the packing calls followed by the kernel, and through a 1x1 convolution, and an int64 sum
// reduced by wrap16 gives the expected value. Output buffers start full of one sentinel, so a
// stray write or a skipped one shows. In the pre-packed path both operands are packed before the
// kernel runs, and the same panels then serve a second, accumulating call.
constexpr int16_t kSentinel = int16_t(0xA5A5);

class Int8x8x16 : public aarch64_test::KernelTest {};

// Searches by exact name, so the tests do not depend on the algorithm's place in the list. An
// absent name gives null; the tests rely on the name being present.
fallback::MatrixMulImpl::AlgoBase* algo() {
    for (auto* a : aarch64::MatrixMulImpl::aarch64_algorithms())
        if (std::strcmp(a->name(), "AARCH64_INT8X8X16_K4X4X16") == 0) return a;
    return nullptr;
}

// The unsigned casts make the reduction well defined for negative sums too: the low 16 bits are
// kept and read back as signed. 48387 is above 32767, so it comes back as 48387 - 65536 = -17149.
int16_t wrap16(int64_t v) { return int16_t(uint16_t(uint64_t(v) & 0xffff)); }

// Covers the whole int8 range, -128 included, and repeats exactly for a given seed. The
// distribution draws int because the standard does not allow it to be instantiated with an 8-bit
// type.
std::vector<int8_t> random_codes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-128, 127);
    std::vector<int8_t> v(n);
    for (int8_t& x : v) x = int8_t(d(rng));
    return v;
}

// Shape of one product: C is M x N and K is the summed depth. With ta set A is stored K x M, and
// with tb set B is stored N x K.
struct Product {
    size_t M, N, K;
    bool ta = false, tb = false;
};

// op(A) x op(B) through the operator with this algorithm, C at ldC = N + 3
// inside rows of sentinels; returns the heuristic's choice for the shape.
std::string check_product(Handle* h, const Product& c, const std::vector<int8_t>& a,
                          const std::vector<int8_t>& b) {
    auto opr = h->create_operator<MatrixMul>();
    // The policy is set before the workspace query below, so the size asked for and the run that
    // uses it concern the same algorithm.
    opr->execution_policy().algo = algo()->info().desc;
    opr->param().transposeA = c.ta;
    opr->param().transposeB = c.tb;
    size_t M = c.M, N = c.N, K = c.K, ldc = N + 3;
    TensorLayout A(c.ta ? TensorShape{K, M} : TensorShape{M, K}, dtype::Int8());
    TensorLayout B(c.tb ? TensorShape{N, K} : TensorShape{K, N}, dtype::Int8());
    // Strides count elements, so successive rows of C start N + 3 values apart and three guard
    // cells follow each row.
    TensorLayout C({M, N}, {ptrdiff_t(ldc), 1}, dtype::Int16());
    // Two rows more than C needs: exec gets a pointer one row in, which leaves a guard row before
    // and one after.
    std::vector<int16_t> buf((M + 2) * ldc, kSentinel);
    std::vector<unsigned char> ws(opr->get_workspace_in_bytes(A, B, C));
    opr->exec(TensorRef(const_cast<int8_t*>(a.data()), A), TensorRef(const_cast<int8_t*>(b.data()), B),
              TensorRef(buf.data() + ldc, C), Workspace(ws.data(), ws.size()));
    auto at = [&](size_t m, size_t k) { return c.ta ? a[k * M + m] : a[m * K + k]; };
    auto bt = [&](size_t k, size_t n) { return c.tb ? b[n * K + k] : b[k * N + n]; };
    for (size_t i = 0; i < buf.size(); ++i) {
        // Maps a flat index back to a cell. With N = 4 the row length is 7, so index 9 is row 1,
        // column 2, which is C(0,2) because row 0 is the guard.
        size_t row = i / ldc, col = i % ldc;
        if (row < 1 || row > M || col >= N) {
            EXPECT_EQ(buf[i], kSentinel) << "outside C at " << row << "," << col;
            continue;
        }
        int64_t ref = 0;
        for (size_t k = 0; k < K; ++k) ref += int64_t(at(row - 1, k)) * bt(k, col);
        if (buf[i] != wrap16(ref)) {
            ADD_FAILURE() << "C(" << row - 1 << "," << col << ") M=" << M << " N=" << N
                          << " K=" << K << " ta=" << c.ta << " tb=" << c.tb << ": " << buf[i]
                          << " vs " << wrap16(ref);
            // One wrong cell is enough for a report. The failure is non-fatal because the ASSERT
            // macros need a void function and this one returns a string.
            break;
        }
    }
    auto* impl = dynamic_cast<fallback::MatrixMulImpl*>(opr.get());
    // Clears the forced algorithm first, so that the name returned below is the heuristic's own
    // choice.
    impl->execution_policy().algo = AlgorithmId{};
    return impl->get_algorithm_heuristic({A, B, C}, SIZE_MAX, AlgorithmAttribute::DEFAULT,
                                         AlgorithmAttribute::DEFAULT)
            ->name();
}

TEST_F(Int8x8x16, OperatorProductsWrapModulo2To16) {
    const size_t sizes[] = {1, 3, 4, 5, 7, 16, 17, 33};
    uint32_t seed = 1;
    for (bool ta : {false, true})
        for (bool tb : {false, true})
            for (size_t M : sizes)
                for (size_t N : sizes)
                    for (size_t K : sizes) {
                        // With either transpose on, a shape stays when its sizes add up to a
                        // multiple of 3: 3, 4, 5 gives 12 and runs, 1, 3, 4 gives 8 and is
                        // skipped.
                        if ((ta || tb) && (M + N + K) % 3) continue;  // a third of the grid
                        Product c{M, N, K, ta, tb};
                        // Declarators are evaluated left to right, so A takes the first seed and B
                        // the next, and the two operands do not share a sequence.
                        auto a = random_codes(M * K, seed++), b = random_codes(K * N, seed++);
                        std::string chosen = check_product(handle.get(), c, a, b);
                        // the portable matrix-vector product takes the thin shapes
                        if (M >= 8 && N > 1) {
                            ASSERT_EQ(chosen, "AARCH64_INT8X8X16_K4X4X16") << M << " " << N;
                        }
                        // HasFailure and not HasFatalFailure: check_product reports its mismatches
                        // without a fatal assertion.
                        if (HasFailure()) return;
                    }
}

// Every A and B element 127 over K = 3: 3 x 16129 = 48387 wraps to -17149;
// -128 by -128 over K = 2: 32768 wraps to -32768.
TEST_F(Int8x8x16, SpecifiedWrapValues) {
    struct Row {
        int8_t v;
        size_t K;
        int16_t want;
    } rows[] = {{127, 3, -17149}, {-128, 2, -32768}};
    for (const Row& r : rows) {
        auto opr = handle->create_operator<MatrixMul>();
        // 5 x 6 is not a multiple of 4 either way and both depths are below 16, so the row, column
        // and depth remainders take part in the wrapped sums.
        TensorLayout A({5, r.K}, dtype::Int8()), B({r.K, 6}, dtype::Int8()), C({5, 6}, dtype::Int16());
        std::vector<int8_t> a(5 * r.K, r.v), b(r.K * 6, r.v);
        std::vector<int16_t> c(30, kSentinel);
        std::vector<unsigned char> ws(opr->get_workspace_in_bytes(A, B, C));
        opr->exec(TensorRef(a.data(), A), TensorRef(b.data(), B), TensorRef(c.data(), C),
                  Workspace(ws.data(), ws.size()));
        for (int16_t v : c) ASSERT_EQ(v, r.want) << int(r.v) << " K=" << r.K;
    }
}

KernSizeParam size_param(size_t M, size_t N, size_t K) {
    return aarch64_test::matmul_size(M, N, K, dtype::Int8(), dtype::Int16());
}

// The pre-packed entry: the packing layout's two chunks, a continuation
// adds to C, and empty products leave C alone.
TEST_F(Int8x8x16, PrepackedProductAndContinuation) {
    // Each size leaves a remainder: 5 and 6 round up to 8 in the chunk sizes below, and 17 rounds
    // up to 32.
    size_t M = 5, N = 6, K = 17;
    auto a = random_codes(M * K, 3), b = random_codes(K * N, 4);
    KernParam p;
    // Assigns the size part of the arguments alone; the operand pointers are filled in separately.
    static_cast<KernSizeParam&>(p) = size_param(M, N, K);
    p.A_ptr = a.data();
    p.B_ptr = b.data();
    WorkspaceLayout layout = algo()->packed_workspace_layout(p);
    ASSERT_EQ(layout.nr_chunks(), 2u);
    EXPECT_EQ(layout.sizes()[0], 8u * 32 + 16);  // block_m 8, K16 32
    EXPECT_EQ(layout.sizes()[1], 8u * 32 + 16);
    EXPECT_EQ(algo()->get_workspace(p), layout.total_size_in_bytes());
    std::vector<int8_t> pa(layout.sizes()[0]), pb(layout.sizes()[1]);
    algo()->pack_a(p, pa.data(), 0, M);
    algo()->pack_b(p, pb.data(), 0, N);
    // Starting from sentinels shows that the first call overwrites C: had it added to the old
    // contents, each cell would be off by the sentinel.
    std::vector<int16_t> c(M * N, kSentinel);
    p.C_ptr = c.data();
    algo()->packed_kernel(p)(p, pa.data(), pb.data());
    std::vector<int16_t> once = c;
    for (size_t m = 0; m < M; ++m)
        for (size_t n = 0; n < N; ++n) {
            int64_t ref = 0;
            for (size_t k = 0; k < K; ++k) ref += int64_t(a[m * K + k]) * b[k * N + n];
            ASSERT_EQ(once[m * N + n], wrap16(ref)) << m << "," << n;
        }
    // is_first_k false: C + the new sums, modulo 2^16
    aarch64::GemmStrategy s;
    // The kernel checks these dtypes before it computes, so a direct call has to fill them in; the
    // packed_kernel call above needed no such step here.
    s.A_dtype = s.B_dtype = dtype::Int8();
    s.C_dtype = dtype::Int16();
    aarch64::int8x8x16_4x4x16_kern(s, pa.data(), pb.data(), M, N, K, c.data(), N, false);
    // Adding the same sums again doubles the first result modulo 2^16. A cell of -17149 becomes
    // -34298, which wraps to 31238.
    for (size_t i = 0; i < c.size(); ++i) ASSERT_EQ(c[i], wrap16(2 * int64_t(once[i])));
    // M, N or K of 0: nothing is written
    for (size_t z = 0; z < 3; ++z) {
        // A copy per round, so that one dimension is zero at a time and p keeps its full sizes.
        // The panels are still those of the full product.
        KernParam e = p;
        (z == 0 ? e.M : z == 1 ? e.N : e.K) = 0;
        std::vector<int16_t> untouched(M * N, kSentinel);
        e.C_ptr = untouched.data();
        algo()->packed_kernel(e)(e, pa.data(), pb.data());
        for (int16_t v : untouched) ASSERT_EQ(v, kSentinel) << z;
    }
    // the same through the operator: K = 0
    auto opr = handle->create_operator<MatrixMul>();
    TensorLayout A({M, 0}, dtype::Int8()), B({0, N}, dtype::Int8()), C({M, N}, dtype::Int16());
    std::vector<int16_t> untouched(M * N, kSentinel);
    std::vector<unsigned char> ws(opr->get_workspace_in_bytes(A, B, C));
    // Gives the empty operands a non-null address; with K = 0 they hold no elements to read.
    int8_t dummy = 0;
    opr->exec(TensorRef(&dummy, A), TensorRef(&dummy, B), TensorRef(untouched.data(), C),
              Workspace(ws.data(), ws.size()));
    for (int16_t v : untouched) ASSERT_EQ(v, kSentinel);
}

TEST_F(Int8x8x16, UsableOnlyForTheDtypesTheKernelComputes) {
    KernSizeParam p = size_param(8, 8, 8);
    EXPECT_TRUE(algo()->usable(p));
    // Each variant starts again from the accepted parameters, so a refusal comes from the fields
    // changed just above it.
    KernSizeParam q = p;
    q.A_type = q.B_type = dtype::QuantizedS8(0.5f);
    q.C_type = dtype::QuantizedS16(0.25f);
    EXPECT_FALSE(algo()->usable(q));  // the kernel would assert on them
    q = p;
    q.C_type = dtype::QuantizedS16(0.25f);
    EXPECT_FALSE(algo()->usable(q));
    q = p;
    q.format = param::MatrixMul::Format::MK4;
    EXPECT_FALSE(algo()->usable(q));
    q = p;
    q.C_type = dtype::Int32();
    EXPECT_FALSE(algo()->usable(q));
    EXPECT_TRUE(algo()->preferred(p));
    auto d = algo()->description();
    EXPECT_EQ(d.algo_type, 16u);
    EXPECT_EQ(d.innerblocksize.k, 16u);
    EXPECT_EQ(d.packed_a_element_size, 1u);
    EXPECT_EQ(algo()->inner_block_size().m, 4u);
}

TEST_F(Int8x8x16, ChecksFailBeforeWriting) {
    KernParam p;
    static_cast<KernSizeParam&>(p) = size_param(3, 3, 3);
    // The panel buffers have ample room: even 8 rows by a depth of 16 plus 16 bytes is 144, below
    // 256. The null pointers and dtypes are thus what the checks meet.
    std::vector<int8_t> a(9, 1), b(9, 1), pa(256), pb(256);
    std::vector<int16_t> c(9, kSentinel);
    p.A_ptr = a.data();
    p.B_ptr = b.data();
    p.C_ptr = c.data();
    // The searched text is the argument's name, so the test tells which check fired. If no error
    // were raised, the text would be missing and the expectation would fail.
    EXPECT_NE(error_of([&] { algo()->pack_a(p, nullptr, 0, 3); }).find("`out'"), std::string::npos);
    EXPECT_NE(error_of([&] { algo()->pack_b(p, nullptr, 0, 3); }).find("`out'"), std::string::npos);
    EXPECT_NE(error_of([&] { algo()->packed_kernel(p)(p, nullptr, pb.data()); }).find("`packed_a'"),
              std::string::npos);
    EXPECT_NE(error_of([&] { algo()->packed_kernel(p)(p, pa.data(), nullptr); }).find("`packed_b'"),
              std::string::npos);
    aarch64::GemmStrategy s;
    s.A_dtype = s.B_dtype = dtype::QuantizedS8(0.5f);
    s.C_dtype = dtype::QuantizedS16(0.25f);
    std::string err = error_of(
            [&] { aarch64::int8x8x16_4x4x16_kern(s, pa.data(), pb.data(), 3, 3, 3, c.data(), 3, true); });
    EXPECT_NE(err.find("A_dtype.enumv() == B_dtype.enumv() && (A_dtype.enumv() == "
                       "DTypeEnum::Int8 && C_dtype.enumv() == DTypeEnum::Int16)"),
              std::string::npos)
            << err;
    EXPECT_NE(err.find("A: QuantizedS8 B: QuantizedS8 C: QuantizedS16"), std::string::npos) << err;
    // One look at C after the failing kernel calls is enough, since they were all given this same
    // buffer.
    for (int16_t v : c) ASSERT_EQ(v, kSentinel);
}

// The portable CONV1x1 Int8 -> Int16 strategy over this algorithm, with a
// per-channel bias added in 16 bits.
TEST_F(Int8x8x16, PointwiseConvolutionThroughConv1x1) {
    // Seen as a matrix product, M is the 30 output channels, K the 9 input channels and N the 3 x
    // 7 = 21 pixels, once per batch item.
    size_t n = 2, ic = 9, oc = 30, h = 3, w = 7;
    TensorLayout src({n, ic, h, w}, dtype::Int8()), flt({oc, ic, 1, 1}, dtype::Int8()),
            bias({1, oc, 1, 1}, dtype::Int16()), dst({n, oc, h, w}, dtype::Int16()), none;
    std::vector<int8_t> s(src.total_nr_elems(), 127), f(flt.total_nr_elems(), 127);
    for (size_t i = 0; i < s.size(); i += 3) s[i] = -128;
    // i % 255 is at most 254, so the value stays within -128 to 126 and the cast loses nothing: i
    // = 130 gives 2.
    for (size_t i = 0; i < f.size(); i += 5) f[i] = int8_t(i % 255 - 128);
    // Eight extra elements: dst starts four in, leaving four guards on either side.
    std::vector<int16_t> bv(oc), out(dst.total_nr_elems() + 8, kSentinel);
    // Biases close to the int16 limit of 32767 make the final addition wrap for modest positive
    // sums, which a saturating addition would get wrong.
    for (size_t i = 0; i < oc; ++i) bv[i] = int16_t(30000 + int(i));
    auto opr = handle->create_operator<ConvBias>();
    auto* impl = dynamic_cast<fallback::ConvBiasImpl*>(opr.get());
    Algorithm* chosen = impl->get_algorithm_heuristic({src, flt, bias, none, dst}, SIZE_MAX,
                                                      AlgorithmAttribute::DEFAULT,
                                                      AlgorithmAttribute::DEFAULT);
    // rfind with start 0 returns 0 just when the name begins with this prefix; what follows the
    // last colon is left open.
    EXPECT_EQ(std::string(chosen->name()).rfind("CONV1x1:AARCH64_INT8X8X16_K4X4X16:", 0), 0u)
            << chosen->name();
    std::vector<unsigned char> ws(opr->get_workspace_in_bytes(src, flt, bias, none, dst, nullptr));
    opr->exec(TensorRef(s.data(), src), TensorRef(f.data(), flt), TensorRef(bv.data(), bias),
              TensorRef(nullptr, none), TensorRef(out.data() + 4, dst), nullptr,
              Workspace(ws.data(), ws.size()));
    size_t hw = h * w;
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(out[i], kSentinel);
        ASSERT_EQ(out[out.size() - 1 - i], kSentinel);
    }
    for (size_t b = 0; b < n; ++b)
        for (size_t o = 0; o < oc; ++o)
            for (size_t p = 0; p < hw; ++p) {
                // The bias enters before the reduction. Wrapping once at the end gives the same
                // result as wrapping after each 16-bit addition, because both work modulo 2^16.
                int64_t acc = bv[o];
                for (size_t c = 0; c < ic; ++c) acc += int64_t(s[(b * ic + c) * hw + p]) * f[o * ic + c];
                ASSERT_EQ(out[4 + (b * oc + o) * hw + p], wrap16(acc)) << b << "," << o << "," << p;
            }
}

}  // namespace
