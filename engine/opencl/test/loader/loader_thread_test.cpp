/*
 * Races the first OpenCL calls of eight threads against each other, then checks from the return
 * values and the captured debug log that the library was opened a single time. The four rounds run
 * in a child each, so that no round finds the library loaded by the one before.
 */
#include <android/log.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "opencl/cl_headers.h"
#include "opencl/loader.h"
#include "support/opencl_test_support.h"

namespace {

// Threads that make their first OpenCL calls at once load the library once,
// and each sees the library's answer.
TEST(OpenCLLoaderThreads, FirstCallsAtOnceLoadOnce) {
    for (int round = 0; round < 4; ++round) {
        EXPECT_IN_CHILD({
            setenv("LIBOPENCL_PATH", VYN_PARTIAL_OPENCL_PATH, 1);
            dnn::opencl::opencl_stub_set_default_paths_for_test({});
            platform::log_capture_start();
            opencl_test::StdioCapture capture;
            constexpr int kThreads = 8;
            std::atomic<int> ready{0};
            std::vector<cl_int> results(kThreads, -1);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    ready.fetch_add(1);
                    // Spins until all eight threads have counted in. Without this wait an early
                    // thread could finish the load before the last one is even created, and
                    // nothing would be raced.
                    while (ready.load() < kThreads) {
                    }
                    cl_uint n = 0;
                    // Threads 0, 3 and 6 expect 7, threads 1, 4 and 7 expect 123, threads 2 and 5
                    // expect 124. A thread writes no slot of results but its own, so the vector
                    // needs no lock.
                    switch (t % 3) {
                        case 0:
                            // A failed call gives -1, which matches none of the expected values.
                            results[t] = clGetPlatformIDs(0, nullptr, &n) == CL_SUCCESS ? cl_int(n) : -1;
                            break;
                        case 1:
                            results[t] = clFlush(nullptr);
                            break;
                        default:
                            results[t] = clFinish(nullptr);
                            break;
                    }
                });
            }
            for (auto& th : threads) th.join();
            capture.stop();
            auto debug = opencl_test::texts_of(platform::log_capture_stop(), "opencl-stub",
                                               ANDROID_LOG_DEBUG);
            const cl_int expected[] = {7, 123, 124};
            for (int t = 0; t < kThreads; ++t)
                EXPECT_EQ(expected[t % 3], results[t]) << "thread " << t;
            const std::string opened =
                    std::string("try dlopen OpenCL lib : ") + VYN_PARTIAL_OPENCL_PATH + " successed\n";
            EXPECT_EQ(1u, opencl_test::count_of(debug, opened));
            EXPECT_EQ(1u, opencl_test::count_of(
                                  debug, std::string("use opencl: ") + VYN_PARTIAL_OPENCL_PATH + "\n"));
            EXPECT_EQ(2u + 98u, debug.size());
        });
    }
}

}  // namespace
