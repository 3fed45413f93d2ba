// Leaving a process that used OpenCL nodes through exit(): the nodes are
// finalized by an exit handler registered at the first load, so statics made
// later (the program cache among them) may already be gone when their queues
// are destroyed. Whatever the process did last, it must leave with status 0.
#include <gtest/gtest.h>
#include <malloc.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "dnn/handle.h"
#include "engine/comp_node.h"
#include "engine/tensor.h"
#include "fallback/relayout.h"
#include "opencl/global_settings.h"
#include "opr/registration.h"
#include "support/opencl_gpu.h"
#include "support/opencl_test_support.h"
#include "support/relayout_case.h"

// PoCL and its compiler keep some of what they allocate until the process
// ends; the leak check at exit is about this library's objects only.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libpocl.so\nleak:libLLVM\n";
}

namespace {

using engine::CompNode;

// What the benchmark does: relayouts of two kinds, repeated, each followed by
// a sync.
void run_relayouts(CompNode cn) {
    opencl_test::check_relayout(cn, dnn::dtype::Float32(), {{4, 6}, {8, 1}}, {{24}});
    engine::DeviceTensor src(cn, dnn::TensorShape{1 << 16}), dst(cn, dnn::TensorShape{1 << 16});
    auto* op = static_cast<dnn::RelayoutForward*>(cn.env().dnn_handle()->relayout_opr());
    for (int i = 0; i < 20; ++i) {
        op->exec({src.raw_ptr(), src.layout()}, {dst.raw_ptr(), dst.layout()}, nullptr);
        cn.sync();
    }
}

// The exit status of a child that starts the engine on the GPU (PoCL's
// cache in dir, shared by the children), takes the steps and leaves through
// exit().
int status_at_exit(const opencl_test::TempDir& dir, const std::function<void()>& steps) {
    return opencl_test::run_in_child(
            [&] {
                opencl_test::Gpu shim(dir.file("pocl"));
                engine::init_engine();
                steps();
            },
            true);
}

struct ExitCase {
    const char* what;
    // after the first node ran its relayouts
    std::function<void(CompNode first, const opencl_test::TempDir& dir)> last;
};

TEST(PoclExit, ProcessLeavesWithStatusZero) {
    // PoCL's cache, shared by the children, and the cache files; not a static
    // of this process, which the children would remove at their exit.
    opencl_test::TempDir dir;
    const ExitCase cases[] = {
            {"after relayouts", [](CompNode, const opencl_test::TempDir&) {}},
            {"after the global clear",
             [](CompNode, const opencl_test::TempDir&) {
                 dnn::opencl::opencl_clear_global_data();
             }},
            {"after the global clear and a node loaded after it",
             [](CompNode, const opencl_test::TempDir&) {
                 dnn::opencl::opencl_clear_global_data();
                 run_relayouts(CompNode::load("opencl0:1"));
             }},
            {"after changes of the cache path",
             [](CompNode first, const opencl_test::TempDir& d) {
                 dnn::opencl::opencl_set_cache_path(d.file("a.bin").c_str());
                 run_relayouts(first);
                 dnn::opencl::opencl_set_cache_path(d.file("b.bin").c_str());
                 run_relayouts(first);
             }},
    };
    for (const ExitCase& c : cases) {
        EXPECT_EQ(0, status_at_exit(dir, [&] {
                      CompNode first = CompNode::load("opencl0");
                      run_relayouts(first);
                      c.last(first, dir);
                  })) << c.what;
    }
}

// Other orders of the same steps: the global clear and a cache path before
// the first node, an explicit finalize then a node loaded again, cache paths
// changed around a clear with two nodes, deploy mode adding a second file.
TEST(PoclExit, EveryOrderOfClearPathAndFinalizeLeavesWithStatusZero) {
    opencl_test::TempDir dir;
    const struct {
        const char* what;
        std::function<void()> steps;
    } cases[] = {
            {"clear and cache path before the first node",
             [&] {
                 dnn::opencl::opencl_clear_global_data();
                 dnn::opencl::opencl_set_cache_path(dir.file("a.bin").c_str());
                 run_relayouts(CompNode::load("opencl0"));
             }},
            {"finalize, clear, then a node again",
             [&] {
                 dnn::opencl::opencl_set_cache_path(dir.file("a.bin").c_str());
                 run_relayouts(CompNode::load("opencl0"));
                 CompNode::finalize();
                 dnn::opencl::opencl_clear_global_data();
                 run_relayouts(CompNode::load("opencl0"));
             }},
            {"paths around a clear with two nodes, then finalize and clear",
             [&] {
                 CompNode first = CompNode::load("opencl0");
                 run_relayouts(first);
                 dnn::opencl::opencl_set_cache_path(dir.file("a.bin").c_str());
                 dnn::opencl::opencl_clear_global_data();
                 dnn::opencl::opencl_set_cache_path(dir.file("b.bin").c_str());
                 dnn::opencl::opencl_set_cache_path(dir.file("a.bin").c_str());
                 CompNode second = CompNode::load("opencl0:1");
                 run_relayouts(second);
                 run_relayouts(first);
                 CompNode::finalize();
                 dnn::opencl::opencl_clear_global_data();
             }},
            {"deploy mode adding a second file",
             [&] {
                 CompNode first = CompNode::load("opencl0");
                 run_relayouts(first);
                 dnn::opencl::g_opencl_deploy = true;
                 dnn::opencl::opencl_set_cache_path(dir.file("a.bin").c_str());
                 dnn::opencl::opencl_set_cache_path(dir.file("b.bin").c_str());
                 run_relayouts(first);
             }},
    };
    for (const auto& c : cases) EXPECT_EQ(0, status_at_exit(dir, c.steps)) << c.what;
}

// Threads that load OpenCL and CPU nodes for the first time all at once and
// keep tensors on them until the engine's teardown at exit is done; never
// destroyed, as an exit handler uses it. The threads never end: under the
// address sanitizer a thread that ran PoCL's compiler cannot end cleanly
// (the compiler's signal stack is taken for the sanitizer's own).
struct HeldPastExit {
    std::mutex mtx;
    std::condition_variable cv;
    int ready = 0, dropped = 0;
    bool go = false, release = false;
};
HeldPastExit* g_held = nullptr;

// Registered before the first node exists, so it runs after every exit step
// of the engine.
void release_held_at_exit() {
    std::unique_lock<std::mutex> lk(g_held->mtx);
    g_held->release = true;
    g_held->cv.notify_all();
    g_held->cv.wait(lk, [] { return g_held->dropped == 16; });
}

TEST(PoclExit, FirstLoadsOnManyThreadsAndTensorsDroppedAfterTheTeardown) {
    opencl_test::TempDir dir;
    EXPECT_EQ(0, opencl_test::run_in_child(
                         [&] {
                             g_held = new HeldPastExit;
                             std::atexit(release_held_at_exit);
                             opencl_test::Gpu shim(dir.file("pocl"));
                             engine::init_engine();
                             static const char* const kNodes[] = {
                                     "opencl0", "opencl0:1", "cpu0", "cpu:default",
                                     "multithread2:0", "cadence0", "hexagon0", "cpux"};
                             HeldPastExit& h = *g_held;
                             for (int t = 0; t < 16; ++t) {
                                 std::thread([t, &h] {
                                     std::unique_lock<std::mutex> lk(h.mtx);
                                     ++h.ready;
                                     h.cv.notify_all();
                                     h.cv.wait(lk, [&] { return h.go; });
                                     lk.unlock();
                                     {
                                         CompNode cn = CompNode::load(kNodes[t % 8]);
                                         engine::DeviceTensor dev(cn, dnn::TensorShape{1000});
                                         engine::HostTensor host(cn, dnn::TensorShape{1000});
                                         host.ptr<float>()[999] = static_cast<float>(t);
                                         dev.copy_from(host);
                                         engine::HostTensor back(cn, dnn::TensorShape{1000});
                                         back.copy_from(dev);
                                         cn.sync();
                                         EXPECT_EQ(static_cast<float>(t), back.ptr<float>()[999])
                                                 << kNodes[t % 8];
                                         lk.lock();
                                         ++h.ready;
                                         h.cv.notify_all();
                                         h.cv.wait(lk, [&] { return h.release; });
                                         lk.unlock();
                                     }
                                     lk.lock();
                                     ++h.dropped;
                                     h.cv.notify_all();
                                     h.cv.wait(lk, [] { return false; });
                                 }).detach();
                             }
                             std::unique_lock<std::mutex> lk(h.mtx);
                             h.cv.wait(lk, [&] { return h.ready == 16; });
                             h.go = true;
                             h.cv.notify_all();
                             h.cv.wait(lk, [&] { return h.ready == 32; });
                         },
                         true));
}

// What finalize keeps of the nodes for handles that outlive it stays small:
// it is kept for the rest of the process, once per finalize (a client that
// starts and shuts the SDK down in a loop). The allocator's counts are
// meaningful only without a sanitizer's own allocator.
TEST(PoclExit, WhatFinalizeKeepsPerCycleIsSmall) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps its own counts";
#endif
    opencl_test::TempDir dir;
    EXPECT_EQ(0, opencl_test::run_in_child([&] {
        opencl_test::Gpu shim(dir.file("pocl"));
        engine::init_engine();
        auto cycle = [] {
            for (const char* id : {"opencl0", "opencl0:1", "cpu0", "multithread2:0"}) {
                CompNode cn = CompNode::load(id);
                engine::DeviceTensor t(cn, dnn::TensorShape{16});
                t.raw_ptr();
                cn.sync();
            }
            CompNode::finalize();
        };
        auto in_use = [] {
            struct mallinfo2 m = mallinfo2();
            return static_cast<double>(m.uordblks + m.hblkhd);
        };
        for (int i = 0; i < 5; ++i) cycle();
        const double before = in_use();
        constexpr int kCycles = 50;
        for (int i = 0; i < kCycles; ++i) cycle();
        // four nodes of some hundred bytes each, and the tables that list them
        EXPECT_LT((in_use() - before) / kCycles, 16384.0);
    }));
}

}  // namespace
