#pragma once
// What the SDK hands to the OpenCL backend, after its own argument rules.
#include <cstdint>

namespace sdk {

void set_opencl_cache_path(const char* path);
void set_opencl_algo_policy(const void* bin, uint64_t size);
[[noreturn]] void set_opencl_search_algo(int search_mode);
// perf_hint first, then priority_hint, each 0..2.
void set_opencl_performance(int perf_hint, int priority_hint);
void clear_opencl_global_data();
void enable_opencl_deploy(bool enable);

}  // namespace sdk
