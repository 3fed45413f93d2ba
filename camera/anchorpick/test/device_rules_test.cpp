/*
 * Checks vendor-metadata helpers that derive a long-exposure verdict, a usecase mode and a scene
 * mode from a request's settings and streams. Tests build small camera metadata buffers or a
 * request from a table of cases, where -1 leaves an entry out, then compare the helper's result
 * with the expected number. The scene helper also writes through its pointer argument, so both its
 * return value and the caller's variable are checked. Log tests share the process-wide mask and
 * capture, so the mask has to be put back and the capture stopped before the lines are read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "anchorpick/chxutils_device.h"
#include "chi/chi_common.h"
#include "platform/log_capture.h"

namespace {

// Metadata from the C API must go back through free_camera_metadata, not delete. With the deleter
// in the pointer type, an ASSERT that returns early from a test still releases the buffer.
struct MetadataFree {
    void operator()(camera_metadata_t* m) const { free_camera_metadata(m); }
};
using Metadata = std::unique_ptr<camera_metadata_t, MetadataFree>;

// Capacity is 16 entries and 256 data bytes. The largest set a case adds is three one-byte entries
// or one pair of int64 values (16 bytes), so adding cannot run out of room.
Metadata make_metadata() { return Metadata(allocate_camera_metadata(16, 256)); }

// The id comes from registration at run time. The registered type decides how many bytes an entry
// takes per value, so int64 here must match the int64_t pointers the tests pass in.
uint32_t exp_pri_tag() { return ChiRegisterVendorTag(ChxUtils::kKestoControlSection, "exp_pri", TYPE_INT64); }
uint32_t mf_tuning_tag() { return ChiRegisterVendorTag(ChxUtils::kKestoControlSection, "mf_tuning", TYPE_BYTE); }

// With a static range the limit is its upper bound, 500000000, compared strictly: 600000000 gives
// 1, 500000000 gives 0. Without a range a built-in limit applies, which the last two rows place at
// 250000000 or above and below 300000000. Null metadata or a request without the tag gives 0.
TEST(LongExposure, ThresholdFromTheStaticRange) {
    struct Case {
        bool hasRange;
        int64_t requested;
        int expected;
    } cases[] = {
        {true, 600000000, 1},
        {true, 400000000, 0},
        {true, 500000000, 0},  // equal to the maximum is not long
        {false, 300000000, 1},
        {false, 250000000, 0},
    };
    const uint32_t tag = exp_pri_tag();
    for (const auto& c : cases) {
        Metadata statics = make_metadata(), settings = make_metadata();
        if (c.hasRange) {
            int64_t range[2] = {100000, 500000000};
            ASSERT_EQ(add_camera_metadata_entry(statics.get(), ANDROID_SENSOR_INFO_EXPOSURE_TIME_RANGE, range, 2), 0);
        }
        ASSERT_EQ(add_camera_metadata_entry(settings.get(), tag, &c.requested, 1), 0);
        EXPECT_EQ(ChxUtils::AndroidMetadata::IsLongExposureCaptureForRange(statics.get(), settings.get()), c.expected)
            << c.hasRange << " " << c.requested;
    }
    Metadata empty = make_metadata();
    EXPECT_EQ(ChxUtils::AndroidMetadata::IsLongExposureCaptureForRange(nullptr, empty.get()), 0);
    EXPECT_EQ(ChxUtils::AndroidMetadata::IsLongExposureCaptureForRange(nullptr, nullptr), 0);
}

// The same long request runs twice, first under the mask found at entry and then under the full
// mask. Exactly one captured line shows that the first call stayed silent, so the test relies on
// the entry mask not already allowing this message.
TEST(LongExposure, LogsAtFullLevelOnlyWhenTheMaskAllows) {
    Metadata settings = make_metadata();
    int64_t requested = 300000000;
    add_camera_metadata_entry(settings.get(), exp_pri_tag(), &requested, 1);
    const uint32_t mask = ChiLogGetMask();
    platform::log_capture_start();
    ChxUtils::AndroidMetadata::IsLongExposureCaptureForRange(nullptr, settings.get());
    ChiLogSetMask(ChiLogMaskFull);
    ChxUtils::AndroidMetadata::IsLongExposureCaptureForRange(nullptr, settings.get());
    // Restored before the assertions, since a failing ASSERT leaves the test at once and would let
    // the full mask leak into later tests.
    ChiLogSetMask(mask);
    auto lines = platform::log_capture_stop();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].tag, "CHIUSECASE");
    EXPECT_EQ(lines[0].text, "KST_LONG_EXPOSURE  Long exposure capture 300000000");
}

ChiStream stream(uint32_t format, uint32_t usage, uint32_t dataspace = 0) {
    return {ChiStreamTypeOutput, 1920, 1080, format, usage, 4, dataspace, 0, 0};
}

// Streams and settings both count. A lone JPEG or HEIC with tuning 1 gives 7, while tuning 0
// leaves the JPEG at 1; adding a video stream to the tuned JPEG gives 4. Intent 4 turns a preview
// into 4, but control mode 0 cancels that and gives 0. A request without buffers gives 0 whatever
// its settings say.
TEST(UsecaseMode, ModesFromStreamsIntentAndTuning) {
    const ChiStream jpeg = stream(ChiStreamFormatBlob, 0, ChiDataspaceJFIF);
    const ChiStream heic = stream(ChiStreamFormatBlob, 0, ChiDataspaceHeif);
    const ChiStream yuv = stream(ChiStreamFormatYCbCr420_888, 0);
    const ChiStream video = stream(ChiStreamFormatImplDefined, ChiGrallocUsageVideoEncoder);
    const ChiStream preview = stream(ChiStreamFormatImplDefined, ChiGrallocUsageHwTexture);
    struct Case {
        const char* name;
        std::vector<const ChiStream*> streams;
        int controlMode;  // -1: absent
        int intent;       // -1: absent
        int tuning;       // -1: absent
        uint32_t expected;
    } cases[] = {
        {"jpeg, still intent, tuning", {&jpeg}, 1, 2, 1, 7},
        {"jpeg and video, tuning", {&jpeg, &video}, 1, 2, 1, 4},
        {"jpeg without tuning", {&jpeg}, 1, 2, 0, 1},
        {"heic, tuning", {&heic}, -1, -1, 1, 7},
        {"yuv snapshot", {&yuv}, -1, -1, -1, 1},
        {"video", {&video}, 1, 3, -1, 2},
        {"preview", {&preview}, 1, 1, 1, 0},
        {"video snapshot intent on preview", {&preview}, 1, 4, -1, 4},
        {"video snapshot intent, control off", {&preview}, 0, 4, -1, 0},
        {"no buffers", {}, 1, 4, 1, 0},
    };
    const uint32_t tuningTag = mf_tuning_tag();
    for (const auto& c : cases) {
        Metadata settings = make_metadata();
        // One variable can serve all three entries because add_camera_metadata_entry copies the
        // value into the buffer.
        uint8_t v = 0;
        if (c.controlMode >= 0) {
            v = static_cast<uint8_t>(c.controlMode);
            add_camera_metadata_entry(settings.get(), ANDROID_CONTROL_MODE, &v, 1);
        }
        if (c.intent >= 0) {
            v = static_cast<uint8_t>(c.intent);
            add_camera_metadata_entry(settings.get(), ANDROID_CONTROL_CAPTURE_INTENT, &v, 1);
        }
        if (c.tuning >= 0) {
            v = static_cast<uint8_t>(c.tuning);
            add_camera_metadata_entry(settings.get(), tuningTag, &v, 1);
        }
        // The vector must be filled before the request is built: the request keeps buffers.data(),
        // which a later push_back could invalidate.
        std::vector<ChiStreamBuffer> buffers;
        for (const ChiStream* s : c.streams) {
            buffers.push_back({sizeof(ChiStreamBuffer), const_cast<ChiStream*>(s), {0, nullptr}, -1});
        }
        ChiCaptureRequest request{1, settings.get(), static_cast<uint32_t>(buffers.size()), buffers.data()};
        EXPECT_EQ(ChxUtils::GetUsecaseMode(&request), c.expected) << c.name;
    }
}

// Control mode 2 takes the scene from the metadata and writes it back: scene 105 returns 26 and
// leaves 105. Other present modes return 0 and clear the caller's scene, as 9 becomes 0 in the
// mode 1 row. If the mode or the scene is absent, the caller's value is converted instead: 9 gives
// 2 and stays 9. Vendor scenes 100 to 111 map to 21 to 32, and 112 is already outside.
TEST(SceneMode, BothVariantsConvertAndWriteBack) {
    struct Case {
        int controlMode;  // -1: absent
        int scene;        // -1: absent
        uint32_t callerScene;
        uint32_t expected;
        uint32_t sceneAfter;
    } cases[] = {
        {2, 4, 0, 1, 4},       {2, 105, 0, 26, 105}, {2, 111, 0, 32, 111}, {2, 100, 0, 21, 100},
        {2, 120, 0, 0, 120},   {1, 4, 9, 0, 0},      {-1, 4, 9, 2, 9},     {2, -1, 3, 6, 3},
        {2, 16, 0, 19, 16},    {2, 25, 0, 0, 25},    {0, 4, 5, 0, 0},      {-1, -1, 112, 0, 112},
    };
    for (const auto& c : cases) {
        Metadata android = make_metadata();
        ChiMetadata* framework = ChiMetadata::Create();
        ASSERT_NE(framework, nullptr);
        if (c.controlMode >= 0) {
            uint8_t v = static_cast<uint8_t>(c.controlMode);
            add_camera_metadata_entry(android.get(), ANDROID_CONTROL_MODE, &v, 1);
            framework->SetTag(ANDROID_CONTROL_MODE, &v, 1);
        }
        if (c.scene >= 0) {
            uint8_t v = static_cast<uint8_t>(c.scene);
            add_camera_metadata_entry(android.get(), ANDROID_CONTROL_SCENE_MODE, &v, 1);
            framework->SetTag(ANDROID_CONTROL_SCENE_MODE, &v, 1);
        }
        // Each variant gets its own copy of the caller's scene, because the first call may
        // overwrite its argument and would change the input of the second.
        uint32_t a = c.callerScene, f = c.callerScene;
        EXPECT_EQ(ChxUtils::AndroidMetadata::GetSceneMode(android.get(), &a), c.expected)
            << c.controlMode << " " << c.scene;
        EXPECT_EQ(a, c.sceneAfter);
        EXPECT_EQ(ChxUtils::GetSceneMode(framework, &f), c.expected) << c.controlMode << " " << c.scene;
        EXPECT_EQ(f, c.sceneAfter);
        framework->Destroy();
    }
}

// Null metadata makes the helper convert the caller's value, so the loop reaches the table
// directly. Index is the scene and the element is the result: scene 3 gives 6, scene 16 gives 19,
// and 0, 11 and 17 to 19 give 0.
TEST(SceneMode, StandardTable) {
    const uint32_t table[20] = {0, 18, 16, 6, 1, 5, 14, 15, 3, 2, 4, 0, 12, 8, 13, 11, 19, 0, 0, 0};
    for (uint32_t s = 0; s < 20; ++s) {
        uint32_t scene = s;
        EXPECT_EQ(ChxUtils::AndroidMetadata::GetSceneMode(nullptr, &scene), table[s]) << s;
    }
}

// The logged mode is the offset into the vendor range: 120 - 100 = 20, which is past a table of 12
// entries. The result is 0, the same as for an unmapped scene, so the log line is what tells the
// two apart.
TEST(SceneMode, UndefinedSceneIsAnError) {
    platform::log_capture_start();
    uint32_t scene = 120;
    EXPECT_EQ(ChxUtils::AndroidMetadata::GetSceneMode(nullptr, &scene), 0u);
    auto lines = platform::log_capture_stop();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "KST_SCENE:scene mode is not in definition, mode:20, sz:12");
}

}  // namespace
