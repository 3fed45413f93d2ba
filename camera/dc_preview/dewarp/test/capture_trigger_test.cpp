#include <memory>
#include <thread>
#include <vector>

#include "dewarp_fixture.h"
#include "platform/oxlvord_stub.h"

namespace dewarp_test {
namespace {

using CaptureTriggerTest = WrapperTest;

// An armed trigger is consumed by exactly one live frame, whichever instance
// and thread gets there first.
TEST_F(CaptureTriggerTest, TwoInstancesOnTwoThreadsConsumeTheTriggerOnce) {
    IUndistortImpl* a = IUndistortImpl::createInstance(1);
    IUndistortImpl* b = IUndistortImpl::createInstance(1);
    ASSERT_EQ(0, a->init(0));
    ASSERT_EQ(0, b->init(1));
    const int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        // Distinct camera ids keep every dump's name apart.
        Frame ain(0, 16, 8, {16, 16}, 2 * round), aout(0, 16, 8, {16, 16}, 2 * round);
        Frame bin(0, 16, 8, {16, 16}, 2 * round + 1), bout(0, 16, 8, {16, 16}, 2 * round + 1);
        UndistortImpl::mCaptureTrig.store(true);
        int ra = -2, rb = -2;
        std::thread ta([&] { ra = a->run(&ain.record, &aout.record); });
        std::thread tb([&] { rb = b->run(&bin.record, &bout.record); });
        ta.join();
        tb.join();
        EXPECT_EQ(0, ra);
        EXPECT_EQ(0, rb);
        EXPECT_FALSE(UndistortImpl::mCaptureTrig.load());
        auto names = root->dumps();
        ASSERT_EQ(2u, names.size()) << "round " << round;
        // Input and output of one frame.
        EXPECT_EQ(names[0].substr(names[0].find("_cameraid_")), names[1].substr(names[1].find("_cameraid_")));
        root->clear_dumps();
    }
    a->uninit();
    b->uninit();
    a->destoryInstance();
    b->destoryInstance();
}

// The engine lets the frames of four threads go at the same moment, so the
// four reach the trigger together; still only one of them dumps.
TEST_F(CaptureTriggerTest, FourFramesLeavingTheEngineTogetherConsumeTheTriggerOnce) {
    const int kThreads = 4;
    const int kRounds = 100;
    struct Deleter {
        void operator()(IUndistortImpl* p) const { p->destoryInstance(); }
    };
    std::vector<std::unique_ptr<IUndistortImpl, Deleter>> instances;
    for (int t = 0; t < kThreads; ++t) {
        instances.emplace_back(IUndistortImpl::createInstance(1));
        ASSERT_EQ(0, instances.back()->init(t));
    }
    platform::oxlvord::set_process_rendezvous(kThreads);
    int consumers[kRounds];
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<Frame>> ins, outs;
        for (int t = 0; t < kThreads; ++t) {
            // Distinct camera ids keep every dump's name apart.
            uint32_t id = static_cast<uint32_t>(round * kThreads + t);
            ins.push_back(std::make_unique<Frame>(0, 2, 2, std::vector<int32_t>{2, 2}, id));
            outs.push_back(std::make_unique<Frame>(0, 2, 2, std::vector<int32_t>{2, 2}, id));
        }
        UndistortImpl::mCaptureTrig.store(true);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] { EXPECT_EQ(0, instances[t]->run(&ins[t]->record, &outs[t]->record)); });
        }
        for (std::thread& th : threads) th.join();
        consumers[round] = static_cast<int>(root->dumps().size()) / 2;
        root->clear_dumps();
    }
    platform::oxlvord::set_process_rendezvous(0);
    for (int round = 0; round < kRounds; ++round) ASSERT_EQ(1, consumers[round]) << "round " << round;
    EXPECT_FALSE(UndistortImpl::mCaptureTrig.load());
}

}  // namespace
}  // namespace dewarp_test
