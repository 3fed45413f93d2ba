/*
 * Rejects a destination that is not a non-empty, contiguous one-dimensional layout, then requires
 * the caller's workspace to be at least the size get_workspace_in_bytes reports.
 */
#include "dnn/oprs/linspace.h"

#include "dnn/errors.h"

namespace dnn {

void Linspace::check_exec(const TensorLayout& dst, size_t workspace_in_bytes) {
    dnn_assert(dst.ndim == 1 && dst.shape[0] > 0);
    dnn_assert_expr("(dst).is_contiguous()", dst.is_contiguous(), "%s is %s.", "dst",
                    dst.to_string().c_str());
    size_t required_workspace_in_bytes = get_workspace_in_bytes(dst);
    dnn_assert(workspace_in_bytes >= required_workspace_in_bytes);
}

}  // namespace dnn
