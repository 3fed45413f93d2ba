// Cancels during authentication and enrolment, one after another and from
// several threads at once: each gives error 5 once and leaves the worker idle.
#include <thread>

#include "hal_fixture.h"

namespace zel_test {
namespace {

class CancelTest : public HalTest {
protected:
    void SetUp() override {
        HalTest::SetUp();
        open_group();
        with_ta([](zel_sim::SimZelTa& ta) {
            ta.token_validation = false;  // concurrent enrolments share no challenge
            ta.add_template(0);
        });
        m_world->set_auto_finger(false);  // every task waits for a finger
        m_token = enrol_token(1);
    }
    bool worker_idle() {
        pthread_mutex_lock(&m_dev->worker->lock);
        const bool idle = m_dev->worker->busy == 0 && m_dev->worker->task == nullptr;
        pthread_mutex_unlock(&m_dev->worker->lock);
        return idle;
    }
    void start(int i) {
        if (i % 2)
            EXPECT_EQ(zel_authenticate(m_dev, static_cast<uint64_t>(i), 0), 0);
        else
            EXPECT_EQ(zel_enroll(m_dev, m_token.data(), 69, 0, 60), 0);
    }
    Bytes m_token;
};

TEST_F(CancelTest, EachCancelEndsTheTask) {
    for (int i = 0; i < 100; ++i) {
        start(i);
        ASSERT_EQ(zel_cancel(m_dev), 0);
        ASSERT_TRUE(worker_idle()) << i;
        ASSERT_EQ(m_rec.count_text("error 5"), i + 1) << i;
    }
    EXPECT_EQ(zel_tee_sensor_cancelled(m_dev->sensor), 0u);
    // Only cancels were reported (the boost of a capture start aside).
    for (const Event& e : m_rec.events()) EXPECT_TRUE(e.text() == "error 5" || e.text() == "acquired 2000") << e.text();
}

TEST_F(CancelTest, CancelsFromSeveralThreads) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < kRounds; ++i) {
                start(t * kRounds + i);
                zel_cancel(m_dev);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_TRUE(worker_idle());
    EXPECT_EQ(m_rec.count_text("error 5"), kThreads * kRounds);
    for (const Event& e : m_rec.events()) EXPECT_TRUE(e.text() == "error 5" || e.text() == "acquired 2000") << e.text();
    // The HAL still works afterwards.
    m_world->set_auto_finger(true);
    m_rec.clear();
    ASSERT_EQ(zel_authenticate(m_dev, 9, 0), 0);
    m_rec.wait_for([](const std::vector<Event>& ev) { return !ev.empty() && ev.back().kind == "auth"; });
    EXPECT_NE(m_rec.events().back().a, 0);
}

}  // namespace
}  // namespace zel_test
