#pragma once
// What an OpenCL device is: the GPU family packed into one word, the OpenCL
// version, the extensions and the limits the backend uses.
#include <cstddef>
#include <cstdint>
#include <string>

#include "opencl/cl_headers.h"

namespace dnn {
namespace opencl {

enum class GPUVendor : uint32_t {
    NO_GPU = 0,
    ARM = 1,  // Mali
    QUALCOMM = 2,  // Adreno
    NVIDIA = 3,
    INTEL = 4,
    IMAGINATION = 5,  // PowerVR
    AMD = 6,
    OTHER_VENDOR = 31,  // a GPU whose vendor string matched none of the others
};

// Bit 0 zero, bits 1-5 the vendor, 6-10 the series (0 when not recognised),
// 11-31 the model. Consumers test the vendor as (word & 0x3e) == vendor << 1.
class GPUType {
public:
    GPUType() = default;
    explicit GPUType(uint32_t word) : m_word(word) {}
    // Fields wider than their bits lose their high bits, as a shift in 32 bits does.
    static GPUType make(GPUVendor vendor, uint32_t series, uint32_t model) {
        return GPUType(((static_cast<uint32_t>(vendor) & 0x1f) << 1) | ((series & 0x1f) << 6) |
                       (model << 11));
    }

    uint32_t word() const { return m_word; }
    GPUVendor vendor() const { return static_cast<GPUVendor>((m_word >> 1) & 0x1f); }
    uint32_t series() const { return (m_word >> 6) & 0x1f; }
    uint32_t model() const { return m_word >> 11; }

private:
    uint32_t m_word = 0;
};

// A value record built from a device; only GPUs get one.
class OpenCLDeviceInfo {
public:
    // Fails "No GPU in current device" for a device that is not exactly a GPU,
    // and with the failed call's text when a query fails.
    explicit OpenCLDeviceInfo(cl_device_id device);

    // One reply of clGetDeviceInfo, at exactly the length the driver reports
    // (normally with the terminating NUL).
    std::string get_device_info_string(cl_device_info info) const;

    GPUType m_gpu_type;
    uint16_t m_opencl_version = 0;  // major * 100 + minor
    cl_device_id m_device_id = nullptr;
    std::string m_extensions;
    // Lower-cased; the version text instead of the name on QUALCOMM devices.
    std::string m_device_name;
    size_t m_image2d_max_height = 0;
    size_t m_image2d_max_width = 0;
    size_t m_max_work_group_size = 0;
    uint64_t m_max_mem_alloc_size = 0;
    size_t m_image_pitch_alignment = 0;  // in pixels; 0 without image2d-from-buffer
    uint64_t m_local_mem_size = 0;  // 0 when the device has no local memory
    bool m_support_image2d_from_buffer = false;

private:
    void classify(const std::string& vendor);
    void read_version();
    void read_limits();
};

}  // namespace opencl
}  // namespace dnn
