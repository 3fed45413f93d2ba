#pragma once
// Helpers of the analysis family tests: the build's packs, images made from
// planes, the counters a failed maker must leave as they were.
#include <cstdint>
#include <string>
#include <vector>

#include "vynbase_fd.h"

namespace family_test {

// The bytes of a memory pack and the path of a file pack, by name.
std::vector<uint8_t> memory_pack(const std::string& name);
std::string file_pack(const std::string& name);

// An image over a plane the owner keeps; released with the owner.
struct OwnedImage {
    std::vector<uint8_t> plane;
    Image* image = nullptr;
    OwnedImage() = default;
    OwnedImage(OwnedImage&& o) noexcept;
    OwnedImage& operator=(OwnedImage&&) = delete;
    ~OwnedImage();
};
// A context made from a memory pack by maker (the test fails when it is
// not made), released with the owner.
struct Ctx {
    std::vector<uint8_t> blob;
    void* ctx = nullptr;
    Ctx(const char* pack, int (*maker)(const void*, const DeviceOption*, void**));
    Ctx(const Ctx&) = delete;
    Ctx& operator=(const Ctx&) = delete;
    ~Ctx();
};

// A picture of rows x cols with a seeded pattern, given as one plane (flag
// VYN_IMAGE_BGR, _GRAY, _YUV...).
OwnedImage make_image(uint64_t rows, uint64_t cols, int flag, uint32_t seed = 1);

// What a failed maker must leave as it was.
struct Counters {
    int live_contexts;
    size_t free_device_pairs;
    size_t load_contexts;
    bool operator==(const Counters& o) const {
        return live_contexts == o.live_contexts && free_device_pairs == o.free_device_pairs &&
               load_contexts == o.load_contexts;
    }
};
Counters counters();

// A context made from a memory pack (status kept), released with the owner.
using MemoryMaker = int (*)(const void*, const DeviceOption*, void**);
struct MemoryContext {
    std::vector<uint8_t> blob;
    void* ctx = nullptr;
    int status = -1;
    MemoryContext(const std::string& pack, MemoryMaker maker);
    MemoryContext(const MemoryContext&) = delete;
    MemoryContext& operator=(const MemoryContext&) = delete;
    ~MemoryContext();
};

}  // namespace family_test
