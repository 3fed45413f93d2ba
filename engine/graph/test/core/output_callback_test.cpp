// Output callbacks of compiled graphs: called once per execution that
// computes, on that execution's values, at every record level and on every
// kind of CPU node; callbacks that fail, that hand work back to the node or
// run another function, that take long, and whose function goes while they
// are still queued.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/comp_node_env.h"
#include "support/callback_util.h"
#include "support/graph_test_util.h"

namespace engine {
namespace test {
namespace {

CompNode node_of(const std::string& name) {
    return name == "default_cpu()" ? CompNode::default_cpu() : CompNode::load(name);
}

OprPlacementConfig on(CompNode cn) {
    return OprPlacementConfig().comp_node(cn);
}

TEST(OutputCallbackTest, EveryCallbackOncePerComputedRunOnEveryNodeAndLevel) {
    auto check_case = [](const NodeLevel& c, bool fake_first) {
        Chain g(node_of(c.node), 6, c.level);
        Calls on_a, on_b1, on_b2, on_d;
        // two callbacks on b (one operator input, called in spec order), d
        // without a callback beside it
        ComputingGraph::OutputSpec spec{{g.a, on_a.reader()},
                                        {g.b, on_b1.reader()},
                                        {g.d, {}},
                                        {g.b, on_b2.reader()},
                                        {g.d, on_d.reader()}};
        auto exec = compile_for(g, spec, c.level, fake_first);
        for (Calls* calls : {&on_a, &on_b1, &on_b2, &on_d})
            EXPECT_EQ(calls->take().size(), 0u) << "called in the fake run";
        for (int run = 0; run < 5; ++run) {
            float base = static_cast<float>(run * 3);
            g.set_input(base);
            exec->execute().wait();
            auto a = on_a.take(), b1 = on_b1.take(), b2 = on_b2.take(), d = on_d.take();
            ASSERT_EQ(a.size(), 1u) << "run " << run;
            ASSERT_EQ(b1.size(), 1u) << "run " << run;
            ASSERT_EQ(b2.size(), 1u) << "run " << run;
            ASSERT_EQ(d.size(), 1u) << "run " << run;
            EXPECT_EQ(a[0], g.want_a(base)) << "run " << run;
            EXPECT_EQ(b1[0], g.want_b(base)) << "run " << run;
            EXPECT_EQ(b2[0], g.want_b(base)) << "run " << run;
            EXPECT_EQ(d[0], g.want_d(base)) << "run " << run;
        }
    };
    for (const NodeLevel& c : kAllCases)
        for (bool fake_first : {false, true}) {
            if (c.level == 2 && !fake_first)
                continue;
            SCOPED_TRACE(name_of(c) + (fake_first ? " fake first" : ""));
            check_case(c, fake_first);
        }
}

TEST(OutputCallbackTest, CallbacksOnTwoNodesOncePerRun) {
    // outputs on two nodes: no recording (level 1 refuses it), each
    // callback still once per run on its run's values
    const std::pair<const char*, const char*> pairs[] = {
            {"cpu0", "cpu1"}, {"cpu:default", "cpu0"}, {"multithread:default:2", "multithread2:0"}};
    for (auto nodes : pairs)
        for (int level : {0, 1}) {
            SCOPED_TRACE(std::string(nodes.first) + "+" + nodes.second + " level " +
                         std::to_string(level));
            Chain g0(CompNode::load(nodes.first), 4, level);
            // a second chain in the same graph on the other node
            CompNode cn1 = CompNode::load(nodes.second);
            auto y_host = std::make_shared<HostTensor>(make_host({4}, {}));
            VarNode* y = TestInput::make(*g0.graph, y_host, false, on(cn1));
            VarNode* yy = TestElemwise::make({y, y}, elemwise_mode::MUL);
            Calls on_a, on_yy;
            int old = set_log_level(4);
            auto exec = g0.graph->compile({{g0.a, on_a.reader()}, {yy, on_yy.reader()}});
            set_log_level(old);
            for (int run = 0; run < 4; ++run) {
                float base = static_cast<float>(run);
                g0.set_input(base);
                for (size_t i = 0; i < 4; ++i)
                    y_host->ptr<float>()[i] = base + static_cast<float>(i);
                exec->execute().wait();
                auto a = on_a.take(), v = on_yy.take();
                ASSERT_EQ(a.size(), 1u) << run;
                ASSERT_EQ(v.size(), 1u) << run;
                EXPECT_EQ(a[0], g0.want_a(base)) << run;
                std::vector<float> want;
                for (size_t i = 0; i < 4; ++i)
                    want.push_back((base + i) * (base + i));
                EXPECT_EQ(v[0], want) << run;
            }
        }
}

TEST(OutputCallbackTest, FailingCallbackRaisesOnceAtWaitAndNextRunIsClean) {
    auto check_case = [](const NodeLevel& c, int fail_run) {
        Chain g(node_of(c.node), 6, c.level);
        Calls on_a, on_d;
        auto fail_now = std::make_shared<std::atomic<bool>>(false);
        auto failing = [fail_now](DeviceTensor&) {
            if (fail_now->exchange(false))
                throw std::runtime_error("callback failed");
        };
        auto exec = compile_for(g, {{g.a, on_a.reader()}, {g.b, failing}, {g.d, on_d.reader()}},
                                c.level, false);
        for (int run = 0; run < 5; ++run) {
            float base = static_cast<float>(run);
            g.set_input(base);
            fail_now->store(run == fail_run);
            EXPECT_EQ(graph_error_of([&] { exec->execute(); }), "<no error>") << run;
            std::string err = graph_error_of([&] { exec->wait(); });
            if (run == fail_run)
                EXPECT_NE(err.find("callback failed"), std::string::npos) << err;
            else
                EXPECT_EQ(err, "<no error>") << run;
            EXPECT_EQ(graph_error_of([&] { exec->wait(); }), "<no error>") << run;
            auto a = on_a.take(), d = on_d.take();
            if (run == fail_run)
                continue;
            ASSERT_EQ(a.size(), 1u) << run;
            ASSERT_EQ(d.size(), 1u) << run;
            EXPECT_EQ(a[0], g.want_a(base)) << run;
            EXPECT_EQ(d[0], g.want_d(base)) << run;
        }
    };
    for (const NodeLevel& c : kAllCases)
        for (int fail_run : {0, 1, 3}) {
            SCOPED_TRACE(name_of(c) + " failing in run " + std::to_string(fail_run));
            check_case(c, fail_run);
        }
}

TEST(OutputCallbackTest, CallbackHandsWorkBackToTheNode) {
    // a callback that copies its value out, syncs the node and dispatches
    // plain and split tasks of its own: all of it done by the time wait
    // returns, on the run's values
    auto check_case = [](const NodeLevel& c) {
        CompNode cn = node_of(c.node);
        Chain g(cn, 6, c.level);
        struct Seen {
            std::mutex mtx;
            std::vector<std::vector<float>> copies;
            std::atomic<int> tasks{0};
        };
        auto seen = std::make_shared<Seen>();
        auto copy_out = [seen, cn](DeviceTensor& t) {
            HostTensor h;
            h.copy_from(t);
            cn.env().dispatcher()->dispatch([seen] { seen->tasks.fetch_add(1); });
            cn.env().dispatcher()->dispatch([seen](size_t, size_t) { seen->tasks.fetch_add(10); },
                                            3);
            cn.sync();
            const float* p = h.ptr<float>();
            std::lock_guard<std::mutex> lk(seen->mtx);
            seen->copies.emplace_back(p, p + h.shape().total_nr_elems());
        };
        auto exec = compile_for(g, {{g.b, copy_out}}, c.level, false);
        for (int run = 0; run < 4; ++run) {
            float base = static_cast<float>(run + 1);
            g.set_input(base);
            EXPECT_EQ(graph_error_of([&] { exec->execute().wait(); }), "<no error>") << run;
            EXPECT_EQ(seen->tasks.exchange(0), 31) << run;
            std::lock_guard<std::mutex> lk(seen->mtx);
            ASSERT_EQ(seen->copies.size(), 1u) << run;
            EXPECT_EQ(seen->copies[0], g.want_b(base)) << run;
            seen->copies.clear();
        }
    };
    for (const NodeLevel& c : kAllCases) {
        SCOPED_TRACE(name_of(c));
        check_case(c);
    }
}

TEST(OutputCallbackTest, CallbackRunsAnotherFunctionOnTheNode) {
    // the callback of one function executes and waits for another one on
    // the same node, at every pair of record levels
    for (const char* node : {"cpu0", "cpu:default", "multithread:default:2", "multithread2:0"})
        for (int outer_level : {0, 1, 2})
            for (int inner_level : {0, 1, 2}) {
                SCOPED_TRACE(std::string(node) + " outer " + std::to_string(outer_level) +
                             " inner " + std::to_string(inner_level));
                CompNode cn = CompNode::load(node);
                Chain inner(cn, 3, inner_level);
                Calls on_inner;
                auto inner_exec = compile_for(inner, {{inner.d, on_inner.reader()}}, inner_level,
                                              false);
                Chain outer(cn, 5, outer_level);
                Calls on_outer;
                auto on_outer_cb = on_outer.reader();
                float inner_base = 0;
                auto run_inner = [&](DeviceTensor& t) {
                    on_outer_cb(t);
                    inner.set_input(inner_base);
                    inner_exec->execute().wait();
                };
                auto exec = compile_for(outer, {{outer.b, run_inner}}, outer_level, false);
                for (int run = 0; run < 4; ++run) {
                    float base = static_cast<float>(run);
                    inner_base = base + 100;
                    outer.set_input(base);
                    EXPECT_EQ(graph_error_of([&] { exec->execute().wait(); }), "<no error>");
                    auto o = on_outer.take(), i = on_inner.take();
                    ASSERT_EQ(o.size(), 1u) << run;
                    ASSERT_EQ(i.size(), 1u) << run;
                    EXPECT_EQ(o[0], outer.want_b(base)) << run;
                    EXPECT_EQ(i[0], inner.want_d(base + 100)) << run;
                }
            }
}

// The sleep only widens the window in which a wait that does not wait for
// the callback would return; no result depends on it.
TEST(OutputCallbackTest, WaitReturnsAfterASlowCallback) {
    auto check_case = [](const NodeLevel& c) {
        Chain g(node_of(c.node), 6, c.level);
        auto done = std::make_shared<std::atomic<int>>(0);
        auto slow = [done](DeviceTensor&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            done->fetch_add(1);
        };
        Calls on_d;
        auto exec = compile_for(g, {{g.b, slow}, {g.d, on_d.reader()}}, c.level, false);
        for (int run = 0; run < 2; ++run) {
            g.set_input(static_cast<float>(run));
            exec->execute().wait();
            EXPECT_EQ(done->exchange(0), 1) << run;
            auto d = on_d.take();
            ASSERT_EQ(d.size(), 1u);
            EXPECT_EQ(d[0], g.want_d(static_cast<float>(run)));
        }
    };
    for (const NodeLevel& c : kAllCases) {
        SCOPED_TRACE(name_of(c));
        check_case(c);
    }
}

TEST(OutputCallbackTest, FunctionAndGraphGoWhileTheCallbackIsQueued) {
    // the node's worker is held until the run is queued behind it; then the
    // function and its graph go without a wait (level 0 runs on the worker,
    // levels 1 and 2 replay on the caller); the callback still runs once, on
    // the run's values
    for (const char* node : {"cpu0", "multithread2:0"}) {
        for (int level : {0, 1, 2}) {
            SCOPED_TRACE(std::string(node) + " level " + std::to_string(level));
            CompNode cn = CompNode::load(node);
            auto calls = std::make_shared<Calls>();
            std::vector<float> want;
            {
                Chain g(cn, 6, level);
                auto exec = compile_for(g, {{g.d, calls->reader()}}, level, false);
                // level 1: the first run is plain, the second records and replays
                for (int run = 0; run < 2; ++run) {
                    g.set_input(static_cast<float>(run));
                    exec->execute().wait();
                }
                calls->take();
                auto hold = std::make_shared<std::atomic<bool>>(true);
                cn.env().dispatcher()->dispatch([hold] {
                    while (hold->load())
                        std::this_thread::yield();
                });
                g.set_input(5);
                want = g.want_d(5);
                exec->execute();
                hold->store(false);
                exec.reset();
                g.graph.reset();
            }
            cn.sync();
            auto seen = calls->take();
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0], want);
        }
    }
}

}  // namespace
}  // namespace test
}  // namespace engine
