#pragma once
// Anchor-sync feature: holds the frames of a burst per physical camera and
// hands them on with the anchor frame first.
#include <cstdint>
#include <vector>

#include "anchorpick/anchor_pick.h"
#include "chi/chifeature2.h"

// One collected frame: the metadata (metadata port) or the stream buffer
// (image ports).
struct ChiFeature2AnchorPickFrame {
    ChiMetadata* pMetadata;
    ChiStreamBuffer streamBuffer;
};

// Per physical camera and request.
struct ChiFeature2AnchorPickInputInfo {
    // 0: RDI frames, 1: FD frames, 2: metadata, each in arrival order.
    std::vector<ChiFeature2AnchorPickFrame> inputBufferList[3];
    uint8_t numInputLists = 3;
    int32_t anchorSelectionMode = 0;
    uint32_t maxAnchorCandidates = 3;
    uint32_t numFramesToEvaluate = 3;
    int32_t blockSize = 16;
    float sharpnessPercentile = 0.9375f;
};

struct ChiFeature2AnchorPickOutputInfo {
    std::vector<uint8_t> anchorOrder;  // indices into list 0
};

class ChiFeature2AnchorSync : public ChiFeature2Base {
public:
    static void* operator new(size_t size);
    static void operator delete(void* p);

    ChiFeature2AnchorSync() = default;

    CDKResult Destroy() override;
    CDKResult OnPrepareRequest(ChiFeature2RequestObject* pRequest) override;
    CDKResult OnExecuteProcessRequest(ChiFeature2RequestObject* pRequest) override;
    CDKResult DoCleanupRequest(ChiFeature2RequestObject* pRequest) override;
    CDKResult DoFlush() override;
    CDKResult OnPopulateDependency(ChiFeature2RequestObject* pRequest) override;
    ~ChiFeature2AnchorSync() override;
    CDKResult OnInitialize(ChiFeature2CreateInputInfo* pCreateInputInfo) override;
    CDKResult OnPipelineCreate(const ChiFeature2Identifier* pKey) override;
    CDKResult OnPortCreate(const ChiFeature2Identifier* pKey) override;

    // Fills the order of one burst from one camera's frames (the master's).
    virtual CDKResult DoAnchorPick(ChiFeature2RequestObject* pRequest, ChiFeature2AnchorPickInputInfo* pInputInfo,
                                   ChiFeature2AnchorPickOutputInfo* pOutputInfo);

    bool IsPortActive(const Feature2ControllerResult* pResult, uint32_t cameraIndex) const;

    // Sharpness of one collected FD frame, mapped only while it is measured.
    static float CalculateSharpness(const ChiFeature2AnchorPickFrame& frame,
                                    const anchorpick::SharpnessConfig& config);

private:
    CDKResult ExecuteProcessRequest(ChiFeature2RequestObject* pRequest);
    CDKResult HandleCollectInputInfo(ChiFeature2RequestObject* pRequest);
    void BuildOrder(ChiFeature2RequestObject* pRequest, ChiFeature2AnchorPickInputInfo** ppInfo,
                    std::vector<uint8_t>* pOrder);
    void BuildAndSubmitOutputInfo(ChiFeature2RequestObject* pRequest, ChiFeature2AnchorPickInputInfo** ppInfo,
                                  const std::vector<uint8_t>& order);
    CDKResult CleanupRequest(ChiFeature2RequestObject* pRequest);
    CDKResult PopulateRequestDependency(ChiFeature2RequestObject* pRequest);

    bool UseFdPort(ChiFeature2RequestObject* pRequest) const;
    bool NoFdStream() const;
    const Feature2ControllerResult* ControllerResult(ChiFeature2RequestObject* pRequest) const;
    const char* PortName(const ChiFeature2Identifier& id) const;
    void FreePrivContext(ChiFeature2RequestObject* pRequest);
};

// Frame count in the multi-frame data another feature attached for a
// camera (type 6, else 9); 0 when there is none.
uint32_t AnchorSyncMultiFrameCount(ChiFeature2RequestObject* pRequest, uint32_t cameraIndex);

// SoCs whose RDI streams are RAW12.
bool AnchorSyncUsesRaw12(uint32_t socId);

extern "C" __attribute__((visibility("default"))) void ChiFeature2OpsEntry(ChiFeature2Ops* pChiFeature2Ops);
