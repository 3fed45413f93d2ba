#pragma once
// OpenCL failures. A failed call raises "opencl error %d: %s (%s at %s:%s:%d)"
// (status, its name, the call's text, an empty file and function, the line)
// through the operator library's error handler.
#include "opencl/cl_headers.h"

namespace dnn {

[[noreturn]] void on_opencl_error(cl_int status, const char* expr, const char* file,
                                  const char* func, int line);

namespace opencl {

// The OpenCL 1.2 name of a status ("CL_SUCCESS" .. "CL_INVALID_DEVICE_PARTITION_COUNT");
// "unknown error" for the unassigned -20..-29 and everything outside 0..-68.
const char* opencl_error_name(cl_int status);

// Creation calls: a non-zero err raises the OpenCL error with text; a null
// object with err still 0 (a fallback of a missing function leaves err as the
// caller set it) raises "opencl call returned no object (text at ::line)".
void check_created(const void* object, cl_int err, const char* text, int line);

// For destructors, which log what they cannot release instead of raising.
void log_release_failure(cl_int status, const char* text);

}  // namespace opencl
}  // namespace dnn

#define opencl_check(expr) opencl_check_text(#expr, expr)

#define opencl_check_text(text, expr)                                      \
    do {                                                                   \
        cl_int vyn_cl_status_ = (expr);                                    \
        if (__builtin_expect(vyn_cl_status_ != CL_SUCCESS, 0))             \
            ::dnn::on_opencl_error(vyn_cl_status_, text, "", "", __LINE__); \
    } while (0)

#define opencl_check_created(object, err, text) \
    ::dnn::opencl::check_created(object, err, text, __LINE__)
