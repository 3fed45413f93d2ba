#pragma once
// The OpenCL loader. The library links no OpenCL driver: it defines every
// entry of opencl/cl_entry_list.h itself, and each goes through its slot of
// one process-wide table. A slot starts at a lazy stub that loads the driver
// library on the first OpenCL call made anywhere in the process; after that it
// holds the driver's function or, when the library or the name is missing, a
// fallback that logs and fails softly. Loading is final.
//
// Libraries tried: the ':'-separated segments of "LIBOPENCL_PATH" (read with
// secure_getenv), then the default paths. Progress and failures are logged
// with tag "opencl-stub" and copied to standard output and standard error.
#include <string>
#include <vector>

namespace dnn {
namespace opencl {

// Makes sure loading has happened; cheap once it has.
void opencl_stub_load();

// One attempt to open one library; writes the handle (null on failure).
bool opencl_stub_try_dlopen(const char* path, void** handle);

// The default paths in the order they are tried.
std::vector<std::string> opencl_stub_default_paths();

// Tests only, before the first OpenCL call: replaces the default paths.
void opencl_stub_set_default_paths_for_test(std::vector<std::string> paths);

}  // namespace opencl
}  // namespace dnn
