// Recording an OpenCL node's queue work and replaying it: the recorder's
// rules, fake execution, the allocation check, events in a recording, and a
// compiled graph on the node at every record level.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <stdexcept>

#include "engine/tensor.h"
#include "fallback/relayout.h"
#include "graph/graph.h"
#include "graph/impl/comp_seq.h"
#include "opencl/handle.h"
#include "opencl/kernel.h"
#include "opencl_node.h"
#include "opr/io.h"
#include "opr/tensor_manip.h"
#include "support/opencl_node.h"
#include "support/transpose_graph.h"

namespace {

using engine::CompNode;
using engine::DeviceTensor;
using engine::HostTensor;
using engine::opencl_node::OpenCLSeqRecorder;
using opencl_test::count_prefix;
using opencl_test::error_of;
using opencl_test::is_check;
namespace ocl = dnn::opencl;

class PoclRecording : public opencl_test::PoclTest {};

// The operator belongs to the node's own handle, so work executed through it goes to that node's
// queue, or to the recorder when one is active.
dnn::RelayoutForward* relayout_of(CompNode cn) {
    return static_cast<dnn::RelayoutForward*>(cn.env().dnn_handle()->relayout_opr());
}

// src (3, 4) transposed into dst (4, 3).
void transpose(CompNode cn, const DeviceTensor& src, const DeviceTensor& dst) {
    // The layout describes src as seen through swapped axes: a step along the first axis moves 1
    // element, along the second 4. Element (2, 1) of dst is thus read from src at 2 * 1 + 1 * 4 =
    // 6 and written at 2 * 3 + 1 = 7, dst being contiguous.
    dnn::TensorLayout t(dnn::TensorShape{4, 3}, dnn::dtype::Float32());
    t.stride[0] = 1;
    t.stride[1] = 4;
    relayout_of(cn)->exec({src.raw_ptr(), t}, {dst.raw_ptr(), dst.layout()}, nullptr);
}

// Copy in, transpose, copy out and event are recorded, then replayed three times with new input.
// The transpose runs once and out's pointer is taken before the recorder exists, since allocating
// on the node is refused while it records. After cn.sync() the recording counts as synchronized
// and takes no further work, so the sync has to be its last step.
TEST_F(PoclRecording, RecordStopReplay) {
    // During recording the log must hold no kernel launch: the calls become the four tasks that
    // describe_tasks lists in the order they were made. The s=48 of the first is 12 floats of 4
    // bytes. The transpose is launched over {12}, one work item per element, with no local size
    // given.
    EXPECT_IN_CHILD({
        auto shim = opencl_test::start_engine_on_gpu();
        CompNode cn = CompNode::load("opencl0");
        HostTensor in(cn, dnn::TensorShape{3, 4}), out(cn, dnn::TensorShape{4, 3});
        DeviceTensor src(cn, dnn::TensorShape{3, 4}), dst(cn, dnn::TensorShape{4, 3});
        out.raw_ptr();
        transpose(cn, src, dst);  // builds the kernel before recording
        cn.sync();
        auto event = cn.create_event();

        auto recorder = cn.create_seq_recorder();
        auto* rec = dynamic_cast<OpenCLSeqRecorder*>(recorder.get());
        ASSERT_NE(nullptr, rec);
        EXPECT_TRUE(is_check(error_of([&] { cn.create_seq_recorder(); }), "!sm_cur_recorder",
                             "one thread can't create multi recorders the same time"));
        shim.clear_call_log();
        src.copy_from(in);
        transpose(cn, src, dst);
        out.copy_from(dst);
        event->record();
        EXPECT_EQ(0u, count_prefix(shim.call_log(), "clEnqueueNDRangeKernel"));
        auto texts = rec->describe_tasks();
        ASSERT_EQ(4u, texts.size());
        EXPECT_EQ(0u, texts[0].find("H2D({")) << texts[0];
        EXPECT_NE(std::string::npos, texts[0].find(",s=48)")) << texts[0];
        EXPECT_EQ(0u, texts[1].find("kernel(")) << texts[1];
        EXPECT_NE(std::string::npos, texts[1].find(",{12},empty)")) << texts[1];
        EXPECT_EQ(0u, texts[2].find("D2H(")) << texts[2];
        EXPECT_EQ(dnn::ssprintf("comp_node_event_record(%p)", static_cast<void*>(event.get())),
                  texts[3]);
        EXPECT_EQ("dynamic mem alloc not allowed during comp seq recording",
                  error_of([&] { cn.alloc_device(16); }));
        EXPECT_EQ(2u, opencl_test::memory_of(cn).used_size() / 48);  // nothing kept
        cn.sync();  // synchronized: nothing may follow
        EXPECT_TRUE(rec->synchronized());
        EXPECT_TRUE(is_check(error_of([&] { out.copy_from(dst); }),
                             "m_in_record && !m_synchronized", "in_record=1 synchronized=1"));
        recorder->stop(cn);
        EXPECT_FALSE(rec->in_record());
        // allocations are allowed again once stopped
        cn.free_device(cn.alloc_device(16));

        for (int run = 0; run < 3; ++run) {
            // The input changes after the recording was stopped, so a replay has to read the host
            // buffer again. In run 2 in[6] is 62 and must arrive in out[7].
            for (int i = 0; i < 12; ++i) in.ptr<float>()[i] = float(i * 10 + run);
            shim.clear_call_log();
            recorder->replay();
            // Exactly one launch: the replay neither drops the recorded kernel nor runs the
            // operator a second time.
            EXPECT_EQ(1u, count_prefix(shim.call_log(), "clEnqueueNDRangeKernel copy_general"));
            EXPECT_EQ(1u, count_prefix(shim.call_log(), "clFinish"));  // synchronized when recorded
            // The event's record call was the fourth task, so each replay records it anew, and the
            // replayed finish has completed it by the time it is asked.
            EXPECT_TRUE(event->finished());
            // No sync is needed before reading out, as the recorded one is part of the replay.
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(float((c * 4 + r) * 10 + run), out.ptr<float>()[r * 3 + c]) << run;
        }
        EXPECT_TRUE(is_check(error_of([&] { recorder->stop(cn); }), "m_in_record"));
        // the recorded launch took its kernel out of the operator's cache
        shim.clear_call_log();
        transpose(cn, src, dst);
        cn.sync();
        EXPECT_EQ(1u, count_prefix(shim.call_log(), "clEnqueueNDRangeKernel copy_general"));
    });
}

// In fake execution a transpose, an allocation, a copy and a sync leave no task and no launch or
// finish in the log. The sync still marks the recorder as synchronized, and exit_fake_exec has to
// take that mark back, or the real recording that follows would be refused as coming after a sync.
TEST_F(PoclRecording, FakeExecutionRecordsNothing) {
    // Entering fake execution for another node fails without harm to the recorder, which enters it
    // for its own node right after. The last steps depend on the recorder's destructor: had it not
    // left recording, the allocation would be refused, and so would a second recorder on this
    // thread.
    EXPECT_IN_CHILD({
        auto shim = opencl_test::start_engine_on_gpu();
        CompNode cn = CompNode::load("opencl0");
        CompNode other = CompNode::load("opencl0:1");
        DeviceTensor src(cn, dnn::TensorShape{3, 4}), dst(cn, dnn::TensorShape{4, 3});
        auto recorder = cn.create_seq_recorder();
        auto* rec = dynamic_cast<OpenCLSeqRecorder*>(recorder.get());
        EXPECT_TRUE(
                is_check(error_of([&] { recorder->enter_fake_exec(other); }),
                         "m_record_compnode == comp_node",
                         "CompNode opencl0:0 can't hook in CompNode opencl0:1 when recording\n"));
        recorder->enter_fake_exec(cn);
        shim.clear_call_log();
        transpose(cn, src, dst);
        void* scratch = cn.alloc_device(64);  // allowed in fake execution
        cn.free_device(scratch);
        std::vector<float> host(12);
        cn.copy_to_host(host.data(), src.raw_ptr(), 48);
        cn.sync();
        EXPECT_EQ(0u, rec->nr_tasks());
        EXPECT_TRUE(rec->synchronized());
        EXPECT_EQ(0u, count_prefix(shim.call_log(), "clEnqueueNDRangeKernel"));
        EXPECT_EQ(0u, count_prefix(shim.call_log(), "clFinish"));
        recorder->exit_fake_exec(cn);
        EXPECT_FALSE(rec->synchronized());
        // recording goes on after fake execution; work of another node is refused
        transpose(cn, src, dst);
        EXPECT_EQ(1u, rec->nr_tasks());
        DeviceTensor elsewhere(other, dnn::TensorShape{4});
        EXPECT_TRUE(is_check(
                error_of([&] { other.copy_to_device(elsewhere.raw_ptr(), host.data(), 16); }),
                "m_record_compnode == comp_node",
                "CompNode opencl0:0 can't hook in CompNode opencl0:1 when recording\n"));
        recorder.reset();  // destroyed while recording: leaves it
        cn.free_device(cn.alloc_device(16));
        auto again = cn.create_seq_recorder();
        EXPECT_NE(nullptr, again);
    });
}

// A release on the node while it records is refused before the buffer goes:
// the recorded work still uses it when it is replayed.
TEST_F(PoclRecording, ReleaseWhileRecordingKeepsTheBuffer) {
    // The recorded chain is a to b to back. Both ways of releasing a are tried, the explicit free
    // and the tensor's destruction, and used_size() must not move after them. The second must not
    // let an error out, as it happens in a destructor. After stop, back is filled with -1, so the
    // values 3 * i can come only from a replay that still reads a's buffer.
    EXPECT_IN_CHILD({
        [[maybe_unused]] auto shim = opencl_test::start_engine_on_gpu();
        CompNode cn = CompNode::load("opencl0");
        const size_t n = 64;
        HostTensor host(cn, dnn::TensorShape{n}), back(cn, dnn::TensorShape{n});
        for (size_t i = 0; i < n; ++i) host.ptr<float>()[i] = float(i) * 3;
        auto a = std::make_unique<DeviceTensor>(cn, dnn::TensorShape{n});
        DeviceTensor b(cn, dnn::TensorShape{n});
        a->copy_from(host);
        b.raw_ptr();
        back.raw_ptr();
        cn.sync();
        auto& mm = opencl_test::memory_of(cn);
        const uint64_t used = mm.used_size();

        auto recorder = cn.create_seq_recorder();
        b.copy_from(*a);
        back.copy_from(b);
        EXPECT_EQ("dynamic mem alloc not allowed during comp seq recording",
                  error_of([&] { cn.free_device(a->raw_ptr()); }));
        a.reset();  // the storage's release is refused the same way
        EXPECT_EQ(used, mm.used_size());
        recorder->stop(cn);
        for (size_t i = 0; i < n; ++i) back.ptr<float>()[i] = -1;
        EXPECT_EQ("<no error>", error_of([&] {
                      // No sync was recorded, so the replay alone does not promise that the copies
                      // are done. The explicit sync must come before back is read.
                      recorder->replay();
                      cn.sync();
                  }));
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(float(i) * 3, back.ptr<float>()[i]) << i;
    });
}

// A user task is dropped in fake execution and recorded otherwise; every
// replay calls it, and what it hands the node (a copy out, a finish) runs at
// once after the replayed work before it, also while the thread records on
// another node.
TEST_F(PoclRecording, UserTaskRunsInEveryReplay) {
    // The same task is handed over in three situations: in fake execution, where it leaves no
    // task, while recording, where it becomes the third task without being called, and with no
    // recorder at the end, where it is called at once. Its own copy and sync are not part of the
    // recording: they are issued anew at each call.
    EXPECT_IN_CHILD({
        [[maybe_unused]] auto shim = opencl_test::start_engine_on_gpu();
        CompNode cn = CompNode::load("opencl0");
        CompNode other = CompNode::load("opencl0:1");
        HostTensor in(cn, dnn::TensorShape{3, 4});
        DeviceTensor src(cn, dnn::TensorShape{3, 4}), dst(cn, dnn::TensorShape{4, 3});
        transpose(cn, src, dst);  // builds the kernel before recording
        cn.sync();
        auto& dispatch = opencl_test::property_of(cn).dispatch_user_task;
        std::vector<std::vector<float>> seen;  // one per call
        auto read_dst = [&] {
            // The vector starts as -1, a value the input never holds, so a copy that did not
            // happen shows in the comparison.
            std::vector<float> out(12, -1);
            cn.copy_to_host(out.data(), dst.raw_ptr(), 48);
            // The sync must come before push_back, which copies the vector: the values have to be
            // on the host by then.
            cn.sync();
            seen.push_back(out);
        };

        auto recorder = cn.create_seq_recorder();
        auto* rec = dynamic_cast<OpenCLSeqRecorder*>(recorder.get());
        recorder->enter_fake_exec(cn);
        dispatch(read_dst);
        EXPECT_EQ(0u, rec->nr_tasks());
        recorder->exit_fake_exec(cn);
        src.copy_from(in);
        transpose(cn, src, dst);
        dispatch(read_dst);
        EXPECT_TRUE(seen.empty()) << "called while recording";
        auto texts = rec->describe_tasks();
        ASSERT_EQ(3u, texts.size());
        EXPECT_EQ(0u, texts[2].find("user_task(0x")) << texts[2];
        recorder->stop(cn);

        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(run);
            for (int i = 0; i < 12; ++i) in.ptr<float>()[i] = float(i * 10 + run);
            std::unique_ptr<engine::CompNodeSeqRecorder> elsewhere;
            // In the last run this thread is recording on another node while it replays. The
            // task's copy and finish on cn must neither be refused as work of a foreign node nor
            // be added to that recording.
            if (run == 2) elsewhere = other.create_seq_recorder();
            seen.clear();
            // No sync follows the replay, as the task itself waits for the queue before it stores
            // what it read.
            EXPECT_EQ("<no error>", error_of([&] { recorder->replay(); }));
            ASSERT_EQ(1u, seen.size());
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(float((c * 4 + r) * 10 + run), seen[0][r * 3 + c]);
            if (elsewhere) {
                EXPECT_EQ(0u, dynamic_cast<OpenCLSeqRecorder*>(elsewhere.get())->nr_tasks());
                // The replay must leave the thread's current recorder as it found it, or later
                // work on the other node would not be recorded.
                EXPECT_EQ(elsewhere.get(), engine::opencl_node::cur_recorder());
            }
        }
        // without a recorder it is called at once
        seen.clear();
        dispatch(read_dst);
        EXPECT_EQ(1u, seen.size());
    });
}

// What a graph's callback saw, copied on the node.
struct Seen {
    // Held by the callback while it copies into host and by the test while it reads host, since
    // the two may be on different threads.
    std::mutex mtx;
    HostTensor host;
};

// The same transpose graph runs four times at each record level with new input, so the later runs
// show whether a recording, where one is made, still follows the host tensor.
TEST_F(PoclRecording, GraphOnTheNodeAtEveryRecordLevel) {
    EXPECT_IN_CHILD({
        [[maybe_unused]] auto shim = opencl_test::start_engine_on_gpu();
        CompNode cn = CompNode::load("opencl0");
        for (int level : {0, 1, 2}) {
            SCOPED_TRACE(level);
            auto graph = engine::ComputingGraph::make();
            graph->options().comp_node_seq_record_level = static_cast<uint8_t>(level);
            graph->options().var_sanity_check_first_run = false;
            auto host = std::make_shared<HostTensor>(cn, dnn::TensorShape{3, 4});
            for (int i = 0; i < 12; ++i) host->ptr<float>()[i] = float(i);
            // The graph keeps the shared host tensor itself, so values written into it between
            // runs reach the device at the next execution.
            engine::VarNode* x = engine::opr::HostToDeviceCopy::make(*graph, host);
            // Dimshuffle with {1, 0} swaps the axes of the (3, 4) input, and Copy makes a variable
            // of its own from the result.
            engine::VarNode* y = engine::opr::Copy::make(engine::opr::Dimshuffle::make(x, {1, 0}));
            auto seen = std::make_shared<Seen>();
            // The callback owns a share of seen, so the object lives as long as the compiled
            // function may call it.
            auto exec = graph->compile({{y, [seen](DeviceTensor& t) {
                                             std::lock_guard<std::mutex> lk(seen->mtx);
                                             seen->host.copy_from(t);
                                         }}});
            // At level 2 the graph is given up after compile and before the first execution. From
            // here on the test uses just exec and the host tensor.
            if (level == 2) engine::release_unique_graph(graph);
            for (int run = 0; run < 4; ++run) {
                // Runs differ by 100 while elements differ by at most 11, so values of an earlier
                // run cannot pass for this one's. In run 3 element (2, 1) must be 6 + 300 = 306.
                for (int i = 0; i < 12; ++i) host->ptr<float>()[i] = float(i + 100 * run);
                exec->execute().wait();
                std::lock_guard<std::mutex> lk(seen->mtx);
                // A callback that never ran would leave host without 12 elements, so this must end
                // the test before the loop reads them.
                ASSERT_EQ(12u, seen->host.shape().total_nr_elems());
                for (int r = 0; r < 4; ++r)
                    for (int c = 0; c < 3; ++c)
                        ASSERT_EQ(float(c * 4 + r + 100 * run), seen->host.ptr<float>()[r * 3 + c])
                                << "run " << run;
            }
        }
    });
}

// A callback that copies its value out and reads it at once: once per
// execution that computes, never in a fake run, always on that run's
// results, whether the lists ran, a recording was made or one was replayed.
TEST_F(PoclRecording, CallbacksSeeEachComputedRunOnce) {
    struct Case {
        int level;
        bool fake_first;  // level 2: the compile makes the fake run
    };
    // Level 2 appears only with fake_first, as its fake run is not a matter of choice. The other
    // levels are tried both with and without one.
    const Case cases[] = {{0, false}, {0, true}, {1, false}, {1, true}, {2, true}};
    EXPECT_IN_CHILD({
        [[maybe_unused]] auto shim = opencl_test::start_engine_on_gpu();
        CompNode cn = CompNode::load("opencl0");
        // an ASSERT ends one case only
        auto check_case = [cn](const Case& c) {
            opencl_test::TransposeGraph g(cn, c.level);
            opencl_test::ReadNow read_now;
            // A reference into read_now, which is why read_now must stay alive as long as the
            // checks below use it.
            auto& seen = read_now.seen;
            // a copy callback beside it, in an operator of its own, read after wait
            auto kept = std::make_shared<Seen>();
            auto copy_x = [kept](DeviceTensor& t) {
                std::lock_guard<std::mutex> lk(kept->mtx);
                kept->host.copy_from(t);
            };
            // Two outputs with a callback each: y is read inside its callback, x is copied there
            // and read by the test after the wait.
            auto exec = g.graph->compile({{g.y, read_now.callback()}, {g.x, copy_x}});
            if (c.level == 2) {
                engine::release_unique_graph(g.graph);
            } else if (c.fake_first) {
                // The option covers one execution. That run is waited for here, so the callbacks
                // expected in run 0 belong to a run that computes.
                g.graph->options().fake_next_exec = true;
                exec->execute().wait();
            }
            EXPECT_EQ(0u, seen->size()) << "called in the fake run";
            for (int run = 0; run < 4; ++run) {
                // Clearing before each run makes the size a count for this run alone: 0 would be a
                // missed call, 2 a repeated one.
                seen->clear();
                g.fill(float(100 * run));
                exec->execute().wait();
                ASSERT_EQ(1u, seen->size()) << "run " << run;
                // fill and want_y get the same base, so results left from the previous run differ
                // by 100 and fail.
                EXPECT_EQ(g.want_y(float(100 * run)), (*seen)[0]) << "run " << run;
                std::lock_guard<std::mutex> lk(kept->mtx);
                // The shape is checked first because the loop below reads 12 elements of a tensor
                // that only the callback gives its content.
                ASSERT_EQ(12u, kept->host.shape().total_nr_elems()) << "run " << run;
                for (int i = 0; i < 12; ++i)
                    ASSERT_EQ(float(i + 100 * run), kept->host.ptr<float>()[i]) << "run " << run;
            }
        };
        for (const Case& c : cases) {
            // The trace names the case in a failure's message, as all cases run through the same
            // lines.
            SCOPED_TRACE(std::string("level ") + std::to_string(c.level) +
                         (c.fake_first ? " fake first" : ""));
            check_case(c);
        }
    });
}

// A callback that fails in one run: that run's wait raises the error once and
// returns only once the queue has done the run's work (at levels 1 and 2 a
// recorded kernel before the callback makes its input contiguous); the next
// runs are clean.
TEST_F(PoclRecording, FailingCallbackRaisesOnceAndTheNextRunIsClean) {
    struct Case {
        int level;
        bool fake_first;
        int fail_run;
    };
    // The failing run is placed at the start, in the middle and near the end of the five runs,
    // with and without a fake run before them, so that the error meets the executor in different
    // states.
    const Case cases[] = {{0, false, 1}, {1, false, 0}, {1, false, 1}, {1, false, 3},
                          {1, true, 0},  {1, true, 2},  {2, true, 0},  {2, true, 2}};
    EXPECT_IN_CHILD({
        auto shim = opencl_test::start_engine_on_gpu();
        CompNode cn = CompNode::load("opencl0");
        auto check_case = [cn, &shim](const Case& c) {
            opencl_test::TransposeGraph g(cn, c.level);
            opencl_test::ReadNow read_now;
            auto& seen = read_now.seen;
            // Shared between the test, which sets the flag before a run, and the callback, which
            // the compiled function keeps as a copy.
            auto fail_now = std::make_shared<bool>(false);
            auto failing = [fail_now](DeviceTensor&) {
                // The flag is put down before the throw, so a second call of the callback in the
                // same run would not raise again.
                if (*fail_now) {
                    *fail_now = false;
                    throw std::runtime_error("callback failed");
                }
            };
            // Both callbacks sit on the same output. In a failing run it is left open whether the
            // reader was called, so its result is not checked then.
            auto exec = g.graph->compile({{g.y, failing}, {g.y, read_now.callback()}});
            if (c.level == 2) {
                engine::release_unique_graph(g.graph);
            } else if (c.fake_first) {
                g.graph->options().fake_next_exec = true;
                exec->execute().wait();
            }
            for (int run = 0; run < 5; ++run) {
                SCOPED_TRACE(run);
                seen->clear();
                g.fill(float(100 * run));
                *fail_now = run == c.fail_run;
                // Cleared for each run, so the positions found below belong to this run's calls.
                shim.clear_call_log();
                // The callback's error must not come out of execute(): it is kept for wait().
                EXPECT_EQ("<no error>", error_of([&] { exec->execute(); }));
                std::string err = error_of([&] { exec->wait(); });
                auto log = shim.call_log();
                // Storing index + 1 leaves 0 for "not found". A log of two enqueues and a finish
                // gives 2 and 3 and passes, an enqueue after the last finish fails, and so does a
                // log with neither, as 0 is not greater than 0.
                size_t last_enqueue = 0, last_finish = 0;  // positions + 1
                for (size_t i = 0; i < log.size(); ++i) {
                    // The prefix takes in copies as well as kernel launches, so a transfer left in
                    // the queue counts as unfinished work too.
                    if (log[i].compare(0, 9, "clEnqueue") == 0) last_enqueue = i + 1;
                    if (log[i].compare(0, 8, "clFinish") == 0) last_finish = i + 1;
                }
                EXPECT_GT(last_finish, last_enqueue) << "wait returned with work in the queue";
                if (run == c.fail_run)
                    EXPECT_NE(std::string::npos, err.find("callback failed")) << err;
                else
                    EXPECT_EQ("<no error>", err);
                // A second wait on the same run must be silent: the error was handed out by the
                // first.
                EXPECT_EQ("<no error>", error_of([&] { exec->wait(); }));
                // The failing run has no result to compare. The run after it, if there is one,
                // goes through the full checks and shows that nothing of the error stayed.
                if (run == c.fail_run) continue;
                ASSERT_EQ(1u, seen->size());
                EXPECT_EQ(g.want_y(float(100 * run)), (*seen)[0]);
            }
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string("level ") + std::to_string(c.level) +
                         (c.fake_first ? " fake first" : "") + " failing in run " +
                         std::to_string(c.fail_run));
            check_case(c);
        }
    });
}

// While the guard is enabled a release on the node raises an error and keeps the memory, for
// device and host memory alike. Releases in fake execution pass. Once the guard is gone the same
// two pointers can be freed, and used_size() drops from 64 to 0.
TEST_F(PoclRecording, ReleasesWhileTheGuardIsEnabled) {
    // The inner block sets the guard's lifetime: the recorder declared after it is destroyed
    // first, then the guard, and the frees follow. The last part puts a callback of the test's own
    // in the slot. enable() must refuse then, as it requires the slots it takes over to be empty.
    EXPECT_IN_CHILD({
        [[maybe_unused]] auto shim = opencl_test::start_engine_on_gpu();
        CompNode cn = CompNode::load("opencl0");
        void* dev = cn.alloc_device(64);
        void* host = cn.alloc_host(64);
        {
            engine::RecordingGuard guard(cn);
            guard.enable();
            std::string err;
            auto logs = opencl_test::engine_log_of([&] {
                // The message is taken from what() as it stands, because the comparison below
                // includes its trailing newline. The same text must also appear once in the
                // runtime's log.
                try {
                    cn.free_device(dev);
                } catch (const engine::EngineError& e) {
                    err = e.what();
                }
            });
            EXPECT_EQ(dnn::ssprintf("unexpected mem release %p\n", dev), err);
            EXPECT_EQ(1u, opencl_test::count_of(opencl_test::texts_of(logs, "runtime"),
                                                dnn::ssprintf("unexpected mem release %p", dev)));
            EXPECT_EQ(dnn::ssprintf("unexpected mem release %p", host),
                      error_of([&] { cn.free_host(host); }));
            // refused releases keep the memory
            EXPECT_EQ(64u, opencl_test::memory_of(cn).used_size());
            // in fake execution nothing recorded refers to it
            auto recorder = cn.create_seq_recorder();
            recorder->enter_fake_exec(cn);
            void* scratch = cn.alloc_device(8);
            cn.free_device(scratch);
            recorder->exit_fake_exec(cn);
        }
        // the guard put the empty slot back
        EXPECT_FALSE(opencl_test::property_of(cn).mem_release_callback());
        cn.free_device(dev);
        cn.free_host(host);
        EXPECT_EQ(0u, opencl_test::memory_of(cn).used_size());

        opencl_test::property_of(cn).exchange_mem_release_callback([](bool, void*) {});
        engine::RecordingGuard guard(cn);
        EXPECT_TRUE(is_check(error_of([&] { guard.enable(); }),
                             "!m_orig_dnn_cb && !m_orig_mem_cb"));
    });
}

}  // namespace
