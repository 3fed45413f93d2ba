/*
 * Turns a source name, build options and a GPU word into a built program for a context, and
 * creates kernels from it. A request locks the holder, then the current cache, and works under the
 * cache's lock: it derives a tag, tries the binary store under that tag, and compiles the source
 * when no stored binary serves. The resulting record owns the program, so a returned program
 * handle is borrowed and good only while that record lives, whereas a created kernel belongs to
 * the caller. Code that needs both locks takes the holder's first.
 */
#include "opencl/program_cache.h"

#include "dnn/errors.h"
#include "opencl/binary_cache.h"
#include "opencl/errors.h"
#include "opencl/global_settings.h"
#include "opencl/kernel_sources.h"

namespace dnn {
namespace opencl {

// Read at the end of each successful source build and when a cache path is set, so a change takes
// effect at the next such step.
std::atomic<bool> g_opencl_deploy{false};

namespace {

constexpr uint32_t kInitialTagCnt = 64;

std::unique_ptr<OpenCLProgramCache> make_null_cache() {
    return std::make_unique<OpenCLProgramCache>(std::make_unique<NullBinaryCache>());
}

// Owns a program until it is handed to a record.
class ProgramRef {
public:
    explicit ProgramRef(cl_program program) : m_program(program) {}
    ~ProgramRef() {
        if (m_program)
            log_release_failure(clReleaseProgram(m_program), "clReleaseProgram(program)");
    }
    ProgramRef(const ProgramRef&) = delete;
    ProgramRef& operator=(const ProgramRef&) = delete;
    cl_program get() const { return m_program; }
    // Hands the reference to the caller; the destructor then sees null and releases nothing.
    cl_program release() {
        cl_program p = m_program;
        m_program = nullptr;
        return p;
    }

private:
    cl_program m_program;
};

// A program built from the stored binary, or null when the driver refuses it.
cl_program build_from_binary(cl_context context, cl_device_id device,
                             const std::vector<uint8_t>& bytes) {
    const unsigned char* binary = bytes.data();
    size_t length = bytes.size();
    cl_int binary_status = CL_SUCCESS, err = CL_SUCCESS;
    ProgramRef program(clCreateProgramWithBinary(context, 1, &device, &length, &binary,
                                                 &binary_status, &err));
    // Early returns release the program through ProgramRef. Null is not an error here: the caller
    // falls back to the source.
    if (!program.get() || binary_status != CL_SUCCESS || err != CL_SUCCESS) return nullptr;
    // OpenCL requires a build call even for a program made from a binary before kernels can be
    // created from it.
    if (clBuildProgram(program.get(), 1, &device, "", nullptr, nullptr) != CL_SUCCESS)
        return nullptr;
    return program.release();
}

// Asks for the size first, then for the text. A failed query gives an empty log instead of
// throwing, so it does not mask the build error being reported.
std::string build_log(cl_program program, cl_device_id device) {
    size_t size = 0;
    if (clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size) !=
                CL_SUCCESS ||
        size == 0)
        return std::string();
    std::string log(size, '\0');
    if (clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, &log[0], nullptr) !=
        CL_SUCCESS)
        return std::string();
    // The reported size counts the closing NUL; going through c_str() drops it.
    return std::string(log.c_str());
}

// Removes the entry of a request that fails before it holds a record, so that
// a retry does not find an entry without a program.
template <typename Programs, typename Key>
class EntryGuard {
public:
    EntryGuard(Programs& programs, const Key& key) : m_programs(programs), m_key(key) {}
    ~EntryGuard() {
        auto it = m_programs.find(m_key);
        if (it != m_programs.end() && !it->second) m_programs.erase(it);
    }

private:
    Programs& m_programs;
    Key m_key;
};

}  // namespace

// Takes over one reference to the program and one to each kernel; the caller must not release them
// afterwards.
ProgramRecord::ProgramRecord(cl_program program, std::vector<cl_kernel> kernels,
                             bool from_binary)
        : m_program(program), m_kernels(std::move(kernels)), m_from_binary(from_binary) {}

// Release failures are logged, not thrown, because an exception leaving a destructor would end the
// process.
ProgramRecord::~ProgramRecord() {
    for (cl_kernel item : m_kernels)
        log_release_failure(clReleaseKernel(item), "clReleaseKernel(item)");
    log_release_failure(clReleaseProgram(m_program), "clReleaseProgram(m_program)");
}

OpenCLProgramCache::OpenCLProgramCache(std::unique_ptr<ProgramBinaryCache> store)
        : m_store(std::move(store)) {
    m_programs.max_load_factor(1.0f);
}

OpenCLProgramCache::~OpenCLProgramCache() { destroy_contents(); }

// Leaves m_store null, so no request may use the cache afterwards. After replace_locked the
// destructor calls this a second time and finds nothing to do.
void OpenCLProgramCache::destroy_contents() {
    m_programs.clear();
    m_store.reset();
}

// Folds the bytes of the name, then of the options, then the GPU word into h * 33 + value,
// wrapping modulo 2^64. For name "a", options "b" and word 2, 5381 becomes 177670, then 5863208,
// then 193485866. Reading bytes as unsigned gives the same tag whether or not char is signed.
// Stored binaries are looked up by this value, so a changed formula would no longer find existing
// ones.
uint64_t program_tag(const std::string& file_name, const std::string& options,
                     uint32_t gpu_type_word) {
    uint64_t h = 5381;
    for (const std::string* part : {&file_name, &options})
        for (unsigned char b : *part) h = h * 33 + b;
    return h * 33 + gpu_type_word;
}

// The caller must hold this cache's mutex.
cl_program OpenCLProgramCache::get_program_locked(cl_context context, cl_device_id device,
                                                  const std::string& file_name,
                                                  const std::string& options,
                                                  uint32_t gpu_type_word) {
    const uint64_t tag = program_tag(file_name, options, gpu_type_word);
    const Key key{context, tag};
    // Reserves the slot with a null record; an existing entry is left untouched. The guard below
    // removes a slot that is still null when the request fails.
    auto inserted = m_programs.emplace(key, nullptr);
    const bool is_new = inserted.second;
    EntryGuard<Programs, Key> guard(m_programs, key);

    if (m_store->has(tag)) {
        if (!is_new && inserted.first->second) return inserted.first->second->program();
        // An empty read goes on to the source and leaves the store alone; bytes that fail to build
        // cause it to be reset.
        std::vector<uint8_t> bytes = m_store->read(tag);
        if (!bytes.empty()) {
            if (cl_program program = build_from_binary(context, device, bytes)) {
                dnn_log_debug("build program from binary success. tag: %llu",
                              static_cast<unsigned long long>(tag));
                // The record lists no kernels and is marked as built from a binary, which is what
                // allows create_kernel_locked to retry from source.
                m_programs[key] = std::make_unique<ProgramRecord>(program, std::vector<cl_kernel>(),
                                                                  true);
                return program;
            }
            drop_stored_binaries(tag, file_name, options);
        }
    }
    return build_from_source(key, context, device, file_name, options);
}

cl_kernel OpenCLProgramCache::create_kernel_locked(cl_context context, cl_device_id device,
                                                   const std::string& file_name,
                                                   const std::string& options,
                                                   uint32_t gpu_type_word,
                                                   const std::string& kernel_name) {
    cl_program program = get_program_locked(context, device, file_name, options, gpu_type_word);
    cl_int err = CL_SUCCESS;
    cl_kernel kernel = clCreateKernel(program, kernel_name.c_str(), &err);
    const Key key{context, program_tag(file_name, options, gpu_type_word)};
    auto it = m_programs.find(key);
    // A wrong kernel name also takes this path when the program came from a binary: one source
    // build, then the error. For a source-built program the failure is reported at once.
    if ((!kernel || err != CL_SUCCESS) && it != m_programs.end() && it->second &&
        it->second->from_binary()) {
        // A binary the driver builds may still be another program's; the
        // source is the one authority, tried once.
        drop_stored_binaries(key.tag, file_name, options);
        // Replaces the record and so releases the binary-built program; its old handle must not be
        // used past this point. If the build throws, the old record stays in the map.
        program = build_from_source(key, context, device, file_name, options);
        kernel = clCreateKernel(program, kernel_name.c_str(), &err);
    }
    opencl_check_created(kernel, err, "err_num");
    return kernel;
}

// The arguments only feed the log. The reset takes no tag, so it is not limited to this program;
// records in m_programs stay.
void OpenCLProgramCache::drop_stored_binaries(uint64_t tag, const std::string& file_name,
                                              const std::string& options) {
    dnn_log_warn("build program from binary failed, maybe the driver updated, rebuild "
                 "build. tag: %llu src: %s compile_options: %s",
                 static_cast<unsigned long long>(tag), file_name.c_str(), options.c_str());
    m_store->reset();
}

cl_program OpenCLProgramCache::build_from_source(const Key& key, cl_context context,
                                                 cl_device_id device, const std::string& file_name,
                                                 const std::string& options) {
    // Kept in a local because source points into it until the program has been created.
    const std::string text = get_kernel_source(file_name);
    const char* source = text.c_str();
    const size_t length = text.size();
    cl_int err = CL_SUCCESS;
    ProgramRef program(clCreateProgramWithSource(context, 1, &source, &length, &err));
    opencl_check_created(program.get(), err, "err");

    err = clBuildProgram(program.get(), 1, &device, options.c_str(), nullptr, nullptr);
    if (err != CL_SUCCESS) {
        // The log is read while ProgramRef still holds the failed program, which is released as
        // the exception unwinds.
        dnn_throw(ssprintf("clBuildProgram error: src=%s opt=%s errno=%s\n%s", file_name.c_str(),
                           options.c_str(), opencl_error_name(err),
                           build_log(program.get(), device).c_str()));
    }

    // The first call counts and the second fills. A program without kernels skips the second call
    // and gets an empty list.
    cl_uint nr_kernels = 0;
    opencl_check(clCreateKernelsInProgram(program.get(), 0, nullptr, &nr_kernels));
    std::vector<cl_kernel> kernels(nr_kernels);
    if (nr_kernels) {
        opencl_check_text("clCreateKernelsInProgram(program, nr_kernels, kernels.data(), nullptr)",
                          clCreateKernelsInProgram(program.get(), nr_kernels, kernels.data(),
                                                   nullptr));
    }
    // Ownership moves to the record before the binary is queried, so if a query throws, the
    // kernels and the program are released with it.
    auto record = std::make_unique<ProgramRecord>(program.release(), std::move(kernels), false);
    const cl_program built = record->program();

    // Both queries return one element per device of the program and there is room for one, so the
    // context must have a single device, as those from the context cache do. CL_PROGRAM_BINARIES
    // fills an array of pointers, hence the address of buffer_ptr.
    size_t size = 0;
    opencl_check_text("err", clGetProgramInfo(built, CL_PROGRAM_BINARY_SIZES, sizeof(size_t),
                                              &size, nullptr));
    std::vector<unsigned char> buffer(size);
    unsigned char* buffer_ptr = buffer.data();
    opencl_check_text("err", clGetProgramInfo(built, CL_PROGRAM_BINARIES, sizeof(unsigned char*),
                                              &buffer_ptr, nullptr));
    // Done only after the queries succeed. Any earlier record under this key is destroyed here.
    m_programs[key] = std::move(record);

    // In deploy mode the program is used as usual, but its binary is not added to the store.
    if (g_opencl_deploy.load()) {
        dnn_log_warn("build program from source success, but current stage is deploy.");
    } else {
        m_store->insert(buffer.data(), size, key.tag);
    }
    return built;
}

ProgramCacheHolder::ProgramCacheHolder() : m_cache(make_null_cache()) {}

template <typename F>
auto ProgramCacheHolder::with_cache(F&& fn) {
    // The holder's lock is kept until the cache's lock is taken; otherwise a replacement could
    // destroy the cache between reading m_cache and locking it. After that the cache's lock alone
    // keeps it alive, since replace_locked must take it before destroying anything. Requests on
    // one cache therefore run one at a time.
    std::unique_lock<std::mutex> holder_lock(m_mutex);
    OpenCLProgramCache& cache = *m_cache;
    std::lock_guard<std::mutex> cache_lock(cache.m_mutex);
    holder_lock.unlock();
    return fn(cache);
}

cl_program ProgramCacheHolder::get_program(cl_context context, cl_device_id device,
                                           const std::string& file_name,
                                           const std::string& options, uint32_t gpu_type_word) {
    return with_cache([&](OpenCLProgramCache& cache) {
        return cache.get_program_locked(context, device, file_name, options, gpu_type_word);
    });
}

cl_kernel ProgramCacheHolder::create_kernel(cl_context context, cl_device_id device,
                                            const std::string& file_name,
                                            const std::string& options, uint32_t gpu_type_word,
                                            const std::string& kernel_name) {
    return with_cache([&](OpenCLProgramCache& cache) {
        return cache.create_kernel_locked(context, device, file_name, options, gpu_type_word,
                                          kernel_name);
    });
}

// The caller holds m_mutex. Locking the old cache waits for a running request to finish, and its
// programs and store are destroyed before that lock is given up.
void ProgramCacheHolder::replace_locked(std::unique_ptr<OpenCLProgramCache> fresh) {
    std::unique_ptr<OpenCLProgramCache> old = std::move(m_cache);
    {
        std::lock_guard<std::mutex> cache_lock(old->m_mutex);
        m_cache = std::move(fresh);
        old->destroy_contents();
    }
    // Only the unlocked mutex is left; no request can reach it any more.
    old.reset();
}

void ProgramCacheHolder::reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    replace_locked(make_null_cache());
}

void ProgramCacheHolder::set_cache_path(const std::string& path, bool deploy) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An existing file store is given the new path through load(), so the programs already in
    // memory stay.
    if (deploy && m_cache->m_store->is_file_cache()) {
        std::lock_guard<std::mutex> cache_lock(m_cache->m_mutex);
        m_cache->m_store->load(path);
        return;
    }
    // One cache file at a time: the old store goes before the new one is made.
    // In deploy mode the old cache holds no file and stays until the new one
    // is made.
    if (!deploy) replace_locked(make_null_cache());
    // The new cache is constructed before the swap. If that throws, the holder still has a cache:
    // the null one outside deploy mode, the old one in it.
    replace_locked(std::make_unique<OpenCLProgramCache>(
            std::make_unique<BinaryCacheIO>(path, kInitialTagCnt)));
}

// Takes the locks in the same order as a request, so it waits for a build in progress.
size_t ProgramCacheHolder::nr_programs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::lock_guard<std::mutex> cache_lock(m_cache->m_mutex);
    return m_cache->m_programs.size();
}

bool ProgramCacheHolder::is_file_cache() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::lock_guard<std::mutex> cache_lock(m_cache->m_mutex);
    return m_cache->m_store->is_file_cache();
}

ProgramCacheHolder& opencl_program_cache() {
    // Never deleted, so no destructor releases programs at process exit and the holder stays
    // usable from other static destructors.
    static auto* holder = new ProgramCacheHolder();
    return *holder;
}

cl_program get_program(ProgramCacheHolder& holder, cl_context context, cl_device_id device,
                       const std::string& file_name, const std::string& options,
                       uint32_t gpu_type_word) {
    return holder.get_program(context, device, file_name, options, gpu_type_word);
}

void reset_program_cache(ProgramCacheHolder& holder) { holder.reset(); }

void opencl_set_cache_path(const char* path) {
    dnn_assert(path);
    // The deploy flag is sampled here, so it must be set before the path to affect how the path is
    // handled.
    opencl_program_cache().set_cache_path(path, g_opencl_deploy.load());
}

}  // namespace opencl
}  // namespace dnn
