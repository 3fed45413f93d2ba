#pragma once
// Image operators: remap, rotate, flip, colour conversion and the
// power-by-constant operator. Each rule is a static function of the parameter
// record, so graph operators can infer shapes without a library operator; the
// members apply it to param().
#include <cstddef>
#include <string>

#include "dnn/basic_types.h"
#include "dnn/operator.h"
#include "dnn/oprs/param_operator.h"
#include "dnn/param/image.h"
#include "dnn/tensor.h"

namespace dnn {

class Remap : public OperatorWithParam<param::Remap> {
public:
    static constexpr OprKind kKind = OprKind::Remap;

    // Sets shape, rank and dtype only; strides and format are the caller's.
    static void deduce_layout(const Param& param, const TensorLayout& src,
                              const TensorLayout& map_xy, TensorLayout& dst);
    void deduce_layout(const TensorLayout& src, const TensorLayout& map_xy,
                       TensorLayout& dst) const {
        deduce_layout(param(), src, map_xy, dst);
    }

protected:
    explicit Remap(Handle* handle) : OperatorWithParam(handle) {}
};

class Rotate : public OperatorWithParam<param::Rotate> {
public:
    static constexpr OprKind kKind = OprKind::Rotate;

    // NHWC with 1 or 3 channels; dst swaps height and width.
    static void deduce_layout(const TensorLayout& src, TensorLayout& dst);
    static void check_exec(const TensorLayout& src, const TensorLayout& dst);

    virtual void exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) = 0;
    virtual size_t get_workspace_in_bytes(const TensorLayout& src, const TensorLayout& dst) = 0;

protected:
    explicit Rotate(Handle* handle) : OperatorWithParam(handle) {}
};

class Flip : public OperatorWithParam<param::Flip> {
public:
    static constexpr OprKind kKind = OprKind::Flip;

    // NHWC with 1 or 3 channels; dst has src's shape.
    static void deduce_layout(const TensorLayout& src, TensorLayout& dst);
    static void check_exec(const TensorLayout& src, const TensorLayout& dst);

    virtual void exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) = 0;
    virtual size_t get_workspace_in_bytes(const TensorLayout& src, const TensorLayout& dst) = 0;

protected:
    explicit Flip(Handle* handle) : OperatorWithParam(handle) {}
};

class PowC : public OperatorWithParam<param::PowC> {
public:
    static constexpr OprKind kKind = OprKind::PowC;

    // The exponent as the implementation receives it: exactly one form set.
    struct Exponent {
        bool is_int = false;
        int int_exp = 0;
        float float_exp = 0.f;
    };
    // An exponent within FLT_EPSILON of an integer (that fits in 32 bits)
    // is passed as that integer, rounded half away from zero.
    static Exponent classify_exp(float exp);

    void exec(const TensorRef& src, const TensorRef& dst);

protected:
    explicit PowC(Handle* handle) : OperatorWithParam(handle) {}

    // One of exp_f and exp_i is null.
    virtual void do_exec(const TensorRef& src, const TensorRef& dst, const float* exp_f,
                         const int* exp_i) = 0;

};

class CvtColor : public OperatorWithParam<param::CvtColor> {
public:
    static constexpr OprKind kKind = OprKind::CvtColor;

    // Deprecated modes log a warning on every use.
    static void deduce_layout(const Param& param, const TensorLayout& src, TensorLayout& dst);
    static void check_layout_fwd(const Param& param, const TensorLayout& src,
                                 const TensorLayout& dst);

    void deduce_layout(const TensorLayout& src, TensorLayout& dst) const {
        deduce_layout(param(), src, dst);
    }
    void check_layout_fwd(const TensorLayout& src, const TensorLayout& dst) const {
        check_layout_fwd(param(), src, dst);
    }
    void check_exec(const TensorLayout& src, const TensorLayout& dst, size_t workspace_in_bytes);

    virtual void exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) = 0;
    virtual size_t get_workspace_in_bytes(const TensorLayout& src, const TensorLayout& dst) = 0;

protected:
    explicit CvtColor(Handle* handle) : OperatorWithParam(handle) {}
};

class WarpPerspective : public OperatorWithParam<param::WarpPerspective> {
public:
    static constexpr OprKind kKind = OprKind::WarpPerspective;

    // mat_idx has ndim 0 when absent.
    void check_forward_layouts(const TensorLayout& src, const TensorLayout& mat,
                               const TensorLayout& mat_idx, const TensorLayout& dst) const;
    // "src=..., mat=..., mat_idx=..., dst=..., imode=..., bmode=..."
    std::string param_message(const TensorLayout& src, const TensorLayout& mat,
                              const TensorLayout& mat_idx, const TensorLayout& dst) const;

    virtual void exec(const TensorRef& src, const TensorRef& mat, const TensorRef& mat_idx,
                      const TensorRef& dst, const Workspace& workspace) = 0;
    virtual size_t get_workspace_in_bytes(const TensorLayout& src, const TensorLayout& mat,
                                          const TensorLayout& mat_idx,
                                          const TensorLayout& dst) = 0;

protected:
    explicit WarpPerspective(Handle* handle) : OperatorWithParam(handle) {}
};

class WarpAffine : public OperatorWithParam<param::WarpAffine> {
public:
    static constexpr OprKind kKind = OprKind::WarpAffine;

    void check_forward_layouts(const TensorLayout& src, const TensorLayout& mat,
                               const TensorLayout& dst) const;

    virtual void exec(const TensorRef& src, const TensorRef& mat, const TensorRef& dst,
                      const Workspace& workspace) = 0;
    virtual size_t get_workspace_in_bytes(const TensorLayout& src, const TensorLayout& mat,
                                          const TensorLayout& dst) = 0;

protected:
    explicit WarpAffine(Handle* handle) : OperatorWithParam(handle) {}
};

class Resize : public OperatorWithParam<param::Resize> {
public:
    static constexpr OprKind kKind = OprKind::Resize;

    void check_forward_layouts(const TensorLayout& src, const TensorLayout& dst) const;

    virtual void exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) = 0;
    virtual size_t get_workspace_in_bytes(const TensorLayout& src, const TensorLayout& dst) = 0;

protected:
    explicit Resize(Handle* handle) : OperatorWithParam(handle) {}
};

// "src=<layout>, mat=<layout>, dst=<layout>"
std::string warp_affine_layouts_message(const TensorLayout& src, const TensorLayout& mat,
                                        const TensorLayout& dst);
// "src=<layout>, dst=<layout>"
std::string resize_layouts_message(const TensorLayout& src, const TensorLayout& dst);

}  // namespace dnn
