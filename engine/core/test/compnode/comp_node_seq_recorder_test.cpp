// Recording the work dispatched to a CPU node and replaying it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/engine_checks.h"
#include "engine/comp_node.h"
#include "engine/comp_node_env.h"
#include "engine/comp_node_seq_recorder.h"

namespace engine {
namespace {

CompNodeCpuDispatcher& disp(CompNode cn) {
    return *cn.env().dispatcher();
}

const char kStopped[] = "dispatch should not be called after recording is stopped";

TEST(CompNodeSeqRecorder, RecordedWorkRunsOnlyOnReplayInOrder) {
    CompNode cn = CompNode::load("cpu0");
    std::vector<int> trace;  // touched by the calling thread only
    size_t dispatched = disp(cn).nr_dispatched();
    auto rec = cn.create_seq_recorder();
    ASSERT_TRUE(rec);
    disp(cn).dispatch([&trace] { trace.push_back(1); });
    disp(cn).dispatch([&trace](size_t i, size_t tid) { trace.push_back(int(10 + i + tid)); }, 3);
    disp(cn).dispatch([&trace] { trace.push_back(2); });
    EXPECT_EQ(1u, disp(cn).nr_threads());
    cn.sync();  // marks the recording synchronized, waits for nothing
    EXPECT_ASSERTION(disp(cn).dispatch([] {}), "!m_synchronized",
                     "no more tasks should be dispatched after synchronization");
    rec->stop(cn);
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(dispatched, disp(cn).nr_dispatched());

    std::vector<int> want{1, 10, 11, 12, 2};
    rec->replay();
    EXPECT_EQ(want, trace);
    rec->replay();
    want.insert(want.end(), {1, 10, 11, 12, 2});
    EXPECT_EQ(want, trace);

    // after stop the node works normally again
    std::atomic<bool> live{false};
    disp(cn).dispatch([&live] { live = true; });
    cn.sync();
    EXPECT_TRUE(live.load());
}

TEST(CompNodeSeqRecorder, FakeExecutionDropsTasksAndAllowsMemory) {
    CompNode cn = CompNode::load("cpu0");
    int runs = 0;
    auto rec = cn.create_seq_recorder();
    EXPECT_ASSERTION(cn.alloc_device(16), "m_fake_exec",
                     "alloc is disallowed during comp node seq recording");
    rec->enter_fake_exec(cn);
    EXPECT_ASSERTION(rec->enter_fake_exec(cn), "!m_stopped && !m_fake_exec");
    disp(cn).dispatch([&runs] { ++runs; });
    void* mem = cn.alloc_device(16);
    cn.free_device(mem);  // freed at once in fake execution
    cn.sync();
    EXPECT_ASSERTION(rec->stop(cn), "!m_fake_exec");
    rec->exit_fake_exec(cn);
    EXPECT_ASSERTION(rec->exit_fake_exec(cn), "!m_stopped && m_fake_exec");
    // exit cleared the synchronized mark: recording goes on
    disp(cn).dispatch([&runs] { runs += 10; });
    rec->stop(cn);
    rec->replay();
    EXPECT_EQ(10, runs);
}

TEST(CompNodeSeqRecorder, MemoryOfOtherNodesIsRefused) {
    CompNode cn = CompNode::load("cpu0"), other = CompNode::load("cpu1");
    void* mem = other.alloc_device(16);
    auto rec = cn.create_seq_recorder();
    EXPECT_ASSERTION(other.alloc_device(16), "m_record_compnode == comp_node",
                     "CompNode cpu0:0 can't hook in CompNode cpu1:0 when recording\n");
    EXPECT_ASSERTION(other.free_device(mem), "m_record_compnode == comp_node",
                     "CompNode cpu0:0 can't hook in CompNode cpu1:0 when recording\n");
    void* own = nullptr;
    rec->enter_fake_exec(cn);
    own = cn.alloc_device(16);
    rec->exit_fake_exec(cn);
    EXPECT_ASSERTION(cn.free_device(own), "m_fake_exec",
                     "free is disallowed during comp node seq recording");
    rec->stop(cn);
    cn.free_device(own);
    other.free_device(mem);
    CompNode::sync_all();
}

TEST(CompNodeSeqRecorder, ExitFakeExecWithRecordedTasksFails) {
    CompNode cn = CompNode::load("cpu0");
    auto rec = cn.create_seq_recorder();
    disp(cn).dispatch([] {});
    rec->enter_fake_exec(cn);
    EXPECT_ASSERTION(rec->exit_fake_exec(cn), "m_tasks.empty()");
    // destroying an unstopped recorder releases the thread's slot
    rec.reset();
    EXPECT_TRUE(cn.create_seq_recorder());
}

TEST(CompNodeSeqRecorder, DispatchDuringFirstReplayFails) {
    CompNode cn = CompNode::load("cpu0");
    auto rec = cn.create_seq_recorder();
    disp(cn).dispatch([cn] { disp(cn).dispatch([] {}); });
    EXPECT_ASSERTION(rec->replay(), "m_stopped", "not stopped yet");
    rec->stop(cn);
    EXPECT_ASSERTION(rec->replay(), "!m_stopped", kStopped);
    // the failed first replay left the thread free for other recorders
    auto other = CompNode::load("cpu1").create_seq_recorder();
    other->stop(CompNode::load("cpu1"));
}

// A user task is recorded like any task; in every replay, the first one
// included, what it hands the node (a copy out, a sync, memory) runs at
// once, in order between the recorded work around it.
TEST(CompNodeSeqRecorder, UserTaskWorkRunsAtOnceInEveryReplay) {
    for (const char* id : {"cpu0", "cpu:default", "multithread:default:2", "multithread2:0"}) {
        SCOPED_TRACE(id);
        CompNode cn = CompNode::load(id);
        std::mutex mtx;
        std::vector<int> trace;  // guarded by mtx
        auto push = [&](int v) {
            std::lock_guard<std::mutex> lk(mtx);
            trace.push_back(v);
        };
        std::atomic<int> parts{0};  // the parts of a split task, as they run
        auto rec = cn.create_seq_recorder();
        disp(cn).dispatch([&] { push(1); });
        disp(cn).dispatch_user_task([&, cn] {
            push(2);
            disp(cn).dispatch([&] { push(3); });
            disp(cn).dispatch([&](size_t, size_t) { parts.fetch_add(1); }, 2);
            cn.sync();
            push(10 + parts.exchange(0));
            cn.free_device(cn.alloc_device(16));
            push(4);
        });
        disp(cn).dispatch([&] { push(5); });
        rec->stop(cn);
        {
            std::lock_guard<std::mutex> lk(mtx);
            EXPECT_TRUE(trace.empty());
        }
        std::vector<int> want;
        for (int round = 1; round <= 3; ++round) {
            EXPECT_EQ("<no error>", test::error_of([&] { rec->replay(); })) << round;
            want.insert(want.end(), {1, 2, 3, 12, 4, 5});
            std::lock_guard<std::mutex> lk(mtx);
            EXPECT_EQ(want, trace) << round;
        }
        cn.sync();
    }
}

// On every kind of node: a recorded task that dispatches in the first replay
// fails as before, also beside a user task, whose own dispatches run at
// once; the rest of the replay still runs. In a later replay made while the
// thread records on another node, a recorded task's dispatch is refused by
// that recorder and a user task's runs at once, outside it.
TEST(CompNodeSeqRecorder, FirstReplayRuleHoldsBesideUserTasks) {
    for (const char* id : {"cpu0", "cpu:default", "multithread:default:2", "multithread2:0"}) {
        SCOPED_TRACE(id);
        CompNode cn = CompNode::load(id);
        int after = 0;
        auto rec = cn.create_seq_recorder();
        disp(cn).dispatch([cn] { disp(cn).dispatch([] {}); });
        disp(cn).dispatch_user_task([cn, &after] { disp(cn).dispatch([&after] { ++after; }); });
        disp(cn).dispatch([&after] { after += 10; });
        rec->stop(cn);
        EXPECT_ASSERTION(rec->replay(), "!m_stopped", kStopped);
        EXPECT_EQ(11, after);
        // later replays: the thread records on another node meanwhile
        CompNode other = CompNode::load("cpu1");
        auto second = other.create_seq_recorder();
        EXPECT_ASSERTION(rec->replay(), "m_record_compnode == comp_node",
                         "CompNode cpu1:0 can't hook in CompNode " + cn.to_string() +
                                 " when recording\n");
        EXPECT_EQ(22, after);
        second->stop(other);
        second->replay();
        EXPECT_EQ(22, after) << "the other recording took work of this node";
        cn.sync();
    }
}

// A recording may be replayed first on a thread other than the one that
// recorded it (a callback on the node's worker runs another function): the
// guard is the replaying thread's. There a recorded task's dispatch fails
// and a recorder of that thread refuses the replay; the recording thread's
// own recorder is neither refused nor replaced meanwhile.
TEST(CompNodeSeqRecorder, FirstReplayOnAnotherThreadGuardsThatThread) {
    CompNode cn = CompNode::load("cpu0"), other = CompNode::load("cpu1");
    auto record = [cn](int& after) {
        auto rec = cn.create_seq_recorder();
        disp(cn).dispatch([cn] { disp(cn).dispatch([] {}); });
        disp(cn).dispatch([&after] { ++after; });
        rec->stop(cn);
        return rec;
    };
    for (bool replayer_records : {false, true}) {
        SCOPED_TRACE(replayer_records ? "the replaying thread records" : "");
        int after = 0;
        auto rec = record(after);
        // this thread records on another node meanwhile
        auto mine = other.create_seq_recorder();
        std::thread([&] {
            if (!replayer_records) {
                EXPECT_ASSERTION(rec->replay(), "!m_stopped", kStopped);
                EXPECT_EQ(1, after);
                return;
            }
            auto theirs = other.create_seq_recorder();
            EXPECT_ASSERTION(rec->replay(), "!*m_self_pointer",
                             "no other seq recorder should be created before first replay");
            EXPECT_EQ(0, after);
            theirs->stop(other);
        }).join();
        int mine_ran = 0;
        disp(other).dispatch([&mine_ran] { ++mine_ran; });
        EXPECT_EQ(0, mine_ran) << "this thread's recorder was replaced";
        mine->stop(other);
        mine->replay();
        EXPECT_EQ(1, mine_ran);
        cn.sync();
    }
}

TEST(CompNodeSeqRecorder, OneRecorderPerThreadAndNode) {
    CompNode cn = CompNode::load("cpu0"), other = CompNode::load("cpu1");
    auto rec = cn.create_seq_recorder();
    EXPECT_ASSERTION(other.create_seq_recorder(), "!*m_self_pointer");
    EXPECT_ASSERTION(disp(other).dispatch([] {}), "m_record_compnode == comp_node",
                     "CompNode cpu0:0 can't hook in CompNode cpu1:0 when recording\n");
    EXPECT_ASSERTION(other.sync(), "m_record_compnode == comp_node",
                     "CompNode cpu0:0 can't hook in CompNode cpu1:0 when recording\n");
    EXPECT_ASSERTION(rec->stop(other), "m_record_compnode == comp_node",
                     "CompNode cpu0:0 can't hook in CompNode cpu1:0 when recording\n");

    // another thread is not recorded
    std::atomic<bool> ran{false};
    std::thread t([&] {
        disp(cn).dispatch([&ran] { ran = true; });
        cn.sync();
    });
    t.join();
    EXPECT_TRUE(ran.load());

    rec->stop(cn);
    auto second = other.create_seq_recorder();
    EXPECT_ASSERTION(rec->replay(), "!*m_self_pointer",
                     "no other seq recorder should be created before first replay");
    second->stop(other);
    rec->replay();
}

// A first replay refused because another recorder exists must not leave
// the events of its recording counted but never marked.
TEST(CompNodeSeqRecorder, RefusedFirstReplayDoesNotBlockWaits) {
    CompNode cn = CompNode::load("cpu0"), other = CompNode::load("cpu1");
    auto ev = cn.create_event();
    auto rec = cn.create_seq_recorder();
    int value = 0;
    disp(cn).dispatch([&value] { ++value; });
    ev->record();
    rec->stop(cn);
    auto second = other.create_seq_recorder();
    EXPECT_ASSERTION(rec->replay(), "!*m_self_pointer",
                     "no other seq recorder should be created before first replay");
    ev->host_wait();
    EXPECT_TRUE(ev->finished());
    EXPECT_EQ(0, value);
    second->stop(other);
    rec->replay();
    ev->host_wait();
    EXPECT_EQ(1, value);
}

TEST(CompNodeSeqRecorder, EventsRecordedDuringRecordingFireOnReplay) {
    CompNode cn = CompNode::load("cpu0");
    auto rec = cn.create_seq_recorder();
    auto ev = cn.create_event();
    int value = 0;
    disp(cn).dispatch([&value] { value = 5; });
    ev->record();
    EXPECT_ENGINE_ERROR(ev->device_wait(CompNode::load("cpu1")),
                        "device_wait() should not be called on events created during comp node "
                        "seq recording");
    rec->stop(cn);
    rec->replay();
    EXPECT_TRUE(ev->finished());
    EXPECT_EQ(5, value);
    EXPECT_ASSERTION(ev->record(), "!m_stopped", kStopped);
}

// The recorder of an event made during recording can be gone before the
// event is recorded again; that is a stopped recording, not a dangling one.
TEST(CompNodeSeqRecorder, EventOutlivingItsRecorderRefusesRecords) {
    CompNode cn = CompNode::load("cpu0");
    auto rec = cn.create_seq_recorder();
    auto ev = cn.create_event();
    ev->record();
    rec->stop(cn);
    rec->replay();
    EXPECT_TRUE(ev->finished());
    rec.reset();
    // a new recorder of the same thread must not receive it either
    auto other = cn.create_seq_recorder();
    EXPECT_ASSERTION(ev->record(), "!m_stopped", kStopped);
    other->stop(cn);
}

// An event made before recording and recorded during it counts one record
// per replay, so it is finished after every replay and dies without waiting.
TEST(CompNodeSeqRecorder, EventMadeBeforeRecordingFinishesAfterEveryReplay) {
    for (const char* id : {"cpu0", "multithread2:0", "cpu:default"}) {
        SCOPED_TRACE(id);
        CompNode cn = CompNode::load(id);
        auto ev = cn.create_event();
        auto rec = cn.create_seq_recorder();
        int value = 0;
        disp(cn).dispatch([&value] { ++value; });
        ev->record();
        rec->stop(cn);
        EXPECT_FALSE(ev->finished());  // recorded, its marker not run yet
        for (int round = 1; round <= 3; ++round) {
            rec->replay();
            EXPECT_TRUE(ev->finished()) << round;
            EXPECT_EQ(round, value);
        }
        ev.reset();
    }
}

// A recording that is given up before its first replay never runs the
// markers it holds: the events recorded into it must not wait for them,
// whichever of the two goes first; a recording that outlives the event
// leaves it alone when replayed.
TEST(CompNodeSeqRecorder, EventRecordedIntoAnAbandonedRecording) {
    struct Case {
        const char* name;
        bool stop;
        bool event_first;
    };
    const Case cases[] = {{"stopped", true, false},
                          {"still recording", false, false},
                          {"event first, then replayed", true, true},
                          {"event first, still recording", false, true}};
    for (const Case& c : cases) {
        for (const char* id : {"cpu0", "multithread2:0"}) {
            SCOPED_TRACE(::testing::Message() << c.name << " " << id);
            CompNode cn = CompNode::load(id);
            auto ev = cn.create_event();
            auto rec = cn.create_seq_recorder();
            ev->record();
            if (c.stop)
                rec->stop(cn);
            if (c.event_first) {
                ev.reset();
                if (c.stop) {
                    rec->replay();
                    rec->replay();
                }
                rec.reset();
                continue;
            }
            rec.reset();
            EXPECT_TRUE(ev->finished());
            // the event is usable afterwards
            ev->record();
            ev->host_wait();
            EXPECT_TRUE(ev->finished());
            ev.reset();
        }
    }
}

// Dropped in fake execution: the record never happened.
TEST(CompNodeSeqRecorder, EventRecordedInFakeExecutionIsDropped) {
    CompNode cn = CompNode::load("cpu0");
    auto ev = cn.create_event();
    auto rec = cn.create_seq_recorder();
    rec->enter_fake_exec(cn);
    ev->record();
    rec->exit_fake_exec(cn);
    rec->stop(cn);
    rec->replay();
    EXPECT_TRUE(ev->finished());
    ev.reset();
}

TEST(CompNodeSeqRecorder, ReplayOnThePoolSplitsParts) {
    CompNode cn = CompNode::load("multithread3:0");
    auto rec = cn.create_seq_recorder();
    EXPECT_EQ(3u, disp(cn).nr_threads());
    constexpr size_t kParts = 30;
    std::vector<std::atomic<int>> hits(kParts);
    std::atomic<size_t> max_tid{0};
    disp(cn).dispatch(
            [&](size_t i, size_t tid) {
                hits[i].fetch_add(1);
                size_t cur = max_tid.load();
                while (tid > cur && !max_tid.compare_exchange_weak(cur, tid)) {
                }
            },
            kParts);
    rec->stop(cn);
    for (int round = 1; round <= 2; ++round) {
        rec->replay();
        for (size_t i = 0; i < kParts; ++i)
            EXPECT_EQ(round, hits[i].load()) << i;
    }
    EXPECT_LT(max_tid.load(), 3u);
}

// A plain task, a part of a split task and a user task that fail: every
// replay, with a pool or without, still runs what follows them and raises
// the first failure once; an affinity callback given while recording runs
// at most once per thread.
TEST(CompNodeSeqRecorder, FailingEntriesDoNotEndTheReplay) {
    for (const char* id : {"cpu0", "cpu:default", "multithread:default:3", "multithread3:0"}) {
        SCOPED_TRACE(id);
        CompNode cn = CompNode::load(id);
        std::atomic<int> after{0}, parts{0}, affinity{0};
        auto rec = cn.create_seq_recorder();
        disp(cn).set_affinity([&](size_t) { affinity.fetch_add(1); });
        disp(cn).dispatch([] { engine_throw("plain failed"); });
        disp(cn).dispatch(
                [&](size_t i, size_t) {
                    parts.fetch_add(1);
                    if (i == 2)
                        engine_throw("part failed");
                },
                6);
        disp(cn).dispatch_user_task([] { engine_throw("user failed"); });
        disp(cn).dispatch([&] { after.fetch_add(1); });
        rec->stop(cn);
        for (int round = 1; round <= 3; ++round) {
            EXPECT_EQ("plain failed\n", test::error_of([&] { rec->replay(); })) << round;
            EXPECT_EQ(round, after.load());
            EXPECT_GE(parts.exchange(0), 3);
        }
        int nt = static_cast<int>(disp(cn).nr_threads());
        cn.sync();
        EXPECT_LE(affinity.load(), nt);
        EXPECT_GE(affinity.load(), 1);
    }
}

TEST(CompNodeSeqRecorder, DefaultNodeDoesNotSeeRecorders) {
    CompNode cn = CompNode::load("cpu0");
    auto rec = cn.create_seq_recorder();
    bool ran = false;
    disp(CompNode::default_cpu()).dispatch([&ran] { ran = true; });
    EXPECT_TRUE(ran);
    rec->stop(cn);
}

}  // namespace
}  // namespace engine
