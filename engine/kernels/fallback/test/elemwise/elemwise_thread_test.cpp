// The portable elementwise operator from several threads at once, and its
// tasks run after the call's records and the operator are gone.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "fallback/elemwise.h"
#include "support/deferred_env.h"
#include "support/elemwise_tester.h"

namespace {

using namespace elemwise_test;
using dnn::TensorNDArray;
using dnn::fallback::ElemwiseImpl;

// Values small enough that every sum and product is exact in float.
float val(size_t t, size_t it, size_t i, size_t k) {
    // The remainder is 0 to 16, so the result runs from -2 to 2 in steps of 0.25. The cast to int
    // has to come before the subtraction, since size_t would wrap below 8. For t = it = i = 0 and
    // k = 1 this is (11 - 8) / 4 = 0.75.
    return float(int((t * 7 + it * 3 + i * 5 + k * 11) % 17) - 8) / 4.0f;
}

// One operator per mode, each shared by every thread; the fast, the
// vector-with-matrix and the generic paths run concurrently on one handle.
TEST(ElemwiseThreads, SharedOperatorsComputeEveryCallersValues) {
    // The order is tied to the index computed in the threads: 0 expects a product, 1 a sum, 2 and
    // 3 the fused forms. Reordering the list means changing the arity choice and the expected
    // values too.
    const Mode modes[] = {Mode::MUL, Mode::ADD, Mode::FUSE_MUL_ADD3, Mode::FUSE_MUL_ADD4};
    std::vector<std::unique_ptr<ElemwiseImpl>> oprs;
    for (Mode m : modes) {
        oprs.push_back(std::make_unique<ElemwiseImpl>(handle()));
        // The modes are set before any thread starts. Afterwards the threads only read the vector
        // and call exec, so the operators' params need no lock.
        oprs.back()->param().mode = m;
    }
    // 37 columns is not a multiple of 4, 8 or 16, so a loop over that many lanes has leftover
    // elements to handle.
    constexpr size_t kRows = 3, kCols = 37, kN = kRows * kCols;
    std::atomic<size_t> wrong{0}, calls{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 6; ++t) {
        // t is copied because the loop variable changes while the thread runs. The rest is
        // captured by reference, which holds because the threads are joined before those locals go
        // out of scope.
        threads.emplace_back([&, t] {
            TensorLayout full(TensorShape{kRows, kCols}, dnn::dtype::Float32());
            TensorLayout row(TensorShape{kRows, 1}, dnn::dtype::Float32());
            for (size_t it = 0; it < 50; ++it) {
                // Inputs and output belong to one iteration of one thread, so only the operators
                // and the two counters are shared. The -99 prefill lies outside any expected
                // result (at most 8 in magnitude), so a skipped element counts as wrong.
                std::vector<float> in[4], out(kN, -99.0f);
                for (size_t k = 0; k < 4; ++k) {
                    in[k].resize(kN);
                    for (size_t i = 0; i < kN; ++i) in[k][i] = val(t, it, i, k);
                }
                // At the same iteration threads 0 to 3 pick four different operators while 4 and 5
                // pick the same ones as 0 and 1, so both mixed and shared use can overlap.
                size_t which = (t + it) % 4;
                TensorNDArray src;
                if (which == 1) {  // per-row second operand: vector with matrix
                    // The buffer holds 111 values, but the {3, 1} layout covers just the first
                    // three, one per row. That is why the expected sum reads in[1][i / kCols]:
                    // element 40 uses in[1][1].
                    src = {TensorRef(in[0].data(), full), TensorRef(in[1].data(), row)};
                } else {
                    size_t arity = which == 0 ? 2 : which == 2 ? 3 : 4;
                    for (size_t k = 0; k < arity; ++k) src.push_back(TensorRef(in[k].data(), full));
                }
                oprs[which]->exec(src, TensorRef(out.data(), full));
                ++calls;
                for (size_t i = 0; i < kN; ++i) {
                    float a = in[0][i], b = in[1][i], c = in[2][i], d = in[3][i];
                    // Exact comparison works because the inputs are small multiples of 0.25: a
                    // fused and a separately rounded multiply-add give the same float.
                    float want = which == 0   ? a * b
                                 : which == 1 ? a + in[1][i / kCols]
                                 : which == 2 ? std::fma(a, b, c)
                                              : std::fma(a, b, c * d);
                    if (out[i] != want) ++wrong;
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    // 6 threads times 50 iterations. Mismatches and calls are counted atomically in the threads
    // and checked once here after the join.
    EXPECT_EQ(calls.load(), 300u);
    EXPECT_EQ(wrong.load(), 0u);
}

// The dispatched tasks keep their own copies of the records: they run after
// the source list, the layouts and the operator are destroyed.
TEST(ElemwiseThreads, TasksOutliveTheCallsRecords) {
    struct Row {
        Mode mode;
        DTypeEnum dt;
        std::vector<TensorShape> shapes;
        bool generic;
    };
    // The rows vary operand count, dtype and broadcast form (full, per row, per column, single
    // value). The last one calls exec_generic directly instead of letting exec choose a path.
    const Row rows[] = {
            {Mode::MUL, DTypeEnum::Float32, {{4, 9}, {4, 9}}, false},
            {Mode::ADD, DTypeEnum::Float32, {{4, 9}, {4, 1}}, false},
            {Mode::FUSE_ADD_RELU, DTypeEnum::Float32, {{4, 1}, {4, 9}}, false},
            {Mode::NEGATE, DTypeEnum::Float32, {{4, 9}}, false},
            {Mode::FUSE_MUL_ADD3, DTypeEnum::Float16, {{4, 9}, {1, 9}, {1}}, false},
            {Mode::FUSE_MUL_ADD3, DTypeEnum::Int16, {{4, 9}, {4, 1}, {4, 1}}, false},
            {Mode::FUSE_MUL_ADD4, DTypeEnum::BFloat16, {{4, 9}, {4, 1}, {4, 9}, {4, 1}}, false},
            {Mode::SUB, DTypeEnum::Int8, {{4, 9}, {1, 9}}, true},
    };
    for (const Row& r : rows) {
        deferred_test::DeferredEnv env;
        DType dtype = dtype_of(r.dt);
        std::vector<Tensor> src;
        for (size_t k = 0; k < r.shapes.size(); ++k) {
            src.emplace_back(r.shapes[k], dtype);
            fill_random(src.back(), 5 + uint32_t(k));
        }
        Tensor dst({4, 9}, dtype);
        deferred_test::exec_then_destroy<ElemwiseImpl>(
                env, [&](ElemwiseImpl& o) { o.param().mode = r.mode; },
                [&](ElemwiseImpl& o) {
                    // refs and d live only inside this callback, so they are gone before the tasks
                    // run. The buffers behind them belong to src and dst outside, which must stay
                    // alive because the tasks still read and write them.
                    TensorNDArray refs;
                    for (Tensor& t : src) refs.push_back(TensorRef(t.bytes.data(), t.layout));
                    TensorRef d(dst.bytes.data(), dst.layout);
                    if (r.generic) o.exec_generic(refs, d);
                    else o.exec(refs, d);
                    EXPECT_TRUE(untouched(dst)) << "ran before the dispatcher did";
                },
                0x5a);
        const char* name = dnn::Elemwise::ModeTrait::from_mode(r.mode).name;
        for (size_t i = 0; i < 36; ++i) {
            double x[4] = {};
            // An operand may have fewer elements than the 36 outputs, {4, 1} has four, so the
            // output index is mapped to the operand's own index before reading. Unused entries of
            // x stay 0.
            for (size_t k = 0; k < src.size(); ++k)
                x[k] = get(src[k], bcast_index(r.shapes[k], dst.layout, i));
            double want = 0;
            ASSERT_TRUE(reference(r.mode, r.dt, x, want)) << name;
            EXPECT_EQ(get(dst, i), want) << name << " element " << i;
        }
    }
}

}  // namespace
