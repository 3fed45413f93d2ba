/* A library with a few OpenCL names, for the loader tests: the loader binds
 * these and falls back for the other 98. */
#include "opencl/cl_headers.h"

#define EXPORT __attribute__((visibility("default")))

EXPORT cl_int CL_API_CALL clGetPlatformIDs(cl_uint num_entries, cl_platform_id* platforms,
                                           cl_uint* num_platforms) {
    (void)num_entries;
    (void)platforms;
    if (num_platforms) *num_platforms = 7;
    return CL_SUCCESS;
}

EXPORT cl_int CL_API_CALL clFlush(cl_command_queue queue) {
    (void)queue;
    return 123;
}

EXPORT cl_int CL_API_CALL clFinish(cl_command_queue queue) {
    (void)queue;
    return 124;
}
