/*
 * Both dispatch overloads wrap their task in a Pending and hand it to add, which logs a Record and
 * then either runs the task before returning or queues it for sync. One mutex guards the log, the
 * queue and the sync count, and no task runs while this class holds it.
 */
#pragma once
// A CpuDispatcher for tests: records what was dispatched and runs it on the
// calling thread, at once or (deferred) at sync.
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "dnn/dispatcher.h"

namespace dnn_test {

class RecordingDispatcher final : public dnn::CpuDispatcher {
public:
    struct Record {
        bool multi = false;
        size_t parallelism = 1;  // 1 for a single task
    };

    explicit RecordingDispatcher(size_t nr_threads = 1, bool deferred = false)
            : m_nr_threads(nr_threads), m_deferred(deferred) {}

    void dispatch(Task&& task) override {
        Pending p;
        p.single = std::move(task);
        add({false, 1}, std::move(p));
    }
    void dispatch(MultiThreadingTask&& task, size_t parallelism) override {
        Pending p;
        p.multi = std::move(task);
        p.parallelism = parallelism;
        add({true, parallelism}, std::move(p));
    }
    void sync() override {
        std::vector<Pending> pending;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_nr_sync;
            // Swapping the queue out lets the tasks run after the lock is released; a task that
            // dispatches or reads records would otherwise block on the non-recursive mutex. In
            // deferred mode, work that a task dispatches here waits for the next sync.
            pending.swap(m_pending);
        }
        for (Pending& p : pending) run(p);
    }
    size_t nr_threads() override { return m_nr_threads; }

    std::vector<Record> records() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }
    size_t nr_sync() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nr_sync;
    }

private:
    struct Pending {
        Task single;
        MultiThreadingTask multi;
        size_t parallelism = 0;
    };

    void add(Record r, Pending p) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_records.push_back(r);
            if (m_deferred) {
                m_pending.push_back(std::move(p));
                return;
            }
        }
        run(p);
    }
    // An empty single selects the multi form, whose indices run in order with 0 as second
    // argument: parallelism 3 calls multi(0, 0), multi(1, 0), multi(2, 0), whatever nr_threads
    // reports.
    static void run(Pending& p) {
        if (p.single) {
            p.single();
            return;
        }
        for (size_t i = 0; i < p.parallelism; ++i) p.multi(i, 0);
    }

    const size_t m_nr_threads;
    const bool m_deferred;
    mutable std::mutex m_mutex;  // guards the members below
    std::vector<Record> m_records;
    std::vector<Pending> m_pending;
    size_t m_nr_sync = 0;
};

}  // namespace dnn_test
