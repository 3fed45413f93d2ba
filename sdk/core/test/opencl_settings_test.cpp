// The OpenCL settings: the SDK's own argument rules, and the not-built
// failure of everything that would reach the backend.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "engine/error.h"
#include "sdk/opencl_settings.h"
#include "vynbase_fd.h"

namespace {

TEST(SdkOpenCL, Settings) {
    const char kNotBuilt[] = "the OpenCL backend is not built in this system";
    const uint8_t blob[4] = {};
    struct Row {
        const char* what;
        std::function<void()> call;
        std::function<int()> entry;
        const char* text;
    };
    const Row rows[] = {
            {"perf 3", [] { sdk::set_opencl_performance(3, 0); },
             [] { return VYN_set_opencl_performance(3, 0); }, "unknown VYNOpenclPerfHint perf_hint"},
            {"perf -1", [] { sdk::set_opencl_performance(-1, 0); },
             [] { return VYN_set_opencl_performance(-1, 0); },
             "unknown VYNOpenclPerfHint perf_hint"},
            {"both bad", [] { sdk::set_opencl_performance(3, 3); },
             [] { return VYN_set_opencl_performance(3, 3); },
             "unknown VYNOpenclPerfHint perf_hint"},
            {"priority 3", [] { sdk::set_opencl_performance(0, 3); },
             [] { return VYN_set_opencl_performance(0, 3); },
             "unknown VYNOpenclPriorityHint priority_hint"},
            {"hints 2, 2", [] { sdk::set_opencl_performance(2, 2); },
             [] { return VYN_set_opencl_performance(2, 2); }, kNotBuilt},
            {"search 0", [] { sdk::set_opencl_search_algo(0); },
             [] { return VYN_set_opencl_search_algo(nullptr, 0); },
             "disable search algo at compile time"},
            {"search 1", [] { sdk::set_opencl_search_algo(1); },
             [] { return VYN_set_opencl_search_algo(nullptr, 1); },
             "disable search algo at compile time"},
            {"search 2", [] { sdk::set_opencl_search_algo(2); },
             [] { return VYN_set_opencl_search_algo(nullptr, 2); },
             "unknown VYNOpenclSearchMode search_mode"},
            {"search -1", [] { sdk::set_opencl_search_algo(-1); },
             [] { return VYN_set_opencl_search_algo(nullptr, -1); },
             "unknown VYNOpenclSearchMode search_mode"},
            {"null path", [] { sdk::set_opencl_cache_path(nullptr); },
             [] { return VYN_set_opencl_cache(nullptr); }, "assertion `path' failed"},
            {"cache path", [] { sdk::set_opencl_cache_path("/data/cl.bin"); },
             [] { return VYN_set_opencl_cache("/data/cl.bin"); }, kNotBuilt},
            {"null policy", [] { sdk::set_opencl_algo_policy(nullptr, 4); },
             [] { return VYN_set_opencl_algo_policy(nullptr, 4); },
             "assertion `algo_policy_bin' failed"},
            {"policy", [&] { sdk::set_opencl_algo_policy(blob, 4); },
             [&] { return VYN_set_opencl_algo_policy(blob, 4); }, kNotBuilt},
            {"clear", [] { sdk::clear_opencl_global_data(); },
             [] { return VYN_clear_opencl_global_data(); }, kNotBuilt},
            {"deploy", [] { sdk::enable_opencl_deploy(true); },
             [] { return VYN_enable_opencl_deploy(true); }, kNotBuilt},
    };
    for (const Row& r : rows) {
        try {
            r.call();
            ADD_FAILURE() << r.what;
        } catch (const engine::EngineError& e) {
            EXPECT_NE(nullptr, std::strstr(e.what(), r.text)) << r.what << ": " << e.what();
        }
        EXPECT_EQ(VYN_STATUS_FAILED, r.entry()) << r.what;
    }
    EXPECT_EQ(0, VYN_set_opencl_priority(3));
}

}  // namespace
