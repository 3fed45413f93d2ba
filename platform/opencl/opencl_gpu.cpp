// The forwarding OpenCL library (see include/platform/opencl_gpu.h).
#include "platform/opencl_gpu.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "opencl/cl_entry_list.h"

namespace {

// Names in list order. load_real stores the address of name i in slot i and real<I> reads slot I,
// so a name's position has to equal the index on its list line.
const char* const kEntryNames[] = {
#define VYN_ENTRY_NAME(index, name, ret, kind, params, args) #name,
        VYN_OPENCL_ENTRIES(VYN_ENTRY_NAME)
#undef VYN_ENTRY_NAME
};

template <int I>
struct EntryType;
// Gives each index the exact function pointer type of its entry, so calls through real<I>() have
// their arguments checked although g_real holds plain void pointers.
#define VYN_ENTRY_TYPE(index, name, ret, kind, params, args) \
    template <>                                              \
    struct EntryType<index> {                                \
        using type = ret(CL_API_CALL*) params;               \
    };
VYN_OPENCL_ENTRIES(VYN_ENTRY_TYPE)
#undef VYN_ENTRY_TYPE

// The ICD loader's functions, found once.
void* g_real[VYN_OPENCL_NR_ENTRIES];
std::once_flag g_real_once;

void load_real() {
    std::call_once(g_real_once, [] {
        // This library exports the same names. RTLD_LOCAL keeps the ICD's symbols out of the
        // global scope, and dlsym on this handle finds the ICD's functions rather than the
        // forwarding ones.
        void* icd = dlopen("libOpenCL.so.1", RTLD_LAZY | RTLD_LOCAL);
        // A failed load is not fatal here: the slots become null and each entry then takes its
        // failure path in VYN_SHIM_ENTRY with CL_INVALID_PLATFORM.
        if (!icd) std::fprintf(stderr, "opencl_gpu: %s\n", dlerror());
        for (int i = 0; i < VYN_OPENCL_NR_ENTRIES; ++i)
            g_real[i] = icd ? dlsym(icd, kEntryNames[i]) : nullptr;
    });
}

// Valid only after load_real. The exported entry runs that first and turns a null slot into a
// failure, so a hook may call its own index unchecked. A hook that calls another index relies on
// that slot being filled too.
template <int I>
typename EntryType<I>::type real() {
    return reinterpret_cast<typename EntryType<I>::type>(g_real[I]);
}

// A default Device claims to be a GPU and leaves the rest to the ICD. The "other" profile sets
// just three strings, so its extensions and pitch alignment are the ICD's own.
struct Device {
    bool as_gpu = true;
    std::string vendor, name, version, extra_extensions;  // empty: the ICD's
    long long pitch_alignment = -1;
    bool local_mem_none = false;
};

// Fills a local Device and copies it out only for a known name, so *device is untouched when this
// returns false.
bool builtin_profile(const std::string& profile, Device* device) {
    Device d;
    if (profile == "adreno640") {
        d.vendor = "QUALCOMM";
        d.name = "QUALCOMM Adreno(TM)";
        d.version = "OpenCL 2.0 Adreno(TM) 640";
        d.extra_extensions = "cl_qcom_perf_hint cl_khr_image2d_from_buffer";
        d.pitch_alignment = 64;
    } else if (profile == "mali-g76") {
        d.vendor = "ARM";
        d.name = "Mali-G76";
        d.version = "OpenCL 2.0 v1.r26p0-01rel0";
        d.extra_extensions = "cl_khr_priority_hints cl_khr_image2d_from_buffer";
        d.pitch_alignment = 64;
    } else if (profile == "other") {
        d.vendor = "Vyn Test Devices";
        d.name = "Vyn Test GPU";
        d.version = "OpenCL 1.2 vyn-test";
    } else if (profile == "passthrough") {
        d.as_gpu = false;
    } else {
        return false;
    }
    *device = d;
    return true;
}

Device start_profile() {
    const char* env = std::getenv("VYN_OPENCL_GPU_PROFILE");
    Device d;
    // The fallback name is a known one, so this branch is reached only with a non-null env and the
    // message has a string to print.
    if (!builtin_profile(env ? env : "adreno640", &d)) {
        std::fprintf(stderr, "opencl_gpu: unknown profile %s, using adreno640\n", env);
        builtin_profile("adreno640", &d);
    }
    return d;
}

// The pending fault of one entry. take_fault uses up skip first and then count.
struct Fault {
    unsigned skip;
    int count;  // < 0: every call
    cl_int status;
};

// Guards everything below.
std::mutex g_mutex;
// False until a device has been chosen. The environment is read at the first need, not when the
// library is loaded.
bool g_started = false;
Device g_device;
// Keyed by entry index, so a new fault for an entry replaces the one it had.
std::map<int, Fault> g_faults;
std::map<int, unsigned> g_delays_us;
bool g_garbage_binaries = false;
std::vector<std::string> g_log;
// Programs released by the caller (it never retains one): a later use is
// refused and logged instead of reaching freed driver state.
std::set<cl_program> g_released_programs;

// The caller must hold g_mutex. Choosing a profile or device sets g_started as well, so a choice
// made before the first OpenCL call is not overwritten from the environment.
void ensure_started_locked() {
    if (g_started) return;
    g_device = start_profile();
    g_started = true;
}

// Returns a copy, so a hook works on one consistent device and need not hold the lock while it
// calls the ICD.
Device current_device() {
    std::lock_guard<std::mutex> lock(g_mutex);
    ensure_started_locked();
    return g_device;
}

// Takes g_mutex, which is not recursive, so it must not be called with the lock held. take_fault
// already holds it and appends to g_log directly.
void log_call(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_log.push_back(line);
}

std::string hex(unsigned long long v) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "0x%llx", v);
    return buf;
}

void take_delay(int index) {
    unsigned us = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_delays_us.find(index);
        if (it != g_delays_us.end()) us = it->second;
    }
    // Sleeps after the lock is released, so a delayed entry does not block other threads that log
    // or look up faults.
    if (us) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// Decides whether this call fails; CL_SUCCESS means it does not. With skip 2 and count 1, the
// first two calls lower skip to 0 and pass, the third lowers count to 0, removes the fault and
// returns its status, and the fourth finds nothing.
cl_int take_fault(int index) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_faults.find(index);
    if (it == g_faults.end()) return CL_SUCCESS;
    Fault& f = it->second;
    if (f.skip) {
        --f.skip;
        return CL_SUCCESS;
    }
    // Copied first because the erase below destroys the Fault that f refers to.
    cl_int status = f.status;
    // A negative count is never lowered, so such a fault stays until it is replaced or reset.
    if (f.count > 0 && --f.count == 0) g_faults.erase(it);
    g_log.push_back(std::string(kEntryNames[index]) + " failed " + std::to_string(status));
    return status;
}

// The error-code out-parameter of a creation call is its last one.
inline cl_int* errcode_of() { return nullptr; }
template <typename T>
cl_int* errcode_of(T last) {
    // The branch must be chosen at compile time: a last argument of a type such as void* would not
    // convert to the return type.
    if constexpr (std::is_same<T, cl_int*>::value) {
        return last;
    } else {
        return nullptr;
    }
}
// Drops the first argument until one is left. For clCreateProgramWithBinary this passes over
// binary_status, which is also a cl_int*, and ends at errcode_ret.
template <typename T, typename... Rest>
cl_int* errcode_of(T, Rest... rest) {
    return errcode_of(rest...);
}

// Follows the OpenCL query convention, with the NUL counted in the size. "ARM" needs 4 bytes: a
// buffer of 3 gets CL_INVALID_VALUE with size_ret unwritten, and a null value just reports 4.
cl_int answer_string(const std::string& s, size_t size, void* value, size_t* size_ret) {
    if (value) {
        if (size < s.size() + 1) return CL_INVALID_VALUE;
        std::memcpy(value, s.c_str(), s.size() + 1);
    }
    if (size_ret) *size_ret = s.size() + 1;
    return CL_SUCCESS;
}

// T sets both the size required and the size reported, so callers name the type OpenCL defines for
// the query. The pitch alignment, for one, is stored as long long but has to be answered as
// cl_uint.
template <typename T>
cl_int answer_value(T v, size_t size, void* value, size_t* size_ret) {
    if (value) {
        if (size < sizeof(T)) return CL_INVALID_VALUE;
        std::memcpy(value, &v, sizeof(T));
    }
    if (size_ret) *size_ret = sizeof(T);
    return CL_SUCCESS;
}

// Asks for the size, then for the bytes. It calls the ICD directly, so these inner queries are not
// logged and meet no injected fault or delay. A failure of either gives an empty string.
std::string real_device_string(cl_device_id device, cl_device_info info) {
    size_t size = 0;
    if (real<3>()(device, info, 0, nullptr, &size) != CL_SUCCESS || size == 0) return "";
    std::string s(size, '\0');
    if (real<3>()(device, info, size, &s[0], nullptr) != CL_SUCCESS) return "";
    // The reported size includes the NUL. Rebuilding from c_str() drops it, otherwise names
    // appended later would sit behind it and C callers would not see them.
    return std::string(s.c_str());
}

// Entries forward unchanged unless a hook below is specialised for them.
template <int I>
struct Hook {
    template <typename... A>
    static auto call(A... a) {
        return real<I>()(a...);
    }
};

template <>
struct Hook<2> {  // clGetDeviceIDs: a GPU request finds the shown device
    static cl_int call(cl_platform_id platform, cl_device_type type, cl_uint num_entries,
                       cl_device_id* devices, cl_uint* num_devices) {
        // The ICD's device may be of another type, such as a CPU, so a request that includes GPUs
        // is widened to all types. A request for CPUs alone keeps its type.
        if (current_device().as_gpu && (type & CL_DEVICE_TYPE_GPU)) type = CL_DEVICE_TYPE_ALL;
        return real<2>()(platform, type, num_entries, devices, num_devices);
    }
};

template <>
struct Hook<3> {  // clGetDeviceInfo
    static cl_int call(cl_device_id device, cl_device_info param, size_t size, void* value,
                       size_t* size_ret) {
        log_call("clGetDeviceInfo " + hex(param));
        const Device d = current_device();
        // Each case either answers from the shown device or breaks out to the ICD call at the end,
        // which also serves the parameters not listed.
        switch (param) {
            case CL_DEVICE_TYPE:
                if (d.as_gpu)
                    return answer_value<cl_device_type>(CL_DEVICE_TYPE_GPU, size, value, size_ret);
                break;
            case CL_DEVICE_VENDOR:
                if (!d.vendor.empty()) return answer_string(d.vendor, size, value, size_ret);
                break;
            case CL_DEVICE_NAME:
                if (!d.name.empty()) return answer_string(d.name, size, value, size_ret);
                break;
            case CL_DEVICE_VERSION:
                if (!d.version.empty()) return answer_string(d.version, size, value, size_ret);
                break;
            case CL_DEVICE_EXTENSIONS:
                if (!d.extra_extensions.empty()) {
                    std::string list = real_device_string(device, CL_DEVICE_EXTENSIONS);
                    // A size query takes this same path, so the length it reports covers the ICD's
                    // list, the space and the added names.
                    return answer_string(list + " " + d.extra_extensions, size, value, size_ret);
                }
                break;
            case CL_DEVICE_IMAGE_PITCH_ALIGNMENT:
                // Zero counts as an answer; only a negative value leaves the question to the ICD.
                if (d.pitch_alignment >= 0)
                    return answer_value<cl_uint>(static_cast<cl_uint>(d.pitch_alignment), size,
                                                 value, size_ret);
                break;
            case CL_DEVICE_LOCAL_MEM_TYPE:
                if (d.local_mem_none)
                    return answer_value<cl_device_local_mem_type>(CL_NONE, size, value, size_ret);
                break;
            default:
                break;
        }
        return real<3>()(device, param, size, value, size_ret);
    }
};

template <>
struct Hook<7> {  // clCreateContext: the vendor hints are recorded and removed
    static cl_context call(const cl_context_properties* properties, cl_uint num_devices,
                           const cl_device_id* devices,
                           void(CL_CALLBACK* notify)(const char*, const void*, size_t, void*),
                           void* user_data, cl_int* errcode_ret) {
        std::vector<cl_context_properties> kept;
        std::string line = "clCreateContext";
        // The list is key and value pairs ended by a 0 key, hence the step of 2.
        // {CL_CONTEXT_PERF_HINT_QCOM, 3, CL_CONTEXT_PLATFORM, p, 0} adds " perf_hint=0x3" to the
        // line and leaves {CL_CONTEXT_PLATFORM, p, 0} for the ICD.
        for (const cl_context_properties* p = properties; p && p[0]; p += 2) {
            if (p[0] == CL_CONTEXT_PERF_HINT_QCOM) {
                line += " perf_hint=" + hex(static_cast<unsigned long long>(p[1]));
            } else if (p[0] == CL_CONTEXT_PRIORITY_HINT_QCOM) {
                line += " priority_hint=" + hex(static_cast<unsigned long long>(p[1]));
            } else {
                kept.push_back(p[0]);
                kept.push_back(p[1]);
            }
        }
        // The terminator was not copied by the loop, and without it the ICD would read past the
        // end of the vector.
        kept.push_back(0);
        log_call(line);
        // A null list stays null. A list whose pairs were all removed is passed as just its
        // terminator.
        return real<7>()(properties ? kept.data() : nullptr, num_devices, devices, notify,
                         user_data, errcode_ret);
    }
};

template <>
struct Hook<12> {  // clCreateCommandQueueWithProperties: the priority is recorded and removed
    static cl_command_queue call(cl_context context, cl_device_id device,
                                 const cl_queue_properties* properties, cl_int* errcode_ret) {
        std::vector<cl_queue_properties> kept;
        std::string line = "clCreateCommandQueueWithProperties";
        // Pairs are walked as for a context. Only the priority is taken out, so properties such as
        // CL_QUEUE_PROPERTIES still reach the ICD.
        for (const cl_queue_properties* p = properties; p && p[0]; p += 2) {
            if (p[0] == CL_QUEUE_PRIORITY_KHR) {
                line += " priority=" + hex(p[1]);
            } else {
                kept.push_back(p[0]);
                kept.push_back(p[1]);
            }
        }
        kept.push_back(0);
        log_call(line);
        return real<12>()(context, device, properties ? kept.data() : nullptr, errcode_ret);
    }
};

template <>
struct Hook<98> {  // clCreateCommandQueue
    static cl_command_queue call(cl_context context, cl_device_id device,
                                 cl_command_queue_properties properties, cl_int* errcode_ret) {
        log_call("clCreateCommandQueue " + hex(properties));
        return real<98>()(context, device, properties, errcode_ret);
    }
};

template <>
struct Hook<10> {  // clReleaseContext
    static cl_int call(cl_context context) {
        // Logged before forwarding, as in the queue release, flush and finish hooks below, so the
        // log shows the order in which calls arrived, including those the ICD then rejects.
        log_call("clReleaseContext");
        return real<10>()(context);
    }
};

template <>
struct Hook<14> {  // clReleaseCommandQueue
    static cl_int call(cl_command_queue queue) {
        log_call("clReleaseCommandQueue");
        return real<14>()(queue);
    }
};

template <>
struct Hook<62> {  // clFlush
    static cl_int call(cl_command_queue queue) {
        log_call("clFlush");
        return real<62>()(queue);
    }
};

template <>
struct Hook<63> {  // clFinish
    static cl_int call(cl_command_queue queue) {
        log_call("clFinish");
        return real<63>()(queue);
    }
};

template <>
struct Hook<81> {  // clEnqueueNDRangeKernel: kernel name and ranges
    static cl_int call(cl_command_queue queue, cl_kernel kernel, cl_uint work_dim,
                       const size_t* offset, const size_t* global, const size_t* local,
                       cl_uint num_events, const cl_event* wait_list, cl_event* event) {
        char name[256] = {};
        // The buffer starts zeroed and the query is offered one byte less than its size, so name
        // stays terminated even when the query fails.
        real<51>()(kernel, CL_KERNEL_FUNCTION_NAME, sizeof(name) - 1, name, nullptr);
        // For a kernel named blur with work_dim 2, global {64, 32} and no local size, the line
        // reads "clEnqueueNDRangeKernel blur global=64x32 local=-x-".
        std::string line = std::string("clEnqueueNDRangeKernel ") + name + " global=";
        for (cl_uint i = 0; i < work_dim && global; ++i)
            line += (i ? "x" : "") + std::to_string(global[i]);
        line += " local=";
        for (cl_uint i = 0; i < work_dim; ++i)
            line += (i ? "x" : "") + (local ? std::to_string(local[i]) : std::string("-"));
        log_call(line);
        return real<81>()(queue, kernel, work_dim, offset, global, local, num_events, wait_list,
                          event);
    }
};

// A new program may take the handle of a released one.
cl_program program_made(cl_program program) {
    if (program) {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Without this, clCreateKernel would refuse a live program whose handle equals that of a
        // released one.
        g_released_programs.erase(program);
    }
    return program;
}

template <>
struct Hook<33> {  // clCreateProgramWithSource
    static cl_program call(cl_context context, cl_uint count, const char** strings,
                           const size_t* lengths, cl_int* errcode_ret) {
        log_call("clCreateProgramWithSource");
        return program_made(real<33>()(context, count, strings, lengths, errcode_ret));
    }
};

template <>
struct Hook<34> {  // clCreateProgramWithBinary, with garbage while asked for
    static cl_program call(cl_context context, cl_uint num_devices, const cl_device_id* devices,
                           const size_t* lengths, const unsigned char** binaries,
                           cl_int* binary_status, cl_int* errcode_ret) {
        bool garbage;
        {
            // The flag is copied under the lock, so one call uses the same value for its log line
            // and for the choice of data.
            std::lock_guard<std::mutex> lock(g_mutex);
            garbage = g_garbage_binaries;
        }
        std::string line = "clCreateProgramWithBinary";
        for (cl_uint i = 0; i < num_devices && lengths; ++i) line += " " + std::to_string(lengths[i]);
        log_call(garbage ? line + " garbage" : line);
        if (!garbage || !lengths || !binaries)
            return program_made(real<34>()(context, num_devices, devices, lengths, binaries,
                                           binary_status, errcode_ret));
        std::vector<std::vector<unsigned char>> junk;
        std::vector<const unsigned char*> pointers;
        for (cl_uint i = 0; i < num_devices; ++i) {
            // A binary of length 8 is replaced by 8 bytes of 0xA5. When junk grows, its inner
            // vectors are moved and keep their buffers, so pointers stored earlier stay valid.
            // Both vectors live until the ICD call has returned.
            junk.emplace_back(lengths[i], static_cast<unsigned char>(0xA5));
            pointers.push_back(junk.back().data());
        }
        return program_made(real<34>()(context, num_devices, devices, lengths, pointers.data(),
                                       binary_status, errcode_ret));
    }
};

template <>
struct Hook<37> {  // clReleaseProgram
    static cl_int call(cl_program program) {
        cl_int status = real<37>()(program);
        // A release the ICD rejected leaves the program usable, so only a successful one marks the
        // handle.
        if (status == CL_SUCCESS) {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_released_programs.insert(program);
        }
        return status;
    }
};

template <>
struct Hook<44> {  // clCreateKernel: not from a released program
    static cl_kernel call(cl_program program, const char* name, cl_int* errcode_ret) {
        bool released;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            released = g_released_programs.count(program) != 0;
        }
        // Answered here without passing the handle to the ICD, whose object may be gone. The
        // caller gets the same null kernel and error code as from a real refusal.
        if (released) {
            log_call("clCreateKernel on a released program");
            if (errcode_ret) *errcode_ret = CL_INVALID_PROGRAM;
            return nullptr;
        }
        return real<44>()(program, name, errcode_ret);
    }
};

template <>
struct Hook<38> {  // clBuildProgram
    static cl_int call(cl_program program, cl_uint num_devices, const cl_device_id* devices,
                       const char* options, void(CL_CALLBACK* notify)(cl_program, void*),
                       void* user_data) {
        // Null options are logged as "(null)", which keeps them apart from an empty option string.
        log_call(std::string("clBuildProgram options=") + (options ? options : "(null)"));
        return real<38>()(program, num_devices, devices, options, notify, user_data);
    }
};

template <>
struct Hook<42> {  // clGetProgramInfo: binary queries are recorded
    static cl_int call(cl_program program, cl_program_info param, size_t size, void* value,
                       size_t* size_ret) {
        // Other queries, such as the one for the binary sizes, are forwarded without a log line.
        if (param == CL_PROGRAM_BINARIES) log_call("clGetProgramInfo CL_PROGRAM_BINARIES");
        return real<42>()(program, param, size, value, size_ret);
    }
};

// The three failure forms, selected by the kind on the list line. They expand inside
// VYN_SHIM_ENTRY and use its local variable fault.
#define VYN_SHIM_FAIL_STATUS(...) return fault;
// The arguments are needed only to find the error pointer. It may be null, or the entry may have
// none, and then the null result is the caller's only sign of failure.
#define VYN_SHIM_FAIL_OBJECT(...)                                 \
    {                                                             \
        if (cl_int* errcode = errcode_of(__VA_ARGS__)) *errcode = fault; \
        return nullptr;                                           \
    }
#define VYN_SHIM_FAIL_NOTHING(...) return;

}  // namespace

// Every entry: a fault when one is due, a failure when the ICD lacks the
// name, otherwise the hook.
#define VYN_SHIM_ENTRY(index, name, ret, kind, params, args)                 \
    CL_API_ENTRY ret CL_API_CALL name params {                               \
        load_real();                                                         \
        take_delay(index);                                                   \
        cl_int fault = take_fault(index);                                    \
        if (fault == CL_SUCCESS && !g_real[index]) fault = CL_INVALID_PLATFORM; \
        if (fault != CL_SUCCESS) VYN_SHIM_FAIL_##kind args                   \
        return Hook<index>::call args;                                       \
    }
// Defines the exported functions. The delay comes before the fault, so a call made to fail still
// waits first, and an injected status wins over a missing ICD function. The hook runs only when
// neither stops the call, so failed calls appear as "failed" lines without the hook's own line.
// Hook specialisations must stand above this expansion, because it instantiates Hook for each
// index.
VYN_OPENCL_ENTRIES(VYN_SHIM_ENTRY)
#undef VYN_SHIM_ENTRY

extern "C" {

int vyn_opencl_gpu_use_profile(const char* profile) {
    Device d;
    // The name is resolved into a local before the lock is taken, so an unknown one leaves the
    // current device as it was.
    if (!profile || !builtin_profile(profile, &d)) return -1;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_device = d;
    g_started = true;
    return 0;
}

// device must not be null. Its strings are copied, so the caller may free them after the call. It
// replaces the whole device and does not merge with the current profile.
void vyn_opencl_gpu_set_device(const VynOpenclGpuDevice* device) {
    Device d;
    d.as_gpu = device->as_gpu != 0;
    d.vendor = device->vendor ? device->vendor : "";
    d.name = device->name ? device->name : "";
    d.version = device->version ? device->version : "";
    d.extra_extensions = device->extra_extensions ? device->extra_extensions : "";
    d.pitch_alignment = device->pitch_alignment;
    d.local_mem_none = device->local_mem_none != 0;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_device = d;
    g_started = true;
}

// entry must be a name from the list; an unknown one ends the process instead of returning. status
// should not be CL_SUCCESS, which take_fault uses to mean that no fault is due.
void vyn_opencl_gpu_fail(const char* entry, unsigned skip, int count, int status) {
    for (int i = 0; i < VYN_OPENCL_NR_ENTRIES; ++i) {
        if (std::strcmp(kEntryNames[i], entry) != 0) continue;
        std::lock_guard<std::mutex> lock(g_mutex);
        g_faults[i] = Fault{skip, count, status};
        return;
    }
    std::fprintf(stderr, "opencl_gpu: no entry %s\n", entry);
    std::abort();
}

void vyn_opencl_gpu_delay(const char* entry, unsigned microseconds) {
    for (int i = 0; i < VYN_OPENCL_NR_ENTRIES; ++i) {
        if (std::strcmp(kEntryNames[i], entry) != 0) continue;
        std::lock_guard<std::mutex> lock(g_mutex);
        // A stored 0 is skipped by take_delay, so it switches the wait off.
        g_delays_us[i] = microseconds;
        return;
    }
    std::fprintf(stderr, "opencl_gpu: no entry %s\n", entry);
    std::abort();
}

void vyn_opencl_gpu_garbage_binaries(int on) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_garbage_binaries = on != 0;
}

// With "clFlush\n" logged and size 5, it copies "clFl" and a NUL and returns 8. A caller can pass
// a null buffer to learn the length, then come back with one byte more; calls made in between may
// lengthen the log.
size_t vyn_opencl_gpu_call_log(char* buf, size_t size) {
    std::string all;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (const std::string& line : g_log) all += line + "\n";
    }
    if (buf && size) {
        size_t n = all.size() < size - 1 ? all.size() : size - 1;
        std::memcpy(buf, all.data(), n);
        buf[n] = '\0';
    }
    return all.size();
}

void vyn_opencl_gpu_clear_call_log(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_log.clear();
}

void vyn_opencl_gpu_reset(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Reads the environment again, so a changed variable takes effect here. start_profile takes no
    // lock, which allows calling it with g_mutex held.
    g_device = start_profile();
    g_started = true;
    g_faults.clear();
    g_delays_us.clear();
    g_garbage_binaries = false;
    g_log.clear();
}

}  // extern "C"
