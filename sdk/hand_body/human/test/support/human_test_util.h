#pragma once
// Helpers of the human-body family tests: the build's packs, images over
// planes the owner keeps, contexts released with their scope, the fake
// extern-C plug-in and its report, input tensors as vectors.
#include <cstdint>
#include <string>
#include <vector>

#include "analysis_c_opr.h"
#include "engine/tensor.h"
#include "vynbase_fd.h"

namespace human_test {

std::vector<uint8_t> memory_pack(const std::string& name);
std::string file_pack(const std::string& name);

// An image over planes the owner keeps (any of the descriptor's planes).
struct OwnedImage {
    std::vector<uint8_t> bytes;
    std::vector<uint16_t> words;
    std::vector<float> floats;
    Image* image = nullptr;
    OwnedImage() = default;
    OwnedImage(OwnedImage&& o) noexcept;
    OwnedImage& operator=(OwnedImage&&) = delete;
    ~OwnedImage();
};
// A seeded BGR picture; channels goes into the descriptor's third field.
OwnedImage bgr_image(uint64_t rows, uint64_t cols, uint64_t channels = 3, uint32_t seed = 1);
// A depth plane of the given samples.
OwnedImage depth_image(uint64_t rows, uint64_t cols, const std::vector<uint16_t>& samples);
// A float plane (flag VYN_IMAGE_F32C1/C3/C4/CN) of seeded values; with
// with_bgr a BGR plane as well.
OwnedImage float_image(uint64_t rows, uint64_t cols, int flag, uint64_t channels,
                       bool with_bgr = false, uint32_t seed = 1);

using MemoryMaker = int (*)(const void*, const DeviceOption*, void**);
using FileMaker = int (*)(const char*, const DeviceOption*, void**);

// A context made from a memory pack, released at the end of the scope.
struct Ctx {
    std::vector<uint8_t> blob;
    void* ctx = nullptr;
    int status = -1;
    Ctx(const char* pack, MemoryMaker maker);
    Ctx(const Ctx&) = delete;
    ~Ctx();
};

// Loads the fake plug-in into the SDK's registry (once), clears its report.
void load_fake_plugin();
AnalysisCOprReport plugin_report();
// Every output the plug-in infers from now on has n items; negative ends it.
void plugin_set_items(int32_t n);
// The first four axes of the last run's input 0.
std::vector<uint32_t> input_shape(const AnalysisCOprReport& report);

// Log lines as one text, a line each.
std::string joined(const std::vector<std::string>& lines);

std::vector<size_t> dims(const engine::HostTensor& t);
template <typename T>
std::vector<T> values(const engine::HostTensor& t) {
    const T* p = t.ptr<T>();
    return std::vector<T>(p, p + t.layout().total_nr_elems());
}

}  // namespace human_test
