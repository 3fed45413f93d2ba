// One elementwise operator used from several threads at once: every call
// keeps its own state, so each thread gets its own correct result.
#include <gtest/gtest.h>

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

}  // namespace
