#pragma once
// The strided copy: every element of src into dst, same dtype and element
// count, any layouts. Reached through CpuHandle::relayout_opr().
#include <cstddef>

#include "dnn/basic_types.h"
#include "dnn/operator.h"
#include "dnn/tensor.h"

namespace dnn {

class RelayoutForward : public OperatorBase {
public:
    static constexpr OprKind kKind = OprKind::Relayout;

    // Checks the pair (dst must not overlap itself; same dtype and element
    // count) and replaces both layouts by their collapsed forms.
    static void canonize_layouts(TensorLayout& src, TensorLayout& dst);

    // src_handle: the handle the source lives on, null for this one. The
    // data must stay alive until the handle's dispatcher has run the copy.
    virtual void exec(const TensorRef& src, const TensorRef& dst, Handle* src_handle) = 0;

protected:
    explicit RelayoutForward(Handle* handle) : OperatorBase(handle) {}
};

// batch row-major m x n matrices of c-element groups; the transposed view has
// shape (batch, n, m, c) and strides (m*n*c, c, n*c, 1).
struct TransposeExtents {
    size_t batch, m, n, c;
};

// True when the collapsed layout is a transposed view of a contiguous tensor.
// The extents may be written also when false is returned.
bool is_transpose(const TensorLayout& layout, TransposeExtents& p);

namespace fallback {

class RelayoutForwardImpl : public RelayoutForward {
public:
    explicit RelayoutForwardImpl(Handle* handle) : RelayoutForward(handle) {}

    bool is_thread_safe() const override { return true; }

    void exec(const TensorRef& src, const TensorRef& dst, Handle* src_handle) override;

    // Layouts already canonized; transpose null when none was recognised.
    void exec(const TensorRef& src, const TensorRef& dst, const TransposeExtents* transpose);
};

// Registers the portable operator as the CPU handles' auxiliary relayout and
// in the type-AARCH64 Relayout slot.
void register_relayout_creator();

}  // namespace fallback
}  // namespace dnn
