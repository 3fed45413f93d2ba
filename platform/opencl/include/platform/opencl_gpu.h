#pragma once
// Control of the forwarding OpenCL library libvyn_opencl_gpu.so: it forwards
// every OpenCL entry to the system's ICD loader ("libOpenCL.so.1") and shows
// the ICD's device as a GPU of a chosen profile. It also removes the context
// and queue properties the ICD's device refuses (the vendor context hints,
// CL_QUEUE_PRIORITY_KHR), records them, the queue flushes and finishes, kernel
// launches, program builds and context and queue releases in a call log, and
// injects faults and delays. A kernel asked of a program the caller released
// is refused (CL_INVALID_PROGRAM) and logged. Tests reach these functions with
// dlsym on the library the OpenCL loader opened.
//
// The profile at start (and after vyn_opencl_gpu_reset) is the one named by
// "VYN_OPENCL_GPU_PROFILE", "adreno640" when unset:
//   adreno640    QUALCOMM, "OpenCL 2.0 Adreno(TM) 640", cl_qcom_perf_hint,
//                cl_khr_image2d_from_buffer with a pitch alignment of 64
//   mali-g76     ARM "Mali-G76", OpenCL 2.0, cl_khr_priority_hints,
//                cl_khr_image2d_from_buffer with a pitch alignment of 64
//   other        a GPU whose vendor matches no known one, OpenCL 1.2
//   passthrough  the ICD's device as it is
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// A device as shown; null strings and negative numbers keep the ICD's answer.
typedef struct VynOpenclGpuDevice {
    int as_gpu;                    // report CL_DEVICE_TYPE_GPU
    const char* vendor;            // CL_DEVICE_VENDOR
    const char* name;              // CL_DEVICE_NAME
    const char* version;           // CL_DEVICE_VERSION
    const char* extra_extensions;  // appended to CL_DEVICE_EXTENSIONS
    long long pitch_alignment;     // CL_DEVICE_IMAGE_PITCH_ALIGNMENT
    int local_mem_none;            // CL_DEVICE_LOCAL_MEM_TYPE is CL_NONE
} VynOpenclGpuDevice;

// Returns 0, or -1 (nothing changed) for an unknown profile name.
int vyn_opencl_gpu_use_profile(const char* profile);
void vyn_opencl_gpu_set_device(const VynOpenclGpuDevice* device);

// After `skip` more calls of the named entry, the next `count` calls (every
// later call when count < 0) fail with status instead of reaching the ICD.
void vyn_opencl_gpu_fail(const char* entry, unsigned skip, int count, int status);
// Every later call of the named entry first waits that long (0: no wait).
void vyn_opencl_gpu_delay(const char* entry, unsigned microseconds);
// While on, clCreateProgramWithBinary is handed garbage of the same length.
void vyn_opencl_gpu_garbage_binaries(int on);

// The call log, one line per call, joined by '\n'. Copies at most size - 1
// bytes and a NUL; returns the whole length.
size_t vyn_opencl_gpu_call_log(char* buf, size_t size);
void vyn_opencl_gpu_clear_call_log(void);

// Back to the start profile, no faults or delays, an empty log.
void vyn_opencl_gpu_reset(void);

#ifdef __cplusplus
}
#endif
