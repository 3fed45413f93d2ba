#include "opencl/loader.h"

#include <android/log.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "opencl/cl_entry_list.h"

namespace dnn {
namespace opencl {
namespace {

constexpr const char* kLogTag = "opencl-stub";

// Lazy stubs and fallbacks, one per entry; defined further down.
#define VYN_DECLARE_STUBS(index, name, ret, kind, params, args) \
    ret CL_API_CALL lazy_##name params;                          \
    ret CL_API_CALL fallback_##name params;
VYN_OPENCL_ENTRIES(VYN_DECLARE_STUBS)
#undef VYN_DECLARE_STUBS

// Whatever the entries reach binds inside this library (internal linkage):
// a library opened as the driver may carry a copy of this loader, whose
// entries would otherwise read this table again and call themselves forever.
void load_once();
bool try_dlopen(const char* path, void** handle);

// One slot per entry, in list order. Constant-initialised to the lazy stubs,
// so a call made by another library's static initialiser already works.
// Written with release and read with acquire ordering: a reader sees the lazy
// stub, which blocks until loading is done, or the final function.
struct OpenCLStubTable {
#define VYN_DECLARE_SLOT(index, name, ret, kind, params, args) \
    std::atomic<ret(CL_API_CALL*) params> name{&lazy_##name};
    VYN_OPENCL_ENTRIES(VYN_DECLARE_SLOT)
#undef VYN_DECLARE_SLOT
};

OpenCLStubTable opencl_stub_table;

const char* const kEntryNames[] = {
#define VYN_ENTRY_NAME(index, name, ret, kind, params, args) #name,
        VYN_OPENCL_ENTRIES(VYN_ENTRY_NAME)
#undef VYN_ENTRY_NAME
};
static_assert(sizeof(kEntryNames) / sizeof(kEntryNames[0]) == VYN_OPENCL_NR_ENTRIES,
              "one name per slot");

// Guards g_loaded, the default paths and the slot stores; constant-initialised.
std::mutex g_load_mutex;
bool g_loaded = false;

// The package of the portable OpenCL implementation installed as an
// application, whose data folder holds default path 2. Off unless the build
// names one: that folder belongs to another application and is writable by it.
#ifdef VYN_OPENCL_POCL_PACKAGE
constexpr const char* kPoclPackage = VYN_OPENCL_POCL_PACKAGE;
#else
constexpr const char* kPoclPackage = "";
#endif

std::vector<std::string> builtin_default_paths() {
    std::vector<std::string> paths{"/vendor/lib64/libOpenCL.so"};
    if (kPoclPackage[0])
        paths.push_back(std::string("/data/data/") + kPoclPackage + "/files/lib64/libpocl.so");
    for (const char* p : {"/system/lib64/libOpenCL.so", "/system/lib64/libOpenCL_system.so",
                          "/system/lib64/egl/libGLES_mali.so", "/system/vendor/lib64/libOpenCL.so",
                          "/system/vendor/lib64/egl/libGLES_mali.so",
                          "/system/vendor/lib64/libPVROCL.so", "libOpenCL.so"})
        paths.push_back(p);
    return paths;
}

std::vector<std::string>& default_paths() {
    static std::vector<std::string> paths = builtin_default_paths();
    return paths;
}

// Progress lines go to the log at DEBUG and to standard output; failures at
// ERROR and to standard error behind "err: ".
void stub_log(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void stub_log(int priority, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
    if (n > 0) std::vsnprintf(&text[0], text.size(), fmt, ap);
    va_end(ap);
    text.pop_back();
    __android_log_write(priority, kLogTag, text.c_str());
    if (priority == ANDROID_LOG_DEBUG) {
        std::fputs(text.c_str(), stdout);
    } else {
        std::fprintf(stderr, "err: %s", text.c_str());
    }
}

void report_missing(int index) {
    stub_log(ANDROID_LOG_ERROR, "failed to load opencl func: %s\n", kEntryNames[index]);
}

// Unused fallback arguments: a fallback touches none of them.
template <typename... T>
void ignore(const T&...) {}

void* open_library() {
    void* handle = nullptr;
    if (const char* env = secure_getenv("LIBOPENCL_PATH")) {
        std::string list(env);
        size_t begin = 0;
        while (true) {
            size_t end = list.find(':', begin);
            std::string segment = list.substr(begin, end == std::string::npos ? end : end - begin);
            if (try_dlopen(segment.c_str(), &handle)) {
                stub_log(ANDROID_LOG_DEBUG, "use opencl: %s\n", segment.c_str());
                return handle;
            }
            if (end == std::string::npos) break;
            begin = end + 1;
        }
    }
    for (const std::string& path : default_paths()) {
        if (try_dlopen(path.c_str(), &handle)) {
            stub_log(ANDROID_LOG_DEBUG, "use opencl: %s\n", path.c_str());
            return handle;
        }
    }
    stub_log(ANDROID_LOG_ERROR, "can not find opencl\n");
    return nullptr;
}

// Whether fn lies in this library. An empty segment opens the main program,
// whose lookup finds this library's own entries; binding a slot to its own
// entry would make every call recurse.
bool is_own_entry(void* fn) {
    Dl_info self{}, found{};
    return dladdr(reinterpret_cast<void*>(&report_missing), &self) && dladdr(fn, &found) &&
           found.dli_fbase == self.dli_fbase;
}

// The driver's function of that name, or null (logged) when it lacks it.
void* find_entry(void* library, int index) {
    if (!library) return nullptr;
    void* fn = dlsym(library, kEntryNames[index]);
    if (fn && is_own_entry(fn)) fn = nullptr;
    if (!fn) stub_log(ANDROID_LOG_DEBUG, "failed to load opencl func: %s\n", kEntryNames[index]);
    return fn;
}

template <typename Fn>
void fill_slot(std::atomic<Fn>& slot, void* found, Fn fallback) {
    slot.store(found ? reinterpret_cast<Fn>(found) : fallback, std::memory_order_release);
}

#define VYN_FALLBACK_RETURN_STATUS return CL_INVALID_PLATFORM;
#define VYN_FALLBACK_RETURN_OBJECT return nullptr;
#define VYN_FALLBACK_RETURN_NOTHING return;

#define VYN_DEFINE_STUBS(index, name, ret, kind, params, args)                \
    ret CL_API_CALL lazy_##name params {                                     \
        load_once();                                                          \
        return opencl_stub_table.name.load(std::memory_order_acquire) args;   \
    }                                                                         \
    ret CL_API_CALL fallback_##name params {                                 \
        ignore args;                                                          \
        report_missing(index);                                                \
        VYN_FALLBACK_RETURN_##kind                                            \
    }
VYN_OPENCL_ENTRIES(VYN_DEFINE_STUBS)
#undef VYN_DEFINE_STUBS

void load_once() {
    std::lock_guard<std::mutex> lock(g_load_mutex);
    if (g_loaded) return;
    // The handle is never closed: the library stays for the life of the process.
    void* library = open_library();
#define VYN_FILL_SLOT(index, name, ret, kind, params, args) \
    fill_slot(opencl_stub_table.name, find_entry(library, index), &fallback_##name);
    VYN_OPENCL_ENTRIES(VYN_FILL_SLOT)
#undef VYN_FILL_SLOT
    g_loaded = true;
}

bool try_dlopen(const char* path, void** handle) {
    *handle = dlopen(path, RTLD_LAZY);
    if (*handle) {
        stub_log(ANDROID_LOG_DEBUG, "try dlopen OpenCL lib : %s successed\n", path);
        return true;
    }
    const char* err = dlerror();
    stub_log(ANDROID_LOG_DEBUG, "try dlopen OpenCL lib failed : %s err=%s\n", path,
             err ? err : "");
    return false;
}

}  // namespace

void opencl_stub_load() { load_once(); }

bool opencl_stub_try_dlopen(const char* path, void** handle) { return try_dlopen(path, handle); }

std::vector<std::string> opencl_stub_default_paths() {
    std::lock_guard<std::mutex> lock(g_load_mutex);
    return default_paths();
}

void opencl_stub_set_default_paths_for_test(std::vector<std::string> paths) {
    std::lock_guard<std::mutex> lock(g_load_mutex);
    default_paths() = std::move(paths);
}

}  // namespace opencl
}  // namespace dnn

// The exported entries: one indirect call through the slot.
#define VYN_DEFINE_ENTRY(index, name, ret, kind, params, args)                          \
    CL_API_ENTRY ret CL_API_CALL name params {                                         \
        return dnn::opencl::opencl_stub_table.name.load(std::memory_order_acquire) args; \
    }
VYN_OPENCL_ENTRIES(VYN_DEFINE_ENTRY)
#undef VYN_DEFINE_ENTRY
