#pragma once
// Helpers of the hand tests: the build's packs, contexts made from them,
// pictures made from planes.
#include <cstdint>
#include <string>
#include <vector>

#include "vynbase_fd.h"

namespace hand_test {

std::string pack_dir();
std::vector<uint8_t> memory_pack(const std::string& name);
std::string file_pack(const std::string& name);

// A context made by a maker from a memory pack; released with the owner.
struct Context {
    void* ctx = nullptr;
    int status = -1;
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() { VYN_release(ctx); }
};
enum class Kind { kDetector, kGesture, kKeypoint, kKeypointGesture };
// status holds the maker's status; ctx stays null on a failure.
void make(Context& c, Kind kind, const std::string& pack, const void* option = nullptr);

// An image over pixels the owner keeps (gray or BGR interleaved, or NV21).
struct Picture {
    std::vector<uint8_t> pixels;
    uint64_t rows = 0, cols = 0;
    int flag = VYN_IMAGE_GRAY;
    Image* image = nullptr;
    Picture() = default;
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
    ~Picture() { VYN_release(image); }
    // Makes the image from the pixels as they are now.
    void make();
};
// rows x cols of value (channels 1 or 3), not yet made into an image.
void fill(Picture& p, uint64_t rows, uint64_t cols, int flag, uint8_t value);
// A square of value at (top, left), every channel.
void square(Picture& p, uint64_t top, uint64_t left, uint64_t side, uint8_t value);
// Seeded pixels.
void noise(Picture& p, uint32_t seed);

}  // namespace hand_test
