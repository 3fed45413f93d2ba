#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dnn/conv_bias_holder.h"
#include "dnn/handle.h"
#include "support/fake_handle.h"

using namespace dnn;
using dnn_test::CpuEnv;
using dnn_test::ScopedCreator;

namespace {

constexpr int kThreads = 8;

// Releases all threads at once so that their first calls overlap.
template <typename Fn>
std::vector<void*> run_concurrently(Fn fn) {
    std::atomic<int> ready{0};
    std::vector<void*> results(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            results[i] = fn();
        });
    }
    for (auto& t : threads) t.join();
    return results;
}

// A creator slow enough that the other threads reach the lock meanwhile.
class SlowOpr final : public OperatorBase {
public:
    static constexpr OprKind kKind = OprKind::ConvBias;
    struct Param {
        int value = 0;
    };
    explicit SlowOpr(Handle* h) : OperatorBase(h) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    bool is_thread_safe() const override { return true; }
    Param& param() { return m_param; }

private:
    Param m_param;
};

OperatorCreator counting_creator(std::atomic<int>* created) {
    return [created](Handle* h) -> std::unique_ptr<OperatorBase> {
        created->fetch_add(1);
        return std::make_unique<SlowOpr>(h);
    };
}

}  // namespace

TEST(HandleThreads, RelayoutAuxiliaryCreatedOnceUnderConcurrentFirstUse) {
    std::atomic<int> created{0};
    ScopedCreator reg(OprKind::Relayout, counting_creator(&created),
                      ScopedCreator::Table::AUXILIARY);
    CpuEnv env(0);
    auto results = run_concurrently([&]() -> void* { return env.handle()->relayout_opr(); });
    EXPECT_EQ(created.load(), 1);
    for (void* r : results) EXPECT_EQ(r, results[0]);
}

TEST(HandleThreads, ConvBiasHolderCreatedOnceUnderConcurrentFirstUse) {
    std::atomic<int> created{0};
    ScopedCreator reg(OprKind::ConvBias, counting_creator(&created));
    ConvBiasOprHolderT<SlowOpr> holder;
    auto results = run_concurrently([&]() -> void* { return holder.get_opr({}); });
    EXPECT_EQ(created.load(), 1);
    for (void* r : results) EXPECT_EQ(r, results[0]);
}

TEST(HandleThreads, InplaceHandleMadeOnceUnderConcurrentFirstUse) {
    auto results = run_concurrently([]() -> void* { return inplace_cpu_handle(1).get(); });
    for (void* r : results) EXPECT_EQ(r, results[0]);
}
