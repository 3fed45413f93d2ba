// The portable matrix multiply: its three algorithms against a plain loop,
// the choice rules and failures, and the batched multiply over it.
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "dnn/handle.h"
#include "kernels/fallback/batched_matrix_mul.h"
#include "kernels/fallback/matrix_mul.h"
#include "support/cpu_op_env.h"

namespace {

using fallback_test::error_of;
using namespace dnn;
using namespace dnn::fallback;

// Checks the matrix multiply operators against products summed directly in the tests. The fixture
// registers the portable algorithms and provides the in-place CPU handle that operators are
// created from. algo_named finds an algorithm by name, so that a test can force it through the
// execution policy or ask it for its workspace size; check_f32 does the former for one shape at a
// time. Other tests let the operator choose, probe that choice and its errors, and compare the
// batched operator with a single multiply.
class MatMul : public ::testing::Test {
protected:
    void SetUp() override {
        // A static local is initialised once, so the comma expression registers the algorithms on
        // the first SetUp only, although SetUp runs for every test. It stands ahead of the test
        // bodies, which look algorithms up.
        static bool done = (register_matrix_mul_creators(), true);
        (void)done;
        handle = inplace_cpu_handle(0);
    }
    std::shared_ptr<Handle> handle;
};

// Compares names exactly. An unknown name gives nullptr, and the callers here dereference the
// result at once, so the name passed in must belong to a listed algorithm.
MatrixMulImpl::AlgoBase* algo_named(const char* name) {
    for (MatrixMulImpl::AlgoBase* a : MatrixMulImpl::portable_algorithms())
        if (std::strcmp(a->name(), name) == 0) return a;
    return nullptr;
}

// Float32 C = op(A) x op(B) through the algorithm named by the policy; C is
// pre-filled with NaN.
void check_f32(Handle* h, const char* algo, size_t M, size_t N, size_t K, bool ta, bool tb) {
    auto opr = h->create_operator<MatrixMul>();
    opr->param().transposeA = ta;
    opr->param().transposeB = tb;
    opr->execution_policy().algo = algo_named(algo)->info().desc;
    // A transposed operand is stored with its extents swapped, so op(A) is M x K and op(B) is K x
    // N in each of the four flag combinations.
    TensorLayout A(ta ? TensorShape{K, M} : TensorShape{M, K}, dtype::Float32());
    TensorLayout B(tb ? TensorShape{N, K} : TensorShape{K, N}, dtype::Float32());
    TensorLayout C({M, N}, dtype::Float32());
    // A NaN that survives in C, or that a kernel adds to instead of overwriting, makes the
    // comparison below fail.
    std::vector<float> a(M * K), b(K * N), c(M * N, std::nanf(""));
    // The remainder is converted to int before 6 is subtracted, so it can go negative: i = 0 gives
    // -6 / 4 = -1.5 and i = 1 gives 1 / 4. Products of quarters and eighths are multiples of 1/32,
    // which float sums exactly at these sizes.
    for (size_t i = 0; i < a.size(); ++i) a[i] = float(int(i * 7 % 13) - 6) / 4.f;
    for (size_t i = 0; i < b.size(); ++i) b[i] = float(int(i * 5 % 11) - 5) / 8.f;
    std::vector<unsigned char> ws(opr->get_workspace_in_bytes(A, B, C));
    opr->exec(TensorRef(a.data(), A), TensorRef(b.data(), B), TensorRef(c.data(), C),
              Workspace(ws.data(), ws.size()));
    for (size_t m = 0; m < M; ++m)
        for (size_t n = 0; n < N; ++n) {
            double acc = 0;
            for (size_t k = 0; k < K; ++k)
                acc += double(ta ? a[k * M + m] : a[m * K + k]) * (tb ? b[n * K + k] : b[k * N + n]);
            ASSERT_NEAR(c[m * N + n], acc, 1e-4) << algo << " " << M << "x" << N << "x" << K
                                                 << " ta=" << ta << " tb=" << tb << " at " << m
                                                 << "," << n;
        }
}

TEST_F(MatMul, Float32AlgorithmsOverShapes) {
    // The extents sit around the packing steps of 8 rows and 12 columns: one below, exact, one
    // above, and 17 = 2 x 8 + 1 or 25 = 2 x 12 + 1. Partial blocks at the edges are therefore run
    // as well as full ones.
    for (const char* algo : {"FB_F32_K8X12X1", "FB_NAIVE"})
        for (size_t M : {1, 7, 8, 9, 17})
            for (size_t N : {1, 11, 12, 13, 25})
                for (size_t K : {1, 5, 16})
                    for (bool ta : {false, true})
                        for (bool tb : {false, true}) check_f32(handle.get(), algo, M, N, K, ta, tb);
    check_f32(handle.get(), "FB_GEMV", 2, 9, 33, false, false);
}

TEST_F(MatMul, IntegerKernelsWrapAndSubtractZeroPoints) {
    auto opr = handle->create_operator<MatrixMul>();
    size_t M = 3, N = 4, K = 600;
    TensorLayout A({M, K}, dtype::Int8()), B({K, N}, dtype::Int8()), C({M, N}, dtype::Int16());
    std::vector<int8_t> a(M * K, 127), b(K * N, 127);
    std::vector<int16_t> c(M * N);
    opr->exec(TensorRef(a.data(), A), TensorRef(b.data(), B), TensorRef(c.data(), C), Workspace());
    // The true sum is 600 x 127 x 127 = 9677400. Modulo 65536 that is 43608, which reads as -21928
    // in int16; a kernel that saturated would give 32767 instead.
    int16_t want = static_cast<int16_t>(static_cast<uint16_t>((600 * 127 * 127) & 0xffff));
    for (int16_t v : c) EXPECT_EQ(v, want);

    // C's scale 0.25 is the product of the input scales, 0.5 x 0.5, so the expected output is the
    // plain integer sum with no rescaling. The zero points 10 and 3 come off the operands before
    // they are multiplied.
    TensorLayout QA({M, K}, dtype::Quantized8Asymm(0.5f, 10)),
            QB({K, N}, dtype::Quantized8Asymm(0.5f, 3)), QC({M, N}, dtype::QuantizedS32(0.25f));
    std::vector<uint8_t> qa(M * K), qb(K * N);
    for (size_t i = 0; i < qa.size(); ++i) qa[i] = uint8_t(i % 256);
    for (size_t i = 0; i < qb.size(); ++i) qb[i] = uint8_t((i * 3) % 256);
    std::vector<int32_t> qc(M * N);
    opr->exec(TensorRef(qa.data(), QA), TensorRef(qb.data(), QB), TensorRef(qc.data(), QC),
              Workspace());
    for (size_t m = 0; m < M; ++m)
        for (size_t n = 0; n < N; ++n) {
            int32_t acc = 0;
            for (size_t k = 0; k < K; ++k) acc += (int(qa[m * K + k]) - 10) * (int(qb[k * N + n]) - 3);
            EXPECT_EQ(qc[m * N + n], acc);
        }
}

TEST_F(MatMul, ChoiceRules) {
    auto opr = handle->create_operator<MatrixMul>();
    auto* impl = dynamic_cast<MatrixMulImpl*>(opr.get());
    ASSERT_NE(impl, nullptr);
    TensorLayout A({2, 8}, dtype::Int8()), B({8, 5}, dtype::Int8()), C({2, 5}, dtype::Int32());
    // a preferred gemv-like candidate ends the walk
    EXPECT_STREQ(opr->get_algorithm_heuristic({A, B, C}, ~size_t(0), AlgorithmAttribute::DEFAULT,
                                              AlgorithmAttribute::DEFAULT)
                         ->name(),
                 "FB_GEMV");
    // NAIVE forbidden: nothing fits, the first usable one is returned anyway
    EXPECT_STREQ(opr->get_algorithm_heuristic({A, B, C}, ~size_t(0), AlgorithmAttribute::DEFAULT,
                                              AlgorithmAttribute::NAIVE)
                         ->name(),
                 "FB_GEMV");
    // The same unrestricted query now goes to the packed kernel, although FB_GEMV also accepts
    // these layouts and is listed first, so listing order alone does not decide the choice.
    TensorLayout F({6, 8}, dtype::Float32()), G({8, 5}, dtype::Float32()), H({6, 5}, dtype::Float32());
    EXPECT_STREQ(opr->get_algorithm_heuristic({F, G, H}, ~size_t(0), AlgorithmAttribute::DEFAULT,
                                              AlgorithmAttribute::DEFAULT)
                         ->name(),
                 "FB_F32_K8X12X1");
    // gemv-like first in the listing
    auto all = opr->get_all_algorithms({F, G, H});
    ASSERT_EQ(all.size(), 3u);
    EXPECT_STREQ(all[0]->name(), "FB_GEMV");
    // Int8 with a Float32 C
    TensorLayout CF({2, 5}, dtype::Float32());
    EXPECT_NE(error_of([&] { opr->get_workspace_in_bytes(A, B, CF); })
                      .find("C_type.enumv() == DTypeEnum::Int32 || C_type.enumv() == "
                            "DTypeEnum::QuantizedS32"),
              std::string::npos);
    // a named algorithm whose workspace equals the limit
    opr->execution_policy().algo = algo_named("FB_F32_K8X12X1")->info().desc;
    // The limit handed over is exactly what the algorithm needs. The comparison is strict, so a
    // limit must exceed the need by at least one byte.
    size_t ws = opr->get_workspace_in_bytes(F, G, H);
    EXPECT_NE(error_of([&] {
                  opr->get_algorithm_heuristic({F, G, H}, ws, AlgorithmAttribute::DEFAULT,
                                               AlgorithmAttribute::DEFAULT);
              }).find("algo->get_workspace(kern_size_param) < workspace_limit_in_bytes"),
              std::string::npos);
    opr->execution_policy().algo = AlgorithmId();
    // the format is checked before any algorithm
    opr->param().format = static_cast<param::MatrixMul::Format>(4);
    EXPECT_NE(error_of([&] { opr->get_workspace_in_bytes(F, G, H); }).find("Unknown matmul format."),
              std::string::npos);
    // MK4: M is four times C's first extent
    opr->param().format = param::MatrixMul::Format::MK4;
    MatrixMulKernelSizeArgs p = impl->make_kern_size_param(TensorLayout({3, 2, 4, 4}, dtype::Float32()),
                                                           TensorLayout({2, 5, 4}, dtype::Float32()),
                                                           TensorLayout({3, 5, 4}, dtype::Float32()));
    EXPECT_EQ(p.M, 12u);
    EXPECT_EQ(p.K, 8u);
}

TEST_F(MatMul, WorkspaceNumbers) {
    MatrixMulKernelSizeArgs p;
    p.A_type = p.B_type = p.C_type = dtype::Float32();
    p.M = 9;
    p.N = 13;
    p.K = 5;
    // packed A: 16 x 5 x 4 = 320 (+16) -> 512; packed B: 2 x 5 x 48 = 480,
    // a multiple of 64 is 512 (+16) -> 1024; plus 512
    EXPECT_EQ(algo_named("FB_F32_K8X12X1")->get_workspace(p), 512u + 1024u + 512u);
    EXPECT_EQ(algo_named("FB_NAIVE")->get_workspace(p), 0u);
    p.A_type = p.B_type = dtype::QuantizedS4(1.f);
    // The strides are one larger than the widths K = 5 and N = 13, so the expected 6 x 9 + 14 x 5
    // = 124 differs from the 110 that unpadded rows would give.
    p.LDA = 6;
    p.LDB = 14;
    EXPECT_EQ(algo_named("FB_NAIVE")->get_workspace(p), 6u * 9 + 14u * 5);
}

TEST_F(MatMul, BatchedRunsEveryBatchThroughOneMultiply) {
    auto opr = handle->create_operator<BatchedMatrixMul>();
    EXPECT_STREQ(opr->get_algorithm_set_name(), "FALLBACK BATCHED MATMUL");
    // With a batch of 0 the operand buffers are empty; the call must still go through, and the
    // element loops below do not run.
    for (size_t batch : {0, 3}) {
        TensorLayout A({batch, 5, 7}, dtype::Float32()), B({batch, 7, 9}, dtype::Float32()),
                C({batch, 5, 9}, dtype::Float32());
        std::vector<float> a(batch * 35), b(batch * 63), c(batch * 45, std::nanf(""));
        for (size_t i = 0; i < a.size(); ++i) a[i] = float(i % 5) - 2.f;
        for (size_t i = 0; i < b.size(); ++i) b[i] = float(i % 3) - 1.f;
        size_t ws_size = opr->get_workspace_in_bytes(A, B, C);
        auto single = handle->create_operator<MatrixMul>();
        // The batch count does not enter the size: scratch space for one 5 x 7 by 7 x 9 multiply
        // is enough for 3 batches.
        EXPECT_EQ(ws_size, single->get_workspace_in_bytes(TensorLayout({5, 7}, dtype::Float32()),
                                                          TensorLayout({7, 9}, dtype::Float32()),
                                                          TensorLayout({5, 9}, dtype::Float32())));
        std::vector<unsigned char> ws(ws_size);
        opr->exec(TensorRef(a.data(), A), TensorRef(b.data(), B), TensorRef(c.data(), C),
                  Workspace(ws.data(), ws.size()));
        for (size_t i = 0; i < batch; ++i)
            for (size_t m = 0; m < 5; ++m)
                for (size_t n = 0; n < 9; ++n) {
                    float acc = 0;
                    // One batch spans 5 x 7 = 35 elements of A, 63 of B and 45 of C. The inputs
                    // are integers no larger than 2 in magnitude, so these float sums are exact.
                    for (size_t k = 0; k < 7; ++k) acc += a[i * 35 + m * 7 + k] * b[i * 63 + k * 9 + n];
                    ASSERT_FLOAT_EQ(c[i * 45 + m * 9 + n], acc);
                }
    }
    // a descriptor of another handle type is not looked up elsewhere
    AlgorithmId desc = opr->get_algorithm_info_heuristic(
                                  {TensorLayout({1, 2, 2}, dtype::Float32()),
                                   TensorLayout({1, 2, 2}, dtype::Float32()),
                                   TensorLayout({1, 2, 2}, dtype::Float32())},
                                  ~size_t(0), AlgorithmAttribute::DEFAULT,
                                  AlgorithmAttribute::DEFAULT)
                               .desc;
    // The descriptor is a working one apart from this field, so the failed lookup is due to the
    // handle type alone.
    desc.handle_type = 5;
    EXPECT_NE(error_of([&] { opr->get_algorithm_from_desc(desc); })
                      .find("algo_pack().all_algos_map().find(desc) != "
                            "algo_pack().all_algos_map().end()"),
              std::string::npos);
}

}  // namespace
