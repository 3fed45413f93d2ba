/*
 * Dumps a network with one square Uint8 input to section bytes, and wraps a compiled copy whose
 * input is written once, at construction, and reused by each run.
 */
#include "cost_network.h"

#include <algorithm>
#include <cstring>

namespace bench {

using namespace engine;

std::vector<uint8_t> cost_network(size_t side, const char* output) {
    sdk::start_engine();
    auto g = ComputingGraph::make();
    VarNode* x = cost_net::input(*g, "data", {1, side, side, 3}, dnn::dtype::Uint8());
    x = opr::Dimshuffle::make(opr::TypeCvt::make(x, dnn::dtype::Float32()), {0, 3, 1, 2});
    return cost_net::network_section(cost_net::convolutions(*g, x, 3), output);
}

CostGraph::CostGraph(const std::vector<uint8_t>& network, const char* output, size_t side,
                     const std::vector<uint8_t>& input)
        : m_base(network, output) {
    HostTensor& data = *m_base.network.tensor_map.at("data");
    data.resize({1, side, side, 3});
    // The smaller size bounds the copy: side 224 takes at most 150528 bytes.
    std::memcpy(data.raw_ptr(), input.data(), std::min(input.size(), side * side * 3));
}

}  // namespace bench
