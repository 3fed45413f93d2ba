/*
 * Supplies the analysis tests with pack bytes read from disk, contexts made from them, seeded
 * pictures and a snapshot of resource counts. Pictures and contexts are released by the
 * destructors of their owners. Ctx reports a test failure when its maker fails, while
 * MemoryContext keeps the status for the test to judge.
 */
#include "support/family_test_util.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "sdk/context.h"
#include "sdk/device_option.h"
#include "sdk/model/pack_reader.h"
#include "support/analysis_kit.h"

namespace family_test {

std::vector<uint8_t> memory_pack(const std::string& name) {
    return sdk_test::read_file(sdk_test::analysis_pack_dir() + "/" + name + ".mem");
}

std::string file_pack(const std::string& name) {
    return sdk_test::analysis_pack_dir() + "/" + name + "/pack.cfg";
}

// The source gives up its handle so that the image is released once. Moving the vector keeps its
// buffer in place, so the plane address given to the image stays good.
OwnedImage::OwnedImage(OwnedImage&& o) noexcept : plane(std::move(o.plane)), image(o.image) {
    o.image = nullptr;
}

OwnedImage::~OwnedImage() { VYN_release(image); }

Ctx::Ctx(const char* pack, int (*maker)(const void*, const DeviceOption*, void**))
        : blob(memory_pack(pack)) {
    EXPECT_EQ(0, maker(blob.data(), nullptr, &ctx)) << pack;
}

Ctx::~Ctx() { VYN_release(ctx); }

OwnedImage make_image(uint64_t rows, uint64_t cols, int flag, uint32_t seed) {
    uint64_t channels = flag == VYN_IMAGE_BGR || flag == VYN_IMAGE_RGB     ? 3
                        : flag == VYN_IMAGE_RGBA || flag == VYN_IMAGE_BGRA ? 4
                                                                           : 1;
    // These two layouts take half as many rows again: 40 rows of picture need 60 rows of plane.
    uint64_t plane_rows = flag == VYN_IMAGE_YUV || flag == VYN_IMAGE_YUV2 ? rows * 3 / 2 : rows;
    OwnedImage img;
    img.plane.resize(plane_rows * cols * channels);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : img.plane) {
        x = x * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods.
        b = static_cast<uint8_t>(x >> 24);
    }
    ImageDesc desc{};
    desc.flags = flag;
    desc.height = rows;
    desc.width = cols;
    const uint8_t* p = img.plane.data();
    switch (flag) {
        case VYN_IMAGE_BGR: desc.bgr = p; break;
        case VYN_IMAGE_GRAY: desc.gray = p; break;
        case VYN_IMAGE_YUV: desc.yuv = p; break;
        case VYN_IMAGE_YUV2: desc.yuv2 = p; break;
        case VYN_IMAGE_RGB: desc.rgb = p; break;
        case VYN_IMAGE_RGBA: desc.rgba = p; break;
        case VYN_IMAGE_BGRA: desc.bgra = p; break;
        default: throw std::runtime_error("make_image: plane flag " + std::to_string(flag));
    }
    if (VYN_make_image(&desc, &img.image) != 0) throw std::runtime_error("VYN_make_image failed");
    return img;
}

Counters counters() {
    return {sdk::live_contexts(), sdk::device_pool().free_count(), sdk::registered_load_contexts()};
}

MemoryContext::MemoryContext(const std::string& pack, MemoryMaker maker) : blob(memory_pack(pack)) {
    status = maker(blob.data(), nullptr, &ctx);
}

MemoryContext::~MemoryContext() { VYN_release(ctx); }

}  // namespace family_test
