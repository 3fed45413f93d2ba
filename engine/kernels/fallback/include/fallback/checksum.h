#pragma once
// The portable Checksum: a position-dependent multiplicative hash of the
// 32-bit words of the range (the tail word zero-padded). Needs no workspace.
#include "dnn/oprs/checksum.h"

namespace dnn {
namespace fallback {

class ChecksumImpl final : public Checksum {
public:
    explicit ChecksumImpl(Handle* handle) : Checksum(handle) {}

    bool is_thread_safe() const override { return true; }
    size_t get_workspace_in_bytes(const TensorLayout&) override { return 0; }
    Result exec(const TensorRef& data, const Workspace& workspace) override;
};

// The digest of size bytes at ptr (what exec computes).
Checksum::Result checksum_bytes(const void* ptr, size_t size);

// Registers the portable operator as the CPU handle's checksum operator.
void register_checksum_creator();

}  // namespace fallback
}  // namespace dnn
