#pragma once
// Pooling and region-of-interest align. Each rule is a static function of the
// parameter record, so graph operators can infer shapes without a library
// operator; the members apply it to param().
#include <cstddef>
#include <string>

#include "dnn/basic_types.h"
#include "dnn/operator.h"
#include "dnn/oprs/param_operator.h"
#include "dnn/param/pooling.h"
#include "dnn/tensor.h"

namespace dnn {

class Pooling : public OperatorWithParam<param::Pooling> {
public:
    static constexpr OprKind kKind = OprKind::Pooling;

    // "src=.., dst=.., pad_h=.., ..., is_max=.., is_nhwc=.., is_nhwcd4=.."
    static std::string param_text(const Param& param, const TensorLayout& src,
                                  const TensorLayout& dst);
    static void deduce_layout(const Param& param, const TensorLayout& src, TensorLayout& dst);
    static void check_exec(const Param& param, const TensorLayout& src, const TensorLayout& dst);

    void deduce_layout(const TensorLayout& src, TensorLayout& dst) const {
        deduce_layout(param(), src, dst);
    }
    void check_exec(const TensorLayout& src, const TensorLayout& dst) const {
        check_exec(param(), src, dst);
    }

    virtual void exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) = 0;
    virtual size_t get_workspace_in_bytes(const TensorLayout& src, const TensorLayout& dst) = 0;

protected:
    explicit Pooling(Handle* handle) : OperatorWithParam(handle) {}
};

class ROIAlign : public OperatorWithParam<param::ROIAlign> {
public:
    static constexpr OprKind kKind = OprKind::ROIAlign;

    // Checks the four layouts; dst = {rois[0], src[1], pooled h, pooled w},
    // index the same shape in Int32.
    static void deduce_layout(const Param& param, const TensorLayout& src,
                              const TensorLayout& rois, TensorLayout& dst, TensorLayout& index);
    void deduce_layout(const TensorLayout& src, const TensorLayout& rois, TensorLayout& dst,
                       TensorLayout& index) const {
        deduce_layout(param(), src, rois, dst, index);
    }

protected:
    explicit ROIAlign(Handle* handle) : OperatorWithParam(handle) {}
};

}  // namespace dnn
