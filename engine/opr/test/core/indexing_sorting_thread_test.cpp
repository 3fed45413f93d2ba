// NMSKeep, Argmax, IndexingOneHot and a slice-only vector indexing built,
// compiled and run in their own graphs from several threads at once, on the
// inline CPU node and on nodes with their own workers, with a kind without
// a library operator refused meanwhile; each thread checks its values.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "opr/indexing.h"
#include "opr/io.h"
#include "opr/nms.h"
#include "opr/registration.h"
#include "opr/sorting.h"
#include "support/run_graph.h"
#include "support/thread_rounds.h"

namespace engine {
namespace test {
namespace {

using namespace opr;

// Copies the contiguous value while the callback runs: a queued host copy
// could run after the storage went to a later var on a node with a worker.
template <typename T>
std::function<void(DeviceTensor&)> grab(std::vector<T>& into) {
    return [&into](DeviceTensor& v) {
        into.resize(v.shape().total_nr_elems());
        std::memcpy(into.data(), v.raw_ptr(), into.size() * sizeof(T));
    };
}

TEST(IndexingSortingThreadTest, SeparateGraphsRunAtOnce) {
    register_graph_operators();
    constexpr int kThreads = 4, kRounds = 15;
    run_on_threads(kThreads, kRounds, [&](int t, RoundCounts& tally) {
        for (int r = 0; r < kRounds; ++r) {
            auto g = ComputingGraph::make();
            // box 1 overlaps box 0 (suppressed at 0.5); where the
            // third box lies varies per thread and round
            float x = static_cast<float>(20 + t * 100 + r);
            auto boxes = std::make_shared<HostTensor>(
                    host_f32({1, 3, 4}, {0, 0, 10, 10, 1, 1, 11, 11, x, 0, x + 10, 10}));
            auto src = std::make_shared<HostTensor>(
                    host_f32({2, 3}, {0, static_cast<float>(t + r), -1, 5, 2, 1}));
            auto index = std::make_shared<HostTensor>(host_i32({2, 0}));
            // odd threads run on a comp node with its own worker
            OprPlacementConfig on;
            if (t % 2)
                on.comp_node(CompNode::load("cpu" + std::to_string(t)));
            VarNode* b = HostToDeviceCopy::make(*g, boxes, {}, on);
            VarNode* s = HostToDeviceCopy::make(*g, src, {}, on);
            VarNode* i = HostToDeviceCopy::make(*g, index, {}, on);
            NMSKeep::Param np;
            np.iou_thresh = 0.5f;
            np.max_output = 3;
            VarNode* kept = NMSKeep::load({b}, np, {});
            dnn::param::AxisIndex ax;
            ax.axis = 1;
            VarNode* am = Argmax::make(s, ax);
            VarNode* oh = IndexingOneHot::make(s, i, ax);
            IndexDesc desc{AxisIndexer::make_interval(
                    1, ImmutableTensor::make(*g, host_i32({1}), on), nullptr, nullptr)};
            VarNode* sliced = IndexingMultiAxisVec::make(s, desc);
            std::string refused;
            try {
                Argmin::make(s, ax);
            } catch (const EngineError& e) {
                refused = e.what();
            }
            const std::string want = "operator Argmin is not built for handle type 5";
            if (refused.compare(0, want.size(), want) != 0)
                ++tally.bad;

            std::vector<int32_t> hk, ha;
            std::vector<float> ho, hs;
            auto exec = g->compile({{kept, grab(hk)}, {am, grab(ha)}, {oh, grab(ho)},
                                    {sliced, grab(hs)}});
            exec->execute().wait();
            if (hk != std::vector<int32_t>{0, 2, 2})
                ++tally.bad;
            int32_t am0 = t + r > 0 ? 1 : 0;  // ties keep the first index
            if (ha != std::vector<int32_t>{am0, 0})
                ++tally.bad;
            if (ho != std::vector<float>{-1, 5})
                ++tally.bad;
            if (hs != std::vector<float>{static_cast<float>(t + r), -1, 2, 1})
                ++tally.bad;
            ++tally.done;
        }
    });
}

}  // namespace
}  // namespace test
}  // namespace engine
