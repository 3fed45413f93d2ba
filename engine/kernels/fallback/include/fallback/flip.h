#pragma once
// The portable flip of NHWC images (1 or 3 channels; Float32, Int32, Uint8).
#include "dnn/oprs/image.h"

namespace dnn {
namespace fallback {

class FlipImpl : public Flip {
public:
    explicit FlipImpl(Handle* handle) : Flip(handle) {}

    void exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) override;
    size_t get_workspace_in_bytes(const TensorLayout&, const TensorLayout&) override { return 0; }
};

// Registers the portable operator in the type-AARCH64 Flip slot.
void register_flip_creator();

}  // namespace fallback
}  // namespace dnn
