#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "dnn/conv_bias_holder.h"
#include "dnn/dispatcher.h"
#include "dnn/handle.h"
#include "support/fake_handle.h"

using namespace dnn;
using dnn_test::CpuEnv;
using dnn_test::ScopedCreator;

namespace {

constexpr int kThreads = 8;

// Releases all threads at once so that their first calls overlap.
template <typename Fn>
std::vector<void*> run_concurrently(Fn fn) {
    std::atomic<int> ready{0};
    std::vector<void*> results(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            results[i] = fn();
        });
    }
    for (auto& t : threads) t.join();
    return results;
}

// A creator slow enough that the other threads reach the lock meanwhile.
class SlowOpr final : public OperatorBase {
public:
    static constexpr OprKind kKind = OprKind::ConvBias;
    struct Param {
        int value = 0;
    };
    explicit SlowOpr(Handle* h) : OperatorBase(h) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    bool is_thread_safe() const override { return true; }
    Param& param() { return m_param; }

private:
    Param m_param;
};

OperatorCreator counting_creator(std::atomic<int>* created) {
    return [created](Handle* h) -> std::unique_ptr<OperatorBase> {
        created->fetch_add(1);
        return std::make_unique<SlowOpr>(h);
    };
}

}  // namespace

TEST(HandleThreads, RelayoutAuxiliaryCreatedOnceUnderConcurrentFirstUse) {
    std::atomic<int> created{0};
    ScopedCreator reg(OprKind::Relayout, counting_creator(&created),
                      ScopedCreator::Table::AUXILIARY);
    CpuEnv env(0);
    auto results = run_concurrently([&]() -> void* { return env.handle()->relayout_opr(); });
    EXPECT_EQ(created.load(), 1);
    for (void* r : results) EXPECT_EQ(r, results[0]);
}

TEST(HandleThreads, ConvBiasHolderCreatedOnceUnderConcurrentFirstUse) {
    std::atomic<int> created{0};
    ScopedCreator reg(OprKind::ConvBias, counting_creator(&created));
    ConvBiasOprHolderT<SlowOpr> holder;
    auto results = run_concurrently([&]() -> void* { return holder.get_opr({}); });
    EXPECT_EQ(created.load(), 1);
    for (void* r : results) EXPECT_EQ(r, results[0]);
}

TEST(HandleThreads, InplaceHandleMadeOnceUnderConcurrentFirstUse) {
    auto results = run_concurrently([]() -> void* { return inplace_cpu_handle(1).get(); });
    for (void* r : results) EXPECT_EQ(r, results[0]);
}

namespace {

// A task record that says which task it is and checks its own bytes.
struct TaggedRecord : RecycledTaskRecord<TaggedRecord> {
    uint64_t tag;
    uint64_t check[6];
    std::atomic<int>* runs;
    explicit TaggedRecord(uint64_t t, std::atomic<int>* r) : tag(t), runs(r) {
        for (uint64_t& c : check) c = ~t;
    }
    void operator()() const {
        bool intact = true;
        for (uint64_t c : check) intact = intact && c == ~tag;
        runs[tag].fetch_add(intact ? 1 : 1000);
    }
};

}  // namespace

TEST(HandleThreads, RecycledTaskRecordsMadeAndDestroyedOnDifferentThreads) {
    // producers make tasks, workers run and destroy them (blocks move from
    // thread to thread, as with a comp node's worker); every task runs once
    // with its own record intact, and the threads' exits free what they kept
    constexpr int kProducers = 3, kPerProducer = 4000;
    std::vector<std::atomic<int>> runs(kProducers * kPerProducer);
    std::mutex mtx;  // guards queue and done
    std::condition_variable cv;
    std::deque<CpuDispatcher::Task> queue;
    int done = 0;
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                CpuDispatcher::Task t{TaggedRecord(uint64_t(p * kPerProducer + i), runs.data())};
                if (i % 3 == 0) {
                    t();  // made and destroyed here
                    continue;
                }
                std::lock_guard<std::mutex> lk(mtx);
                queue.push_back(std::move(t));
                cv.notify_one();
            }
            std::lock_guard<std::mutex> lk(mtx);
            ++done;
            cv.notify_all();
        });
    }
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&] {
            for (;;) {
                std::unique_lock<std::mutex> lk(mtx);
                cv.wait(lk, [&] { return !queue.empty() || done == kProducers; });
                if (queue.empty()) return;
                CpuDispatcher::Task t = std::move(queue.front());
                queue.pop_front();
                lk.unlock();
                t();
            }
        });
    }
    for (auto& t : threads) t.join();
    int bad = 0;
    for (auto& r : runs) bad += r.load() != 1;
    EXPECT_EQ(bad, 0);
}

namespace {

// A large record, so that blocks a thread keeps show in the heap's totals.
struct BulkyRecord : RecycledTaskRecord<BulkyRecord> {
    unsigned char bytes[4000] = {};
    void operator()() const {}
};

using TaskList = std::vector<CpuDispatcher::Task>;

}  // namespace

TEST(HandleThreads, RecordsFreedAfterAThreadsLocalDestructorsGoBackToTheHeap) {
    // a thread-specific value's destructor runs after the thread's
    // thread_local destructors: the records it frees, whether the thread
    // made them before or makes them there, must not stay in a list nothing
    // frees any more
    struct Case {
        const char* what;
        bool made_in_destructor;
    };
    const Case cases[] = {{"made by the thread", false}, {"made in the destructor", true}};
    for (const Case& c : cases) {
        pthread_key_t key;
        ASSERT_EQ(pthread_key_create(&key,
                                     [](void* p) {
                                         auto* tasks = static_cast<TaskList*>(p);
                                         if (tasks->empty()) {
                                             for (int i = 0; i < 6; ++i)
                                                 tasks->emplace_back(BulkyRecord());
                                         }
                                         delete tasks;
                                     }),
                  0);
        auto run_threads = [&] {
            for (int t = 0; t < 16; ++t) {
                std::thread th([&] {
                    auto* tasks = new TaskList;
                    for (int i = 0; !c.made_in_destructor && i < 6; ++i)
                        tasks->emplace_back(BulkyRecord());
                    pthread_setspecific(key, tasks);
                });
                th.join();
            }
        };
        run_threads();  // the heap's own growth for threads comes first
        size_t before = mallinfo2().uordblks;
        run_threads();
        size_t after = mallinfo2().uordblks;
        pthread_key_delete(key);
        // kept blocks would be 16 x 6 x 4000 bytes
        EXPECT_LT(after, before + 64 * 1024)
                << c.what << ": bytes before " << before << ", after " << after;
    }
}
