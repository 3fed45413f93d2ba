#pragma once
// Process-wide OpenCL settings, reached by the analysis SDK's exported
// setters and by its shutdown.
#include <atomic>
#include <cstddef>
#include <cstdint>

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

// Drops every program and the cache file in use, empties the policy cache and
// releases the cached OpenCL contexts (the next runtime creates fresh ones).
// Run it after the comp nodes' finalize.
void opencl_clear_global_data();

// Performance and priority hints: 0 low, 1 normal, 2 high, both initially 2.
// Read when a context or a queue is created, so a change affects only those
// created afterwards; a value outside 0..2 fails that creation. The SDK's
// setter stores both values and then sets g_opencl_hints_set.
enum GPUPerfHint : uint32_t {
    GPU_PERF_HINT_LOW = 0,
    GPU_PERF_HINT_NORMAL = 1,
    GPU_PERF_HINT_HIGH = 2
};
enum GPUPriorityHint : uint32_t {
    GPU_PRIORITY_HINT_LOW = 0,
    GPU_PRIORITY_HINT_NORMAL = 1,
    GPU_PRIORITY_HINT_HIGH = 2,
};
extern std::atomic<uint32_t> g_opencl_perf_hint;
extern std::atomic<uint32_t> g_opencl_priority_hint;
// Queues get the priority hint only once it is set; MED before.
extern std::atomic<bool> g_opencl_hints_set;

}  // namespace opencl
}  // namespace dnn
