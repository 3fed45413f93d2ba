/*
 * Plays the camera framework towards a node library loaded at run time. A NodeHost obtains the
 * node's callbacks from the entry point, then hands over its own interface of static functions,
 * which find their way back to the object through g_host. Tests store payloads by tag, drive the
 * node through create, set_buffer and process, and afterwards read back what it wrote. Image
 * supplies the frame memory and its description, while PathRoot supplies the folder tree named by
 * an environment variable.
 */
#include "node_host.h"

#include <dirent.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace dcp_test {

namespace {

NodeHost* g_host = nullptr;  // the host the node's calls reach; one at a time

// Drops the whole write if it would run past the end, so a payload built with a short size is cut
// off between fields instead of overflowing.
void put(std::vector<uint8_t>& b, size_t at, const void* v, size_t n) {
    if (at + n <= b.size()) std::memcpy(b.data() + at, v, n);
}

}  // namespace

std::vector<uint8_t> camera_config_count(uint32_t count, const std::vector<CameraSpec>& cameras,
                                         uint32_t primaryId, size_t size) {
    std::vector<uint8_t> b(size, 0);
    put(b, 0, &count, 4);
    for (size_t i = 0; i < cameras.size(); ++i) {
        const CameraSpec& c = cameras[i];
        // Record 1 starts at 8 + 416 = 424, which puts its id at 424, its active area at 460 and
        // its focal length at 524.
        size_t r = 8 + 416 * i;
        put(b, r, &c.id, 4);
        put(b, r + 32, &c.pixelSize, 4);
        put(b, r + 36, c.active, 16);
        put(b, r + 92, &c.wanted, 4);
        put(b, r + 100, &c.focal, 4);
        put(b, r + 132, &c.sensorWidth, 4);
        put(b, r + 136, &c.sensorHeight, 4);
    }
    // Offset 3336 is 8 + 416 * 8, the place where a ninth record would start. Written after the
    // loop, the primary id therefore replaces the id of a ninth camera.
    put(b, 3336, &primaryId, 4);
    return b;
}

std::vector<uint8_t> camera_config(const std::vector<CameraSpec>& cameras, uint32_t primaryId, size_t size) {
    // Up to eight cameras give 3340 bytes, just enough for the primary id at 3336. Nine need 8 +
    // 416 * 9 = 3752.
    if (size == 0) size = std::max<size_t>(3340, 8 + 416 * cameras.size());
    return camera_config_count(static_cast<uint32_t>(cameras.size()), cameras, primaryId, size);
}

std::vector<uint8_t> i32_bytes(std::vector<int32_t> values) {
    std::vector<uint8_t> b(values.size() * 4);
    // An empty vector may have a null data(), which must not be passed to memcpy even for zero
    // bytes.
    if (!b.empty()) std::memcpy(b.data(), values.data(), b.size());
    return b;
}

Image::Image(uint32_t format, uint32_t width, uint32_t height, uint32_t stride, uint32_t sliceHeight) {
    m_handle.format.width = width;
    m_handle.format.height = height;
    m_handle.format.format = format;
    // Every format other than Y8 is laid out as luma plus one half-height chroma plane.
    uint32_t planes = format == ChiFormatY8 ? 1 : 2;
    for (uint32_t p = 0; p < planes; ++p) {
        ChiPlaneLayout& l = m_handle.format.planes[p];
        l.width = width;
        l.height = p == 0 ? height : height / 2;
        l.planeStride = stride;
        l.sliceHeight = p == 0 ? sliceHeight : sliceHeight / 2;
        // Widened before multiplying so that the product is not cut to 32 bits. Stride 64 with
        // slice height 8 gives 512 bytes of luma and 64 * 4 = 256 of chroma.
        m_handle.format.planeSize[p] = static_cast<uint64_t>(l.planeStride) * l.sliceHeight;
        m_planes.emplace_back(m_handle.format.planeSize[p]);
    }
    m_handle.numberOfPlanes = planes;
    bind();
}

Image::Image(uint32_t format, uint32_t width, uint32_t height, const std::vector<uint32_t>& strides,
             const std::vector<uint32_t>& sliceHeights, const std::vector<uint64_t>& planeSizes) {
    m_handle.format.width = width;
    m_handle.format.height = height;
    m_handle.format.format = format;
    // planeSizes alone decides the plane count, capped at what the handle's arrays can hold.
    // Strides or slice heights missing from the shorter lists become 0, and nothing checks that a
    // size matches its stride and slice height.
    size_t planes = std::min<size_t>(planeSizes.size(), ChiMaxPlanes);
    for (size_t p = 0; p < planes; ++p) {
        ChiPlaneLayout& l = m_handle.format.planes[p];
        l.width = width;
        l.height = p == 0 ? height : height / 2;
        l.planeStride = p < strides.size() ? strides[p] : 0;
        l.sliceHeight = p < sliceHeights.size() ? sliceHeights[p] : 0;
        m_handle.format.planeSize[p] = planeSizes[p];
        m_planes.emplace_back(planeSizes[p]);
    }
    m_handle.numberOfPlanes = static_cast<uint32_t>(planes);
    bind();
}

// Runs last in both constructors, once the planes have their final sizes: the handle keeps raw
// pointers into them, so resizing a plane later would leave pAddr dangling.
void Image::bind() {
    m_handle.imageCount = 1;
    for (size_t p = 0; p < m_planes.size(); ++p) m_strides.push_back(m_handle.format.planes[p].planeStride);
    static int native = 0;
    m_handle.imageList[0].pNativeHandle = &native;
    for (size_t p = 0; p < m_planes.size(); ++p) {
        // An empty plane still gets an address, as a mapped buffer would.
        m_handle.imageList[0].pAddr[p] = m_planes[p].empty() ? nullptr : m_planes[p].data();
        m_handle.imageList[0].fd[p] = -1;
    }
}

uint8_t Image::at(int p, uint32_t x, uint32_t y) const {
    // at() throws std::out_of_range for a bad plane or an offset past its end; a negative p turns
    // into a huge index and throws as well. An x beyond the stride is not caught while the offset
    // still lies inside the plane.
    const auto& plane = m_planes.at(static_cast<size_t>(p));
    return plane.at(static_cast<size_t>(y) * m_strides.at(static_cast<size_t>(p)) + x);
}

void Image::fill(uint8_t value) {
    for (auto& p : m_planes) std::memset(p.data(), value, p.size());
}

void Image::fill_pattern(uint32_t seed) {
    for (size_t p = 0; p < m_planes.size(); ++p) {
        for (size_t i = 0; i < m_planes[p].size(); ++i) {
            // For seed 0, byte 100 is (700 + 0 + 0 + 1) % 251 = 199 in plane 0 and (700 + 61 + 0 +
            // 1) % 251 = 9 in plane 1.
            m_planes[p][i] = static_cast<uint8_t>((i * 7 + p * 61 + seed * 13 + i / 97) % 251);
        }
    }
}

PathRoot::PathRoot() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/dc_preview_test.XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir) throw std::runtime_error("mkdtemp failed");
    m_path = dir;
    // Parents come before children, since mkdir creates one level at a time. Its result is not
    // checked; a missing calibration folder shows up in the fopen below.
    for (const char* sub : {"/vendor", "/vendor/etc", "/vendor/etc/camera", "/data", "/data/vendor",
                            "/data/vendor/camera"}) {
        mkdir((m_path + sub).c_str(), 0700);
    }
    FILE* f = std::fopen((m_path + "/vendor/etc/camera/VordCalib.bin").c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write the calibration file");
    const char calib[] = "calibration-bytes";
    // Leaves out the terminating zero, so the file holds 17 bytes.
    std::fwrite(calib, 1, sizeof(calib) - 1, f);
    std::fclose(f);
    // Set last, so a constructor that throws leaves the environment as it was.
    setenv("VYN_PATH_ROOT", m_path.c_str(), 1);
}

PathRoot::~PathRoot() {
    unsetenv("VYN_PATH_ROOT");
    for (const std::string& name : dumps()) std::remove((m_path + "/data/vendor/camera/" + name).c_str());
    std::remove((m_path + "/vendor/etc/camera/VordCalib.bin").c_str());
    // Children first, because rmdir removes only empty folders; the final empty suffix stands for
    // the root itself.
    for (const char* sub : {"/data/vendor/camera", "/data/vendor", "/data", "/vendor/etc/camera", "/vendor/etc",
                            "/vendor", ""}) {
        rmdir((m_path + sub).c_str());
    }
}

std::vector<std::string> PathRoot::dumps() const {
    std::vector<std::string> names;
    DIR* d = opendir((m_path + "/data/vendor/camera").c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        // Skips "." and ".." along with any other dot file. The names keep readdir's order, which
        // is unspecified, so tests should not rely on it.
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
    return names;
}

void PathRoot::remove_calibration() const { std::remove((m_path + "/vendor/etc/camera/VordCalib.bin").c_str()); }

PFCHINODEENTRY NodeHost::entry() {
    // Loaded once and kept: the node's process-wide interface copy lives in it.
    static void* library = dlopen(DC_PREVIEW_NODE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!library) throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
    // The library is not closed again, so the symbol stays valid and the node's global state
    // carries over from one host to the next.
    static void* symbol = dlsym(library, "ChiNodeEntry");
    if (!symbol) throw std::runtime_error("ChiNodeEntry missing");
    return reinterpret_cast<PFCHINODEENTRY>(symbol);
}

NodeHost::NodeHost() {
    m_callbacks.size = sizeof(m_callbacks);
    entry()(&m_callbacks);
    if (!m_callbacks.pChiNodeSetNodeInterface) throw std::runtime_error("node filled no callbacks");
    m_interface.size = sizeof(m_interface);
    m_interface.pGetMetadata = get_metadata;
    m_interface.pSetMetadata = set_metadata;
    m_interface.pGetVendorTagBase = get_tag_base;
    m_interface.pCacheOps = cache;
    m_interface.pGetFlushInfo = flush_info;
    // Has to precede the hand-over below, as a node calling back from within it would otherwise
    // find no host and get a failure.
    g_host = this;
    m_callbacks.pChiNodeSetNodeInterface(&m_interface);
}

NodeHost::~NodeHost() {
    // A newer host may have taken over g_host already; clearing it unconditionally would cut that
    // one off.
    if (g_host == this) g_host = nullptr;
}

void NodeHost::set_static(uint32_t tag, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replacing an entry frees the old bytes, so a pointer the node got earlier from get_metadata
    // for this tag becomes invalid.
    m_static[tag] = std::move(bytes);
}

void NodeHost::clear_static(uint32_t tag) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_static.erase(tag);
}

void NodeHost::set_request(uint64_t request, uint32_t tag, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_request[{request, tag}] = std::move(bytes);
}

void NodeHost::set_flush(uint32_t inProgress, uint64_t lastFlushed) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_flush.flushInProgress = inProgress;
    m_flush.lastFlushedRequestId = lastFlushed;
}

void NodeHost::set_config(const std::vector<CameraSpec>& cameras, uint32_t primaryId) {
    set_static(kConfigTag, camera_config(cameras, primaryId));
}

CDKResult NodeHost::create(CHIHANDLE* node, uint32_t flags, uint32_t mode, uint32_t instance) {
    // Only its address matters: it gives the node a non-null session handle.
    static int session;
    CHINODECREATEINFO info{};
    info.size = sizeof(info);
    info.nodeId = 255;
    info.hChiSession = &session;
    info.phNodeSession = node;
    info.nodeFlags = flags;
    info.currentMode = mode;
    info.nodeInstanceId = instance;
    *node = nullptr;
    return m_callbacks.pCreate(&info);
}

CDKResult NodeHost::destroy(CHIHANDLE* node) {
    CHINODEDESTROYINFO info{};
    info.size = sizeof(info);
    info.hNodeSession = *node;
    // The node receives the info by pointer and can change the handle in it; copying it back shows
    // the caller what the node left there.
    CDKResult r = m_callbacks.pDestroy(&info);
    *node = info.hNodeSession;
    return r;
}

CDKResult NodeHost::set_buffer(CHIHANDLE node, uint32_t width, uint32_t height) {
    CHINODESETBUFFERPROPERTIESINFO info{};
    info.size = sizeof(info);
    info.hNodeSession = node;
    info.format.width = width;
    info.format.height = height;
    info.format.format = ChiFormatYUV420NV12;
    return m_callbacks.pSetBufferInfo(&info);
}

CDKResult NodeHost::process(CHIHANDLE node, uint64_t request, Image& input, Image& output,
                            CHINODEBYPASSINFO* bypass) {
    // The info takes arrays of handles. These locals serve as arrays of one and live only until
    // this call returns.
    CHINODEBUFFERHANDLE in = input.handle();
    CHINODEBUFFERHANDLE out = output.handle();
    CHINODEBYPASSINFO localBypass{};
    CHINODEPROCESSREQUESTINFO info{};
    info.size = sizeof(info);
    info.hNodeSession = node;
    info.frameNum = request;
    info.inputNum = 1;
    info.outputNum = 1;
    info.phInputBuffer = &in;
    info.phOutputBuffer = &out;
    // The node gets a bypass record even if the caller passed none; a test that wants to inspect
    // the result passes its own.
    info.pBypassData = bypass ? bypass : &localBypass;
    return m_callbacks.pProcessRequest(&info);
}

std::vector<MetaWrite> NodeHost::writes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy made under the lock, so the caller can walk it while the node goes on
    // recording.
    return m_writes;
}

std::vector<CacheOp> NodeHost::cache_ops() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cacheOps;
}

void NodeHost::clear_records() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writes.clear();
    m_cacheOps.clear();
}

CDKResult NodeHost::get_metadata(CHIMETADATAINFO* info) {
    // Serves exactly one tag per call, from the dynamic pool; other requests fail.
    if (!g_host || !info || info->metadataType != ChiMetadataDynamic || info->tagNum != 1 || !info->pTagList ||
        !info->pTagData) {
        return CDKResultEFailed;
    }
    std::lock_guard<std::mutex> lock(g_host->m_mutex);
    uint32_t tag = info->pTagList[0];
    CHITAGDATA& data = *info->pTagData;
    std::vector<uint8_t>* found = nullptr;
    // The section bits choose the store and are stripped before the lookup, as tests register
    // plain tag ids. Static entries answer only for request 0, per-request ones only for the exact
    // request id. A tag with neither section fails.
    if (tag & ChiUsecaseMetadataSectionMask) {
        auto it = g_host->m_static.find(tag & ~ChiUsecaseMetadataSectionMask);
        if (it != g_host->m_static.end() && data.requestId == 0) found = &it->second;
    } else if (tag & ChiInputMetadataSectionMask) {
        auto it = g_host->m_request.find({data.requestId, tag & ~ChiInputMetadataSectionMask});
        if (it != g_host->m_request.end()) found = &it->second;
    }
    if (!found) return CDKResultEFailed;
    // Points into the host's own storage without copying, and the lock ends with this call. An
    // entry stored with no bytes succeeds with a null pointer and size 0, unlike a tag that was
    // not stored.
    data.pData = found->empty() ? nullptr : found->data();
    data.dataSize = found->size();
    return CDKResultSuccess;
}

CDKResult NodeHost::set_metadata(CHIMETADATAINFO* info) {
    if (!g_host || !info || info->tagNum != 1 || !info->pTagList || !info->pTagData) return CDKResultEFailed;
    const CHITAGDATA& data = *info->pTagData;
    const uint8_t* bytes = static_cast<const uint8_t*>(data.pData);
    std::lock_guard<std::mutex> lock(g_host->m_mutex);
    // The tag is recorded as the node passed it, section bits included. The bytes are copied
    // because the node's buffer need not outlive the call; a null pointer is recorded as empty
    // whatever its size says.
    g_host->m_writes.push_back({data.requestId, info->pTagList[0],
                                bytes ? std::vector<uint8_t>(bytes, bytes + data.dataSize) : std::vector<uint8_t>()});
    return CDKResultSuccess;
}

CDKResult NodeHost::get_tag_base(CHIVENDORTAGBASEINFO* info) {
    if (!info || !info->pComponentName) return CDKResultEFailed;
    std::string section = info->pComponentName;
    std::string name = info->pTagName ? info->pTagName : "";
    if (section == "com.qti.chi.cameraconfiguration" && name == "PhysicalCameraConfigs") {
        info->vendorTagBase = kConfigTag;
    } else if (section == "com.ostrel.kesto.clientapp" && name == "is_pro_mode") {
        // This section is asked for as a whole: the tag name must be null, and an empty string
        // does not match.
        info->vendorTagBase = kProModeTag;
    } else if (section == "com.qti.node.memcpy" && !info->pTagName) {
        info->vendorTagBase = kNodeSectionBase;
    } else {
        return CDKResultEFailed;
    }
    return CDKResultSuccess;
}

CDKResult NodeHost::cache(CHINODEBUFFERHANDLE buffer, uint32_t invalidate, uint32_t clean) {
    if (!g_host) return CDKResultEFailed;
    std::lock_guard<std::mutex> lock(g_host->m_mutex);
    // Keeps the handle's address, not its contents, so compare it with Image::handle() while that
    // image exists.
    g_host->m_cacheOps.push_back({buffer, invalidate != 0, clean != 0});
    return CDKResultSuccess;
}

CDKResult NodeHost::flush_info(CHIHANDLE, CHINODEFLUSHINFO* info) {
    if (!g_host || !info) return CDKResultEFailed;
    std::lock_guard<std::mutex> lock(g_host->m_mutex);
    // The session is ignored: every node sees the state from set_flush, which is all zeros until a
    // test sets it.
    info->flushInProgress = g_host->m_flush.flushInProgress;
    info->lastFlushedRequestId = g_host->m_flush.lastFlushedRequestId;
    return CDKResultSuccess;
}

}  // namespace dcp_test
