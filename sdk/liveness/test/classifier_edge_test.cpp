// The classifier families at their edges: handles of the wrong kind, sizes
// that overflow, streams cut short, values by hand, shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sdk/liveness/beauty.h"
#include "sdk/liveness/diffusor.h"
#include "sdk/liveness/qrcode.h"
#include "sdk/liveness/scene_segment.h"
#include "sdk/model/load_context.h"
#include "sdk/model/stream.h"
#include "support/analysis_kit.h"
#include "support/family_test_util.h"
#include "vynbase_fd.h"

namespace {

using family_test::Ctx;
using family_test::make_image;
using family_test::OwnedImage;

// A context handed in where an image belongs is refused like a context of
// another family: nothing is read through it.
TEST(ClassifierEdgeTest, ContextsGivenAsImagesAreRefused) {
    Ctx beauty("beauty_bgr", VYN_make_beauty_context_from_memory);
    Ctx diffusor("diffusor_echo", VYN_make_diffusor_context_from_memory);
    Ctx qr("qr_echo", VYN_make_qrcode_context_from_memory);
    Ctx seg("seg_echo", VYN_make_scene_segment_context_from_memory);
    OwnedImage img = make_image(8, 8, VYN_IMAGE_BGR);
    // Each context takes a turn as the false image, so every entry also meets its own context in
    // the image's place.
    for (void* wrong : {beauty.ctx, diffusor.ctx, qr.ctx, seg.ctx}) {
        Image* as_image = static_cast<Image*>(wrong);
        // The results start as null or as nines, so a refused call that still wrote something
        // would show.
        const BeautyResult* br = nullptr;
        EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, VYN_predict_beauty(beauty.ctx, as_image, &br));
        EXPECT_EQ(nullptr, br);
        // The false image is tried behind a good one and then alone, since a check of the first
        // element would miss the first case.
        Image* list[] = {img.image, as_image};
        ResultList rl{};
        EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, VYN_predict_diffusor(diffusor.ctx, list, 2, &rl));
        EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, VYN_predict_diffusor(diffusor.ctx, list + 1, 1, &rl));
        EXPECT_EQ(nullptr, rl.items);
        float qv[5] = {9, 9, 9, 9, 9};
        EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, VYN_detect_qrcode(qr.ctx, as_image, qv));
        EXPECT_EQ(9.f, qv[0]);
        SceneSegmentResult sr{};
        EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, VYN_predict_scene_segment(seg.ctx, as_image, &sr));
        EXPECT_EQ(nullptr, sr.mask);
    }
}

// Sizes whose byte count overflows fail orderly; empty ones run or fail,
// never crash.
TEST(ClassifierEdgeTest, WarmUpSizesAtTheirEdges) {
    Ctx beauty("beauty_bgr", VYN_make_beauty_context_from_memory);
    const uint64_t big = uint64_t(1) << 32;
    // With three channels the byte counts leave 64 bits: 2^32 * 2^32 and 2^62 * 4 both wrap to 0,
    // and UINT64_MAX * 3 wraps to 2^64 - 3. A plain product would look like a small or empty size
    // in the first and last case.
    for (auto hw : std::vector<std::pair<uint64_t, uint64_t>>{
                 {big, big}, {UINT64_MAX, 1}, {uint64_t(1) << 62, 4}}) {
        SCOPED_TRACE(hw.first);
        EXPECT_EQ(VYN_STATUS_FAILED, VYN_beauty_model_warmup(beauty.ctx, hw.first, hw.second));
    }
    // The status of an empty size is left open, so it is not checked. The 8 x 8 warm-up after it
    // shows that the context still works after all the refused sizes.
    VYN_beauty_model_warmup(beauty.ctx, 0, 8);
    VYN_beauty_model_warmup(beauty.ctx, 8, 0);
    EXPECT_EQ(0, VYN_beauty_model_warmup(beauty.ctx, 8, 8));
}

// Writes the low byte first: 24 becomes 24, 0, 0, 0 and -1 becomes four bytes of 255. The cast to
// unsigned keeps the shift free of the sign.
std::vector<uint8_t> le32(int32_t v) {
    std::vector<uint8_t> b(4);
    for (int i = 0; i < 4; ++i) b[i] = uint8_t(uint32_t(v) >> (8 * i));
    return b;
}

// Streams cut short anywhere, or with header fields at their edges, fail
// the driver's construction orderly.
TEST(ClassifierEdgeTest, MalformedStreamsFailOrderly) {
    std::vector<uint8_t> graph =
            sdk_test::read_file(sdk_test::analysis_pack_dir() + "/graphs/qr_echo.graph");
    // The network section, four bytes and then the graph, is shared by the streams below; the
    // lambdas put a driver's header in front of it.
    std::vector<uint8_t> section(4, 0);
    section.insert(section.end(), graph.begin(), graph.end());
    // The QR driver's stream has the model's height, then its width, four bytes each, and then the
    // section.
    auto qr = [&](int32_t h, int32_t w) {
        std::vector<uint8_t> s = le32(h), ws = le32(w);
        s.insert(s.end(), ws.begin(), ws.end());
        s.insert(s.end(), section.begin(), section.end());
        return s;
    };
    // The scene driver's stream has a string of one length byte and its text before the section.
    // The length is passed apart from the text so that the two can disagree.
    auto seg = [&](uint8_t len, const std::string& text) {
        std::vector<uint8_t> s{len};
        s.insert(s.end(), text.begin(), text.end());
        s.insert(s.end(), section.begin(), section.end());
        return s;
    };
    // The driver is a temporary that dies at the end of its statement: construction alone is
    // tested, and nothing is run.
    auto build = [](const std::vector<uint8_t>& bytes, int kind) {
        sdk::MemoryInputStream stream(bytes.data(), bytes.size());
        sdk::LoadContext context;
        DeviceOption device = sdk_test::cpu_device();
        switch (kind) {
            case 0: sdk::QRCodeDetectDriver(stream, context, device); break;
            case 1: sdk::SceneSegmentationDriver(stream, context, device); break;
            case 2: sdk::DiffusorDriver(stream, context, device); break;
            default: sdk::BeautyDriver(stream, context, device); break;
        }
    };
    // The whole stream must load first; otherwise the failures below could come from the graph and
    // not from the changed field or the cut.
    std::vector<uint8_t> whole = qr(24, 32);
    ASSERT_EQ(0, sdk_test::failure_of([&] { build(whole, 0); }).first);
    // Besides zero and negative sizes, 32769 and INT32_MAX must fail, so the size is bounded from
    // above too. Height and width are tried one at a time, with the other left good.
    for (int32_t bad : {0, -1, INT32_MIN, INT32_MAX, (1 << 15) + 1}) {
        SCOPED_TRACE(bad);
        EXPECT_NE(0, sdk_test::failure_of([&] { build(qr(bad, 32), 0); }).first);
        EXPECT_NE(0, sdk_test::failure_of([&] { build(qr(24, bad), 0); }).first);
    }
    // The length says 255 but the text has five characters, so reading the string runs on into the
    // section or off the stream's end.
    EXPECT_NE(0, sdk_test::failure_of([&] { build(seg(255, "short"), 1); }).first);
    // The step grows with the cut: 0 to 8 one by one, then 10, 12, 14, 16, 19 and so on. That is
    // dense over the header and sparse over the long graph.
    for (size_t cut = 0; cut < whole.size(); cut += 1 + cut / 8) {
        SCOPED_TRACE(cut);
        std::vector<uint8_t> head(whole.begin(), whole.begin() + cut);
        EXPECT_NE(0, sdk_test::failure_of([&] { build(head, 0); }).first);
        // The whole stream is 8 bytes longer than the section, so the last cuts can lie past the
        // section's end; min keeps the iterator inside it.
        std::vector<uint8_t> tail(section.begin(), section.begin() + std::min(cut, section.size()));
        // From the section's full length on, nothing is cut off any more, and a failure is no
        // longer certain.
        if (cut < section.size()) {
            EXPECT_NE(0, sdk_test::failure_of([&] { build(tail, 2); }).first);
            EXPECT_NE(0, sdk_test::failure_of([&] { build(tail, 3); }).first);
        }
    }
}

// QR values by hand: an image of the model's size reaches it unchanged; one
// of twice its size as the means of 2 x 2 blocks (within 1 for rounding).
TEST(ClassifierEdgeTest, QrValuesByHand) {
    Ctx qr("qr_echo", VYN_make_qrcode_context_from_memory);
    OwnedImage same = make_image(24, 32, VYN_IMAGE_GRAY, 7);
    float v[5] = {};
    ASSERT_EQ(0, VYN_detect_qrcode(qr.ctx, same.image, v));
    // The echo gives back its input, so the first five results are the first five gray pixels as
    // floats.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(float(same.plane[i]), v[i]) << i;
    OwnedImage twice = make_image(48, 64, VYN_IMAGE_GRAY, 8);
    ASSERT_EQ(0, VYN_detect_qrcode(qr.ctx, twice.image, v));
    for (int i = 0; i < 5; ++i) {
        // The image is 64 wide, so p[64] lies just below p[0]. For i = 1 the block is pixels 2, 3,
        // 66 and 67.
        const uint8_t* p = twice.plane.data() + 2 * i;
        float mean = (p[0] + p[1] + p[64] + p[65]) / 4.f;
        EXPECT_NEAR(mean, v[i], 1.f) << i;
    }
}

// VYN_shutdown leaves a live context working; once none lives it ends the
// SDK's use, and contexts made afterwards work again. Last in the file: it
// really shuts down.
TEST(ClassifierEdgeTest, ShutdownWaitsForLiveContexts) {
    OwnedImage img = make_image(30, 40, VYN_IMAGE_GRAY, 5);
    // The later vectors start at -1, a value no gray pixel has, so a call that wrote nothing could
    // not pass for an equal result.
    std::vector<float> first(5), again(5, -1.f), after(5, -1.f);
    {
        Ctx qr("qr_echo", VYN_make_qrcode_context_from_memory);
        ASSERT_EQ(0, VYN_detect_qrcode(qr.ctx, img.image, first.data()));
        // The context made above is still alive here, so the detection after this call must give
        // the same five values.
        VYN_shutdown();
        ASSERT_EQ(0, VYN_detect_qrcode(qr.ctx, img.image, again.data()));
        EXPECT_EQ(first, again);
    }
    // The block has released its context, so this call finds none alive; the context made next has
    // to start the SDK again.
    VYN_shutdown();
    Ctx qr("qr_echo", VYN_make_qrcode_context_from_memory);
    ASSERT_EQ(0, VYN_detect_qrcode(qr.ctx, img.image, after.data()));
    EXPECT_EQ(first, after);
}

}  // namespace

// The monitoring entries read their image handle the same checked way.
TEST(ClassifierEdgeTest, ContextsGivenAsImagesAreRefusedByTheMonitoringFamilies) {
    Ctx ds("ds_bgr", VYN_make_driver_status_context_from_memory);
    Ctx pc("perclos_echo", VYN_make_perclos_context_from_memory);
    Ctx attr("attr_rows", VYN_make_human_attr_context_from_memory);
    Ctx scene("scene_tqr", VYN_make_scene_context_from_memory);
    IntRect face = {2, 2, 6, 6};
    // The handles are real contexts, so the refusal has to come from their kind and not from a
    // null check.
    for (void* wrong : {ds.ctx, pc.ctx, attr.ctx, scene.ctx}) {
        const Image* as_image = static_cast<const Image*>(wrong);
        const DriverStatusResult* dr = nullptr;
        EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT,
                  VYN_predict_driver_status(ds.ctx, as_image, face, 0, &dr));
        EXPECT_EQ(nullptr, dr);
        const float* pv = nullptr;
        EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT,
                  VYN_predict_perclos(pc.ctx, as_image, face, false, false, &pv));
        EXPECT_EQ(nullptr, pv);
        HumanAttributeItem items[1];
        // The array has room for one item while the count says 0, and a refused call must leave
        // that count.
        HumanAttributeResult hr = {0, items};
        EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT,
                  VYN_predict_human_attr(attr.ctx, as_image, &face, 1, &hr));
        EXPECT_EQ(0, hr.count);
        const ResultList* sr = nullptr;
        EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, VYN_predict_scene(scene.ctx, as_image, 0, &sr));
        EXPECT_EQ(nullptr, sr);
    }
}
