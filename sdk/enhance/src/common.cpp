/*
 * Gives the enhance drivers their shared helpers: OpenCL graph options, size tests guarded against
 * overflow, reading of length-prefixed blobs and clearing of tensors.
 */
#include "sdk/enhance/common.h"

#include <cstring>

#include "sdk/family.h"
#include "sdk/log.h"

namespace sdk {

// Needs a loaded network, because it writes to that network's graph.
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

bool frame_fits(uint64_t n, int64_t height, int64_t width, uint64_t channels) {
    uint64_t total = 0;
    // The sign tests come before the casts, which would make a negative side huge.
    return n && height > 0 && width > 0 &&
           count_fits({n, uint64_t(height), uint64_t(width), channels}, uint64_t(INT32_MAX),
                      total);
}

std::vector<uint8_t> read_blob(InputStream& stream, const char* who) {
    const int32_t n = read_value<int32_t>(stream);
    // Testing the length before the allocation keeps a damaged model from asking for more memory
    // than the stream has bytes left.
    if (n < 0 || uint64_t(n) > stream.bytes_left())
        sdk_error(6, std::string(who) + ": a blob of " + std::to_string(n) + " bytes with " +
                             std::to_string(stream.bytes_left()) + " left in the model");
    std::vector<uint8_t> blob(static_cast<size_t>(n));
    stream.read(blob.data(), blob.size());
    return blob;
}

void zero_tensor(const engine::HostTensor& t) {
    std::memset(t.raw_ptr(), 0, t.layout().span().dist_byte());
}

}  // namespace sdk
