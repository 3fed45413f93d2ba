#pragma once
// The stored kernel sources, written at build time by
// tools/scramble_kernel_sources.py: one blob, and each name with the offset
// and size of its stored bytes in it.
#include <cstddef>

namespace dnn {
namespace opencl {

struct KernelSourceEntry {
    const char* name;
    size_t offset;
    size_t size;
};

extern const unsigned char g_kernel_source_blob[];
extern const KernelSourceEntry g_kernel_source_entries[];
extern const size_t g_nr_kernel_source_entries;

}  // namespace opencl
}  // namespace dnn
