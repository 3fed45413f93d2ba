/*
 * Loads the anchor plugin as a shared library and plays the camera host around it. FeatureHost
 * sets up the process-wide camera and FD stream state, describes streams and ports, and in Start
 * negotiates the streams and then creates the feature. A Burst owns the buffers and metadata of
 * one multi-frame request, hands them over on its first Run and steps the feature through its
 * stages. Start must succeed before Run, and a Burst has to go before its host. As the camera and
 * stream state is global, two hosts alive together would overwrite each other's setup.
 */
#include "support/feature_host.h"

#include <dlfcn.h>

#include "chi/chi_host.h"

namespace anchorpick_test {

PluginLibrary::PluginLibrary() {
    // RTLD_NOW makes an unresolved symbol fail here, with a message, instead of in the middle of a
    // test.
    m_handle = dlopen(ANCHORPICK_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
        const char* e = dlerror();
        // dlerror may return null, and a std::string must not be assigned from that.
        m_error = e ? e : "dlopen failed";
        return;
    }
    auto entry = reinterpret_cast<PChiFeature2OpsEntry>(dlsym(m_handle, "ChiFeature2OpsEntry"));
    if (!entry) {
        m_error = "no ChiFeature2OpsEntry";
        dlclose(m_handle);
        // Cleared so that the destructor does not close the library a second time.
        m_handle = nullptr;
        return;
    }
    entry(&m_ops);
}

PluginLibrary::~PluginLibrary() {
    if (m_handle) dlclose(m_handle);
}

// Streams that the negotiation puts on the release list belong to the host from then on and are
// freed here.
Negotiation::~Negotiation() {
    for (ChiStream* s : release) ChxUtils::Free(s);
}

// Buffers of one camera, one Frame per request. Addresses inside Frame serve as buffer handles and
// targets, so the vector is sized once in the Burst constructor and must not grow later.
struct Burst::CameraFrames {
    struct Frame {
        uint8_t rdiBytes = 0;  // its address is the RDI buffer handle
        uint8_t fdHandle = 0;  // its address is the FD buffer handle
        ChiStreamBuffer rdi{};
        HostFrame fd;
        ChiStream fdStream{};
        ChiStreamBuffer fdBuffer{};
        ChiMetadata* metadata = nullptr;
    };
    std::vector<Frame> frames;
};

// Each object takes a pointer to the one before: settings, then use case, then request. The host
// needs at least one camera, as at(0) throws on an empty list.
Burst::Burst(FeatureHost& host, uint8_t numRequests) : m_host(host), m_numRequests(numRequests) {
    m_controller.masterCameraId = host.config().cameraIds.at(0);
    m_appSettings = ChiMetadata::Create();
    m_usecase = std::make_unique<ChiFeature2UsecaseRequestObject>(m_appSettings, &m_controller);
    m_request = std::make_unique<ChiFeature2RequestObject>(m_usecase.get(), numRequests);
    for (size_t c = 0; c < host.config().cameraIds.size(); ++c) {
        auto cam = std::make_unique<CameraFrames>();
        cam->frames.resize(numRequests);
        for (auto& f : cam->frames) f.metadata = ChiMetadata::Create();
        m_cameras.push_back(std::move(cam));
    }
}

Burst::~Burst() {
    // A private context that is still set means the feature has not cleaned up this request.
    // Cleanup calls into the feature, so the host must still be alive.
    if (m_request->GetFeaturePrivContext()) Cleanup();
    for (auto& cam : m_cameras) {
        for (auto& f : cam->frames) {
            chihost::UnregisterHostBuffer(&f.fdHandle);
            if (f.metadata) f.metadata->Destroy();
        }
    }
    // The request goes first, before the settings that its use case was built on.
    m_request.reset();
    if (m_appSettings) m_appSettings->Destroy();
}

void Burst::SetMultiFrameCount(uint32_t camera, uint32_t count, uint32_t featureType) {
    // The request is given the address of the count. Holding each count in its own allocation
    // keeps that address valid when the vector grows.
    m_multiFrame.push_back(std::make_unique<uint32_t>(count));
    m_request->SetInterFeatureRequestPrivateData(featureType, camera, m_multiFrame.back().get());
}

// Takes effect only before the first Run, which passes the frames on once.
void Burst::SetFrame(uint32_t camera, uint8_t r, HostFrame frame) { m_cameras.at(camera)->frames.at(r).fd = std::move(frame); }

void Burst::SetAppSetting(uint32_t vendorTag, int32_t value) {
    m_appSettings->SetTag(ChxUtils::GetVendorTagId(vendorTag), &value, 1);
}

void* Burst::RdiHandle(uint32_t camera, uint8_t r) const { return &m_cameras.at(camera)->frames.at(r).rdiBytes; }
void* Burst::FdHandle(uint32_t camera, uint8_t r) const { return &m_cameras.at(camera)->frames.at(r).fdHandle; }
ChiMetadata* Burst::Metadata(uint32_t camera, uint8_t r) const { return m_cameras.at(camera)->frames.at(r).metadata; }

void Burst::Provide(uint8_t r) {
    for (uint32_t c = 0; c < m_cameras.size(); ++c) {
        auto& f = m_cameras[c]->frames[r];
        ChiStream* rdiStream = m_host.RdiStream(c);
        f.rdi = {sizeof(ChiStreamBuffer), rdiStream, {ChiBufferTypeGralloc, &f.rdiBytes}, -1};

        // A copy per frame, so that a test can give one FD buffer another size without changing
        // the stream shared by the whole host.
        f.fdStream = *m_host.FdStream(c);
        // A width of 0 keeps the stream's size; the height is used only together with a width.
        if (f.fd.fdWidth) {
            f.fdStream.width = f.fd.fdWidth;
            f.fdStream.height = f.fd.fdHeight;
        }
        // Full-size luma plus half as much chroma: 640x480 takes 460800 bytes. A frame without
        // data is filled with a uniform 128 and so has no detail.
        const size_t size = size_t{f.fdStream.width} * f.fdStream.height * 3 / 2;
        if (f.fd.fd.empty()) f.fd.fd.assign(size, 128);
        f.fdBuffer = {sizeof(ChiStreamBuffer), &f.fdStream, {ChiBufferTypeGralloc, &f.fdHandle}, -1};
        // Skipping the registration is how a test presents an FD buffer whose handle has no host
        // memory behind it.
        if (f.fd.fdMappable) chihost::RegisterHostBuffer(&f.fdHandle, f.fd.fd.data(), f.fd.fd.size());

        // Three ports per camera, so camera 1 has 3, 4 and 5. Images are keyed by stream address
        // and metadata by 0. The FD key is the host's shared stream even though the buffer itself
        // points to the copy.
        struct Input {
            uint32_t port;
            uint64_t key;
            void* target;
        } inputs[] = {
            {3 * c, reinterpret_cast<uintptr_t>(rdiStream), &f.rdi},
            {3 * c + 1, reinterpret_cast<uintptr_t>(m_host.FdStream(c)), &f.fdBuffer},
            {3 * c + 2, 0, f.metadata},
        };
        for (const auto& in : inputs) {
            CHITargetBufferHandle h = m_inputTbm.CreateTargetBuffer();
            m_inputTbm.AddTarget(h, in.key, in.target);
            m_request->SetBufferInfo(ChiFeature2OpsInputDependency, m_host.InputPort(in.port), {h, in.key}, r);
        }
    }
    for (const auto& q : m_host.OutputPorts()) {
        if (q.portDirectionType == ChiFeature2PortDirectionExternalOutput) m_request->AddFinalBufferMetadataInfo(q, r);
    }
    m_request->SetProcessSequenceId(r, 100 + r);
}

// Prepares the request, executes once for request 0, then moves to the next stage and executes for
// each request up to lastIndex. A burst of three thus executes four times. A negative lastIndex
// means the whole burst; otherwise it must be below the number of requests. The first failing step
// ends the run with its status.
CDKResult Burst::Run(int lastIndex) {
    // A repeated Run uses the inputs already attached instead of adding them again.
    if (!m_provided) {
        for (uint8_t r = 0; r < m_numRequests; ++r) Provide(r);
        m_provided = true;
    }
    ChiFeature2Base* f = m_host.feature();
    CDKResult s = f->OnPrepareRequest(m_request.get());
    if (s != ChiResultSuccess) return s;
    f->OnPopulateDependency(m_request.get());
    m_request->SetCurRequestId(0);
    s = f->OnExecuteProcessRequest(m_request.get());
    if (s != ChiResultSuccess) return s;
    const int last = lastIndex < 0 ? m_numRequests - 1 : lastIndex;
    for (int r = 0; r <= last; ++r) {
        m_request->SetCurRequestId(static_cast<uint8_t>(r));
        // Request 0 had its dependencies populated before the first execute, so only later ones do
        // it here.
        if (r > 0) {
            m_request->SetNextStageInfo(0);
            f->OnPopulateDependency(m_request.get());
        }
        m_request->MoveToNextStage();
        s = f->OnExecuteProcessRequest(m_request.get());
        if (s != ChiResultSuccess) return s;
    }
    return s;
}

CDKResult Burst::Cleanup() { return m_host.feature()->DoCleanupRequest(m_request.get()); }

// The feature records messages for all its requests; matching on the request object leaves out
// those of other bursts on the same host.
std::vector<ChiFeature2MessageRecord> Burst::Messages() const {
    std::vector<ChiFeature2MessageRecord> mine;
    for (auto& m : m_host.feature()->GetRecordedMessages()) {
        if (m.pRequestObject == m_request.get()) mine.push_back(m);
    }
    return mine;
}

FeatureHost::FeatureHost(HostConfig config) : m_config(std::move(config)), m_plugin(std::make_unique<PluginLibrary>()) {
    ExtensionModule* ext = ExtensionModule::GetInstance();
    // Clears what an earlier test may have left in the singleton before this configuration goes
    // in.
    ext->Reset();
    ext->SetSocId(m_config.socId);
    for (uint32_t id : m_config.cameraIds) {
        ext->SetPhysicalCameraSensorModes(id, {{m_config.sensorWidth / 2, m_config.sensorHeight / 2},
                                               {m_config.sensorWidth, m_config.sensorHeight}});
    }
    UsecaseSelector::ResetFDStream();
    UsecaseSelector::FDStream.width = m_config.fdWidth;
    UsecaseSelector::FDStream.height = m_config.fdHeight;
    for (uint32_t id : m_config.cameraIds) m_physical.push_back({id});
    // Keeps a pointer into m_physical, so that vector must be complete by now and must not grow
    // afterwards.
    m_cameraInfo = {100, static_cast<uint32_t>(m_physical.size()), m_physical.data()};
    m_props = {7, 100, m_config.instanceFlags};
    m_fwkStreams.push_back({ChiStreamTypeOutput, 4000, 3000, ChiStreamFormatBlob, 0, 2, ChiDataspaceJFIF, 0, 0});
    m_fwkStreams.push_back(
        {ChiStreamTypeOutput, 1440, 1080, ChiStreamFormatImplDefined, ChiGrallocUsageHwTexture, 4, 0, 0, 0});
    if (m_config.yuvInputWidth) {
        m_fwkStreams.push_back({ChiStreamTypeInput, m_config.yuvInputWidth, m_config.yuvInputHeight,
                                ChiStreamFormatYCbCr420_888, 0, 2, 0, 0, 0});
    }
    // Addresses are taken after the last stream is added, since another push_back could move the
    // elements.
    for (auto& s : m_fwkStreams) m_fwkStreamPtrs.push_back(&s);
    BuildDescriptor();
}

// The feature is destroyed while its code is still loaded: m_plugin is a member and closes the
// library only after this body has run.
FeatureHost::~FeatureHost() {
    if (m_feature) m_feature->Destroy();
    ExtensionModule::GetInstance()->Reset();
    UsecaseSelector::ResetFDStream();
}

void FeatureHost::BuildDescriptor() {
    const auto numCameras = static_cast<uint32_t>(m_config.cameraIds.size());
    // The descriptor stores c_str() pointers into these strings, so the vector must not
    // reallocate. Five names per camera plus two for the master ports cover all of them, 17 for
    // three cameras.
    m_portNames.reserve(5 * numCameras + 2);
    ChiFeature2PipelineDescriptor pipeline{0, "AnchorSync", {}, {}};
    auto name = [&](std::string n) {
        m_portNames.push_back(std::move(n));
        return m_portNames.back().c_str();
    };
    for (uint32_t c = 0; c < numCameras; ++c) {
        const std::string s = std::to_string(c);
        pipeline.inputPorts.push_back({InputPort(3 * c), name("RDI_IN_" + s)});
        pipeline.inputPorts.push_back({InputPort(3 * c + 1), name("FD_IN_" + s)});
        pipeline.inputPorts.push_back({InputPort(3 * c + 2), name("META_IN_" + s)});
    }
    for (uint32_t c = 0; c < numCameras; ++c) {
        const std::string s = std::to_string(c);
        pipeline.outputPorts.push_back({OutputPort(2 * c), name("RDI_OUT_" + s)});
        pipeline.outputPorts.push_back({OutputPort(2 * c + 1), name("META_OUT_" + s)});
    }
    // The master ports are fixed at 6 and 7, right after the two outputs each of three cameras. A
    // fourth camera would take the same numbers.
    if (m_config.masterPorts) {
        pipeline.outputPorts.push_back({OutputPort(6), name("RDI_OUT_MASTER")});
        pipeline.outputPorts.push_back({OutputPort(7), name("META_OUT_MASTER")});
    }
    ChiFeature2StageDescriptor stage{0, "AnchorSync", {}, {}, {}};
    ChiFeature2DependencyList deps;
    for (const auto& p : pipeline.inputPorts) {
        deps.push_back(p.globalId);
        stage.inputPorts.push_back(p.globalId);
    }
    for (const auto& p : pipeline.outputPorts) stage.outputPorts.push_back(p.globalId);
    // The single stage waits on one list that holds the input ports of all cameras.
    stage.dependencyConfigs.push_back({{deps}});
    m_descriptor.featureId = 9;
    m_descriptor.pFeatureName = "AnchorSync";
    m_descriptor.sessions.push_back({0, "AnchorSync", {pipeline}});
    m_descriptor.stages.push_back(stage);
}

ChiFeature2Identifier FeatureHost::InputPort(uint32_t index) const {
    return {0, 0, index, ChiFeature2PortDirectionInternalInput,
            index % 3 == 2 ? ChiFeature2PortTypeMetaData : ChiFeature2PortTypeImageBuffer};
}

ChiFeature2Identifier FeatureHost::OutputPort(uint32_t index) const {
    // Just the first two outputs, image and metadata of camera 0, can be external; Burst::Provide
    // asks for final buffers on external ones alone.
    const bool external = m_config.externalOutputs && index < 2;
    return {0, 0, index, external ? ChiFeature2PortDirectionExternalOutput : ChiFeature2PortDirectionInternalOutput,
            index % 2 == 1 ? ChiFeature2PortTypeMetaData : ChiFeature2PortTypeImageBuffer};
}

// Null before Start has created the feature, or when the feature has no data for the port.
CHITargetBufferManager* FeatureHost::OutputManager(uint32_t outputPort) {
    ChiFeature2Identifier id = OutputPort(outputPort);
    ChiFeature2PortData* data = m_feature ? m_feature->GetPortData(&id) : nullptr;
    return data ? data->pTargetBufferManager : nullptr;
}

// Negotiation fills the desired streams that creation then takes, so the order is fixed. On
// failure its status stays in m_negotiation, where a test can tell it from a plugin that did not
// load.
bool FeatureHost::Start() {
    if (!m_plugin->loaded()) return false;
    ChiStreamConfigInfo fwk{static_cast<uint32_t>(m_fwkStreamPtrs.size()), m_fwkStreamPtrs.data(), 0x8000, nullptr};
    ChiFeature2StreamNegotiationInfo info{m_config.hasInstanceProps ? &m_props : nullptr,
                                          &fwk,
                                          &m_cameraInfo,
                                          &m_negotiation.desired,
                                          &m_negotiation.release,
                                          &m_negotiation.inputMap,
                                          &m_negotiation.outputMap};
    m_negotiation.status = m_plugin->ops().pStreamNegotiation(&info, &m_negotiation.config);
    if (m_negotiation.status != ChiResultSuccess) return false;
    ChiFeature2CreateInputInfo create{&m_descriptor,
                                      &m_cameraInfo,
                                      m_config.hasInstanceProps ? &m_props : nullptr,
                                      &m_metadataManager,
                                      &m_negotiation.desired,
                                      nullptr,
                                      nullptr};
    m_feature = m_plugin->ops().pCreate(&create);
    return m_feature != nullptr;
}

}  // namespace anchorpick_test
