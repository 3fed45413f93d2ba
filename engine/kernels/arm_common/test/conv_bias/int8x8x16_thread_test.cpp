// I8816DIRECT and I8816STRD2 on a dispatcher with four worker threads: the
// two-entry form (fewer groups than threads: padding tasks, then
// convolution tasks over per-(batch, group) slots) and the large-group form
// (one task per (group, batch) on per-thread slots and scratch) give the
// wrapped convolution, as on one thread.
#include <vector>

#include <gtest/gtest.h>

#include "conv_bias/conv_test_util.h"
#include "dnn/handle.h"
#include "engine/operator_registration.h"
#include "support/i8816_conv.h"

namespace {

using namespace dnn;
using namespace i8816_test;

TEST(I8816Threads, BothTaskFormsGiveTheWrappedConvolution) {
    engine::register_dnn_operators();
    conv_test::CpuEnv env(std::make_shared<fallback_test::ThreadedDispatcher>(4));
    auto single = inplace_cpu_handle(0);
    const I8816Conv grid[] = {
            {3, 2, 3, 4, 9, 11, 3, 1, 1},   // 2 groups < 4 threads: two entries
            {2, 4, 2, 3, 9, 11, 3, 1, 1},   // 4 groups: per-thread slots
            {2, 6, 2, 2, 12, 13, 5, 2, 2},  // stride 2, 6 groups
            {3, 1, 2, 5, 17, 17, 2, 2, 0},  // stride 2, one group
    };
    uint32_t seed = 20;
    for (const I8816Conv& c : grid) {
        I8816Tensors t = make(c, seed++);
        const char* name = c.stride == 1 ? "I8816DIRECT" : "I8816STRD2";
        std::vector<int16_t> want = model(c, t);
        EXPECT_EQ(run(env.handle(), c, t, name), want) << describe(c);
        EXPECT_EQ(run(single.get(), c, t, name), want) << describe(c);
    }
}

}  // namespace
