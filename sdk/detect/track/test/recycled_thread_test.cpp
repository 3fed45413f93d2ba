// The recycled thread's text sequences and its run states.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "sdk/track/recycled_thread.h"

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class SleepJob final : public sdk::Job {
public:
    SleepJob(int ms, std::atomic<int>& runs) : m_ms(ms), m_runs(runs) {}
    void run() override {
        std::this_thread::sleep_for(std::chrono::milliseconds(m_ms));
        ++m_runs;
    }

private:
    int m_ms;
    std::atomic<int>& m_runs;
};

TEST(RecycledThread, DestroyedUnused) {
    testing::internal::CaptureStdout();
    { sdk::recycled_thread t; }
    EXPECT_EQ((std::vector<std::string>{"recycled_thread set an invalid job.", "prepare to quit thread.",
                                        "thread complete.", "recycled_thread stop.",
                                        "recycled_thread destoyed."}),
              lines(testing::internal::GetCapturedStdout()));
}

TEST(RecycledThread, RunsCollectsAndRunsAgain) {
    std::atomic<int> runs{0};
    testing::internal::CaptureStdout();
    {
        sdk::recycled_thread t;
        EXPECT_FALSE(t.started());
        t.set_job(std::make_unique<SleepJob>(0, runs));
        t.start();
        while (!t.done()) std::this_thread::yield();
        EXPECT_FALSE(t.in_flight());
        EXPECT_FALSE(t.started());
        t.wait_until_done();
        EXPECT_FALSE(t.done());
        t.start();  // the same job again
        t.wait_until_done();
        EXPECT_EQ(2, runs.load());
    }
    EXPECT_EQ((std::vector<std::string>{"recycled_thread set a valid job.", "recycled_thread start.",
                                        "recycled_thread wait util done.", "recycled_thread start.",
                                        "recycled_thread wait util done.",
                                        "recycled_thread set an invalid job.", "prepare to quit thread.",
                                        "thread complete.", "recycled_thread stop.",
                                        "recycled_thread destoyed."}),
              lines(testing::internal::GetCapturedStdout()));
}

TEST(RecycledThread, DestructionWaitsForARunningJob) {
    std::atomic<int> runs{0};
    testing::internal::CaptureStdout();
    {
        sdk::recycled_thread t;
        t.set_job(std::make_unique<SleepJob>(50, runs));
        t.start();
        EXPECT_TRUE(t.in_flight());
    }
    EXPECT_EQ(1, runs.load());
    const std::vector<std::string> got = lines(testing::internal::GetCapturedStdout());
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ("recycled_thread wait util done.", got[2]);
}

// A start right after a quick run's collection: the finishing thread must
// not clear it (many quick rounds).
TEST(RecycledThread, QuickRoundsNeverLoseAStart) {
    std::atomic<int> runs{0};
    testing::internal::CaptureStdout();
    {
        sdk::recycled_thread t;
        t.set_job(std::make_unique<SleepJob>(0, runs));
        for (int k = 0; k < 500; ++k) {
            t.start();
            t.wait_until_done();
        }
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(500, runs.load());
}

}  // namespace
