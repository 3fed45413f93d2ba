// Output callbacks of graphs that run from several threads at once and
// share their node: each callback once per run, on its own run's values.
#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "support/callback_util.h"

namespace engine {
namespace test {
namespace {

// Four threads on one node, at record levels 0, 1, 2 and 0 after a fake run.
TEST(OutputCallbackThreadTest, GraphsSharingANodeRunFromSeveralThreads) {
    for (const char* node : {"cpu0", "cpu:default", "multithread:default:3", "multithread2:0"}) {
        SCOPED_TRACE(node);
        std::vector<std::string> errors(4);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                int level = t % 3;
                Chain g(CompNode::load(node), 5 + t, level);
                Calls on_a, on_d;
                auto exec = compile_for(g, {{g.a, on_a.reader()}, {g.d, on_d.reader()}}, level,
                                        t == 3);
                for (int run = 0; run < 40 && errors[t].empty(); ++run) {
                    float base = static_cast<float>(run * 7 + t);
                    g.set_input(base);
                    try {
                        exec->execute().wait();
                    } catch (const std::exception& e) {
                        errors[t] = "run " + std::to_string(run) + ": " + e.what();
                        break;
                    }
                    auto a = on_a.take(), d = on_d.take();
                    if (a.size() != 1 || d.size() != 1)
                        errors[t] = "run " + std::to_string(run) + ": calls " +
                                    std::to_string(a.size()) + " " + std::to_string(d.size());
                    else if (a[0] != g.want_a(base) || d[0] != g.want_d(base))
                        errors[t] = "run " + std::to_string(run) + ": values";
                }
            });
        for (auto& th : threads)
            th.join();
        for (int t = 0; t < 4; ++t)
            EXPECT_EQ(errors[t], "") << "thread " << t;
    }
}

}  // namespace
}  // namespace test
}  // namespace engine
