// Client functions queued on CPU compute nodes, and the CPU sync level.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/comp_node.h"
#include "support/sdk_test_support.h"
#include "vynbase_fd.h"

namespace {

using sdk_test::sdk_texts_of;
using Texts = std::vector<std::string>;

void never_called(void*) { ADD_FAILURE() << "dispatched"; }

void leave_with_seven(void*) { std::exit(7); }

void shut_down(void* done) {
    VYN_shutdown();
    static_cast<std::promise<void>*>(done)->set_value();
}

// A client function that leaves the process, or shuts the SDK down, on a
// node's worker: the exit handlers cannot end the node whose worker runs
// them, and the shutdown cannot either (it does nothing there); neither
// hangs (a hang shows as the test's time-out). Each case runs in a forked
// child (death tests run first, before this process has threads).
[[noreturn]] void exit_on_a_worker() {
    DeviceOption pair{VYN_DEVICE_CPU, 1, 0, 0, nullptr};
    VYN_dispatch_func_to_comp_node(&pair, leave_with_seven, nullptr);
    for (;;) pause();
}

[[noreturn]] void shut_down_on_a_worker_then_exit_on_it() {
    DeviceOption pair{VYN_DEVICE_CPU, 1, 0, 0, nullptr};
    std::promise<void> done;
    VYN_dispatch_func_to_comp_node(&pair, shut_down, &done);
    done.get_future().wait();
    VYN_shutdown();
    VYN_dispatch_func_to_comp_node(&pair, leave_with_seven, nullptr);
    for (;;) pause();
}

TEST(SdkDispatchDeathTest, ClientFunctionExitsOrShutsDown) {
    ::testing::FLAGS_gtest_death_test_style = "fast";
    EXPECT_EXIT(exit_on_a_worker(), ::testing::ExitedWithCode(7), "");
    EXPECT_EXIT(shut_down_on_a_worker_then_exit_on_it(), ::testing::ExitedWithCode(7), "");
}

TEST(SdkDispatch, ArgumentChecks) {
    DeviceOption cpu{VYN_DEVICE_CPU, 1, 1, 0, nullptr};
    DeviceOption opencl{VYN_DEVICE_OPENCL, 0, 0, 0, nullptr};
    DeviceOption bad_stream{VYN_DEVICE_CPU, 1, -3, 0, nullptr};
    struct Row {
        const DeviceOption* option;
        void (*function)(void*);
        int status;
        Texts lines;
    };
    const Row rows[] = {
            {&cpu, nullptr, 3, {"SDK[ERR] null pointer: function"}},
            {&opencl, nullptr, 3, {"SDK[ERR] null pointer: function"}},
            {nullptr, nullptr, 3, {"SDK[ERR] null pointer: function"}},
            {nullptr, never_called, 3, {"SDK[ERR] null pointer: option"}},
            {&opencl, never_called, VYN_STATUS_FAILED, {"SDK[ERR] device type must be CPU"}},
            // the engine refuses the locator (its own line)
            {&bad_stream, never_called, VYN_STATUS_FAILED, {}},
    };
    for (const Row& r : rows) {
        int status = -1;
        EXPECT_EQ(r.lines, sdk_texts_of([&] {
                      status = VYN_dispatch_func_to_comp_node(r.option, r.function, nullptr);
                  }));
        EXPECT_EQ(r.status, status);
    }
}

struct Recorder {
    std::mutex mutex;
    std::vector<int> order;
    std::promise<void> done;
    int last = 0;
};

struct Call {
    Recorder* recorder;
    int index;
};

void record(void* p) {
    Call* call = static_cast<Call*>(p);
    std::lock_guard<std::mutex> lock(call->recorder->mutex);
    call->recorder->order.push_back(call->index);
    if (call->index == call->recorder->last) call->recorder->done.set_value();
}

// Functions on one pair run one after the other, in dispatch order, on the
// node's worker; the call returns before they ran.
TEST(SdkDispatch, OnePairRunsInOrder) {
    constexpr int kCalls = 200;
    Recorder recorder;
    recorder.last = kCalls - 1;
    std::vector<Call> calls;
    for (int i = 0; i < kCalls; ++i) calls.push_back({&recorder, i});
    DeviceOption pair{VYN_DEVICE_CPU, 3, 4, 0, nullptr};
    for (Call& c : calls) ASSERT_EQ(0, VYN_dispatch_func_to_comp_node(&pair, record, &c));
    recorder.done.get_future().wait();
    std::vector<int> want(kCalls);
    for (int i = 0; i < kCalls; ++i) want[i] = i;
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(want, recorder.order);
}

struct Seen {
    std::thread::id thread;
    int runs = 0;
};

void note_thread(void* p) {
    Seen* seen = static_cast<Seen*>(p);
    seen->thread = std::this_thread::get_id();
    ++seen->runs;
}

// The engine's default CPU device runs the function before the call returns,
// on the caller's thread; another pair runs it on its own worker.
TEST(SdkDispatch, DefaultDeviceRunsInline) {
    DeviceOption inline_cpu{VYN_DEVICE_CPU, VYN_DEFAULT_CPU_DEVICE, 0, 0, nullptr};
    Seen seen;
    ASSERT_EQ(0, VYN_dispatch_func_to_comp_node(&inline_cpu, note_thread, &seen));
    EXPECT_EQ(1, seen.runs);
    EXPECT_EQ(std::this_thread::get_id(), seen.thread);

    DeviceOption pair{VYN_DEVICE_CPU, 2, 0, 0, nullptr};
    Seen worker;
    ASSERT_EQ(0, VYN_dispatch_func_to_comp_node(&pair, note_thread, &worker));
    engine::CompNode::Locator loc;
    loc.type = engine::CompNode::DeviceType::CPU;
    loc.device = 2;
    loc.stream = 0;
    engine::CompNode::load(loc.to_physical(), loc).sync();
    EXPECT_EQ(1, worker.runs);
    EXPECT_NE(std::this_thread::get_id(), worker.thread);
}

TEST(SdkDispatch, CpuSyncLevel) {
    int old = engine::CompNode::Event::sm_cpu_sync_level.load();
    for (int level : {1, 2, 0, 17, -1}) {
        EXPECT_EQ(0, VYN_set_cpu_sync_level(level));
        EXPECT_EQ(level, engine::CompNode::Event::sm_cpu_sync_level.load());
    }
    engine::CompNode::Event::sm_cpu_sync_level.store(old);
}

}  // namespace
