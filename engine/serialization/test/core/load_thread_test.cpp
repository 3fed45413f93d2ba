// The registry is filled once and then read from any thread: loaders on
// several threads at once, each with its own loader, compute the same values.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dnn/tensor_format.h"
#include "opr/basic_arith.h"
#include "opr/io.h"
#include "support/model_support.h"

namespace engine {
namespace test {
namespace {

using namespace serialization;

TEST(LoadThreadTest, LoadersOnSeveralThreads) {
    HandModel m;
    const std::vector<uint8_t> bytes = m.bytes();
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    const int kThreads = 4, kLoads = 10;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            init_serialization();
            for (int i = 0; i < kLoads; ++i) {
                LoadResult r = load(bytes, kAllFileKinds[(t + i) % kNrFileKinds]);
                r.graph->options().var_sanity_check_first_run = false;
                auto out = run_outputs(*r.graph, {r.outputs_by_id.at(7)});
                std::vector<float> f(3);
                std::memcpy(f.data(), out[0].data(), 12);
                good += f == std::vector<float>({101, 202, 303});
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(kThreads * kLoads, good.load());
}

// One model buffer in memory, read-only, loaded at once by several threads,
// each through a shared-memory file and a loader of its own: values are
// aliased in the one buffer, and every graph computes the dumped graph's
// outputs, twice per loader.
TEST(LoadThreadTest, OneReadonlyBufferManyLoaders) {
    init_serialization();
    CompNode cn0 = CompNode::load("cpu0"), cn1 = CompNode::load("cpu1");
    SampleGraph s = make_sample_graph(cn0, cn1);
    const auto want = run_outputs(*s.graph, s.outputs);
    const std::vector<uint8_t> bytes = dump(s.outputs);
    std::shared_ptr<uint8_t> buf(new uint8_t[bytes.size()], std::default_delete<uint8_t[]>());
    std::memcpy(buf.get(), bytes.data(), bytes.size());
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    const int kThreads = 4, kRounds = 5;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                auto loader = GraphLoader::make(InputFile::open_memory(buf, bytes.size(), false));
                LoadResult r1 = loader->load({}, false);
                LoadResult r2 = loader->load({}, true);
                bool ok = true;
                for (LoadResult* r : {&r1, &r2}) {
                    r->graph->options().var_sanity_check_first_run = false;
                    ok &= run_outputs(*r->graph, r->output_list) == want;
                }
                good += ok;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(kThreads * kRounds, good.load());
    EXPECT_EQ(0, std::memcmp(buf.get(), bytes.data(), bytes.size()));
}

// A holder with formats, each thread loading it twice through a loader of
// its own: the second load converts nothing again, and both graphs of every
// thread keep the values.
TEST(LoadThreadTest, FormatHoldersLoadedTwiceOnSeveralThreads) {
    init_serialization();
    CompNode cn = CompNode::load("cpu0");
    std::string bin = {1, 0, 0, 0, 1};  // image2d, align axis 1
    dnn::TensorLayout image({2, 8}, dnn::dtype::Float32());
    image.format = dnn::TensorFormat::deserialize(bin, opr::get_dnn_handle(cn));
    image.format.impl()->init_strides(image);
    auto t0 = std::make_shared<DeviceTensor>(cn, image);
    auto h0 = host_f32(cn, {2, 8}, 1.f);  // alive until the copy is done
    t0->copy_from_fixlayout(*h0);
    cn.sync();
    auto graph = ComputingGraph::make();
    graph->options().var_sanity_check_first_run = false;
    VarNodeArray m = opr::MultipleDeviceTensorWithFormatHolder::make(
            *graph, {t0, dev_f32(cn, {2, 8}, 100.f)}, OprPlacementConfig("m"));
    opr::Elemwise::Param add;
    add.mode = opr::Elemwise::Mode::ADD;
    VarNode* x = opr::HostToDeviceCopy::make(*graph, host_f32(cn, {2, 8}, 0.5f), {},
                                             OprPlacementConfig("x"));
    VarNode* y = opr::Elemwise::make({m[1], x}, add, OprPlacementConfig("y"));
    const auto want = run_outputs(*graph, {y});
    HostTensor plain0;
    plain0.copy_from(*t0);
    cn.sync();
    const std::vector<uint8_t> bytes = dump({y, m[0]});

    auto holder = [](const LoadResult& r) -> const opr::MultipleDeviceTensorWithFormatHolder& {
        return r.output_list.at(1)
                ->owner_opr()
                ->cast_final_safe<opr::MultipleDeviceTensorWithFormatHolder>();
    };
    auto ptrs = [&](const LoadResult& r) {
        return std::make_pair(holder(r).values().at(0)->raw_ptr(),
                              holder(r).values().at(1)->raw_ptr());
    };
    auto value0 = [&](const LoadResult& r) {
        auto& h = holder(r);
        HostTensor v;
        v.copy_from(*h.values().at(0));
        h.values()[0]->comp_node().sync();
        return std::vector<uint8_t>(v.raw_ptr(), v.raw_ptr() + v.layout().span().dist_byte());
    };
    const std::vector<uint8_t> want0(plain0.raw_ptr(), plain0.raw_ptr() + 64);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    const int kThreads = 4, kRounds = 5;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                auto loader = GraphLoader::make(make_file(bytes, FileKind::MEMORY));
                LoadResult r1 = loader->load({}, false);
                auto first = ptrs(r1);
                LoadResult r2 = loader->load({}, true);
                // no new storage under the first graph
                bool ok = ptrs(r1) == first && ptrs(r2) == first;
                for (LoadResult* r : {&r1, &r2}) {
                    r->graph->options().var_sanity_check_first_run = false;
                    ok &= run_outputs(*r->graph, {r->output_list[0]}) == want;
                    ok &= value0(*r) == want0;
                }
                // the first graph once more, after the second load
                ok &= run_outputs(*r1.graph, {r1.output_list[0]}) == want;
                good += ok;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(kThreads * kRounds, good.load());
}

}  // namespace
}  // namespace test
}  // namespace engine
