// Several threads on one OpenCL node (and one on a second stream of the
// device) at once: host-device copies through mapped and plain memory, the
// relayout, events and finishes, and graphs with output callbacks, each
// thread checking its own values.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dnn/handle.h"
#include "engine/tensor.h"
#include "fallback/relayout.h"
#include "support/opencl_node.h"
#include "support/transpose_graph.h"

namespace {

using engine::CompNode;
using engine::DeviceTensor;
using engine::HostTensor;
using opencl_test::error_of;

// Adds nothing to PoclTest but a suite name for the threaded tests.
class PoclCompNodeThreads : public opencl_test::PoclTest {};

// Workers 0 to 3 share one node and its queue, while worker 4 has the second stream to itself.
// Tensors and events are private to a worker, so what is shared is the node, its operator and the
// device.
TEST_F(PoclCompNodeThreads, CopiesRelayoutsAndEventsFromSeveralThreads) {
    // The relayout operator of both nodes is fetched before a thread starts, so no worker makes
    // the first request for it.
    EXPECT_IN_CHILD({
        [[maybe_unused]] auto shim = opencl_test::start_engine_on_gpu();
        CompNode shared = CompNode::load("opencl0");
        CompNode second = CompNode::load("opencl0:1");
        shared.env().dnn_handle()->relayout_opr();
        second.env().dnn_handle()->relayout_opr();
        std::vector<int> failures(5, 0);
        auto worker = [&](int id) {
            CompNode cn = id == 4 ? second : shared;
            // The four workers on the shared node ask the same handle for this operator and run it
            // at the same time.
            auto* op = static_cast<dnn::RelayoutForward*>(cn.env().dnn_handle()->relayout_opr());
            HostTensor in(cn, dnn::TensorShape{6, 5}), out(cn, dnn::TensorShape{5, 6});
            DeviceTensor src(cn, dnn::TensorShape{6, 5}), dst(cn, dnn::TensorShape{5, 6});
            std::vector<float> plain(30);
            dnn::TensorLayout t(dnn::TensorShape{5, 6}, dnn::dtype::Float32());
            // Reads the 6x5 source as its transpose: element (r, c) lies at r + 5 * c. Copied into
            // the dense 5x6 target, (2, 3) lands at index 15 and holds base + 17.
            t.stride[0] = 1;
            t.stride[1] = 5;
            auto event = cn.create_event();
            for (int it = 0; it < 40; ++it) {
                // Worker 2 uses values from 2000 to 2068 over the whole run, so the ranges of two
                // workers never meet and a mixed-up buffer is noticed.
                const float base = float(id * 1000 + it);
                for (int i = 0; i < 30; ++i) in.ptr<float>()[i] = base + float(i);
                // Odd rounds upload from the mapped tensor and even rounds from plain memory, so
                // both paths run against each other.
                if (it % 2) {
                    src.copy_from(in);
                } else {
                    for (int i = 0; i < 30; ++i) plain[i] = base + float(i);
                    cn.copy_to_device(src.raw_ptr(), plain.data(), sizeof(float) * 30);
                }
                op->exec({src.raw_ptr(), t}, {dst.raw_ptr(), dst.layout()}, nullptr);
                out.copy_from(dst);
                // Recorded after the read into out, so waiting for the event covers that read too.
                event->record();
                // Every third round finishes through the node, the others through the event.
                // Either one must come before out is read.
                if (it % 3)
                    event->host_wait();
                else
                    cn.sync();
                // Mismatches are counted in the worker's own slot and compared on the main thread
                // after the joins.
                for (int r = 0; r < 5; ++r)
                    for (int c = 0; c < 6; ++c)
                        failures[id] += out.ptr<float>()[r * 6 + c] != base + float(c * 5 + r);
            }
        };
        std::vector<std::thread> threads;
        for (int id = 0; id < 5; ++id) threads.emplace_back(worker, id);
        for (auto& th : threads) th.join();
        EXPECT_EQ(std::vector<int>(5, 0), failures);
        CompNode::sync_all();
    });
}

// Graphs of several threads on one node, at record levels 0 and 2, each
// callback once per run on its own run's values. They are compiled one at a
// time and all before any run: a recording refuses every allocation on its
// node, whichever thread makes it.
TEST_F(PoclCompNodeThreads, GraphCallbacksOfSeveralThreads) {
    // The threads keep their error texts in separate slots, where an empty text means success.
    EXPECT_IN_CHILD({
        [[maybe_unused]] auto shim = opencl_test::start_engine_on_gpu();
        CompNode cn = CompNode::load("opencl0");
        std::mutex compile_mtx;
        std::atomic<int> compiled{0};
        std::vector<std::string> errors(4);
        auto worker = [&](int t) {
            // Threads 1 and 3 record, threads 0 and 2 do not.
            int level = t % 2 ? 2 : 0;
            opencl_test::TransposeGraph g(cn, level);
            opencl_test::ReadNow read_now;
            auto& seen = read_now.seen;
            std::unique_ptr<engine::AsyncExecutable> exec;
            {
                std::lock_guard<std::mutex> lk(compile_mtx);
                exec = g.graph->compile({{g.y, read_now.callback()}});
                if (level == 2) engine::release_unique_graph(g.graph);
                // Counted inside the lock, once the compile is done, so a total of 4 means that no
                // compile is still going on.
                ++compiled;
            }
            while (compiled.load() < 4) std::this_thread::yield();
            for (int run = 0; run < 30 && errors[t].empty(); ++run) {
                // Emptied before each run, so a size of 1 afterwards means one call for this run.
                seen->clear();
                // Differs for every thread and run: thread 3 in run 2 gets 221.
                float base = float(100 * run + 7 * t);
                g.fill(base);
                errors[t] = error_of([&] { exec->execute().wait(); });
                if (errors[t] != "<no error>") break;
                // The loop condition takes an empty text as success, so the "<no error>" text has
                // to go.
                errors[t].clear();
                if (seen->size() != 1) {
                    errors[t] = "calls " + std::to_string(seen->size());
                    break;
                }
                if ((*seen)[0] != g.want_y(base)) errors[t] = "run " + std::to_string(run);
            }
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) threads.emplace_back(worker, t);
        for (auto& th : threads) th.join();
        for (int t = 0; t < 4; ++t) EXPECT_EQ("", errors[t]) << t;
    });
}

}  // namespace
