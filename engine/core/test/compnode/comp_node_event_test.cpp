// Events on CPU nodes: records, host waits at every sync level, waits of one
// node for another, timing.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_checks.h"
#include "engine/comp_node.h"
#include "engine/comp_node_env.h"
#include "engine/comp_node_seq_recorder.h"
#include "engine/utils/spin_budget.h"
#include "engine/utils/timer.h"

namespace {
thread_local long tl_yields = 0;
thread_local bool tl_traced = false;
std::atomic<long> g_traced_yields{0};
}  // namespace

// Counts the calling thread's yields; every yield of this binary comes here.
extern "C" int sched_yield() {
    ++tl_yields;
    if (tl_traced)
        g_traced_yields.fetch_add(1);
    return static_cast<int>(syscall(SYS_sched_yield));
}

namespace engine {
namespace {

using Event = CompNode::Event;

// A task that holds its node's worker until opened.
class Gate {
public:
    void open() {
        {
            std::lock_guard<std::mutex> lk(m_mtx);
            m_open = true;
        }
        m_cv.notify_all();
    }
    void pass() {
        {
            std::lock_guard<std::mutex> lk(m_mtx);
            m_reached = true;
        }
        m_cv.notify_all();
        std::unique_lock<std::mutex> lk(m_mtx);
        m_cv.wait(lk, [this] { return m_open; });
    }
    void wait_reached() {
        std::unique_lock<std::mutex> lk(m_mtx);
        m_cv.wait(lk, [this] { return m_reached; });
    }
    void block(CompNode cn) {
        cn.env().dispatcher()->dispatch([this] { pass(); });
    }

private:
    std::mutex m_mtx;
    std::condition_variable m_cv;
    bool m_open = false, m_reached = false;
};

class SyncLevel {
public:
    explicit SyncLevel(int level) : m_saved(Event::sm_cpu_sync_level.exchange(level)) {}
    ~SyncLevel() { Event::sm_cpu_sync_level.store(m_saved); }

private:
    int m_saved;
};

void dispatch(CompNode cn, std::function<void()> fn) {
    cn.env().dispatcher()->dispatch([fn = std::move(fn)] { fn(); });
}

TEST(CompNodeEvent, NeverRecordedIsNotAState) {
    auto ev = CompNode::load("cpu0").create_event();
    EXPECT_ASSERTION(ev->finished(), "m_recorded");
    EXPECT_ASSERTION(ev->device_wait(CompNode::load("cpu1")), "m_recorded");
}

// What the calling thread did while it waited: scheduler yields (counted by
// the sched_yield above) and voluntary context switches (it blocked).
struct WaitTrace {
    long yields = 0;
    long blocks = 0;
};

// Voluntary context switches of thread tid, as the kernel counts them.
long voluntary_switches(long tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    const std::string key = "voluntary_ctxt_switches:";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0)
            return std::stol(line.substr(key.size()));
    }
    return -1;
}

// The marker is held back until the waiting thread has shown its strategy
// (blocked, or yielded), whatever the load: a waiter that never shows it is
// never released (the test's time-out). A spinning waiter shows nothing and
// is released after a while of spinning.
WaitTrace traced_host_wait(CompNode cn, int level) {
    auto ev = cn.create_event();
    Gate gate;
    gate.block(cn);
    ev->record();
    const long tid = syscall(SYS_gettid);
    std::atomic<bool> armed{false};
    long blocks0 = 0, yields0 = 0;
    std::thread opener([&] {
        while (!armed.load())
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        auto shown = [&] {
            if (level == 0)
                return voluntary_switches(tid) > blocks0;
            return g_traced_yields.load() > 0;
        };
        if (level >= 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        else
            while (!shown())
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        gate.open();
    });
    // the baseline is taken once the opener exists: starting it may block
    blocks0 = voluntary_switches(tid);
    yields0 = tl_yields;
    g_traced_yields.store(0);
    armed.store(true);
    tl_traced = true;
    ev->host_wait();
    tl_traced = false;
    WaitTrace trace{tl_yields - yields0, voluntary_switches(tid) - blocks0};
    opener.join();
    EXPECT_TRUE(ev->finished());
    // found finished: a device wait now needs a new record
    EXPECT_ASSERTION(ev->device_wait(CompNode::load("cpu1")), "m_recorded");
    return trace;
}

// Level 0 blocks on the condition variable, 1 spins with yields, 2 and above
// spin without yielding.
TEST(CompNodeEvent, HostWaitAtEverySyncLevel) {
    get_spin_budget();  // measured once, outside the traced waits
    for (int level : {0, 1, 2, 5}) {
        SCOPED_TRACE(level);
        SyncLevel guard(level);
        for (CompNode cn : {CompNode::load("cpu0"), CompNode::load("multithread2:0")}) {
            SCOPED_TRACE(cn.to_string());
            WaitTrace trace = traced_host_wait(cn, level);
            if (level == 0) {
                EXPECT_EQ(0, trace.yields);
                EXPECT_GE(trace.blocks, 1);
            } else if (level == 1) {
                EXPECT_GT(trace.yields, 0);
            } else {
                EXPECT_EQ(0, trace.yields);
            }
        }
        // the inline node has run the work when record returns
        auto ev = CompNode::default_cpu().create_event();
        bool ran = false;
        dispatch(CompNode::default_cpu(), [&ran] { ran = true; });
        ev->record();
        ev->host_wait();
        EXPECT_TRUE(ran);
        EXPECT_TRUE(ev->finished());
    }
    SyncLevel bad(-1);
    auto ev = CompNode::load("cpu0").create_event();
    ev->record();
    EXPECT_ASSERTION(ev->host_wait(), "!sm_cpu_sync_level", "invalid cpu sync level: -1");
    CompNode::load("cpu0").sync();
}

TEST(CompNodeEvent, FinishedOnlyWhenEveryRecordRan) {
    CompNode cn = CompNode::load("cpu0");
    auto start = cn.create_event(Event::NEED_TIMER);
    auto ev = cn.create_event(Event::NEED_TIMER);
    Gate gate;
    const engine::Timer around;  // the markers run inside its span
    start->record();
    ev->record();
    gate.block(cn);
    dispatch(cn, [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); });
    ev->record();
    gate.wait_reached();  // the first marker has run
    EXPECT_FALSE(ev->finished());
    gate.open();
    ev->host_wait();
    EXPECT_TRUE(ev->finished());
    start->host_wait();
    const double spanned = around.get_msecs() / 1000.;
    // the timestamp is that of the second marker, after the 30 ms task
    double elapsed = start->elapsed_time(*ev);
    EXPECT_GE(elapsed, 0.025);
    EXPECT_LE(elapsed, spanned + 1e-6);  // a microsecond clock, converted twice
}

TEST(CompNodeEvent, ElapsedTimeChecks) {
    CompNode a = CompNode::load("cpu0"), b = CompNode::load("cpu1");
    auto plain = a.create_event(), timed = a.create_event(Event::NEED_TIMER);
    auto other = b.create_event(Event::NEED_TIMER);
    for (auto* ev : {plain.get(), timed.get(), other.get()}) {
        ev->record();
        ev->host_wait();
    }
    EXPECT_ASSERTION(plain->elapsed_time(*timed), "m_create_flags & NEED_TIMER");
    EXPECT_ASSERTION(timed->elapsed_time(*other), "m_comp_node_impl == end.m_comp_node_impl");
    auto pending = a.create_event(Event::NEED_TIMER);
    Gate gate;
    gate.block(a);
    pending->record();
    EXPECT_ASSERTION(timed->elapsed_time(*pending), "finished() && end_.finished()");
    gate.open();
    pending->host_wait();
    EXPECT_GE(timed->elapsed_time(*pending), 0.0);
}

TEST(CompNodeEvent, DeviceWaitOrdersWorkAcrossNodes) {
    CompNode src = CompNode::load("cpu0"), dst = CompNode::load("cpu1");
    std::mutex mtx;
    std::vector<std::string> order;
    auto push = [&](const char* s) {
        std::lock_guard<std::mutex> lk(mtx);
        order.push_back(s);
    };
    Gate gate;
    auto ev = src.create_event();
    gate.block(src);
    dispatch(src, [&] { push("src"); });
    ev->record();
    ev->device_wait(dst);
    dispatch(dst, [&] { push("dst"); });
    // the caller does not block, and dst waits for src
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard<std::mutex> lk(mtx);
        EXPECT_TRUE(order.empty());
    }
    gate.open();
    dst.sync();
    EXPECT_EQ((std::vector<std::string>{"src", "dst"}), order);
    src.sync();
}

TEST(CompNodeEvent, DeviceWaitOnInlineNodeEvent) {
    CompNode inline_node = CompNode::default_cpu();
    auto ev = inline_node.create_event();
    ev->record();  // runs at once on an inline node
    EXPECT_NO_THROW(ev->device_wait(CompNode::load("cpu1")));
    CompNode::load("cpu1").sync();

    auto pooled = CompNode::load("cpu:default").create_event();
    pooled->record();
    EXPECT_NO_THROW(pooled->device_wait(CompNode::load("cpu0")));
    CompNode::load("cpu0").sync();
}

TEST(CompNodeEvent, DeviceWaitOnInlineNodeEventThatHasNotRun) {
    // A recorder on the pooled inline node captures the marker of an event
    // made before recording, so the event is recorded but has not run.
    CompNode inline_node = CompNode::load("cpu:default");
    auto ev = inline_node.create_event();
    auto rec = inline_node.create_seq_recorder();
    ev->record();
    rec->stop(inline_node);
    EXPECT_ASSERTION(ev->device_wait(CompNode::load("cpu1")), "v0 && v0 == v1",
                     "event on cpu:default hasn't been recorded inplace.");
    EXPECT_FALSE(ev->finished());
    rec->replay();  // runs the marker
    EXPECT_TRUE(ev->finished());
}

TEST(CompNodeEvent, DeviceWaitRefusesOtherWaiters) {
    CompNode cn = CompNode::load("cpu0");
    auto ev = cn.create_event();
    ev->record();
    EXPECT_ENGINE_ERROR(ev->device_wait(CompNode::load("hexagon0")),
                        "currently CPU can only wait for CPU, CUDA, ATLAS, FPGA/CADENCE/ENFLAME");
    EXPECT_ENGINE_ERROR(ev->device_wait(CompNode::load("cadence0")),
                        "Cadence comp_node used but CADENCE BUILD not enabled");
    ev->host_wait();
}

TEST(CompNodeEvent, HostWaitRaisesAWorkerFailureOnce) {
    CompNode cn = CompNode::load("cpu5");
    auto ev = cn.create_event();
    dispatch(cn, [] { engine_throw("kernel failed"); });
    ev->record();
    EXPECT_ENGINE_ERROR(ev->host_wait(), "kernel failed");
    ev->record();
    EXPECT_NO_THROW(ev->host_wait());
    EXPECT_NO_THROW(cn.sync());
}

TEST(CompNodeEvent, DestructionWaitsForOutstandingMarkers) {
    CompNode cn = CompNode::load("cpu2"), waiter = CompNode::load("cpu3");
    Gate gate;
    gate.block(cn);
    auto ev = cn.create_event();
    ev->record();
    ev->device_wait(waiter);
    std::atomic<bool> opened{false};
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        opened.store(true);
        gate.open();
    });
    ev.reset();  // waits for the marker and the waiter on cpu3
    EXPECT_TRUE(opened.load()) << "the destructor returned before the marker ran";
    opener.join();
    waiter.sync();
    cn.sync();
}

// Threads sharing one worker each record their own event behind their own
// task; a host wait covers that task, at every sync level.
TEST(CompNodeEvent, ConcurrentRecordsAndWaits) {
    CompNode nodes[] = {CompNode::load("cpu4"), CompNode::load("cpu4")};
    constexpr int kThreads = 4, kRounds = 200;
    std::atomic<int> early{0};
    std::atomic<int> value_of[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        value_of[t].store(-1);
        threads.emplace_back([&, t] {
            CompNode cn = nodes[t % 2];
            auto ev = cn.create_event();
            for (int i = 0; i < kRounds; ++i) {
                dispatch(cn, [&value_of, t, i] { value_of[t].store(i); });
                ev->record();
                ev->host_wait();
                if (value_of[t].load() != i || !ev->finished())
                    early.fetch_add(1);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(0, early.load());
    nodes[0].sync();
}

}  // namespace
}  // namespace engine
