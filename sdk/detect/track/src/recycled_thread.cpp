/*
 * Runs one job at a time on a single long-lived thread. The owner calls set_job, start and then
 * wait_until_done, which also clears the done flag for the next round; an empty job tells the
 * thread to quit. Both sides wait on one condition variable and share the started and done flags
 * under one mutex.
 */
#include "sdk/track/recycled_thread.h"

#include <cstdio>

#include "sdk/pace_clock.h"

namespace sdk {

namespace {
void say(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}
}  // namespace

recycled_thread::recycled_thread() { m_thread = std::thread([this] { body(); }); }

recycled_thread::~recycled_thread() {
    // A running job must end first, because set_job would destroy it under the thread.
    if (started()) wait_until_done();
    set_job(nullptr);
    start();
    m_thread.join();
    say("recycled_thread stop.\n");
    say("recycled_thread destoyed.\n");
}

// Takes no lock, so it may be called only while the thread is idle. The previous job lives until
// it is replaced here.
void recycled_thread::set_job(std::unique_ptr<Job> job) {
    m_job = std::move(job);
    say(m_job ? "recycled_thread set a valid job.\n" : "recycled_thread set an invalid job.\n");
}

void recycled_thread::start() {
    const bool has_job = m_job != nullptr;
    // the quit line comes before the thread's last one, so it is printed
    // before the thread can wake
    if (!has_job) say("prepare to quit thread.\n");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_started = true;
    }
    m_cv.notify_all();
    if (has_job) say("recycled_thread start.\n");
}

void recycled_thread::wait_until_done() {
    std::unique_lock<std::mutex> lock(m_mutex);
    pace_idle_wait(lock, m_cv, [this] { return m_done; });
    m_done = false;
    lock.unlock();
    say("recycled_thread wait util done.\n");
}

bool recycled_thread::started() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_started;
}

bool recycled_thread::done() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_done;
}

void recycled_thread::body() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            pace_idle_wait(lock, m_cv, [this] { return m_started; });
        }
        // Read without the lock: the owner set the job before raising m_started under the mutex.
        const bool quit = m_job == nullptr;
        if (!quit) {
            try {
                m_job->run();
            } catch (...) {
            }
        }
        {
            // Both flags change under one lock, so no caller finds the job neither started nor
            // done by asking in that order.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
            m_started = false;
        }
        m_cv.notify_all();
        if (quit) break;
    }
    say("thread complete.\n");
}

}  // namespace sdk
