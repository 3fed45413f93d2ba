#pragma once
// The portable rotation of NHWC images by 90 degrees (1 or 3 channels;
// Float32, Int32, Uint8).
#include "dnn/oprs/image.h"

namespace dnn {
namespace fallback {

class RotateImpl : public Rotate {
public:
    explicit RotateImpl(Handle* handle) : Rotate(handle) {}

    void exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) override;
    size_t get_workspace_in_bytes(const TensorLayout&, const TensorLayout&) override { return 0; }
};

// Registers the portable operator in the type-AARCH64 Rotate slot.
void register_rotate_creator();

}  // namespace fallback
}  // namespace dnn
