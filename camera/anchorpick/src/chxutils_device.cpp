// Answers questions about a capture from its metadata: whether the exposure counts as long, which
// pipeline scene applies and which usecase mode the request needs. Tags are looked up by number,
// vendor tags first being resolved by name through the extension module. Both scene lookups end in
// one shared rule that picks the Android scene, stores it for the caller and converts it. Missing
// metadata or tags lead to a default answer, not an error code.
#define CHI_LOG_TAG "CHIUSECASE"

#include "anchorpick/chxutils_device.h"

#include "chi/chifeature2.h"

namespace {

constexpr int64_t kDefaultLongExposureNs = 250000000;

// Indexed by the Android scene number, so 2 gives 16 and 16 gives 19. A 0 entry gives the same
// answer as a number past the table.
constexpr uint32_t kSceneTable[20] = {0, 18, 16, 6, 1, 5, 14, 15, 3, 2, 4, 0, 12, 8, 13, 11, 19, 0, 0, 0};
constexpr uint32_t kVendorSceneFirst = 100;
constexpr uint32_t kVendorSceneCount = 12;  // 100 .. 111 -> 21 .. 32

bool vendor_tag(const char* name, uint32_t* pTag) {
    ChiVendorTagOps ops{};
    ExtensionModule::GetInstance()->GetVendorTagOps(&ops);
    return ops.pQueryVendorTagLocation &&
           ops.pQueryVendorTagLocation(ChxUtils::kKestoControlSection, name, pTag) == 0;
}

// Writes the value only on success, so a caller's initial value survives a missing, empty or
// wrongly typed entry.
bool find_u8(const camera_metadata_t* m, uint32_t tag, uint8_t* value) {
    camera_metadata_ro_entry_t e{};
    if (!m || find_camera_metadata_ro_entry(m, tag, &e) != 0 || e.count == 0 || e.type != TYPE_BYTE) return false;
    *value = e.data.u8[0];
    return true;
}

uint32_t convert_scene(uint32_t s) {
    if (s < kVendorSceneFirst) {
        // Values past the standard table have no pipeline scene.
        uint32_t result = s < 20 ? kSceneTable[s] : 0;
        CHI_LOG_VERBOSE("KST_SCENE: Convert Android scene to camx scene: %d -> %d", static_cast<int>(s),
                        static_cast<int>(result));
        return result;
    }
    if (s < kVendorSceneFirst + kVendorSceneCount) {
        // Vendor scene 105 becomes 21 + (105 - 100) = 26. From 112 up, the scene is logged as an
        // error and becomes 0.
        uint32_t result = 21 + (s - kVendorSceneFirst);
        CHI_LOG_VERBOSE("KST_SCENE: Android to camx: %d -> %d,", static_cast<int>(s), static_cast<int>(result));
        return result;
    }
    CHI_LOG_ERROR("KST_SCENE:scene mode is not in definition, mode:%d, sz:%zu", static_cast<int>(s - kVendorSceneFirst),
                  static_cast<size_t>(kVendorSceneCount));
    return 0;
}

// Control mode 2 takes the request's scene, any other control mode clears it.
uint32_t choose_scene(bool hasControlMode, uint8_t controlMode, bool hasScene, uint8_t scene, uint32_t* pSceneMode) {
    // The caller's stored scene is the fallback when the metadata has no control mode, or has mode
    // 2 without a scene.
    uint32_t s = pSceneMode ? *pSceneMode : 0;
    if (hasControlMode) {
        if (controlMode == ANDROID_CONTROL_MODE_USE_SCENE_MODE) {
            if (hasScene) s = scene;
        } else {
            s = 0;
        }
        // Stores the Android number, not the converted one, because the next call converts it
        // again. With mode 2 and scene 2 this stores 2 and returns 16, and a later call without a
        // control mode returns 16 once more.
        if (pSceneMode) *pSceneMode = s;
    }
    return convert_scene(s);
}

}  // namespace

namespace ChxUtils {
namespace AndroidMetadata {

// Compares the exposure in the vendor tag with the upper end of the sensor's exposure range, or
// with 250 ms when the static metadata has no usable range. An exposure equal to the threshold is
// not long: with the default, 250000000 gives 0 and 250000001 gives 1.
int IsLongExposureCaptureForRange(const camera_metadata_t* pStaticMetadata, const camera_metadata_t* pSettings) {
    int64_t threshold = kDefaultLongExposureNs;
    camera_metadata_ro_entry_t range{};
    if (pStaticMetadata &&
        find_camera_metadata_ro_entry(pStaticMetadata, ANDROID_SENSOR_INFO_EXPOSURE_TIME_RANGE, &range) == 0 &&
        range.type == TYPE_INT64 && range.count >= 2) {
        threshold = range.data.i64[1];
        CHI_LOG_FULL("KST_LONG_EXPOSURE  minLongExposureTime %lu", static_cast<unsigned long>(threshold));
    }
    uint32_t tag = 0;
    if (!vendor_tag("exp_pri", &tag)) return 0;
    camera_metadata_ro_entry_t requested{};
    if (!pSettings || find_camera_metadata_ro_entry(pSettings, tag, &requested) != 0 || requested.count == 0 ||
        requested.type != TYPE_INT64) {
        return 0;
    }
    const int64_t exposure = requested.data.i64[0];
    if (exposure <= threshold) return 0;
    CHI_LOG_FULL("KST_LONG_EXPOSURE  Long exposure capture %lu", static_cast<unsigned long>(exposure));
    return 1;
}

uint32_t GetSceneMode(const camera_metadata_t* pMetadata, uint32_t* pSceneMode) {
    uint8_t controlMode = 0, scene = 0;
    const bool hasControlMode = find_u8(pMetadata, ANDROID_CONTROL_MODE, &controlMode);
    const bool hasScene = find_u8(pMetadata, ANDROID_CONTROL_SCENE_MODE, &scene);
    return choose_scene(hasControlMode, controlMode, hasScene, scene, pSceneMode);
}

}  // namespace AndroidMetadata

// Gathers video and snapshot bits from the capture intent and the output streams, then turns them
// into a mode. A request without outputs never enters the loop and yields 0.
uint32_t GetUsecaseMode(const ChiCaptureRequest* pRequest) {
    if (!pRequest) return 0;
    constexpr uint32_t kVideoBit = 0x2, kSnapshotBit = 0x4;
    uint32_t flags = 0;
    for (uint32_t i = 0; i < pRequest->numOutputs && pRequest->pOutputBuffers; ++i) {
        if (pRequest->pSettings) {
            const camera_metadata_t* settings = pRequest->pSettings;
            camera_metadata_t* copy = allocate_camera_metadata(get_camera_metadata_entry_count(settings) + 34,
                                                               get_camera_metadata_data_count(settings) + 1024);
            // If the copy can't be made, the intent is ignored and the stream kinds alone decide.
            if (copy && append_camera_metadata(copy, settings) == 0) {
                uint8_t controlMode = 0, intent = 0;
                if (find_u8(copy, ANDROID_CONTROL_MODE, &controlMode) && controlMode != 0 &&
                    find_u8(copy, ANDROID_CONTROL_CAPTURE_INTENT, &intent) &&
                    intent == ANDROID_CONTROL_CAPTURE_INTENT_VIDEO_SNAPSHOT) {
                    // This intent sets both bits whatever the streams are, so the mode becomes 4
                    // even with a lone preview output.
                    flags |= kVideoBit | kSnapshotBit;
                }
            }
            free_camera_metadata(copy);
        }
        const ChiStream* stream = pRequest->pOutputBuffers[i].pStream;
        if (!stream) continue;
        switch (ChiClassifyStream(*stream)) {
            case ChiStreamKind::Video: flags |= kVideoBit; break;
            case ChiStreamKind::YuvSnapshot:
            case ChiStreamKind::JpegSnapshot:
            case ChiStreamKind::HeicSnapshot: flags |= kSnapshotBit; break;
            default: break;
        }
    }
    uint32_t mode = 0;
    // The pair has to be tested first, or the video branch would catch it and return 2.
    if ((flags & kVideoBit) && (flags & kSnapshotBit)) {
        mode = 4;
    } else if (flags & kVideoBit) {
        mode = 2;
    } else if (flags & kSnapshotBit) {
        mode = 1;
    }
    uint32_t tag = 0;
    uint8_t tuning = 0;
    // Only a pure snapshot, mode 1, can become 7; a snapshot taken during video keeps 4.
    if (pRequest->pSettings && vendor_tag("mf_tuning", &tag) && find_u8(pRequest->pSettings, tag, &tuning) &&
        tuning != 0 && mode == 1) {
        CHI_LOG_VERBOSE("Overriding tuning for multiframe snapshot");
        return 7;
    }
    return mode;
}

uint32_t GetSceneMode(const ChiMetadata* pMetadata, uint32_t* pSceneMode) {
    // A null pointer from GetTag counts as an absent tag, which gives the same fallbacks as the
    // raw metadata overload.
    const auto* controlMode =
        pMetadata ? static_cast<const uint8_t*>(pMetadata->GetTag(ANDROID_CONTROL_MODE)) : nullptr;
    const auto* scene = pMetadata ? static_cast<const uint8_t*>(pMetadata->GetTag(ANDROID_CONTROL_SCENE_MODE)) : nullptr;
    return choose_scene(controlMode != nullptr, controlMode ? *controlMode : 0, scene != nullptr, scene ? *scene : 0,
                        pSceneMode);
}

}  // namespace ChxUtils
