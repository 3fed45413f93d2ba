/*
 * Collects the frames of a burst request by request and, once the last one has arrived, sends them
 * on in the picked order. OnPrepareRequest attaches one record per physical camera to the request;
 * stage 0 of ExecuteProcessRequest fills these records, and BuildOrder and
 * BuildAndSubmitOutputInfo read them. DoCleanupRequest gives the inputs back and frees the
 * records, so it has to come last. Setting dependencies, collecting and releasing all go over the
 * input ports with the same tests for camera and FD use, which must stay in step. Input ports are
 * numbered three to a camera and output ports two to a camera, with output ports 6 and 7 set aside
 * for the master.
 */
#include "anchorpick/chifeature2anchorsync.h"

#include <new>

namespace {

constexpr uint32_t kRaw12Socs[] = {417, 420, 441, 444, 445, 469, 470, 471, 473, 474, 518, 561, 562};

// Set on a request when its collection has ended, even if it ended with an error or the port array
// could not be allocated. A request turned away earlier, for lack of private data or an index out
// of range, does not get it.
constexpr uint32_t kRequestStateInputCollected = 7;

bool is_metadata(const ChiFeature2Identifier& id) { return id.portType == ChiFeature2PortTypeMetaData; }

// Must be called from inside a catch handler: the bare throw raises the current exception again to
// sort it by type, and without one it would terminate the process.
CDKResult status_of_exception() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        CHI_LOG_ERROR("Out of memory");
        return ChiResultNoMemory;
    } catch (...) {
        CHI_LOG_ERROR("Unexpected failure");
        return ChiResultFailed;
    }
}

// The private context of a request is an array of record pointers, indexed by physical camera.
ChiFeature2AnchorPickInputInfo** input_infos(void* context) {
    return static_cast<ChiFeature2AnchorPickInputInfo**>(context);
}

}  // namespace

bool AnchorSyncUsesRaw12(uint32_t socId) {
    for (uint32_t s : kRaw12Socs) {
        if (s == socId) return true;
    }
    return false;
}

uint32_t AnchorSyncMultiFrameCount(ChiFeature2RequestObject* pRequest, uint32_t cameraIndex) {
    if (!pRequest) return 0;
    // The second type is asked just when the first has no data at all; a count of 0 found under
    // the first type is final.
    void* data = pRequest->GetInterFeatureRequestPrivateData(ChiFeature2TypeMultiFrame, cameraIndex);
    if (!data) data = pRequest->GetInterFeatureRequestPrivateData(ChiFeature2TypeMultiFrameAlt, cameraIndex);
    return data ? *static_cast<const uint32_t*>(data) : 0;
}

void* ChiFeature2AnchorSync::operator new(size_t size) {
    void* p = ChxUtils::Calloc(size);
    // An operator new that may throw must not return null, as the constructor would then run on a
    // null address.
    if (!p) throw std::bad_alloc();
    return p;
}

void ChiFeature2AnchorSync::operator delete(void* p) { ChxUtils::Free(p); }

ChiFeature2AnchorSync::~ChiFeature2AnchorSync() = default;

CDKResult ChiFeature2AnchorSync::Destroy() {
    // The virtual destructor leads to the class's own operator delete, which matches the
    // allocation in operator new. The object must not be touched after this call.
    delete this;
    return ChiResultSuccess;
}

CDKResult ChiFeature2AnchorSync::DoFlush() { return ChiResultSuccess; }

// Without instance properties the FD stream counts as present.
bool ChiFeature2AnchorSync::NoFdStream() const {
    const ChiFeature2InstanceProps* props = GetInstanceProps();
    return props && (props->instanceFlags & ChiFeature2InstanceFlagNoFDStream);
}

// FD frames matter only for a real burst, so one camera with a multi-frame count above 1 is
// enough, while counts of 0 or 1 on all cameras turn the FD ports off. Dependency setup,
// collection and cleanup each ask this again, so the answer must not change during a request or
// the sets of ports would differ.
bool ChiFeature2AnchorSync::UseFdPort(ChiFeature2RequestObject* pRequest) const {
    if (NoFdStream()) return false;
    for (uint32_t c = 0; c < GetNumPhysicalCameras(); ++c) {
        if (AnchorSyncMultiFrameCount(pRequest, c) > 1) return true;
    }
    return false;
}

// Returns null when any link from the request to the controller result is missing. IsPortActive
// then reports every camera as inactive.
const Feature2ControllerResult* ChiFeature2AnchorSync::ControllerResult(ChiFeature2RequestObject* pRequest) const {
    ChiFeature2UsecaseRequestObject* usecase = pRequest ? pRequest->GetUsecaseRequestObject() : nullptr;
    return usecase ? usecase->GetControllerResult() : nullptr;
}

// Searches all sessions and pipelines of the descriptor for the port. The result goes straight
// into %s log arguments, so an unknown port gives an empty string instead of null; the returned
// text belongs to the descriptor.
const char* ChiFeature2AnchorSync::PortName(const ChiFeature2Identifier& id) const {
    const ChiFeature2Descriptor* desc = GetFeatureDescriptor();
    if (!desc) return "";
    for (const auto& session : desc->sessions) {
        for (const auto& pipeline : session.pipelines) {
            for (const auto* ports : {&pipeline.inputPorts, &pipeline.outputPorts}) {
                for (const auto& p : *ports) {
                    if (p.globalId == id && p.pPortName) return p.pPortName;
                }
            }
        }
    }
    return "";
}

// In multi-camera mode 1 the mask decides: a mask of binary 101 makes cameras 0 and 2 active. In
// any other mode the master is the one active camera, found by comparing camera ids, since the
// index is a position in the logical camera and not an id.
bool ChiFeature2AnchorSync::IsPortActive(const Feature2ControllerResult* pResult, uint32_t cameraIndex) const {
    const uint32_t numCameras = GetNumPhysicalCameras();
    if (!pResult || cameraIndex >= numCameras) {
        CHI_LOG_ERROR("Invalid Arg! pMCCResult = %p, cameraIndex = %d, numPhysicalCameras=%d",
                      static_cast<const void*>(pResult), static_cast<int>(cameraIndex), static_cast<int>(numCameras));
        return false;
    }
    // The bound is tested before the shift because shifting a 32-bit value by 32 or more is
    // undefined.
    if (pResult->multiCameraMode == 1) return cameraIndex < 32 && ((pResult->activeCameraMask >> cameraIndex) & 1u);
    return pResult->masterCameraId == GetLogicalCameraInfo()->pPhysicalCameras[cameraIndex].cameraId;
}

// Ties the ports of every pipeline to their streams and metadata clients. Most failures are noted
// in result while the loops go on, so a failed return can leave part of the ports set up.
CDKResult ChiFeature2AnchorSync::OnInitialize(ChiFeature2CreateInputInfo* pInfo) {
    const ChiFeature2Descriptor* desc = pInfo ? pInfo->pFeatureDescriptor : nullptr;
    if (!desc) {
        CHI_LOG_ERROR("pFeature2Desc is NULL pointer");
        return ChiResultInvalidArg;
    }
    const uint32_t numCameras = GetNumPhysicalCameras();
    ChiMetadataManager* manager = pInfo->pMetadataManager;
    const std::vector<ChiStream*>* streams = pInfo->pStreams;
    // Gives null for a missing stream list and for an index past its end, so both cases land in
    // the wrong-mapping branches below.
    auto stream_at = [&](uint32_t index) -> ChiStream* {
        return streams && index < streams->size() ? (*streams)[index] : nullptr;
    };
    CDKResult result = ChiResultSuccess;
    for (const auto& session : desc->sessions) {
        for (const auto& pipeline : session.pipelines) {
            ChiFeature2PipelineData* pipelineData = GetPipelineData(session.sessionId, pipeline.pipelineId);
            if (!manager || !pipelineData) {
                CHI_LOG_ERROR("RegisterMetadataClient failed! pPipelineData=%p, pMetadataManager=%p",
                              static_cast<void*>(pipelineData), static_cast<void*>(manager));
                result = ChiResultInvalidArg;
                // This leaves the pipelines of the current session only; the next session is still
                // visited, and the error stays in result.
                break;
            }
            pipelineData->metadataClientId = manager->RegisterSharedClient(nullptr, 0, 0, 1, 3);
            CHI_LOG_INFO("numOfinputPorts:%d, numOfOutputPorts:%d", static_cast<int>(pipeline.inputPorts.size()),
                         static_cast<int>(pipeline.outputPorts.size()));

            for (const auto& port : pipeline.inputPorts) {
                const ChiFeature2Identifier& id = port.globalId;
                // Three input ports belong to a camera, so with two cameras port 6 ends the loop.
                // Stopping here relies on the ports being listed camera by camera.
                if (id.port / 3 >= numCameras) break;
                if (is_metadata(id)) continue;
                // An image input port uses its own number as stream index: ports 0 and 1 for the
                // first camera, 3 and 4 for the second. Metadata ports have no stream and were
                // skipped above.
                ChiStream* stream = stream_at(id.port);
                if (!stream || stream->streamType != ChiStreamTypeInput) {
                    CHI_LOG_ERROR("Wrong stream mapping! portIdx=%d", static_cast<int>(id.port));
                    result = ChiResultFailed;
                    continue;
                }
                ChiFeature2PortData* portData = GetPortData(&id);
                if (!portData) {
                    CHI_LOG_ERROR("GetPortData failed! portKey[%d,%d,%d,%d,%d]", id.session, id.pipeline, id.port,
                                  id.portDirectionType, id.portType);
                    continue;
                }
                portData->pTarget = stream;
            }

            for (const auto& port : pipeline.outputPorts) {
                const ChiFeature2Identifier& id = port.globalId;
                if (id.port / 2 >= numCameras) break;
                ChiFeature2PortData* portData = GetPortData(&id);
                if (!portData) {
                    CHI_LOG_ERROR("GetPortData failed! portKey[%d,%d,%d,%d,%d]", id.session, id.pipeline, id.port,
                                  id.portDirectionType, id.portType);
                    result = ChiResultFailed;
                    break;
                }
                if (is_metadata(id)) {
                    // This client id later serves as the import key when BuildAndSubmitOutputInfo
                    // sends metadata through the port.
                    portData->metadataClientId = manager->RegisterSharedClient(nullptr, 0, 0, 1, 3);
                    continue;
                }
                // The stream list has three places per camera, and the image output follows the
                // two image inputs. Output port 0 therefore takes index 2, port 2 takes index 5
                // and port 4 takes index 8.
                ChiStream* stream = stream_at(id.port % 2 + id.port / 2 * 3 + 2);
                if (!stream || stream->streamType != ChiStreamTypeOutput) {
                    CHI_LOG_ERROR("Wrong stream mapping! portIdx=%d", static_cast<int>(id.port));
                    result = ChiResultFailed;
                    continue;
                }
                // The stream pointer is more than a reference: its address becomes the import key
                // of the image buffers sent through this port.
                portData->pTarget = stream;
            }
        }
    }
    return result;
}

CDKResult ChiFeature2AnchorSync::OnPipelineCreate(const ChiFeature2Identifier* pKey) {
    if (!pKey) {
        CHI_LOG_ERROR("Invalid key");
        return ChiResultSuccess;
    }
    if (ChiFeature2PipelineData* data = GetPipelineData(pKey->session, pKey->pipeline)) data->isCreated = 1;
    return ChiResultSuccess;
}

CDKResult ChiFeature2AnchorSync::OnPortCreate(const ChiFeature2Identifier* pKey) {
    // The base class runs first and its result is what a valid key returns; the metadata flag is
    // added afterwards and cannot change that result.
    CDKResult result = ChiFeature2Base::OnPortCreate(pKey);
    if (!pKey) {
        CHI_LOG_ERROR("Invalid Key");
        return ChiResultFailed;
    }
    if (is_metadata(*pKey)) {
        if (ChiFeature2PortData* data = GetPortData(pKey)) data->metadataFlag = 1;
    }
    return result;
}

// Builds the per-camera records once per request. A request that already has a context is left
// alone, so a repeated call does not drop collected frames. Whatever fails, by null or by
// exception, the partly built context is freed before the error is returned.
CDKResult ChiFeature2AnchorSync::OnPrepareRequest(ChiFeature2RequestObject* pRequest) try {
    if (!pRequest || GetFeaturePrivContext(pRequest) || !GetLogicalCameraInfo()) return ChiResultSuccess;
    const uint32_t numCameras = GetNumPhysicalCameras();
    auto** infos = static_cast<ChiFeature2AnchorPickInputInfo**>(
        ChxUtils::Calloc(sizeof(ChiFeature2AnchorPickInputInfo*) * (numCameras ? numCameras : 1)));
    if (!infos) {
        CHI_LOG_ERROR("NO memory to allocate for ppAnchorPickInputInfo");
        return ChiResultNoMemory;
    }
    // The array is attached before the records are built because FreePrivContext finds it through
    // the request. Attached later, it would leak if a record could not be allocated or a reserve
    // threw.
    SetFeaturePrivContext(pRequest, infos);
    const int32_t defaultMode = ExtensionModule::GetInstance()->GetAnchorSelectionMode();
    for (uint32_t c = 0; c < numCameras; ++c) {
        infos[c] = ChxUtils::New<ChiFeature2AnchorPickInputInfo>();
        if (!infos[c]) {
            CHI_LOG_ERROR("NO memory to allocate for ppAnchorPickInputInfo");
            FreePrivContext(pRequest);
            return ChiResultNoMemory;
        }
        // This default comes from the extension module; DoAnchorPick may replace it with the
        // choice of the app.
        infos[c]->anchorSelectionMode = defaultMode;
        // Each request of the burst normally adds one frame to a list, so reserving the burst
        // length avoids growing the lists while frames arrive.
        for (auto& list : infos[c]->inputBufferList) list.reserve(pRequest->GetNumRequests());
    }
    return ChiResultSuccess;
} catch (...) {
    FreePrivContext(pRequest);
    return status_of_exception();
}

// Frees the records before the array that points to them, then clears the context. The cleared
// pointer makes a second call return at the null test, which matters because both an error path
// and the later cleanup may come here. The camera count must still be the one used in
// OnPrepareRequest.
void ChiFeature2AnchorSync::FreePrivContext(ChiFeature2RequestObject* pRequest) {
    ChiFeature2AnchorPickInputInfo** infos = input_infos(GetFeaturePrivContext(pRequest));
    if (!infos) return;
    for (uint32_t c = 0; c < GetNumPhysicalCameras(); ++c) ChxUtils::Delete(infos[c]);
    ChxUtils::Free(infos);
    SetFeaturePrivContext(pRequest, nullptr);
}

// Exceptions are turned into a result code here and do not leave the override; the work itself is
// in PopulateRequestDependency.
CDKResult ChiFeature2AnchorSync::OnPopulateDependency(ChiFeature2RequestObject* pRequest) try {
    return PopulateRequestDependency(pRequest);
} catch (...) {
    return status_of_exception();
}

// Registers the inputs the next stage waits for, for the current request of the burst. Having no
// next stage, or no descriptor for it, is a normal end and returns success. Ports of inactive
// cameras, and FD ports when UseFdPort says no, are passed over just as HandleCollectInputInfo
// does when it reads them.
CDKResult ChiFeature2AnchorSync::PopulateRequestDependency(ChiFeature2RequestObject* pRequest) {
    if (!pRequest) return ChiResultInvalidArg;
    const uint8_t r = pRequest->GetCurRequestId();
    ChiFeature2StageInfo next{};
    if (pRequest->GetNextStageInfo(&next) != ChiResultSuccess || next.stageId == ChiFeature2InvalidStage) {
        return ChiResultSuccess;
    }
    const ChiFeature2StageDescriptor* stage = GetStageDescriptor(next.stageId);
    if (!stage) return ChiResultSuccess;
    const uint32_t numCameras = GetNumPhysicalCameras();
    const Feature2ControllerResult* controller = ControllerResult(pRequest);
    const bool useFd = UseFdPort(pRequest);
    // The position k of a list within its configuration doubles as the dependency index, both for
    // the port and for its settings.
    for (uint8_t config = 0; config < stage->dependencyConfigs.size(); ++config) {
        const uint8_t numLists = GetNumDependencyListsFromStageDescriptor(stage, config);
        for (uint8_t k = 0; k < numLists; ++k) {
            const ChiFeature2DependencyList* list = GetDependencyListFromStageDescriptor(stage, config, k);
            if (!list) continue;
            for (const ChiFeature2Identifier& port : *list) {
                const uint32_t cam = port.port / 3;
                if (cam >= numCameras) break;
                const bool active = IsPortActive(controller, cam);
                CHI_LOG_INFO("portIndex:%d, camIdx:%d,isActive:%d", static_cast<int>(port.port),
                             static_cast<int>(cam), active ? 1 : 0);
                // Remainder 1 marks the FD port of a camera, so ports 1, 4 and 7 are the ones
                // skipped for the first three cameras.
                if (port.port % 3 == 1 && !useFd) {
                    CHI_LOG_ERROR("FD buffer is not available, skip input dependency on FD port");
                    continue;
                }
                if (!active) continue;
                CDKResult set = pRequest->SetPortDescriptor(ChiFeature2SequenceCurrent, ChiFeature2OpsInputDependency,
                                                            &port, r, k);
                if (set == ChiResultSuccess) {
                    CHI_LOG_INFO("%s: Set dependency on port %s, requestId %d, dependencyIndex %d", GetFeatureName(),
                                 PortName(port), static_cast<int>(r), static_cast<int>(k));
                }
                // Only metadata ports carry settings, so image ports are finished at this point.
                if (!is_metadata(port)) continue;
                ChiMetadata* settings = ChiMetadata::Create();
                if (!settings) {
                    CHI_LOG_ERROR("Alloc memory failed");
                    continue;
                }
                // The new settings object is handed on when the dependency was set. Otherwise
                // nothing else refers to it, and it has to be destroyed here.
                if (set == ChiResultSuccess) {
                    PopulateDependencySettings(pRequest, k, &port, settings);
                } else {
                    settings->Destroy();
                }
            }
        }
    }
    return ChiResultSuccess;
}

CDKResult ChiFeature2AnchorSync::OnExecuteProcessRequest(ChiFeature2RequestObject* pRequest) try {
    return ExecuteProcessRequest(pRequest);
} catch (...) {
    return status_of_exception();
}

// Runs once per request of the burst. Stage 0 collects the inputs, and all requests but the last
// return right after that; the last one picks the order, announces it and sends the outputs. What
// remains is to move on to a following stage, if there is one.
CDKResult ChiFeature2AnchorSync::ExecuteProcessRequest(ChiFeature2RequestObject* pRequest) {
    ChiFeature2StageInfo stageInfo{};
    CDKResult status = GetCurrentStageInfo(pRequest, &stageInfo);
    if (status != ChiResultSuccess) return status;
    const uint8_t stage = stageInfo.stageId;
    if (stage == ChiFeature2InvalidStage) {
        SetConfigInfo(pRequest, 2);
    } else if (stage != 0) {
        CHI_LOG_ERROR("Invalid stage ID!");
    } else {
        status = HandleCollectInputInfo(pRequest);
        if (status == ChiResultSuccess) {
            const uint8_t r = pRequest->GetCurRequestId();
            const uint8_t n = pRequest->GetNumRequests();
            // With five requests, numbers 0 to 3 leave here and number 4 goes on, when the lists
            // hold the whole burst. The sum is computed as int, so it cannot wrap at 255.
            if (r + 1 < n) return ChiResultSuccess;
            auto** infos = input_infos(GetFeaturePrivContext(pRequest));
            std::vector<uint8_t> order;
            BuildOrder(pRequest, infos, &order);
            ChiFeature2Messages msg{};
            msg.messageType = ChiFeature2MessageTypeAnchorPick;
            msg.anchorPick.numFrames = static_cast<uint8_t>(order.size());
            // The anchor is by definition the first entry of the order. It is announced before any
            // output is sent, so a receiver knows the anchor before the frames arrive.
            msg.anchorPick.anchorFrameIndex = order.empty() ? 0 : order[0];
            msg.pRequestObject = pRequest;
            ProcessFeatureMessage(&msg);
            BuildAndSubmitOutputInfo(pRequest, infos, order);
        }
    }
    // An invalid stage id also reaches this step. The sum is cut to 8 bits before the comparison,
    // so an id of 255 would wrap to 0 and lead into stage 0.
    const auto nextStage = static_cast<uint8_t>(stage + 1);
    if (nextStage < GetNumStages()) {
        const ChiFeature2StageDescriptor* next = GetStageDescriptor(nextStage);
        if (next) {
            SetNextStageInfoFromStageDescriptor(pRequest, next, GetNumDependencyListsFromStageDescriptor(next, 0));
            return PopulateDependency(pRequest);
        }
    }
    return status;
}

// Appends the buffers of the current request to the lists of their cameras. Port i belongs to
// camera i / 3 and list i % 3, so port 5 is the metadata of camera 1. The position in a list thus
// reflects the order of arrival, and the picked order later uses it as frame index. Ports of
// inactive cameras add nothing, so their lists stay empty.
CDKResult ChiFeature2AnchorSync::HandleCollectInputInfo(ChiFeature2RequestObject* pRequest) {
    auto** infos = input_infos(GetFeaturePrivContext(pRequest));
    if (!infos) {
        CHI_LOG_ERROR("pAnchorPickInputInfo == NULL! no private data populated!");
        return ChiResultInvalidArg;
    }
    const uint8_t r = pRequest->GetCurRequestId();
    const uint8_t n = pRequest->GetNumRequests();
    CHI_LOG_INFO("CurRequestId:%d, numOfRequests:%d", r, n);
    if (r >= n) {
        CHI_LOG_ERROR("curRequestId=%d,NumOfRequest=%d", r, n);
        return ChiResultInvalidArg;
    }
    ChiFeature2PortIdList ports{};
    GetInputPortsForStage(0, &ports);
    auto* copy = static_cast<ChiFeature2Identifier*>(
        ChxUtils::Calloc(sizeof(ChiFeature2Identifier) * (ports.numPorts ? ports.numPorts : 1)));
    if (!copy) {
        CHI_LOG_ERROR("No memory! Calloc failed!");
        pRequest->SetCurRequestState(kRequestStateInputCollected, r);
        return ChiResultNoMemory;
    }
    for (uint8_t i = 0; i < ports.numPorts; ++i) copy[i] = ports.pPorts[i];

    const uint32_t numCameras = GetNumPhysicalCameras();
    const Feature2ControllerResult* controller = ControllerResult(pRequest);
    const bool useFd = UseFdPort(pRequest);
    CDKResult status = ChiResultSuccess;
    for (uint8_t p = 0; p < ports.numPorts; ++p) {
        const ChiFeature2Identifier& id = copy[p];
        const uint32_t i = id.port;
        const uint32_t cam = i / 3;
        if (cam >= numCameras) break;
        ChiFeature2AnchorPickInputInfo* info = infos[cam];
        if (!info) {
            CHI_LOG_ERROR("inputIdx=%d camIdx=%d pAnchorPickInputInfo is NULL!", static_cast<int>(i),
                          static_cast<int>(cam));
            status = ChiResultFailed;
            // Errors in this loop leave it by break or continue instead of return, so the port
            // copy is still freed and the request state still set below.
            break;
        }
        if (!IsPortActive(controller, cam)) continue;
        if (i % 3 == 1 && !useFd) {
            CHI_LOG_INFO("FD buffer is not available, skip FD port");
            continue;
        }
        if (!GetPortData(&id)) {
            CHI_LOG_ERROR("GetPortData failed! portKey[%d,%d,%d,%d,%d]", id.session, id.pipeline, id.port,
                          id.portDirectionType, id.portType);
            status = ChiResultFailed;
            // The failure is kept in status while the remaining ports are still collected; a later
            // failure replaces it.
            continue;
        }
        ChiFeature2BufferMetadataInfo bufferInfo{};
        pRequest->GetBufferInfo(ChiFeature2OpsInputDependency, &id, &bufferInfo, r);
        // The handle is checked before either getter uses it, for metadata and image ports alike.
        if (!CHITargetBufferManager::GetTargetBufferManager(bufferInfo.hBuffer)) {
            CHI_LOG_ERROR("InputIdx=%d, Invalid target handle! inputBufferMetaInfo.hBuffer:%p", static_cast<int>(i),
                          bufferInfo.hBuffer);
            status = ChiResultInvalidArg;
            break;
        }
        auto& list = info->inputBufferList[i % 3];
        if (is_metadata(id)) {
            ChiMetadata* metadata = nullptr;
            if (GetMetadataBuffer(bufferInfo.hBuffer, bufferInfo.key, &metadata) != ChiResultSuccess) {
                CHI_LOG_ERROR("InputIdx:%d GetMetadataBuffer failed! hBuffer=%p", static_cast<int>(i),
                              bufferInfo.hBuffer);
                status = ChiResultInvalidPointer;
                continue;
            }
            // The list stores the metadata pointer alone, not a copy of its contents. It must not
            // be read once the input has been released in CleanupRequest.
            list.push_back({metadata, {}});
            CHI_LOG_INFO("InputIdx:%d GetMetadataBuffer:%s, targetHandle:%p, metaHandle:%p", static_cast<int>(i),
                         PortName(id), bufferInfo.hBuffer, metadata->GetHandle());
        } else {
            ChiStreamBuffer buffer{};
            CDKResult got = GetStreamBuffer(bufferInfo.hBuffer, bufferInfo.key, &buffer);
            if (got != ChiResultSuccess) {
                CHI_LOG_INFO("InputIdx:%d GetStreamBuffer failed! hBuffer=%p", static_cast<int>(i), bufferInfo.hBuffer);
                status = got;
                break;
            }
            // Likewise this stores the buffer description and not the pixels, which are mapped
            // much later and just for FD frames that get rated.
            list.push_back({nullptr, buffer});
            CHI_LOG_INFO("InputIdx:%d GetStreamBuffer:%s, targetHandle:%p, bufferHandle:%p", static_cast<int>(i),
                         PortName(id), bufferInfo.hBuffer, buffer.bufferInfo.phBuffer);
        }
    }
    ChxUtils::Free(copy);
    pRequest->SetCurRequestState(kRequestStateInputCollected, r);
    return status;
}

// Computes one order for the whole burst from the frames of the master camera; all cameras follow
// it, which keeps their frames paired. Without a multi-frame count above 1, a controller result or
// a matching master, the order is simply 0 .. n-1.
void ChiFeature2AnchorSync::BuildOrder(ChiFeature2RequestObject* pRequest, ChiFeature2AnchorPickInputInfo** ppInfo,
                                       std::vector<uint8_t>* pOrder) {
    const uint32_t numCameras = GetNumPhysicalCameras();
    const uint8_t n = pRequest->GetNumRequests();
    bool multiFrame = false;
    for (uint32_t c = 0; c < numCameras && !multiFrame; ++c) multiFrame = AnchorSyncMultiFrameCount(pRequest, c) > 1;
    pOrder->clear();
    if (multiFrame) {
        const Feature2ControllerResult* controller = ControllerResult(pRequest);
        for (uint32_t c = 0; c < numCameras && controller; ++c) {
            if (GetLogicalCameraInfo()->pPhysicalCameras[c].cameraId != controller->masterCameraId) continue;
            ChiFeature2AnchorPickOutputInfo out;
            // The result code is not needed: on failure the order in out is still empty, and the
            // fill below replaces it with arrival order.
            DoAnchorPick(pRequest, ppInfo[c], &out);
            *pOrder = std::move(out.anchorOrder);
        }
    }
    // Adds the indices the pick did not cover. If the master delivered three frames of a burst of
    // five and the pick gave 2 0 1, then 3 and 4 follow; since the pick is a permutation of 0 ..
    // size-1, no index appears twice.
    for (size_t i = pOrder->size(); i < n; ++i) pOrder->push_back(static_cast<uint8_t>(i));
}

// Sends one result per output slot, where slot g carries frame order[g] of every active camera:
// with order 2 0 1, slot 0 gets the third frame that arrived. The ports of a slot are imported
// first and announced together in one message. If one of them fails, the whole slot goes
// unannounced and the next slot is tried.
void ChiFeature2AnchorSync::BuildAndSubmitOutputInfo(ChiFeature2RequestObject* pRequest,
                                                     ChiFeature2AnchorPickInputInfo** ppInfo,
                                                     const std::vector<uint8_t>& order) {
    ChiFeature2PortIdList outputs{};
    if (GetOutputPortsForStage(0, &outputs) != ChiResultSuccess || outputs.numPorts == 0) {
        CHI_LOG_ERROR("Invalid stageId %d numStages %d", 0, static_cast<int>(GetNumStages()));
        return;
    }
    const uint32_t numCameras = GetNumPhysicalCameras();
    const Feature2ControllerResult* controller = ControllerResult(pRequest);
    // Stays -1 without a controller result or a matching camera. The value is cast to unsigned
    // further down, so the test for a negative master has to come first.
    int32_t master = -1;
    for (uint32_t c = 0; c < numCameras && controller; ++c) {
        if (GetLogicalCameraInfo()->pPhysicalCameras[c].cameraId == controller->masterCameraId) {
            master = static_cast<int32_t>(c);
            break;
        }
    }
    const uint8_t n = pRequest->GetNumRequests();
    for (uint8_t g = 0; g < n && g < order.size(); ++g) {
        const uint8_t f = order[g];
        std::vector<ChiFeature2Identifier> slotPorts;
        bool ok = true;
        for (uint8_t p = 0; p < outputs.numPorts && ok; ++p) {
            const ChiFeature2Identifier& q = outputs.pPorts[p];
            const bool masterPort = q.port == 6 || q.port == 7;
            // Ends the port loop without marking the slot as bad, so the ports already imported
            // for it are still announced.
            if (masterPort && master < 0) break;
            // Other ports come two to a camera, so ports 2 and 3 both belong to camera 1.
            const uint32_t cam = masterPort ? static_cast<uint32_t>(master) : q.port / 2;
            if (cam >= numCameras) break;
            ChiFeature2PortData* portData = GetPortData(&q);
            ChiFeature2AnchorPickInputInfo* info = ppInfo ? ppInfo[cam] : nullptr;
            // Even ports send the RDI image from list 0 and odd ports the metadata from list 2; FD
            // frames serve the pick alone and are not passed on.
            const int list = q.port % 2 == 0 ? 0 : 2;
            const size_t element = masterPort ? 0 : f;
            // A frame this camera did not deliver is as bad as a missing record.
            if (!portData || !info || element >= info->inputBufferList[list].size()) {
                // An inactive camera has empty lists because nothing was collected for it. This
                // has to be sorted out before the error below, or one inactive camera would spoil
                // every slot.
                if (portData && info && !IsPortActive(controller, cam)) continue;
                CHI_LOG_ERROR("Invalid Arg! outputIdx=%d, requestid=%d pAnchorPickInputInfo=%p,inputIdMap=%d, "
                              "pOutPortData=%p",
                              static_cast<int>(q.port), static_cast<int>(g), static_cast<void*>(info), list,
                              static_cast<void*>(portData));
                ok = false;
                break;
            }
            if (!IsPortActive(controller, cam)) continue;
            ChiFeature2BufferMetadataInfo* final = nullptr;
            if (q.portDirectionType == ChiFeature2PortDirectionExternalOutput) {
                // For an external output the record of this slot receives the handle later; a port
                // without such a record is left out, and the slot stays valid.
                pRequest->GetFinalBufferMetadataInfo(q, &final, g);
                if (!final) continue;
            }
            const ChiFeature2AnchorPickFrame& frame = info->inputBufferList[list][element];
            CHI_LOG_INFO("camIdx:%d Input[%d,%d]->Output[%d,%d]", static_cast<int>(cam),
                         static_cast<int>(3 * cam + list), f, static_cast<int>(q.port), g);
            void* target = nullptr;
            uint64_t key = 0;
            // The key must be the one prepared in OnInitialize for the kind of port: the metadata
            // client id, or the address of the output stream.
            if (q.portType == ChiFeature2PortTypeMetaData) {
                target = frame.pMetadata ? frame.pMetadata->GetHandle() : nullptr;
                key = portData->metadataClientId;
            } else if (q.portType == ChiFeature2PortTypeImageBuffer) {
                target = frame.streamBuffer.bufferInfo.phBuffer;
                key = reinterpret_cast<uintptr_t>(portData->pTarget);
            } else {
                CHI_LOG_ERROR("Invalid PortType!");
                ok = false;
                break;
            }
            CHITargetBufferManager* tbm = portData->pTargetBufferManager;
            const int64_t sequenceId = pRequest->GetProcessSequenceId(g);
            // A port without a buffer manager is handled like a failed import, so one test of the
            // handle covers both.
            CHITargetBufferHandle handle = tbm ? tbm->ImportExternalTargetBuffer(sequenceId, key, target) : nullptr;
            if (!handle) {
                CHI_LOG_INFO("Failed to get Buffer of Port = %d", static_cast<int>(q.port));
                ok = false;
                break;
            }
            // The import supplies the handle that the setup needs, so it comes first. The update
            // then names the same sequence id, key and target as the import.
            tbm->SetupTargetBuffer(handle);
            tbm->UpdateTarget(sequenceId, key, target, 1);
            // Handle and key are stored together, since the collecting code shows that a buffer is
            // looked up by both.
            if (final) *final = {handle, key};
            slotPorts.push_back(q);
        }
        // Skips the message for this slot only. A slot whose ports were all passed over without an
        // error is still announced, with a port count of 0.
        if (!ok) continue;
        CHI_LOG_INFO("Send buffer and metadata message:requestId:%d,", g);
        ChiFeature2Messages msg{};
        msg.messageType = ChiFeature2MessageTypeResultNotification;
        msg.result.outputSlot = g;
        // The message points into slotPorts instead of copying it, so the vector must stay
        // unchanged until ProcessFeatureMessage has returned.
        msg.result.ports = {static_cast<uint8_t>(slotPorts.size()), slotPorts.data()};
        msg.pRequestObject = pRequest;
        ProcessFeatureMessage(&msg);
    }
}

CDKResult ChiFeature2AnchorSync::DoCleanupRequest(ChiFeature2RequestObject* pRequest) try {
    return CleanupRequest(pRequest);
} catch (...) {
    // The exception may have come before the regular call at the end of CleanupRequest. Freeing
    // here as well is harmless, because a context that is already gone is recognised by its null
    // pointer.
    FreePrivContext(pRequest);
    return status_of_exception();
}

// Releases the inputs of every request in the burst and then frees the private records. It builds
// the list of ports with the same tests as the dependency setup, so that what is released matches
// what was asked for. It does not look at the records, so it also works for a request whose
// collection failed.
CDKResult ChiFeature2AnchorSync::CleanupRequest(ChiFeature2RequestObject* pRequest) {
    if (!pRequest) {
        CHI_LOG_ERROR("Invalid Arg! pRequestObject == NULL!");
        return ChiResultInvalidArg;
    }
    const uint8_t n = pRequest->GetNumRequests();
    const uint32_t numCameras = GetNumPhysicalCameras();
    const Feature2ControllerResult* controller = ControllerResult(pRequest);
    const bool useFd = UseFdPort(pRequest);
    ChiFeature2PortIdList ports{};
    GetInputPortsForStage(0, &ports);
    for (uint8_t r = 0; r < n; ++r) {
        CHI_LOG_INFO("Clean up resource for %s_%d numRequests %d", GetFeatureName(), static_cast<int>(GetInstanceId()),
                     n);
        auto* release = static_cast<ChiFeature2Identifier*>(
            ChxUtils::Calloc(sizeof(ChiFeature2Identifier) * (ports.numPorts ? ports.numPorts : 1)));
        if (!release) {
            CHI_LOG_ERROR("No memory! Calloc failed!");
            continue;
        }
        uint8_t count = 0;
        for (uint8_t p = 0; p < ports.numPorts; ++p) {
            const ChiFeature2Identifier& id = ports.pPorts[p];
            const uint32_t cam = id.port / 3;
            if (cam >= numCameras) break;
            if (!IsPortActive(controller, cam)) continue;
            if (id.port % 3 == 1 && !useFd) {
                CHI_LOG_INFO("FD buffer is not available, skip FD port");
                continue;
            }
            // Accepted ports are packed without gaps, so count is both the next free place and the
            // length sent in the message.
            release[count++] = id;
        }
        CHI_LOG_INFO("Release requestIdx:%d resource!", r);
        // Batch and message refer to the release array by pointer, so it may be freed only after
        // ProcessFeatureMessage has returned.
        ChiFeature2DependencyBatch batch{0, {count, release}};
        ChiFeature2Messages msg{};
        msg.messageType = ChiFeature2MessageTypeReleaseInputDependency;
        msg.releaseInput = {r, 1, &batch};
        msg.pRequestObject = pRequest;
        ProcessFeatureMessage(&msg);
        ChxUtils::Free(release);
    }
    // This frees the lists but not the frames they point to, which were given back through the
    // release messages above.
    FreePrivContext(pRequest);
    return ChiResultSuccess;
}
