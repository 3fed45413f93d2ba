/*
 * Connects a camera pipeline host to an undistortion engine: for each request of a single-camera
 * session it runs the first input buffer through the engine, copies it to the output unchanged, or
 * marks the request as bypassed. ChiNodeEntry hands the host a table of callbacks, which check
 * their argument and forward to the ChiUndistortNode behind the session handle. The host must
 * install its interface first, since node creation reads the camera configuration through it. The
 * buffer size negotiated next describes the images in later requests. The interface and tag base
 * are shared by all nodes, while the engine, crop and counters belong to one node.
 */
#include "undistort_node.h"

#include <android/log.h>
#include <cutils/properties.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "chi/chinodeutil.h"
#include "dewarp/undistort.h"

#define LOG_TAG "OXL_DC_PREVIEW"
#define NODE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Host services and the tag base of the node's own section: process-wide,
// set once by UndistortNodeSetNodeInterface before any node is created.
ChiNodeInterface g_ChiNodeInterface;
// UpdateMetaData adds 0 to 3 to this base to address the node's own tags.
uint32_t g_vendorTagBase = 0;

const char kNodeSection[] = "com.qti.node.memcpy";
const char kConfigSection[] = "com.qti.chi.cameraconfiguration";
const char kConfigTag[] = "PhysicalCameraConfigs";
const char kClientSection[] = "com.ostrel.kesto.clientapp";
const char kProModeTag[] = "is_pro_mode";
// Android camera metadata ids carry the section in the upper 16 bits and the index in the lower,
// so 0x70003 is entry 3 of section 7. They are combined with a section mask before lookup.
const uint32_t kJpegOrientation = 0x70003;
const uint32_t kScalerCropRegion = 0xD0000;

// Also sizes the stack arrays in ConfigureCameraInfo, which therefore has to reject larger counts
// before filling them.
const uint32_t kMaxLinkedCameras = 4;
// Byte layout of the configuration blob: the camera count at 0, then 416-byte records from offset
// 8, and the primary camera id at 3336. Record 1, for example, starts at 8 + 416 = 424. The
// minimum size of 3340 is the end of the four-byte primary id.
const size_t kConfigRecord = 416;
const size_t kConfigRecordsAt = 8;
const size_t kConfigPrimaryAt = 3336;
const size_t kConfigMinSize = 3340;

// The order is a contract with UpdateMetaData, which addresses these entries as base + 0 to base +
// 3. Type and element count must also match the bytes written there, for example two 32-bit values
// for FrameDimension.
const CHIVENDORTAGDATA kNodeTags[] = {
    {"SupportedFeature", ChiTagTypeInt32, 1},
    {"CurrentMode", ChiTagTypeByte, 1},
    {"ProcessedFrameNumber", ChiTagTypeInt64, 1},
    {"FrameDimension", ChiTagTypeInt32, 2},
};
// The 4 is the number of entries in kNodeTags and has to grow with it.
CHIVENDORTAGSECTIONDATA g_nodeSection[] = {
    {kNodeSection, 0, 4, kNodeTags, 0xFFFFFFFFu, 0},
};
CHIVENDORTAGINFO g_nodeTagInfo = {g_nodeSection, 1, 0};

// Formats once into a fixed buffer, so text beyond 511 characters is cut off, then sends the
// result to both the Android log and the CHI log. The finished text goes through "%s" so that a
// percent sign in it is not taken as a format again.
__attribute__((format(printf, 1, 2))) void log_error(const char* format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    __android_log_write(ANDROID_LOG_ERROR, LOG_TAG, text);
    ChiLog::LogSystem(ChiLog::LogGroupNode, ChiLog::LogLevelError, "%s", text);
}

// The switch is tested inside the function, so the arguments of a disabled log call are still
// evaluated and must be valid.
__attribute__((format(printf, 3, 4))) void log_at(uint32_t enabled, int prio, const char* format, ...) {
    if (!enabled) return;
    va_list ap;
    va_start(ap, format);
    __android_log_vprint(prio, LOG_TAG, format, ap);
    va_end(ap);
}

// Uses the m_logEnabled member, so it works only inside ChiUndistortNode methods; free functions
// have to call log_error or log_at.
#define LOGD(...) log_at(m_logEnabled, ANDROID_LOG_DEBUG, __VA_ARGS__)

// The readers copy bytes instead of casting the pointer, which keeps them valid for unaligned
// offsets. Values are taken in the machine's own byte order.
uint32_t read_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

int32_t read_i32(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

float read_f32(const uint8_t* p) {
    float v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// Reads `count` i32 values of a request tag; false when it is absent or short.
bool read_request_i32(uint64_t requestId, uint32_t tagId, CHIHANDLE session, int32_t* out, size_t count) {
    size_t size = 0;
    const void* data = ChiNodeUtils::GetMetaData(requestId, tagId, ChiMetadataDynamic, &g_ChiNodeInterface,
                                                 session, &size);
    // A tag longer than requested is accepted and its tail ignored. On failure out is left
    // untouched, so callers can keep an earlier or default value.
    if (!data || size < count * sizeof(int32_t)) return false;
    std::memcpy(out, data, count * sizeof(int32_t));
    return true;
}

// Does nothing when the host supplies no cache function or the buffer is null, so callers need no
// checks of their own.
void cache_ops(CHINODEBUFFERHANDLE buffer, bool invalidate, bool clean) {
    if (g_ChiNodeInterface.pCacheOps && buffer) g_ChiNodeInterface.pCacheOps(buffer, invalidate, clean);
}

// Clamps the count reported by the buffer so that loops over per-plane arrays stay below
// ChiMaxPlanes.
uint32_t plane_count(const CHINODEIMAGEBUFFERHANDLE* b) {
    return std::min<uint32_t>(b->numberOfPlanes, ChiMaxPlanes);
}

uint32_t image_count(const CHINODEIMAGEBUFFERHANDLE* b) {
    return std::min<uint32_t>(b->imageCount, ChiMaxImages);
}

// Copies `rows` rows of `bytes`, each side stepping by its own stride, and no
// further than either plane's memory reaches.
void copy_rows(uint8_t* dst, uint64_t dstSize, uint64_t dstStride, const uint8_t* src, uint64_t srcSize,
               uint64_t srcStride, uint64_t rows, uint64_t bytes) {
    if (!dst || !src || bytes == 0) return;
    for (uint64_t r = 0; r < rows; ++r) {
        uint64_t d = r * dstStride;
        uint64_t s = r * srcStride;
        // Offsets are 64-bit, so row times stride does not wrap at 32 bits. Comparing before
        // subtracting keeps the unsigned remainders below from underflowing.
        if (d >= dstSize || s >= srcSize) return;
        uint64_t n = std::min({bytes, dstSize - d, srcSize - s});
        std::memcpy(dst + d, src + s, static_cast<size_t>(n));
        // A shortened row means one side has run out of memory, so the copy ends. With a 1000-byte
        // destination, stride 300 and 300 bytes per row, row 3 starts at 900, gets 100 bytes and
        // is the last.
        if (n < bytes) return;
    }
}

}  // namespace

ChiUndistortNode::ChiUndistortNode(const CHINODECREATEINFO& info)
    : m_instanceId(info.nodeInstanceId),
      m_session(info.hChiSession),
      m_nodeId(info.nodeId),
      m_currentMode(info.currentMode),
      m_nodeFlags(info.nodeFlags) {
    // The property is read at construction, so changing it does not affect the switch until
    // another node is created. Text that is not a number gives 0 and leaves debug logging off.
    char value[PROPERTY_VALUE_MAX];
    property_get("debug.undistort.log.enable", value, "0");
    m_logEnabled = static_cast<uint32_t>(std::atoi(value));
}

// An engine exists only if ProcessDCAlgo created one, so a node that merely copied or bypassed
// frames has nothing to release. Otherwise uninit has to come before destoryInstance, after which
// the pointer may not be used.
ChiUndistortNode::~ChiUndistortNode() {
    if (!m_engine) return;
    if (!m_bypass) {
        LOGD("[%s] unint", __func__);
        m_engine->uninit();
    }
    m_engine->destoryInstance();
    m_engine = nullptr;
}

// Bubble sort, descending by the float; the index travels along with its value. The strict
// comparison keeps equal values in their original order, and a count of 0 or 1 leaves the array as
// it is.
void ChiUndistortNode::SortFromLargest2Smallest(std::pair<float, uint32_t>* values, uint32_t count) {
    for (uint32_t i = 0; i + 1 < count; ++i) {
        for (uint32_t j = 0; j + 1 < count - i; ++j) {
            if (values[j + 1].first > values[j].first) std::swap(values[j], values[j + 1]);
        }
    }
}

// Computes the diagonal field of view in degrees as 2 * atan(diagonal / 2 / focal length). With an
// active array of 4000 x 3000, pixelSize 1.0 and focal length 2.5, the diagonal is 5000 * 0.001 =
// 5, the ratio is 1, and the result is 90 degrees.
void ChiUndistortNode::calculateEachCameraFov(const uint8_t* config, uint32_t count, float* fov) {
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* rec = config + kConfigRecordsAt + kConfigRecord * i;
        uint32_t cameraId = read_u32(rec);
        float pixelSize = read_f32(rec + 32);
        int32_t active[4] = {read_i32(rec + 36), read_i32(rec + 40), read_i32(rec + 44), read_i32(rec + 48)};
        float focalLength = read_f32(rec + 100);
        uint32_t sensorWidth = read_u32(rec + 132);
        uint32_t sensorHeight = read_u32(rec + 136);
        LOGD("[%s] activeArray(%d,%d,%d,%d)", __func__, active[0], active[1], active[2], active[3]);
        LOGD("[%s] sensorDimension (%d x %d) pixelSize = %ffocalLength = %f cameraId = %d", __func__,
             sensorWidth, sensorHeight, pixelSize, focalLength, cameraId);
        // Avoids a division by zero. The return ends the whole loop, so this camera and those
        // after it keep whatever the caller put in fov.
        if (focalLength == 0.0f) {
            LOGD("[%s] cc.lensCaps.focalLengthcc.lens 0", __func__);
            return;
        }
        // Squares wrap in 32 bits as the sensor tables are defined for.
        uint32_t w = static_cast<uint32_t>(active[2]);
        uint32_t h = static_cast<uint32_t>(active[3]);
        float w2 = static_cast<float>(static_cast<int32_t>(w * w));
        float h2 = static_cast<float>(static_cast<int32_t>(h * h));
        float p = pixelSize / 1000.0f;
        float angle = 2.0f * atanf(sqrtf(w2 + h2) * p * 0.5f / focalLength) * 180.0f;
        fov[i] = static_cast<float>(static_cast<double>(angle) / 3.14159265);
        LOGD("[%s] pixelSize = %f millimeter fovAngle = %f", __func__, p, fov[i]);
    }
}

// Reads the session's camera configuration, picks the camera with the widest field of view and
// keeps its id, active size and undistort setting. Members are assigned only after the count and
// size checks pass; a failure makes UndistortNodeCreate drop the node.
CDKResult ChiUndistortNode::ConfigureCameraInfo() {
    uint32_t tagId = ChiNodeUtils::GetVendorTagBase(kConfigSection, kConfigTag, &g_ChiNodeInterface);
    size_t size = 0;
    const uint8_t* config = nullptr;
    // A tag id of 0 means the lookup found nothing, which then ends in the same error as missing
    // data.
    if (tagId) {
        config = static_cast<const uint8_t*>(ChiNodeUtils::GetMetaData(
                0, tagId | ChiUsecaseMetadataSectionMask, ChiMetadataDynamic, &g_ChiNodeInterface, m_session, &size));
    }
    if (!config || size < sizeof(uint32_t)) {
        log_error("[%s] camera configuration is missing", __func__);
        return CDKResultEFailed;
    }
    uint32_t count = read_u32(config);
    if (count > kMaxLinkedCameras) {
        log_error("[%s] Number of linked cameras %d, exceeds max supported linked cameras %d ", __func__, count,
                  kMaxLinkedCameras);
        return CDKResultEFailed;
    }
    if (count == 0) {
        log_error("[%s] camera configuration lists no camera", __func__);
        return CDKResultEFailed;
    }
    // For the one to four cameras allowed here, the records end at 8 + 416 * 4 = 1672 at most, so
    // the minimum of 3340 decides. The record term starts to matter only if the camera limit or
    // record size grows.
    size_t needed = std::max(kConfigMinSize, kConfigRecordsAt + kConfigRecord * count);
    if (size < needed) {
        log_error("[%s] camera configuration holds %zu bytes, needs %zu", __func__, size, needed);
        return CDKResultEFailed;
    }
    m_linkedCameraCount = count;
    m_primaryCameraId = read_u32(config + kConfigPrimaryAt);
    LOGD("[%s] Number of linked cameras %d, primary camera id %d ", __func__, count, m_primaryCameraId);

    // The zeros matter: calculateEachCameraFov may stop early, and cameras it did not reach then
    // sort behind those with a positive angle.
    float fov[kMaxLinkedCameras] = {0, 0, 0, 0};
    calculateEachCameraFov(config, count, fov);
    std::pair<float, uint32_t> order[kMaxLinkedCameras];
    // Pairs each angle with its record index, not its camera id. Angles {78, 120} sort to {120,
    // 1}, {78, 0}, so record 1 is taken as the widest.
    for (uint32_t i = 0; i < count; ++i) order[i] = {fov[i], i};
    SortFromLargest2Smallest(order, count);

    const uint8_t* widest = config + kConfigRecordsAt + kConfigRecord * order[0].second;
    m_camIdUltraWide = read_u32(widest);
    // Offsets 44 and 48 are the same fields that calculateEachCameraFov uses as active width and
    // height.
    m_activeWidth = read_u32(widest + 44);
    m_activeHeight = read_u32(widest + 48);
    // Zero here makes ProcessRequestSc copy frames instead of running the engine.
    m_undistortWanted = read_u32(widest + 92);
    LOGD("[%s] %s m_camIdUltraWide:%d", __func__, __func__, m_camIdUltraWide);
    LOGD("[%s] %s:%d: (OUT)", __func__, __func__, __LINE__);
    return CDKResultSuccess;
}

// Modes 2 and 4 are refused before any negotiation, leaving info unchanged; other modes use the
// default negotiation.
CDKResult ChiUndistortNode::QueryBufferInfo(CHINODEQUERYBUFFERINFO* info) {
    if (m_currentMode == 2 || m_currentMode == 4) return CDKResultEUnsupported;
    ChiNodeUtils::DefaultBufferNegotiation(info);
    return CDKResultSuccess;
}

CDKResult ChiUndistortNode::SetBufferInfo(const CHINODESETBUFFERPROPERTIESINFO* info) {
    // ProcessDCAlgo describes both the input and the output image with this size, and
    // UpdateMetaData publishes it, so it must be set before requests arrive.
    m_bufferWidth = info->format.width;
    m_bufferHeight = info->format.height;
    LOGD("[%s] buffer width %d height %d", __func__, m_bufferWidth, m_bufferHeight);
    return CDKResultSuccess;
}

CDKResult ChiUndistortNode::ProcessRequest(CHINODEPROCESSREQUESTINFO* info) {
    // With two to four linked cameras the request succeeds without touching buffers, metadata or
    // the frame counter.
    if (m_linkedCameraCount != 1) return CDKResultSuccess;
    // Only the first input and output are checked because ProcessRequestSc uses no others.
    if (info->inputNum < 1 || info->outputNum < 1 || !info->phInputBuffer || !info->phOutputBuffer ||
        !info->phInputBuffer[0] || !info->phOutputBuffer[0]) {
        log_error("[%s] Invalid argument: request without input or output buffer", __func__);
        return CDKResultEInvalidPointer;
    }
    ProcessRequestSc(info);
    return CDKResultSuccess;
}

// Chooses one of three paths for the frame: bypass, plain copy or engine. All of them then go
// through the same cache clean, frame count and metadata update.
void ChiUndistortNode::ProcessRequestSc(CHINODEPROCESSREQUESTINFO* info) {
    CHINODEBUFFERHANDLE input = info->phInputBuffer[0];
    CHINODEBUFFERHANDLE output = info->phOutputBuffer[0];
    // Bit 3 of the creation flags selects bypass: flags 0x8 give 1, flags 0x7 give 0.
    m_bypass = (m_nodeFlags >> 3) & 1u;
    // Drops stale CPU cache lines so that later reads see what the producer wrote to memory.
    cache_ops(input, true, false);

    if (m_bypass) {
        // Tells the host to forward input port 0 in place of this node's output; no pixels are
        // copied on this path.
        if (info->pBypassData) {
            info->pBypassData[0].isBypassNeeded = 1;
            info->pBypassData[0].selectedInputPortIndex = 0;
        }
        LOGD("[%s] Bypass algo process", __func__);
    } else {
        int32_t proMode = 0;
        uint32_t proTag = ChiNodeUtils::GetVendorTagBase(kClientSection, kProModeTag, &g_ChiNodeInterface);
        // When the tag is absent or short, m_proMode keeps the value from the last request that
        // carried it.
        if (proTag && read_request_i32(info->frameNum, proTag | ChiInputMetadataSectionMask, m_session, &proMode, 1)) {
            m_proMode = static_cast<uint32_t>(proMode);
        }
        LOGD("[%s] [TOV_DCC]: ProMode %d", __func__, m_proMode);
        // Frames taking this path never reach the lazy engine creation in ProcessDCAlgo.
        if (m_proMode || !m_undistortWanted) {
            CopyImage(output, input);
        } else {
            ProcessDCAlgo(info, input, output);
        }
    }

    // Writes CPU-cached pixels back to memory for the next consumer. CopyImage does this itself,
    // but the engine path relies on this call.
    cache_ops(output, false, true);
    // Incremented before publishing, so ProcessedFrameNumber includes the current request.
    ++m_processedFrames;
    UpdateMetaData(info->frameNum);

    // The flush state affects only the log: by now the frame is handled and its metadata is
    // published.
    CHINODEFLUSHINFO flush{};
    flush.size = sizeof(flush);
    if (g_ChiNodeInterface.pGetFlushInfo &&
        g_ChiNodeInterface.pGetFlushInfo(m_session, &flush) == CDKResultSuccess) {
        if (flush.flushInProgress) {
            LOGD("[%s] Flush is in Progress for the session, aborting", __func__);
        } else if (flush.lastFlushedRequestId != 0 && flush.lastFlushedRequestId != info->frameNum) {
            log_at(m_logEnabled, ANDROID_LOG_VERBOSE, "Last Request Id flushed %lu",
                   static_cast<unsigned long>(flush.lastFlushedRequestId));
        }
    }
}

// Refreshes rotation and crop for this request. A missing orientation resets the rotation to 0,
// whereas a missing crop region leaves the previous one in force.
void ChiUndistortNode::GetCameraInfo(uint64_t requestId) {
    int32_t rotation = 0;
    if (!read_request_i32(requestId, kJpegOrientation | ChiInputMetadataSectionMask, m_session, &rotation, 1)) {
        rotation = 0;
    }
    m_rotation = rotation;
    LOGD("[%s] jpeg rotation: %d", __func__, m_rotation);
    int32_t crop[4];
    if (read_request_i32(requestId, kScalerCropRegion | ChiInputMetadataSectionMask, m_session, crop, 4)) {
        std::memcpy(m_crop, crop, sizeof(m_crop));
        LOGD("[%s] single camera mode zoom in crop region (left, top, width, height) %d %d %d %d", __func__,
             m_crop[0], m_crop[1], m_crop[2], m_crop[3]);
    }
}

namespace {

// Maps NV12 to 0 and NV21 to 1; any other format gets the default a fresh UndistortOneData
// carries.
uint32_t record_format(uint32_t chiFormat) {
    if (chiFormat == ChiFormatYUV420NV12) return 0;
    if (chiFormat == ChiFormatYUV420NV21) return 1;
    return UndistortOneData().format;
}

// Describes only the first image of the buffer. Unused plane slots are cleared, and strides and
// sizes are capped because the record holds them as signed numbers, where a large unsigned value
// would turn negative.
void fill_planes(UndistortOneData* d, const CHINODEIMAGEBUFFERHANDLE* b) {
    d->planeCount = static_cast<int32_t>(plane_count(b));
    for (int p = 0; p < UndistortOneData::kMaxPlanes; ++p) {
        bool used = p < d->planeCount;
        d->plane[p] = used && b->imageCount ? b->imageList[0].pAddr[p] : nullptr;
        d->stride[p] = used ? static_cast<int32_t>(std::min<uint32_t>(b->format.planes[p].planeStride, INT32_MAX)) : 0;
        d->planeSize[p] = used ? static_cast<int64_t>(std::min<uint64_t>(b->format.planeSize[p], INT64_MAX)) : 0;
    }
}

}  // namespace

void ChiUndistortNode::ProcessDCAlgo(CHINODEPROCESSREQUESTINFO* info, CHINODEBUFFERHANDLE input,
                                     CHINODEBUFFERHANDLE output) {
    LOGD("[%s] input fomat %d", __func__, input->format.format);
    LOGD("[%s] input width %d height %d", __func__, input->format.width, input->format.height);
    LOGD("[%s] output fomat %d", __func__, output->format.format);
    LOGD("[%s] output width %d height %d", __func__, output->format.width, output->format.height);
    LOGD("[%s] buf addr input %p output %p input num %d output num %d", __func__,
         static_cast<void*>(input->imageList[0].pAddr[0]), static_cast<void*>(output->imageList[0].pAddr[0]),
         input->numberOfPlanes, output->numberOfPlanes);
    LOGD("[%s] do undistort processing start", __func__);
    // Has to run before the input record is filled, which takes its rotation, crop and zoom from
    // the members set here.
    GetCameraInfo(info->frameNum);
    cache_ops(input, true, false);
    LOGD("[%s] pNativeHandle input %p output %p", __func__, input->imageList[0].pNativeHandle,
         output->imageList[0].pNativeHandle);
    LOGD("[%s] buf addr input %p output %p", __func__, static_cast<void*>(input->imageList[0].pAddr[0]),
         static_cast<void*>(output->imageList[0].pAddr[0]));

    // The zoom ratio is the active width over the crop width: an active width of 4000 with a crop
    // of 2000 gives 2.0. A crop width of 0 or less is never used as a divisor.
    UndistortOneData in;
    in.cameraId = 0;
    in.format = record_format(input->format.format);
    in.width = m_bufferWidth;
    in.height = m_bufferHeight;
    fill_planes(&in, input);
    in.rotation = static_cast<uint32_t>(m_rotation);
    in.faceCount = 0;
    // No crop region yet (or an empty one): the full field of view.
    in.zoomRatio = m_crop[2] > 0 ? static_cast<float>(m_activeWidth) / static_cast<float>(m_crop[2]) : 1.0f;
    in.activeWidth = m_activeWidth;
    in.activeHeight = m_activeHeight;
    in.cropLeft = m_crop[0];
    in.cropTop = m_crop[1];
    in.cropWidth = m_crop[2];
    in.cropHeight = m_crop[3];

    UndistortOneData out;
    out.cameraId = 0;
    out.format = record_format(output->format.format);
    out.width = m_bufferWidth;
    out.height = m_bufferHeight;
    fill_planes(&out, output);
    // The output rotation is fixed, while the input rotation follows the request's JPEG
    // orientation. Zoom and crop of the output record stay at their defaults.
    out.rotation = 180;

    for (int p = 0; p < in.planeCount; ++p) {
        LOGD("[%s] in image size:%dx%d, plane_count %d, stride[%d] size: %d, plane[%d] size: %lld  addr: %p", __func__,
             in.width, in.height, in.planeCount, p, in.stride[p], p, static_cast<long long>(in.planeSize[p]),
             static_cast<void*>(in.plane[p]));
    }
    for (int p = 0; p < out.planeCount; ++p) {
        LOGD("[%s] out image size:%dx%d, plane_count %d, stride[%d] size: %d, plane[%d] size: %lld  addr: %p",
             __func__, out.width, out.height, out.planeCount, p, out.stride[p], p,
             static_cast<long long>(out.planeSize[p]), static_cast<void*>(out.plane[p]));
    }
    LOGD("[%s] ProcessRequest", __func__);
    LOGD("[%s] in fmt: %d, out fmt: %d, YUV420NV12 %d, YUV420NV21 %d", __func__, in.format, out.format,
         ChiFormatYUV420NV12, ChiFormatYUV420NV21);
    LOGD("[%s] before run", __func__);

    // The engine is created on the first request that needs it. The flag is set even if creation
    // returns null, so it is not retried and later requests fall back to copying.
    if (!m_enginePrepared) {
        if (!m_engine && !m_bypass) {
            LOGD("[%s] OXL undistort preview int instanceId %d", __func__, m_instanceId);
            m_engine = IUndistortImpl::createInstance(1);
            if (m_engine) m_engine->init(static_cast<int>(m_instanceId));
        }
        m_enginePrepared = 1;
    }
    // A missing engine is given -1 so that it shares the fallback of a failed run; only 0 counts
    // as success.
    int ret = m_engine ? m_engine->run(&in, &out) : -1;
    // Any failure still hands the pipeline a frame.
    if (ret != 0) CopyImage(output, input);
    LOGD("[%s] after run ret %d", __func__, ret);
}

// Publishes four values for the request in the order of kNodeTags. The mode is narrowed to one
// byte because its tag is declared as a byte.
void ChiUndistortNode::UpdateMetaData(uint64_t requestId) {
    int32_t supported = 1;
    uint8_t mode = static_cast<uint8_t>(m_currentMode);
    int64_t processed = static_cast<int64_t>(m_processedFrames);
    int32_t dimension[2] = {static_cast<int32_t>(m_bufferWidth), static_cast<int32_t>(m_bufferHeight)};
    ChiNodeUtils::SetMetaData(requestId, g_vendorTagBase + 0, &supported, sizeof(supported), &g_ChiNodeInterface,
                              m_session);
    ChiNodeUtils::SetMetaData(requestId, g_vendorTagBase + 1, &mode, sizeof(mode), &g_ChiNodeInterface, m_session);
    ChiNodeUtils::SetMetaData(requestId, g_vendorTagBase + 2, &processed, sizeof(processed), &g_ChiNodeInterface,
                              m_session);
    ChiNodeUtils::SetMetaData(requestId, g_vendorTagBase + 3, dimension, sizeof(dimension), &g_ChiNodeInterface,
                              m_session);
}

// Copies the pixels and makes the output's description match what was written. The input's format
// is taken over first; where rows are copied one by one, the output's own stride and heights are
// then put back.
void ChiUndistortNode::CopyImage(CHINODEBUFFERHANDLE output, CHINODEBUFFERHANDLE input) {
    // Every input plane needs a counterpart in the output; otherwise the output's pixels and
    // description are left alone.
    if (output->numberOfPlanes < input->numberOfPlanes) {
        log_error("Invalid argument: output numberOfPlanes is smaller than input");
        return;
    }
    cache_ops(input, true, false);
    // The output's own memory, before its description takes the input's.
    const ChiImageFormatInfo own = output->format;
    // Only images present on both sides are copied.
    const uint32_t images = std::min(image_count(input), image_count(output));
    const uint32_t planes = plane_count(input);

    output->format = input->format;
    // Sizes stay the output's own: they describe its memory.
    for (uint32_t p = 0; p < ChiMaxPlanes; ++p) output->format.planeSize[p] = own.planeSize[p];
    output->numberOfPlanes = input->numberOfPlanes;
    output->imageCount = input->imageCount;

    // Copies planes as raw bytes, padding included, up to the smaller of the two plane sizes. The
    // rows line up only if the output is afterwards read with the stride they were written with.
    auto whole_planes = [&]() {
        for (uint32_t i = 0; i < images; ++i) {
            for (uint32_t p = 0; p < planes; ++p) {
                uint8_t* dst = output->imageList[i].pAddr[p];
                const uint8_t* src = input->imageList[i].pAddr[p];
                uint64_t n = std::min(input->format.planeSize[p], own.planeSize[p]);
                if (dst && src && n) std::memcpy(dst, src, static_cast<size_t>(n));
            }
        }
    };

    const ChiPlaneLayout& in0 = input->format.planes[0];
    // Only plane 0 is compared; equal stride and slice height there select the raw copy for all
    // planes.
    if (in0.planeStride == own.planes[0].planeStride && in0.sliceHeight == own.planes[0].sliceHeight) {
        whole_planes();
    } else if (input->format.format == ChiFormatY8 || input->format.format == ChiFormatYUV420NV12 ||
               input->format.format == ChiFormatYUV420NV21) {
        // output->format holds the input's values at this point, so the output's real layout is
        // restored from own before its stride is used for stepping.
        ChiPlaneLayout& out0 = output->format.planes[0];
        out0.height = own.planes[0].height;
        out0.planeStride = own.planes[0].planeStride;
        out0.sliceHeight = own.planes[0].sliceHeight;
        // Taking the smaller height and stride keeps the copy within both images. With strides
        // 1920 and 2048, each row copies 1920 bytes while the output advances by 2048.
        uint64_t rows = std::min(in0.height, out0.height);
        uint64_t bytes = std::min(in0.planeStride, out0.planeStride);
        // NV12 and NV21 keep interleaved chroma in plane 1, with as many bytes per row as luma but
        // half the rows. That is why the plane 0 strides are reused with rows / 2, for example 540
        // chroma rows for 1080 luma rows.
        bool chroma = input->format.format != ChiFormatY8 && planes > 1;
        for (uint32_t i = 0; i < images; ++i) {
            const ChiImageList& src = input->imageList[i];
            const ChiImageList& dst = output->imageList[i];
            copy_rows(dst.pAddr[0], own.planeSize[0], out0.planeStride, src.pAddr[0], input->format.planeSize[0],
                      in0.planeStride, rows, bytes);
            if (chroma) {
                copy_rows(dst.pAddr[1], own.planeSize[1], out0.planeStride, src.pAddr[1],
                          input->format.planeSize[1], in0.planeStride, rows / 2, bytes);
            }
        }
        if (chroma) {
            // Describes chroma with the stride its rows were just written with, replacing the
            // values taken from the input.
            ChiPlaneLayout& out1 = output->format.planes[1];
            out1.height = out0.height / 2;
            out1.planeStride = out0.planeStride;
            out1.sliceHeight = out0.sliceHeight / 2;
        }
    } else {
        // For other formats the output keeps the input's layout in its description, so a raw copy
        // agrees with it even though the strides differed.
        whole_planes();
    }
    cache_ops(output, false, true);
}

// Callbacks. Each catches everything: nothing may unwind into the host.

namespace {

// The handle is the pointer that UndistortNodeCreate stored in phNodeSession, so the cast is valid
// only until UndistortNodeDestroy.
ChiUndistortNode* node_of(CHIHANDLE handle) { return static_cast<ChiUndistortNode*>(handle); }

// Only checks the pointer; the structure goes back as the host filled it.
CDKResult UndistortNodeGetCaps(CHINODECAPSINFO* info) {
    if (!info) {
        log_error("Invalid argument: pCapsInfo is NULL");
        return CDKResultEFailed;
    }
    return CDKResultSuccess;
}

CDKResult UndistortNodeQueryVendorTag(CHIQUERYVENDORTAG* info) {
    try {
        return ChiNodeUtils::QueryVendorTag(info, &g_nodeTagInfo);
    } catch (...) {
        return CDKResultEFailed;
    }
}

CDKResult UndistortNodeCreate(CHINODECREATEINFO* info) {
    try {
        if (!info) {
            log_error("Invalid argument: pTagTypeInfo is NULL");
            return CDKResultEInvalidPointer;
        }
        // The size is checked before other fields are read, because a shorter structure may not
        // contain them. A larger one is accepted.
        if (info->size < sizeof(CHINODECREATEINFO)) {
            log_error("CHINODECREATEINFO is smaller than expected");
            return CDKResultEFailed;
        }
        if (!info->phNodeSession) {
            log_error("Invalid argument: phNodeSession is NULL");
            return CDKResultEInvalidPointer;
        }
        // The unique_ptr frees the node if configuration fails or throws. The host receives the
        // handle, and with it ownership, only on success.
        auto node = std::make_unique<ChiUndistortNode>(*info);
        if (node->ConfigureCameraInfo() != CDKResultSuccess) return CDKResultEFailed;
        *info->phNodeSession = node.release();
        return CDKResultSuccess;
    } catch (...) {
        log_error("[%s] node creation aborted", __func__);
        return CDKResultEFailed;
    }
}

CDKResult UndistortNodeDestroy(CHINODEDESTROYINFO* info) {
    try {
        if (!info) {
            log_error("Invalid argument: pDestroyInfo is NULL");
            return CDKResultEInvalidPointer;
        }
        if (info->size < sizeof(CHINODEDESTROYINFO)) {
            log_error("CHINODEDESTROYINFO is smaller than expected");
            return CDKResultEFailed;
        }
        if (!info->hNodeSession) {
            log_error("Invalid argument: pDestroyInfo is NULL");
            return CDKResultEInvalidPointer;
        }
        // Runs the destructor, which also shuts down the engine. Clearing the handle makes a
        // second call with the same structure fail the null check instead of deleting twice.
        delete node_of(info->hNodeSession);
        info->hNodeSession = nullptr;
        return CDKResultSuccess;
    } catch (...) {
        return CDKResultEFailed;
    }
}

CDKResult UndistortNodeQueryBufferInfo(CHINODEQUERYBUFFERINFO* info) {
    try {
        if (!info) {
            log_error("Invalid argument");
            return CDKResultEInvalidPointer;
        }
        if (info->size < sizeof(CHINODEQUERYBUFFERINFO)) {
            log_error("CHINODEQUERYBUFFERINFO is smaller than expected");
            return CDKResultEFailed;
        }
        if (!info->hNodeSession) {
            log_error("Invalid argument");
            return CDKResultEInvalidPointer;
        }
        // The node's own result is passed on, so the host sees CDKResultEUnsupported for the modes
        // QueryBufferInfo refuses.
        return node_of(info->hNodeSession)->QueryBufferInfo(info);
    } catch (...) {
        return CDKResultEFailed;
    }
}

CDKResult UndistortNodeSetBufferInfo(CHINODESETBUFFERPROPERTIESINFO* info) {
    try {
        if (!info) {
            log_error("Invalid argument");
            return CDKResultEInvalidPointer;
        }
        if (info->size < sizeof(CHINODESETBUFFERPROPERTIESINFO)) {
            log_error("CHINODESETBUFFERPROPERTIESINFO is smaller than expected");
            return CDKResultEFailed;
        }
        if (!info->hNodeSession) {
            log_error("Invalid argument");
            return CDKResultEInvalidPointer;
        }
        return node_of(info->hNodeSession)->SetBufferInfo(info);
    } catch (...) {
        return CDKResultEFailed;
    }
}

CDKResult UndistortNodeProcRequest(CHINODEPROCESSREQUESTINFO* info) {
    try {
        if (!info) {
            log_error("Invalid argument");
            return CDKResultEInvalidPointer;
        }
        if (info->size < sizeof(CHINODEPROCESSREQUESTINFO)) {
            log_error("CHINODEPROCESSREQUESTINFO is smaller than expected");
            return CDKResultEFailed;
        }
        if (!info->hNodeSession) {
            log_error("Invalid argument");
            return CDKResultEInvalidPointer;
        }
        // ProcessRequest checks the buffers itself; an exception from copying or from the engine
        // reaches the host as CDKResultEFailed.
        return node_of(info->hNodeSession)->ProcessRequest(info);
    } catch (...) {
        return CDKResultEFailed;
    }
}

// Fills the process-wide interface and tag base that metadata access, cache operations and flush
// queries depend on.
void UndistortNodeSetNodeInterface(ChiNodeInterface* nodeInterface) {
    try {
        ChiNodeUtils::SetNodeInterface(nodeInterface, kNodeSection, &g_ChiNodeInterface, &g_vendorTagBase);
    } catch (...) {
    }
}

}  // namespace

// The entry point has C linkage and default visibility so that the host can look it up by its
// plain name. On a null or mismatched table it returns without filling in any callback.
NODE_EXPORT void ChiNodeEntry(CHINODECALLBACKS* callbacks) {
    try {
        if (!callbacks) {
            log_error("Invalid Argument: %p", static_cast<void*>(callbacks));
            return;
        }
        // The size check ensures the host's table has room for all the pointers written below.
        if (callbacks->majorVersion != 0 || callbacks->size < sizeof(CHINODECALLBACKS)) {
            log_error("Chi API major version doesn't match (%d:%d) vs (%d:%d)", callbacks->majorVersion,
                      callbacks->minorVersion, 0, 0);
            return;
        }
        callbacks->majorVersion = 0;
        callbacks->minorVersion = 0;
        callbacks->pGetCapabilities = UndistortNodeGetCaps;
        callbacks->pQueryVendorTag = UndistortNodeQueryVendorTag;
        callbacks->pCreate = UndistortNodeCreate;
        callbacks->pDestroy = UndistortNodeDestroy;
        callbacks->pQueryBufferInfo = UndistortNodeQueryBufferInfo;
        callbacks->pSetBufferInfo = UndistortNodeSetBufferInfo;
        callbacks->pProcessRequest = UndistortNodeProcRequest;
        callbacks->pChiNodeSetNodeInterface = UndistortNodeSetNodeInterface;
    } catch (...) {
    }
}
