#pragma once
// Pooling and region-of-interest align. Each rule is a static function of the
// parameter record, so graph operators can infer shapes without a library
// operator; the members apply it to param().
#include <cstddef>
#include <string>

#include "dnn/basic_types.h"
#include "dnn/operator.h"
#include "dnn/param/pooling.h"
#include "dnn/tensor.h"

namespace dnn {

class Pooling : public OperatorBase {
public:
    static constexpr OprKind kKind = OprKind::Pooling;
    using Param = param::Pooling;

    const Param& param() const { return m_param; }
    Param& param() { return m_param; }

    // "src=.., dst=.., pad_h=.., ..., is_max=.., is_nhwc=.., is_nhwcd4=.."
    static std::string param_text(const Param& param, const TensorLayout& src,
                                  const TensorLayout& dst);
    static void deduce_layout(const Param& param, const TensorLayout& src, TensorLayout& dst);
    static void check_exec(const Param& param, const TensorLayout& src, const TensorLayout& dst);

    void deduce_layout(const TensorLayout& src, TensorLayout& dst) const {
        deduce_layout(m_param, src, dst);
    }
    void check_exec(const TensorLayout& src, const TensorLayout& dst) const {
        check_exec(m_param, src, dst);
    }

    virtual void exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) = 0;
    virtual size_t get_workspace_in_bytes(const TensorLayout& src, const TensorLayout& dst) = 0;

protected:
    explicit Pooling(Handle* handle) : OperatorBase(handle) {}

private:
    Param m_param;
};

class ROIAlign : public OperatorBase {
public:
    static constexpr OprKind kKind = OprKind::ROIAlign;
    using Param = param::ROIAlign;

    const Param& param() const { return m_param; }
    Param& param() { return m_param; }

    // Checks the four layouts; dst = {rois[0], src[1], pooled h, pooled w},
    // index the same shape in Int32.
    static void deduce_layout(const Param& param, const TensorLayout& src,
                              const TensorLayout& rois, TensorLayout& dst, TensorLayout& index);
    void deduce_layout(const TensorLayout& src, const TensorLayout& rois, TensorLayout& dst,
                       TensorLayout& index) const {
        deduce_layout(m_param, src, rois, dst, index);
    }

protected:
    explicit ROIAlign(Handle* handle) : OperatorBase(handle) {}

private:
    Param m_param;
};

}  // namespace dnn
