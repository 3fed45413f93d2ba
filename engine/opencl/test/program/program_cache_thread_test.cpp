// Program requests from several threads while another thread replaces the
// cache (cache path, reset, clear): the replacement waits for requests in
// flight, and nothing is lost or freed twice.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "opencl/binary_cache.h"
#include "opencl/global_settings.h"
#include "opencl/program_cache.h"
#include "support/fake_cl_driver.h"
#include "support/opencl_test_support.h"

namespace {

using namespace dnn::opencl;

// Four workers keep requesting programs while this thread swaps the cache under them. Timing
// differs from run to run, so the checks are on totals and on what is left at the end.
TEST(ProgramCacheThreads, RequestsWhileTheCacheIsReplaced) {
    opencl_test::FakeDriver::use();
    opencl_test::TempDir dir;
    const std::string path = dir.file("programs.bin");
    ProgramCacheHolder& holder = opencl_program_cache();
    const char* const kFiles[] = {"copy_buffer", "eye", "linspace", "padding"};

    std::atomic<bool> stop{false};
    std::atomic<int> nulls{0}, errors{0}, requests{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes t while workers are
        // already running.
        workers.emplace_back([&, t] {
            // Runs at least 50 times even if stop is set early, so four workers make at least 200
            // requests.
            for (int i = 0; !stop.load() || i < 50; ++i) {
                try {
                    // Workers start at different files and step through 4 files and 3 option
                    // strings, so they often compete for the same 12 programs.
                    cl_program p = get_program(holder, nullptr, nullptr, kFiles[(t + i) % 4],
                                               "-DT" + std::to_string(i % 3), 0x14184);
                    nulls += p == nullptr;
                } catch (...) {
                    // An exception leaving a thread function would end the whole process, so it is
                    // counted and checked after the join.
                    ++errors;
                }
                ++requests;
            }
        });
    }
    for (int round = 0; round < 60; ++round) {
        switch (round % 3) {
            case 0:
                opencl_set_cache_path(path.c_str());
                break;
            case 1:
                reset_program_cache(holder);
                break;
            default:
                opencl_clear_global_data();
                break;
        }
        std::this_thread::yield();
    }
    stop = true;
    for (auto& w : workers) w.join();

    EXPECT_EQ(0, nulls.load());
    EXPECT_EQ(0, errors.load());
    EXPECT_GE(requests.load(), 200);
    // Replaced file stores must not pile up: at most one may remain, and the reset below must
    // remove that too.
    EXPECT_LE(BinaryCacheIO::instance_cnt(), 1u);
    reset_program_cache(holder);
    EXPECT_EQ(0u, BinaryCacheIO::instance_cnt());
    EXPECT_EQ(0, opencl_test::FakeDriver::live_objects());
}

}  // namespace
