#pragma once
// The undistortion preview node: one per pipeline node instance.
#include <stdint.h>

#include <utility>

#include "chi/chinode.h"

class IUndistortImpl;

class ChiUndistortNode {
public:
    explicit ChiUndistortNode(const CHINODECREATEINFO& info);
    virtual ~ChiUndistortNode();

    // Reads the camera configuration and chooses the widest camera.
    CDKResult ConfigureCameraInfo();
    CDKResult QueryBufferInfo(CHINODEQUERYBUFFERINFO* info);
    CDKResult SetBufferInfo(const CHINODESETBUFFERPROPERTIESINFO* info);
    CDKResult ProcessRequest(CHINODEPROCESSREQUESTINFO* info);

    // Largest value first; swaps only when the later value is strictly larger,
    // so equal values keep their list order.
    static void SortFromLargest2Smallest(std::pair<float, uint32_t>* values, uint32_t count);
    void CopyImage(CHINODEBUFFERHANDLE output, CHINODEBUFFERHANDLE input);

private:
    void ProcessRequestSc(CHINODEPROCESSREQUESTINFO* info);
    void ProcessDCAlgo(CHINODEPROCESSREQUESTINFO* info, CHINODEBUFFERHANDLE input, CHINODEBUFFERHANDLE output);
    void GetCameraInfo(uint64_t requestId);
    void UpdateMetaData(uint64_t requestId);
    void calculateEachCameraFov(const uint8_t* config, uint32_t count, float* fov);

    uint32_t m_linkedCameraCount = 0;
    uint32_t m_primaryCameraId = 0;
    IUndistortImpl* m_engine = nullptr;
    uint32_t m_instanceId = 0;
    CHIHANDLE m_session = nullptr;
    uint32_t m_nodeId = 0;
    uint32_t m_currentMode = 0;
    uint32_t m_nodeFlags = 0;
    uint32_t m_bufferWidth = 0;
    uint32_t m_bufferHeight = 0;
    uint64_t m_processedFrames = 0;
    uint32_t m_bypass = 0;
    int32_t m_crop[4] = {0, 0, 0, 0};  // left, top, width, height
    uint32_t m_activeWidth = 0;
    uint32_t m_activeHeight = 0;
    uint32_t m_camIdUltraWide = 0;
    uint32_t m_logEnabled = 0;
    uint32_t m_enginePrepared = 0;
    uint32_t m_proMode = 0;
    uint32_t m_undistortWanted = 0;
    int32_t m_rotation = 0;
};
