#pragma once
// Built OpenCL programs, kept per process by context and program tag (kernel
// file name, compile options and GPU type), built from a stored binary when
// the binary store holds the tag and from the kernel source otherwise. The
// context is part of the key: after the global clear, nodes loaded before it
// and after it use different contexts, and a program serves its own only.
//
// Locks: the holder's mutex, then the cache's. get_program (and create_kernel)
// takes both and lets the holder's go once it holds the cache's, for the rest
// of its run; a
// replacement of the cache (cache path, reset, clear) holds both while it
// destroys the old cache, so it waits for a program request in flight.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "opencl/cl_headers.h"
#include "opencl/program_binary_cache.h"

namespace dnn {
namespace opencl {

// A program and, when it was built from source, all of its kernels; released
// (kernels, then the program) when the record goes.
class ProgramRecord {
public:
    ProgramRecord(cl_program program, std::vector<cl_kernel> kernels, bool from_binary);
    ~ProgramRecord();
    ProgramRecord(const ProgramRecord&) = delete;
    ProgramRecord& operator=(const ProgramRecord&) = delete;

    cl_program program() const { return m_program; }
    const std::vector<cl_kernel>& kernels() const { return m_kernels; }
    bool from_binary() const { return m_from_binary; }

private:
    cl_program m_program;
    std::vector<cl_kernel> m_kernels;
    bool m_from_binary;
};

class OpenCLProgramCache {
public:
    explicit OpenCLProgramCache(std::unique_ptr<ProgramBinaryCache> store);
    ~OpenCLProgramCache();

private:
    friend class ProgramCacheHolder;

    struct Key {
        cl_context context;
        uint64_t tag;
        bool operator==(const Key& o) const { return context == o.context && tag == o.tag; }
    };
    struct KeyHash {
        size_t operator()(const Key& k) const {
            return std::hash<uint64_t>()(k.tag) * 31 + std::hash<const void*>()(k.context);
        }
    };
    using Programs = std::unordered_map<Key, std::unique_ptr<ProgramRecord>, KeyHash>;

    cl_program get_program_locked(cl_context context, cl_device_id device,
                                  const std::string& file_name, const std::string& options,
                                  uint32_t gpu_type_word);
    // The kernel of that program. A program built from a stored binary that
    // lacks it is dropped with the store's binaries and built from source.
    cl_kernel create_kernel_locked(cl_context context, cl_device_id device,
                                   const std::string& file_name, const std::string& options,
                                   uint32_t gpu_type_word, const std::string& kernel_name);
    cl_program build_from_source(const Key& key, cl_context context, cl_device_id device,
                                 const std::string& file_name, const std::string& options);
    // A stored binary turned out unusable: logged, and the store emptied.
    void drop_stored_binaries(uint64_t tag, const std::string& file_name,
                              const std::string& options);
    // Records first, then the store.
    void destroy_contents();

    Programs m_programs;
    std::mutex m_mutex;  // held for a whole program request
    std::unique_ptr<ProgramBinaryCache> m_store;
};

// The process-wide holder of the cache in use; starts with an empty cache
// over a NullBinaryCache.
class ProgramCacheHolder {
public:
    ProgramCacheHolder();

    cl_program get_program(cl_context context, cl_device_id device, const std::string& file_name,
                           const std::string& options, uint32_t gpu_type_word);
    // The kernel kernel_name of that program, made while the cache still
    // holds the program: a replacement of the cache meanwhile would release it.
    cl_kernel create_kernel(cl_context context, cl_device_id device, const std::string& file_name,
                            const std::string& options, uint32_t gpu_type_word,
                            const std::string& kernel_name);
    // Installs an empty cache over a NullBinaryCache.
    void reset();
    // In deploy mode with a cache file in use: adds the tags of the file at
    // path. Otherwise a new cache over the file at path replaces the one in use.
    void set_cache_path(const std::string& path, bool deploy);

    // What the cache in use holds (for tests and diagnostics).
    size_t nr_programs();
    bool is_file_cache();

private:
    // fn(cache) with the cache in use locked.
    template <typename F>
    auto with_cache(F&& fn);
    // With m_mutex held: installs fresh, then destroys the cache it replaces
    // while also holding that cache's mutex.
    void replace_locked(std::unique_ptr<OpenCLProgramCache> fresh);

    std::mutex m_mutex;  // serialises replacing m_cache
    std::unique_ptr<OpenCLProgramCache> m_cache;
};

// Never destroyed. The comp nodes are finalized by an exit handler registered
// at the first node load, which runs after the destructors of statics made
// later (this holder is made at the first program request), and each queue
// they destroy resets this holder.
ProgramCacheHolder& opencl_program_cache();

// djb2 (64-bit) over file name then options, times 33 plus the GPU type word.
uint64_t program_tag(const std::string& file_name, const std::string& options,
                     uint32_t gpu_type_word);

// The program of (file name, options, GPU type) from the holder's cache,
// built on the first request.
cl_program get_program(ProgramCacheHolder& holder, cl_context context, cl_device_id device,
                       const std::string& file_name, const std::string& options,
                       uint32_t gpu_type_word);

// Replaces the cache by an empty one over a NullBinaryCache.
void reset_program_cache(ProgramCacheHolder& holder);

}  // namespace opencl
}  // namespace dnn
