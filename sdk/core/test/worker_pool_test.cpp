// The SDK worker pool: its standard-output lines, what runs, in which order,
// and what never runs.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "sdk/worker_pool.h"
#include "support/sdk_test_support.h"

namespace {

using sdk_test::sdk_texts_of;
using Texts = std::vector<std::string>;

struct Counters {
    std::atomic<int> ran{0}, destroyed{0};
};

class CountingTask final : public sdk::PoolTask {
public:
    CountingTask(Counters* c, std::function<void()> body = {}) : m_c(c), m_body(std::move(body)) {}
    ~CountingTask() override { m_c->destroyed.fetch_add(1); }
    void run() override {
        if (m_body) m_body();
        m_c->ran.fetch_add(1);
    }

private:
    Counters* m_c;
    std::function<void()> m_body;
};

std::string pool_output(uint64_t n) {
    testing::internal::CaptureStdout();
    { sdk::WorkerPool pool(n); }
    return testing::internal::GetCapturedStdout();
}

TEST(SdkWorkerPool, StdoutLines) {
    EXPECT_EQ("thread pool create 0 threads\nthread pool joined\n", pool_output(0));
    EXPECT_EQ("thread pool create 3 threads\nthread complete.\nthread complete.\nthread "
              "complete.\nthread pool joined\n",
              pool_output(3));
}

TEST(SdkWorkerPool, TasksPushedBeforeDestructionAllRun) {
    Counters c;
    testing::internal::CaptureStdout();
    {
        sdk::WorkerPool pool(4);
        for (int i = 0; i < 1000; ++i) pool.push(std::make_unique<CountingTask>(&c));
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(1000, c.ran.load());
    EXPECT_EQ(1000, c.destroyed.load());
}

TEST(SdkWorkerPool, OneWorkerKeepsPushOrder) {
    Counters c;
    std::vector<int> order;  // written by the one worker only
    testing::internal::CaptureStdout();
    {
        sdk::WorkerPool pool(1);
        for (int i = 0; i < 100; ++i)
            pool.push(std::make_unique<CountingTask>(&c, [&order, i] { order.push_back(i); }));
    }
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(100u, order.size());
    for (int i = 0; i < 100; ++i) EXPECT_EQ(i, order[i]);
}

// A task pushed behind the stop signals is destroyed with the queue, unrun.
TEST(SdkWorkerPool, TaskAfterTheStopNeverRuns) {
    Counters c;
    testing::internal::CaptureStdout();
    {
        sdk::WorkerPool pool(2);
        pool.stop_workers();
        pool.push(std::make_unique<CountingTask>(&c));
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, c.ran.load());
    EXPECT_EQ(1, c.destroyed.load());
    EXPECT_NE(std::string::npos, out.find("thread pool joined"));
}

// A task blocked in its run leaves the other threads to the rest.
TEST(SdkWorkerPool, SlowTaskDelaysNoOtherThread) {
    Counters c, quick;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    int quick_done = 0;
    int slow_ran_meanwhile = -1;
    sdk_test::stdout_of([&] {
        sdk::WorkerPool pool(3);
        pool.push(std::make_unique<CountingTask>(&c, [&] {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return release; });
        }));
        for (int i = 0; i < 20; ++i) {
            pool.push(std::make_unique<CountingTask>(&quick, [&] {
                std::lock_guard<std::mutex> lock(m);
                ++quick_done;
                cv.notify_all();
            }));
        }
        // the quick tasks end while the slow one blocks (or never: the
        // test's timeout)
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return quick_done == 20; });
        slow_ran_meanwhile = c.ran.load();
        release = true;
        cv.notify_all();
    });
    EXPECT_EQ(0, slow_ran_meanwhile);
    EXPECT_EQ(1, c.ran.load());
    EXPECT_EQ(20, quick.ran.load());
}

// A failing task is logged; the process and the pool go on.
TEST(SdkWorkerPool, FailingTaskIsLogged) {
    Counters c;
    Texts lines = sdk_texts_of([&] {
        testing::internal::CaptureStdout();
        {
            sdk::WorkerPool pool(1);
            pool.push(std::make_unique<CountingTask>(&c, [] { throw std::runtime_error("boom"); }));
            pool.push(std::make_unique<CountingTask>(&c));
        }
        testing::internal::GetCapturedStdout();
    });
    EXPECT_EQ(Texts{"SDK[ERR] boom"}, lines);
    EXPECT_EQ(1, c.ran.load());
    EXPECT_EQ(2, c.destroyed.load());
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Bytes of address space the process maps now.
uint64_t mapped_bytes() {
    unsigned long long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return pages * uint64_t(sysconf(_SC_PAGESIZE));
}

// A pool whose threads cannot all start fails as the start failed, after the
// ones that started stopped: in a child whose address space allows few
// thread stacks (exit 0: failed so; 3: the limit is not enforced here, as
// under qemu).
TEST(SdkWorkerPool, ThreadsThatCannotStartFailThePool) {
    std::fflush(stdout);
    pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
        const uint64_t limit = mapped_bytes() + (256ull << 20);
        rlimit lim{limit, limit};
        if (setrlimit(RLIMIT_AS, &lim)) std::_Exit(3);
        void* probe = mmap(nullptr, 1ull << 30, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (probe != MAP_FAILED) std::_Exit(3);
        try {
            sdk::WorkerPool pool(100000);
        } catch (const std::system_error&) {
            std::_Exit(0);
        }
        std::_Exit(1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "no address-space limit";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}
#endif

}  // namespace
