#pragma once
// One long-lived thread that runs one job at a time on request; the owner
// sets a job, starts it, checks whether it finished and waits for it. It
// prints short progress lines to standard output.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace sdk {

class Job {
public:
    virtual ~Job() = default;
    // Jobs deliver their own failures; one that escapes is dropped.
    virtual void run() = 0;
};

// Every operation from the owner's thread; start() only while not running.
class recycled_thread {
public:
    recycled_thread();
    ~recycled_thread();
    recycled_thread(const recycled_thread&) = delete;
    recycled_thread& operator=(const recycled_thread&) = delete;

    void set_job(std::unique_ptr<Job> job);
    void start();
    void wait_until_done();
    // started: from start() until the job returned; done: from then until
    // wait_until_done collects it.
    bool started();
    bool done();
    bool in_flight() { return started() && !done(); }

private:
    void body();

    std::thread m_thread;
    // The two flags change together at the end of a run, under one lock, so
    // that a start() right after wait_until_done cannot be cleared by the
    // thread finishing the previous run.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_started = false, m_done = false;  // guarded by m_mutex
    // Written by the owner only while the thread waits on m_start.
    std::unique_ptr<Job> m_job;
};

}  // namespace sdk
