// Classifier contexts from several threads at once: contexts of one pack
// made and run side by side, and one context shared by several callers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/family_test_util.h"
#include "vynbase_fd.h"

namespace {

using family_test::Ctx;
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

// One QR context, four callers with images of their own at once: each gets
// what the context gives that image alone.
TEST(ClassifierEdgeTest, OneQrContextSharedByFourThreads) {
    Ctx qr("qr_echo", VYN_make_qrcode_context_from_memory);
    constexpr int kThreads = 4, kRuns = 8;
    std::vector<OwnedImage> images;
    std::vector<std::vector<float>> alone(kThreads, std::vector<float>(5));
    for (int t = 0; t < kThreads; ++t) {
        images.push_back(make_image(30 + 7 * t, 40 + 3 * t, VYN_IMAGE_GRAY, uint32_t(t + 3)));
        ASSERT_EQ(0, VYN_detect_qrcode(qr.ctx, images[t].image, alone[t].data()));
    }
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRuns; ++r) {
                std::vector<float> got(5, -1.f);
                if (VYN_detect_qrcode(qr.ctx, images[t].image, got.data()) != 0 ||
                    got != alone[t])
                    ++mismatches[t];
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, mismatches[t]) << t;
}

// One scene-segmentation context, four callers with images of their own
// sizes: each result carries its caller's size.
TEST(ClassifierEdgeTest, OneSegmentationContextSharedByFourThreads) {
    Ctx seg("seg_echo", VYN_make_scene_segment_context_from_memory);
    constexpr int kThreads = 4, kRuns = 4;
    std::vector<OwnedImage> images;
    for (int t = 0; t < kThreads; ++t)
        images.push_back(make_image(10 + t, 12 + 2 * t, VYN_IMAGE_BGR, uint32_t(t + 1)));
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    testing::internal::CaptureStdout();
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRuns; ++r) {
                SceneSegmentResult sr{};
                if (VYN_predict_scene_segment(seg.ctx, images[t].image, &sr) != 0 ||
                    sr.height != uint64_t(10 + t) || sr.width != uint64_t(12 + 2 * t) || !sr.mask)
                    ++mismatches[t];
            }
        });
    for (auto& th : threads) th.join();
    testing::internal::GetCapturedStdout();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, mismatches[t]) << t;
}

}  // namespace
