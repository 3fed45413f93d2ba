/*
 * Checks the OpenCL settings a client passes and hands them to the dnn layer's global state. Each
 * exported function runs its sdk counterpart inside run_entry and returns VYN_STATUS_OK when that
 * comes back; a refused value leaves through engine_assert or engine_throw before anything is
 * stored. The settings are process-wide and not tied to one context.
 */
#include "sdk/opencl_settings.h"

#include <cstddef>
#include <limits>

#include "engine/error.h"
#include "opencl/global_settings.h"
#include "sdk/entry.h"
#include "vynbase_fd.h"

namespace sdk {

namespace {

bool is_hint(int value) { return value >= 0 && value <= 2; }

}  // namespace

void set_opencl_cache_path(const char* path) {
    engine_assert(path);
    dnn::opencl::opencl_set_cache_path(path);
}

void set_opencl_algo_policy(const void* bin, uint64_t size) {
    const void* algo_policy_bin = bin;
    engine_assert(algo_policy_bin);
    // Matters where size_t has 32 bits: there a size of 4294967296 would be cut to 0 by the cast
    // below.
    engine_assert(size <= std::numeric_limits<size_t>::max());
    dnn::opencl::opencl_set_algo_policy(bin, static_cast<size_t>(size));
}

void set_opencl_search_algo(int search_mode) {
    // The two known modes are refused as well; they only get a different message from unknown
    // ones.
    if (search_mode == 0 || search_mode == 1) engine_throw("disable search algo at compile time");
    engine_throw("unknown VYNOpenclSearchMode search_mode");
}

void set_opencl_performance(int perf_hint, int priority_hint) {
    // Both hints are checked before either is stored, so a bad priority_hint does not leave a new
    // perf_hint behind.
    if (!is_hint(perf_hint)) engine_throw("unknown VYNOpenclPerfHint perf_hint");
    if (!is_hint(priority_hint)) engine_throw("unknown VYNOpenclPriorityHint priority_hint");
    // Both values before the flag: a node that sees the flag sees them.
    dnn::opencl::g_opencl_perf_hint.store(static_cast<uint32_t>(perf_hint));
    dnn::opencl::g_opencl_priority_hint.store(static_cast<uint32_t>(priority_hint));
    dnn::opencl::g_opencl_hints_set.store(true);
}

void clear_opencl_global_data() { dnn::opencl::opencl_clear_global_data(); }

void enable_opencl_deploy(bool enable) { dnn::opencl::g_opencl_deploy.store(enable); }

}  // namespace sdk

using sdk::run_entry;

int VYN_set_opencl_cache(const char* path) {
    return run_entry([&] {
        sdk::set_opencl_cache_path(path);
        return int(VYN_STATUS_OK);
    });
}

int VYN_set_opencl_algo_policy(const void* bin, uint64_t size) {
    return run_entry([&] {
        sdk::set_opencl_algo_policy(bin, size);
        return int(VYN_STATUS_OK);
    });
}

int VYN_set_opencl_search_algo(const void*, int search_mode) {
    // The explicit int is needed because the body has no return statement: every mode ends in a
    // throw.
    return run_entry([&]() -> int { sdk::set_opencl_search_algo(search_mode); });
}

int VYN_set_opencl_performance(int perf_hint, int priority_hint) {
    return run_entry([&] {
        sdk::set_opencl_performance(perf_hint, priority_hint);
        return int(VYN_STATUS_OK);
    });
}

int VYN_clear_opencl_global_data(void) {
    return run_entry([] {
        sdk::clear_opencl_global_data();
        return int(VYN_STATUS_OK);
    });
}

int VYN_enable_opencl_deploy(bool enable) {
    return run_entry([&] {
        sdk::enable_opencl_deploy(enable);
        return int(VYN_STATUS_OK);
    });
}
