#pragma once
// Streams, stream buffers, capture requests and the CPU mapping of buffers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "chi/camera_metadata.h"

enum ChiStreamType : uint32_t {
    ChiStreamTypeOutput = 0,
    ChiStreamTypeInput = 1,
    ChiStreamTypeBidirectional = 2,
};

// Android pixel formats.
enum : uint32_t {
    ChiStreamFormatRaw16 = 32,
    ChiStreamFormatBlob = 33,
    ChiStreamFormatImplDefined = 34,
    ChiStreamFormatYCbCr420_888 = 35,
    ChiStreamFormatRaw10 = 37,
    ChiStreamFormatRaw12 = 38,
};

// Gralloc usage bits.
enum : uint32_t {
    ChiGrallocUsageSwReadRarely = 0x2,
    ChiGrallocUsageSwWriteRarely = 0x20,
    ChiGrallocUsageHwTexture = 0x100,
    ChiGrallocUsageHwComposer = 0x800,
    ChiGrallocUsageVideoEncoder = 0x10000,
    ChiGrallocUsageHwCameraWrite = 0x20000,
};

// Data spaces that tell the snapshot kinds of a blob stream apart.
enum : uint32_t {
    ChiDataspaceUnknown = 0,
    ChiDataspaceJFIF = 0x101,
    ChiDataspaceHeif = 0x1004,
};

struct ChiStream {
    ChiStreamType streamType;
    uint32_t width;
    uint32_t height;
    uint32_t format;
    uint32_t grallocUsage;
    uint32_t maxNumBuffers;
    uint32_t dataspace;
    uint32_t rotation;
    // Framework-defined; 12 in the RAW12 templates, 0 otherwise.
    uint32_t extraParam;
};

struct ChiStreamConfigInfo {
    uint32_t numStreams;
    ChiStream** pChiStreams;
    uint32_t operationMode;
    const camera_metadata_t* pSessionSettings;
};

enum : uint32_t {
    ChiBufferTypeGralloc = 0,
    ChiBufferTypeNative = 1,
};

struct ChiBufferInfo {
    uint32_t bufferType;
    void* phBuffer;
};

struct ChiStreamBuffer {
    uint32_t size;
    ChiStream* pStream;
    ChiBufferInfo bufferInfo;
    int32_t acquireFence;
};

struct ChiCaptureRequest {
    uint32_t frameNumber;
    const camera_metadata_t* pSettings;
    uint32_t numOutputs;
    const ChiStreamBuffer* pOutputBuffers;
};

// How the device rules see an output stream.
enum class ChiStreamKind { Preview, Video, YuvSnapshot, JpegSnapshot, HeicSnapshot, Other };

// Video: the video-encoder usage bit. Blob: JPEG, or HEIC by its data space.
// YCbCr 4:2:0 without video usage: a YUV snapshot. An implementation-defined
// stream shown on screen (texture or composer usage): preview.
ChiStreamKind ChiClassifyStream(const ChiStream& stream);

class CHIBufferManager {
public:
    // Maps size bytes of a buffer for the CPU; null when the buffer is not
    // mappable or is smaller than size.
    static void* GetCPUAddress(const ChiBufferInfo* pBufferInfo, size_t size);
    static void PutCPUAddress(const ChiBufferInfo* pBufferInfo, size_t size, void* pAddress);
};
