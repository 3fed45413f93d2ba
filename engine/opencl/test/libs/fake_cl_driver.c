/* A driver of programs only, for the program-cache tests on every lane: a
 * program is a counted token, its binary the bytes "FAKEBIN" and the source
 * length; a build with "-fail" in its options fails. Thread-safe. */
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#include "opencl/cl_headers.h"

/* Keeps the names visible to a symbol lookup even when the build hides symbols by default. */
#define EXPORT __attribute__((visibility("default")))

struct _cl_program {
    size_t source_length;
};
struct _cl_kernel {
    /* Only a kernel's address matters; standard C wants at least one member in a struct. */
    int unused;
};

/* The live counts fall again on release, the build counts only grow. A build is counted when the
   program is created, not in clBuildProgram, so one that then fails to build counts too. */
static atomic_int g_live_programs;
static atomic_int g_live_kernels;
static atomic_int g_source_builds;
static atomic_int g_binary_builds;

/* These are two separate loads, so the sum is exact only while no other thread creates or releases
   objects. */
EXPORT int fake_cl_live_objects(void) { return g_live_programs + g_live_kernels; }
EXPORT int fake_cl_source_builds(void) { return g_source_builds; }
EXPORT int fake_cl_binary_builds(void) { return g_binary_builds; }

/* The length is all a program remembers, and clGetProgramInfo later writes it into the binary. */
static cl_program new_program(size_t source_length) {
    cl_program p = malloc(sizeof(*p));
    p->source_length = source_length;
    atomic_fetch_add(&g_live_programs, 1);
    return p;
}

EXPORT cl_program CL_API_CALL clCreateProgramWithSource(cl_context context, cl_uint count,
                                                        const char** strings,
                                                        const size_t* lengths, cl_int* errcode_ret) {
    (void)context;
    (void)strings;
    *errcode_ret = CL_SUCCESS;
    atomic_fetch_add(&g_source_builds, 1);
    /* Only the first string's length is kept, or 0 when no lengths are given; the source text is
       not read. The caller must pass a valid errcode_ret. */
    return new_program(count && lengths ? lengths[0] : 0);
}

EXPORT cl_program CL_API_CALL clCreateProgramWithBinary(cl_context context, cl_uint num_devices,
                                                        const cl_device_id* devices,
                                                        const size_t* lengths,
                                                        const unsigned char** binaries,
                                                        cl_int* binary_status, cl_int* errcode_ret) {
    (void)context;
    (void)devices;
    /* A binary is 16 bytes: "FAKEBIN" and its zero byte at 0 to 7, the source length at 8 to 15,
       which takes an 8-byte size_t. A refused binary is not counted as a build. */
    if (num_devices != 1 || lengths[0] != 16 || memcmp(binaries[0], "FAKEBIN", 7) != 0) {
        *binary_status = CL_INVALID_BINARY;
        *errcode_ret = CL_INVALID_BINARY;
        return NULL;
    }
    size_t source_length = 0;
    memcpy(&source_length, binaries[0] + 8, sizeof(source_length));
    *binary_status = CL_SUCCESS;
    *errcode_ret = CL_SUCCESS;
    atomic_fetch_add(&g_binary_builds, 1);
    return new_program(source_length);
}

EXPORT cl_int CL_API_CALL clBuildProgram(cl_program program, cl_uint num_devices,
                                         const cl_device_id* devices, const char* options,
                                         void(CL_CALLBACK* notify)(cl_program, void*),
                                         void* user_data) {
    (void)program;
    (void)num_devices;
    (void)devices;
    (void)notify;
    (void)user_data;
    /* Only the options decide the outcome; null options succeed. */
    return options && strstr(options, "-fail") ? CL_BUILD_PROGRAM_FAILURE : CL_SUCCESS;
}

EXPORT cl_int CL_API_CALL clGetProgramBuildInfo(cl_program program, cl_device_id device,
                                                cl_program_build_info param, size_t size,
                                                void* value, size_t* size_ret) {
    static const char kLog[] = "fake build log";
    (void)program;
    (void)device;
    if (param != CL_PROGRAM_BUILD_LOG) return CL_INVALID_VALUE;
    /* The size includes the terminator, 15 here, so a caller can ask for it with a null value
       first and then fetch the text. A smaller buffer gets a cut text without a terminator. */
    if (size_ret) *size_ret = sizeof(kLog);
    if (value) memcpy(value, kLog, size < sizeof(kLog) ? size : sizeof(kLog));
    return CL_SUCCESS;
}

EXPORT cl_int CL_API_CALL clCreateKernelsInProgram(cl_program program, cl_uint num_kernels,
                                                   cl_kernel* kernels, cl_uint* num_kernels_ret) {
    (void)program;
    if (num_kernels_ret) *num_kernels_ret = 1;
    /* Null kernels ask for the count alone and create nothing. Each call with room makes a new
       kernel that needs its own release. */
    if (kernels && num_kernels >= 1) {
        kernels[0] = malloc(sizeof(struct _cl_kernel));
        atomic_fetch_add(&g_live_kernels, 1);
    }
    return CL_SUCCESS;
}

EXPORT cl_int CL_API_CALL clGetProgramInfo(cl_program program, cl_program_info param, size_t size,
                                           void* value, size_t* size_ret) {
    (void)size_ret;
    if (param == CL_PROGRAM_BINARY_SIZES && size == sizeof(size_t)) {
        *(size_t*)value = 16;
        return CL_SUCCESS;
    }
    if (param == CL_PROGRAM_BINARIES && size == sizeof(unsigned char*)) {
        /* value points to an array of one pointer, for one device, and the buffer behind it must
           hold the 16 bytes reported above. Copying 8 bytes takes the zero byte of "FAKEBIN"
           along. */
        unsigned char* out = *(unsigned char**)value;
        memcpy(out, "FAKEBIN", 8);
        memcpy(out + 8, &program->source_length, sizeof(size_t));
        return CL_SUCCESS;
    }
    return CL_INVALID_VALUE;
}

EXPORT cl_int CL_API_CALL clReleaseProgram(cl_program program) {
    /* There is no reference count: the first release frees the program, so it takes exactly one. */
    free(program);
    atomic_fetch_sub(&g_live_programs, 1);
    return CL_SUCCESS;
}

EXPORT cl_int CL_API_CALL clReleaseKernel(cl_kernel kernel) {
    free(kernel);
    atomic_fetch_sub(&g_live_kernels, 1);
    return CL_SUCCESS;
}
