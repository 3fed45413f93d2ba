// The plug-in's entry table and the operations it points to.
#include <new>

#include "anchorpick/chifeature2anchorsync.h"

namespace {

// Size and stream type here are starting values: clone_stream sets the type, and Negotiate
// replaces the size for each camera.
const ChiStream kRdiRaw12Template = {ChiStreamTypeInput, 4608, 3456, ChiStreamFormatRaw12,
                                          ChiGrallocUsageHwCameraWrite | ChiGrallocUsageSwWriteRarely |
                                              ChiGrallocUsageSwReadRarely,
                                          8, 0, 0, 12};
const ChiStream kRdiRaw10Template = {ChiStreamTypeInput, 4608, 3456, ChiStreamFormatRaw10,
                                          ChiGrallocUsageHwCameraWrite | ChiGrallocUsageSwWriteRarely |
                                              ChiGrallocUsageSwReadRarely,
                                          8, 0, 0, 0};

const char* const kCapabilities[] = {"AnchorSync"};

// Returns a ready feature that the caller then owns, or null on any failure. Exceptions are caught
// here so that none leaves through the function table.
ChiFeature2Base* CreateFeature(ChiFeature2CreateInputInfo* pCreateInputInfo) {
    // Declared outside the try block so that the handler can still destroy a feature whose
    // Initialize threw. If the constructor throws, this stays null and there is nothing to
    // destroy.
    ChiFeature2AnchorSync* feature = nullptr;
    try {
        if (!pCreateInputInfo) {
            CHI_LOG_ERROR("Invalid Arg! pCreateInputInfo is NULL!");
            return nullptr;
        }
        feature = new ChiFeature2AnchorSync();
        if (feature->Initialize(pCreateInputInfo) != ChiResultSuccess) {
            CHI_LOG_ERROR("Create Failed!");
            feature->Destroy();
            return nullptr;
        }
        return feature;
    } catch (...) {
        CHI_LOG_ERROR("Create Failed!");
        if (feature) feature->Destroy();
        return nullptr;
    }
}

CDKResult DoQueryCaps(ChiFeature2Base* /*pFeature*/, ChiFeature2QueryInfo* pQueryInfo) {
    if (!pQueryInfo) return ChiResultInvalidArg;
    pQueryInfo->numCaps = 1;
    // Points at a static array, so the caller must not free it, and numCaps has to match its
    // length.
    pQueryInfo->ppCapabilities = kCapabilities;
    return ChiResultSuccess;
}

CDKResult GetVendorTags(ChiFeature2VendorTags* pVendorTags) {
    if (pVendorTags) *pVendorTags = {0, nullptr};
    return ChiResultSuccess;
}

// One stream of the feature's own, kept in the release list at once so
// that the framework frees it whatever happens next.
ChiStream* clone_stream(const ChiStream& from, ChiStreamType type, std::vector<ChiStream*>* pRelease) {
    auto* stream = static_cast<ChiStream*>(ChxUtils::Calloc(sizeof(ChiStream)));
    if (!stream) return nullptr;
    *stream = from;
    stream->streamType = type;
    // Negotiate reserves room for three streams per camera beforehand, so this push_back does not
    // reallocate and can't throw while the new stream is still unlisted.
    pRelease->push_back(stream);
    return stream;
}

// Builds three streams per physical camera, in the order raw input, FD input, raw output, and adds
// the port entries for that camera. Two cameras give six streams. Without a physical camera list
// the result is an empty configuration and success.
CDKResult Negotiate(ChiFeature2StreamNegotiationInfo* pNegotiation, ChiStreamConfigInfo* pDesired) {
    if (!pNegotiation || !pDesired || !pNegotiation->pDesiredStreams || !pNegotiation->pStreamsToRelease ||
        !pNegotiation->pInputPortMap || !pNegotiation->pOutputPortMap || !pNegotiation->pLogicalCameraInfo) {
        CHI_LOG_ERROR("Invalid Arg! pNegotiation=%p, pDesiredStreamConfig=%p", static_cast<void*>(pNegotiation),
                      static_cast<void*>(pDesired));
        return ChiResultInvalidArg;
    }
    auto& desired = *pNegotiation->pDesiredStreams;
    auto& release = *pNegotiation->pStreamsToRelease;
    // Only the desired list starts afresh; the release list and both port maps are appended to.
    desired.clear();
    const ChiLogicalCameraInfo& camera = *pNegotiation->pLogicalCameraInfo;
    const uint32_t numCameras = camera.pPhysicalCameras ? camera.numPhysicalCameras : 0;
    const ChiStreamConfigInfo* fwk = pNegotiation->pFwkStreamConfig;

    // Takes the aspect ratio from the first YUV input stream with a height, which also keeps the
    // division from hitting zero. This comes before the camera loop because the loop clones
    // FDStream.
    if (numCameras > 1 && fwk) {
        for (uint32_t i = 0; i < fwk->numStreams; ++i) {
            const ChiStream* s = fwk->pChiStreams[i];
            if (UsecaseSelector::IsYUVInStream(s) && s->height != 0) {
                UsecaseSelector::UpdateFDStream(static_cast<float>(s->width) / static_cast<float>(s->height));
                break;
            }
        }
    }
    const ChiStream& rdiTemplate =
        AnchorSyncUsesRaw12(ExtensionModule::GetInstance()->GetSocId()) ? kRdiRaw12Template : kRdiRaw10Template;
    CDKResult result = ChiResultSuccess;
    release.reserve(release.size() + 3 * numCameras);
    for (uint32_t c = 0; c < numCameras && result == ChiResultSuccess; ++c) {
        // Starts from the template's 4608 x 3456 and is passed by pointer, so the sensor lookup
        // can change it. Raw input and raw output then share the resulting size.
        ChiDimension size{rdiTemplate.width, rdiTemplate.height};
        GetSensorOutputDimension(camera.pPhysicalCameras[c].cameraId, fwk, pNegotiation->pInstanceProps, &size);

        ChiStream* rdi = clone_stream(rdiTemplate, ChiStreamTypeInput, &release);
        if (!rdi) {
            CHI_LOG_ERROR("Clone RDI stream failed!");
            // Streams made so far stay in both lists, so the configuration filled in below still
            // describes them while the result reports the failure.
            result = ChiResultNoMemory;
            break;
        }
        rdi->width = size.width;
        rdi->height = size.height;
        desired.push_back(rdi);

        ChiStream* fd = clone_stream(UsecaseSelector::FDStream, ChiStreamTypeInput, &release);
        if (!fd) {
            CHI_LOG_ERROR("Clone FD stream failed!");
            result = ChiResultNoMemory;
            break;
        }
        desired.push_back(fd);

        ChiStream* rdiOut = clone_stream(rdiTemplate, ChiStreamTypeOutput, &release);
        if (!rdiOut) {
            CHI_LOG_ERROR("Clone RDI output stream failed!");
            result = ChiResultNoMemory;
            break;
        }
        rdiOut->width = size.width;
        rdiOut->height = size.height;
        desired.push_back(rdiOut);

        const auto cam = static_cast<uint8_t>(c);
        // Port numbers run on across cameras: camera 0 gets inputs 0 to 2 and outputs 0 and 1,
        // camera 1 gets inputs 3 to 5 and outputs 2 and 3.
        for (uint8_t k = 0; k < 3; ++k) {
            pNegotiation->pInputPortMap->push_back({static_cast<uint8_t>(3 * c + k), cam});
        }
        for (uint8_t k = 0; k < 2; ++k) {
            pNegotiation->pOutputPortMap->push_back({static_cast<uint8_t>(2 * c + k), cam});
        }
    }
    pDesired->numStreams = static_cast<uint32_t>(desired.size());
    // Borrows the vector's own storage, so this must follow the last push_back, and the pointer
    // holds only until that vector is changed or destroyed.
    pDesired->pChiStreams = desired.data();
    pDesired->operationMode = fwk ? fwk->operationMode : 0;
    pDesired->pSessionSettings = nullptr;
    return result;
}

// Turns exceptions, such as a vector failing to grow, into result codes. Since Negotiate fills
// pDesired last, an exception thrown before that leaves it as the caller passed it.
CDKResult DoStreamNegotiation(ChiFeature2StreamNegotiationInfo* pNegotiation, ChiStreamConfigInfo* pDesired) {
    try {
        return Negotiate(pNegotiation, pDesired);
    } catch (const std::bad_alloc&) {
        return ChiResultNoMemory;
    } catch (...) {
        return ChiResultFailed;
    }
}

}  // namespace

// C linkage keeps the symbol name unmangled, so it can be looked up by its plain name. The
// functions stored here have internal linkage and are reached through this table.
extern "C" void ChiFeature2OpsEntry(ChiFeature2Ops* pChiFeature2Ops) {
    if (!pChiFeature2Ops) return;
    pChiFeature2Ops->size = sizeof(ChiFeature2Ops);
    pChiFeature2Ops->pVendorName = "QTI";
    pChiFeature2Ops->pReserved = nullptr;
    pChiFeature2Ops->pCreate = &CreateFeature;
    pChiFeature2Ops->pQueryCaps = &DoQueryCaps;
    pChiFeature2Ops->pGetVendorTags = &GetVendorTags;
    pChiFeature2Ops->pStreamNegotiation = &DoStreamNegotiation;
}

// On a 64-bit build the six pointers set above take 48 bytes, and size with its padding takes the
// other 8. A change to the record's size stops the build here.
static_assert(sizeof(ChiFeature2Ops) == 56, "the framework reads a 56-byte ops record");
