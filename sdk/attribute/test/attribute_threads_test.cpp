// Attribute contexts from several threads, with the values checked: eight
// threads on eight contexts, and four threads on one (its mutex serialises
// them); every call must give each face the value of its own picture.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "attribute_kit.h"
#include "sdk/model/driver.h"
#include "support/engine_start.h"
#include "vynbase_fd.h"

namespace {

using namespace attribute_test;

// calls in all, shared out among the threads
constexpr int kCalls = 1000;

// Faces on plain pictures of brightness 10 (k + 1): each face's minority
// score is its picture's over 255.
struct Scene {
    std::vector<Picture> pictures;
    std::vector<const Image*> images;
    std::vector<LandmarkRecord> faces;
    explicit Scene(int offset) {
        for (int k = 0; k < 3; ++k)
            pictures.push_back(Picture::uniform(uint8_t(10 * (k + offset + 1)), 120, 160));
        for (int k = 0; k < 3; ++k) {
            images.push_back(pictures[size_t(k)].handle());
            faces.push_back(face_record(face_map(80, 60, 40, 0.1f * float(k))));
        }
    }
    float score(size_t k) const { return float(pictures[k].gray.at<uint8_t>(0, 0)) / 255.f; }
};

void* minority() {
    void* ctx = nullptr;
    EXPECT_EQ(0, VYN_make_minority_context_from_memory(memory_pack("minority_small").data(),
                                                       nullptr, &ctx));
    return ctx;
}

// calls predicts on ctx with the thread's own scene; the number of wrong
// or failed ones.
int predict_many(void* ctx, const Scene& s, int calls) {
    int wrong = 0;
    for (int c = 0; c < calls; ++c) {
        const void* r = nullptr;
        // 1 to 3 faces, so batches change size under the mutex
        const int n = 1 + c % 3;
        if (VYN_predict_minority(ctx, s.images.data(), s.faces.data(), n, &r) != 0) {
            ++wrong;
            continue;
        }
        const auto* a = static_cast<const float*>(r);
        for (int k = 0; k < n; ++k)
            if (std::abs(a[k] - s.score(size_t(k))) > 1e-6f) ++wrong;
    }
    return wrong;
}

TEST(AttributeThreadsTest, EightThreadsOnEightContexts) {
    std::vector<Scene> scenes;
    for (int t = 0; t < 8; ++t) scenes.emplace_back(t);
    std::vector<void*> contexts;
    for (int t = 0; t < 8; ++t) contexts.push_back(minority());
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            wrong += predict_many(contexts[size_t(t)], scenes[size_t(t)], kCalls / 8);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, wrong.load());
    for (void* c : contexts) VYN_release(c);
}

// What the driver of the one context is given, checked at every run: runs
// never overlap, and each run's crops are the calling thread's faces.
class SerialTap final : public sdk::DriverInputTap {
public:
    SerialTap() { sdk::set_driver_input_tap_for_test(this); }
    ~SerialTap() override { sdk::set_driver_input_tap_for_test(nullptr); }
    void on_execute(const sdk::ModelDriver&, const sdk::Network& network) override {
        if (m_inside.fetch_add(1) != 0) ++overlaps;
        const engine::HostTensor& data = *network.tensor_map.at("data");
        const Scene* s = t_scene;
        if (!s || data.shape()[0] != t_count) ++wrong;
        for (size_t k = 0; s && k < t_count; ++k)
            if (std::abs(slot_mean(data, k) - double(s->score(k))) > 1e-6) ++wrong;
        std::this_thread::yield();
        runs.fetch_add(1);
        m_inside.fetch_sub(1);
    }
    static thread_local const Scene* t_scene;
    static thread_local size_t t_count;
    std::atomic<int> overlaps{0}, wrong{0}, runs{0};

private:
    std::atomic<int> m_inside{0};
};
thread_local const Scene* SerialTap::t_scene = nullptr;
thread_local size_t SerialTap::t_count = 0;

TEST(AttributeThreadsTest, FourThreadsOnOneContext) {
    std::vector<Scene> scenes;
    for (int t = 0; t < 4; ++t) scenes.emplace_back(2 * t);
    void* ctx = minority();
    std::atomic<int> failed{0};
    SerialTap tap;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const Scene& s = scenes[size_t(t)];
            SerialTap::t_scene = &s;
            for (int c = 0; c < kCalls / 4; ++c) {
                // the results belong to the context and another thread's
                // call replaces them: only the status is ours to read
                const void* r = nullptr;
                SerialTap::t_count = size_t(1 + c % 3);
                if (VYN_predict_minority(ctx, s.images.data(), s.faces.data(),
                                         int(SerialTap::t_count), &r) != 0)
                    ++failed;
            }
        });
    // describe and colour spaces meanwhile, from another thread
    std::thread reader([&] {
        for (int c = 0; c < 200; ++c) {
            const char* text = nullptr;
            int cs = 0;
            if (VYN_describe(ctx, &text) != 0 || std::string(text) != "minority") ++failed;
            if (VYN_get_color_spaces(ctx, &cs) != 0 || cs != 2) ++failed;
        }
    });
    for (auto& th : threads) th.join();
    reader.join();
    EXPECT_EQ(0, failed.load());
    EXPECT_EQ(0, tap.overlaps.load());
    EXPECT_EQ(0, tap.wrong.load());
    EXPECT_EQ(kCalls, tap.runs.load());
    // and the last call's values, read with nobody else calling
    const void* r = nullptr;
    ASSERT_EQ(0, VYN_predict_minority(ctx, scenes[3].images.data(), scenes[3].faces.data(), 3, &r));
    for (size_t k = 0; k < 3; ++k)
        EXPECT_NEAR(scenes[3].score(k), static_cast<const float*>(r)[k], 1e-6);
    VYN_release(ctx);
}

}  // namespace
