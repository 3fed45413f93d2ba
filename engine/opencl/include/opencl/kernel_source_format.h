#pragma once
// Stored form of the kernel sources the library carries. Source k of the
// registry starts with its seed, kKernelSourceSeedBase + k * kKernelSourceSeedStep
// (mod 2^32), as a little-endian word; the following whole words are XORed with
// a xorshift32 stream started at the seed. The build-time scrambler
// (tools/scramble_kernel_sources.py) reads both values from this header.
#include <cstdint>

namespace dnn {
namespace opencl {

constexpr uint32_t kKernelSourceSeedBase = 0x3C6EF372u;
constexpr uint32_t kKernelSourceSeedStep = 0x9E3779B9u;

constexpr uint32_t kernel_source_seed(uint32_t index) {
    return kKernelSourceSeedBase + index * kKernelSourceSeedStep;
}

// One step of Marsaglia's 32-bit xorshift.
constexpr uint32_t kernel_source_stream_next(uint32_t state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

}  // namespace opencl
}  // namespace dnn
