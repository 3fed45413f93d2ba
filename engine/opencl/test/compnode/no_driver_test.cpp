// Without an OpenCL driver (a library that is not one, as on a machine
// without a GPU driver): the backend registers, finds no device and refuses
// OpenCL nodes with the core's range check; the process goes on.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "engine/comp_node.h"
#include "engine/error.h"
#include "opencl/comp_node.h"
#include "opencl/global_settings.h"
#include "opencl/loader.h"
#include "opencl/work_size.h"
#include "opr/registration.h"
#include "support/opencl_test_support.h"

namespace {

using opencl_test::error_of;
using opencl_test::is_check;

TEST(OpenCLNoDriver, NoDeviceNoNodeAndTheRestWorks) {
    setenv("LIBOPENCL_PATH", VYN_NOT_OPENCL_PATH, 1);
    // only the given library: no system driver is tried
    dnn::opencl::opencl_stub_set_default_paths_for_test({});
    engine::init_engine();
    EXPECT_TRUE(dnn::opencl::opencl_device_list().empty());
    for (const char* id : {"opencl0", "opencl1:2"}) {
        std::string device = std::string(id).substr(6, 1);
        EXPECT_TRUE(is_check(error_of([&] { engine::CompNode::load(id); }),
                             "locator.device >= 0 && locator.device < nr_gpu",
                             "request opencl device #" + device + " out of valid range [0, 0)"));
    }
    EXPECT_EQ(0u, engine::OpenCLCompNode::nr_nodes());
    engine::OpenCLCompNode::sync_all();
    engine::CompNode::finalize();
    dnn::opencl::opencl_clear_global_data();
    // CPU nodes are unaffected
    engine::CompNode cpu = engine::CompNode::load("cpu0");
    void* p = cpu.alloc_device(16);
    cpu.free_device(p);
}

TEST(OpenCLNoDriver, WorkSizes) {
    dnn::opencl::WorkSize none, two(5, 6);
    EXPECT_EQ(0u, none.dimension());
    EXPECT_EQ(nullptr, none.get());
    EXPECT_EQ(2u, two.dimension());
    EXPECT_EQ(6u, two.get()[1]);
    EXPECT_EQ(1u, two[2]);
    EXPECT_EQ("{5,6}", two.to_string());
    EXPECT_EQ("{7,1,2}", dnn::opencl::WorkSize(7, 1, 2).to_string());
    EXPECT_EQ("empty", none.to_string());
    dnn::opencl::check_work_size(dnn::opencl::WorkSize(3), none);
    EXPECT_TRUE(
            is_check(error_of([&] { dnn::opencl::check_work_size(two, dnn::opencl::WorkSize(1)); }),
                     "global.dimension() && (local.dimension() == 0 || local.dimension() == "
                     "global.dimension())",
                     "the dimension of local work size and global work size is not equal"));
}

}  // namespace
