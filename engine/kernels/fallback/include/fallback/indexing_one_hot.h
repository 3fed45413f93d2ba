#pragma once
// The portable IndexingOneHot: dst[..., 0, ...] = src[..., index[...], ...].
#include "dnn/oprs/indexing.h"

namespace dnn {
namespace fallback {

class IndexingOneHotImpl : public IndexingOneHot {
public:
    explicit IndexingOneHotImpl(Handle* handle) : IndexingOneHot(handle) {}

    void exec(const TensorRef& src, const TensorRef& index, const TensorRef& dst,
              const Workspace& workspace) override;
    size_t get_workspace_in_bytes(const TensorLayout&, const TensorLayout&,
                                  const TensorLayout&) override {
        return 0;
    }
};

// Registers the portable operator in the type-AARCH64 IndexingOneHot slot.
void register_indexing_one_hot_creator();

}  // namespace fallback
}  // namespace dnn
