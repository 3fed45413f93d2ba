#pragma once
// Drives the anchor-sync plug-in as the feature graph does: loads it with
// dlopen, negotiates streams, creates the feature over a descriptor of its
// ports, then runs bursts (prepare, dependencies, stage 255, stage 0 per
// request index, cleanup) with frames the host owns.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chi/chifeature2.h"

namespace anchorpick_test {

struct HostConfig {
    std::vector<uint32_t> cameraIds{0};
    bool hasInstanceProps = true;
    uint8_t instanceFlags = 0;
    uint32_t socId = 450;
    uint32_t fdWidth = 640;
    uint32_t fdHeight = 480;
    // Ports 6 and 7 (the master camera's image and metadata).
    bool masterPorts = false;
    // Image and metadata outputs of camera 0 are external outputs.
    bool externalOutputs = false;
    // Sensor mode of every camera.
    uint32_t sensorWidth = 4000;
    uint32_t sensorHeight = 3000;
    // A framework YUV input stream of this size (0: none).
    uint32_t yuvInputWidth = 0;
    uint32_t yuvInputHeight = 0;
};

// The plug-in and its ops record.
class PluginLibrary {
public:
    PluginLibrary();
    ~PluginLibrary();
    const ChiFeature2Ops& ops() const { return m_ops; }
    bool loaded() const { return m_handle != nullptr; }
    const std::string& error() const { return m_error; }

private:
    void* m_handle = nullptr;
    ChiFeature2Ops m_ops{};
    std::string m_error;
};

struct Negotiation {
    CDKResult status = ChiResultFailed;
    std::vector<ChiStream*> desired;
    std::vector<ChiStream*> release;
    std::vector<ChiFeature2PortCameraMap> inputMap;
    std::vector<ChiFeature2PortCameraMap> outputMap;
    ChiStreamConfigInfo config{};
    ~Negotiation();
};

// One frame as the host hands it in on one camera.
struct HostFrame {
    std::vector<uint8_t> fd;  // w·h·3/2 bytes of the FD image
    uint32_t fdWidth = 0;     // 0: the negotiated FD stream's size
    uint32_t fdHeight = 0;
    bool fdMappable = true;
};

class FeatureHost;

// A burst of N frames per camera and everything the host made for it.
class Burst {
public:
    Burst(FeatureHost& host, uint8_t numRequests);
    ~Burst();
    ChiFeature2RequestObject* request() { return m_request.get(); }

    // Multi-frame data of another feature (type 6) for a camera.
    void SetMultiFrameCount(uint32_t camera, uint32_t count, uint32_t featureType = ChiFeature2TypeMultiFrame);
    // Frame r of a camera; frames not set get a flat FD image.
    void SetFrame(uint32_t camera, uint8_t r, HostFrame frame);
    void SetAppSetting(uint32_t vendorTag, int32_t value);
    Feature2ControllerResult& controller() { return m_controller; }

    // Runs prepare, dependencies, stage 255 and stage 0 for indices
    // 0 .. lastIndex (default N-1); returns the last status. Cleanup is
    // separate.
    CDKResult Run(int lastIndex = -1);
    CDKResult Cleanup();

    // Host handles of the RDI buffer and metadata of frame r of a camera.
    void* RdiHandle(uint32_t camera, uint8_t r) const;
    ChiMetadata* Metadata(uint32_t camera, uint8_t r) const;
    void* FdHandle(uint32_t camera, uint8_t r) const;

    std::vector<ChiFeature2MessageRecord> Messages() const;

private:
    friend class FeatureHost;
    struct CameraFrames;
    void Provide(uint8_t r);

    FeatureHost& m_host;
    uint8_t m_numRequests;
    Feature2ControllerResult m_controller{};
    ChiMetadata* m_appSettings = nullptr;
    std::unique_ptr<ChiFeature2UsecaseRequestObject> m_usecase;
    std::unique_ptr<ChiFeature2RequestObject> m_request;
    std::vector<std::unique_ptr<CameraFrames>> m_cameras;
    std::vector<std::unique_ptr<uint32_t>> m_multiFrame;
    CHITargetBufferManager m_inputTbm;
    bool m_provided = false;
};

class FeatureHost {
public:
    explicit FeatureHost(HostConfig config = {});
    ~FeatureHost();

    const PluginLibrary& plugin() const { return *m_plugin; }
    const HostConfig& config() const { return m_config; }
    const Negotiation& negotiation() const { return m_negotiation; }
    ChiFeature2Base* feature() const { return m_feature; }
    ChiMetadataManager& metadataManager() { return m_metadataManager; }

    // Negotiates and creates the feature; false when either fails.
    bool Start();

    const ChiFeature2Descriptor& descriptor() const { return m_descriptor; }
    const ChiLogicalCameraInfo& cameraInfo() const { return m_cameraInfo; }
    ChiFeature2Identifier InputPort(uint32_t index) const;
    ChiFeature2Identifier OutputPort(uint32_t index) const;
    // Output ports of stage 0 in descriptor order.
    const std::vector<ChiFeature2Identifier>& OutputPorts() const { return m_descriptor.stages[0].outputPorts; }
    CHITargetBufferManager* OutputManager(uint32_t outputPort);

    ChiStream* RdiStream(uint32_t camera) const { return m_negotiation.desired.at(3 * camera); }
    ChiStream* FdStream(uint32_t camera) const { return m_negotiation.desired.at(3 * camera + 1); }

private:
    void BuildDescriptor();

    HostConfig m_config;
    std::unique_ptr<PluginLibrary> m_plugin;
    std::vector<ChiPhysicalCameraInfo> m_physical;
    ChiLogicalCameraInfo m_cameraInfo{};
    ChiFeature2InstanceProps m_props{};
    ChiFeature2Descriptor m_descriptor{};
    std::vector<std::string> m_portNames;
    ChiMetadataManager m_metadataManager;
    Negotiation m_negotiation;
    std::vector<ChiStream> m_fwkStreams;
    std::vector<ChiStream*> m_fwkStreamPtrs;
    ChiFeature2Base* m_feature = nullptr;
};

}  // namespace anchorpick_test
