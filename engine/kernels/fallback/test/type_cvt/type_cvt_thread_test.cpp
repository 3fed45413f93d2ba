// The portable type conversion shared by several threads at once, and its
// task run after the call's records and the operator are gone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "fallback/type_cvt.h"
#include "support/deferred_env.h"
#include "support/elemwise_tester.h"

namespace {

using namespace elemwise_test;
using dnn::fallback::TypeCvtImpl;

// Expected result of converting v, read as `from`, into `to`.
double converted(DTypeEnum from, DTypeEnum to, double v) {
    // Only Int32 can lose precision here, so it is rounded through float; Uint8, Int8 and Float32
    // values are already exact as floats.
    if (to == DTypeEnum::Float32) return from == DTypeEnum::Int32 ? double(float(v)) : v;
    // The library's own scalar rule gives the expectation, so this test is about sharing the
    // operator; the fixed numbers are pinned by the conversion table test.
    if (from == DTypeEnum::Float32) return dnn::fallback::float_to_int8_wrap(float(v));
    // The mask keeps the low byte of the two's complement value, also for negatives: -129 & 0xff
    // is 127.
    return double(int8_t(uint8_t(int64_t(v) & 0xff)));
}

TEST(TypeCvtThreads, SharedOperatorConvertsEveryCallersValues) {
    // The operator and the handle are the shared state; each thread has its own tensors. Workers
    // only count mismatches, and the totals are checked after the join.
    TypeCvtImpl opr(handle());
    const DTypeEnum froms[] = {DTypeEnum::Float32, DTypeEnum::Uint8, DTypeEnum::Int8,
                               DTypeEnum::Int32};
    std::atomic<size_t> wrong{0}, calls{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (size_t it = 0; it < 60; ++it) {
                DTypeEnum from = froms[(t + it) % 4];
                // Source and target follow the same sum modulo 4 and modulo 3, so twelve
                // consecutive iterations meet all eight type pairs.
                DTypeEnum to = (t + it) % 3 ? DTypeEnum::Int8 : DTypeEnum::Float32;
                size_t n = 1 + (t * 13 + it * 7) % 90;
                Tensor src({n}, dtype_of(from)), dst({n}, dtype_of(to));
                for (size_t i = 0; i < n; ++i) {
                    // Values run from -300 to 299, past both ends of Int8. The Int32 branch scales
                    // them by 70001, up to about 21 million, so some lie above 2^24 and have to be
                    // rounded as floats.
                    int v = int((t * 131 + it * 17 + i * 29) % 600) - 300;
                    if (from == DTypeEnum::Float32) set(src, i, v + 0.75);
                    else if (from == DTypeEnum::Uint8) set(src, i, v & 0xff);
                    else if (from == DTypeEnum::Int8) set(src, i, int8_t(v & 0xff));
                    else set(src, i, v * 70001);
                }
                opr.exec(src.ref(), dst.ref());
                ++calls;
                // The expectation starts from the value stored in the source, after any narrowing
                // done by set.
                for (size_t i = 0; i < n; ++i)
                    if (get(dst, i) != converted(from, to, get(src, i))) ++wrong;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(calls.load(), 360u);
    EXPECT_EQ(wrong.load(), 0u);
}

TEST(TypeCvtThreads, TaskOutlivesTheCallsRecords) {
    deferred_test::DeferredEnv env;
    int32_t src[5] = {257, -1, 16777217, 128, -129};
    // The sixth element is a guard: the layouts cover five, so it has to stay zero.
    float dst[6] = {};
    deferred_test::exec_then_destroy<TypeCvtImpl>(
            env, [](TypeCvtImpl&) {},
            [&](TypeCvtImpl& o) {
                // The layouts are locals of this callback and end with it, while the data arrays
                // live on in the test. The task therefore has to carry what it needs from the
                // layouts.
                TensorLayout s(TensorShape{5}, dnn::dtype::Int32());
                TensorLayout d(TensorShape{5}, dnn::dtype::Float32());
                o.exec(TensorRef(src, s), TensorRef(dst, d));
                EXPECT_EQ(dst[0], 0.0f) << "ran before the dispatcher did";
            },
            0x3c);
    const float want[6] = {257, -1, 16777216, 128, -129, 0};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(dst[i], want[i]) << i;
}

}  // namespace
