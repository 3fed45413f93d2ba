// Leaving a process that used OpenCL nodes through exit(): the nodes are
// finalized by an exit handler registered at the first load, so statics made
// later (the program cache among them) may already be gone when their queues
// are destroyed. Whatever the process did last, it must leave with status 0.
#include <gtest/gtest.h>

#include <functional>

#include "dnn/handle.h"
#include "engine/comp_node.h"
#include "engine/tensor.h"
#include "fallback/relayout.h"
#include "opencl/global_settings.h"
#include "opr/registration.h"
#include "support/opencl_gpu.h"
#include "support/opencl_test_support.h"
#include "support/relayout_case.h"

// PoCL and its compiler keep some of what they allocate until the process
// ends; the leak check at exit is about this library's objects only.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libpocl.so\nleak:libLLVM\n";
}

namespace {

using engine::CompNode;

// What the benchmark does: relayouts of two kinds, repeated, each followed by
// a sync.
void run_relayouts(CompNode cn) {
    opencl_test::check_relayout(cn, dnn::dtype::Float32(), {{4, 6}, {8, 1}}, {{24}});
    engine::DeviceTensor src(cn, dnn::TensorShape{1 << 16}), dst(cn, dnn::TensorShape{1 << 16});
    auto* op = static_cast<dnn::RelayoutForward*>(cn.env().dnn_handle()->relayout_opr());
    for (int i = 0; i < 20; ++i) {
        op->exec({src.raw_ptr(), src.layout()}, {dst.raw_ptr(), dst.layout()}, nullptr);
        cn.sync();
    }
}

struct ExitCase {
    const char* what;
    // after the first node ran its relayouts
    std::function<void(CompNode first, const opencl_test::TempDir& dir)> last;
};

TEST(PoclExit, ProcessLeavesWithStatusZero) {
    // PoCL's cache, shared by the children, and the cache files; not a static
    // of this process, which the children would remove at their exit.
    opencl_test::TempDir dir;
    const ExitCase cases[] = {
            {"after relayouts", [](CompNode, const opencl_test::TempDir&) {}},
            {"after the global clear",
             [](CompNode, const opencl_test::TempDir&) {
                 dnn::opencl::opencl_clear_global_data();
             }},
            {"after the global clear and a node loaded after it",
             [](CompNode, const opencl_test::TempDir&) {
                 dnn::opencl::opencl_clear_global_data();
                 run_relayouts(CompNode::load("opencl0:1"));
             }},
            {"after changes of the cache path",
             [](CompNode first, const opencl_test::TempDir& d) {
                 dnn::opencl::opencl_set_cache_path(d.file("a.bin").c_str());
                 run_relayouts(first);
                 dnn::opencl::opencl_set_cache_path(d.file("b.bin").c_str());
                 run_relayouts(first);
             }},
    };
    for (const ExitCase& c : cases) {
        const int status = opencl_test::run_in_child(
                [&] {
                    opencl_test::Gpu shim(dir.file("pocl"));
                    engine::init_engine();
                    CompNode first = CompNode::load("opencl0");
                    run_relayouts(first);
                    c.last(first, dir);
                },
                true);
        EXPECT_EQ(0, status) << c.what;
    }
}

}  // namespace
