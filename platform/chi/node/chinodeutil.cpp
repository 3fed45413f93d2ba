/*
 * Helpers for camera nodes: single-tag metadata access through the host's function table, a
 * guarded copy of that table, vendor tag publishing, default buffer size negotiation and logging.
 * A node calls SetNodeInterface first, then passes the filled copy to the metadata and tag
 * helpers. Those check the entry they need for null, because a host with a smaller table leaves
 * later entries empty.
 */
#include "chi/chinodeutil.h"

#include <android/log.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstring>

namespace ChiNodeUtils {

// Reads one tag as a list of length one. A null result covers a missing host entry, a failed call
// and an absent value alike, with *size left at 0.
void* GetMetaData(uint64_t requestId, uint32_t tagId, ChiMetadataType type,
                  const ChiNodeInterface* nodeInterface, CHIHANDLE session, size_t* size) {
    if (size) *size = 0;
    if (!nodeInterface || !nodeInterface->pGetMetadata) return nullptr;
    CHITAGDATA data{};
    data.size = sizeof(data);
    data.requestId = requestId;
    CHIMETADATAINFO info{};
    info.size = sizeof(info);
    info.metadataType = type;
    info.hChiSession = session;
    info.tagNum = 1;
    info.pTagList = &tagId;
    info.pTagData = &data;
    // A successful call can still leave pData null, so both are checked before the size is
    // reported.
    if (nodeInterface->pGetMetadata(&info) != CDKResultSuccess || !data.pData) return nullptr;
    if (size) *size = data.dataSize;
    return data.pData;
}

CDKResult SetMetaData(uint64_t requestId, uint32_t tagId, const void* value, size_t size,
                      const ChiNodeInterface* nodeInterface, CHIHANDLE session) {
    if (!nodeInterface || !nodeInterface->pSetMetadata) return CDKResultEFailed;
    CHITAGDATA data{};
    data.size = sizeof(data);
    data.requestId = requestId;
    // CHITAGDATA serves reads and writes with one non-const pointer, hence the cast.
    data.pData = const_cast<void*>(value);
    data.dataSize = size;
    CHIMETADATAINFO info{};
    info.size = sizeof(info);
    // Writes go to the dynamic pool, whereas GetMetaData lets its caller choose the pool.
    info.metadataType = ChiMetadataDynamic;
    info.hChiSession = session;
    info.tagNum = 1;
    info.pTagList = &tagId;
    info.pTagData = &data;
    return nodeInterface->pSetMetadata(&info);
}

// Returns 0 on failure, so callers must treat 0 as no base.
uint32_t GetVendorTagBase(const char* section, const char* tagName, const ChiNodeInterface* nodeInterface) {
    if (!nodeInterface || !nodeInterface->pGetVendorTagBase) return 0;
    CHIVENDORTAGBASEINFO info{};
    info.size = sizeof(info);
    info.pComponentName = section;
    info.pTagName = tagName;
    if (nodeInterface->pGetVendorTagBase(&info) != CDKResultSuccess) return 0;
    return info.vendorTagBase;
}

void SetNodeInterface(const ChiNodeInterface* from, const char* section, ChiNodeInterface* to,
                      uint32_t* tagBase) {
    if (!from || !to) return;
    *to = ChiNodeInterface{};
    // A smaller (older) record brings only the entries that lie wholly inside
    // its size; one cut by the end would be half a pointer.
    const size_t size = from->size;
#define TAKE(field)                                                          \
    if (offsetof(ChiNodeInterface, field) + sizeof(from->field) <= size) to->field = from->field
    TAKE(majorVersion);
    TAKE(minorVersion);
    TAKE(pGetMetadata);
    TAKE(pSetMetadata);
    TAKE(pGetVendorTagBase);
    TAKE(pCacheOps);
    TAKE(pGetFlushInfo);
#undef TAKE
    // Records the size of the local struct, not the host's, since every field now exists here and
    // the ones not copied are null.
    to->size = sizeof(ChiNodeInterface);
    // Asks through the new copy, after the entries are in place; a host record too short for
    // pGetVendorTagBase thus yields 0 instead of a read past its end.
    if (tagBase) *tagBase = GetVendorTagBase(section, nullptr, to);
}

CDKResult QueryVendorTag(CHIQUERYVENDORTAG* query, CHIVENDORTAGINFO* info) {
    if (!query || !info || query->size < sizeof(CHIQUERYVENDORTAG)) return CDKResultEInvalidArg;
    // Only the pointer is handed over, so info must stay alive as long as the host uses it.
    query->pVendorTagInfo = info;
    return CDKResultSuccess;
}

// Merges the needs of all consumers of an output port: largest minimum, smallest maximum and
// largest optimal size. For widths with minimums 640 and 320, maximums 1920 and 1280 and optimals
// 1920 and 1024, the result is minimum 640, maximum 1280 and optimal 1920 cut to 1280.
CDKResult DefaultBufferNegotiation(CHINODEQUERYBUFFERINFO* query) {
    if (!query || (query->numOutputPorts && !query->pOutputPortQueryInfo) ||
        (query->numInputPorts && !query->pInputOptions)) {
        return CDKResultEInvalidArg;
    }
    for (uint32_t o = 0; o < query->numOutputPorts; ++o) {
        ChiOutputPortQueryBufferInfo& port = query->pOutputPortQueryInfo[o];
        ChiNodeBufferRequirement agg{0, 0, UINT32_MAX, UINT32_MAX, 0, 0};
        for (uint32_t i = 0; i < port.numConnectedInputPorts && port.pBufferRequirement; ++i) {
            const ChiNodeBufferRequirement& r = port.pBufferRequirement[i];
            agg.minW = std::max(agg.minW, r.minW);
            agg.minH = std::max(agg.minH, r.minH);
            agg.maxW = std::min(agg.maxW, r.maxW);
            agg.maxH = std::min(agg.maxH, r.maxH);
            agg.optimalW = std::max(agg.optimalW, r.optimalW);
            agg.optimalH = std::max(agg.optimalH, r.optimalH);
        }
        // UINT32_MAX means no consumer set a limit, so the optimal size becomes the maximum. A
        // port without consumers ends up with all zeros.
        if (agg.maxW == UINT32_MAX) agg.maxW = agg.optimalW;
        if (agg.maxH == UINT32_MAX) agg.maxH = agg.optimalH;
        agg.optimalW = std::min(std::max(agg.optimalW, agg.minW), agg.maxW);
        agg.optimalH = std::min(std::max(agg.optimalH, agg.minH), agg.maxH);
        port.outputBufferOption = agg;
    }
    // Each input asks for what the first output needs; with no outputs, the requirement is all
    // zeros.
    for (uint32_t i = 0; i < query->numInputPorts; ++i) {
        query->pInputOptions[i].inputBufferOption =
                query->numOutputPorts ? query->pOutputPortQueryInfo[0].outputBufferOption
                                      : ChiNodeBufferRequirement{};
    }
    return CDKResultSuccess;
}

}  // namespace ChiNodeUtils

namespace ChiLog {

void LogSystem(uint32_t group, uint32_t level, const char* format, ...) {
    (void)group;
    // Levels other than error and warning are logged as info.
    int prio = level == LogLevelError ? ANDROID_LOG_ERROR
             : level == LogLevelWarning ? ANDROID_LOG_WARN
                                        : ANDROID_LOG_INFO;
    va_list ap;
    va_start(ap, format);
    __android_log_vprint(prio, "CHI", format, ap);
    va_end(ap);
}

}  // namespace ChiLog
