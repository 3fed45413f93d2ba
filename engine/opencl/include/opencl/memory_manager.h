#pragma once
// The naive OpenCL memory: every device allocation is its own buffer, given
// a made-up address in a private 64-bit space; any address inside an
// allocation resolves back to the buffer and a byte offset. Freed ranges are
// reused by best fit and never merged.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "opencl/cl_headers.h"
#include "opencl/runtime.h"

namespace dnn {
namespace opencl {

struct MemInfo {
    cl_mem mem = nullptr;
    size_t size = 0;  // as requested
};

struct CLMemRef {
    cl_mem mem = nullptr;
    size_t offset = 0;  // bytes into mem
};

class OpenCLMemoryManager {
public:
    // Called after each allocation (address, size) with the manager's mutex
    // held, and before each free (address, 0) without it. One that throws
    // refuses: the allocation or the free leaves no trace.
    using AllocObserver = std::function<void(uint64_t address, size_t size)>;

    explicit OpenCLMemoryManager(const OpenCLDeviceProperty& property);
    ~OpenCLMemoryManager();
    OpenCLMemoryManager(const OpenCLMemoryManager&) = delete;
    OpenCLMemoryManager& operator=(const OpenCLMemoryManager&) = delete;

    // A buffer of exactly size bytes; its made-up start address.
    uint64_t alloc(size_t size);
    // address must start a live allocation.
    void free(uint64_t address);
    // The allocation holding the bytes [address + span_offset,
    // address + span_offset + size_in_bytes), with offset = address minus its
    // start (the span is only checked: negative strides place it before the
    // address).
    CLMemRef get_cl_mem(uint64_t address, size_t size_in_bytes, int64_t span_offset);

    cl_context context() const { return m_context; }
    // Bytes; the device's CL_DEVICE_MEM_BASE_ADDR_ALIGN.
    size_t alignment() const { return m_alignment; }
    uint64_t total_size() const { return m_total_size; }
    uint64_t used_size();

    // Installs an observer (or none); returns the one it replaces.
    AllocObserver exchange_alloc_observer(AllocObserver observer);

private:
    struct ImageKey {
        uint64_t address;
        uint32_t a, b, c;
        bool operator==(const ImageKey& o) const {
            return address == o.address && a == o.a && b == o.b && c == o.c;
        }
    };
    struct ImageKeyHash {
        size_t operator()(const ImageKey& k) const {
            return std::hash<uint64_t>()(k.address) ^ (size_t(k.a) << 1) ^ (size_t(k.b) << 2) ^
                   (size_t(k.c) << 3);
        }
    };

    uint64_t logical_size(size_t size) const;
    void release_images_of(uint64_t address);

    cl_context m_context = nullptr;
    size_t m_alignment = 0;
    std::mutex m_mutex;  // guards everything below
    std::map<uint64_t, MemInfo> m_ptr2clmem;
    std::multimap<uint64_t, uint64_t> m_size2free_ptr;  // length -> start, oldest first
    uint64_t m_used_size = 0;
    uint64_t m_total_size = 0;
    AllocObserver m_alloc_observer;
    // No operation of this system creates images; free and destruction
    // release whatever these hold.
    std::unordered_map<ImageKey, cl_mem, ImageKeyHash> m_image_cache;
    std::unordered_map<uint64_t, std::vector<ImageKey>> m_images_by_address;
};

// Images over buffers; made by runtimes of devices that may create them. No
// operation of this system adds entries.
class ImageFromBufferEntry {
public:
    ImageFromBufferEntry() = default;
    ~ImageFromBufferEntry();
    ImageFromBufferEntry(const ImageFromBufferEntry&) = delete;
    ImageFromBufferEntry& operator=(const ImageFromBufferEntry&) = delete;

    struct Image {
        cl_mem m_img = nullptr;
        cl_mem m_own_mem = nullptr;  // set together with m_img
    };
    cl_mem m_mem = nullptr;
    std::unordered_map<uint64_t, Image> m_images;
};

class ImageFromBufferPool {
public:
    // Fails "invalid CL_DEVICE_IMAGE_PITCH_ALIGNMENT: %u" unless the
    // device's pitch alignment is a non-zero power of two.
    ImageFromBufferPool(cl_context context, cl_device_id device);
    ~ImageFromBufferPool();

    uint32_t pitch_alignment() const { return m_pitch_alignment; }

private:
    cl_context m_context;
    uint32_t m_pitch_alignment = 0;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<ImageFromBufferEntry>> m_entries;
    std::unordered_map<cl_mem, ImageFromBufferEntry*> m_by_mem;
};

}  // namespace opencl
}  // namespace dnn
