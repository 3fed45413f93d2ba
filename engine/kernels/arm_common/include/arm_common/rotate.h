#pragma once
// The NEON rotation of the aarch64 handle: one-channel Uint8 images in
// 16 x 16 vector tiles, everything else through the portable rotation.
#include <cstddef>
#include <cstdint>

#include "fallback/rotate.h"

namespace dnn {
namespace arm_common {

class RotateImpl : public fallback::RotateImpl {
public:
    explicit RotateImpl(Handle* handle) : fallback::RotateImpl(handle) {}

    void exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) override;
};

// One H x W byte plane (rows src_step bytes apart) into the W x H plane dst.
// Clockwise dst(r, c) = src(H - 1 - c, r); otherwise src(c, W - 1 - r).
void rotate_plane_u8(const uint8_t* src, ptrdiff_t src_step, uint8_t* dst, ptrdiff_t dst_step,
                     size_t H, size_t W, bool clockwise);

// Registers the NEON operator in the type-AARCH64 Rotate slot.
void register_rotate_creator();

}  // namespace arm_common
}  // namespace dnn
