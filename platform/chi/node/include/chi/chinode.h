#pragma once
// Node interface of the camera framework as this system's nodes use it: the
// records the host and a node exchange, with the sizes a node checks pinned.
// Only the fields a node here reads or writes are named; the rest is reserved.
#include <stddef.h>
#include <stdint.h>

typedef void* CHIHANDLE;
typedef int32_t CDKResult;

enum : CDKResult {
    CDKResultSuccess = 0,
    CDKResultEFailed = 1,
    CDKResultEUnsupported = 2,
    CDKResultEInvalidArg = 4,
    CDKResultEInvalidPointer = 5,
    CDKResultENoMemory = 8,
};

// Image formats of a node buffer.
enum : uint32_t {
    ChiFormatY8 = 1,
    ChiFormatYUV420NV12 = 3,
    ChiFormatYUV420NV21 = 4,
};

// Metadata pools a tag id selects by bit.
enum : uint32_t {
    ChiInputMetadataSectionMask = 0x08000000,  // the request's input metadata
    ChiUsecaseMetadataSectionMask = 0x20000000,  // the camera's static metadata
};

// Metadata type of GetMetaData reads.
enum ChiMetadataType : uint32_t {
    ChiMetadataStatic = 1,
    ChiMetadataDynamic = 2,
};

enum : uint32_t {
    ChiMaxPlanes = 3,
    ChiMaxImages = 8,
};

struct CHINODECAPSINFO {
    uint32_t size;
    uint32_t nodeCapsMask;
};

struct CHINODECREATEINFO {
    uint32_t size;
    uint32_t nodeId;
    CHIHANDLE hChiSession;
    CHIHANDLE* phNodeSession;  // out: the node
    uint32_t nodeFlags;        // bit 3: bypass
    uint32_t currentMode;
    uint32_t nodeInstanceId;
    uint32_t numProperties;
    const void* pNodeProperties;
    uint8_t reserved[24];
};
static_assert(sizeof(CHINODECREATEINFO) == 72, "create info is 72 bytes");

struct CHINODEDESTROYINFO {
    uint32_t size;
    uint32_t reserved;
    CHIHANDLE hNodeSession;  // cleared by the node
};
static_assert(sizeof(CHINODEDESTROYINFO) == 16, "destroy info is 16 bytes");

struct ChiNodeBufferRequirement {
    uint32_t minW, minH, maxW, maxH, optimalW, optimalH;
};

struct ChiOutputPortQueryBufferInfo {
    uint32_t outputPortId;
    uint32_t numConnectedInputPorts;
    const ChiNodeBufferRequirement* pBufferRequirement;  // one per connected input port
    ChiNodeBufferRequirement outputBufferOption;          // out
};

struct ChiInputPortQueryBufferInfo {
    uint32_t inputPortId;
    ChiNodeBufferRequirement inputBufferOption;  // out
};

struct CHINODEQUERYBUFFERINFO {
    uint32_t size;
    uint32_t numOutputPorts;
    CHIHANDLE hNodeSession;
    ChiOutputPortQueryBufferInfo* pOutputPortQueryInfo;
    uint32_t numInputPorts;
    uint32_t reserved0;
    ChiInputPortQueryBufferInfo* pInputOptions;
    uint64_t reserved1;
};
static_assert(sizeof(CHINODEQUERYBUFFERINFO) == 48, "query buffer info is 48 bytes");

struct ChiNodeFormat {
    uint32_t width;
    uint32_t height;
    uint32_t format;
    uint32_t reserved;
};

struct CHINODESETBUFFERPROPERTIESINFO {
    uint32_t size;
    uint32_t portId;
    CHIHANDLE hNodeSession;
    ChiNodeFormat format;
    uint32_t bufferFlags;
    uint32_t reserved;
};
static_assert(sizeof(CHINODESETBUFFERPROPERTIESINFO) == 40, "set buffer info is 40 bytes");

struct ChiPlaneLayout {
    uint32_t width;
    uint32_t height;
    uint32_t planeStride;
    uint32_t sliceHeight;
};

struct ChiImageFormatInfo {
    uint32_t width;
    uint32_t height;
    uint32_t format;
    uint32_t reserved;
    ChiPlaneLayout planes[ChiMaxPlanes];
    uint64_t planeSize[ChiMaxPlanes];  // bytes the plane's memory holds
};

struct ChiImageList {
    const void* pNativeHandle;
    uint8_t* pAddr[ChiMaxPlanes];
    int32_t fd[ChiMaxPlanes];
    uint32_t reserved;
};

struct CHINODEIMAGEBUFFERHANDLE {
    ChiImageFormatInfo format;
    uint32_t numberOfPlanes;
    uint32_t imageCount;
    ChiImageList imageList[ChiMaxImages];
};
typedef CHINODEIMAGEBUFFERHANDLE* CHINODEBUFFERHANDLE;

struct CHINODEBYPASSINFO {
    uint32_t isBypassNeeded;
    uint32_t selectedInputPortIndex;
};

struct CHINODEPROCESSREQUESTINFO {
    uint32_t size;
    uint32_t reserved0;
    CHIHANDLE hNodeSession;
    uint64_t frameNum;  // the request id
    uint32_t inputNum;
    uint32_t outputNum;
    CHINODEBUFFERHANDLE* phInputBuffer;
    CHINODEBUFFERHANDLE* phOutputBuffer;
    CHINODEBYPASSINFO* pBypassData;  // one per output
    const void* pDependency;
    uint32_t isDelayedRequestDone;
    uint32_t isEarlyMetadataDone;
    uint8_t reserved1[32];
};
static_assert(sizeof(CHINODEPROCESSREQUESTINFO) == 104, "process request info is 104 bytes");

// Vendor tags a node publishes.
enum ChiVendorTagType : uint32_t {
    ChiTagTypeByte = 0,
    ChiTagTypeInt32 = 1,
    ChiTagTypeFloat = 2,
    ChiTagTypeInt64 = 3,
};

struct CHIVENDORTAGDATA {
    const char* pVendorTagName;
    uint32_t vendorTagType;
    uint32_t numUnits;
};

struct CHIVENDORTAGSECTIONDATA {
    const char* pVendorTagSectionName;
    uint32_t firstVendorTag;
    uint32_t numTags;
    const CHIVENDORTAGDATA* pVendorTagaData;
    uint32_t visbility;  // 0xFFFFFFFF: every consumer
    uint32_t reserved;
};

struct CHIVENDORTAGINFO {
    const CHIVENDORTAGSECTIONDATA* pVendorTagDataArray;
    uint32_t numSections;
    uint32_t reserved;
};

struct CHIQUERYVENDORTAG {
    uint32_t size;
    uint32_t reserved;
    CHIVENDORTAGINFO* pVendorTagInfo;  // out
};

// Host services.
struct CHIVENDORTAGBASEINFO {
    uint32_t size;
    uint32_t vendorTagBase;       // out
    const char* pComponentName;   // section
    const char* pTagName;         // null: the section's base
};

struct CHITAGDATA {
    uint32_t size;
    uint32_t reserved;
    uint64_t requestId;
    void* pData;      // out for reads
    size_t dataSize;  // bytes
};

struct CHIMETADATAINFO {
    uint32_t size;
    uint32_t metadataType;
    CHIHANDLE hChiSession;
    uint32_t tagNum;
    uint32_t reserved;
    const uint32_t* pTagList;
    CHITAGDATA* pTagData;
};

struct CHINODEFLUSHINFO {
    uint32_t size;
    uint32_t flushInProgress;
    uint64_t lastFlushedRequestId;
};

struct ChiNodeInterface {
    uint32_t size;
    uint16_t majorVersion;
    uint16_t minorVersion;
    CDKResult (*pGetMetadata)(CHIMETADATAINFO* info);
    CDKResult (*pSetMetadata)(CHIMETADATAINFO* info);
    CDKResult (*pGetVendorTagBase)(CHIVENDORTAGBASEINFO* info);
    CDKResult (*pCacheOps)(CHINODEBUFFERHANDLE buffer, uint32_t invalidate, uint32_t clean);
    CDKResult (*pGetFlushInfo)(CHIHANDLE session, CHINODEFLUSHINFO* info);
};

// Entries a node fills for the host.
struct CHINODECALLBACKS {
    uint32_t size;
    uint16_t majorVersion;
    uint16_t minorVersion;
    CDKResult (*pGetCapabilities)(CHINODECAPSINFO* info);
    CDKResult (*pQueryVendorTag)(CHIQUERYVENDORTAG* info);
    CDKResult (*pCreate)(CHINODECREATEINFO* info);
    CDKResult (*pDestroy)(CHINODEDESTROYINFO* info);
    CDKResult (*pQueryBufferInfo)(CHINODEQUERYBUFFERINFO* info);
    CDKResult (*pSetBufferInfo)(CHINODESETBUFFERPROPERTIESINFO* info);
    CDKResult (*pProcessRequest)(CHINODEPROCESSREQUESTINFO* info);
    void (*pChiNodeSetNodeInterface)(ChiNodeInterface* nodeInterface);
    void* reserved[11];  // later entries a node here leaves empty
};
static_assert(sizeof(CHINODECALLBACKS) == 160, "callbacks record is 160 bytes");

extern "C" {
typedef void (*PFCHINODEENTRY)(CHINODECALLBACKS* callbacks);
}
