#pragma once
// What the enhancement drivers share: the graph options of an OpenCL
// device, the 64-bit element counts of client batches.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sdk/device_option.h"
#include "sdk/image/buffer.h"
#include "sdk/model/network.h"
#include "sdk/model/stream.h"

namespace sdk {

// On an OpenCL device (type 2): recorded sequence level 1, memory-plan and
// static memory optimisation on; with fake_next_exec_off that switch off.
void set_opencl_graph_options(Network& network, const DeviceOption& device,
                              bool fake_next_exec_off = false);

// The product of sizes, false when it does not fit limit.
bool count_fits(std::initializer_list<uint64_t> sizes, uint64_t limit, uint64_t& product);

// A size the warm-ups and batches can shape: n of height x width x
// channels, positive, with a product in 31 bits.
bool frame_fits(uint64_t n, int64_t height, int64_t width, uint64_t channels);

// An i32 length n and n bytes of a model stream; a length below 0 or beyond
// the stream is Error[6] before anything is allocated.
std::vector<uint8_t> read_blob(InputStream& stream, const char* who);

// Fills a tensor's bytes with zeros.
void zero_tensor(const engine::HostTensor& t);

// x (+0 or more, or +infinity) capped at top (+0 or more). Such floats
// order as their bits do: an integer minimum keeps a loop free of branches
// (GCC makes a branch of a float select whose result is converted).
inline float cap_nonnegative(float x, float top) {
    uint32_t a, b;
    std::memcpy(&a, &x, sizeof(a));
    std::memcpy(&b, &top, sizeof(b));
    a = std::min(a, b);
    std::memcpy(&x, &a, sizeof(x));
    return x;
}

// The rows x cols x channels elements of a plane into dst, row after row.
template <typename T>
void copy_rows(const ImageBuffer<T>& plane, T* dst) {
    for (uint64_t r = 0; r < plane.rows; ++r)
        std::memcpy(dst + r * plane.row_elems(), plane.ptr(r), plane.row_elems() * sizeof(T));
}

}  // namespace sdk
