#pragma once
// The NEON relayout of the aarch64 handle: one-byte transpositions in
// 16 x 16 vector tiles, everything else through the portable relayout.
#include <cstddef>
#include <cstdint>

#include "fallback/relayout.h"

namespace dnn {
namespace arm_common {

class RelayoutForwardImpl : public fallback::RelayoutForwardImpl {
public:
    explicit RelayoutForwardImpl(Handle* handle) : fallback::RelayoutForwardImpl(handle) {}

    void exec(const TensorRef& src, const TensorRef& dst, Handle* src_handle) override;
};

// Per batch item: the m x n byte matrix src into the n x m matrix dst.
void transpose_bytes(size_t batch, size_t m, size_t n, const uint8_t* src, uint8_t* dst);

// Registers the NEON operator in the type-AARCH64 Relayout slot.
void register_relayout_creator();

}  // namespace arm_common
}  // namespace dnn
