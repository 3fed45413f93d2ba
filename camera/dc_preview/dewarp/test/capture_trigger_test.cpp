#include <memory>
#include <thread>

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

}  // namespace
}  // namespace dewarp_test
