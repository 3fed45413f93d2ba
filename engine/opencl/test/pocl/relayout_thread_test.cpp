// Two threads running the one relayout operator of a handle at once: each
// launch keeps its own kernel, options, arguments and ranges. Kernels built
// while another thread replaces the program cache.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "opencl/global_settings.h"
#include "opencl/handle.h"
#include "opencl/kernel.h"
#include "opencl/program_cache.h"
#include "support/opencl_node.h"
#include "support/opencl_test_support.h"
#include "support/relayout_case.h"

// PoCL and its compiler keep some of what they allocate until the process
// ends; a child that leaves through exit() runs the leak check.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libpocl.so\nleak:libLLVM\n";
}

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

// Two nodes on two contexts (one loaded before a global clear, one after),
// relayouts on both from four threads while another thread keeps replacing
// the program cache (a reset, or a cache path set); then leaving through the
// exit handlers as well as without them.
TEST_F(PoclRelayoutThreads, TwoContextsWhileTheProgramCacheIsReplaced) {
    opencl_test::TempDir dir;
    for (bool through_exit : {false, true}) {
        const int status = opencl_test::run_in_child(
                [&] {
                    [[maybe_unused]] auto shim = opencl_test::start_engine_on_gpu();
                    CompNode before = CompNode::load("opencl0");
                    opencl_test::check_relayout(before, dnn::dtype::Float32(), {{6, 4}, {1, 6}},
                                                {{6, 4}});
                    ocl::opencl_clear_global_data();
                    CompNode after = CompNode::load("opencl0:1");
                    std::atomic<bool> done{false};
                    std::vector<std::thread> workers;
                    for (int w = 0; w < 4; ++w) {
                        workers.emplace_back([&, w] {
                            for (int i = 0; i < 15; ++i) {
                                CompNode cn = (w + i) % 2 ? before : after;
                                opencl_test::check_relayout(cn, dnn::dtype::Float32(),
                                                            {{6, 4}, {1, 6}}, {{6, 4}});
                                opencl_test::check_relayout(cn, dnn::dtype::Int8(), {{9}, {2}},
                                                            {{9}});
                            }
                        });
                    }
                    std::thread replacer([&] {
                        for (int i = 0; !done; ++i) {
                            if (i % 3 == 0)
                                ocl::opencl_set_cache_path(dir.file("c.bin").c_str());
                            else
                                ocl::reset_program_cache(ocl::opencl_program_cache());
                        }
                    });
                    for (auto& t : workers) t.join();
                    done = true;
                    replacer.join();
                },
                through_exit);
        EXPECT_EQ(0, status) << (through_exit ? "through exit" : "without the exit handlers");
    }
}

}  // namespace
