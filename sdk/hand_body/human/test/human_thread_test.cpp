// Human segmentation contexts used from several threads at once: each
// thread's contexts give what they give alone; plug-in makers run together.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/human_test_util.h"

namespace {

using namespace human_test;

// Runs human segmentation contexts on eight threads and compares the results with a run made
// beforehand on one thread. Where each thread has its own contexts, the values must be exactly
// equal; where all share one context, only statuses and plug-in runs are counted, because the
// callers overwrite each other's result. Threads write to slots allocated in advance or to atomic
// counters, and the test thread reads them after joining. Results are copied out of the context
// before its next call.
constexpr int kThreads = 8;
constexpr int kRounds = 4;

// The rows' values of one call, copied out.
std::vector<float> copy_rows(const HumanSegResult& r) {
    std::vector<float> v;
    // Goes through the row pointers one by one, so it does not rely on the rows lying back to back
    // in memory.
    for (uint64_t i = 0; i < r.height; ++i) v.insert(v.end(), r.rows[i], r.rows[i] + r.width);
    return v;
}

TEST(HumanThreadTest, DistinctContextsEqualAlone) {
    load_fake_plugin();
    // One thread's input together with the values the single-threaded pass got from it.
    struct Work {
        OwnedImage image;
        std::vector<float> graph, plugin;
    };
    std::vector<Work> work;
    // Size and last argument differ per thread, from 12 x 9 up to 19 x 9, so a result that strayed
    // in from another thread's context would show.
    for (int t = 0; t < kThreads; ++t)
        work.push_back({bgr_image(12 + t, 9, 3, uint32_t(t + 1)), {}, {}});
    // Builds its own pair of contexts on each call and reports failure by its return value,
    // because gtest's ASSERT macros work only in functions that return void.
    auto run = [](Work& w, std::vector<float>& graph, std::vector<float>& plugin) {
        Ctx g("hum_seg", VYN_HUM_make_human_segmentation_context_from_memory);
        Ctx p("hum_ext_echo", VYN_HUM_make_human_segmentation_extern_c_opr_context_from_memory);
        if (g.status || p.status) return false;
        for (int k = 0; k < kRounds; ++k) {
            const HumanSegResult* r = nullptr;
            if (VYN_HUM_segment(g.ctx, w.image.image, nullptr, &r)) return false;
            // Overwritten each round, so the values of the last round are the ones compared.
            graph = copy_rows(*r);
            if (VYN_HUM_segment_extern_c_opr(p.ctx, w.image.image, nullptr, &r, false, 3, 1))
                return false;
            plugin = copy_rows(*r);
        }
        return true;
    };
    // The reference pass must finish before any thread starts, since the threads read the same
    // images.
    for (Work& w : work) ASSERT_TRUE(run(w, w.graph, w.plugin));
    // One slot per thread, sized now, so no vector is resized while the threads write and no lock
    // is needed.
    std::vector<std::vector<float>> graph(kThreads), plugin(kThreads);
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    // The index is captured by value; by reference the threads would race with the loop counter.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { ok += run(work[t], graph[t], plugin[t]); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(kThreads, ok.load());
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(work[t].graph, graph[t]) << t;
        EXPECT_EQ(work[t].plugin, plugin[t]) << t;
        // Guards against two empty vectors comparing equal: 12 x 9 = 108 values for thread 0 and
        // 19 x 9 = 171 for thread 7.
        EXPECT_EQ(size_t((12 + t) * 9 * 1), graph[t].size());
    }
}

// Callers of one context take turns; the record they share is the last
// call's, so only the statuses and the runs are counted here.
TEST(HumanThreadTest, OneContextSerialisesItsCallers) {
    load_fake_plugin();
    Ctx p("hum_ext_echo", VYN_HUM_make_human_segmentation_extern_c_opr_context_from_memory);
    ASSERT_EQ(0, p.status);
    OwnedImage img = bgr_image(8, 8);
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int k = 0; k < kRounds; ++k) {
                // The pointer is local to the round and never followed here, since another caller
                // may already be changing the record behind it.
                const HumanSegResult* r = nullptr;
                if (VYN_HUM_segment_extern_c_opr(p.ctx, img.image, nullptr, &r, false, 3, 1) == 0)
                    ++right;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(kThreads * kRounds, right.load());
    // 8 threads x 4 rounds = 32 runs. The count must start from zero, and it is read before the
    // extra call below adds one.
    EXPECT_EQ(kThreads * kRounds, plugin_report().executes);
    const HumanSegResult* r = nullptr;
    // With the threads joined nobody else uses the context, so the record can be read now.
    ASSERT_EQ(0, VYN_HUM_segment_extern_c_opr(p.ctx, img.image, nullptr, &r, false, 3, 1));
    EXPECT_EQ(8u, r->height);
}

// The single-output contexts: Nml scales its output in place, v2 and the
// AIA context read their own records; distinct contexts of one pack on
// several threads give the values of one alone.
TEST(HumanThreadTest, SingleOutputContextsEqualAlone) {
    load_fake_plugin();
    OwnedImage colour = bgr_image(6, 5);
    OwnedImage depth = depth_image(6, 5, std::vector<uint16_t>(30, 4095));
    // Appends the output of three contexts over all the rounds to one vector, so a value that
    // drifts from round to round shows up as well.
    auto run = [&](std::vector<float>& out) {
        Ctx nml("hum_nml", VYN_HUM_make_human_Nml_context_from_memory);
        Ctx v2("hum_v2_four", VYN_HUM_make_human_segmentation_context_v2_from_memory);
        Ctx aia("hum_aia_u8",
                VYN_HUM_make_human_segmentation_aia_extern_c_opr_context_from_memory);
        if (nml.status || v2.status || aia.status) return false;
        out.clear();
        for (int k = 0; k < kRounds; ++k) {
            HumanNmlResult n{};
            if (VYN_HUM_nml(nml.ctx, colour.image, nullptr, &n)) return false;
            // Three floats per pixel, so the 6 x 5 image adds 90 values.
            out.insert(out.end(), n.data, n.data + n.height * n.width * 3);
            const Image* images[3] = {colour.image, depth.image, colour.image};
            // Bits 0 to 2 feed all three slots. It is set anew each round because the entry gets
            // its address.
            uint64_t mask = 7;
            const ResultList* list = nullptr;
            if (VYN_HUM_segment_v2(v2.ctx, images, &mask, &list)) return false;
            for (uint64_t i = 0; i < list->count; ++i) {
                // The list holds its items behind an untyped pointer, and this entry's items are
                // SegPlane records.
                const SegPlane& p = static_cast<const SegPlane*>(list->items)[i];
                out.insert(out.end(), p.data, p.data + p.height * p.width);
            }
            const HumanSegResult* r = nullptr;
            if (VYN_HUM_segment_aia_extern_c_opr(aia.ctx, colour.image, nullptr, &r, true, 3, 0))
                return false;
            std::vector<float> rows = copy_rows(*r);
            out.insert(out.end(), rows.begin(), rows.end());
        }
        return true;
    };
    std::vector<float> alone;
    ASSERT_TRUE(run(alone));
    ASSERT_FALSE(alone.empty());
    // The Nml values go in first, so this pins a known number; comparing runs alone would miss an
    // error common to all of them.
    EXPECT_EQ(127.5f, alone[0]);
    std::vector<std::vector<float>> got(kThreads);
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { ok += run(got[t]); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(kThreads, ok.load());
    // Exact float equality is meant: the same pack and image must give the same values on any
    // thread.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(alone, got[t]) << t;
    VYN_set_log_level(2);
}

// Even threads make one kind of plug-in context and odd threads the other, so both makers overlap
// with each other and with themselves.
TEST(HumanThreadTest, PluginMakersRunTogether) {
    load_fake_plugin();
    std::atomic<int> made{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < kRounds; ++k) {
                // Lives for one round only, so making and releasing contexts also overlap between
                // threads.
                Ctx c(t % 2 ? "hum_ext_aia_echo" : "hum_ext_echo",
                      t % 2 ? VYN_HUM_make_human_segmentation_aia_extern_c_opr_context_from_memory
                            : VYN_HUM_make_human_segmentation_extern_c_opr_context_from_memory);
                if (c.status == 0 && c.ctx) ++made;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(kThreads * kRounds, made.load());
    AnalysisCOprReport r = plugin_report();
    // 8 x 4 = 32 contexts created and as many released, so none is leaked or released twice
    // unnoticed.
    EXPECT_EQ(kThreads * kRounds, r.created);
    EXPECT_EQ(kThreads * kRounds, r.released);
    VYN_set_log_level(2);
}

}  // namespace
