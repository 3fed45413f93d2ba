// The small-constant cache reached from several threads at once: every
// thread gets the value it asked for, equal constants share one value up to
// the sharing limit, and equal bytes of other dtypes stay apart.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "opr/io.h"
#include "opr/registration.h"
#include "support/run_graph.h"

namespace engine {
namespace test {
namespace {

using namespace opr;

// Constant k of the table: its size, dtype and bytes.
struct Spec {
    size_t n;
    bool f32;
    int k;
};
Spec spec_of(int k) {
    static const size_t sizes[] = {1, 2, 28, 29};
    // pairs k, k + 1 carry the same bytes as Int32 and as Float32
    return {sizes[(k / 2) % 4], k % 2 == 1, k / 2};
}
HostTensor make_value(const Spec& s) {
    HostTensor h(CompNode::default_cpu(), dnn::TensorShape{s.n},
                 s.f32 ? dnn::DType(dnn::dtype::Float32()) : dnn::DType(dnn::dtype::Int32()));
    for (size_t i = 0; i < s.n; ++i) {
        int32_t bits = s.k * 1000 + static_cast<int32_t>(i);
        std::memcpy(h.raw_ptr() + 4 * i, &bits, 4);
    }
    return h;
}

TEST(ConstCacheThreadTest, ValuesFromSeveralThreads) {
    register_graph_operators();
    constexpr int kThreads = 6, kConsts = 32, kRounds = 3;
    struct Got {
        const ImmutableTensor::Value* value;
        std::string mismatch;
    };
    std::vector<std::vector<Got>> got(kThreads, std::vector<Got>(kConsts));
    // graphs stay alive, and with them the values compared by address below
    std::vector<std::vector<std::shared_ptr<ComputingGraph>>> graphs(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (ready < kThreads) {
            }
            for (int round = 0; round < kRounds; ++round) {
                auto graph = ComputingGraph::make();
                graphs[t].push_back(graph);
                for (int j = 0; j < kConsts; ++j) {
                    // every thread walks the table from another start
                    int k = (j + 5 * t) % kConsts;
                    Spec s = spec_of(k);
                    HostTensor want = make_value(s);
                    VarNode* v = ImmutableTensor::make(*graph, want);
                    auto& val = v->owner_opr()->cast_final_safe<ImmutableTensor>().mutable_value();
                    const HostTensor& host = val.host_value();
                    std::string bad;
                    if (host.dtype() != want.dtype() || !host.shape().eq_shape(want.shape()) ||
                        std::memcmp(host.raw_ptr(), want.raw_ptr(), 4 * s.n))
                        bad = "thread " + std::to_string(t) + " constant " + std::to_string(k);
                    // the var's value is the value object's device tensor
                    const DeviceTensor& inferred = graph->static_infer_manager().infer_value(v);
                    if (std::memcmp(inferred.raw_ptr(), want.raw_ptr(), 4 * s.n))
                        bad += " inferred";
                    if (round == 0 || !bad.empty())
                        got[t][k] = {&val, bad};
                    else if (got[t][k].value != &val && s.n < 29)
                        got[t][k].mismatch = "another value in round " + std::to_string(round);
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kConsts; ++k)
            EXPECT_EQ("", got[t][k].mismatch) << t << " " << k;
    for (int k = 0; k < kConsts; ++k) {
        bool shared = spec_of(k).n < 29;
        for (int t = 1; t < kThreads; ++t)
            EXPECT_EQ(shared, got[0][k].value == got[t][k].value) << k;
    }
    // the same bytes as Int32 and as Float32 are two values
    for (int k = 0; k < kConsts; k += 2)
        EXPECT_NE(got[0][k].value, got[0][k + 1].value) << k;
}

TEST(ConstCacheThreadTest, HostCopyOfOneValueFromSeveralThreads) {
    register_graph_operators();
    auto graph = ComputingGraph::make();
    HostTensor want = make_value({5, true, 77});
    VarNode* v = ImmutableTensor::make(*graph, want);
    auto& val = v->owner_opr()->cast_final_safe<ImmutableTensor>().mutable_value();
    constexpr int kThreads = 6;
    std::vector<const HostTensor*> seen(kThreads);
    std::vector<int> equal(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const HostTensor& h = val.host_value();
            seen[t] = &h;
            equal[t] = !std::memcmp(h.raw_ptr(), want.raw_ptr(), 20);
        });
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(seen[0], seen[t]);
        EXPECT_EQ(1, equal[t]);
    }
}

}  // namespace
}  // namespace test
}  // namespace engine
