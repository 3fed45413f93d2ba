// Classifier contexts from several threads at once: contexts of one pack
// made and run side by side, and one context shared by several callers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/family_test_util.h"
#include "vynbase_fd.h"

namespace {

using family_test::make_image;
using family_test::memory_pack;
using family_test::OwnedImage;

// Eight QR contexts of one pack, each made and run on its own thread, give
// what one context alone gives.
TEST(ClassifierThreadTest, EightContextsOfOnePackEqualOneAlone) {
    std::vector<uint8_t> blob = memory_pack("qr_echo");
    OwnedImage img = make_image(60, 50, VYN_IMAGE_BGR);
    float alone[5] = {};
    {
        void* ctx = nullptr;
        ASSERT_EQ(0, VYN_make_qrcode_context_from_memory(blob.data(), nullptr, &ctx));
        ASSERT_EQ(0, VYN_detect_qrcode(ctx, img.image, alone));
        VYN_release(ctx);
    }
    constexpr int kThreads = 8, kRuns = 4;
    std::vector<std::vector<float>> got(kThreads);
    std::vector<int> statuses(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            void* ctx = nullptr;
            statuses[t] = VYN_make_qrcode_context_from_memory(blob.data(), nullptr, &ctx);
            for (int r = 0; r < kRuns && statuses[t] == 0; ++r) {
                float out[5] = {};
                statuses[t] = VYN_detect_qrcode(ctx, img.image, out);
                got[t].insert(got[t].end(), out, out + 5);
            }
            VYN_release(ctx);
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(0, statuses[t]) << t;
        ASSERT_EQ(size_t(5 * kRuns), got[t].size()) << t;
        for (int i = 0; i < 5 * kRuns; ++i) EXPECT_EQ(alone[i % 5], got[t][i]) << t << " " << i;
    }
}

// One diffusor context, four callers with batches of different sizes at
// once: each call's count is its own batch's (the results themselves belong
// to the context until its next call, so they are read once the others are
// done).
TEST(ClassifierThreadTest, OneDiffusorSharedByFourThreads) {
    std::vector<uint8_t> blob = memory_pack("diffusor_echo");
    void* ctx = nullptr;
    ASSERT_EQ(0, VYN_make_diffusor_context_from_memory(blob.data(), nullptr, &ctx));
    constexpr int kThreads = 4, kRuns = 6;
    std::vector<std::vector<OwnedImage>> images(kThreads);
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k <= t; ++k)
            images[t].push_back(make_image(16, 12, VYN_IMAGE_BGR, uint32_t(10 * t + k + 1)));
    std::vector<std::vector<Image*>> lists(kThreads);
    for (int t = 0; t < kThreads; ++t)
        for (auto& i : images[t]) lists[t].push_back(i.image);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRuns; ++r) {
                ResultList result{};
                if (VYN_predict_diffusor(ctx, lists[t].data(), lists[t].size(), &result) != 0 ||
                    result.count != lists[t].size())
                    ++failures;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, failures.load());
    for (int t = 0; t < kThreads; ++t) {
        ResultList result{};
        ASSERT_EQ(0, VYN_predict_diffusor(ctx, lists[t].data(), lists[t].size(), &result));
        ASSERT_EQ(lists[t].size(), result.count);
        const float* v = static_cast<const float*>(result.items);
        for (size_t k = 0; k < result.count; ++k)
            EXPECT_EQ(float(images[t][k].plane[0]), v[k]) << t << " " << k;
    }
    VYN_release(ctx);
}

}  // namespace
