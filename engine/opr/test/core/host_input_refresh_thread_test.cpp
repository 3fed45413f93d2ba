// Host inputs that get new bytes between runs: views of them on another comp
// node of the same memory follow the new bytes and keep their own node, in
// random graphs over cpu0 and cpu1; a recording made over the old bytes is
// made again without an error in the log.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "android/log.h"
#include "opr/basic_arith.h"
#include "opr/io.h"
#include "opr/registration.h"
#include "platform/log_capture.h"
#include "support/run_graph.h"

namespace engine {
namespace test {
namespace {

using namespace opr;
using Mode = Elemwise::Mode;

OprPlacementConfig on(CompNode cn) {
    return OprPlacementConfig().comp_node(cn);
}

VarNode* elemwise(Mode mode, const VarNodeArray& inp, CompNode cn) {
    Elemwise::Param p;
    p.mode = mode;
    return Elemwise::make(inp, p, on(cn));
}

// Inputs, copies to either node and arithmetic; each var knows how to
// compute its value from the host inputs.
class RandomTwoNodeGraph {
public:
    explicit RandomTwoNodeGraph(uint32_t seed) : m_rng(seed) {
        m_cn[0] = CompNode::load("cpu0");
        m_cn[1] = CompNode::load("cpu1");
        // the lists on the calling thread, or one "comp_node_dispatch:" thread
        // per node; and every var dynamic for some
        const uint16_t levels[] = {1, 2, 6};
        graph->options().dispatch_level = levels[pick(3)];
        graph->options().force_dynamic_alloc = pick(4) == 0;
        const size_t lens[] = {1, 3, 4, 7, 16, 33};
        m_len = lens[pick(6)];
        size_t nr_inputs = 1 + pick(3);
        for (size_t i = 0; i < nr_inputs; ++i) {
            CompNode host_cn = m_cn[pick(2)];
            auto host = std::make_shared<HostTensor>(host_cn, dnn::TensorShape{m_len});
            m_hosts.push_back(host);
            refill(i, true);
            VarNode* v = HostToDeviceCopy::make(*graph, host, {}, on(m_cn[pick(2)]));
            add(v, [this, i](size_t k) { return m_hosts[i]->ptr<float>()[k]; });
        }
        size_t nr_oprs = 2 + pick(7);
        for (size_t n = 0; n < nr_oprs; ++n) {
            size_t a = pick(m_vars.size()), b = pick(m_vars.size());
            CompNode cn = m_cn[pick(2)];
            auto fa = m_refs[a], fb = m_refs[b];
            switch (pick(4)) {
                case 0:
                case 1:  // the copy the fault was in: a read-only view across nodes
                    add(Copy::make(m_vars[a], on(cn)), fa);
                    break;
                case 2:
                    add(elemwise(Mode::ADD, {m_vars[a], m_vars[b]}, cn),
                        [fa, fb](size_t k) { return fa(k) + fb(k); });
                    break;
                default:
                    add(elemwise(Mode::MUL, {m_vars[a], m_vars[b]}, cn),
                        [fa, fb](size_t k) { return fa(k) * fb(k); });
                    break;
            }
        }
        // the last var and a few others, each read back by the usual copy
        m_outputs.push_back(m_vars.size() - 1);
        for (size_t n = pick(3); n; --n)
            m_outputs.push_back(pick(m_vars.size()));
        m_got.resize(m_outputs.size());
        ComputingGraph::OutputSpec spec;
        for (size_t i = 0; i < m_outputs.size(); ++i) {
            VarNode* var = m_vars[m_outputs[i]];
            CompNode want = var->comp_node();
            spec.push_back({var, [this, i, want](DeviceTensor& t) {
                                m_got[i].cn = t.comp_node();
                                m_got[i].want = want;
                                m_got[i].host.copy_from(t);
                            }});
        }
        m_exec = graph->compile(spec);
    }

    // New bytes for some inputs (a new tensor, as a caller assigning one
    // does) or new values in place for others.
    void refill_inputs() {
        for (size_t i = 0; i < m_hosts.size(); ++i)
            refill(i, pick(3) != 0);
    }

    void run_and_check(const std::string& what) {
        m_exec->execute().wait();
        // the host copies were queued on the outputs' nodes
        m_cn[0].sync();
        m_cn[1].sync();
        for (size_t i = 0; i < m_outputs.size(); ++i) {
            const Got& g = m_got[i];
            ASSERT_EQ(g.want, g.cn) << what << " output " << i << " reports " << g.cn.to_string();
            ASSERT_EQ(m_len, g.host.shape().total_nr_elems()) << what;
            const float* p = g.host.ptr<float>();
            for (size_t k = 0; k < m_len; ++k)
                ASSERT_EQ(m_refs[m_outputs[i]](k), p[k]) << what << " output " << i << " at " << k;
        }
    }

    std::shared_ptr<ComputingGraph> graph = ComputingGraph::make();

private:
    struct Got {
        CompNode cn, want;
        HostTensor host;
    };

    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(m_rng); }

    void refill(size_t i, bool new_bytes) {
        HostTensor& h = *m_hosts[i];
        if (new_bytes)
            h = HostTensor(h.comp_node(), dnn::TensorShape{m_len});
        // quarters in [-1, 1]: sums and products stay exact and small
        float* p = h.ptr<float>();
        for (size_t k = 0; k < m_len; ++k)
            p[k] = static_cast<float>(static_cast<int>(pick(9)) - 4) / 4.f;
    }

    void add(VarNode* var, std::function<float(size_t)> ref) {
        m_vars.push_back(var);
        m_refs.push_back(std::move(ref));
    }

    std::mt19937 m_rng;
    CompNode m_cn[2];
    size_t m_len = 0;
    std::vector<std::shared_ptr<HostTensor>> m_hosts;
    VarNodeArray m_vars;
    std::vector<std::function<float(size_t)>> m_refs;
    std::vector<size_t> m_outputs;
    std::vector<Got> m_got;
    std::unique_ptr<AsyncExecutable> m_exec;
};

class HostInputRefreshTest : public ::testing::Test {
protected:
    void SetUp() override { init_engine(); }
};

TEST_F(HostInputRefreshTest, ReadOnlyCopyOnAnotherNodeKeepsItsNode) {
    CompNode cpu0 = CompNode::load("cpu0"), cpu1 = CompNode::load("cpu1");
    auto graph = ComputingGraph::make();
    auto h = std::make_shared<HostTensor>(host_f32({4}, {1, 2, 3, 4}));
    *h = HostTensor(cpu0, {4});
    VarNode* x = HostToDeviceCopy::make(*graph, h, {}, on(cpu0));
    VarNode* y = Copy::make(x, on(cpu1));
    CompNode seen;
    HostTensor got;
    auto exec = graph->compile({{y, [&](DeviceTensor& t) {
                                     seen = t.comp_node();
                                     got.copy_from(t);
                                 }}});
    for (int run = 0; run < 3; ++run) {
        *h = HostTensor(cpu0, {4});
        for (int k = 0; k < 4; ++k)
            h->ptr<float>()[k] = static_cast<float>(10 * run + k);
        exec->execute().wait();
        cpu1.sync();
        EXPECT_TRUE(y->owner_opr()->cast_final_safe<Copy>().mem_fwd_success());
        EXPECT_EQ(cpu1, seen) << "run " << run << ": " << seen.to_string();
        EXPECT_EQ(h->raw_ptr(), y->dev_tensor().raw_ptr()) << "run " << run;
        float r = static_cast<float>(10 * run);
        EXPECT_EQ((std::vector<float>{r, r + 1, r + 2, r + 3}), values_f32(got)) << "run " << run;
    }
}

TEST_F(HostInputRefreshTest, RandomTwoNodeGraphsWithInputsReplacedBetweenRuns) {
    constexpr uint32_t kGraphs = 50, kRuns = 8;
    for (uint32_t seed = 1; seed <= kGraphs; ++seed) {
        RandomTwoNodeGraph g(seed);
        for (uint32_t run = 0; run < kRuns; ++run) {
            std::string what = "graph " + std::to_string(seed) + " run " + std::to_string(run);
            g.run_and_check(what);
            if (::testing::Test::HasFatalFailure())
                return;
            g.refill_inputs();
        }
    }
}

// At record level 1 a host input on new bytes drops the recording, which the
// next runs make again; the reason is no error.
TEST_F(HostInputRefreshTest, RecordingRemadeForNewHostBytesLogsNoError) {
    for (const char* node : {"cpu0", "cpu:default"}) {
        SCOPED_TRACE(node);
        CompNode cn = CompNode::load(node);
        auto graph = ComputingGraph::make();
        graph->options().comp_node_seq_record_level = 1;
        auto h = std::make_shared<HostTensor>(cn, dnn::TensorShape{4});
        VarNode* x = HostToDeviceCopy::make(*graph, h, {}, on(cn));
        VarNode* y = elemwise(Mode::ADD, {x, x}, cn);
        HostTensor got;
        auto exec = graph->compile({{y, [&](DeviceTensor& t) { got.copy_from(t); }}});
        int old = set_log_level(0);
        platform::log_capture_start();
        for (int run = 0; run < 8; ++run) {
            if (run % 3 == 2)
                *h = HostTensor(cn, {4});
            for (int k = 0; k < 4; ++k)
                h->ptr<float>()[k] = static_cast<float>(run + k);
            exec->execute().wait();
            cn.sync();
            float r = static_cast<float>(run);
            EXPECT_EQ((std::vector<float>{2 * r, 2 * r + 2, 2 * r + 4, 2 * r + 6}),
                      values_f32(got))
                    << "run " << run;
        }
        auto lines = platform::log_capture_stop();
        set_log_level(old);
        size_t dropped = 0;
        for (const auto& l : lines) {
            EXPECT_LT(l.priority, ANDROID_LOG_ERROR) << l.text;
            EXPECT_EQ(std::string::npos, l.text.find("exception thrown")) << l.text;
            dropped += l.text.find("recording dropped") != std::string::npos;
        }
        EXPECT_EQ(2u, dropped);  // runs 2 and 5 found the recording stale
    }
}

}  // namespace
}  // namespace test
}  // namespace engine
