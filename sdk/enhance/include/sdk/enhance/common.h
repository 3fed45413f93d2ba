#pragma once
// What the enhancement drivers share: the graph options of an OpenCL
// device, the 64-bit element counts of client batches.
#include <cstdint>

#include "sdk/device_option.h"
#include "sdk/model/network.h"

namespace sdk {

// On an OpenCL device (type 2): recorded sequence level 1, memory-plan and
// static memory optimisation on; with fake_next_exec_off that switch off.
void set_opencl_graph_options(Network& network, const DeviceOption& device,
                              bool fake_next_exec_off = false);

// The product of sizes, false when it does not fit limit.
bool count_fits(std::initializer_list<uint64_t> sizes, uint64_t limit, uint64_t& product);

}  // namespace sdk
