/*
 * Builds the inputs of the human-body tests and reads back what the fake plug-in saw. Image
 * builders fill the vectors of an OwnedImage, point a descriptor at them and let make() create the
 * SDK image, so the planes and the handle travel together. Plug-in calls look their function up by
 * name in the shared library; load_fake_plugin() comes first, since it starts the engine,
 * registers the library and clears the report.
 */
#include "support/human_test_util.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "sdk/entry.h"
#include "sdk/extern_c_loader.h"
#include "support/analysis_kit.h"

namespace human_test {

std::vector<uint8_t> memory_pack(const std::string& name) {
    return sdk_test::read_file(sdk_test::analysis_pack_dir() + "/" + name + ".mem");
}

std::string file_pack(const std::string& name) {
    return sdk_test::analysis_pack_dir() + "/" + name + "/pack.cfg";
}

// Moving a vector hands over its heap buffer, so plane addresses given to the descriptor stay
// valid in the new owner. Clearing the source's handle leaves one owner to release the image.
OwnedImage::OwnedImage(OwnedImage&& o) noexcept
        : bytes(std::move(o.bytes)),
          words(std::move(o.words)),
          floats(std::move(o.floats)),
          image(o.image) {
    o.image = nullptr;
}

OwnedImage::~OwnedImage() { VYN_release(image); }

namespace {

// Steps a 32-bit generator that wraps modulo 2^32 and returns its top byte, as the low bits repeat
// soonest. From x = 1 the state becomes 1015568748 and the result is 60.
uint32_t next(uint32_t& x) {
    x = x * 1664525u + 1013904223u;
    return x >> 24;
}

void make(OwnedImage& img, ImageDesc& desc) {
    if (VYN_make_image(&desc, &img.image) != 0) throw std::runtime_error("VYN_make_image failed");
}

}  // namespace

OwnedImage bgr_image(uint64_t rows, uint64_t cols, uint64_t channels, uint32_t seed) {
    OwnedImage img;
    // Three bytes per pixel whatever channels says; that value only reaches the descriptor.
    img.bytes.resize(rows * cols * 3);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : img.bytes) b = uint8_t(next(x));
    ImageDesc desc{};
    desc.flags = VYN_IMAGE_BGR;
    desc.height = rows;
    desc.width = cols;
    desc.channels = channels;
    desc.bgr = img.bytes.data();
    make(img, desc);
    return img;
}

OwnedImage depth_image(uint64_t rows, uint64_t cols, const std::vector<uint16_t>& samples) {
    OwnedImage img;
    // Copied so the plane outlives the caller's vector. The descriptor carries no length, so
    // samples needs rows * cols values.
    img.words = samples;
    ImageDesc desc{};
    desc.flags = VYN_IMAGE_DEPTH;
    desc.height = rows;
    desc.width = cols;
    desc.depth = img.words.data();
    make(img, desc);
    return img;
}

OwnedImage float_image(uint64_t rows, uint64_t cols, int flag, uint64_t channels, bool with_bgr,
                       uint32_t seed) {
    OwnedImage img;
    img.floats.resize(rows * cols * channels);
    uint32_t x = seed * 2654435761u + 7;
    // Multiples of 0.125 from 0 to 31.875, all exact in a float.
    for (auto& f : img.floats) f = float(next(x)) / 8;
    ImageDesc desc{};
    desc.flags = flag;
    desc.height = rows;
    desc.width = cols;
    desc.channels = channels;
    const float* p = img.floats.data();
    switch (flag) {
        case VYN_IMAGE_F32C1: desc.f32c1 = p; break;
        case VYN_IMAGE_F32C3: desc.f32c3 = p; break;
        case VYN_IMAGE_F32C4: desc.f32c4 = p; break;
        case VYN_IMAGE_F32CN: desc.f32cn = p; break;
        default: throw std::runtime_error("float_image: flag " + std::to_string(flag));
    }
    if (with_bgr) {
        img.bytes.resize(rows * cols * 3);
        for (auto& b : img.bytes) b = uint8_t(next(x));
        desc.flags |= VYN_IMAGE_BGR;
        desc.bgr = img.bytes.data();
    }
    make(img, desc);
    return img;
}

Ctx::Ctx(const char* pack, MemoryMaker maker) : blob(memory_pack(pack)) {
    // A failure is kept in status for the test to check, not thrown.
    status = maker(blob.data(), nullptr, &ctx);
}

// Runs before the members are destroyed, so blob still exists during the release.
Ctx::~Ctx() { VYN_release(ctx); }

namespace {
template <typename F>
F plugin_symbol(const char* name) {
    void* handle = dlopen(ANALYSIS_C_OPR_PATH, RTLD_NOW);
    if (!handle) throw std::runtime_error(dlerror());
    return reinterpret_cast<F>(dlsym(handle, name));
}
}  // namespace

void load_fake_plugin() {
    sdk::start_engine();
    // Runs once per process, and a failed load is remembered too. The assertion then returns from
    // this function only, before the reset; the calling test goes on.
    static const bool loaded = sdk::load_extern_c_opr_plugin(ANALYSIS_C_OPR_PATH, false);
    ASSERT_TRUE(loaded);
    plugin_symbol<AnalysisCOprResetFunc>("analysis_c_opr_reset")();
}

AnalysisCOprReport plugin_report() {
    AnalysisCOprReport r;
    plugin_symbol<AnalysisCOprReportFunc>("analysis_c_opr_report")(&r);
    return r;
}

void plugin_set_items(int32_t n) {
    plugin_symbol<AnalysisCOprSetItemsFunc>("analysis_c_opr_set_items")(n);
}

std::vector<uint32_t> input_shape(const AnalysisCOprReport& report) {
    return std::vector<uint32_t>(report.input_shape[0], report.input_shape[0] + 4);
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

std::vector<size_t> dims(const engine::HostTensor& t) {
    std::vector<size_t> d;
    for (size_t i = 0; i < t.shape().ndim; ++i) d.push_back(t.shape()[i]);
    return d;
}

}  // namespace human_test
