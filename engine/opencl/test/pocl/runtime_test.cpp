// Contexts, queues and the hints they are made with, per device profile;
// images over buffers; the periodic flush; what destroying a queue does.
#include <gtest/gtest.h>

#include <algorithm>

#include "dnn/handle.h"
#include "engine/comp_node_env.h"
#include "engine/tensor.h"
#include "fallback/relayout.h"
#include "opencl/comp_node.h"
#include "opencl/global_settings.h"
#include "opencl/program_cache.h"
#include "opencl/runtime.h"
#include "support/opencl_node.h"

namespace {

using engine::CompNode;
using engine::DeviceTensor;
using opencl_test::count_prefix;
using opencl_test::error_of;
using opencl_test::lines_with;
using opencl_test::property_of;
namespace ocl = dnn::opencl;

// The tests below overwrite process-wide hints and caches and never put them back. That is why the
// engine is started inside EXPECT_IN_CHILD, once per profile where profiles are looped: moved
// outside it, one profile's hints and cached context would reach the next.
class PoclRuntime : public opencl_test::PoclTest {};

// One device profile with the exact call log lines expected for it. The lines are compared whole,
// so a change in how the shim prints a call has to be repeated in the table.
struct HintCase {
    const char* profile;
    // before and after the SDK set (perf 0, priority 2)
    const char* context_before;
    // Compared with every logged line that lines_with finds for clCreateCommandQueue, as a list of
    // one: a second queue made by the same load would fail the test too.
    const char* queue_before;
    const char* context_after;
    const char* queue_after;
    bool image_from_buffer;
    // Expected result of image2d_vendor_type() on the handle: 2 for the adreno row, 1 for mali, 0
    // for other.
    uint32_t vendor_type;
};

// Three nodes are loaded on one device. The first shows the defaults, the second is loaded after
// the hints change but reuses the cached context, and the third comes after the context cache is
// emptied and so needs a context of its own.
TEST_F(PoclRuntime, HintsAndQueuePriorityPerProfile) {
    // The rows differ in where a hint ends up. For adreno it goes into the context: perf moves
    // from 0x40c3 to 0x40c5 while priority stays 0x40ca, and the queue line never changes. For
    // mali the context line carries nothing and the queue priority moves from 0x2 to 0x1. The
    // third profile passes no hints at all.
    const HintCase cases[] = {
            {"adreno640", "clCreateContext perf_hint=0x40c3 priority_hint=0x40ca",
             "clCreateCommandQueue 0x0", "clCreateContext perf_hint=0x40c5 priority_hint=0x40ca",
             "clCreateCommandQueue 0x0", true, 2},
            {"mali-g76", "clCreateContext", "clCreateCommandQueueWithProperties priority=0x2",
             "clCreateContext", "clCreateCommandQueueWithProperties priority=0x1", false, 1},
            {"other", "clCreateContext", "clCreateCommandQueue 0x0", "clCreateContext",
             "clCreateCommandQueue 0x0", false, 0},
    };
    for (const HintCase& c : cases) {
        SCOPED_TRACE(c.profile);
        EXPECT_IN_CHILD({
            auto shim = opencl_test::start_engine_on_gpu(c.profile);
            CompNode a = CompNode::load("opencl0");
            auto calls = shim.call_log();
            EXPECT_EQ(std::vector<std::string>{c.context_before},
                      lines_with(calls, "clCreateContext"));
            EXPECT_EQ(std::vector<std::string>{c.queue_before},
                      lines_with(calls, "clCreateCommandQueue"));
            EXPECT_EQ(c.image_from_buffer, property_of(a).runtime->support_image_from_buffer());
            EXPECT_EQ(c.vendor_type, a.env().dnn_handle()->image2d_vendor_type());

            // what the SDK's setter does; a node made now on the cached
            // context gets the new queue priority only
            ocl::g_opencl_perf_hint = 0;
            ocl::g_opencl_priority_hint = 2;
            ocl::g_opencl_hints_set = true;
            shim.clear_call_log();
            CompNode b = CompNode::load("opencl0:1");
            calls = shim.call_log();
            EXPECT_TRUE(lines_with(calls, "clCreateContext").empty());
            EXPECT_EQ(std::vector<std::string>{c.queue_after},
                      lines_with(calls, "clCreateCommandQueue"));

            // a fresh context after the cache is emptied; the first keeps its own
            ocl::OpenCLContextCache::instance().release_all();
            shim.clear_call_log();
            CompNode d = CompNode::load("opencl0:2");
            EXPECT_EQ(std::vector<std::string>{c.context_after},
                      lines_with(shim.call_log(), "clCreateContext"));
            EXPECT_NE(property_of(a).context, property_of(d).context);
            EXPECT_EQ(property_of(a).context, property_of(b).context);
        });
    }
}

// Both vendors must give the same errors, although the mali context is created without hints: the
// values are checked whether or not they are passed on. The perf hint goes back to 1 before the
// priority is set to 7, so that each message has a single cause.
TEST_F(PoclRuntime, HintsOutsideTheirRangeFailEveryNewContext) {
    for (const char* profile : {"adreno640", "mali-g76"}) {
        SCOPED_TRACE(profile);
        EXPECT_IN_CHILD({
            auto shim = opencl_test::start_engine_on_gpu(profile);
            ocl::g_opencl_perf_hint = 3;
            EXPECT_EQ("unknown GPUPerfHint value: 3", error_of([] { CompNode::load("opencl0"); }));
            ocl::g_opencl_perf_hint = 1;
            ocl::g_opencl_priority_hint = 7;
            EXPECT_EQ("unknown GPUPriorityHint value: 7",
                      error_of([] { CompNode::load("opencl0"); }));
            // the failed requests left no context: the next one tries again
            ocl::g_opencl_priority_hint = 1;
            shim.clear_call_log();
            CompNode::load("opencl0");
            EXPECT_EQ(1u, count_prefix(shim.call_log(), "clCreateContext"));
            // the queue reads the priority hint only once it is set
            ocl::g_opencl_priority_hint = 5;
            CompNode::load("opencl0:1");
            ocl::g_opencl_hints_set = true;
            EXPECT_EQ("unknown GPUPriorityHint value: 5",
                      error_of([] { CompNode::load("opencl0:2"); }));
        });
    }
}

// Which of the launches 1..n were followed by a flush.
std::vector<int> flushed_launches(const std::vector<std::string>& calls) {
    // May hold 0 for a flush logged before the first launch, and a repeated number for two flushes
    // after one launch; either makes the comparison with the expected list fail.
    std::vector<int> out;
    int launch = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        // 22 is the length of the function name, so whatever the log line prints after it is
        // ignored. Counting comes before the flush test, which makes launches 1-based: kernel,
        // kernel, flush gives {2}.
        if (calls[i].compare(0, 22, "clEnqueueNDRangeKernel") == 0) ++launch;
        if (calls[i] == "clFlush") out.push_back(launch);
    }
    return out;
}

// Runs 1032 relayouts, each expected to be one launch, to pass the point where the launch counter
// restarts. Adreno should flush after 4, 8, ... 1024 and then 1030; mali after 2, 4, ... 1026 and
// then 1028, 1030, 1032. The counter ends at 1032 - 1026 = 6.
TEST_F(PoclRuntime, FlushCadencePerVendor) {
    struct Case {
        const char* profile;
        // Launches between two flushes; 0 means that no flush is expected at all.
        int every;
    } cases[] = {{"adreno640", 4}, {"mali-g76", 2}, {"other", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        EXPECT_IN_CHILD({
            auto shim = opencl_test::start_engine_on_gpu(c.profile);
            CompNode cn = CompNode::load("opencl0");
            DeviceTensor src(cn, dnn::TensorShape{8}), dst(cn, dnn::TensorShape{8});
            auto* relayout =
                    static_cast<dnn::RelayoutForward*>(cn.env().dnn_handle()->relayout_opr());
            shim.clear_call_log();
            const int n = 1032;
            for (int i = 0; i < n; ++i)
                relayout->exec({src.raw_ptr(), src.layout()}, {dst.raw_ptr(), dst.layout()},
                               nullptr);
            std::vector<int> want;
            // the count restarts after the launch that brings it to 1026
            for (int i = 1; i <= n; ++i) {
                // Launch 1027 counts as 1 again, so launch 1030 counts as 4 and is a flush for
                // adreno, while 1028 and 1032 (2 and 6) are not.
                int count = i <= 1026 ? i : i - 1026;
                // The test of c.every comes first because a remainder by zero is undefined.
                if (c.every && count % c.every == 0) want.push_back(i);
            }
            EXPECT_EQ(want, flushed_launches(shim.call_log()));
            EXPECT_EQ(uint32_t(n - 1026), property_of(cn).runtime->command_queue().launch_count());
        });
    }
}

// The call log is cleared after the sync, so a finish found in it belongs to finalize(). Order is
// checked by comparing positions: a missing finish sits at the end and fails the first half of the
// condition, a missing release would pass that half and is caught by the second.
TEST_F(PoclRuntime, DestroyingAQueueFinishesItThenEmptiesTheProgramCache) {
    EXPECT_IN_CHILD({
        auto shim = opencl_test::start_engine_on_gpu();
        CompNode cn = CompNode::load("opencl0");
        DeviceTensor src(cn, dnn::TensorShape{8}), dst(cn, dnn::TensorShape{8});
        auto* relayout = static_cast<dnn::RelayoutForward*>(cn.env().dnn_handle()->relayout_opr());
        relayout->exec({src.raw_ptr(), src.layout()}, {dst.raw_ptr(), dst.layout()}, nullptr);
        cn.sync();
        EXPECT_EQ(1u, ocl::opencl_program_cache().nr_programs());
        shim.clear_call_log();
        CompNode::finalize();
        auto calls = shim.call_log();
        auto finish = std::find(calls.begin(), calls.end(), "clFinish");
        auto release = std::find(calls.begin(), calls.end(), "clReleaseCommandQueue");
        EXPECT_TRUE(finish < release && release != calls.end());
        EXPECT_EQ(0u, ocl::opencl_program_cache().nr_programs());
        // the context stays in its cache
        EXPECT_EQ(0u, count_prefix(calls, "clReleaseContext"));
        EXPECT_EQ(1u, ocl::OpenCLContextCache::instance().size());
    });
}

}  // namespace
