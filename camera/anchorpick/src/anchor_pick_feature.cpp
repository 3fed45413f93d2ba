// The anchor pick of the feature: settings from the framework, frames
// mapped one at a time.
#include "anchorpick/chifeature2anchorsync.h"

// Maps the whole 4:2:0 buffer, rates it and unmaps it before returning, so no mapping outlives the
// call. A missing stream, a size that overflows and a failed mapping all end in a null host
// pointer and a rating of 0.
float ChiFeature2AnchorSync::CalculateSharpness(const ChiFeature2AnchorPickFrame& frame,
                                                const anchorpick::SharpnessConfig& config) {
    const ChiStreamBuffer& buffer = frame.streamBuffer;
    const ChiStream* stream = buffer.pStream;
    const uint32_t w = stream ? stream->width : 0;
    const uint32_t h = stream ? stream->height : 0;
    size_t size = 0;
    // The size is width * height * 3 / 2, for example 460800 bytes for 640x480. Multiplying by 3
    // before halving avoids losing half a byte too early, and both products are checked because a
    // wrapped size would map too little.
    bool sized = stream && !__builtin_mul_overflow(size_t{w}, size_t{h}, &size) &&
                 !__builtin_mul_overflow(size, size_t{3}, &size);
    size /= 2;
    void* host = sized ? CHIBufferManager::GetCPUAddress(&buffer.bufferInfo, size) : nullptr;
    CHI_LOG_FULL("Type=%d, phBuffer=%p, pHostptr=%p", static_cast<int>(buffer.bufferInfo.bufferType),
                 buffer.bufferInfo.phBuffer, host);
    if (!host) {
        CHI_LOG_ERROR("Invalid ChiStreamBuffer Type=%d, phBuffer=%p, pHostptr=%p",
                      static_cast<int>(buffer.bufferInfo.bufferType), buffer.bufferInfo.phBuffer, host);
        return 0.0f;
    }
    const float value =
        anchorpick::FrameSharpness({static_cast<const uint8_t*>(host), size, w, h}, config);
    // The unmapping repeats the size and address of the mapping. It must follow FrameSharpness,
    // which reads the pixels through that address.
    CHIBufferManager::PutCPUAddress(&buffer.bufferInfo, size, host);
    return value;
}

// Gathers the settings in rising priority: the values of the extension module and the input record
// first, then the vendor tags of the app where they are set. A null request is allowed; it means
// no app settings and no flag record. Apart from null arguments nothing makes this fail, because
// PickOrder answers unusable input with arrival order.
CDKResult ChiFeature2AnchorSync::DoAnchorPick(ChiFeature2RequestObject* pRequest,
                                              ChiFeature2AnchorPickInputInfo* pInputInfo,
                                              ChiFeature2AnchorPickOutputInfo* pOutputInfo) {
    if (!pInputInfo || !pOutputInfo) {
        CHI_LOG_ERROR("Invalid Arg! pAnchorPickInputInfo=%p, pAnchorPickOutputInfo=%p",
                      static_cast<void*>(pInputInfo), static_cast<void*>(pOutputInfo));
        return ChiResultInvalidArg;
    }
    // The burst length follows the RDI list. The FD list may be shorter or empty, so its size is
    // passed to PickOrder separately.
    const auto n = static_cast<uint8_t>(pInputInfo->inputBufferList[0].size() % 256);

    int32_t algorithm = ExtensionModule::GetInstance()->GetAnchorSelectionAlgorithm();
    ChiFeature2UsecaseRequestObject* usecase = pRequest ? pRequest->GetUsecaseRequestObject() : nullptr;
    if (!usecase) CHI_LOG_DEBUG("Unable to get UsecaseRequestObject");
    ChiMetadata* metadata = usecase ? usecase->GetAppSettings() : nullptr;
    if (!metadata) {
        CHI_LOG_DEBUG("Meta data Object is NULL");
    } else {
        void* data = nullptr;
        // Both the result and the pointer are tested before the value is read; otherwise the
        // algorithm of the extension module stays in force.
        if (ChxUtils::GetVendorTagValue(metadata, ChiVendorTagAnchorSelectionAlgorithm, &data) == ChiResultSuccess &&
            data) {
            algorithm = *static_cast<const int32_t*>(data);
            CHI_LOG_DEBUG("Anchor Selection Algorithm based on app is %d", algorithm);
        } else {
            CHI_LOG_DEBUG("App did not set any data for Selection Algorithm");
        }
        data = nullptr;
        if (ChxUtils::GetVendorTagValue(metadata, ChiVendorTagAnchorSelectionMode, &data) == ChiResultSuccess && data) {
            // The mode goes into the input record itself, replacing the default stored there by
            // OnPrepareRequest, and is copied into the settings further down.
            pInputInfo->anchorSelectionMode = *static_cast<const int32_t*>(data);
            CHI_LOG_DEBUG("Anchor Selection Mode based on app is %d", pInputInfo->anchorSelectionMode);
        } else {
            CHI_LOG_DEBUG("App did not set any data for Selection Mode");
        }
    }

    anchorpick::PickSettings settings{};
    settings.algorithm = algorithm;
    settings.anchorSelectionMode = pInputInfo->anchorSelectionMode;
    settings.noFdStream = NoFdStream();
    settings.pFlags = pRequest ? pRequest->GetRequestFlags() : nullptr;
    settings.maxAnchorCandidates = pInputInfo->maxAnchorCandidates;
    settings.numFramesToEvaluate = pInputInfo->numFramesToEvaluate;
    // The grid is built from the configured FD stream rather than from the stream of a frame, so
    // the ratings of one burst rest on the same blocks.
    settings.sharpness = {UsecaseSelector::FDStream.width, UsecaseSelector::FDStream.height, pInputInfo->blockSize,
                          pInputInfo->sharpnessPercentile};
    const auto& fdFrames = pInputInfo->inputBufferList[1];
    // The callback runs inside this call, so capturing locals by reference is fine. Buffers are
    // mapped one after another, and not at all when the algorithm or mode does not use sharpness.
    pOutputInfo->anchorOrder = anchorpick::PickOrder(n, fdFrames.size(), settings, [&](uint32_t e) {
        return e < fdFrames.size() ? CalculateSharpness(fdFrames[e], settings.sharpness) : 0.0f;
    });

    CHI_LOG_INFO("AnchorOutput numbers:%d", static_cast<int>(n));
    for (uint8_t index : pOutputInfo->anchorOrder) CHI_LOG_INFO("AnchorOutputOrder:%d", index);
    return ChiResultSuccess;
}
