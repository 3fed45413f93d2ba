// The OpenCL settings: the SDK's own argument rules, and the settings
// reaching the backend's process-wide state.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/error.h"
#include "opencl/algo_cache.h"
#include "opencl/global_settings.h"
#include "sdk/opencl_settings.h"
#include "vynbase_fd.h"

namespace {

namespace cl = dnn::opencl;

// Appends v with its low byte first, so 77 becomes 4D 00 00 00 whatever the byte order of the
// host.
void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// One block of id 77 holding one entry: key 5, key "k", value "vv".
std::vector<uint8_t> policy_blob() {
    std::vector<uint8_t> b;
    put32(b, cl::AlgoCacheBase::VERSION);
    // 15 is the number of bytes that follow the id: 8 of key, 4 for the two lengths and 3 of text.
    // With the three 32-bit fields the blob is 27 bytes long.
    put32(b, 12 + 3);
    put32(b, 77);
    for (int i = 0; i < 8; ++i) b.push_back(i == 0 ? 5 : 0);
    // The lengths 1 and 2 are 16 bits each, low byte first. The text follows with no terminator,
    // so only the lengths tell where the key ends and the value begins.
    b.insert(b.end(), {1, 0, 2, 0, 'k', 'v', 'v'});
    return b;
}

// Each bad setting goes in twice: through the C++ function, which must throw with the expected
// text, and through the C entry, which must turn the same refusal into a status.
TEST(SdkOpenCL, RefusedSettings) {
    const uint8_t blob[4] = {};
    struct Row {
        const char* what;
        std::function<void()> call;
        std::function<int()> entry;
        const char* text;
    };
    // The row with both hints bad expects the perf text, so perf is tested first. Search modes 0
    // and 1 are known but not available, and 2 and -1 are unknown, hence two different texts.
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
            {"null policy", [] { sdk::set_opencl_algo_policy(nullptr, 4); },
             [] { return VYN_set_opencl_algo_policy(nullptr, 4); },
             "assertion `algo_policy_bin' failed"},
            {"corrupt policy", [&] { sdk::set_opencl_algo_policy(blob, 4); },
             [&] { return VYN_set_opencl_algo_policy(blob, 4); }, "cache version mismatch"},
    };
    for (const Row& r : rows) {
        try {
            r.call();
            // Reached only if the call returned normally; a refusal jumps to the handler.
            ADD_FAILURE() << r.what;
        } catch (const engine::EngineError& e) {
            // A substring is enough, since the message may carry more than the expected text.
            EXPECT_NE(nullptr, std::strstr(e.what(), r.text)) << r.what << ": " << e.what();
        }
        EXPECT_EQ(VYN_STATUS_FAILED, r.entry()) << r.what;
    }
    // The separate priority entry returns 0 even for 3, which the pair setter refuses above.
    EXPECT_EQ(0, VYN_set_opencl_priority(3));
}

TEST(SdkOpenCL, HintsAreStoredWithTheirFlag) {
    // a refused pair stores nothing
    ASSERT_EQ(VYN_STATUS_FAILED, VYN_set_opencl_performance(1, 7));
    // Flag off and both hints 2 is the state before a successful set, so no earlier test in this
    // process may store hints. A perf hint of 1 here would mean that half of the refused pair got
    // through.
    EXPECT_FALSE(cl::g_opencl_hints_set.load());
    EXPECT_EQ(2u, cl::g_opencl_perf_hint.load());
    EXPECT_EQ(2u, cl::g_opencl_priority_hint.load());

    // The new values differ from 2 and from each other, so a lost or swapped argument would show.
    ASSERT_EQ(VYN_STATUS_OK, VYN_set_opencl_performance(0, 1));
    EXPECT_TRUE(cl::g_opencl_hints_set.load());
    EXPECT_EQ(0u, cl::g_opencl_perf_hint.load());
    EXPECT_EQ(1u, cl::g_opencl_priority_hint.load());
}

TEST(SdkOpenCL, DeployFlag) {
    ASSERT_EQ(VYN_STATUS_OK, VYN_enable_opencl_deploy(true));
    EXPECT_TRUE(cl::g_opencl_deploy.load());
    ASSERT_EQ(VYN_STATUS_OK, VYN_enable_opencl_deploy(false));
    EXPECT_FALSE(cl::g_opencl_deploy.load());
}

TEST(SdkOpenCL, PolicyReachesTheBackendAndClearDropsIt) {
    const std::vector<uint8_t> blob = policy_blob();
    ASSERT_EQ(VYN_STATUS_OK, VYN_set_opencl_algo_policy(blob.data(), blob.size()));
    // This is a copy, so operator[] below works on the test's own map. The counts are asserted
    // first because operator[] would insert a missing id or key.
    auto policies = cl::AlgoCacheBase::instance().policies();
    ASSERT_EQ(1u, policies.count(77));
    ASSERT_EQ(1u, policies[77].count(5));
    EXPECT_EQ("k", policies[77][5].at(0).first);
    EXPECT_EQ("vv", policies[77][5].at(0).second);

    ASSERT_EQ(VYN_STATUS_OK, VYN_clear_opencl_global_data());
    // The backend is asked again, as the copy above still holds the entry.
    EXPECT_TRUE(cl::AlgoCacheBase::instance().policies().empty());

    // shutdown with no live context clears it too
    ASSERT_EQ(VYN_STATUS_OK, VYN_set_opencl_algo_policy(blob.data(), blob.size()));
    // Without this check, a second load that stored nothing would let the shutdown test pass.
    ASSERT_FALSE(cl::AlgoCacheBase::instance().policies().empty());
    VYN_shutdown();
    EXPECT_TRUE(cl::AlgoCacheBase::instance().policies().empty());
}

TEST(SdkOpenCL, CachePathIsTaken) {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // literal.
    char dir[] = "/tmp/sdk_opencl_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string path = std::string(dir) + "/cl.bin";
    EXPECT_EQ(VYN_STATUS_OK, VYN_set_opencl_cache(path.c_str()));
    EXPECT_EQ(VYN_STATUS_OK, VYN_clear_opencl_global_data());
    // The result is ignored because the file may never have been written. It has to go before
    // rmdir, which removes only an empty directory.
    std::remove(path.c_str());
    rmdir(dir);
}

}  // namespace
