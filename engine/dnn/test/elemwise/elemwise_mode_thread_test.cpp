/*
 * Checks that the mode tables of Elemwise and ElemwiseMultiType come out whole and single when
 * eight threads ask for them at once. The threads meet at a counter, take the address of one row
 * from either table and count the filled rows; after the joins the main thread compares addresses
 * and counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dnn/oprs/elemwise.h"
#include "dnn/oprs/elemwise_multi_type.h"

namespace {

using dnn::Elemwise;
using dnn::ElemwiseMultiType;

// Kept alone in its binary so that these calls are the tables' first use.
TEST(ElemwiseModeTraitThreads, ConcurrentFirstUseSeesOneCompleteTable) {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    // A thread writes only at its own index t, so these vectors need no lock, and the joins make
    // the writes visible to the checks below.
    std::vector<const Elemwise::ModeTrait*> add(kThreads);
    std::vector<const ElemwiseMultiType::ModeTrait*> qadd(kThreads);
    std::vector<int> complete(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Spin barrier: no lookup starts until all 8 threads have arrived.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            add[t] = &Elemwise::ModeTrait::from_mode(Elemwise::Mode::ADD);
            qadd[t] = &ElemwiseMultiType::ModeTrait::from_mode(ElemwiseMultiType::Mode::QADD);
            int rows = 0;
            for (uint32_t m = 0; m < 56; ++m) {
                const auto& r = Elemwise::ModeTrait::from_mode(static_cast<Elemwise::Mode>(m));
                rows += r.name != nullptr && r.arity > 0;
            }
            for (uint32_t m = 0; m < 54; ++m) {
                const auto& r = ElemwiseMultiType::ModeTrait::from_mode(
                        static_cast<ElemwiseMultiType::Mode>(m));
                rows += r.name != nullptr && r.arity > 0 && bool(r.check_out);
            }
            complete[t] = rows;
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(add[t], add[0]);
        EXPECT_EQ(qadd[t], qadd[0]);
        EXPECT_EQ(complete[t], 56 + 54);
    }
    EXPECT_STREQ(add[0]->name, "ADD");
    EXPECT_STREQ(qadd[0]->name, "QADD");
}

}  // namespace
