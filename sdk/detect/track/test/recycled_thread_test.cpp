// The recycled thread's text sequences and its run states.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "sdk/track/recycled_thread.h"
#include "support/fake_pace_clock.h"
#include "support/sdk_test_support.h"

namespace {

using sdk_test::stdout_of;
using Lines = std::vector<std::string>;

// getline drops the newlines, so a text that ends in one adds no empty last entry, and an empty
// text gives an empty list.
Lines lines(const std::string& text) {
    Lines out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class CountingJob final : public sdk::Job {
public:
    // The counter is held by reference and must outlive the thread that runs the job; it is atomic
    // because that thread increments it while the test's thread owns it.
    explicit CountingJob(std::atomic<int>& runs) : m_runs(runs) {}
    void run() override { ++m_runs; }

private:
    std::atomic<int>& m_runs;
};

// Runs until the test opens the gate.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;  // guarded by mutex
};

class GatedJob final : public sdk::Job {
public:
    GatedJob(Gate& gate, std::atomic<int>& runs) : m_gate(gate), m_runs(runs) {}
    void run() override {
        std::unique_lock<std::mutex> lock(m_gate.mutex);
        // The predicate is tested before sleeping, so a gate opened before the job gets here is
        // not missed.
        m_gate.cv.wait(lock, [this] { return m_gate.open; });
        ++m_runs;
    }

private:
    Gate& m_gate;
    std::atomic<int>& m_runs;
};

// Compared literally with the printed text, spelling included.
const Lines kQuitLines = {"recycled_thread set an invalid job.", "prepare to quit thread.",
                          "thread complete.", "recycled_thread stop.", "recycled_thread destoyed."};

Lines joined(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(RecycledThread, DestroyedUnused) {
    EXPECT_EQ(kQuitLines, lines(stdout_of([] { sdk::recycled_thread t; })));
}

TEST(RecycledThread, RunsCollectsAndRunsAgain) {
    std::atomic<int> runs{0};
    // Each flag starts as the opposite of what is expected below, so one that is never assigned
    // fails the test.
    bool started_fresh = true, in_flight_when_done = true, started_when_done = true,
         done_after_collecting = true;
    // The thread object lives inside the captured call, so its destructor's lines are part of the
    // output.
    const std::string out = stdout_of([&] {
        sdk::recycled_thread t;
        started_fresh = t.started();
        t.set_job(std::make_unique<CountingJob>(runs));
        t.start();
        while (!t.done()) std::this_thread::yield();
        // Read between done() turning true and the collection: the finished run already counts as
        // neither in flight nor started.
        in_flight_when_done = t.in_flight();
        started_when_done = t.started();
        t.wait_until_done();
        // Collecting a run also resets done().
        done_after_collecting = t.done();
        t.start();  // the same job again
        t.wait_until_done();
    });
    EXPECT_FALSE(started_fresh);
    EXPECT_FALSE(in_flight_when_done);
    EXPECT_FALSE(started_when_done);
    EXPECT_FALSE(done_after_collecting);
    EXPECT_EQ(2, runs.load());
    EXPECT_EQ(joined({"recycled_thread set a valid job.", "recycled_thread start.",
                      "recycled_thread wait util done.", "recycled_thread start.",
                      "recycled_thread wait util done."},
                     kQuitLines),
              lines(out));
}

// The job is held until the owner waits for it in the destructor (the
// owner's first wait), so the destructor always finds it running.
TEST(RecycledThread, DestructionWaitsForARunningJob) {
    std::atomic<int> runs{0};
    Gate gate;
    sdk_test::FakePaceClock clock;  // it sees the owner's wait begin
    // Taken here because inside the opener the call would give the opener's own id.
    const long owner = sdk_test::thread_id();
    std::thread opener([&] {
        clock.await_waits_of(owner, 1);
        // Setting the flag under the mutex keeps the notification from falling between the job's
        // check of it and its sleep.
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
        gate.cv.notify_all();
    });
    bool in_flight = false;
    const std::string out = stdout_of([&] {
        sdk::recycled_thread t;
        t.set_job(std::make_unique<GatedJob>(gate, runs));
        t.start();
        // The gate is still shut here, since the owner has not waited yet, so the job cannot have
        // finished.
        in_flight = t.in_flight();
    });
    opener.join();
    EXPECT_TRUE(in_flight);
    EXPECT_EQ(1, runs.load());
    // The test never calls wait_until_done itself, so the wait line comes from the destructor,
    // ahead of the quit lines.
    EXPECT_EQ(joined({"recycled_thread set a valid job.", "recycled_thread start.",
                      "recycled_thread wait util done."},
                     kQuitLines),
              lines(out));
}

// A start right after a quick run's collection: the finishing thread must
// not clear it (many quick rounds).
TEST(RecycledThread, QuickRoundsNeverLoseAStart) {
    std::atomic<int> runs{0};
    stdout_of([&] {
        sdk::recycled_thread t;
        t.set_job(std::make_unique<CountingJob>(runs));
        for (int k = 0; k < 500; ++k) {
            t.start();
            t.wait_until_done();
        }
    });
    // One count per round: a single lost run would leave 499.
    EXPECT_EQ(500, runs.load());
}

}  // namespace
