#pragma once
// The cost network of the liveness benchmarks: a Uint8 (1, side, side, 3)
// "data" converted and turned planar, then the three convolutions of
// cost_net.h; and the same graph run alone, the baseline.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cost_net.h"

namespace bench {

// The network section (4-byte word and graph) with the output called output.
std::vector<uint8_t> cost_network(size_t side, const char* output);

using cost_net::cpu_option;

// The network compiled for output alone, its "data" holding the input bytes.
class CostGraph {
public:
    CostGraph(const std::vector<uint8_t>& network, const char* output, size_t side,
              const std::vector<uint8_t>& input);
    void run() { m_base.run(); }

private:
    cost_net::Baseline m_base;
};

}  // namespace bench
