#include "sdk/enhance/common.h"

#include "sdk/family.h"

namespace sdk {

void set_opencl_graph_options(Network& network, const DeviceOption& device,
                              bool fake_next_exec_off) {
    if (device.device_type != VYN_DEVICE_OPENCL) return;
    auto& options = network.graph->options();
    options.comp_node_seq_record_level = 1;
    options.mem_plan_optimization = true;
    options.static_mem_optimization = true;
    if (fake_next_exec_off) options.fake_next_exec = false;
}

bool count_fits(std::initializer_list<uint64_t> sizes, uint64_t limit, uint64_t& product) {
    return checked_product(sizes, product) && product <= limit;
}

}  // namespace sdk
