// Liveness contexts take no lock: distinct contexts on eight threads at once
// give what each gives alone.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/family_test_util.h"
#include "support/liveness_test_util.h"
#include "vynbase_fd.h"

namespace {

using family_test::make_image;
using family_test::OwnedImage;
using liveness_test::face_record;

// Scores of an IR context and an FMP (panorama) context made on the
// calling thread, over the same faces; empty on a failure.
std::vector<float> scores(const std::vector<uint8_t>& ir_pack, const std::vector<uint8_t>& fmp_pack,
                          Image* const* ir, Image* const* bgr, const LandmarkRecord* records,
                          int runs) {
    // Both start as null because the two releases below run on every path, even when the first
    // maker fails and the second is never called.
    void* a = nullptr;
    void* b = nullptr;
    std::vector<float> out;
    if (VYN_LIVE_make_ir_context_from_memory(ir_pack.data(), nullptr, &a) == 0 &&
        VYN_LIVE_make_fmp_context_from_memory(fmp_pack.data(), nullptr, &b) == 0)
        for (int r = 0; r < runs; ++r) {
            const LivenessResult* x = nullptr;
            const LivenessResult* y = nullptr;
            if (VYN_LIVE_ir_classify(a, ir, records, 2, &x) != 0 ||
                VYN_LIVE_fmp_classify(b, bgr, records, 2, &y) != 0) {
                // Earlier runs' scores go too, so a failure in a late run gives an empty vector
                // rather than a short one.
                out.clear();
                break;
            }
            // Each run appends four scores in the order ir 0, fmp 0, ir 1, fmp 1, so three runs
            // make 12.
            for (int i = 0; i < 2; ++i) {
                out.push_back(x[i].score);
                out.push_back(y[i].score);
            }
        }
    VYN_release(a);
    VYN_release(b);
    return out;
}

TEST(LivenessThreadTest, EightThreadsOfDistinctContextsEqualAlone) {
    const std::vector<uint8_t> ir_pack = family_test::memory_pack("live_ir");
    const std::vector<uint8_t> fmp_pack = family_test::memory_pack("fmp_flag1");
    OwnedImage g0 = make_image(40, 40, VYN_IMAGE_GRAY, 1), g1 = make_image(40, 40, VYN_IMAGE_GRAY, 2);
    OwnedImage c0 = make_image(90, 120, VYN_IMAGE_BGR, 3), c1 = make_image(90, 120, VYN_IMAGE_BGR, 4);
    Image* ir[] = {g0.image, g1.image};
    Image* bgr[] = {c0.image, c1.image};
    const LandmarkRecord records[] = {face_record(20, 20, 30), face_record(60, 45, 50)};
    constexpr int kThreads = 8, kRuns = 3;
    const std::vector<float> alone = scores(ir_pack, fmp_pack, ir, bgr, records, kRuns);
    // Without this check, calls that failed everywhere would leave empty vectors on both sides and
    // the final comparison would still pass.
    ASSERT_EQ(size_t(4 * kRuns), alone.size());
    // Sized before the threads start and not resized afterwards, so each thread writes its own
    // element and needs no lock.
    std::vector<std::vector<float>> got(kThreads);
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it; the rest is captured by reference and
    // outlives the joins below.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
                [&, t] { got[t] = scores(ir_pack, fmp_pack, ir, bgr, records, kRuns); });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(alone, got[t]) << t;
}

}  // namespace
