// Threads asking one image for the same converted plane get one buffer,
// converted once; readers of the flags and clones run beside them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "sdk/image/image.h"
#include "sdk/image/ops.h"
#include "vynbase_fd.h"

namespace {

using sdk::Image;
using sdk::ImageBuffer;

// Releases all waiters at once, so that the calls overlap.
class StartLine {
public:
    // n must equal the number of threads that will call arrive_and_wait: with fewer arrivals the
    // waiters block for good. The count only falls, so one object serves one start and each round
    // builds its own.
    explicit StartLine(int n) : m_left(n) {}
    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The count changes under the mutex, so a waiter cannot miss the step to 0 between testing
        // it and going to sleep. The last thread to arrive does not wait itself.
        if (--m_left == 0) {
            m_cv.notify_all();
            return;
        }
        // Waiting gives up the mutex, which lets the next thread arrive. The condition is tested
        // again after every wake-up, so a spurious one does not start a thread early.
        m_cv.wait(lock, [&] { return m_left == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_left;
};

TEST(ImageThreads, OneGrayBufferForAllThreads) {
    constexpr int kThreads = 4, kRounds = 50;
    std::vector<uint8_t> bgr(32 * 48 * 3);
    std::mt19937 rng(1);
    for (auto& b : bgr) b = uint8_t(rng());
    std::vector<uint8_t> want(32 * 48);
    for (size_t i = 0; i < want.size(); ++i) {
        const uint8_t* p = &bgr[i * 3];
        // Fixed-point grey with 14 fraction bits: the weights sum to 16384 and 8192 rounds to
        // nearest. White gives (255 * 16384 + 8192) >> 14 = 255; pure red, p[2] = 255, gives
        // 1257437 >> 14 = 76.
        want[i] = uint8_t((4899 * p[2] + 9617 * p[1] + 1868 * p[0] + 8192) >> 14);
    }
    ImageDesc desc{};
    desc.flags = VYN_IMAGE_BGR;
    desc.height = 32;
    desc.width = 48;
    desc.bgr = bgr.data();
    for (int round = 0; round < kRounds; ++round) {
        // A fresh image each round, because the gray plane is converted once per image and a
        // reused one would leave later rounds nothing to race for.
        std::unique_ptr<Image> image = Image::create(desc);
        // One place more than kThreads, for the thread that reads the flag and clones.
        StartLine start(kThreads + 1);
        std::vector<const ImageBuffer<uint8_t>*> got(kThreads, nullptr);
        std::vector<const uint8_t*> pixels(kThreads, nullptr);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                const ImageBuffer<uint8_t>& g = image->plane(Image::GRAY);
                // Each thread writes only its own element, so no lock is needed; the joins make
                // the writes visible to the checks.
                got[t] = &g;
                pixels[t] = g.pixels();
            });
        // a reader of the flag and a clone beside the conversion
        std::unique_ptr<Image> copy;
        bool seen = false;
        threads.emplace_back([&] {
            start.arrive_and_wait();
            // The flag must be read before cloning: a plane seen here has to be in the clone,
            // while the reverse order would prove nothing.
            seen = image->has_gray();
            copy = image->clone();
        });
        for (auto& th : threads) th.join();
        for (int t = 1; t < kThreads; ++t) {
            // Both addresses are compared, since a second conversion could put new pixels into the
            // same buffer object.
            ASSERT_EQ(got[t], got[0]) << "round " << round;
            ASSERT_EQ(pixels[t], pixels[0]) << "round " << round;
        }
        // All threads hold the same pixels by now, so checking the first thread's covers the rest.
        ASSERT_EQ(std::vector<uint8_t>(pixels[0], pixels[0] + want.size()), want);
        // the clone holds the gray plane whole or not at all
        ASSERT_TRUE(copy->has_bgr());
        // The flag is asked first because plane() converts on demand and would hide that the clone
        // came without gray.
        if (copy->has_gray()) {
            const uint8_t* p = copy->plane(Image::GRAY).pixels();
            ASSERT_EQ(std::vector<uint8_t>(p, p + want.size()), want);
        }
        // seen before the clone: the clone has it too
        if (seen) {
            ASSERT_TRUE(copy->has_gray());
        }
    }
}

// Crops of one image, and float warps of one buffer, from several threads at
// once: each gives the bytes it gives alone.
TEST(ImageThreads, WarpsOfOneSourceAtOnce) {
    constexpr int kThreads = 4, kRounds = 20;
    std::vector<uint8_t> bgr(40 * 56 * 3);
    std::mt19937 rng(2);
    for (auto& b : bgr) b = uint8_t(rng());
    ImageDesc desc{};
    desc.flags = VYN_IMAGE_BGR;
    desc.height = 40;
    desc.width = 56;
    desc.bgr = bgr.data();
    std::unique_ptr<Image> image = Image::create(desc);
    ImageBuffer<float> fsrc(40, 56, 1, 56);
    // Indexing past the first row through ptr(0) works because the step equals the width, 56, with
    // one channel. Eighths are exact in float.
    for (uint64_t i = 0; i < 40 * 56; ++i) fsrc.ptr(0)[i] = float(rng() % 1000) / 8;
    const float crop[6] = {0.9f, 0.4f, -6.f, -0.4f, 0.9f, 20.f};
    const double inverse[6] = {0.8, -0.35, 6, 0.35, 0.8, -2};
    ImageBuffer<uint8_t> want(24, 24, 3, 72);
    ImageBuffer<float> fwant(24, 24, 1, 24);
    image->warp_affine_to(crop, Image::BGR, want, sdk::kLinear);
    sdk::warp_affine_image<float>(fsrc, fwant, inverse, sdk::kReplicate, sdk::kLinear, 0.f);
    for (int round = 0; round < kRounds; ++round) {
        StartLine start(kThreads);
        std::vector<ImageBuffer<uint8_t>> got;
        std::vector<ImageBuffer<float>> fgot;
        for (int t = 0; t < kThreads; ++t) {
            // All outputs exist before the first thread starts: growing the vectors later could
            // move elements that a thread is writing to.
            got.emplace_back(24, 24, 3, 72);
            fgot.emplace_back(24, 24, 1, 24);
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                image->warp_affine_to(crop, Image::BGR, got[t], sdk::kLinear);
                sdk::warp_affine_image<float>(fsrc, fgot[t], inverse, sdk::kReplicate,
                                              sdk::kLinear, 0.f);
            });
        for (auto& th : threads) th.join();
        for (int t = 0; t < kThreads; ++t) {
            // Rows are dense, 24 * 3 = 72 bytes, so one compare covers the picture. Floats are
            // compared as bytes too, so a difference in the last bit fails.
            ASSERT_EQ(std::memcmp(got[t].ptr(0), want.ptr(0), 24 * 72), 0) << "round " << round;
            ASSERT_EQ(std::memcmp(fgot[t].ptr(0), fwant.ptr(0), 24 * 24 * 4), 0)
                    << "round " << round;
        }
    }
}

}  // namespace
