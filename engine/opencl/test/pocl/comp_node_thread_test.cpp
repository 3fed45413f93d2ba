// Several threads on one OpenCL node (and one on a second stream of the
// device) at once: host-device copies through mapped and plain memory, the
// relayout, events and finishes, each thread checking its own values.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "dnn/handle.h"
#include "engine/tensor.h"
#include "fallback/relayout.h"
#include "support/opencl_node.h"

namespace {

using engine::CompNode;
using engine::DeviceTensor;
using engine::HostTensor;

class PoclCompNodeThreads : public opencl_test::PoclTest {};

TEST_F(PoclCompNodeThreads, CopiesRelayoutsAndEventsFromSeveralThreads) {
    EXPECT_IN_CHILD({
        [[maybe_unused]] auto shim = opencl_test::start_engine_on_gpu();
        CompNode shared = CompNode::load("opencl0");
        CompNode second = CompNode::load("opencl0:1");
        shared.env().dnn_handle()->relayout_opr();
        second.env().dnn_handle()->relayout_opr();
        std::vector<int> failures(5, 0);
        auto worker = [&](int id) {
            CompNode cn = id == 4 ? second : shared;
            auto* op = static_cast<dnn::RelayoutForward*>(cn.env().dnn_handle()->relayout_opr());
            HostTensor in(cn, dnn::TensorShape{6, 5}), out(cn, dnn::TensorShape{5, 6});
            DeviceTensor src(cn, dnn::TensorShape{6, 5}), dst(cn, dnn::TensorShape{5, 6});
            std::vector<float> plain(30);
            dnn::TensorLayout t(dnn::TensorShape{5, 6}, dnn::dtype::Float32());
            t.stride[0] = 1;
            t.stride[1] = 5;
            auto event = cn.create_event();
            for (int it = 0; it < 40; ++it) {
                const float base = float(id * 1000 + it);
                for (int i = 0; i < 30; ++i) in.ptr<float>()[i] = base + float(i);
                if (it % 2) {
                    src.copy_from(in);
                } else {
                    for (int i = 0; i < 30; ++i) plain[i] = base + float(i);
                    cn.copy_to_device(src.raw_ptr(), plain.data(), sizeof(float) * 30);
                }
                op->exec({src.raw_ptr(), t}, {dst.raw_ptr(), dst.layout()}, nullptr);
                out.copy_from(dst);
                event->record();
                if (it % 3)
                    event->host_wait();
                else
                    cn.sync();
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

}  // namespace
