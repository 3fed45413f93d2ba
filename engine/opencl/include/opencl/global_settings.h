#pragma once
// Process-wide OpenCL settings, reached by the analysis SDK's exported
// setters and by its shutdown.
#include <atomic>
#include <cstddef>

namespace dnn {
namespace opencl {

// Deploy mode: programs built from source are not stored in the cache file,
// and a cache path given while a cache file is in use adds that file's
// binaries instead of replacing the file. Initially false.
extern std::atomic<bool> g_opencl_deploy;

// Uses the cache file at path from now on (path must not be null; fails
// "path"). Outside deploy mode, or with no cache file in use, the programs
// built so far are dropped.
void opencl_set_cache_path(const char* path);

// Parses an algorithm-policy blob into the process-wide policy cache (the
// blob must not be null; fails "algo_policy_bin").
void opencl_set_algo_policy(const void* algo_policy_bin, size_t size);

// Drops every program and the cache file in use and empties the policy cache.
void opencl_clear_global_data();

}  // namespace opencl
}  // namespace dnn
