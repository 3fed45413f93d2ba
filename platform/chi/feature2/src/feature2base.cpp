/*
 * Supplies the common part of a feature: it copies or references the creation data, builds lookup
 * tables for pipelines and ports from the descriptor, and gives do-nothing or minimal versions of
 * the On hooks. Initialize has to run first, because the port, pipeline and stage lookups read
 * what it stores. Per-request state such as stage, configuration and private context lives in the
 * request object, and the methods here check arguments and forward to it. Outgoing messages pass
 * through ProcessFeatureMessage, which records them under a mutex and then calls the registered
 * callback.
 */
#include "chi/chifeature2.h"

ChiFeature2Base::~ChiFeature2Base() = default;

CDKResult ChiFeature2Base::Destroy() {
    // The object frees itself, so it must have been created with new and must not be touched after
    // this call.
    delete this;
    return ChiResultSuccess;
}

CDKResult ChiFeature2Base::OnInputResourcePending(ChiFeature2RequestObject*) { return ChiResultSuccess; }
CDKResult ChiFeature2Base::OnReleaseInputDependency(ChiFeature2RequestObject*) { return ChiResultSuccess; }
CDKResult ChiFeature2Base::OnInflightBufferCallback(ChiFeature2RequestObject*) { return ChiResultSuccess; }
CDKResult ChiFeature2Base::OnQueryCaps(ChiFeature2QueryInfo* pQueryInfo) {
    if (!pQueryInfo) return ChiResultInvalidArg;
    // Reports an empty capability list, so callers can loop over it without a special case.
    pQueryInfo->numCaps = 0;
    pQueryInfo->ppCapabilities = nullptr;
    return ChiResultSuccess;
}
CDKResult ChiFeature2Base::OnPrepareRequest(ChiFeature2RequestObject*) { return ChiResultSuccess; }
CDKResult ChiFeature2Base::OnExecuteProcessRequest(ChiFeature2RequestObject*) { return ChiResultSuccess; }
CDKResult ChiFeature2Base::OnProcessRequest(ChiFeature2RequestObject*, uint8_t) { return ChiResultSuccess; }
CDKResult ChiFeature2Base::OnBufferResult(ChiFeature2RequestObject*, uint8_t) { return ChiResultSuccess; }
CDKResult ChiFeature2Base::OnBufferError(ChiFeature2RequestObject*, uint8_t) { return ChiResultSuccess; }
CDKResult ChiFeature2Base::OnPartialMetadataResult(ChiFeature2RequestObject*, uint8_t) { return ChiResultSuccess; }
CDKResult ChiFeature2Base::OnMetadataResult(ChiFeature2RequestObject*, uint8_t) { return ChiResultSuccess; }
CDKResult ChiFeature2Base::OnReleaseDependencies(ChiFeature2RequestObject*, uint8_t) { return ChiResultSuccess; }
CDKResult ChiFeature2Base::OnProcessMessage(const ChiFeature2Messages*) { return ChiResultSuccess; }
CDKResult ChiFeature2Base::DoCleanupRequest(ChiFeature2RequestObject*) { return ChiResultSuccess; }
CDKResult ChiFeature2Base::DoFlush() { return ChiResultSuccess; }
CDKResult ChiFeature2Base::OnPopulateDependency(ChiFeature2RequestObject*) { return ChiResultSuccess; }

// Files the settings in the request under the dependency index and port. This is the hook behind
// PopulateDependencySettings, which leaves the null checks to it.
CDKResult ChiFeature2Base::OnPopulateDependencySettings(ChiFeature2RequestObject* pRequest, uint8_t dependencyIndex,
                                                        const ChiFeature2Identifier* pPort, ChiMetadata* pSettings) {
    if (!pRequest || !pPort || !pSettings) return ChiResultInvalidArg;
    pRequest->AddDependencySettings(dependencyIndex, *pPort, pSettings);
    return ChiResultSuccess;
}

CDKResult ChiFeature2Base::OnProcessingDependenciesComplete(ChiFeature2RequestObject*, uint8_t) {
    return ChiResultSuccess;
}
CDKResult ChiFeature2Base::OnInitialize(ChiFeature2CreateInputInfo*) { return ChiResultSuccess; }
CDKResult ChiFeature2Base::OnSessionCreate(const ChiFeature2Identifier*) { return ChiResultSuccess; }
CDKResult ChiFeature2Base::OnPipelineSelect(ChiFeature2RequestObject*) { return ChiResultSuccess; }
CDKResult ChiFeature2Base::OnPruneUsecaseDescriptor(ChiFeature2CreateInputInfo*) { return ChiResultSuccess; }
CDKResult ChiFeature2Base::OnPreparePipelineCreate(const ChiFeature2Identifier*) { return ChiResultSuccess; }
CDKResult ChiFeature2Base::OnPipelineCreate(const ChiFeature2Identifier*) { return ChiResultSuccess; }
CDKResult ChiFeature2Base::OnPortCreate(const ChiFeature2Identifier* pKey) {
    return pKey ? ChiResultSuccess : ChiResultInvalidArg;
}
CDKResult ChiFeature2Base::OnInitializeStream() { return ChiResultSuccess; }
CDKResult ChiFeature2Base::OnSubmitRequestToSession(ChiFeature2RequestObject*) { return ChiResultSuccess; }
CDKResult ChiFeature2Base::OnPopulateConfiguration(ChiFeature2RequestObject*) { return ChiResultSuccess; }
CDKResult ChiFeature2Base::OnSelectFlowToExecuteRequest(ChiFeature2RequestObject*) { return ChiResultSuccess; }
CDKResult ChiFeature2Base::OnPopulateConfigurationSettings(ChiFeature2RequestObject*) { return ChiResultSuccess; }
CDKResult ChiFeature2Base::CanRequestContinueWithError(ChiFeature2RequestObject*) { return 0; }

// Runs in two passes: the first fills the tables, the second announces each pipeline and port
// through the hooks. It is meant to run once per object, since the pipeline and manager lists are
// appended to and not cleared.
CDKResult ChiFeature2Base::Initialize(ChiFeature2CreateInputInfo* pInfo) {
    if (!pInfo) return ChiResultInvalidArg;
    // Only the pointer is kept, so the descriptor must outlive this object; stage lookups and port
    // lists point into it.
    m_pDescriptor = pInfo->pFeatureDescriptor;
    if (pInfo->pCameraInfo) {
        m_cameraInfo = *pInfo->pCameraInfo;
        m_physicalCameras.clear();
        if (m_cameraInfo.pPhysicalCameras) {
            // The camera list is copied so that it no longer depends on the caller's array.
            m_physicalCameras.assign(m_cameraInfo.pPhysicalCameras,
                                     m_cameraInfo.pPhysicalCameras + m_cameraInfo.numPhysicalCameras);
        } else {
            // A count without an array would let readers run past a null pointer, so it is forced
            // to zero.
            m_cameraInfo.numPhysicalCameras = 0;
        }
        // The struct copy still points at the caller's array; this redirects it to the member
        // vector. Changing m_physicalCameras later would require setting it again.
        m_cameraInfo.pPhysicalCameras = m_physicalCameras.data();
        m_hasCameraInfo = true;
    }
    if (pInfo->pInstanceProps) {
        m_instanceProps = *pInfo->pInstanceProps;
        m_hasInstanceProps = true;
    }
    m_pMetadataManager = pInfo->pMetadataManager;
    m_pMessageCallback = pInfo->pMessageCallback;
    m_pCallbackData = pInfo->pCallbackData;

    if (m_pDescriptor) {
        for (const auto& session : m_pDescriptor->sessions) {
            for (const auto& pipeline : session.pipelines) {
                // Each entry is allocated separately, so pointers from GetPipelineData stay valid
                // when the vector grows.
                m_pipelines.push_back(std::make_unique<ChiFeature2PipelineData>(
                    ChiFeature2PipelineData{session.sessionId, pipeline.pipelineId, 0, 0}));
                for (const auto& port : pipeline.inputPorts) {
                    const auto& id = port.globalId;
                    // Input ports get no buffer manager; the last field is null for them. The key
                    // has no port type, so identifiers that differ only in type share one entry.
                    m_ports[PortKey{id.session, id.pipeline, id.port, id.portDirectionType}] =
                        std::make_unique<ChiFeature2PortData>(ChiFeature2PortData{id, nullptr, 0, 0, nullptr});
                }
                for (const auto& port : pipeline.outputPorts) {
                    const auto& id = port.globalId;
                    // Each output port gets its own manager. m_outputManagers owns it and the port
                    // data below holds a plain pointer, which growth of the vector does not
                    // disturb.
                    m_outputManagers.push_back(std::make_unique<CHITargetBufferManager>());
                    m_ports[PortKey{id.session, id.pipeline, id.port, id.portDirectionType}] =
                        std::make_unique<ChiFeature2PortData>(
                            ChiFeature2PortData{id, nullptr, 0, 0, m_outputManagers.back().get()});
                }
            }
        }
    }

    // Called after the tables are complete, so the hook can already use GetPortData and
    // GetPipelineData. A failure here stops the second pass, and without a descriptor this result
    // is the final one.
    CDKResult result = OnInitialize(pInfo);
    if (result != ChiResultSuccess || !m_pDescriptor) return result;
    for (const auto& session : m_pDescriptor->sessions) {
        for (const auto& pipeline : session.pipelines) {
            // Identifies a pipeline, so only session and pipeline vary; the port fields are the
            // same for every call.
            ChiFeature2Identifier key{session.sessionId, pipeline.pipelineId, 0,
                                      ChiFeature2PortDirectionInternalInput, ChiFeature2PortTypeImageBuffer};
            // The pipeline hook precedes its port hooks, and inputs precede outputs. The first
            // failure ends the walk and is returned, with the tables left filled.
            result = OnPipelineCreate(&key);
            if (result != ChiResultSuccess) return result;
            for (const auto& port : pipeline.inputPorts) {
                result = OnPortCreate(&port.globalId);
                if (result != ChiResultSuccess) return result;
            }
            for (const auto& port : pipeline.outputPorts) {
                result = OnPortCreate(&port.globalId);
                if (result != ChiResultSuccess) return result;
            }
        }
    }
    return result;
}

std::vector<ChiFeature2MessageRecord> ChiFeature2Base::GetRecordedMessages() const {
    std::lock_guard<std::mutex> lock(m_messageMutex);
    // Returns a copy made under the lock, so the caller can read it while new messages are being
    // recorded.
    return m_messages;
}

// Gives null for a null or unknown key. The returned data stays owned by m_ports.
ChiFeature2PortData* ChiFeature2Base::GetPortData(const ChiFeature2Identifier* pKey) {
    if (!pKey) return nullptr;
    auto it = m_ports.find(PortKey{pKey->session, pKey->pipeline, pKey->port, pKey->portDirectionType});
    return it == m_ports.end() ? nullptr : it->second.get();
}

ChiFeature2PipelineData* ChiFeature2Base::GetPipelineData(uint32_t sessionId, uint32_t pipelineId) {
    // Both ids must match, because the same pipeline id may occur in more than one session.
    for (auto& p : m_pipelines) {
        if (p->sessionId == sessionId && p->pipelineId == pipelineId) return p.get();
    }
    return nullptr;
}

const char* ChiFeature2Base::GetFeatureName() const {
    // Falls back to an empty string, so callers can print the name without a null check.
    return m_pDescriptor && m_pDescriptor->pFeatureName ? m_pDescriptor->pFeatureName : "";
}

CDKResult ChiFeature2Base::GetCurrentStageInfo(ChiFeature2RequestObject* pRequest, ChiFeature2StageInfo* pInfo) const {
    if (!pRequest || !pInfo) return ChiResultInvalidArg;
    return pRequest->GetCurrentStageInfo(pInfo);
}

CDKResult ChiFeature2Base::SetConfigInfo(ChiFeature2RequestObject* pRequest, uint32_t value) {
    if (!pRequest) return ChiResultInvalidArg;
    pRequest->SetConfigInfo(value);
    return ChiResultSuccess;
}

const ChiFeature2StageDescriptor* ChiFeature2Base::GetStageDescriptor(uint8_t stageId) const {
    if (!m_pDescriptor) return nullptr;
    for (const auto& s : m_pDescriptor->stages) {
        // Matches by the id stored in the stage and not by its position, so the stages may be
        // listed in any order.
        if (s.stageId == stageId) return &s;
    }
    return nullptr;
}

uint8_t ChiFeature2Base::GetNumStages() const {
    // The count is narrowed to 8 bits, so a descriptor has to stay within 255 stages.
    return m_pDescriptor ? static_cast<uint8_t>(m_pDescriptor->stages.size()) : 0;
}

// Fills pList with a count and a pointer into the descriptor. Nothing is copied, so the list is
// valid only as long as the descriptor.
CDKResult ChiFeature2Base::GetInputPortsForStage(uint8_t stageId, ChiFeature2PortIdList* pList) const {
    const auto* stage = GetStageDescriptor(stageId);
    if (!stage || !pList) return ChiResultInvalidArg;
    *pList = {static_cast<uint8_t>(stage->inputPorts.size()), stage->inputPorts.data()};
    return ChiResultSuccess;
}

CDKResult ChiFeature2Base::GetOutputPortsForStage(uint8_t stageId, ChiFeature2PortIdList* pList) const {
    // An unknown stage id, or a missing descriptor, gives null here and is reported as an invalid
    // argument.
    const auto* stage = GetStageDescriptor(stageId);
    if (!stage || !pList) return ChiResultInvalidArg;
    *pList = {static_cast<uint8_t>(stage->outputPorts.size()), stage->outputPorts.data()};
    return ChiResultSuccess;
}

uint8_t ChiFeature2Base::GetNumDependencyListsFromStageDescriptor(const ChiFeature2StageDescriptor* pStage,
                                                                  uint8_t configIndex) const {
    // An index past the last configuration counts as zero lists, the same answer as for a
    // configuration without any, so a loop over the result simply does not run.
    if (!pStage || configIndex >= pStage->dependencyConfigs.size()) return 0;
    return static_cast<uint8_t>(pStage->dependencyConfigs[configIndex].dependencyLists.size());
}

const ChiFeature2DependencyList* ChiFeature2Base::GetDependencyListFromStageDescriptor(
    const ChiFeature2StageDescriptor* pStage, uint8_t configIndex, uint8_t listIndex) const {
    if (!pStage || configIndex >= pStage->dependencyConfigs.size()) return nullptr;
    const auto& lists = pStage->dependencyConfigs[configIndex].dependencyLists;
    // Uses the same bounds as the count method above, so indexes below that count give a list and
    // others give null.
    return listIndex < lists.size() ? &lists[listIndex] : nullptr;
}

CDKResult ChiFeature2Base::SetNextStageInfoFromStageDescriptor(ChiFeature2RequestObject* pRequest,
                                                               const ChiFeature2StageDescriptor* pStage,
                                                               uint8_t /*numDependencyLists*/) {
    if (!pRequest || !pStage) return ChiResultInvalidArg;
    // Only the stage id is passed on; the request gets neither the list count nor the dependencies
    // themselves.
    pRequest->SetNextStageInfo(pStage->stageId);
    return ChiResultSuccess;
}

CDKResult ChiFeature2Base::PopulateDependency(ChiFeature2RequestObject* pRequest) {
    if (!pRequest) return ChiResultInvalidArg;
    return OnPopulateDependency(pRequest);
}

CDKResult ChiFeature2Base::PopulateDependencySettings(ChiFeature2RequestObject* pRequest, uint8_t dependencyIndex,
                                                      const ChiFeature2Identifier* pPort, ChiMetadata* pSettings) {
    return OnPopulateDependencySettings(pRequest, dependencyIndex, pPort, pSettings);
}

// Resolves the handle to its manager, then asks that manager for the target under the given key.
// The structure is copied out, and *pOut is left unchanged on failure. ChiResultInvalidArg means
// there was no output pointer, ChiResultInvalidPointer that a lookup step failed.
CDKResult ChiFeature2Base::GetStreamBuffer(CHITargetBufferHandle hBuffer, uint64_t key, ChiStreamBuffer* pOut) const {
    if (!pOut) return ChiResultInvalidArg;
    CHITargetBufferManager* tbm = CHITargetBufferManager::GetTargetBufferManager(hBuffer);
    if (!tbm) return ChiResultInvalidPointer;
    // The cast is unchecked, so the handle must belong to a manager whose targets are stream
    // buffers.
    auto* buffer = static_cast<ChiStreamBuffer*>(tbm->GetTarget(hBuffer, key));
    if (!buffer) return ChiResultInvalidPointer;
    *pOut = *buffer;
    return ChiResultSuccess;
}

// Follows the same two steps as GetStreamBuffer but returns the metadata object itself rather than
// a copy, so changes through it reach the target. The output is cleared early, which means a
// failed lookup leaves null and not an old pointer.
CDKResult ChiFeature2Base::GetMetadataBuffer(CHITargetBufferHandle hBuffer, uint64_t key, ChiMetadata** ppOut) const {
    if (!ppOut) return ChiResultInvalidArg;
    *ppOut = nullptr;
    CHITargetBufferManager* tbm = CHITargetBufferManager::GetTargetBufferManager(hBuffer);
    if (!tbm) {
        CHI_LOG_ERROR("Invalid pTargetBufferManager for handle=%pK", hBuffer);
        return ChiResultInvalidPointer;
    }
    auto* metadata = static_cast<ChiMetadata*>(tbm->GetTarget(hBuffer, key));
    if (!metadata) {
        CHI_LOG_ERROR("Unable to get buffer info for handle %pK", hBuffer);
        return ChiResultInvalidPointer;
    }
    // An object without a handle is treated as unusable, even though the lookup itself succeeded.
    if (!metadata->GetHandle()) {
        CHI_LOG_ERROR("GetHandle() returned NULL");
        return ChiResultInvalidPointer;
    }
    *ppOut = metadata;
    return ChiResultSuccess;
}

// Flattens the message into a record, stores it, then passes the original message to the callback.
// Port lists are copied, so a record does not depend on the message's arrays; the request object
// is kept only as a pointer.
CDKResult ChiFeature2Base::ProcessFeatureMessage(const ChiFeature2Messages* pMessage) {
    if (!pMessage) return ChiResultInvalidArg;
    // Zeroes every field, so those that do not apply to the message type read as 0 or empty.
    ChiFeature2MessageRecord r{};
    r.messageType = pMessage->messageType;
    r.pRequestObject = pMessage->pRequestObject;
    switch (pMessage->messageType) {
        case ChiFeature2MessageTypeReleaseInputDependency:
            r.requestIndex = pMessage->releaseInput.requestIndex;
            r.numBatches = pMessage->releaseInput.numBatches;
            // Only the first batch is detailed. A message with numBatches 2 is recorded with that
            // count, but batchIndex and ports come from pBatches[0].
            if (r.numBatches > 0 && pMessage->releaseInput.pBatches) {
                const auto& batch = pMessage->releaseInput.pBatches[0];
                r.batchIndex = batch.batchIndex;
                if (batch.ports.pPorts) r.ports.assign(batch.ports.pPorts, batch.ports.pPorts + batch.ports.numPorts);
            }
            break;
        case ChiFeature2MessageTypeResultNotification:
            r.outputSlot = pMessage->result.outputSlot;
            if (pMessage->result.ports.pPorts) {
                r.ports.assign(pMessage->result.ports.pPorts,
                               pMessage->result.ports.pPorts + pMessage->result.ports.numPorts);
            }
            break;
        case ChiFeature2MessageTypeAnchorPick:
            r.numFrames = pMessage->anchorPick.numFrames;
            r.anchorFrameIndex = pMessage->anchorPick.anchorFrameIndex;
            break;
        default:
            // Other types are still recorded, with just the type and the request.
            break;
    }
    {
        // The inner scope releases the mutex before the callback runs. The callback may then call
        // GetRecordedMessages or send another message; with the lock held, either would block on
        // this non-recursive mutex.
        std::lock_guard<std::mutex> lock(m_messageMutex);
        m_messages.push_back(std::move(r));
    }
    // Runs on the calling thread, and the record is already stored by then. The callback is
    // optional and its outcome does not affect the result.
    if (m_pMessageCallback) m_pMessageCallback(pMessage, m_pCallbackData);
    return ChiResultSuccess;
}

void* ChiFeature2Base::GetFeaturePrivContext(ChiFeature2RequestObject* pRequest) const {
    // A null result can mean either no request or no context set, so callers that need to tell
    // them apart must check the request first.
    return pRequest ? pRequest->GetFeaturePrivContext() : nullptr;
}

CDKResult ChiFeature2Base::SetFeaturePrivContext(ChiFeature2RequestObject* pRequest, void* pContext) {
    if (!pRequest) return ChiResultInvalidArg;
    // Only the pointer is handed to the request; nothing here frees a context that was set before.
    pRequest->SetFeaturePrivContext(pContext);
    return ChiResultSuccess;
}
