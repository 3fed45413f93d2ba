#pragma once
// A fresh graph with the graph operators registered, float inputs of any
// shape (zeros, held for the graph's life) and Int32 constants: what the
// shape operator tests build their graphs from.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "opr/io.h"
#include "opr/registration.h"
#include "support/run_graph.h"

namespace engine {
namespace test {

class ShapeOprFixture : public ::testing::Test {
protected:
    void SetUp() override {
        opr::register_graph_operators();
        graph = ComputingGraph::make();
    }
    VarNode* input(const dnn::TensorShape& shape) {
        hosts.push_back(std::make_shared<HostTensor>(host_f32(shape, {})));
        return opr::HostToDeviceCopy::make(*graph, hosts.back());
    }
    VarNode* int_const(const std::vector<int32_t>& v) {
        return opr::ImmutableTensor::make(*graph, host_i32(v));
    }
    std::shared_ptr<ComputingGraph> graph;
    std::vector<std::shared_ptr<HostTensor>> hosts;
};

}  // namespace test
}  // namespace engine
