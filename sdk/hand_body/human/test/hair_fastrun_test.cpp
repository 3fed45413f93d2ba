// Hair segmentation once a profile cache is installed (global option 8):
// the search mode's strategy on the convolution nodes, whose profile bit this
// engine cannot honour.
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "fastrun_blob.h"
#include "graph/algo_selector.h"
#include "graph/operator_node.h"
#include "graph/var_node.h"
#include "sdk/family.h"
#include "sdk/human/hair_segmentation.h"
#include "support/human_test_util.h"
#include "support/sdk_test_support.h"

namespace {

using namespace human_test;

// The strategies of the nodes with an execution policy behind the outputs.
std::vector<uint32_t> strategies(void* ctx) {
    // The context pointer is opaque to callers, so it is cast back to the SDK type to reach the
    // network that was built behind it.
    auto* c = sdk::context_as<sdk::HairSegmentationContext>(ctx);
    std::vector<engine::VarNode*> todo;
    for (const auto& out : c->driver().network().outputs_by_name) todo.push_back(out.second);
    std::unordered_set<engine::OperatorNodeBase*> seen;
    std::vector<uint32_t> found;
    // The graph is walked backwards, from the output variables to their owner operators and on to
    // the inputs of those operators.
    while (!todo.empty()) {
        engine::OperatorNodeBase* opr = todo.back()->owner_opr();
        todo.pop_back();
        // An operator can be reached through several outputs or consumers; the set lets it be
        // counted once and stops its inputs from being walked again.
        if (!seen.insert(opr).second) continue;
        if (auto* s = dynamic_cast<engine::ExecutionPolicyState*>(opr))
            found.push_back(s->execution_policy().strategy);
        for (engine::VarNode* in : opr->input()) todo.push_back(in);
    }
    return found;
}

// Counts lines that hold the warning, not occurrences: a line adds 0 or 1.
size_t warnings(const std::vector<std::string>& lines) {
    size_t n = 0;
    for (const std::string& l : lines)
        n += l.find("profiling selection is not built in this engine") != std::string::npos;
    return n;
}

// This is the raw mapping, before the engine drops what it cannot honour. Values 2, 3 and 6 share
// bit 2, the profile bit; modes outside 1 to 4 fall back to 1.
TEST(HairFastrunTest, SearchModesMapToStrategies) {
    EXPECT_EQ(2u, sdk::search_mode_strategy(1));
    EXPECT_EQ(3u, sdk::search_mode_strategy(2));
    EXPECT_EQ(6u, sdk::search_mode_strategy(3));
    EXPECT_EQ(5u, sdk::search_mode_strategy(4));
    EXPECT_EQ(1u, sdk::search_mode_strategy(0));
    EXPECT_EQ(1u, sdk::search_mode_strategy(7));
}

TEST(HairFastrunTest, EveryModeBuildsAndRuns) {
    OwnedImage img = bgr_image(600, 1000);
    const Image* images[] = {img.image};
    {  // without option 8: no strategy, no warning
        std::vector<std::string> lines = sdk_test::sdk_texts_of([&] {
            Ctx c("hum_hair", VYN_HUM_make_hair_segmentation_context_from_memory);
            ASSERT_EQ(0, c.status);
            for (uint32_t s : strategies(c.ctx)) EXPECT_EQ(1u, s);
        });
        EXPECT_EQ(0u, warnings(lines));
    }
    sdk_test::Blob blob = sdk_test::blob_of({});
    // Even an empty cache counts as installed, which is what brings the search mode into play
    // below.
    ASSERT_EQ(0, VYN_set_fastrun_cache(blob.b.data(), blob.b.size()));
    struct Mode {
        int mode;
        uint32_t strategy;
        size_t warned;
    };
    // 2 -> heuristic, 3 -> heuristic, 6 -> heuristic + reproducible
    const Mode modes[] = {{1, 1, 1}, {2, 1, 1}, {3, 5, 1}, {4, 5, 0}, {5, 1, 0}};
    // The mode is set before the context is made, because the strategies are read from the freshly
    // built network. In mode 3 the mapped 6 is 4 + 2; without the profile bit and with the
    // heuristic bit it becomes 4 + 1 = 5, with one warning.
    for (const Mode& m : modes) {
        ASSERT_EQ(0, VYN_set_fastrun_search_mode(m.mode));
        std::vector<std::string> lines = sdk_test::sdk_texts_of([&] {
            Ctx c("hum_hair", VYN_HUM_make_hair_segmentation_context_from_memory);
            ASSERT_EQ(0, c.status) << m.mode;
            std::vector<uint32_t> found = strategies(c.ctx);
            // Without this check a network with no policy nodes would pass the loop below
            // untested.
            ASSERT_FALSE(found.empty());
            for (uint32_t s : found) EXPECT_EQ(m.strategy, s) << m.mode;
            const HairSegResult* r = nullptr;
            EXPECT_EQ(0, VYN_HUM_hair_segment(c.ctx, images, nullptr, &r)) << m.mode;
        });
        EXPECT_EQ(m.warned, warnings(lines)) << m.mode;
    }
    // Search mode and option are process-wide, so they are put back for the tests that run after
    // this one.
    VYN_set_fastrun_search_mode(2);
    VYN_set_global_option(VYN_OPTION_FASTRUN, 0);
}

}  // namespace
