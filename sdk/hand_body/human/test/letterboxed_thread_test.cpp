// The letterboxed human contexts used from eight threads at once: distinct
// contexts give what they give alone; one shared context serialises its
// callers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "support/human_test_util.h"

namespace {

using namespace human_test;

// Runs contexts of the letterboxed families on eight threads and compares their results with those
// of a single-threaded pass. run_all and run_video make their own contexts, copy selected outputs
// into a Values and return success as a bool that the threads add up. The expected values are
// gathered before any thread starts, and results are compared after all have joined. A separate
// test shares one skeleton context between the threads and counts successful calls only.
constexpr int kThreads = 8;
constexpr int kRounds = 1;
constexpr int kSharedRounds = 3;

// Holds copied results, so they can still be compared after the contexts that produced them are
// gone. Floats and bytes are kept apart and compared exactly.
struct Values {
    std::vector<float> floats;
    std::vector<uint8_t> bytes;
    bool operator==(const Values& o) const { return floats == o.floats && bytes == o.bytes; }
};

void add(Values& v, const float* p, size_t n) { v.floats.insert(v.floats.end(), p, p + n); }
void add(Values& v, const uint8_t* p, size_t n) { v.bytes.insert(v.bytes.end(), p, p + n); }

// One round over a context of every family, on the thread's own images.
bool run_all(const OwnedImage& img, const OwnedImage& square, Values& out) {
    Ctx hair("hum_hair", VYN_HUM_make_hair_segmentation_context_from_memory);
    Ctx detect("hum_detect", VYN_HUM_make_human_detect_context_from_memory);
    Ctx fine("hum_fine", VYN_HUM_make_human_fine_segmentation_context_from_memory);
    Ctx mutil("hum_mutil", VYN_HUM_make_mutil_segmentation_context_from_memory);
    // Kept in a local because the maker gets only a raw pointer into it.
    std::vector<uint8_t> pack = memory_pack("hum_skeleton_only");
    void* skeleton = nullptr;
    // The trailing 2 is network_copies, so this context holds two copies of its network.
    SkeletonDeviceOption option{{VYN_DEVICE_CPU, 0, 5, 0, nullptr}, 2};
    // Returning here is fine: no skeleton context has to be released yet, and the Ctx locals look
    // after themselves.
    if (VYN_HUM_make_skeleton_detect_context_from_memory(pack.data(), &option, &skeleton))
        return false;
    bool ok = !hair.status && !detect.status && !fine.status && !mutil.status;
    for (int k = 0; ok && k < kRounds; ++k) {
        // Starts each round empty, so only the last round's values are returned.
        out = {};
        const Image* images[] = {img.image};
        const HairSegResult* h = nullptr;
        // From here on a failure turns ok false and the later calls are skipped, which lets
        // control still reach the release at the end.
        ok = ok && !VYN_HUM_hair_segment(hair.ctx, images, nullptr, &h);
        if (ok) add(out, h->mask, h->height * h->width);
        const HumanDetectResult* d = nullptr;
        ok = ok && !VYN_HUM_human_detect(detect.ctx, img.image, nullptr, &d);
        // The mask has the size of the image, so the caller must pass a 96 x 128 image or this
        // reads the wrong amount.
        if (ok) add(out, d->mask, 96 * 128);
        const HumanFineSegResult* f = nullptr;
        ok = ok && !VYN_HUM_fine_segment(fine.ctx, square.image, square.image, nullptr, &f);
        // Reads the whole plane through the first row pointer, which relies on the rows being back
        // to back and on a 64 x 64 input.
        if (ok) add(out, f->rows[0], 64 * 64);
        const MutilSegResult* m = nullptr;
        ok = ok && !VYN_HUM_mutil_segment(mutil.ctx, img.image, nullptr, &m);
        if (ok) add(out, m->instance_labels, 96 * 128);
        // A box 48 wide and 64 high, well inside the 128 x 96 image.
        HumanBox box{0, 10, 10, 58, 74};
        HumanBoxList list{&box, 1};
        const ResultList* s = nullptr;
        ok = ok && !VYN_HUM_skeleton_detect(skeleton, img.image, &list, nullptr, &s);
        // Takes six floats from the first point's x onwards, a sample of the record and not all of
        // it.
        if (ok) add(out, &static_cast<const SkeletonRecord*>(s->items)->keypoints.points[0].x, 6);
    }
    // Reached on success and failure alike, as this handle has no Ctx to release it.
    VYN_release(skeleton);
    return ok;
}

// Chains the two video steps: the planes written by the segment call are the input of the
// post-process, so the order is fixed and the context must stay alive between them.
bool run_video(const OwnedImage& frame, Values& out) {
    Ctx video("hum_video", VYN_HUM_make_human_video_segmentation_context_from_memory);
    if (video.status) return false;
    VideoSegPostParams p{0.7f, 0.6f, 0.5f, 0.1f, 1, 0.f, 1, 0.75f};
    for (int k = 0; k < kRounds; ++k) {
        HumanVideoSegOutput seg{};
        HumanVideoSegInstances inst;
        if (VYN_HUM_video_segment(video.ctx, frame.image, &seg)) return false;
        if (VYN_HUM_video_segment_post_process(video.ctx, &seg, &p, &inst)) return false;
        out = {};
        // Copies the labels as one run of bytes, one per pixel.
        add(out, inst.labels.data, inst.labels.total());
    }
    return true;
}

TEST(LetterboxedThreadTest, DistinctContextsEqualAlone) {
    std::vector<OwnedImage> images, squares, frames;
    // The last arguments run over 1 to 8, 11 to 18 and 21 to 28, so no two threads or image kinds
    // share one.
    for (int t = 0; t < kThreads; ++t) {
        images.push_back(bgr_image(96, 128, 3, uint32_t(t + 1)));
        squares.push_back(bgr_image(64, 64, 3, uint32_t(t + 11)));
        frames.push_back(bgr_image(24, 40, 3, uint32_t(t + 21)));
    }
    std::vector<Values> alone(kThreads), alone_video(kThreads);
    // Done on the test's thread, where ASSERT_TRUE can still end the test early.
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_TRUE(run_all(images[t], squares[t], alone[t]));
        ASSERT_TRUE(run_video(frames[t], alone_video[t]));
    }
    std::vector<Values> got(kThreads), got_video(kThreads);
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ok += run_all(images[t], squares[t], got[t]);
            ok += run_video(frames[t], got_video[t]);
        });
    for (auto& th : threads) th.join();
    // A thread adds one for run_all and one for run_video, so full success is 16.
    EXPECT_EQ(2 * kThreads, ok.load());
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(alone[t] == got[t]) << t;
        EXPECT_TRUE(alone_video[t] == got_video[t]) << t;
        // Two empty results would also compare equal, so this makes sure something was collected.
        EXPECT_FALSE(got[t].floats.empty());
    }
}

// Callers of one skeleton context take turns; the record they share is the
// last call's, so only the statuses are counted.
TEST(LetterboxedThreadTest, OneSkeletonContextSerialisesItsCallers) {
    std::vector<uint8_t> pack = memory_pack("hum_skeleton_only");
    void* ctx = nullptr;
    // Three network copies for five boxes, so one call has more boxes than copies.
    SkeletonDeviceOption option{{VYN_DEVICE_CPU, 0, 6, 0, nullptr}, 3};
    ASSERT_EQ(0, VYN_HUM_make_skeleton_detect_context_from_memory(pack.data(), &option, &ctx));
    OwnedImage img = bgr_image(100, 100);
    std::vector<HumanBox> boxes(5, HumanBox{0, 10, 10, 58, 74});
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int k = 0; k < kSharedRounds; ++k) {
                // Each call builds its own list, but all the lists point to the same boxes, which
                // must stay unchanged until the threads are joined.
                HumanBoxList list{boxes.data(), boxes.size()};
                const ResultList* r = nullptr;
                if (VYN_HUM_skeleton_detect(ctx, img.image, &list, nullptr, &r) == 0) ++right;
            }
        });
    for (auto& th : threads) th.join();
    // 8 threads x 3 rounds = 24 successful calls.
    EXPECT_EQ(kThreads * kSharedRounds, right.load());
    // Must wait until all threads have joined, since they use the handle to their last round.
    VYN_release(ctx);
}

}  // namespace
