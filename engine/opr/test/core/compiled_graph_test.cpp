// The real operators in compiled graphs: host input through the view
// operators and copies into output callbacks at every record level,
// checks of held values, freed weights and the engine initialisation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "graph/graph_opr_functions.h"
#include "opr/basic_arith.h"
#include "opr/blas.h"
#include "opr/io.h"
#include "opr/registration.h"
#include "opr/tensor_manip.h"
#include "support/run_graph.h"

namespace engine {
namespace test {
namespace {

using namespace opr;

// What a callback copied to the host. Recorded callbacks run while the
// recording is made, so they copy (which a replay repeats) instead of
// reading the device bytes; the test reads after wait.
struct Seen {
    std::mutex mtx;  // guards host
    HostTensor host;
};

ComputingGraph::Callback collect(std::shared_ptr<Seen> seen) {
    return [seen](DeviceTensor& t) {
        std::lock_guard<std::mutex> lk(seen->mtx);
        seen->host.copy_from(t);  // a strided view (record level 0) is made dense
    };
}

std::vector<float> seen_values(const std::shared_ptr<Seen>& s) {
    std::lock_guard<std::mutex> lk(s->mtx);
    if (s->host.empty())
        return {};
    const float* p = s->host.ptr<float>();
    return std::vector<float>(p, p + s->host.shape().total_nr_elems());
}

class CompiledGraphTest : public ::testing::Test {
protected:
    void SetUp() override { init_engine(); }
};

TEST_F(CompiledGraphTest, RecordLevelTwoWithALibraryOperator) {
    // a library-backed node replays its kernel on a worker and on an inline
    // node; the process-wide default CPU cannot record, so it refuses
    for (int node = 0; node < 3; ++node) {
        SCOPED_TRACE(node);
        CompNode cn = node == 0   ? CompNode::load("cpu0")
                      : node == 1 ? CompNode::load("cpu:default")
                                  : CompNode::default_cpu();
        auto graph = ComputingGraph::make();
        graph->options().comp_node_seq_record_level = 2;
        graph->options().var_sanity_check_first_run = false;
        auto host = std::make_shared<HostTensor>(cn, dnn::TensorShape{2, 2});
        for (size_t i = 0; i < 4; ++i)
            host->ptr<float>()[i] = float(i + 1);
        VarNode* x = HostToDeviceCopy::make(*graph, host);
        auto out = std::make_shared<Seen>();
        VarNode* y = MatrixMul::make(x, x, {});
        if (node == 2) {
            std::string err = error_of([&] { graph->compile({{y, collect(out)}}); });
            EXPECT_NE(std::string::npos,
                      err.find("can not enable comp_node_seq_record_level=2; more details are "
                               "included in previous log messages"))
                    << err;
            continue;
        }
        auto exec = graph->compile({{y, collect(out)}});
        release_unique_graph(graph);
        for (int run = 0; run < 3; ++run) {
            host->ptr<float>()[0] = float(run);
            exec->execute().wait();
            // [[a, 2], [3, 4]]^2
            float a = float(run);
            EXPECT_EQ((std::vector<float>{a * a + 6, 2 * a + 8, 3 * a + 12, 22}), seen_values(out))
                    << run;
        }
    }
}

TEST_F(CompiledGraphTest, HostInputThroughViewsAndCopyAtRecordLevels) {
    CompNode cn = CompNode::load("cpu0");
    for (int level : {0, 1, 2})
    for (bool fwd : {true, false}) {
        SCOPED_TRACE(std::to_string(level) + (fwd ? " forwarded" : " copied"));
        auto graph = ComputingGraph::make();
        graph->options().comp_node_seq_record_level = static_cast<uint8_t>(level);
        graph->options().var_sanity_check_first_run = false;
        auto host = std::make_shared<HostTensor>(cn, dnn::TensorShape{2, 3});
        for (size_t i = 0; i < 6; ++i)
            host->ptr<float>()[i] = float(i);
        HostToDeviceCopy::Param param;
        param.host_memory_forwarding = fwd;
        VarNode* x = HostToDeviceCopy::make(*graph, host, param);
        auto ic = [&](const std::vector<int32_t>& v) {
            return ImmutableTensor::make(*graph, host_i32(v), OprPlacementConfig().comp_node(cn));
        };
        // x.T[:, None, :].reshape(3, 2)
        VarNode* r = Copy::make(Reshape::make(Dimshuffle::make(x, {1, -1, 0}), ic({3, 2})));
        // np.broadcast_to(x.reshape(2, 1, 3), (2, 2, 3))
        VarNode* b = Copy::make(Broadcast::make(Reshape::make(x, ic({2, 1, 3})), ic({2, 2, 3})));
        auto out_r = std::make_shared<Seen>(), out_b = std::make_shared<Seen>();
        auto exec = graph->compile({{r, collect(out_r)}, {b, collect(out_b)}});
        if (level == 2) {
            release_unique_graph(graph);
        } else {
            exec->execute().wait();
            EXPECT_EQ(fwd, host->raw_ptr() == x->dev_tensor().raw_ptr());
        }
        exec->execute().wait();
        EXPECT_EQ((std::vector<float>{0, 3, 1, 4, 2, 5}), seen_values(out_r));
        EXPECT_EQ((std::vector<float>{0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}), seen_values(out_b));

        // refilled in place: the next run reads the new values
        for (size_t i = 0; i < 6; ++i)
            host->ptr<float>()[i] = 10.f + i;
        exec->execute().wait();
        EXPECT_EQ((std::vector<float>{10, 13, 11, 14, 12, 15}), seen_values(out_r));

        // new bytes of the same shape: a graph follows them (at level 1 by
        // recording again), a recorded function refuses to run
        *host = HostTensor(cn, dnn::TensorShape{2, 3});
        for (size_t i = 0; i < 6; ++i)
            host->ptr<float>()[i] = 20.f + i;
        if (level < 2) {
            for (int run = 0; run < 3; ++run) {
                exec->execute().wait();
                EXPECT_EQ((std::vector<float>{20, 23, 21, 24, 22, 25}), seen_values(out_r)) << run;
                host->ptr<float>()[0] = 20.f;
            }
            EXPECT_EQ(fwd, host->raw_ptr() == x->dev_tensor().raw_ptr());
            continue;
        }
        std::string err = error_of([&] { exec->execute(); });
        EXPECT_TRUE(is_assertion(err, "m_hv->raw_ptr() == m_ptr && m_hv->shape().eq_shape(m_shape)"))
                << err;
        EXPECT_NE(err.find("extra message: host tensor changed: "), std::string::npos) << err;
        // the refused run left nothing to wait for; old values stay
        EXPECT_EQ("<no error>", error_of([&] { exec->wait(); }));
        EXPECT_EQ((std::vector<float>{10, 13, 11, 14, 12, 15}), seen_values(out_r));
    }
}

TEST_F(CompiledGraphTest, ChangedSharedTensorIsRaisedByTheNextWait) {
    CompNode cn = CompNode::load("cpu0");
    auto graph = ComputingGraph::make();
    auto dev = std::make_shared<DeviceTensor>(cn, dnn::TensorShape{2, 2});
    for (size_t i = 0; i < 4; ++i)
        dev->ptr<float>()[i] = float(i);
    VarNode* a = SharedDeviceTensor::make(*graph, dev);
    VarNode* out = Copy::make(Reshape::make(
            a, ImmutableTensor::make(*graph, host_i32({4}), OprPlacementConfig().comp_node(cn))));
    auto seen = std::make_shared<Seen>();
    auto exec = graph->compile({{out, collect(seen)}});
    exec->execute().wait();
    EXPECT_EQ((std::vector<float>{0, 1, 2, 3}), seen_values(seen));

    *dev = DeviceTensor(cn, dnn::TensorShape{2, 2});
    exec->execute();
    std::string err = error_of([&] { exec->wait(); });
    EXPECT_EQ(0u, err.find("value changed in DeviceTensorHolder: cn=(")) << err;
    // raised once
    EXPECT_EQ("<no error>", error_of([&] { exec->wait(); }));
}

// Several outputs on a node with its own worker thread, each copied to the
// host by its callback (and synchronised there when sync_in_cb): the copy
// must see the output's bytes, not those of a later operator that reuses
// the memory once the callback has read it.
void check_callback_copies(CompNode cn, int level, bool sync_in_cb) {
    SCOPED_TRACE(cn.to_string() + " level " + std::to_string(level) +
                 (sync_in_cb ? " sync" : ""));
    auto graph = ComputingGraph::make();
    graph->options().comp_node_seq_record_level = static_cast<uint8_t>(level);
    graph->options().var_sanity_check_first_run = false;
    constexpr size_t n = 4096;
    auto host = std::make_shared<HostTensor>(cn, dnn::TensorShape{n});
    VarNode* x = HostToDeviceCopy::make(*graph, host);
    auto add = [](VarNode* a, VarNode* b) {
        Elemwise::Param p;
        p.mode = Elemwise::Mode::ADD;
        return Elemwise::make({a, b}, p);
    };
    // copy(x), x + x, (x + x) + x, ((x + x) + x) + x: output k is (k + 1) x,
    // and the later ones may take the memory of the earlier
    std::vector<VarNode*> outs{Copy::make(x)};
    outs.push_back(add(x, x));
    outs.push_back(add(outs[1], x));
    outs.push_back(add(outs[2], x));
    std::vector<std::shared_ptr<HostTensor>> got;
    ComputingGraph::OutputSpec spec;
    for (VarNode* v : outs) {
        got.push_back(std::make_shared<HostTensor>());
        spec.push_back({v, [h = got.back(), sync_in_cb](DeviceTensor& t) {
                            h->copy_from(t);
                            if (sync_in_cb)
                                h->comp_node().sync();
                        }});
    }
    auto exec = graph->compile(spec);
    if (level == 2)
        release_unique_graph(graph);
    for (int run = 0; run < 8; ++run) {
        for (size_t i = 0; i < n; ++i)
            host->ptr<float>()[i] = float((i + run) % 97);
        exec->execute().wait();
        for (size_t k = 0; k < got.size(); ++k) {
            ASSERT_EQ(n, got[k]->shape().total_nr_elems()) << run << " " << k;
            const float* p = got[k]->ptr<float>();
            size_t bad = 0;
            for (size_t i = 0; i < n; ++i)
                bad += p[i] != float((k + 1) * ((i + run) % 97));
            ASSERT_EQ(0u, bad) << "run " << run << " output " << k;
        }
    }
}

TEST_F(CompiledGraphTest, CallbackCopiesToHost) {
    for (const char* node : {"cpu1", "cpu:default", "multithread2:1"})
        for (bool sync_in_cb : {false, true})
            check_callback_copies(CompNode::load(node), 0, sync_in_cb);
}

// Recorded: the callbacks run while the recording is made, so their copies
// to the host are what every replay repeats.
TEST_F(CompiledGraphTest, CallbackCopiesToHostWhenRecorded) {
    for (int level : {1, 2})
        check_callback_copies(CompNode::load("cpu1"), level, false);
}

// A holder of w (not needed after preprocessing) and k; k is read, w is not.
TEST_F(CompiledGraphTest, PreprocessedWeightsAreFreedOnce) {
    struct Case {
        bool option;
        bool caller_keeps;
        bool freed;
    };
    const Case cases[] = {{false, false, false}, {true, true, false}, {true, false, true}};
    CompNode cn = CompNode::load("cpu0");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.option) + std::to_string(c.caller_keeps));
        auto graph = ComputingGraph::make();
        graph->options().inference_opt.free_weights_after_preprocess = c.option;
        // planned at compile: the first execution already frees
        graph->options().static_alloc_on_compile = true;
        // the checker sees the freed weight and does not count it as empty
        graph->options().var_sanity_check_first_run = true;
        auto w = std::make_shared<DeviceTensor>(cn, dnn::TensorShape{4});
        auto k = std::make_shared<DeviceTensor>(cn, dnn::TensorShape{3});
        for (size_t i = 0; i < 3; ++i)
            k->ptr<float>()[i] = float(i + 1);
        w->raw_ptr();
        std::weak_ptr<uint8_t> bytes = w->storage().raw_storage();
        VarNodeArray outs = MultipleDeviceTensorHolder::make(*graph, {w, k});
        outs[0]->add_flag(VarNode::Flag::MEMORY_NO_NEED);
        auto& holder = outs[0]->owner_opr()->cast_final_safe<MultipleDeviceTensorHolder>();
        if (!c.caller_keeps)
            w.reset();
        // a host input that changes shape makes the second run re-plan
        auto host = std::make_shared<HostTensor>(host_f32({2}, {5, 6}));
        VarNode* h = Copy::make(HostToDeviceCopy::make(*graph, host));
        auto seen = std::make_shared<Seen>(), seen_h = std::make_shared<Seen>();
        auto exec = graph->compile({{Copy::make(outs[1]), collect(seen)}, {h, collect(seen_h)}});
        for (int run = 0; run < 2; ++run) {
            if (run)
                *host = host_f32({3}, {7, 8, 9});
            exec->execute().wait();
            std::vector<float> want_h = run ? std::vector<float>{7, 8, 9} : std::vector<float>{5, 6};
            EXPECT_EQ(want_h, seen_values(seen_h));
            EXPECT_EQ((std::vector<float>{1, 2, 3}), seen_values(seen));
            EXPECT_EQ(c.freed, bytes.expired()) << run;
            EXPECT_EQ(c.freed, holder.values()[0]->storage().empty()) << run;
            EXPECT_TRUE(holder.values()[0]->shape().eq_shape({4}));
            EXPECT_FALSE(holder.values()[1]->storage().empty());
        }
    }
}

TEST_F(CompiledGraphTest, InitialisationFromSeveralThreads) {
    // a table emptied by an earlier test is filled again only by the
    // registration itself; init_engine makes graph building work
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            init_engine();
            auto graph = ComputingGraph::make();
            VarNode* x = HostToDeviceCopy::make(*graph,
                                                std::make_shared<HostTensor>(host_f32({2, 3}, {})));
            VarNode* r = Reshape::make(x, ImmutableTensor::make(*graph, host_i32({3, 2})));
            if (r->shape().eq_shape({3, 2}) && graph_opr_functions().shared_device_tensor_type ==
                                                        SharedDeviceTensor::typeinfo())
                ++ok;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(4, ok.load());
}

}  // namespace
}  // namespace test
}  // namespace engine
