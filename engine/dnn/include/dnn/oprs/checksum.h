#pragma once
// Checksum: a 32-bit digest and the last 32-bit word of a contiguous byte
// range, for checks that device memory did not change.
#include <cstddef>
#include <cstdint>

#include "dnn/basic_types.h"
#include "dnn/operator.h"
#include "dnn/tensor.h"

namespace dnn {

class Checksum : public OperatorBase {
public:
    static constexpr OprKind kKind = OprKind::Checksum;

    // Equal bytes give equal results; the last word is the range's last four
    // bytes (zero-padded when shorter).
    struct Result {
        uint32_t checksum = 0;
        union {
            int32_t iv;
            float fv;
        } last_val{0};

        // checksum in the low half, the last word in the high half
        uint64_t as_word() const;
        bool operator==(const Result& rhs) const {
            return checksum == rhs.checksum && last_val.iv == rhs.last_val.iv;
        }
        bool operator!=(const Result& rhs) const { return !(*this == rhs); }
    };

    // data is a contiguous one-dimensional Byte tensor; the workspace covers
    // the requirement.
    void check_exec(const TensorLayout& data, size_t workspace_in_bytes);

    virtual size_t get_workspace_in_bytes(const TensorLayout& data) = 0;
    // Computed on the calling thread: the caller runs it where the bytes are
    // ready.
    virtual Result exec(const TensorRef& data, const Workspace& workspace) = 0;

protected:
    explicit Checksum(Handle* handle) : OperatorBase(handle) {}
};

}  // namespace dnn
