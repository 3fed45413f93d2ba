/*
 * Keeps the bookkeeping of one feature request: its current and next stage, buffers and ports per
 * request index, final buffer records, sequence ids and dependency settings. Callers set the next
 * stage first and then move to it, and store buffer records before looking them up. Lookups report
 * a missing entry as a failure, null or -1. The object owns the final buffer records and the
 * dependency settings, while inter-feature data stays a plain pointer.
 */
#include "chi/chifeature2.h"

// Every sequence id starts at -1, the value GetProcessSequenceId also gives for an index out of
// range.
ChiFeature2RequestObject::ChiFeature2RequestObject(ChiFeature2UsecaseRequestObject* pUsecaseRequest,
                                                   uint8_t numRequests)
    : m_pUsecaseRequest(pUsecaseRequest),
      m_numRequests(numRequests),
      m_sequenceIds(numRequests, -1) {}

// Settings taken over by AddDependencySettings are released here; entries stored with null are
// skipped.
ChiFeature2RequestObject::~ChiFeature2RequestObject() {
    for (auto& s : m_settings) {
        if (s.pSettings) s.pSettings->Destroy();
    }
}

CDKResult ChiFeature2RequestObject::GetCurrentStageInfo(ChiFeature2StageInfo* pInfo) const {
    if (!pInfo) return ChiResultInvalidArg;
    *pInfo = {m_currentStage, 0};
    return ChiResultSuccess;
}

CDKResult ChiFeature2RequestObject::GetNextStageInfo(ChiFeature2StageInfo* pInfo) const {
    if (!pInfo) return ChiResultInvalidArg;
    *pInfo = {m_nextStage, 0};
    return ChiResultSuccess;
}

void ChiFeature2RequestObject::SetNextStageInfo(uint8_t stageId) { m_nextStage = stageId; }

// Consumes the pending stage. A second call without SetNextStageInfo in between makes the current
// stage ChiFeature2InvalidStage.
void ChiFeature2RequestObject::MoveToNextStage() {
    m_currentStage = m_nextStage;
    m_nextStage = ChiFeature2InvalidStage;
}

// Looks up by the full triple of kind, port and request index. On a miss the output is cleared
// too, so stale contents of pInfo can't pass for a buffer.
CDKResult ChiFeature2RequestObject::GetBufferInfo(ChiFeature2RequestObjectOpsType kind,
                                                  const ChiFeature2Identifier* pPort,
                                                  ChiFeature2BufferMetadataInfo* pInfo, uint8_t requestIndex) const {
    if (!pPort || !pInfo) return ChiResultInvalidArg;
    auto it = m_buffers.find(BufferKey{kind, *pPort, requestIndex});
    if (it == m_buffers.end()) {
        *pInfo = {nullptr, 0};
        return ChiResultFailed;
    }
    *pInfo = it->second;
    return ChiResultSuccess;
}

void ChiFeature2RequestObject::SetBufferInfo(ChiFeature2RequestObjectOpsType kind, const ChiFeature2Identifier& port,
                                             const ChiFeature2BufferMetadataInfo& info, uint8_t requestIndex) {
    m_buffers[BufferKey{kind, port, requestIndex}] = info;
}

CDKResult ChiFeature2RequestObject::SetPortDescriptor(ChiFeature2SequenceOrder sequence,
                                                      ChiFeature2RequestObjectOpsType kind,
                                                      const ChiFeature2Identifier* pPort, uint8_t requestIndex,
                                                      uint8_t dependencyIndex) {
    // Valid indexes run from 0 to m_numRequests - 1: with 2 requests, index 2 is refused and
    // nothing is added.
    if (!pPort || requestIndex >= m_numRequests) return ChiResultInvalidArg;
    m_portDescriptors.push_back({sequence, kind, *pPort, requestIndex, dependencyIndex});
    return ChiResultSuccess;
}

// Appends rather than overwrites, so earlier states of the same request index stay in the list.
void ChiFeature2RequestObject::SetCurRequestState(uint32_t state, uint8_t requestIndex) {
    m_states.push_back({state, requestIndex});
}

void* ChiFeature2RequestObject::GetInterFeatureRequestPrivateData(uint32_t featureType, uint32_t cameraIndex) const {
    auto it = m_interFeature.find({featureType, cameraIndex});
    return it == m_interFeature.end() ? nullptr : it->second;
}

void ChiFeature2RequestObject::SetInterFeatureRequestPrivateData(uint32_t featureType, uint32_t cameraIndex,
                                                                 void* pData) {
    m_interFeature[{featureType, cameraIndex}] = pData;
}

// The returned pointer refers to a record this object owns; callers must not free it.
CDKResult ChiFeature2RequestObject::GetFinalBufferMetadataInfo(const ChiFeature2Identifier& port,
                                                               ChiFeature2BufferMetadataInfo** ppInfo,
                                                               uint8_t requestIndex) {
    if (!ppInfo) return ChiResultInvalidArg;
    auto it = m_final.find({port, requestIndex});
    *ppInfo = it == m_final.end() ? nullptr : it->second.get();
    return *ppInfo ? ChiResultSuccess : ChiResultFailed;
}

// Adding the same port and index again replaces the record and frees the old one, which
// invalidates pointers handed out for it earlier.
void ChiFeature2RequestObject::AddFinalBufferMetadataInfo(const ChiFeature2Identifier& port, uint8_t requestIndex) {
    m_final[{port, requestIndex}] = std::make_unique<ChiFeature2BufferMetadataInfo>(ChiFeature2BufferMetadataInfo{});
}

int64_t ChiFeature2RequestObject::GetProcessSequenceId(uint8_t requestIndex) const {
    return requestIndex < m_numRequests ? m_sequenceIds[requestIndex] : -1;
}

void ChiFeature2RequestObject::SetProcessSequenceId(uint8_t requestIndex, int64_t sequenceId) {
    if (requestIndex < m_numRequests) m_sequenceIds[requestIndex] = sequenceId;
}

// Takes ownership of pSettings from the moment of the call, even when storing it fails.
void ChiFeature2RequestObject::AddDependencySettings(uint8_t dependencyIndex, const ChiFeature2Identifier& port,
                                                     ChiMetadata* pSettings) {
    // If push_back throws, no entry exists for the destructor to find, so the settings must be
    // destroyed here before rethrowing.
    try {
        m_settings.push_back({m_curRequestId, dependencyIndex, port, pSettings});
    } catch (...) {
        if (pSettings) pSettings->Destroy();
        throw;
    }
}
