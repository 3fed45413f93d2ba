// The loop state saver driven directly (no path of this system reaches it):
// bucket downloads and uploads for value counts around multiples of the
// swap interval, newest-first replay, the copy workers and the error texts.
#include <gtest/gtest.h>

#include <thread>

#include "engine/log.h"
#include "graph/var_handle.h"
#include "opr/io.h"
#include "opr/loop_saver.h"
#include "platform/log_capture.h"
#include "support/loop_elemwise.h"
#include "support/run_graph.h"

namespace engine {
namespace test {
namespace {

using namespace opr;
using Mode = LoopOutputMode;

// Takes the state record out of a small Loop and plays both sides of the protocol by hand, in
// place of a forward and a backward run. A cycle enables the record, calls setup_for_record(),
// feeds values with on_fwd_value(), closes with finish_forward(), takes the values back with
// pop_value() and ends with on_grad_finish(), which clears the record for the next cycle. The Loop
// is there to own the saver and is not executed. The error tests break this order on purpose, and
// the worker test at the end uses no fixture.
class LoopSaverTest : public ::testing::Test {
protected:
    // A loop whose state s (of shape) the saver records.
    Loop& make_loop(const dnn::TensorShape& shape) {
        // Each call replaces the graph of the previous one, so a Loop, saver or record obtained
        // earlier must not be used after it.
        graph = ComputingGraph::make();
        host = std::make_shared<HostTensor>(host_f32(shape, {}));
        VarNode* x = HostToDeviceCopy::make(*graph, host);
        auto outs = Loop::make([&](Loop::Desc& d) {
            state = d.add_input(x, true);
            // Assigning the state to itself is enough to make it a state that changes between
            // runs; its value plays no part in these tests.
            d.assign(state, state);
            // The mode matters: with an ALL output of the state the saver would keep no record,
            // and record() would find no entry.
            d.add_output(state, Mode::LAST);
            VarNode* c = d.get_counter_var();
            int32_t one = 1;
            d.set_loop_condition(
                    (VarHandle(c) < VarHandle::make_scalar(DTypeScalar(dnn::dtype::Int32(), &one),
                                                           *c->owner_graph(), c->comp_node()))
                            .node());
        });
        return outs[0]->owner_opr()->cast_final_safe<Loop>();
    }

    SavedVarRecord& record(Loop& loop) {
        auto* e = loop.state_saver()->entry(state);
        EXPECT_TRUE(e);
        return *e->record;
    }

    static DeviceTensor value_of(float v, const dnn::TensorShape& shape) {
        DeviceTensor t(CompNode::default_cpu(), shape, dnn::dtype::Float32());
        // Encodes the value and the element position in one number: value 4 of shape {2, 3} holds
        // 4.0, 4.1 and so on up to 4.5. A mixed-up row or element therefore shows in the
        // comparison.
        for (size_t i = 0; i < shape.total_nr_elems(); ++i)
            t.ptr<float>()[i] = v + float(i) / 10;
        return t;
    }

    ComparisonElemwiseScope comparisons;
    std::shared_ptr<ComputingGraph> graph;
    std::shared_ptr<HostTensor> host;
    VarNode* state = nullptr;
};

TEST_F(LoopSaverTest, BucketsAroundMultiplesOfTheSwapInterval) {
    struct Case {
        int32_t swap_interval;
        int32_t values;
        size_t slots;       // host blocks written
        size_t pop_remain;  // host blocks brought back
    };
    // The newest bucket, full or partial, is not among the slots, so slots = (values - 1) /
    // swap_interval in integer division: 9 values at interval 3 give 8 / 3 = 2, and 6 values give
    // 5 / 3 = 1. The last number is one less than slots, but not below 0.
    for (const Case& c : {Case{3, 2, 0, 0}, Case{3, 3, 0, 0}, Case{3, 5, 1, 0}, Case{3, 6, 1, 0},
                          Case{3, 9, 2, 1}, Case{2, 9, 4, 3}, Case{1, 4, 3, 2}}) {
        SCOPED_TRACE(testing::Message() << c.swap_interval << " x " << c.values);
        dnn::TensorShape shape{2, 3};
        Loop& loop = make_loop(shape);
        SavedVarRecord& rec = record(loop);
        // The second cycle shows that on_grad_finish() leaves the record ready to be used again.
        for (int cycle = 0; cycle < 2; ++cycle) {
            rec.set_enabled(true);
            // This has to be repeated in each cycle because on_grad_finish() sets the interval
            // back to 0.
            rec.setup_for_record(c.swap_interval);
            for (int32_t i = 0; i < c.values; ++i)
                rec.on_fwd_value(value_of(float(i), shape));
            rec.finish_forward();
            EXPECT_EQ(c.slots, rec.nr_saved_buckets());
            EXPECT_EQ(c.pop_remain, rec.saved_buckets_pop_remain());
            // Values come back newest first, the order in which a backward run needs them.
            for (int32_t i = c.values - 1; i >= 0; --i) {
                DeviceTensor row = rec.pop_value();
                // Waits for work queued on the CPU node before the row is read directly through
                // its pointer.
                CompNode::default_cpu().sync();
                ASSERT_TRUE(row.shape().eq_shape(shape));
                for (size_t k = 0; k < 6; ++k)
                    ASSERT_FLOAT_EQ(float(i) + float(k) / 10, row.ptr<float>()[k])
                            << "value " << i << " cycle " << cycle;
            }
            rec.on_grad_finish();
            EXPECT_EQ(0u, rec.nr_saved_buckets());
            EXPECT_EQ(0, rec.swap_interval());
            // Zero dimensions mean that no shape is stored; the saver's setup_for_record() insists
            // on this state.
            EXPECT_EQ(0u, rec.var_shape().ndim);
        }
    }
}

TEST_F(LoopSaverTest, ErrorTexts) {
    dnn::TensorShape shape{2};
    Loop& loop = make_loop(shape);
    SavedVarRecord& rec = record(loop);
    rec.set_enabled(true);
    // Without setup_for_record() the interval is still 0. The failed call has nevertheless stored
    // the shape {2}, which is why the next value, of shape {3}, fails on its shape and not on the
    // interval.
    EXPECT_TRUE(is_assertion(error_of([&] { rec.on_fwd_value(value_of(1, shape)); }),
                             "m_swap_interval > 0", "setup_for_record() not called"));
    EXPECT_TRUE(is_assertion(error_of([&] { rec.on_fwd_value(value_of(1, {3})); }),
                             "m_var_shape.eq_shape(shape)"));
    rec.setup_for_record(2);
    rec.on_fwd_value(value_of(1, shape));
    rec.finish_forward();
    // One value was recorded and none popped, so finishing is refused. The record stays usable:
    // after the pop below the same call succeeds.
    EXPECT_TRUE(is_assertion(error_of([&] { rec.on_grad_finish(); }),
                             "!m_saved_buckets_pop_remain && !m_elem_unpop",
                             "grad opr not executed"));
    rec.pop_value();
    rec.on_grad_finish();

    // a var of six dimensions has no room for the row axis
    dnn::TensorShape six{1, 1, 1, 1, 1, 2};
    Loop& big = make_loop(six);
    SavedVarRecord& brec = record(big);
    brec.set_enabled(true);
    brec.setup_for_record(2);
    EXPECT_TRUE(is_assertion(error_of([&] { brec.on_fwd_value(value_of(0, six)); }),
                             "shape.ndim + 1 < TensorShape::MAX_NDIM", "tensor shape ndim too large"));
    // Clears the record after the refused value, since the setup further down requires an empty
    // shape.
    brec.on_grad_finish();

    // a second gradient in one compile
    MutableStateSaver& saver = *big.state_saver();
    // enable_for_grad() demands that the saver is not enabled yet, so it is switched off first to
    // let one call pass and the second one fail.
    saver.disable();
    auto exec = big.desc().compile();
    saver.enable_for_grad(*exec);
    EXPECT_TRUE(is_assertion(error_of([&] { saver.enable_for_grad(*exec); }), "!m_enabled",
                             "multiple loop grads currently not supported"));
    // a forward run that no gradient followed
    saver.setup_for_record(2);
    // Storing a shape directly has the effect of a forward value that no backward run consumed,
    // which the next setup then reports.
    brec.update_shape(six);
    EXPECT_TRUE(is_assertion(error_of([&] { saver.setup_for_record(2); }), "!m_var_shape.ndim",
                             "on_grad_finish() not called"));
}

TEST_F(LoopSaverTest, CopyNotFinishedWarningOnce) {
    Loop& loop = make_loop({2});
    MutableStateSaver& saver = *loop.state_saver();
    saver.set_swap_interval(4);
    // Warnings have to pass the log level to be captured; the old level is put back after the
    // capture.
    int old_level = set_log_level(static_cast<int>(LogLevel::WARN));
    platform::log_capture_start();
    saver.warn_copy_not_finished("fwd at 3");
    // The text differs from the first call, so its absence shows that the limit is not counted per
    // message.
    saver.warn_copy_not_finished("grad at 1 remaining");
    auto lines = platform::log_capture_stop();
    set_log_level(old_level);
    size_t n = 0;
    // Other log lines may be captured too, so only those with the warning's fixed part are
    // counted.
    for (auto& l : lines)
        if (l.text.find("copy not finished when new value becomes available") != std::string::npos) {
            ++n;
            EXPECT_NE(std::string::npos,
                      l.text.find(": fwd at 3: copy not finished when new value becomes "
                                  "available; consider increase swap_interval (cur setting: 4); "
                                  "this warning would be presented only once"))
                    << l.text;
        }
    EXPECT_EQ(1u, n);
}

TEST(LoopRecCopyWorkerTest, ThreadRunsWhileUsedAndTasksRunInOrder) {
    init_engine();
    CompNode cn = CompNode::load("cpu3");
    auto w = LoopRecCopyWorker::get(cn);
    EXPECT_EQ(w.get(), LoopRecCopyWorker::get(cn).get());
    EXPECT_EQ("looprec:" + cn.to_string(), w->name());
    EXPECT_FALSE(w->running());
    w->add_user();
    // The worker counts its users: the thread starts with a user, survives the first remove_user()
    // below and stops with the second.
    w->add_user();
    EXPECT_TRUE(w->running());
    // tasks queued from several threads each run once, in queue order per
    // thread
    std::vector<int> seen;
    std::vector<std::thread> ths;
    // The outer vector has its full size before the threads start and each thread appends only to
    // its own element, so no lock is needed for the futures.
    std::vector<std::vector<std::future<void>>> futs(4);
    std::mutex mtx;
    for (int t = 0; t < 4; ++t)
        ths.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                futs[t].push_back(w->add_task([&, t, i] {
                    std::lock_guard<std::mutex> lk(mtx);
                    // The number carries both the thread and the position: 2049 is task 49 of
                    // thread 2.
                    seen.push_back(t * 1000 + i);
                }));
        });
    // The joins must come first, as the futures may be read only once no thread appends to them
    // any more.
    for (auto& th : ths)
        th.join();
    // get() waits for the task and also passes on an exception thrown inside it.
    for (auto& f : futs)
        for (auto& x : f)
            x.get();
    ASSERT_EQ(200u, seen.size());
    // Starting at -1 lets task 0 of each thread pass the strictly greater check, which rules out
    // duplicates as well as a wrong order.
    std::vector<int> last(4, -1);
    for (int v : seen) {
        EXPECT_GT(v % 1000, last[v / 1000]);
        last[v / 1000] = v % 1000;
    }
    w->remove_user();
    EXPECT_TRUE(w->running());
    w->remove_user();
    EXPECT_FALSE(w->running());
    // The user count must not fall below zero, so one removal too many is refused.
    EXPECT_TRUE(is_assertion(error_of([&] { w->remove_user(); }), "nr"));
}

}  // namespace
}  // namespace test
}  // namespace engine
