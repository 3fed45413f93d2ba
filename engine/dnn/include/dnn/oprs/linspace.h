#pragma once
// Linspace: a one-dimensional tensor of evenly spaced values from start to
// stop.
#include <cstddef>

#include "dnn/basic_types.h"
#include "dnn/operator.h"
#include "dnn/oprs/param_operator.h"
#include "dnn/param/linspace.h"
#include "dnn/tensor.h"

namespace dnn {

class Linspace : public OperatorWithParam<param::Linspace> {
public:
    static constexpr OprKind kKind = OprKind::Linspace;

    // dst has one non-empty dimension and is contiguous; the workspace covers
    // the requirement.
    void check_exec(const TensorLayout& dst, size_t workspace_in_bytes);

    virtual void exec(const TensorRef& dst, const Workspace& workspace) = 0;
    virtual size_t get_workspace_in_bytes(const TensorLayout& dst) = 0;

protected:
    explicit Linspace(Handle* handle) : OperatorWithParam(handle) {}
};

}  // namespace dnn
