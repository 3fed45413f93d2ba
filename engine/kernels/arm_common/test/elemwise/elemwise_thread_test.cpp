// One elementwise operator used from several threads at once: every call
// keeps its own state, so each thread gets its own correct result, also while
// the calls' layouts keep changing the operator's last decision.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "arm_common/elemwise.h"
#include "support/elemwise_tester.h"

namespace {

using namespace elemwise_test;

TEST(NeonElemwiseThreads, ConcurrentCallsOnOneOperator) {
    dnn::arm_common::ElemwiseImpl opr(handle());
    opr.param().mode = Mode::FUSE_MUL_ADD3;
    constexpr int kThreads = 6, kRounds = 50;
    std::vector<int> bad(kThreads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
        pool.emplace_back([&, t] {
            // each thread its own shapes and values, so a mixed-up call shows
            size_t n = 37 + 11 * size_t(t);
            Tensor a({2, n}, dnn::dtype::Float32()), b({1}, dnn::dtype::Float32()),
                    c({2, n}, dnn::dtype::Float32());
            for (size_t i = 0; i < 2 * n; ++i) {
                a.at<float>(i) = float(i);
                c.at<float>(i) = float(t);
            }
            b.at<float>(0) = float(t + 1);
            for (int r = 0; r < kRounds; ++r) {
                Tensor d({2, n}, dnn::dtype::Float32());
                opr.exec({a.ref(), b.ref(), c.ref()}, d.ref());
                for (size_t i = 0; i < 2 * n; ++i) {
                    if (d.at<float>(i) != float(i) * float(t + 1) + float(t)) ++bad[t];
                }
            }
        });
    }
    for (auto& th : pool) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

// Each thread changes its shapes and operand forms every round (plain
// vectors, a single value first, factors that the record swaps, a channel
// operand), so the last decision the operator keeps is another thread's most
// of the time; every result is checked.
TEST(NeonElemwiseThreads, ChangingLayoutsOnOneOperator) {
    dnn::arm_common::ElemwiseImpl opr(handle());
    opr.param().mode = Mode::FUSE_MUL_ADD3;
    constexpr int kThreads = 6, kRounds = 200;
    std::vector<int> bad(kThreads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
        pool.emplace_back([&, t] {
            const auto f32 = dnn::dtype::Float32();
            for (int r = 0; r < kRounds; ++r) {
                size_t n = 8 + size_t((t * 7 + r) % 13);
                int form = (t + r) % 4;
                // a * b + c with a, b, c of these shapes; x[i] the value of
                // source k at destination element i
                std::vector<TensorShape> shapes;
                if (form == 0) shapes = {{2, n}, {2, n}, {2, n}};
                if (form == 1) shapes = {{1}, {2, n}, {1}};
                if (form == 2) shapes = {{2, 3, n}, {1, 3, 1}, {1, 3, 1}};
                if (form == 3) shapes = {{1, 3, 1}, {2, 3, n}, {1, 3, 1}};
                std::vector<Tensor> src;
                for (size_t k = 0; k < 3; ++k) {
                    src.emplace_back(shapes[k], f32);
                    for (size_t i = 0; i < src[k].elems(); ++i)
                        src[k].at<float>(i) = float(int(i % 5) + int(k) * 3 + t);
                }
                dnn::TensorShapeArray sa(shapes.begin(), shapes.end());
                TensorShape ds = dnn::Elemwise::deduce_shape(sa);
                Tensor d(ds, f32);
                opr.exec({src[0].ref(), src[1].ref(), src[2].ref()}, d.ref());
                for (size_t i = 0; i < d.elems(); ++i) {
                    float x[3];
                    for (size_t k = 0; k < 3; ++k)
                        x[k] = src[k].at<float>(bcast_index(shapes[k], ds, i));
                    if (d.at<float>(i) != std::fma(x[0], x[1], x[2])) ++bad[t];
                }
            }
        });
    }
    for (auto& th : pool) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

}  // namespace
