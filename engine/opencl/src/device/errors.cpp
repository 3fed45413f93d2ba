/*
 * Turns OpenCL status codes into readable messages and routes them by how serious they are.
 * on_opencl_error and check_created hand failures to the library's ErrorHandler, while
 * log_release_failure writes a log line and lets the caller go on. The messages for a status code
 * take their text from opencl_error_name, so a code added there shows up in both the reports and
 * the log.
 */
#include "opencl/errors.h"

#include "dnn/errors.h"

namespace dnn {

// The number is printed beside the name, so a code the table does not know can still be identified
// from the message.
void on_opencl_error(cl_int status, const char* expr, const char* file, const char* func,
                     int line) {
    ErrorHandler::on_error(ssprintf("opencl error %d: %s (%s at %s:%s:%d)", status,
                                    opencl::opencl_error_name(status), expr, file, func, line));
}

namespace opencl {

// Returns string literals, so the caller frees nothing and may keep the pointer.
const char* opencl_error_name(cl_int status) {
// The # operator takes its argument before macro expansion, so the text is the constant's name and
// not its number. Wrapping this in another macro that passes the code on would expand it first and
// print the number.
#define VYN_CL_NAME(code) \
    case code:            \
        return #code;
    // Each value may appear once: a second name for the same number would be a duplicate case
    // label and would not compile.
    switch (status) {
        VYN_CL_NAME(CL_SUCCESS)
        VYN_CL_NAME(CL_DEVICE_NOT_FOUND)
        VYN_CL_NAME(CL_DEVICE_NOT_AVAILABLE)
        VYN_CL_NAME(CL_COMPILER_NOT_AVAILABLE)
        VYN_CL_NAME(CL_MEM_OBJECT_ALLOCATION_FAILURE)
        VYN_CL_NAME(CL_OUT_OF_RESOURCES)
        VYN_CL_NAME(CL_OUT_OF_HOST_MEMORY)
        VYN_CL_NAME(CL_PROFILING_INFO_NOT_AVAILABLE)
        VYN_CL_NAME(CL_MEM_COPY_OVERLAP)
        VYN_CL_NAME(CL_IMAGE_FORMAT_MISMATCH)
        VYN_CL_NAME(CL_IMAGE_FORMAT_NOT_SUPPORTED)
        VYN_CL_NAME(CL_BUILD_PROGRAM_FAILURE)
        VYN_CL_NAME(CL_MAP_FAILURE)
        VYN_CL_NAME(CL_MISALIGNED_SUB_BUFFER_OFFSET)
        VYN_CL_NAME(CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST)
        VYN_CL_NAME(CL_COMPILE_PROGRAM_FAILURE)
        VYN_CL_NAME(CL_LINKER_NOT_AVAILABLE)
        VYN_CL_NAME(CL_LINK_PROGRAM_FAILURE)
        VYN_CL_NAME(CL_DEVICE_PARTITION_FAILED)
        VYN_CL_NAME(CL_KERNEL_ARG_INFO_NOT_AVAILABLE)
        VYN_CL_NAME(CL_INVALID_VALUE)
        VYN_CL_NAME(CL_INVALID_DEVICE_TYPE)
        VYN_CL_NAME(CL_INVALID_PLATFORM)
        VYN_CL_NAME(CL_INVALID_DEVICE)
        VYN_CL_NAME(CL_INVALID_CONTEXT)
        VYN_CL_NAME(CL_INVALID_QUEUE_PROPERTIES)
        VYN_CL_NAME(CL_INVALID_COMMAND_QUEUE)
        VYN_CL_NAME(CL_INVALID_HOST_PTR)
        VYN_CL_NAME(CL_INVALID_MEM_OBJECT)
        VYN_CL_NAME(CL_INVALID_IMAGE_FORMAT_DESCRIPTOR)
        VYN_CL_NAME(CL_INVALID_IMAGE_SIZE)
        VYN_CL_NAME(CL_INVALID_SAMPLER)
        VYN_CL_NAME(CL_INVALID_BINARY)
        VYN_CL_NAME(CL_INVALID_BUILD_OPTIONS)
        VYN_CL_NAME(CL_INVALID_PROGRAM)
        VYN_CL_NAME(CL_INVALID_PROGRAM_EXECUTABLE)
        VYN_CL_NAME(CL_INVALID_KERNEL_NAME)
        VYN_CL_NAME(CL_INVALID_KERNEL_DEFINITION)
        VYN_CL_NAME(CL_INVALID_KERNEL)
        VYN_CL_NAME(CL_INVALID_ARG_INDEX)
        VYN_CL_NAME(CL_INVALID_ARG_VALUE)
        VYN_CL_NAME(CL_INVALID_ARG_SIZE)
        VYN_CL_NAME(CL_INVALID_KERNEL_ARGS)
        VYN_CL_NAME(CL_INVALID_WORK_DIMENSION)
        VYN_CL_NAME(CL_INVALID_WORK_GROUP_SIZE)
        VYN_CL_NAME(CL_INVALID_WORK_ITEM_SIZE)
        VYN_CL_NAME(CL_INVALID_GLOBAL_OFFSET)
        VYN_CL_NAME(CL_INVALID_EVENT_WAIT_LIST)
        VYN_CL_NAME(CL_INVALID_EVENT)
        VYN_CL_NAME(CL_INVALID_OPERATION)
        VYN_CL_NAME(CL_INVALID_GL_OBJECT)
        VYN_CL_NAME(CL_INVALID_BUFFER_SIZE)
        VYN_CL_NAME(CL_INVALID_MIP_LEVEL)
        VYN_CL_NAME(CL_INVALID_GLOBAL_WORK_SIZE)
        VYN_CL_NAME(CL_INVALID_PROPERTY)
        VYN_CL_NAME(CL_INVALID_IMAGE_DESCRIPTOR)
        VYN_CL_NAME(CL_INVALID_COMPILER_OPTIONS)
        VYN_CL_NAME(CL_INVALID_LINKER_OPTIONS)
        VYN_CL_NAME(CL_INVALID_DEVICE_PARTITION_COUNT)
        default:
            // Vendor extensions may return codes outside the table, so the result is a fixed text
            // and not null, which keeps it valid for %s.
            return "unknown error";
    }
#undef VYN_CL_NAME
}

// For calls that return an object and report their status through an out parameter. Both are
// tested, so a null object is reported even when the status says CL_SUCCESS.
void check_created(const void* object, cl_int err, const char* text, int line) {
    if (err != CL_SUCCESS) on_opencl_error(err, text, "", "", line);
    if (!object)
        ErrorHandler::on_error(ssprintf("opencl call returned no object (%s at ::%d)", text, line));
}

// For clean-up paths, where the object is being given up anyway and raising an error could hide an
// earlier one. Success logs nothing.
void log_release_failure(cl_int status, const char* text) {
    if (status != CL_SUCCESS)
        dnn_log_error("opencl error %d: %s (%s), ignored", status, opencl_error_name(status), text);
}

}  // namespace opencl
}  // namespace dnn
