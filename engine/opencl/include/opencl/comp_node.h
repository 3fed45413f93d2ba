#pragma once
// The OpenCL comp node (device type 5, "opencl"): the process-wide node
// table, the device list, and the registration of the backend with the
// engine and the operator library.
#include <string>
#include <vector>

#include "engine/comp_node_env.h"
#include "opencl/runtime.h"

namespace dnn {
namespace opencl {

// One OpenCL device; strings as the queries report them (NUL included).
struct OpenCLDeviceRecord {
    cl_platform_id platform_id = nullptr;
    std::string platform_name, platform_vendor, platform_version;
    cl_device_id device_id = nullptr;
    std::string device_name, device_vendor, device_version;
};

// Platforms in driver order, each platform's devices in driver order; built
// on the first call (and logged), kept for the process.
const std::vector<OpenCLDeviceRecord>& opencl_device_list();

// The property of the device at index (checked by the caller); logs
// "init opencl device #%d: ...".
OpenCLDeviceProperty get_device_property(int index);

}  // namespace opencl
}  // namespace dnn

namespace engine {

class OpenCLCompNode {
public:
    // The node of the locator pair: the same pair gives the same node; at
    // most 1024 nodes ("too many CompNode allocated").
    static CompNode::Impl* load(const CompNode::Locator& physical,
                                const CompNode::Locator& logical);
    // Finishes every node's queue.
    static void sync_all();
    // Syncs, then destroys every node; a later load starts afresh.
    static void finalize();
    // Nodes handed out by the current table (0 without one).
    static size_t nr_nodes();
};

// Registers the OpenCL comp-node factory and the operator library's OpenCL
// computing-context and handle factories. Called from the engine's
// initialisation point.
void register_opencl_backend();

}  // namespace engine
