/*
 * Defines the contract between the camera framework and a feature plug-in. ChiFeature2OpsEntry
 * fills a table whose pCreate yields a ChiFeature2Base, and Initialize then builds its pipeline
 * and port data before running the creation hooks. Work arrives as a ChiFeature2RequestObject,
 * which keeps stage, buffers and settings per port and request index. Its buffer records hold a
 * handle and a key, which CHITargetBufferManager turns into a stream or a metadata object.
 * ChiFeature2Identifier ties these together: descriptors, port data, buffer lookups and messages
 * name a port by it. Stream negotiation comes before creation, because the create info already
 * carries the negotiated streams.
 */
#pragma once
// Feature-graph kit: the records, request object, target-buffer manager and
// feature base class that feature plug-ins build on.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "chi/chi_common.h"
#include "chi/chi_metadata.h"
#include "chi/chi_stream.h"

// Direction is part of a port's identity, so an input and an output may share the same session,
// pipeline and port numbers and still be different ports.
enum ChiFeature2PortDirectionType : uint32_t {
    ChiFeature2PortDirectionInternalInput = 0,
    ChiFeature2PortDirectionExternalInput = 1,
    ChiFeature2PortDirectionInternalOutput = 2,
    ChiFeature2PortDirectionExternalOutput = 3,
};

enum ChiFeature2PortType : uint32_t {
    ChiFeature2PortTypeImageBuffer = 0,
    ChiFeature2PortTypeMetaData = 1,
};

// A value key made of five fields; it owns nothing and can be copied freely. A metadata port and
// an image port with equal numbers differ by portType alone, so fill in every field before using
// it in a lookup.
struct ChiFeature2Identifier {
    uint32_t session;
    uint32_t pipeline;
    uint32_t port;
    ChiFeature2PortDirectionType portDirectionType;
    ChiFeature2PortType portType;
};

// Internal and external inputs both count. Any other value yields false and is therefore handled
// as an output.
inline bool IsInputDirection(ChiFeature2PortDirectionType d) {
    return d == ChiFeature2PortDirectionInternalInput || d == ChiFeature2PortDirectionExternalInput;
}

inline bool operator==(const ChiFeature2Identifier& a, const ChiFeature2Identifier& b) {
    return a.session == b.session && a.pipeline == b.pipeline && a.port == b.port &&
           a.portDirectionType == b.portDirectionType && a.portType == b.portType;
}
// Gives std::map a strict order for keys that contain an identifier, as in the request object's
// buffer maps. Fields are compared left to right: session 0, pipeline 1, port 5 sorts before
// session 0, pipeline 2, port 0, since the pipeline decides before the port is looked at. It must
// use the same fields as operator==; a field added to one alone would let a map merge ports that
// compare as unequal.
inline bool operator<(const ChiFeature2Identifier& a, const ChiFeature2Identifier& b) {
    return std::make_tuple(a.session, a.pipeline, a.port, static_cast<uint32_t>(a.portDirectionType),
                           static_cast<uint32_t>(a.portType)) <
           std::make_tuple(b.session, b.pipeline, b.port, static_cast<uint32_t>(b.portDirectionType),
                           static_cast<uint32_t>(b.portType));
}

// The name is a bare pointer that is copied along with the descriptor, so the string has to
// outlive every copy.
struct ChiFeature2PortDescriptor {
    ChiFeature2Identifier globalId;
    const char* pPortName;
};

struct ChiFeature2PipelineDescriptor {
    uint32_t pipelineId;
    const char* pPipelineName;
    std::vector<ChiFeature2PortDescriptor> inputPorts;
    std::vector<ChiFeature2PortDescriptor> outputPorts;
};

struct ChiFeature2SessionDescriptor {
    uint32_t sessionId;
    const char* pSessionName;
    std::vector<ChiFeature2PipelineDescriptor> pipelines;
};

// The ports one dependency (index k of its configuration) waits for.
using ChiFeature2DependencyList = std::vector<ChiFeature2Identifier>;

// The position in dependencyLists is the dependency index used by port descriptors and dependency
// settings, so reordering the lists changes what those indices refer to.
struct ChiFeature2DependencyConfig {
    std::vector<ChiFeature2DependencyList> dependencyLists;
};

// A stage can have several alternative configurations, each with its own dependency lists. A list
// is therefore addressed by two indices: dependencyConfigs[1].dependencyLists[0] is the first
// dependency of the second configuration.
struct ChiFeature2StageDescriptor {
    uint8_t stageId;
    const char* pStageName;
    std::vector<ChiFeature2DependencyConfig> dependencyConfigs;
    std::vector<ChiFeature2Identifier> inputPorts;
    std::vector<ChiFeature2Identifier> outputPorts;
};

// Sessions describe the static topology, while stages describe how a request moves through it,
// naming ports by the identifiers used there. The feature base keeps a pointer to this object and
// no copy, so it must outlive the feature.
struct ChiFeature2Descriptor {
    uint32_t featureId;
    const char* pFeatureName;
    std::vector<ChiFeature2SessionDescriptor> sessions;
    std::vector<ChiFeature2StageDescriptor> stages;
};

// Bit 0 of the flag byte: the instance has no FD stream.
constexpr uint8_t ChiFeature2InstanceFlagNoFDStream = 1u << 0;

// Test instanceFlags with a mask and not by comparing the whole byte: a value of 3 still has bit 0
// set, but does not equal ChiFeature2InstanceFlagNoFDStream.
struct ChiFeature2InstanceProps {
    uint32_t instanceId;
    uint32_t cameraId;
    uint8_t instanceFlags;
};

struct ChiPhysicalCameraInfo {
    uint32_t cameraId;
};

// pPhysicalCameras refers to numPhysicalCameras entries that live elsewhere. Copying this struct
// copies the pointer alone, which is why the feature base has a separate vector for the entries.
struct ChiLogicalCameraInfo {
    uint32_t cameraId;
    uint32_t numPhysicalCameras;
    const ChiPhysicalCameraInfo* pPhysicalCameras;
};

struct ChiDimension {
    uint32_t width;
    uint32_t height;
};

// What the multi-camera controller decided for a request.
struct Feature2ControllerResult {
    uint32_t masterCameraId;
    uint32_t activeCameraMask;
    // 1: several cameras are active, as told by activeCameraMask.
    uint32_t multiCameraMode;
};

struct ChiFeature2PortCameraMap {
    uint8_t portIndex;
    uint8_t cameraIndex;
};

// The first three pointers are read-only input; the vectors behind the others receive the answer.
// The vectors belong to the caller, so a feature appends to them and does not replace the
// pointers.
struct ChiFeature2StreamNegotiationInfo {
    const ChiFeature2InstanceProps* pInstanceProps;
    const ChiStreamConfigInfo* pFwkStreamConfig;
    const ChiLogicalCameraInfo* pLogicalCameraInfo;
    // Filled by the feature. Streams in pStreamsToRelease are the feature's
    // allocations (ChxUtils::Calloc); the framework frees them.
    std::vector<ChiStream*>* pDesiredStreams;
    // Lists the streams to be freed later, apart from pDesiredStreams, because a desired stream
    // may also be one the feature did not allocate. Such a stream must not be entered here, or
    // memory with another owner would be freed.
    std::vector<ChiStream*>* pStreamsToRelease;
    std::vector<ChiFeature2PortCameraMap>* pInputPortMap;
    std::vector<ChiFeature2PortCameraMap>* pOutputPortMap;
};

// ppCapabilities is an array of numCaps C strings. Array and strings are const to the reader, so a
// plug-in can point it at static tables.
struct ChiFeature2QueryInfo {
    uint32_t numCaps;
    const char* const* ppCapabilities;
};

struct ChiFeature2VendorTags {
    uint32_t numTags;
    const uint32_t* pTagIds;
};

// Sharing state of a feature's inter-feature private data.
enum : uint32_t {
    ChiFeature2TypeMultiFrame = 6,
    ChiFeature2TypeMultiFrameAlt = 9,
};

// Kinds of buffers and descriptors a request object keeps per port.
enum ChiFeature2RequestObjectOpsType : uint32_t {
    ChiFeature2OpsRequestInput = 0,
    ChiFeature2OpsInputDependency = 1,
    ChiFeature2OpsRequestOutput = 2,
};

enum ChiFeature2SequenceOrder : uint32_t {
    ChiFeature2SequenceCurrent = 0,
    ChiFeature2SequenceNext = 1,
};

// The largest uint8_t value marks the absence of a stage, so no extra flag is needed. Real stage
// ids have to stay within 0 to 254.
constexpr uint8_t ChiFeature2InvalidStage = 255;

struct ChiFeature2StageInfo {
    uint8_t stageId;
    uint8_t stageSequenceId;
};

using CHITargetBufferHandle = void*;

// The handle alone does not name a buffer, since one handle can carry several targets; the key
// picks one of them. Both values are what CHITargetBufferManager::GetTarget takes.
struct ChiFeature2BufferMetadataInfo {
    CHITargetBufferHandle hBuffer;
    uint64_t key;
};

// Platform flags a request carries; their meaning is the framework's.
struct ChiFeature2RequestFlags {
    uint32_t word0;
    uint32_t word1;
};

class ChiFeature2Base;

// The use case's request as the framework received it.
class ChiFeature2UsecaseRequestObject {
public:
    // Stores both pointers as given. The class has no destructor of its own and frees neither, so
    // settings and controller result must outlive this object.
    ChiFeature2UsecaseRequestObject(ChiMetadata* pAppSettings,
                                    const Feature2ControllerResult* pControllerResult)
        : m_pAppSettings(pAppSettings), m_pControllerResult(pControllerResult) {}
    ChiMetadata* GetAppSettings() const { return m_pAppSettings; }
    const Feature2ControllerResult* GetControllerResult() const { return m_pControllerResult; }

private:
    ChiMetadata* m_pAppSettings;
    const Feature2ControllerResult* m_pControllerResult;
};

// One feature request: a batch of request indices handled by one feature.
// The framework gives it to one thread at a time.
class ChiFeature2RequestObject {
public:
    // Mirrors the arguments of SetPortDescriptor. The sequence tells whether the port belongs to
    // the stage now running or to the one being prepared, and dependencyIndex sets apart the
    // dependencies of the same request index.
    struct PortDescriptorRecord {
        ChiFeature2SequenceOrder sequence;
        ChiFeature2RequestObjectOpsType kind;
        ChiFeature2Identifier port;
        uint8_t requestIndex;
        uint8_t dependencyIndex;
    };
    struct StateRecord {
        uint32_t state;
        uint8_t requestIndex;
    };
    // pSettings stays the property of the request object; whoever reads the record may use it but
    // must not destroy it.
    struct DependencySettingsRecord {
        uint8_t requestIndex;
        uint8_t dependencyIndex;
        ChiFeature2Identifier port;
        ChiMetadata* pSettings;
    };

    ChiFeature2RequestObject(ChiFeature2UsecaseRequestObject* pUsecaseRequest, uint8_t numRequests);
    ~ChiFeature2RequestObject();
    // Copying is disabled because the settings records hold raw pointers that the request owns,
    // and a second object would claim the same metadata.
    ChiFeature2RequestObject(const ChiFeature2RequestObject&) = delete;
    ChiFeature2RequestObject& operator=(const ChiFeature2RequestObject&) = delete;

    ChiFeature2UsecaseRequestObject* GetUsecaseRequestObject() const { return m_pUsecaseRequest; }
    uint8_t GetNumRequests() const { return m_numRequests; }
    uint8_t GetCurRequestId() const { return m_curRequestId; }
    // Stores the index without a range check, so the caller has to keep it below GetNumRequests().
    void SetCurRequestId(uint8_t requestIndex) { m_curRequestId = requestIndex; }

    // The request's stage (255 before its first stage), shared by its indices.
    CDKResult GetCurrentStageInfo(ChiFeature2StageInfo* pInfo) const;
    CDKResult GetNextStageInfo(ChiFeature2StageInfo* pInfo) const;
    // Prepares the stage without entering it. On a fresh request both stages are 255; after
    // SetNextStageInfo(0) the current stage is still 255, and it becomes 0 with MoveToNextStage.
    // Code that runs in between can thus still ask which stage it is leaving.
    void SetNextStageInfo(uint8_t stageId);
    // Framework side: the next stage becomes the current one.
    void MoveToNextStage();

    // The kind is part of the lookup, so one port can have a request input and an input dependency
    // for the same request index without one hiding the other. The result goes to the caller's
    // pInfo as a copy; changing it does not alter the request.
    CDKResult GetBufferInfo(ChiFeature2RequestObjectOpsType kind, const ChiFeature2Identifier* pPort,
                            ChiFeature2BufferMetadataInfo* pInfo, uint8_t requestIndex) const;
    void SetBufferInfo(ChiFeature2RequestObjectOpsType kind, const ChiFeature2Identifier& port,
                       const ChiFeature2BufferMetadataInfo& info, uint8_t requestIndex);

    CDKResult SetPortDescriptor(ChiFeature2SequenceOrder sequence, ChiFeature2RequestObjectOpsType kind,
                                const ChiFeature2Identifier* pPort, uint8_t requestIndex,
                                uint8_t dependencyIndex);
    const std::vector<PortDescriptorRecord>& GetPortDescriptors() const { return m_portDescriptors; }

    void SetCurRequestState(uint32_t state, uint8_t requestIndex);
    const std::vector<StateRecord>& GetRequestStates() const { return m_states; }

    // Private data another feature of the graph attached for one camera.
    void* GetInterFeatureRequestPrivateData(uint32_t featureType, uint32_t cameraIndex) const;
    // The pointer is untyped, so the reading feature has to know the real type from featureType.
    // Entries are keyed by type and camera together, which lets two cameras carry separate data of
    // one type.
    void SetInterFeatureRequestPrivateData(uint32_t featureType, uint32_t cameraIndex, void* pData);

    // The record an external output port fills for one output slot.
    CDKResult GetFinalBufferMetadataInfo(const ChiFeature2Identifier& port,
                                         ChiFeature2BufferMetadataInfo** ppInfo, uint8_t requestIndex);
    // Makes the slot that GetFinalBufferMetadataInfo later looks up. That method hands out a
    // pointer to the record itself and not a copy, so what an external output port writes there is
    // seen by later readers.
    void AddFinalBufferMetadataInfo(const ChiFeature2Identifier& port, uint8_t requestIndex);

    // The framework's sequence id of a request index, -1 when it has none.
    int64_t GetProcessSequenceId(uint8_t requestIndex) const;
    void SetProcessSequenceId(uint8_t requestIndex, int64_t sequenceId);

    // Null means that no flags were ever set, which differs from flags whose two words are both
    // zero. The pointer leads into this object: a later SetRequestFlags changes what its holder
    // sees, and it dies with the request.
    const ChiFeature2RequestFlags* GetRequestFlags() const { return m_hasFlags ? &m_flags : nullptr; }
    void SetRequestFlags(const ChiFeature2RequestFlags& flags) {
        m_flags = flags;
        m_hasFlags = true;
    }

    uint32_t GetConfigInfo() const { return m_configInfo; }
    void SetConfigInfo(uint32_t value) { m_configInfo = value; }

    void* GetFeaturePrivContext() const { return m_pPrivContext; }
    void SetFeaturePrivContext(void* p) { m_pPrivContext = p; }

    // Takes ownership of pSettings.
    void AddDependencySettings(uint8_t dependencyIndex, const ChiFeature2Identifier& port,
                               ChiMetadata* pSettings);
    // Returns a reference to the live list. Adding settings can reallocate the vector, so do not
    // keep iterators or record addresses across AddDependencySettings.
    const std::vector<DependencySettingsRecord>& GetDependencySettings() const { return m_settings; }

private:
    using BufferKey = std::tuple<uint32_t, ChiFeature2Identifier, uint8_t>;
    using FinalKey = std::pair<ChiFeature2Identifier, uint8_t>;

    ChiFeature2UsecaseRequestObject* m_pUsecaseRequest;
    uint8_t m_numRequests;
    uint8_t m_curRequestId = 0;
    uint8_t m_currentStage = ChiFeature2InvalidStage;
    uint8_t m_nextStage = ChiFeature2InvalidStage;
    std::vector<int64_t> m_sequenceIds;
    std::map<BufferKey, ChiFeature2BufferMetadataInfo> m_buffers;
    // Each record has its own heap allocation, so pointers handed out for one slot stay valid
    // while other slots are added.
    std::map<FinalKey, std::unique_ptr<ChiFeature2BufferMetadataInfo>> m_final;
    std::map<std::pair<uint32_t, uint32_t>, void*> m_interFeature;
    std::vector<PortDescriptorRecord> m_portDescriptors;
    std::vector<StateRecord> m_states;
    std::vector<DependencySettingsRecord> m_settings;
    ChiFeature2RequestFlags m_flags{};
    bool m_hasFlags = false;
    uint32_t m_configInfo = 0;
    void* m_pPrivContext = nullptr;
};

// Buffers of one port, each handle holding targets by key (a stream for an
// image, a metadata client id for metadata).
class CHITargetBufferManager {
public:
    // Follows one import through its life: the sequence id, key and target come in with the
    // import, hTarget is the handle given back, setup notes SetupTargetBuffer, and updateStatus
    // takes the final status. The start value -1 keeps a pending import apart from one that ended
    // with ChiResultSuccess, which is 0.
    struct ImportRecord {
        int64_t sequenceId;
        uint64_t key;
        void* pTarget;
        CHITargetBufferHandle hTarget;
        bool setup;
        int updateStatus;  // -1 until UpdateTarget
    };

    CHITargetBufferManager();
    ~CHITargetBufferManager();
    CHITargetBufferManager(const CHITargetBufferManager&) = delete;
    CHITargetBufferManager& operator=(const CHITargetBufferManager&) = delete;

    // The manager that owns a handle, or null.
    static CHITargetBufferManager* GetTargetBufferManager(CHITargetBufferHandle hBuffer);

    // Framework side: a new handle and the targets it carries.
    CHITargetBufferHandle CreateTargetBuffer();
    // A handle holds one target per key, in a map of raw pointers. The node does not delete its
    // targets, so they must live for as long as the handle is used.
    void AddTarget(CHITargetBufferHandle hBuffer, uint64_t key, void* pTarget);

    // The target of a handle for a key, or null.
    void* GetTarget(CHITargetBufferHandle hBuffer, uint64_t key) const;

    // Takes a buffer that another owner made; returns its handle here (null
    // when imports are refused).
    CHITargetBufferHandle ImportExternalTargetBuffer(int64_t sequenceId, uint64_t key, void* pTarget);
    // Comes after ImportExternalTargetBuffer, whose returned handle it takes. UpdateTarget in turn
    // finds its import by sequence id and key, so the caller must pass the same pair it imported
    // with.
    CDKResult SetupTargetBuffer(CHITargetBufferHandle hBuffer);
    CDKResult UpdateTarget(int64_t sequenceId, uint64_t key, void* pTarget, int status);

    // Returns a copy, so the result can be read without the lock while other threads go on
    // importing.
    std::vector<ImportRecord> GetImports() const;
    // While set, imports give a null handle, so every importer needs a path for that result.
    void SetRefuseImports(bool refuse);

private:
    struct Node {
        std::map<uint64_t, void*> targets;
    };

    mutable std::mutex m_mutex;  // guards every member below
    // Nodes are held through unique_ptr, so their addresses do not move when the vector grows.
    std::vector<std::unique_ptr<Node>> m_nodes;
    std::vector<ImportRecord> m_imports;
    bool m_refuseImports = false;
};

// Holds what is needed to look up a port's buffers. Which field serves as the key depends on
// globalId.portType: the stream in pTarget for an image port, metadataClientId for a metadata
// port.
struct ChiFeature2PortData {
    ChiFeature2Identifier globalId;
    ChiStream* pTarget;
    uint32_t metadataClientId;
    uint8_t metadataFlag;
    // Not owned by this record; a manager the base makes for an output port is kept in its
    // m_outputManagers.
    CHITargetBufferManager* pTargetBufferManager;
};

struct ChiFeature2PipelineData {
    uint32_t sessionId;
    uint32_t pipelineId;
    uint32_t metadataClientId;
    uint8_t isCreated;
};

// The value selects which payload of ChiFeature2Messages is meaningful. The numbers are not
// contiguous, so they cannot serve as indices into a compact table.
enum : uint32_t {
    ChiFeature2MessageTypeReleaseInputDependency = 1,
    ChiFeature2MessageTypeResultNotification = 2,
    ChiFeature2MessageTypeAnchorPick = 6,
};

// Borrows its ports: the array must stay alive while the list is in use. The 8-bit count limits a
// list to 255 ports.
struct ChiFeature2PortIdList {
    uint8_t numPorts;
    const ChiFeature2Identifier* pPorts;
};

struct ChiFeature2DependencyBatch {
    uint8_t batchIndex;
    ChiFeature2PortIdList ports;
};

// The payloads are separate members and not a union, so filling one leaves the others untouched;
// readers must check messageType first. pRequestObject applies to every type. Port and batch
// arrays are borrowed, so a receiver that needs them after the callback has to copy them.
struct ChiFeature2Messages {
    uint32_t messageType;
    // Type 1.
    struct {
        uint8_t requestIndex;
        uint8_t numBatches;
        const ChiFeature2DependencyBatch* pBatches;
    } releaseInput;
    // Type 2.
    struct {
        uint8_t outputSlot;
        ChiFeature2PortIdList ports;
    } result;
    // Type 6.
    struct {
        uint8_t numFrames;
        uint8_t anchorFrameIndex;
    } anchorPick;
    ChiFeature2RequestObject* pRequestObject;
};

// A message as the base recorded it (port lists copied).
struct ChiFeature2MessageRecord {
    // The payloads are flattened here, and fields of other message types carry no information.
    // With a single batchIndex and a single port list, a type 1 record describes one batch out of
    // numBatches.
    uint32_t messageType;
    ChiFeature2RequestObject* pRequestObject;
    uint8_t requestIndex;  // type 1
    uint8_t batchIndex;    // type 1
    uint8_t numBatches;    // type 1
    uint8_t outputSlot;    // type 2
    uint8_t numFrames;     // type 6
    uint8_t anchorFrameIndex;  // type 6
    std::vector<ChiFeature2Identifier> ports;
};

using ChiFeature2MessageCallback = void (*)(const ChiFeature2Messages* pMessage, void* pUserData);

// Passed to Initialize, which copies the plain data. The descriptor and the metadata manager are
// kept as pointers, and pCallbackData goes back to pMessageCallback untouched, so these have to
// outlive the feature.
struct ChiFeature2CreateInputInfo {
    const ChiFeature2Descriptor* pFeatureDescriptor;
    const ChiLogicalCameraInfo* pCameraInfo;
    const ChiFeature2InstanceProps* pInstanceProps;
    ChiMetadataManager* pMetadataManager;
    // The negotiated streams, in negotiation order.
    const std::vector<ChiStream*>* pStreams;
    ChiFeature2MessageCallback pMessageCallback;
    void* pCallbackData;
};

// Base of every feature. The virtual operations are declared in the
// framework's slot order; plug-ins replace what they need.
class ChiFeature2Base {
public:
    // The trailing numbers are virtual table slots. Inserting, removing or moving a virtual
    // function shifts every slot after it and breaks plug-ins built against the old order, so the
    // sequence must stay as it is.
    virtual CDKResult Destroy();                                                        // 0
    virtual CDKResult OnInputResourcePending(ChiFeature2RequestObject* pRequest);        // 1
    virtual CDKResult OnReleaseInputDependency(ChiFeature2RequestObject* pRequest);      // 2
    virtual CDKResult OnInflightBufferCallback(ChiFeature2RequestObject* pRequest);      // 3
    virtual CDKResult OnQueryCaps(ChiFeature2QueryInfo* pQueryInfo);                     // 4
    virtual CDKResult OnPrepareRequest(ChiFeature2RequestObject* pRequest);              // 5
    // Receives the whole batch, whereas OnProcessRequest and the result and error hooks after it
    // get one request index at a time.
    virtual CDKResult OnExecuteProcessRequest(ChiFeature2RequestObject* pRequest);       // 6
    virtual CDKResult OnProcessRequest(ChiFeature2RequestObject* pRequest, uint8_t requestIndex);  // 7
    virtual CDKResult OnBufferResult(ChiFeature2RequestObject* pRequest, uint8_t requestIndex);    // 8
    virtual CDKResult OnBufferError(ChiFeature2RequestObject* pRequest, uint8_t requestIndex);     // 9
    virtual CDKResult OnPartialMetadataResult(ChiFeature2RequestObject* pRequest, uint8_t requestIndex);  // 10
    virtual CDKResult OnMetadataResult(ChiFeature2RequestObject* pRequest, uint8_t requestIndex);  // 11
    virtual CDKResult OnReleaseDependencies(ChiFeature2RequestObject* pRequest, uint8_t requestIndex);  // 12
    virtual CDKResult OnProcessMessage(const ChiFeature2Messages* pMessage);              // 13
    virtual CDKResult DoCleanupRequest(ChiFeature2RequestObject* pRequest);               // 14
    virtual CDKResult DoFlush();                                                          // 15
    virtual CDKResult OnPopulateDependency(ChiFeature2RequestObject* pRequest);           // 16
    virtual CDKResult OnPopulateDependencySettings(ChiFeature2RequestObject* pRequest, uint8_t dependencyIndex,
                                                   const ChiFeature2Identifier* pPort,
                                                   ChiMetadata* pSettings);               // 17
    virtual CDKResult OnProcessingDependenciesComplete(ChiFeature2RequestObject* pRequest,
                                                       uint8_t requestIndex);             // 18
    // Takes two slots because the Itanium C++ ABI emits a complete-object and a deleting
    // destructor. That is why OnInitialize has number 21 and not 20.
    virtual ~ChiFeature2Base();                                                          // 19, 20
    // Runs inside Initialize once pipeline and port data exist but before OnPipelineCreate and
    // OnPortCreate. An override can look up port data here, but must not rely on work done in
    // those two hooks.
    virtual CDKResult OnInitialize(ChiFeature2CreateInputInfo* pCreateInputInfo);        // 21
    virtual CDKResult OnSessionCreate(const ChiFeature2Identifier* pKey);                 // 22
    virtual CDKResult OnPipelineSelect(ChiFeature2RequestObject* pRequest);               // 23
    virtual CDKResult OnPruneUsecaseDescriptor(ChiFeature2CreateInputInfo* pCreateInputInfo);  // 24
    virtual CDKResult OnPreparePipelineCreate(const ChiFeature2Identifier* pKey);         // 25
    virtual CDKResult OnPipelineCreate(const ChiFeature2Identifier* pKey);                // 26
    virtual CDKResult OnPortCreate(const ChiFeature2Identifier* pKey);                    // 27
    virtual CDKResult OnInitializeStream();                                               // 28
    virtual CDKResult OnSubmitRequestToSession(ChiFeature2RequestObject* pRequest);       // 29
    virtual CDKResult OnPopulateConfiguration(ChiFeature2RequestObject* pRequest);        // 30
    virtual CDKResult OnSelectFlowToExecuteRequest(ChiFeature2RequestObject* pRequest);   // 31
    virtual CDKResult OnPopulateConfigurationSettings(ChiFeature2RequestObject* pRequest);  // 32
    // Answers with a status and not a bool. ChiResultSuccess is 0, so using the result directly as
    // a condition would invert its meaning; compare it with ChiResultSuccess.
    virtual CDKResult CanRequestContinueWithError(ChiFeature2RequestObject* pRequest);    // 33

    // Copies the create info's data, builds pipeline and port data, then
    // calls OnInitialize, OnPipelineCreate per pipeline and OnPortCreate per
    // port.
    CDKResult Initialize(ChiFeature2CreateInputInfo* pCreateInputInfo);

    // Every message this feature sent, in order.
    std::vector<ChiFeature2MessageRecord> GetRecordedMessages() const;

    // The record belongs to the feature and is returned for use in place, so a plug-in may set
    // fields such as the target or client id from its creation hooks.
    ChiFeature2PortData* GetPortData(const ChiFeature2Identifier* pKey);
    ChiFeature2PipelineData* GetPipelineData(uint32_t sessionId, uint32_t pipelineId);

protected:
    // Leaves every pointer null and every presence flag false; the getters below have nothing to
    // report until Initialize has run.
    ChiFeature2Base() = default;

    const ChiFeature2Descriptor* GetFeatureDescriptor() const { return m_pDescriptor; }
    const char* GetFeatureName() const;
    // Returns 0 when there are no properties, which looks the same as a real id of 0. Use
    // GetInstanceProps where the difference matters.
    uint32_t GetInstanceId() const { return m_hasInstanceProps ? m_instanceProps.instanceId : 0; }
    const ChiFeature2InstanceProps* GetInstanceProps() const {
        return m_hasInstanceProps ? &m_instanceProps : nullptr;
    }
    // Points at the feature's own copy, so the result stays valid after the create info is gone.
    // It is null when no camera info was given, in which case GetNumPhysicalCameras reports 0.
    const ChiLogicalCameraInfo* GetLogicalCameraInfo() const { return m_hasCameraInfo ? &m_cameraInfo : nullptr; }
    uint32_t GetNumPhysicalCameras() const { return m_hasCameraInfo ? m_cameraInfo.numPhysicalCameras : 0; }
    ChiMetadataManager* GetMetadataManager() const { return m_pMetadataManager; }

    CDKResult GetCurrentStageInfo(ChiFeature2RequestObject* pRequest, ChiFeature2StageInfo* pInfo) const;
    CDKResult SetConfigInfo(ChiFeature2RequestObject* pRequest, uint32_t value);
    const ChiFeature2StageDescriptor* GetStageDescriptor(uint8_t stageId) const;
    uint8_t GetNumStages() const;
    CDKResult GetInputPortsForStage(uint8_t stageId, ChiFeature2PortIdList* pList) const;
    CDKResult GetOutputPortsForStage(uint8_t stageId, ChiFeature2PortIdList* pList) const;
    uint8_t GetNumDependencyListsFromStageDescriptor(const ChiFeature2StageDescriptor* pStage,
                                                     uint8_t configIndex) const;
    // configIndex selects the configuration and listIndex the dependency within it. The count from
    // GetNumDependencyListsFromStageDescriptor for the same configIndex is the bound for
    // listIndex.
    const ChiFeature2DependencyList* GetDependencyListFromStageDescriptor(
        const ChiFeature2StageDescriptor* pStage, uint8_t configIndex, uint8_t listIndex) const;
    CDKResult SetNextStageInfoFromStageDescriptor(ChiFeature2RequestObject* pRequest,
                                                  const ChiFeature2StageDescriptor* pStage,
                                                  uint8_t numDependencyLists);
    CDKResult PopulateDependency(ChiFeature2RequestObject* pRequest);
    CDKResult PopulateDependencySettings(ChiFeature2RequestObject* pRequest, uint8_t dependencyIndex,
                                         const ChiFeature2Identifier* pPort, ChiMetadata* pSettings);
    // Key kinds differ between this method and GetMetadataBuffer: an image is found by its stream,
    // metadata by its client id. The same handle and key pair therefore does not suit both.
    CDKResult GetStreamBuffer(CHITargetBufferHandle hBuffer, uint64_t key, ChiStreamBuffer* pOut) const;
    CDKResult GetMetadataBuffer(CHITargetBufferHandle hBuffer, uint64_t key, ChiMetadata** ppOut) const;
    CDKResult ProcessFeatureMessage(const ChiFeature2Messages* pMessage);
    void* GetFeaturePrivContext(ChiFeature2RequestObject* pRequest) const;
    CDKResult SetFeaturePrivContext(ChiFeature2RequestObject* pRequest, void* pContext);

private:
    using PortKey = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;

    const ChiFeature2Descriptor* m_pDescriptor = nullptr;
    ChiLogicalCameraInfo m_cameraInfo{};
    // Backing storage for the camera entries, needed because m_cameraInfo holds just a pointer and
    // a count. The vector must not be resized without also renewing that pointer.
    std::vector<ChiPhysicalCameraInfo> m_physicalCameras;
    bool m_hasCameraInfo = false;
    ChiFeature2InstanceProps m_instanceProps{};
    bool m_hasInstanceProps = false;
    ChiMetadataManager* m_pMetadataManager = nullptr;
    ChiFeature2MessageCallback m_pMessageCallback = nullptr;
    void* m_pCallbackData = nullptr;
    std::vector<std::unique_ptr<ChiFeature2PipelineData>> m_pipelines;
    std::map<PortKey, std::unique_ptr<ChiFeature2PortData>> m_ports;
    // Owns the managers that port records refer to by raw pointer, so an entry must not be dropped
    // while a port still uses it.
    std::vector<std::unique_ptr<CHITargetBufferManager>> m_outputManagers;

    mutable std::mutex m_messageMutex;  // guards m_messages
    // Can be appended to and read from different threads, which is why GetRecordedMessages returns
    // a copy and not a reference.
    std::vector<ChiFeature2MessageRecord> m_messages;
};

struct ChiSensorModeInfo {
    uint32_t width;
    uint32_t height;
};

// The entry has the same signature as ChiQueryVendorTagLocation, where 0 means that the tag was
// found and *pTagId is set.
struct ChiVendorTagOps {
    int (*pQueryVendorTagLocation)(const char* pSectionName, const char* pTagName, uint32_t* pTagId);
};

// Settings and device facts of the camera framework's extension module.
class ExtensionModule {
public:
    // There is one shared instance, so a setter called for one feature changes what the others
    // read.
    static ExtensionModule* GetInstance();

    uint32_t GetSocId() const;
    void SetSocId(uint32_t socId);
    int32_t GetAnchorSelectionAlgorithm() const;
    int32_t GetAnchorSelectionMode() const;
    void SetAnchorSelectionDefaults(int32_t algorithm, int32_t mode);

    // Gives out a pointer to the mode list and not a copy, and the lock no longer protects it
    // after the return. Use it before the modes are set again or the module is reset.
    CDKResult GetPhysicalCameraSensorModes(uint32_t cameraId, uint32_t* pNumModes,
                                           const ChiSensorModeInfo** ppModes) const;
    void SetPhysicalCameraSensorModes(uint32_t cameraId, std::vector<ChiSensorModeInfo> modes);
    void GetVendorTagOps(ChiVendorTagOps* pOps) const;

    // Back to the start-up state.
    void Reset();

private:
    mutable std::mutex m_mutex;  // guards every member below
    uint32_t m_socId = 0;
    int32_t m_anchorAlgorithm = 0;
    int32_t m_anchorMode = 0;
    std::map<uint32_t, std::vector<ChiSensorModeInfo>> m_sensorModes;
};

// FDStream is shared static state: a height set by UpdateFDStream carries over to the next reader
// until ResetFDStream is called. Negotiations that depend on it must not overlap.
class UsecaseSelector {
public:
    // The configured FD stream.
    static ChiStream FDStream;

    static bool IsYUVInStream(const ChiStream* pStream);
    // Keeps the FD stream's width and sets its height for the ratio.
    static void UpdateFDStream(float aspectRatio);
    // The sensor mode that serves the framework streams of a camera.
    static CDKResult getSensorDimension(uint32_t cameraId, const ChiStreamConfigInfo* pStreamConfig,
                                        ChiDimension* pDimension, bool aspectRatiosDiffer);
    static void ResetFDStream();
};

// The sensor output size a feature negotiates for one physical camera.
CDKResult GetSensorOutputDimension(uint32_t cameraId, const ChiStreamConfigInfo* pStreamConfig,
                                   const ChiFeature2InstanceProps* pInstanceProps, ChiDimension* pDimension);

// Indices into the framework's list of its own vendor tags (32-bit values).
enum : uint32_t {
    // These are list indices and not metadata tag ids. Pass them through ChxUtils::GetVendorTagId
    // before using them with ChiMetadata::GetTag; ChxUtils::GetVendorTagValue takes the index
    // directly.
    ChiVendorTagAnchorSelectionAlgorithm = 32,
    ChiVendorTagAnchorSelectionMode = 33,
    // An upper bound for the index and not a tag: valid indices run from 0 to 63.
    ChiVendorTagCount = 64,
};

namespace ChxUtils {

// The tag id of a framework vendor tag.
uint32_t GetVendorTagId(uint32_t vendorTag);
// Points *ppData at the tag's value in the metadata; failure when the tag is
// missing.
CDKResult GetVendorTagValue(ChiMetadata* pMetadata, uint32_t vendorTag, void** ppData);

}  // namespace ChxUtils

// The feature plug-in's table, filled by ChiFeature2OpsEntry.
struct ChiFeature2Ops {
    // The table consists of plain function pointers, so the framework can reach the plug-in
    // through one entry function without linking to its classes.
    uint32_t size;
    const char* pVendorName;
    void* pReserved;
    ChiFeature2Base* (*pCreate)(ChiFeature2CreateInputInfo* pCreateInputInfo);
    CDKResult (*pQueryCaps)(ChiFeature2Base* pFeature, ChiFeature2QueryInfo* pQueryInfo);
    CDKResult (*pGetVendorTags)(ChiFeature2VendorTags* pVendorTags);
    // Takes no feature pointer, because it runs before pCreate: its streams later reach the
    // feature through ChiFeature2CreateInputInfo::pStreams. It therefore has to decide from the
    // negotiation info alone.
    CDKResult (*pStreamNegotiation)(ChiFeature2StreamNegotiationInfo* pNegotiationInfo,
                                    ChiStreamConfigInfo* pDesiredStreamConfig);
};

using PChiFeature2OpsEntry = void (*)(ChiFeature2Ops* pOps);
