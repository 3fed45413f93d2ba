// CPU and MULTITHREAD comp nodes: which thread runs what, in which order,
// the node pool's limits, finalization, memory and worker errors.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_checks.h"
#include "dnn/handle.h"
#include "engine/comp_node.h"
#include "engine/comp_node_env.h"
#include "engine/comp_node_seq_recorder.h"
#include "engine/comp_node_timed_call.h"
#include "engine/log.h"
#include "platform/log_capture.h"

namespace engine {
namespace {

using DT = CompNode::DeviceType;
using Locator = CompNode::Locator;

CompNodeCpuDispatcher& dispatcher_of(CompNode cn) {
    return *cn.env().dispatcher();
}

// Records (tag, thread) pairs from any thread.
class Trace {
public:
    void add(int tag) {
        std::lock_guard<std::mutex> lk(m_mtx);
        m_tags.push_back(tag);
        m_threads.insert(std::this_thread::get_id());
    }
    // Returns a copy made under the lock, so the caller can compare it while tasks still add
    // entries.
    std::vector<int> tags() {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_tags;
    }
    std::set<std::thread::id> threads() {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_threads;
    }

private:
    std::mutex m_mtx;
    std::vector<int> m_tags;
    std::set<std::thread::id> m_threads;
};

// Counts the entries of /proc/self/task, one per live thread, skipping "." and "..". It returns 0
// if the directory cannot be opened, so a test that expects one thread more then fails instead of
// passing.
size_t nr_process_threads() {
    size_t n = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return 0;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.')
            ++n;
    closedir(dir);
    return n;
}

// "cpu0" and "cpux" are different nodes with the same physical locator, so their tasks must share
// one worker and one order.
TEST(CpuCompNode, LogicalNodesShareOnePhysicalWorkerInDispatchOrder) {
    CompNode a = CompNode::load("cpu0"), b = CompNode::load("cpux");
    ASSERT_NE(a, b);
    EXPECT_EQ(a.locator(), b.locator());
    EXPECT_EQ(a, CompNode::load("cpu0"));
    Trace trace;
    constexpr int kTasks = 200;
    // Tasks 0, 3, 6 and so on go through b and the rest through a, so the two names interleave.
    // The sync on a alone must then cover what was sent through b.
    for (int i = 0; i < kTasks; ++i)
        dispatcher_of(i % 3 ? a : b).dispatch([&trace, i] { trace.add(i); });
    a.sync();
    std::vector<int> want(kTasks);
    for (int i = 0; i < kTasks; ++i)
        want[i] = i;
    EXPECT_EQ(want, trace.tags());
    auto threads = trace.threads();
    ASSERT_EQ(1u, threads.size());
    // A single thread id is not enough, since tasks run inline on the caller would give one as
    // well.
    EXPECT_NE(std::this_thread::get_id(), *threads.begin());
    // another physical stream is another worker
    CompNode c = CompNode::load("cpu0:1");
    // Written by the worker and read after the sync, which is what makes the unlocked read valid.
    std::thread::id other;
    dispatcher_of(c).dispatch([&other] { other = std::this_thread::get_id(); });
    c.sync();
    EXPECT_NE(*threads.begin(), other);
}

// Several threads push to one physical queue at once (through logical twins,
// and the worker itself through a release inside a task); each sync must
// cover the caller's own earlier task whatever the others pushed meanwhile.
TEST(CpuCompNode, SyncCoversTheCallersTaskWhileOthersPush) {
    CompNode nodes[] = {CompNode::load("cpu0"), CompNode::load("cpux")};
    constexpr int kThreads = 4, kRounds = 3000;
    std::atomic<int> early{0};
    std::atomic<int> done_of[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Starts at -1 so that round 0 can tell "not yet run" from "ran".
        done_of[t].store(-1);
        threads.emplace_back([&, t] {
            // Threads 0 and 2 use cpu0, threads 1 and 3 use cpux; all four push to the same
            // physical queue.
            CompNode cn = nodes[t % 2];
            std::atomic<int>& done = done_of[t];
            for (int i = 0; i < kRounds; ++i) {
                void* ptr = cn.alloc_device(16);
                dispatcher_of(cn).dispatch([&done, cn, ptr, i] {
                    cn.free_device(ptr);  // pushed from the worker itself
                    done.store(i, std::memory_order_relaxed);
                });
                cn.sync();
                // No other thread writes this slot, so a value of i - 1 here means that sync
                // returned before the task of round i. The mismatch is counted and checked after
                // the join, not asserted inside the thread.
                if (done.load(std::memory_order_relaxed) != i)
                    early.fetch_add(1);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(early.load(), 0) << "sync returned before the caller's task ran";
    // Releases pushed by the last tasks may still be queued behind the final syncs; this drains
    // them.
    nodes[0].sync();
}

// Work a task hands to its own queue (a copy, a task, a multi-part task,
// also through a logical twin) runs at once, before the entries other
// threads queued behind the running one, and a sync there returns; waiting
// callbacks and releases still go behind the queued work.
TEST(CpuCompNode, WorkDispatchedFromTheWorkerRunsAtOnce) {
    // Covers a logical twin, the very same node, and a node with a pool of three threads. In the
    // last case both cn and other are the multithread node.
    for (const char* twin : {"cpux", "cpu0", "multithread3:0"}) {
        SCOPED_TRACE(twin);
        CompNode cn = CompNode::load(std::string(twin) == "multithread3:0" ? twin : "cpu0");
        CompNode other = CompNode::load(twin);
        Trace trace;
        std::atomic<bool> later_pushed{false};
        int src[4] = {1, 2, 3, 4}, got[4] = {};
        auto* dev = static_cast<int*>(cn.alloc_device(sizeof(src)));
        cn.copy_to_device(dev, src, sizeof(src));
        dispatcher_of(cn).dispatch([&] {
            // Holds the worker until the tag 3 task is queued behind it. Without this the nested
            // work could come first merely because nothing else was waiting.
            while (!later_pushed.load())
                std::this_thread::yield();
            // Must finish before the memcpy below changes dev[0], so got is expected to equal the
            // untouched src.
            other.copy_to_host(got, dev, sizeof(got));
            dispatcher_of(other).dispatch([&] { trace.add(1); });
            // Adds the tags 10, 11 and 12, expected in that order even on the node with a pool.
            dispatcher_of(other).dispatch([&](size_t part, size_t) { trace.add(10 + int(part)); },
                                          3);
            // Waiting for the queue to drain here would deadlock, because the running task is
            // itself part of that queue.
            other.sync();
            other.add_callback([&] { trace.add(4); });
            trace.add(2);
            std::memcpy(dev, src + 1, sizeof(int));  // the later entry reads this
        });
        // dev[0] is 2 by the time this runs, which gives 3 + 10 * 2 = 23. A tag of 13 would mean
        // it still read the original 1.
        dispatcher_of(cn).dispatch([&] { trace.add(3 + 10 * dev[0]); });
        later_pushed.store(true);
        cn.sync();
        cn.sync();  // the callback may have been queued after the first began
        // Tags 1 to 12 are the nested work, 2 is the rest of the running task, 23 the entry queued
        // behind it, and 4 the callback that had to wait its turn.
        EXPECT_EQ((std::vector<int>{1, 10, 11, 12, 2, 23, 4}), trace.tags());
        EXPECT_EQ(0, std::memcmp(src, got, sizeof(src)));
        cn.free_device(dev);
        cn.sync();
    }
}

TEST(CpuCompNode, InlineNodesRunBeforeDispatchReturns) {
    for (CompNode cn : {CompNode::default_cpu(), CompNode::load("cpu:default"),
                        CompNode::load("multithread:default:2")}) {
        SCOPED_TRACE(cn.to_string());
        std::thread::id ran_on;
        // There is deliberately no sync before the check: on these nodes the task must have run
        // when dispatch returns.
        dispatcher_of(cn).dispatch([&ran_on] { ran_on = std::this_thread::get_id(); });
        EXPECT_EQ(std::this_thread::get_id(), ran_on);
    }
    // the pooled "cpu:default" is not the process-wide default node
    EXPECT_NE(CompNode::default_cpu(), CompNode::load("cpu:default"));
    EXPECT_EQ(CompNode::default_cpu().mem_node(), CompNode::load("cpu:default").mem_node());
}

// Without a pool the parts run one after another on a single thread, whether the node is inline or
// has a worker.
TEST(CpuCompNode, MultiPartTaskWithoutPoolRunsPartsInOrder) {
    for (CompNode cn : {CompNode::default_cpu(), CompNode::load("cpu0")}) {
        SCOPED_TRACE(cn.to_string());
        Trace trace;
        auto& disp = dispatcher_of(cn);
        size_t before = disp.nr_dispatched();
        // A task of zero parts adds no tag but still counts as dispatched, hence before + 2 below.
        disp.dispatch([&trace](size_t i, size_t tid) { trace.add(int(i * 10 + tid)); }, 0);
        disp.dispatch([&trace](size_t i, size_t tid) { trace.add(int(i * 10 + tid)); }, 3);
        cn.sync();
        // The tag is part * 10 + thread id, so 0, 10, 20 shows both the order of the parts and a
        // thread id of 0 for all three.
        EXPECT_EQ((std::vector<int>{0, 10, 20}), trace.tags());
        EXPECT_EQ(before + 2, disp.nr_dispatched());
        EXPECT_EQ(1u, disp.nr_threads());
    }
}

// Runs the same check on a node with its own queue and on an inline one; both must use four
// threads and run each part exactly once.
TEST(CpuCompNode, MultithreadNodesSplitTasksOverThePool) {
    for (const char* text : {"multithread4:0", "multithread:default:4"}) {
        SCOPED_TRACE(text);
        CompNode cn = CompNode::load(text);
        auto& disp = dispatcher_of(cn);
        EXPECT_EQ(4u, disp.nr_threads());
        constexpr size_t kParts = 24, kThreads = 4;
        std::vector<std::atomic<int>> hits(kParts);
        Trace trace;
        // Any participant may take any part, so timing alone proves nothing.
        // Each part holds its thread until all four threads hold one: parts
        // stay untaken meanwhile, so every worker and the caller must take
        // one. A pool that left a thread out hangs until the test's time-out.
        std::mutex mtx;
        std::condition_variable cv;
        std::set<size_t> arrived;
        disp.dispatch(
                [&](size_t i, size_t tid) {
                    hits[i].fetch_add(1);
                    trace.add(int(tid));
                    std::unique_lock<std::mutex> lk(mtx);
                    arrived.insert(tid);
                    cv.notify_all();
                    // The set never shrinks, so once the fourth thread has arrived the condition
                    // stays true and the remaining parts pass without waiting.
                    cv.wait(lk, [&] { return arrived.size() >= kThreads; });
                },
                kParts);
        cn.sync();
        for (size_t i = 0; i < kParts; ++i)
            EXPECT_EQ(1, hits[i].load()) << i;
        auto tags = trace.tags();
        EXPECT_EQ((std::set<int>{0, 1, 2, 3}), std::set<int>(tags.begin(), tags.end()));
        // The ids passed to the parts could be distinct while one thread ran them all, so the real
        // threads are counted as well.
        EXPECT_EQ(kThreads, trace.threads().size());
    }
    // a pool of no threads would report zero workers to the kernels
    EXPECT_ASSERTION(CompNode::load("multithread:default:0"), "locator.stream > 0",
                     "bad thread count of multithread:default:0");
}

// Loading and syncing a node must not create its worker; the first dispatch does.
TEST(CpuCompNode, SyncWithoutWorkStartsNoThread) {
    size_t before = nr_process_threads();
    // No other test here uses this stream, so its worker cannot be running already, which would
    // hide the extra thread expected at the end.
    CompNode cn = CompNode::load("cpu5:7");
    cn.sync();
    CompNode::sync_all();
    // Holds after both kinds of sync, on the node itself and on all nodes.
    EXPECT_EQ(before, nr_process_threads());
    dispatcher_of(cn).dispatch([] {});
    cn.sync();
    EXPECT_EQ(before + 1, nr_process_threads());
}

TEST(CpuCompNode, AffinityReachesTheThreadsThatRunTasks) {
    CompNode cn = CompNode::load("cpu0:2");
    std::thread::id worker, affinity_thread;
    // 99 is no id the node would pass, so a callback that never ran shows up as a mismatch.
    size_t affinity_id = 99;
    // Queued ahead of the callback, so the comparison below shows that both ran on the same
    // worker.
    dispatcher_of(cn).dispatch([&] { worker = std::this_thread::get_id(); });
    dispatcher_of(cn).set_affinity([&](size_t id) {
        affinity_id = id;
        affinity_thread = std::this_thread::get_id();
    });
    cn.sync();
    EXPECT_EQ(0u, affinity_id);
    EXPECT_EQ(worker, affinity_thread);

    std::thread::id here;
    // No sync follows, because on the inline node the callback must have run on the caller when
    // set_affinity returns.
    dispatcher_of(CompNode::default_cpu()).set_affinity([&](size_t) {
        here = std::this_thread::get_id();
    });
    EXPECT_EQ(std::this_thread::get_id(), here);
}

// A pool of two threads must pass both ids, 0 and 1, to the callback. The set is locked since the
// callbacks may come from different threads at once.
TEST(CpuCompNode, AffinityReachesEveryPoolThread) {
    CompNode cn = CompNode::load("multithread2:0");
    std::mutex mtx;
    std::set<size_t> ids;
    dispatcher_of(cn).set_affinity([&](size_t id) {
        std::lock_guard<std::mutex> lk(mtx);
        ids.insert(id);
    });
    dispatcher_of(cn).dispatch(
            [](size_t, size_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }, 8);
    cn.sync();
    std::lock_guard<std::mutex> lk(mtx);
    EXPECT_EQ((std::set<size_t>{0, 1}), ids);
}

// A failing task does not stop the queue: its error waits for the next sync, which raises it once
// and leaves the node usable.
TEST(CpuCompNode, WorkerErrorIsRaisedByTheNextSyncOnce) {
    CompNode cn = CompNode::load("cpu3");
    std::atomic<int> ran{0};
    dispatcher_of(cn).dispatch([] { throw std::runtime_error("task failed"); });
    // Must still run although the task before it failed; the counter is checked after the throwing
    // sync.
    dispatcher_of(cn).dispatch([&ran] { ran.fetch_add(1); });
    EXPECT_THROW(
            {
                try {
                    cn.sync();
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ("task failed", e.what());
                    // Rethrown so that the outer EXPECT_THROW can check the type after the message
                    // was compared here.
                    throw;
                }
            },
            std::runtime_error);
    EXPECT_EQ(1, ran.load());
    // The previous sync took the error, so this one has nothing left to raise.
    EXPECT_NO_THROW(cn.sync());
    dispatcher_of(cn).dispatch([] { engine_throw("second"); });
    // sync_all has to raise a worker's error as well, and likewise only the first time.
    EXPECT_ENGINE_ERROR(CompNode::sync_all(), "second");
    EXPECT_NO_THROW(CompNode::sync_all());
}

// Where a failing part surfaces depends on the node: a queued one reports at the next sync, an
// inline one from dispatch.
TEST(CpuCompNode, PoolPartErrorsReachTheWaiter) {
    // on a worker queue: recorded, raised by the next sync
    CompNode queued = CompNode::load("multithread3:0");
    dispatcher_of(queued).dispatch(
            [](size_t i, size_t) {
                if (i == 4)
                    throw std::runtime_error("part 4");
            },
            8);
    EXPECT_THROW(queued.sync(), std::runtime_error);
    EXPECT_NO_THROW(queued.sync());
    // inline: raised by the dispatch itself
    CompNode inline_mt = CompNode::load("multithread:default:3");
    EXPECT_THROW(dispatcher_of(inline_mt).dispatch(
                         [](size_t i, size_t) {
                             if (i == 1)
                                 throw std::runtime_error("part 1");
                         },
                         8),
                 std::runtime_error);
    // The pool must recover after the failure: all 8 parts of the next task run, and the old error
    // is not raised again.
    std::atomic<int> parts{0};
    dispatcher_of(inline_mt).dispatch([&parts](size_t, size_t) { parts.fetch_add(1); }, 8);
    EXPECT_EQ(8, parts.load());
}

// Copies and tasks go through the same queue, so a single sync at the end is enough for the whole
// chain.
TEST(CpuCompNode, CopiesRunInOrderWithDispatchedWork) {
    CompNode cn = CompNode::load("cpu1");
    auto* dev = static_cast<int*>(cn.alloc_device(sizeof(int) * 4));
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(dev) % cn.get_mem_addr_alignment());
    // These arrays are read and written by the worker, so they must stay alive until the sync.
    int host[4] = {1, 2, 3, 4}, back[4] = {};
    cn.copy_to_device(dev, host, sizeof(host));
    dispatcher_of(cn).dispatch([dev] {
        for (int i = 0; i < 4; ++i)
            dev[i] *= 10;
    });
    cn.copy_to_host(back, dev, sizeof(back));
    cn.sync();
    // 1 * 10 = 10 shows that the copy in, the multiplication and the copy out ran in this order; a
    // copy out that came too early would give 1.
    EXPECT_EQ(10, back[0]);
    EXPECT_EQ(40, back[3]);

    // peer copies between CPU nodes go through the destination
    CompNode other = CompNode::load("cpu2");
    int peer[4] = {};
    // dev is complete here thanks to the sync above, since syncing the destination does not by
    // itself wait for work of the source.
    cn.peer_copy_to(other, peer, dev, sizeof(peer));
    other.sync();
    // The third element, 3 * 10.
    EXPECT_EQ(30, peer[2]);
    cn.free_device(dev);
    cn.sync();
}

// A peer copy to another device type depends on the source: cpu0 is refused, while the default CPU
// node may copy.
TEST(CpuCompNode, PeerCopyToOtherDeviceTypes) {
    int src = 7, dst = 0;
    CompNode hexagon = CompNode::load("hexagon0");
    EXPECT_ASSERTION(CompNode::load("cpu0").peer_copy_to(hexagon, &dst, &src, sizeof(int)),
                     "locator().device == Locator::DEVICE_CPU_DEFAULT",
                     "currently only peer copy from default cpu comp nodes is implemented");
    CompNode::load("cpu:default").peer_copy_to(hexagon, &dst, &src, sizeof(int));
    // Read without a sync, so the copy from the default node must be complete when peer_copy_to
    // returns.
    EXPECT_EQ(7, dst);
    EXPECT_ENGINE_ERROR(
            CompNode::load("cpu0").peer_copy_to(CompNode::load("cadence0"), &dst, &src, 4),
            "Cadence comp_node used but CADENCE BUILD not enabled");
}

TEST(CpuCompNode, EnvironmentHandleAndChecks) {
    CompNode cn = CompNode::load("cpu0");
    dnn::Handle* handle = cn.env().dnn_handle();
    ASSERT_NE(nullptr, handle);
    // A repeated request returns the same handle, so it is not created anew per call.
    EXPECT_EQ(handle, cn.env().dnn_handle());
    // The node's handle comes with the engine's operator registrations.
    EXPECT_TRUE(dnn::has_creator(dnn::OprKind::Convolution));
    EXPECT_EQ(handle->alignment_requirement(), cn.get_mem_addr_alignment());
    EXPECT_EQ(0u, cn.get_mem_padding());
    EXPECT_ENGINE_ERROR(cn.env().opencl_property(), "bad device type: expected=5 actual=2");
    EXPECT_ENGINE_ERROR(cn.get_uid(), "get_uid is not impl yet");
    // Changing the stream yields the very node that loading the matching name gives, not a
    // separate twin.
    EXPECT_EQ(cn.change_stream(3), CompNode::load("cpu0:3"));
    // A default-constructed node has no implementation behind it, so the call must stop at the
    // assertion.
    EXPECT_ASSERTION(CompNode().change_stream(1), "m_impl");
    EXPECT_ASSERTION(CompNode::default_cpu().create_seq_recorder(), "false",
                     "default_cpu has no ability to record");
    // The default CPU device accepts stream 0 only, so stream 1 is rejected.
    EXPECT_ASSERTION(
            CompNode::load(Locator{DT::CPU, Locator::DEVICE_CPU_DEFAULT, 1}),
            "locator.device >= 0 || (locator.device == Locator::DEVICE_CPU_DEFAULT && "
            "locator.stream == 0) || locator.device == Locator::DEVICE_MULTITHREAD_DEFAULT",
            "failed to load cpu for device:-1024 stream:1");
    EXPECT_ASSERTION(CompNode::load(Locator{DT::CPU, 0, 0}, Locator{DT::CPU, -5, 0}),
                     "locator_logical.device >= -1 || locator_logical.device <= "
                     "Locator::DEVICE_CPU_DEFAULT");
}

TEST(CpuCompNode, MemoryStatusIsTheSystems) {
    struct sysinfo info;
    ASSERT_EQ(0, sysinfo(&info));
    auto status = CompNode::load("cpu0").get_mem_status_bytes();
    // sysinfo counts memory in units of mem_unit bytes, so the product is the total in bytes.
    EXPECT_EQ(size_t(info.totalram) * info.mem_unit, status.first);
    // Free memory changes between the two readings, so only its bounds are checked.
    EXPECT_GT(status.second, 0u);
    EXPECT_LE(status.second, status.first);
}

// Runs last among the pool tests: it finalizes the pool.
TEST(CpuCompNodePool, MaxNodesFinalizeAndReload) {
    // Starts from an empty pool; nodes loaded by earlier tests would otherwise use up part of the
    // limit.
    CompNode::finalize();
    // 1023 CPU nodes and the one multithread node below fill the 1024 places, which shows that
    // both kinds share one limit.
    for (int i = 0; i < 1023; ++i)
        CompNode::load("cpu0:" + std::to_string(i));
    CompNode mt = CompNode::load("multithread1:0");
    EXPECT_EQ(1u, dispatcher_of(mt).nr_threads());
    EXPECT_ASSERTION(CompNode::load("cpu1:0"),
                     "sm_pool->nr_used_impl_storage < Pool::MAX_NR_COMP_NODE",
                     "too many cpu comp nodes; max 1024 allowed");
    EXPECT_ASSERTION(CompNode::load("multithread1:1"),
                     "sm_pool->nr_used_impl_storage < Pool::MAX_NR_COMP_NODE",
                     "too many cpu multithread comp nodes; max 1024 allowed");
    // existing pairs still load
    EXPECT_EQ(mt, CompNode::load("multithread1:0"));

    CompNode old = CompNode::load("cpu0:5");
    // Allocated before the finalization and released after it, to test a release through a node
    // that has outlived the pool.
    void* mem = old.alloc_device(64);
    CompNode::finalize();
    CompNode::finalize();  // a second run finds nothing to do
    CompNode fresh = CompNode::load("cpu0:5");
    // The same name gives a new node after finalization; the old handle does not come back to
    // life.
    EXPECT_NE(old, fresh);
    std::atomic<bool> ran{false};
    dispatcher_of(fresh).dispatch([&ran] { ran = true; });
    fresh.sync();
    EXPECT_TRUE(ran.load());

    // the old node frees at once and says so once
    int saved = set_log_level(0);
    platform::log_capture_start();
    old.free_device(mem);
    // A second release through the old node, which must not log the message again, hence one hit
    // below.
    old.free_device(old.alloc_host(16));
    auto records = platform::log_capture_stop();
    // Restored so that later tests log as they did before.
    set_log_level(saved);
    int hits = 0;
    for (auto& r : records)
        if (r.text.find("cpu comp node method called after global finalize: "
                        "reason=free_device()") != std::string::npos)
            ++hits;
    EXPECT_EQ(1, hits);
    // other use of the old node is refused, not a crash
    EXPECT_NO_THROW(old.sync());
    EXPECT_ENGINE_ERROR(old.copy_to_device(&hits, &saved, sizeof(int)),
                        "comp node cpu0:5 used after global finalize");
    EXPECT_ENGINE_ERROR(old.env().dnn_handle(), "comp node environment used after global finalize");
    CompNode::finalize();
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

// Checks the round trip of a type-erased argument and result, and that an id can be registered
// once.
TEST(TimedCallRegistry, RegisterAndCall) {
    auto& reg = TimedCallRegistry::instance();
    EXPECT_EQ(&reg, &TimedCallRegistry::instance());
    constexpr uint64_t kId = 0x1234567890abcdefull;
    // The registry outlives the test and keeps this id, so registering it a second time in the
    // same process fails, as the duplicate check below expects.
    reg.register_func(kId, [](const TimedCallRegistry::Param& p) {
        return std::make_shared<const int>(*static_cast<const int*>(p.get()) * 2);
    });
    auto r = reg.call(kId, std::make_shared<const int>(21));
    ASSERT_TRUE(r.valid());
    // 21 * 2 = 42; the cast must name the type the function put in, as the pointer itself carries
    // none.
    EXPECT_EQ(42, *static_cast<const int*>(r.val().get()));
    EXPECT_ASSERTION(reg.register_func(kId, {}), "ins.second",
                     "duplicated id: " + std::to_string(kId));
    EXPECT_ENGINE_ERROR(reg.fork_exec_impl_mainloop(""),
                        "fork_exec_impl_mainloop should not be called in SLIM_SERVING build");
}

}  // namespace
}  // namespace engine
