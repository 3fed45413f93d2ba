#pragma once
// The cost network of the liveness benchmarks: a Uint8 (1, side, side, 3)
// "data" converted and turned planar, three 3x3 convolutions with their bias
// added as FUSE_ADD_RELU; and the same graph run alone, the baseline.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/tensor.h"
#include "graph/graph.h"
#include "sdk/model/load_context.h"
#include "sdk/model/network.h"
#include "vynbase_fd.h"

namespace bench {

// The network section (4-byte word and graph) with the output called output.
std::vector<uint8_t> cost_network(size_t side, const char* output);

DeviceOption cpu_option();

// The network of a model stream positioned at its network section, compiled
// for output alone, its "data" holding the input bytes.
class CostGraph {
public:
    CostGraph(const std::vector<uint8_t>& network, const char* output, size_t side,
              const std::vector<uint8_t>& input);
    void run();

private:
    sdk::LoadContext m_context;
    sdk::Network m_network;
    engine::HostTensor m_out;
    std::unique_ptr<engine::AsyncExecutable> m_exe;
};

}  // namespace bench
