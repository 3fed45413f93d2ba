#pragma once
// The framework's side of the node interface for tests: loads the node with
// dlopen, serves vendor tags and metadata, allocates image buffers and
// records every metadata write and cache operation.
#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "chi/chinode.h"

namespace dcp_test {

// Tag ids the host hands out.
constexpr uint32_t kConfigTag = 0x00C10000;       // "PhysicalCameraConfigs"
constexpr uint32_t kProModeTag = 0x00C20000;      // "is_pro_mode"
constexpr uint32_t kNodeSectionBase = 0x00C30000; // "com.qti.node.memcpy"
constexpr uint32_t kJpegOrientationTag = 0x70003;
constexpr uint32_t kCropRegionTag = 0xD0000;

// One camera of the "PhysicalCameraConfigs" payload.
struct CameraSpec {
    uint32_t id = 0;
    float pixelSize = 1.12f;  // micrometres
    int32_t active[4] = {0, 0, 3264, 2448};
    uint32_t wanted = 1;
    float focal = 2.2f;  // millimetres
    uint32_t sensorWidth = 3264;
    uint32_t sensorHeight = 2448;
};

// The payload: count, 416-byte records from byte 8, primary id at 3336.
// `size` 0 means the smallest valid size.
std::vector<uint8_t> camera_config(const std::vector<CameraSpec>& cameras, uint32_t primaryId, size_t size = 0);
// Same with an explicit camera count word (which may disagree with the list).
std::vector<uint8_t> camera_config_count(uint32_t count, const std::vector<CameraSpec>& cameras,
                                         uint32_t primaryId, size_t size);

std::vector<uint8_t> i32_bytes(std::vector<int32_t> values);

// A buffer as the host allocates it: every plane exactly planeSize bytes.
class Image {
public:
    // NV12/NV21: two planes of stride x sliceHeight and stride x sliceHeight/2;
    // Y8: one plane.
    Image(uint32_t format, uint32_t width, uint32_t height, uint32_t stride, uint32_t sliceHeight);
    // Free layout, for fuzzing: the given plane count and sizes.
    Image(uint32_t format, uint32_t width, uint32_t height, const std::vector<uint32_t>& strides,
          const std::vector<uint32_t>& sliceHeights, const std::vector<uint64_t>& planeSizes);
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    CHINODEIMAGEBUFFERHANDLE* handle() { return &m_handle; }
    std::vector<uint8_t>& plane(int p) { return m_planes[static_cast<size_t>(p)]; }
    uint32_t planes() const { return static_cast<uint32_t>(m_planes.size()); }
    // Byte (x, y) of plane p at its allocated stride.
    uint8_t at(int p, uint32_t x, uint32_t y) const;
    void fill(uint8_t value);
    // A deterministic pattern that differs between planes and rows.
    void fill_pattern(uint32_t seed);

private:
    void bind();
    std::vector<std::vector<uint8_t>> m_planes;
    std::vector<uint32_t> m_strides;  // as allocated; the node may rewrite the description
    CHINODEIMAGEBUFFERHANDLE m_handle{};
};

struct MetaWrite {
    uint64_t request;
    uint32_t tag;
    std::vector<uint8_t> bytes;
};

struct CacheOp {
    const CHINODEIMAGEBUFFERHANDLE* buffer;
    bool invalidate;
    bool clean;
};

// Creates a private path root with the engine's calibration file and the dump
// folder, and points VYN_PATH_ROOT at it for its lifetime.
class PathRoot {
public:
    PathRoot();
    ~PathRoot();
    const std::string& path() const { return m_path; }
    std::vector<std::string> dumps() const;  // file names in the dump folder
    void remove_calibration() const;

private:
    std::string m_path;
};

class NodeHost {
public:
    NodeHost();  // loads the node (once per process) and hands it the host's interface
    ~NodeHost();

    // The entry point of the loaded node.
    static PFCHINODEENTRY entry();
    CHINODECALLBACKS& callbacks() { return m_callbacks; }
    // The interface the host hands the node.
    const ChiNodeInterface& node_interface() const { return m_interface; }

    void set_static(uint32_t tag, std::vector<uint8_t> bytes);
    void clear_static(uint32_t tag);
    void set_request(uint64_t request, uint32_t tag, std::vector<uint8_t> bytes);
    void set_flush(uint32_t inProgress, uint64_t lastFlushed);
    void set_config(const std::vector<CameraSpec>& cameras, uint32_t primaryId = 0);

    CDKResult create(CHIHANDLE* node, uint32_t flags = 0, uint32_t mode = 0, uint32_t instance = 0);
    CDKResult destroy(CHIHANDLE* node);
    CDKResult set_buffer(CHIHANDLE node, uint32_t width, uint32_t height);
    CDKResult process(CHIHANDLE node, uint64_t request, Image& input, Image& output,
                      CHINODEBYPASSINFO* bypass = nullptr);

    std::vector<MetaWrite> writes() const;
    std::vector<CacheOp> cache_ops() const;
    void clear_records();

private:
    static CDKResult get_metadata(CHIMETADATAINFO* info);
    static CDKResult set_metadata(CHIMETADATAINFO* info);
    static CDKResult get_tag_base(CHIVENDORTAGBASEINFO* info);
    static CDKResult cache(CHINODEBUFFERHANDLE buffer, uint32_t invalidate, uint32_t clean);
    static CDKResult flush_info(CHIHANDLE session, CHINODEFLUSHINFO* info);

    mutable std::mutex m_mutex;  // guards the maps and records below
    std::map<uint32_t, std::vector<uint8_t>> m_static;
    std::map<std::pair<uint64_t, uint32_t>, std::vector<uint8_t>> m_request;
    std::vector<MetaWrite> m_writes;
    std::vector<CacheOp> m_cacheOps;
    CHINODEFLUSHINFO m_flush{};
    CHINODECALLBACKS m_callbacks{};
    ChiNodeInterface m_interface{};
};

}  // namespace dcp_test
