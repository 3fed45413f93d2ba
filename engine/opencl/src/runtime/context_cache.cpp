// The process-wide cache of OpenCL contexts, made with the vendor's hints,
// and the clearing of all OpenCL global data.
#include "dnn/errors.h"
#include "opencl/algo_cache.h"
#include "opencl/device_info.h"
#include "opencl/errors.h"
#include "opencl/global_settings.h"
#include "opencl/program_cache.h"
#include "opencl/runtime.h"

namespace dnn {
namespace opencl {

// The hints are read when a context is made; a later change does not alter contexts already
// cached.
std::atomic<uint32_t> g_opencl_perf_hint{GPU_PERF_HINT_HIGH};
std::atomic<uint32_t> g_opencl_priority_hint{GPU_PRIORITY_HINT_HIGH};
std::atomic<bool> g_opencl_hints_set{false};

namespace {

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Indexes the table directly, so hint must be below 3; get() checks the upper bound before
// calling.
cl_context_properties qcom_perf_value(uint32_t hint) {
    static const cl_context_properties kValues[] = {CL_PERF_HINT_LOW_QCOM, CL_PERF_HINT_NORMAL_QCOM,
                                                    CL_PERF_HINT_HIGH_QCOM};
    return kValues[hint];
}

cl_context_properties qcom_priority_value(uint32_t hint) {
    static const cl_context_properties kValues[] = {
            CL_PRIORITY_HINT_LOW_QCOM, CL_PRIORITY_HINT_NORMAL_QCOM, CL_PRIORITY_HINT_HIGH_QCOM};
    return kValues[hint];
}

}  // namespace

OpenCLContextCache& OpenCLContextCache::instance() {
    static OpenCLContextCache cache;
    return cache;
}

OpenCLContextCache::~OpenCLContextCache() {
    try {
        release_all();
    } catch (...) {
        // at process exit: nothing may escape
    }
}

// The lock is held through creation, so two threads asking for the same device cannot make two
// contexts. The returned handle still belongs to the cache and is released by release_all().
cl_context OpenCLContextCache::get(const OpenCLDeviceProperty& property) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto key = std::make_pair(property.platform, property.device);
    auto it = m_contexts.find(key);
    if (it != m_contexts.end() && it->second) return it->second;
    // A failed creation leaves a null entry. The next call treats it as absent, and emplace then
    // returns that same entry to be filled.
    it = m_contexts.emplace(key, nullptr).first;

    OpenCLDeviceInfo info(property.device);
    std::vector<cl_context_properties> props = {
            CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(property.platform)};
    const uint32_t perf = g_opencl_perf_hint.load(), priority = g_opencl_priority_hint.load();
    // Checked before the extension test, so an out-of-range hint throws even on devices that would
    // ignore it.
    if (perf > GPU_PERF_HINT_HIGH)
        dnn_throw(ssprintf("unknown GPUPerfHint value: %d", static_cast<int>(perf)));
    if (priority > GPU_PRIORITY_HINT_HIGH)
        dnn_throw(ssprintf("unknown GPUPriorityHint value: %d", static_cast<int>(priority)));
    if (contains(info.m_extensions, "cl_qcom_perf_hint")) {
        props.insert(props.end(), {CL_CONTEXT_PERF_HINT_QCOM, qcom_perf_value(perf),
                                   CL_CONTEXT_PRIORITY_HINT_QCOM, qcom_priority_value(priority)});
    }
    // OpenCL reads the properties as name and value pairs up to a terminating zero.
    props.push_back(0);
    cl_int err = CL_SUCCESS;
    cl_context context = clCreateContext(props.data(), 1, &property.device, nullptr, nullptr, &err);
    opencl_check_created(context, err, "err_num");
    it->second = context;
    return context;
}

void OpenCLContextCache::release_all() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& i : m_contexts) {
        cl_context context = i.second;
        // Cleared before the release, so if the release throws, a later call does not release this
        // context again; those not yet reached stay in the map.
        i.second = nullptr;
        if (context) opencl_check_text("clReleaseContext(i.second)", clReleaseContext(context));
    }
    m_contexts.clear();
}

size_t OpenCLContextCache::size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    // Null entries from failed creations are not counted: one made and one failed context give 1.
    for (auto& i : m_contexts) n += i.second != nullptr;
    return n;
}

cl_context get_opencl_context(const OpenCLDeviceProperty& property) {
    return OpenCLContextCache::instance().get(property);
}

void opencl_clear_global_data() {
    // Programs go before contexts because their cache is keyed by context handle: a record left
    // behind could match a new context that reuses the same handle value. Handles obtained earlier
    // from these caches must not be used afterwards.
    reset_program_cache(opencl_program_cache());
    AlgoCacheBase::instance().clear();
    OpenCLContextCache::instance().release_all();
}

}  // namespace opencl
}  // namespace dnn
