/*
 * Loads the built packs and turns them into contexts, and prepares pixel buffers that become
 * images. A picture goes through fill first, which sets its size, format and storage; square and
 * noise then write into that storage, and make wraps it in an image last.
 */
#include "support/hand_test_util.h"

#include <random>
#include <stdexcept>

#include "support/model_kit.h"

namespace hand_test {

std::string pack_dir() { return HAND_TEST_PACKS; }

std::vector<uint8_t> memory_pack(const std::string& name) {
    return sdk_test::read_file(pack_dir() + "/" + name + ".mem");
}

std::string file_pack(const std::string& name) { return pack_dir() + "/" + name + "/pack.cfg"; }

// The kind decides how option is read: HandDetectorOption for the detector, HandBatchOption for
// the rest. Nothing checks the pointer's real type, so the caller has to match them.
void make(Context& c, Kind kind, const std::string& pack, const void* option) {
    const std::vector<uint8_t> bytes = memory_pack(pack);
    const auto* batch = static_cast<const HandBatchOption*>(option);
    switch (kind) {
        case Kind::kDetector:
            c.status = VYN_HAND_make_detector_context_from_memory(
                    bytes.data(), static_cast<const HandDetectorOption*>(option), &c.ctx);
            break;
        case Kind::kGesture:
            c.status = VYN_HAND_make_gesture_context_from_memory(bytes.data(), batch, &c.ctx);
            break;
        case Kind::kKeypoint:
            c.status = VYN_HAND_make_keypoint_context_from_memory(bytes.data(), batch, &c.ctx);
            break;
        case Kind::kKeypointGesture:
            c.status = VYN_HAND_make_keypoint_gesture_context_from_memory(bytes.data(), batch,
                                                                          &c.ctx);
            break;
    }
}

void Picture::make() {
    VYN_release(image);
    // Cleared before the new image is made, so that a throw below does not leave the destructor a
    // released handle.
    image = nullptr;
    ImageDesc d{};
    d.flags = flag;
    d.height = rows;
    d.width = cols;
    if (flag == VYN_IMAGE_GRAY) d.gray = pixels.data();
    if (flag == VYN_IMAGE_BGR) d.bgr = pixels.data();
    if (flag == VYN_IMAGE_YUV) d.yuv = pixels.data();
    if (VYN_make_image(&d, &image) != 0) throw std::runtime_error("VYN_make_image failed");
}

namespace {
uint64_t channels_of(int flag) { return flag == VYN_IMAGE_BGR ? 3 : 1; }
}  // namespace

void fill(Picture& p, uint64_t rows, uint64_t cols, int flag, uint8_t value) {
    p.rows = rows;
    p.cols = cols;
    p.flag = flag;
    // YUV takes one and a half bytes per pixel: 4 x 4 needs 24 bytes, against 48 for BGR and 16
    // for gray.
    const uint64_t n = flag == VYN_IMAGE_YUV ? rows * cols * 3 / 2 : rows * cols * channels_of(flag);
    p.pixels.assign(n, value);
}

// The square must lie inside the picture, as the indices are not checked.
void square(Picture& p, uint64_t top, uint64_t left, uint64_t side, uint8_t value) {
    const uint64_t c = channels_of(p.flag);
    for (uint64_t r = top; r < top + side; ++r)
        for (uint64_t x = left; x < left + side; ++x)
            for (uint64_t k = 0; k < c; ++k) p.pixels[(r * p.cols + x) * c + k] = value;
}

void noise(Picture& p, uint32_t seed) {
    std::mt19937 gen(seed);
    for (uint8_t& v : p.pixels) v = uint8_t(gen() & 0xff);
}

}  // namespace hand_test
