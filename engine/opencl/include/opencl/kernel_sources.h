#pragma once
// The kernel-source registry: the OpenCL C sources the library carries, by
// file name, stored scrambled (opencl/kernel_source_format.h) and unscrambled
// into a private copy on every lookup.
#include <cstddef>
#include <string>
#include <vector>

namespace dnn {
namespace opencl {

struct KernelSource {
    const unsigned char* stored_bytes;
    size_t stored_size;
};

// The source text of a registered file name; an unknown name raises
// "unknown kernel source: <name>".
std::string get_kernel_source(const std::string& name);

// The registered names, in registry order.
std::vector<std::string> kernel_source_names();

// The stored entry of a name, or null. The stored bytes are never changed.
const KernelSource* find_kernel_source(const std::string& name);

// Stored bytes to text: words 1.. XORed with the stream of the seed in word 0
// (only when there are 8 bytes or more; a tail of size % 4 bytes stays as
// stored), then bytes 4 up to the last non-zero byte.
std::string unscramble_kernel_source(const unsigned char* stored, size_t stored_size);

}  // namespace opencl
}  // namespace dnn
