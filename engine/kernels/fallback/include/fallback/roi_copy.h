#pragma once
// ROICopy: rows [row_from, row_to) and columns [col_from, col_to) of every
// NHWC image (1 or 3 channels), copied through the handle's relayout.
#include <cstddef>
#include <cstdint>

#include "dnn/basic_types.h"
#include "dnn/operator.h"
#include "dnn/tensor.h"

namespace dnn {

class ROICopy : public OperatorBase {
public:
    static constexpr OprKind kKind = OprKind::ROICopy;

    // Compared as unsigned values: a "negative" bound fails the checks.
    struct Param {
        uint32_t row_from = 0, row_to = 0, col_from = 0, col_to = 0;
    };

    const Param& param() const { return m_param; }
    Param& param() { return m_param; }

    void deduce_layout(const TensorLayout& src, TensorLayout& dst) const;
    void check_exec(const TensorLayout& src, const TensorLayout& dst) const;

    virtual void exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) = 0;
    size_t get_workspace_in_bytes(const TensorLayout&, const TensorLayout&) const { return 0; }

protected:
    explicit ROICopy(Handle* handle) : OperatorBase(handle) {}

private:
    Param m_param;
};

namespace fallback {

class ROICopyImpl : public ROICopy {
public:
    explicit ROICopyImpl(Handle* handle) : ROICopy(handle) {}

    void exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) override;
};

// Registers the portable operator in the type-AARCH64 ROICopy slot.
void register_roi_copy_creator();

}  // namespace fallback
}  // namespace dnn
