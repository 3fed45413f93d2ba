#pragma once
// A small graph on an OpenCL node for the tests of output callbacks: x, a
// (3, 4) input from a host tensor, and y, its transpose copied; and a
// callback that copies the value it is given to plain host memory at once.
#include <memory>
#include <vector>

#include "engine/tensor.h"
#include "graph/graph.h"
#include "opr/io.h"
#include "opr/tensor_manip.h"

namespace opencl_test {

struct TransposeGraph {
    std::shared_ptr<engine::ComputingGraph> graph = engine::ComputingGraph::make();
    std::shared_ptr<engine::HostTensor> host;
    engine::VarNode* x;
    engine::VarNode* y;

    TransposeGraph(engine::CompNode cn, int level)
            : host(std::make_shared<engine::HostTensor>(cn, dnn::TensorShape{3, 4})) {
        graph->options().comp_node_seq_record_level = static_cast<uint8_t>(level);
        graph->options().var_sanity_check_first_run = false;
        fill(-1000);
        x = engine::opr::HostToDeviceCopy::make(*graph, host);
        y = engine::opr::Copy::make(engine::opr::Dimshuffle::make(x, {1, 0}));
    }

    void fill(float base) {
        for (int i = 0; i < 12; ++i) host->ptr<float>()[i] = base + float(i);
    }
    static std::vector<float> want_y(float base) {
        std::vector<float> want;
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 3; ++c) want.push_back(float(c * 4 + r) + base);
        return want;
    }
};

// One entry per call. The copy goes to memory of the default CPU node, so
// it is done when copy_from returns.
struct ReadNow {
    std::shared_ptr<engine::HostTensor> now = std::make_shared<engine::HostTensor>(
            engine::CompNode::default_cpu(), dnn::TensorShape{4, 3});
    std::shared_ptr<std::vector<std::vector<float>>> seen =
            std::make_shared<std::vector<std::vector<float>>>();

    engine::ComputingGraph::Callback callback() const {
        now->raw_ptr();
        return [now = now, seen = seen](engine::DeviceTensor& t) {
            now->copy_from(t);
            const float* p = now->ptr<float>();
            seen->emplace_back(p, p + now->shape().total_nr_elems());
        };
    }
};

}  // namespace opencl_test
