// Two threads running the one relayout operator of a handle at once: each
// launch keeps its own kernel, options, arguments and ranges. Kernels built
// while another thread replaces the program cache.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "opencl/handle.h"
#include "opencl/kernel.h"
#include "opencl/program_cache.h"
#include "support/opencl_node.h"
#include "support/relayout_case.h"

namespace {

using engine::CompNode;
using opencl_test::Strided;
namespace ocl = dnn::opencl;

class PoclRelayoutThreads : public opencl_test::PoclTest {};

TEST_F(PoclRelayoutThreads, TwoThreadsOneOperator) {
    EXPECT_IN_CHILD({
        [[maybe_unused]] auto shim = opencl_test::start_engine_on_gpu();
        CompNode cn = CompNode::load("opencl0");
        cn.env().dnn_handle()->relayout_opr();
        auto worker = [&](int which) {
            for (int i = 0; i < 30; ++i) {
                if (which == 0)
                    opencl_test::check_relayout(cn, dnn::dtype::Float32(), {{6, 5}, {1, 6}},
                                                {{6, 5}});
                else
                    opencl_test::check_relayout(cn, dnn::dtype::Int8(), {{3, 4, 6}, {40, 8, 1}},
                                                {{12, 6}, {7, 1}});
            }
        };
        std::thread a(worker, 0), b(worker, 1);
        a.join();
        b.join();
    });
}

// A reset (a cache path set or the global data cleared by another thread)
// releases the programs of the cache it replaces: a kernel is made from its
// program before the cache lets the program go.
TEST_F(PoclRelayoutThreads, KernelsBuiltWhileTheProgramCacheIsReplaced) {
    EXPECT_IN_CHILD({
        auto shim = opencl_test::start_engine_on_gpu();
        CompNode cn = CompNode::load("opencl0");
        auto* handle = static_cast<ocl::OpenCLHandle*>(cn.env().dnn_handle());
        shim.delay("clCreateKernel", 2000);  // a slow driver widens the window
        std::atomic<bool> done{false};
        std::atomic<int> failures{0};
        std::thread builder([&] {
            for (int i = 0; i < 10; ++i) {
                ocl::OpenCLKernel kernel(handle);  // a cache of its own: a new kernel each time
                kernel.set_kernel_name("copy_contig");
                kernel.set_compile_options(" -D TYPE_ENUM=1 -DSIZE_PER_ITEM=4", "relayout");
                failures += opencl_test::error_of([&] { kernel.build_kernel(); }) != "<no error>";
            }
            done = true;
        });
        int resets = 0;
        for (; !done; ++resets) ocl::reset_program_cache(ocl::opencl_program_cache());
        builder.join();
        EXPECT_GT(resets, 10);
        EXPECT_EQ(0, failures.load());
        EXPECT_EQ(0u, opencl_test::count_prefix(shim.call_log(),
                                                "clCreateKernel on a released program"));
    });
}

}  // namespace
