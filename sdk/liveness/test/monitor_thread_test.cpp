// The monitoring, attribute, flow and scene contexts from several threads:
// distinct contexts (graph and plug-in) side by side give what each gives
// alone, and the locking families serve one context to several callers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sdk/entry.h"
#include "sdk/extern_c_loader.h"
#include "support/family_test_util.h"
#include "vynbase_fd.h"

namespace {

using family_test::make_image;
using family_test::memory_pack;
using family_test::OwnedImage;

// Everything one thread's set of contexts answers for one picture.
std::vector<float> answers(const std::vector<std::vector<uint8_t>>& blobs, const OwnedImage& img,
                           int& failures) {
    std::vector<float> out;
    // Counts each nonzero status and returns true for it, so a call can stand in a condition and
    // its result is read only after success.
    auto fail = [&](int status) {
        if (status != 0) ++failures;
        return status != 0;
    };
    void* ds = nullptr;
    void* pc = nullptr;
    void* attr = nullptr;
    void* flow_graph = nullptr;
    void* flow_plugin = nullptr;
    void* scene_graph = nullptr;
    void* scene_plugin = nullptr;
    // The chain stops at the first maker that fails. Each index into blobs is fixed by position,
    // so the pack list in EightThreadsOfDistinctContextsEqualOneAlone must keep this order: driver
    // status, perclos, attributes, two for flow, two for scene.
    if (fail(VYN_make_driver_status_context_from_memory(blobs[0].data(), nullptr, &ds)) ||
        fail(VYN_make_perclos_context_from_memory(blobs[1].data(), nullptr, &pc)) ||
        fail(VYN_make_human_attr_context_from_memory(blobs[2].data(), nullptr, &attr)) ||
        fail(VYN_make_optical_flow_context_from_memory(blobs[3].data(), nullptr, &flow_graph)) ||
        fail(VYN_make_optical_flow_context_from_memory(blobs[4].data(), nullptr, &flow_plugin)) ||
        fail(VYN_make_scene_context_from_memory(blobs[5].data(), nullptr, &scene_graph)) ||
        fail(VYN_make_scene_extern_c_opr_context_from_memory(blobs[6].data(), nullptr,
                                                             &scene_plugin)))
        return out;
    // The driver status and scene calls see all four values of o, while perclos gets o % 2 and so
    // sees 0 and 1 twice each.
    for (uint32_t o = 0; o < 4; ++o) {
        const DriverStatusResult* r = nullptr;
        if (!fail(VYN_predict_driver_status(ds, img.image, {10, 12, 40, 50}, o, &r))) {
            // The status is stored as a float ahead of the 13 scores, so a successful call adds 14
            // values.
            out.push_back(float(r->status));
            out.insert(out.end(), r->scores, r->scores + 13);
        }
        const float* v = nullptr;
        if (!fail(VYN_predict_perclos(pc, img.image, {3, 4, 30, 33}, o % 2, false, &v)))
            out.push_back(*v);
        for (void* scene : {scene_graph, scene_plugin}) {
            const ResultList* s = nullptr;
            // The floats are copied out within the turn, because the next value of o calls predict
            // on the same context again.
            if (!fail(VYN_predict_scene(scene, img.image, o, &s))) {
                const float* f = static_cast<const float*>(s->items);
                out.insert(out.end(), f, f + s->count);
            }
        }
    }
    // The box means are 1, 2 and 3, so the last attribute group should differ from box to box.
    IntRect boxes[3] = {{0, 0, 2, 2}, {0, 0, 4, 4}, {0, 0, 6, 6}};
    HumanAttributeItem items[3];
    // The caller supplies the storage for the items. The count starts at 0 and the number of boxes
    // goes in as its own argument.
    HumanAttributeResult hr{0, items};
    if (!fail(VYN_predict_human_attr(attr, img.image, boxes, 3, &hr)))
        for (const HumanAttributeItem& it : items)
            for (const HumanAttributeScore& a : it.attributes) out.push_back(float(a.label));
    std::vector<float> in(24);
    // Adding the picture's first 24 bytes ties the flow input to the image seed, so threads with
    // different pictures also send different flow values.
    for (size_t i = 0; i < in.size(); ++i) in[i] = float(i) + float(img.plane[i]);
    for (void* flow : {flow_graph, flow_plugin}) {
        FlowInput fi{in.data(), in.size()};
        FlowResult fr{};
        if (!fail(VYN_predict_optical_flow(flow, &fi, &fr)))
            out.insert(out.end(), fr.data, fr.data + 24);
    }
    // By now out holds plain copies and no pointer into a context, so all seven can be released
    // before it is returned.
    for (void* c : {ds, pc, attr, flow_graph, flow_plugin, scene_graph, scene_plugin})
        VYN_release(c);
    return out;
}

class MonitorThreadTest : public testing::Test {
protected:
    // Runs once, before the first test of the suite makes a context. Every test then shares the
    // started engine and the loaded plug-in.
    static void SetUpTestSuite() {
        sdk::start_engine();
        ASSERT_TRUE(sdk::load_extern_c_opr_plugin(ANALYSIS_C_OPR_PATH, false));
    }
};

TEST_F(MonitorThreadTest, EightThreadsOfDistinctContextsEqualOneAlone) {
    std::vector<std::vector<uint8_t>> blobs;
    for (const char* p : {"ds_bgr", "perclos_echo", "attr_rows", "flow_tqr", "flow_snpe",
                          "scene_tqr", "scene_echo"})
        blobs.push_back(memory_pack(p));
    constexpr int kThreads = 8;
    std::vector<OwnedImage> images;
    // Seeds 1 to 8 give each thread its own picture, so an answer that strayed from one thread to
    // another would differ from the expected one.
    for (int t = 0; t < kThreads; ++t) images.push_back(make_image(60, 48, VYN_IMAGE_BGR, t + 1));
    std::vector<std::vector<float>> alone(kThreads);
    int failures = 0;
    // The reference answers come from the same function run one call after another, before any
    // thread exists.
    for (int t = 0; t < kThreads; ++t) alone[t] = answers(blobs, images[t], failures);
    // Stops here if a reference run failed, since comparing the threads with incomplete answers
    // would prove nothing.
    ASSERT_EQ(0, failures);
    std::vector<std::vector<float>> got(kThreads);
    // Each thread writes only its own element of got and thread_failures. Both vectors have their
    // full size before the threads start, so nothing is reallocated and no lock is needed.
    std::vector<int> thread_failures(kThreads, 0);
    std::vector<std::thread> threads;
    // The index t is captured by value because the loop goes on changing it. The packs and images
    // are shared and only read.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { got[t] = answers(blobs, images[t], thread_failures[t]); });
    // All threads must be joined before got and the counters are read.
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(0, thread_failures[t]) << t;
        // Vector equality compares lengths as well as exact values, so a skipped call shows up as
        // well as a changed number.
        EXPECT_EQ(alone[t], got[t]) << t;
    }
}

// One scene context (plug-in) and one flow context shared by four callers:
// every call succeeds and each flow call's own record gets the dimensions
// (a scene result is the context's, until any caller's next call, so it is
// read once the others are done).
TEST_F(MonitorThreadTest, SharedSceneAndFlowContexts) {
    std::vector<uint8_t> scene_blob = memory_pack("scene_fixed");
    std::vector<uint8_t> flow_blob = memory_pack("flow_tqr");
    void* scene = nullptr;
    void* flow = nullptr;
    ASSERT_EQ(0,
              VYN_make_scene_extern_c_opr_context_from_memory(scene_blob.data(), nullptr, &scene));
    ASSERT_EQ(0, VYN_make_optical_flow_context_from_memory(flow_blob.data(), nullptr, &flow));
    OwnedImage img = make_image(30, 30, VYN_IMAGE_BGR);
    constexpr int kThreads = 4, kRuns = 8;
    // One counter is raised by all four threads, so it has to be atomic.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Thread t sends 24 copies of its own number, 0 to 3, from a buffer no other thread
            // touches.
            std::vector<float> in(24, float(t));
            for (int r = 0; r < kRuns; ++r) {
                const ResultList* s = nullptr;
                // r % 4 goes through 0 to 3 twice in the eight runs. Only the status and the
                // pointer are checked here, not the values behind it.
                if (VYN_predict_scene(scene, img.image, uint32_t(r % 4), &s) != 0 || !s) ++failures;
                FlowInput fi{in.data(), in.size()};
                FlowResult fr{};
                if (VYN_predict_optical_flow(flow, &fi, &fr) != 0 || fr.dims[0] != 4) ++failures;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, failures.load());
    const ResultList* s = nullptr;
    ASSERT_EQ(0, VYN_predict_scene(scene, img.image, 0, &s));
    ASSERT_EQ(5u, s->count);
    // The five values expected are 0.5, 1.5, 2.5, 3.5 and 4.5.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(0.5f + float(i), static_cast<const float*>(s->items)[i]);
    // No thread sent 9, so getting 9 back shows that the flow output comes from this call and is
    // not left over from a concurrent one.
    std::vector<float> in(24, 9.f);
    FlowInput fi{in.data(), in.size()};
    FlowResult fr{};
    ASSERT_EQ(0, VYN_predict_optical_flow(flow, &fi, &fr));
    EXPECT_EQ(in, std::vector<float>(fr.data, fr.data + 24));
    VYN_release(scene);
    VYN_release(flow);
}

// Callers of one attribute context each get the items of their own boxes.
TEST_F(MonitorThreadTest, SharedAttributeContextGivesEachCallerItsItems) {
    std::vector<uint8_t> blob = memory_pack("attr_rows");
    void* attr = nullptr;
    ASSERT_EQ(0, VYN_make_human_attr_context_from_memory(blob.data(), nullptr, &attr));
    OwnedImage img = make_image(36, 44, VYN_IMAGE_BGR, 9);
    constexpr int kThreads = 4, kRuns = 8;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Thread t asks for t + 2 boxes, that is 2 to 5, so a count that belongs to another caller is
    // noticed for its size alone.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // box k (0, 0, 2k, 2k) peaks the last group at label k
            int count = t + 2;
            std::vector<IntRect> boxes;
            // Box 0 is the empty rectangle and expects label 0. Box 3 is (0, 0, 6, 6), whose four
            // numbers average 3, and expects label 3.
            for (int k = 0; k < count; ++k) boxes.push_back({0, 0, 2 * k, 2 * k});
            for (int r = 0; r < kRuns; ++r) {
                // The items are made anew for each run, so a label from the run before cannot
                // satisfy the check.
                std::vector<HumanAttributeItem> items(static_cast<size_t>(count));
                HumanAttributeResult hr{0, items.data()};
                if (VYN_predict_human_attr(attr, img.image, boxes.data(), count, &hr) != 0 ||
                    hr.count != count)
                    ++failures;
                // Index 12 is the last attribute group, the one whose label follows the box.
                for (int k = 0; k < count; ++k)
                    if (items[size_t(k)].attributes[12].label != k) ++failures;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, failures.load());
    VYN_release(attr);
}

}  // namespace
