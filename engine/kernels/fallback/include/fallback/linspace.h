#pragma once
// The portable Linspace (Float32, Float16, BFloat16, Int32, Int16, Int8,
// Uint8).
#include "dnn/oprs/linspace.h"

namespace dnn {
namespace fallback {

class LinspaceImpl : public Linspace {
public:
    explicit LinspaceImpl(Handle* handle) : Linspace(handle) {}

    void exec(const TensorRef& dst, const Workspace& workspace) override;
    size_t get_workspace_in_bytes(const TensorLayout&) override { return 0; }
};

// Registers the portable operator in the type-AARCH64 Linspace slot.
void register_linspace_creator();

}  // namespace fallback
}  // namespace dnn
