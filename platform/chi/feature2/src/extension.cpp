/*
 * Answers which sensor output size suits a camera and its streams, using settings and mode lists
 * held by a single ExtensionModule. GetSensorOutputDimension looks at the instance flags and the
 * stream aspect ratios, then takes either the largest mode or, through UsecaseSelector, the
 * smallest one that covers the streams. The mode lists must be set before any size is asked for,
 * or the query fails. ExtensionModule guards its fields with a mutex; the shared FDStream has no
 * such guard. Two vendor tag helpers map a tag offset to an id and fetch its data.
 */
#include <algorithm>
#include <cmath>

#include "chi/chifeature2.h"

namespace {

bool largest_mode(uint32_t cameraId, ChiDimension* pDimension) {
    uint32_t n = 0;
    const ChiSensorModeInfo* modes = nullptr;
    if (ExtensionModule::GetInstance()->GetPhysicalCameraSensorModes(cameraId, &n, &modes) != ChiResultSuccess ||
        n == 0) {
        return false;
    }
    const ChiSensorModeInfo* best = &modes[0];
    for (uint32_t i = 1; i < n; ++i) {
        // Widening to 64 bits keeps the area from overflowing 32 bits. On equal areas the earlier
        // mode stays.
        if (uint64_t{modes[i].width} * modes[i].height > uint64_t{best->width} * best->height) best = &modes[i];
    }
    *pDimension = {best->width, best->height};
    return true;
}

const ChiStream kDefaultFDStream = {ChiStreamTypeOutput, 640, 480, ChiStreamFormatYCbCr420_888, 0, 8, 0, 0, 0};

}  // namespace

ExtensionModule* ExtensionModule::GetInstance() {
    // Built on the first call, and the language makes that initialization thread-safe.
    static ExtensionModule instance;
    return &instance;
}

uint32_t ExtensionModule::GetSocId() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_socId;
}

void ExtensionModule::SetSocId(uint32_t socId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_socId = socId;
}

int32_t ExtensionModule::GetAnchorSelectionAlgorithm() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_anchorAlgorithm;
}

int32_t ExtensionModule::GetAnchorSelectionMode() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_anchorMode;
}

void ExtensionModule::SetAnchorSelectionDefaults(int32_t algorithm, int32_t mode) {
    // Both values change under one lock, but each getter locks separately, so two getter calls can
    // straddle an update.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_anchorAlgorithm = algorithm;
    m_anchorMode = mode;
}

// Hands out a pointer into the stored list rather than a copy, and the lock ends on return.
// Replacing the list for this camera or calling Reset invalidates it.
CDKResult ExtensionModule::GetPhysicalCameraSensorModes(uint32_t cameraId, uint32_t* pNumModes,
                                                        const ChiSensorModeInfo** ppModes) const {
    if (!pNumModes || !ppModes) return ChiResultInvalidArg;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sensorModes.find(cameraId);
    if (it == m_sensorModes.end()) {
        *pNumModes = 0;
        *ppModes = nullptr;
        return ChiResultFailed;
    }
    // The lists are set up before streams are configured and stay put.
    *pNumModes = static_cast<uint32_t>(it->second.size());
    *ppModes = it->second.data();
    return ChiResultSuccess;
}

void ExtensionModule::SetPhysicalCameraSensorModes(uint32_t cameraId, std::vector<ChiSensorModeInfo> modes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sensorModes[cameraId] = std::move(modes);
}

void ExtensionModule::GetVendorTagOps(ChiVendorTagOps* pOps) const {
    if (pOps) pOps->pQueryVendorTagLocation = &ChiQueryVendorTagLocation;
}

void ExtensionModule::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_socId = 0;
    m_anchorAlgorithm = 0;
    m_anchorMode = 0;
    m_sensorModes.clear();
}

ChiStream UsecaseSelector::FDStream = kDefaultFDStream;

bool UsecaseSelector::IsYUVInStream(const ChiStream* pStream) {
    return pStream && pStream->streamType == ChiStreamTypeInput && pStream->format == ChiStreamFormatYCbCr420_888;
}

void UsecaseSelector::UpdateFDStream(float aspectRatio) {
    // Written as a negated comparison so that NaN is rejected along with zero and negative ratios.
    if (!(aspectRatio > 0.0f)) return;
    auto height = static_cast<uint32_t>(std::lround(FDStream.width / aspectRatio));
    // Clears the lowest bit to make the height even, as 4:2:0 chroma is halved vertically. With
    // width 640 and ratio 1.5, 426.67 rounds to 427 and becomes 426. The width stays fixed, so
    // repeated updates do not build up rounding error.
    FDStream.height = height & ~1u;
}

void UsecaseSelector::ResetFDStream() { FDStream = kDefaultFDStream; }

CDKResult UsecaseSelector::getSensorDimension(uint32_t cameraId, const ChiStreamConfigInfo* pStreamConfig,
                                              ChiDimension* pDimension, bool aspectRatiosDiffer) {
    if (!pDimension) return ChiResultInvalidArg;
    ChiDimension largest{};
    // The largest mode is the starting answer and also the fallback when no mode covers the
    // streams.
    if (!largest_mode(cameraId, &largest)) return ChiResultFailed;
    *pDimension = largest;
    if (aspectRatiosDiffer || !pStreamConfig) return ChiResultSuccess;
    // Otherwise the smallest mode that covers every framework stream.
    uint32_t maxW = 0, maxH = 0;
    for (uint32_t i = 0; i < pStreamConfig->numStreams; ++i) {
        const ChiStream* s = pStreamConfig->pChiStreams[i];
        if (!s) continue;
        // Width and height are maximized separately, so 1920x1080 and 1440x1200 together require
        // 1920x1200, which neither stream has by itself.
        maxW = std::max(maxW, s->width);
        maxH = std::max(maxH, s->height);
    }
    uint32_t n = 0;
    const ChiSensorModeInfo* modes = nullptr;
    ExtensionModule::GetInstance()->GetPhysicalCameraSensorModes(cameraId, &n, &modes);
    for (uint32_t i = 0; i < n; ++i) {
        if (modes[i].width < maxW || modes[i].height < maxH) continue;
        // With modes 4000x3000, 2000x1500 and 1280x720 and a 1920x1080 stream, the last mode is
        // skipped as too small and 2000x1500 replaces 4000x3000.
        if (uint64_t{modes[i].width} * modes[i].height < uint64_t{pDimension->width} * pDimension->height) {
            *pDimension = {modes[i].width, modes[i].height};
        }
    }
    return ChiResultSuccess;
}

CDKResult GetSensorOutputDimension(uint32_t cameraId, const ChiStreamConfigInfo* pStreamConfig,
                                   const ChiFeature2InstanceProps* pInstanceProps, ChiDimension* pDimension) {
    if (!pDimension) return ChiResultInvalidArg;
    uint8_t flags = pInstanceProps ? pInstanceProps->instanceFlags : 0;
    CDKResult result = ChiResultSuccess;
    // Bit 0 together with bit 1 or bit 2 picks the largest mode without looking at the streams;
    // 0x3 and 0x5 qualify, 0x1 and 0x6 do not.
    if ((flags & 0x1) && (flags & 0x6)) {
        result = largest_mode(cameraId, pDimension) ? ChiResultSuccess : ChiResultFailed;
    } else {
        bool differ = false;
        if (pStreamConfig) {
            // Compares each pair until one differs; the loop conditions stop both loops then, so a
            // later pair cannot reset the flag.
            for (uint32_t i = 0; i < pStreamConfig->numStreams && !differ; ++i) {
                for (uint32_t j = i + 1; j < pStreamConfig->numStreams && !differ; ++j) {
                    const ChiStream* a = pStreamConfig->pChiStreams[i];
                    const ChiStream* b = pStreamConfig->pChiStreams[j];
                    // Null streams and zero heights are left out, which also avoids a division by
                    // zero.
                    if (!a || !b || !a->height || !b->height) continue;
                    float ra = static_cast<float>(a->width) / static_cast<float>(a->height);
                    float rb = static_cast<float>(b->width) / static_cast<float>(b->height);
                    // The tolerance absorbs small rounding in stream sizes. 1920x1080 and 1280x720
                    // both give about 1.778 and match, while 640x480 gives 1.333 and differs.
                    differ = std::fabs(ra - rb) >= 0.01f;
                }
            }
        }
        result = UsecaseSelector::getSensorDimension(cameraId, pStreamConfig, pDimension, differ);
    }
    if (result == ChiResultSuccess) {
        CHI_LOG_INFO("Sensor output size: %dx%d", static_cast<int>(pDimension->width),
                     static_cast<int>(pDimension->height));
    }
    return result;
}

namespace ChxUtils {

// Takes an offset from the vendor base, not a full tag id.
uint32_t GetVendorTagId(uint32_t vendorTag) { return CAMERA_METADATA_VENDOR_TAG_BASE + vendorTag; }

CDKResult GetVendorTagValue(ChiMetadata* pMetadata, uint32_t vendorTag, void** ppData) {
    if (!pMetadata || !ppData || vendorTag >= ChiVendorTagCount) return ChiResultInvalidArg;
    *ppData = pMetadata->GetTag(GetVendorTagId(vendorTag));
    // A tag that was never set and one set with zero elements both give null here and so report
    // failure. On success the pointer refers to storage inside pMetadata.
    return *ppData ? ChiResultSuccess : ChiResultFailed;
}

}  // namespace ChxUtils
