#pragma once
// Tests on PoCL: the forwarding library (platform/opencl) as the OpenCL
// library, its control functions, and a platform and device from it. Only
// for bodies run in a child process (run_in_child).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "opencl/cl_headers.h"
#include "platform/opencl_gpu.h"

namespace opencl_test {

class Gpu {
public:
    // Points the loader at the forwarding library and PoCL's cache at dir,
    // shown as the given profile. Before the child's first OpenCL call.
    Gpu(const std::string& pocl_cache_dir, const char* profile = "adreno640") {
        setenv("LIBOPENCL_PATH", VYN_OPENCL_GPU_PATH, 1);
        setenv("POCL_CACHE_DIR", pocl_cache_dir.c_str(), 1);
        setenv("VYN_OPENCL_GPU_PROFILE", profile, 1);
        m_as_gpu = std::string(profile) != "passthrough";
        m_lib = dlopen(VYN_OPENCL_GPU_PATH, RTLD_LAZY);
        if (!m_lib) ADD_FAILURE() << dlerror();
    }

    template <typename Fn>
    Fn* fn(const char* name) const {
        void* f = m_lib ? dlsym(m_lib, name) : nullptr;
        if (!f) ADD_FAILURE() << "no " << name;
        return reinterpret_cast<Fn*>(f);
    }

    void use_profile(const char* profile) const {
        EXPECT_EQ(0, fn<decltype(vyn_opencl_gpu_use_profile)>("vyn_opencl_gpu_use_profile")(profile));
    }
    void set_device(const VynOpenclGpuDevice& device) const {
        fn<decltype(vyn_opencl_gpu_set_device)>("vyn_opencl_gpu_set_device")(&device);
    }
    void fail(const char* entry, unsigned skip, int count, cl_int status) const {
        fn<decltype(vyn_opencl_gpu_fail)>("vyn_opencl_gpu_fail")(entry, skip, count, status);
    }
    void delay(const char* entry, unsigned microseconds) const {
        fn<decltype(vyn_opencl_gpu_delay)>("vyn_opencl_gpu_delay")(entry, microseconds);
    }
    void garbage_binaries(bool on) const {
        fn<decltype(vyn_opencl_gpu_garbage_binaries)>("vyn_opencl_gpu_garbage_binaries")(on);
    }
    std::vector<std::string> call_log() const {
        auto get = fn<decltype(vyn_opencl_gpu_call_log)>("vyn_opencl_gpu_call_log");
        std::string text(get(nullptr, 0) + 1, '\0');
        get(&text[0], text.size());
        std::vector<std::string> lines;
        std::istringstream in(text.c_str());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    void clear_call_log() const {
        fn<decltype(vyn_opencl_gpu_clear_call_log)>("vyn_opencl_gpu_clear_call_log")();
    }

    // PoCL's device, found as a GPU unless the start profile is "passthrough".
    cl_device_id device() const {
        cl_platform_id platform = nullptr;
        cl_device_id device = nullptr;
        EXPECT_EQ(CL_SUCCESS, clGetPlatformIDs(1, &platform, nullptr));
        EXPECT_EQ(CL_SUCCESS, clGetDeviceIDs(platform, m_as_gpu ? CL_DEVICE_TYPE_GPU : CL_DEVICE_TYPE_ALL,
                                             1, &device, nullptr));
        return device;
    }

private:
    void* m_lib = nullptr;
    bool m_as_gpu = true;
};

inline size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : lines) n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
}

inline std::vector<std::string> lines_with(const std::vector<std::string>& lines,
                                           const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
}

// The last kernel launch of a call log.
inline std::string last_launch(const std::vector<std::string>& calls) {
    auto launches = lines_with(calls, "clEnqueueNDRangeKernel");
    return launches.empty() ? "<no launch>" : launches.back();
}

}  // namespace opencl_test
