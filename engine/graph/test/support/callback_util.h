#pragma once
// Helpers of the output-callback tests: a small chain of the test kit on one
// node, callbacks that note what they saw, and the node kinds and record
// levels the tests go over.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/log.h"
#include "engine/tensor.h"
#include "graph/graph.h"
#include "support/test_oprs.h"

namespace engine {
namespace test {

// What one callback saw: one entry per call, read in place.
struct Calls {
    std::mutex mtx;  // guards seen
    std::vector<std::vector<float>> seen;

    ComputingGraph::Callback reader() {
        return [this](DeviceTensor& t) {
            const float* p = t.ptr<float>();
            std::vector<float> v(p, p + t.shape().total_nr_elems());
            std::lock_guard<std::mutex> lk(mtx);
            seen.push_back(std::move(v));
        };
    }
    std::vector<std::vector<float>> take() {
        std::lock_guard<std::mutex> lk(mtx);
        std::vector<std::vector<float>> out;
        out.swap(seen);
        return out;
    }
};

// x -> a = x + c -> b = a * x -> d = b + x, all on one node; n values.
struct Chain {
    std::shared_ptr<ComputingGraph> graph = ComputingGraph::make();
    std::shared_ptr<HostTensor> x_host;
    VarNode *a, *b, *d;
    size_t n;

    explicit Chain(CompNode cn, size_t n_ = 6, int level = 0) : n(n_) {
        register_test_opr_functions();
        graph->options().comp_node_seq_record_level = static_cast<uint8_t>(level);
        graph->options().var_sanity_check_first_run = false;
        x_host = std::make_shared<HostTensor>(make_host({n}, {}));
        std::vector<float> c(n);
        for (size_t i = 0; i < n; ++i)
            c[i] = 10.f - static_cast<float>(i);
        auto on = OprPlacementConfig().comp_node(cn);
        VarNode* x = TestInput::make(*graph, x_host, false, on);
        VarNode* cv = TestConst::make(*graph, make_host({n}, c), on);
        a = TestElemwise::make({x, cv}, elemwise_mode::ADD);
        b = TestElemwise::make({a, x}, elemwise_mode::MUL);
        d = TestElemwise::make({b, x}, elemwise_mode::ADD);
    }

    float x_of(float base, size_t i) const { return base + 0.25f * static_cast<float>(i); }
    void set_input(float base) {
        float* p = x_host->ptr<float>();
        for (size_t i = 0; i < n; ++i)
            p[i] = x_of(base, i);
    }
    std::vector<float> want_a(float base) const {
        std::vector<float> v;
        for (size_t i = 0; i < n; ++i)
            v.push_back(x_of(base, i) + 10.f - static_cast<float>(i));
        return v;
    }
    std::vector<float> want_b(float base) const {
        std::vector<float> v = want_a(base);
        for (size_t i = 0; i < n; ++i)
            v[i] *= x_of(base, i);
        return v;
    }
    std::vector<float> want_d(float base) const {
        std::vector<float> v = want_b(base);
        for (size_t i = 0; i < n; ++i)
            v[i] += x_of(base, i);
        return v;
    }
};

struct NodeLevel {
    const char* node;
    int level;
};

inline std::string name_of(const NodeLevel& c) {
    return std::string(c.node) + " level " + std::to_string(c.level);
}

// every node kind at every level it can run (default_cpu can not record)
inline const NodeLevel kAllCases[] = {
        {"cpu0", 0},           {"cpu0", 1},           {"cpu0", 2},
        {"cpu:default", 0},    {"cpu:default", 1},    {"cpu:default", 2},
        {"default_cpu()", 0},  {"default_cpu()", 1},  {"multithread:default:4", 0},
        {"multithread:default:4", 1}, {"multithread:default:4", 2},
        {"multithread2:0", 0}, {"multithread2:0", 1}, {"multithread2:0", 2},
};

// Compiles spec on g; at level 2 the graph goes, as the level asks; with
// fake_first a fake execution runs first (level 2: the compile makes it).
inline std::unique_ptr<AsyncExecutable> compile_for(Chain& g,
                                                    const ComputingGraph::OutputSpec& spec,
                                                    int level, bool fake_first) {
    int old = set_log_level(4);
    auto exec = g.graph->compile(spec);
    set_log_level(old);
    if (level == 2) {
        release_unique_graph(g.graph);
    } else if (fake_first) {
        g.graph->options().fake_next_exec = true;
        g.set_input(-100);
        exec->execute().wait();
    }
    return exec;
}

}  // namespace test
}  // namespace engine
