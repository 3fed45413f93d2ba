/*
 * Packs a checksum result into one 64-bit word, four raw bytes of last_val in the high half, and
 * checks data's rank, dtype, contiguity and workspace before execution.
 */
#include "dnn/oprs/checksum.h"

#include <cstring>

#include "dnn/errors.h"

namespace dnn {

uint64_t Checksum::Result::as_word() const {
    uint32_t hi;
    std::memcpy(&hi, &last_val, sizeof(hi));
    return static_cast<uint64_t>(hi) << 32 | checksum;
}

void Checksum::check_exec(const TensorLayout& data, size_t workspace_in_bytes) {
    dnn_assert(data.ndim == 1 && data.dtype == dtype::Byte());
    dnn_assert_expr("(data).is_contiguous()", data.is_contiguous(), "%s is %s.", "data",
                    data.to_string().c_str());
    dnn_assert(workspace_in_bytes >= get_workspace_in_bytes(data));
}

}  // namespace dnn
