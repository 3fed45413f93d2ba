// The naive OpenCL memory manager and the image-from-buffer pool.
#include "opencl/memory_manager.h"

#include <random>

#include "dnn/errors.h"
#include "opencl/errors.h"

namespace dnn {
namespace opencl {
namespace {

// The seed is fixed, so the n-th manager made gets the same starting address in each run of the
// program.
constexpr uint32_t kAddressSeed = 19931102;

// One generator for every manager of the process; managers are made rarely.
uint32_t next_address_draw() {
    static std::mutex mutex;
    static std::mt19937 generator(kAddressSeed);
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<uint32_t>(generator());
}

// The image's own buffer, then the image.
void release_image(cl_mem image) {
    cl_mem mem = nullptr;
    opencl_check_text("clGetImageInfo(image, CL_IMAGE_BUFFER, sizeof(cl_mem), &mem, nullptr)",
                      clGetImageInfo(image, CL_IMAGE_BUFFER, sizeof(cl_mem), &mem, nullptr));
    if (mem) opencl_check_text("clReleaseMemObject(mem)", clReleaseMemObject(mem));
    opencl_check_text("clReleaseMemObject(image)", clReleaseMemObject(image));
}

}  // namespace

OpenCLMemoryManager::OpenCLMemoryManager(const OpenCLDeviceProperty& property) {
    m_context = get_opencl_context(property);
    cl_uint alignment = 0;
    opencl_check(clGetDeviceInfo(property.device, CL_DEVICE_MEM_BASE_ADDR_ALIGN, sizeof(cl_uint),
                                 &alignment, nullptr));
    // The device reports bits, so 1024 becomes 128 bytes below. Zero passes the power-of-two test
    // by itself, hence the last condition.
    dnn_assert(!(alignment & (alignment - 1)) && alignment % 8 == 0 && alignment,
               "invalid opencl alignment: %u", alignment);
    m_alignment = alignment / 8;
    cl_ulong total = 0;
    opencl_check(clGetDeviceInfo(property.device, CL_DEVICE_GLOBAL_MEM_SIZE, sizeof(cl_ulong),
                                 &total, nullptr));
    m_total_size = total;
    // Adding m_alignment before rounding down keeps the base nonzero, so no allocation gets
    // address 0: with alignment 128 and a masked draw of 300, 428 / 128 * 128 gives 384.
    const uint64_t base =
            (m_alignment + (next_address_draw() & 0x3FFFFFFFu)) / m_alignment * m_alignment;
    // ~base is UINT64_MAX - base, so address + length in alloc() cannot wrap. The map goes from
    // length to start, and equal lengths may coexist.
    m_size2free_ptr.emplace(~base, base);
}

OpenCLMemoryManager::~OpenCLMemoryManager() {
    // Failures are only logged, as a destructor must not throw. release_image does throw, so each
    // image has its own try and one failure does not keep the others from being released.
    for (auto& i : m_ptr2clmem)
        log_release_failure(clReleaseMemObject(i.second.mem), "clReleaseMemObject(i.second.mem)");
    for (auto& i : m_image_cache) {
        try {
            release_image(i.second);
        } catch (const std::exception& e) {
            dnn_log_error("%s", e.what());
        }
    }
}

// The result is strictly larger than size: with alignment 128, 0 and 100 give 128, and 128 gives
// 256. The address one past an allocation's end thus still belongs to it and is not the start of
// the next one.
uint64_t OpenCLMemoryManager::logical_size(size_t size) const {
    dnn_assert(size <= UINT64_MAX - m_alignment, "opencl allocation of %zu bytes is too large",
               size);
    return (static_cast<uint64_t>(size) + m_alignment) / m_alignment * m_alignment;
}

uint64_t OpenCLMemoryManager::alloc(size_t size) {
    cl_int err = CL_SUCCESS;
    // The real buffer comes first; once it exists, the outer catch releases it if booking an
    // address range fails.
    cl_mem mem = clCreateBuffer(m_context, CL_MEM_READ_WRITE, size, nullptr, &err);
    opencl_check_created(mem, err, "err_num");
    uint64_t address = 0;
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        const uint64_t length = logical_size(size);
        // Takes the shortest free range that fits, uses its front and puts the tail back as a free
        // range. A request for 100 bytes from a free 512 at 384, with alignment 128, takes 128 and
        // leaves 384 free at 512.
        auto it = m_size2free_ptr.lower_bound(length);
        dnn_assert(it != m_size2free_ptr.end(),
                   "Ops! The naive opencl memory cannot allocate more memory");
        address = it->second;
        const uint64_t found_length = it->first;
        const uint64_t rest = found_length - length;
        m_ptr2clmem[address] = MemInfo{mem, size};
        m_size2free_ptr.erase(it);
        auto rest_it =
                rest ? m_size2free_ptr.emplace(rest, address + length) : m_size2free_ptr.end();
        m_used_size += size;
        if (m_alloc_observer) {
            try {
                // The observer runs with m_mutex held, so it must not call back into this manager.
                // If it throws, the split of the free range is undone too.
                m_alloc_observer(address, size);
            } catch (...) {
                // a refused allocation leaves no trace
                m_used_size -= size;
                m_ptr2clmem.erase(address);
                if (rest_it != m_size2free_ptr.end()) m_size2free_ptr.erase(rest_it);
                m_size2free_ptr.emplace(found_length, address);
                throw;
            }
        }
    } catch (...) {
        log_release_failure(clReleaseMemObject(mem), "clReleaseMemObject(mem)");
        throw;
    }
    return address;
}

// The caller holds m_mutex. The address can be handed out again, so images cached for it must go
// with the old buffer. A key that has already left m_image_cache is skipped.
void OpenCLMemoryManager::release_images_of(uint64_t address) {
    auto by = m_images_by_address.find(address);
    if (by == m_images_by_address.end()) return;
    for (const ImageKey& key : by->second) {
        auto img = m_image_cache.find(key);
        if (img == m_image_cache.end()) continue;
        release_image(img->second);
        m_image_cache.erase(img);
    }
    m_images_by_address.erase(by);
}

void OpenCLMemoryManager::free(uint64_t address) {
    AllocObserver observer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto iter = m_ptr2clmem.find(address);
        dnn_assert(iter != m_ptr2clmem.end());
        // Copied so that it can be called without the lock; unlike in alloc(), it may use the
        // manager.
        observer = m_alloc_observer;
    }
    // Asked before the release: work recorded on the buffer may still run,
    // so a refused release keeps it.
    if (observer) observer(address, 0);
    cl_mem mem;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Looked up again because the lock was dropped: another thread may have freed the address
        // meanwhile.
        auto iter = m_ptr2clmem.find(address);
        dnn_assert(iter != m_ptr2clmem.end());
        mem = iter->second.mem;
        m_used_size -= iter->second.size;
        // The same rounding as in alloc() gives back exactly the length taken there.
        m_size2free_ptr.emplace(logical_size(iter->second.size), address);
        m_ptr2clmem.erase(iter);
        release_images_of(address);
    }
    opencl_check_text("clReleaseMemObject(mem_obj)", clReleaseMemObject(mem));
}

CLMemRef OpenCLMemoryManager::get_cl_mem(uint64_t address, size_t size_in_bytes,
                                         int64_t span_offset) {
    // span_offset may be negative; the unsigned sum then wraps to the right lower address.
    const uint64_t cur_ptr = address + static_cast<uint64_t>(span_offset);
    uint64_t origin_ptr;
    MemInfo info;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The entry before the first start above cur_ptr has the greatest start at or below it;
        // begin means there is none.
        auto it = m_ptr2clmem.upper_bound(cur_ptr);
        dnn_assert(it != m_ptr2clmem.begin(), "invalid memory request: %p",
                   reinterpret_cast<void*>(cur_ptr));
        --it;
        origin_ptr = it->first;
        info = it->second;
    }
    // written so that no sum can wrap
    const bool inside = origin_ptr <= cur_ptr && cur_ptr - origin_ptr <= info.size &&
                        size_in_bytes <= info.size - (cur_ptr - origin_ptr) &&
                        address >= origin_ptr;
    dnn_assert_expr(
            "origin_ptr <= cur_ptr && cur_ptr + size_in_bytes <= origin_ptr + "
            "mem_info.second.size",
            inside,
            "invalid get_cl_mem request: origin_ptr=%p cur_ptr=%p req_size=%zu "
            "mem_size=%zu",
            reinterpret_cast<void*>(origin_ptr), reinterpret_cast<void*>(cur_ptr), size_in_bytes,
            info.size);
    // The offset is that of address, without span_offset. For 100 bytes at 384, address 394 and
    // span_offset 10 give cur_ptr 404: a request of 80 bytes just fits, 81 fails, and the offset
    // is 10.
    return CLMemRef{info.mem, static_cast<size_t>(address - origin_ptr)};
}

uint64_t OpenCLMemoryManager::used_size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_used_size;
}

OpenCLMemoryManager::AllocObserver OpenCLMemoryManager::exchange_alloc_observer(
        AllocObserver observer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The caller gets the previous observer back. A free() that has already copied it may still
    // call it after this returns.
    std::swap(observer, m_alloc_observer);
    return observer;
}

ImageFromBufferEntry::~ImageFromBufferEntry() {
    if (m_mem) log_release_failure(clReleaseMemObject(m_mem), "clReleaseMemObject(m_mem)");
    for (auto& i : m_images) {
        Image& img = i.second;
        // An empty slot holds neither object. One without the other is logged and not released.
        if (!img.m_img && !img.m_own_mem) continue;
        if (!img.m_img || !img.m_own_mem) {
            dnn_log_error("assertion `m_img && m_own_mem' failed; image entry leaked");
            continue;
        }
        log_release_failure(clReleaseMemObject(img.m_img), "clReleaseMemObject(m_img)");
        log_release_failure(clReleaseMemObject(img.m_own_mem), "clReleaseMemObject(m_own_mem)");
    }
}

ImageFromBufferPool::ImageFromBufferPool(cl_context context, cl_device_id device)
        : m_context(context) {
    cl_uint align = 0;
    opencl_check(clGetDeviceInfo(device, CL_DEVICE_IMAGE_PITCH_ALIGNMENT, sizeof(cl_uint), &align,
                                 nullptr));
    dnn_assert(align && !(align & (align - 1)), "invalid CL_DEVICE_IMAGE_PITCH_ALIGNMENT: %u",
               align);
    m_pitch_alignment = align;
    m_entries.reserve(4);
}

ImageFromBufferPool::~ImageFromBufferPool() {
    // After the lookup, the entries go one by one from the back.
    m_by_mem.clear();
    while (!m_entries.empty()) m_entries.pop_back();
}

}  // namespace opencl
}  // namespace dnn
