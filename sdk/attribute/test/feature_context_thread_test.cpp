// Feature contexts on several threads at once, one context per thread (calls
// on one context must not overlap): every thread's features and scores equal
// those of a single-threaded run, 50 times over.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "feature_test_util.h"
#include "support/engine_start.h"

namespace {

using feature_test::Handle;
using feature_test::Scene;

// Owned copies of the bytes and scores that a context hands out by pointer, so that a result stays
// usable once its context is released.
struct Result {
    std::vector<std::vector<uint8_t>> features;
    std::vector<float> scores;
};

// Gives false as soon as a call returns a nonzero status. The features are copied out, then all
// three are compared with the first two.
bool run_once(void* ctx, const Scene& s, Result& out) {
    const auto images = s.images(s.gray_image);
    const FeatureData* f = nullptr;
    if (VYN_extract_for_snpe_support_batch_size(ctx, images.data(), s.faces.data(), 3, &f))
        return false;
    out.features.clear();
    for (size_t i = 0; i < 3; ++i) out.features.emplace_back(f[i].data, f[i].data + f[i].length);
    const float* scores = nullptr;
    if (VYN_compare_features_MxN(ctx, f, 3, f, 2, &scores)) return false;
    // 3 rows by 2 columns make 6 scores.
    out.scores.assign(scores, scores + 6);
    return true;
}

TEST(FeatureContextThreadTest, OneContextPerThread) {
    Scene s;
    Result want;
    {
        // The block releases the reference context before the threads' contexts are made.
        Handle h;
        ASSERT_EQ(0, feature_test::make_context("feat_two", h));
        ASSERT_TRUE(run_once(h.p, s, want));
    }
    constexpr int kThreads = 4, kRounds = 50;
    std::vector<Handle> contexts(kThreads);
    // A failed assertion returns from the test, so the contexts are made before there is a thread
    // left to join.
    for (Handle& h : contexts) ASSERT_EQ(0, feature_test::make_context("feat_two", h));
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                Result got;
                // Bytes and floats must match exactly, with no tolerance. Threads only count
                // matches; the assertion waits until they are joined.
                if (run_once(contexts[size_t(t)].p, s, got) && got.features == want.features &&
                    got.scores == want.scores)
                    ++good;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(kThreads * kRounds, good.load());
}

}  // namespace
