#pragma once
// Elementwise operator with mixed dtypes: fixed-dtype integer kernels and the
// quantized versions of the Elemwise modes. Each mode carries a checker per
// input position and one for the output.
#include <cstdint>
#include <functional>

#include "dnn/dtype.h"
#include "dnn/oprs/elemwise.h"
#include "dnn/param/elemwise.h"

namespace dnn {

class ElemwiseMultiType : public OperatorBase {
public:
    static constexpr OprKind kKind = OprKind::ElemwiseMultiType;
    using Param = param::ElemwiseMultiType;
    using Mode = Param::Mode;

    static constexpr size_t MAX_ARITY = 6;

    struct ModeTrait {
        // Raises when the input dtype is not accepted.
        using InputChecker = std::function<void(DType)>;
        // check true: raises when the dtype is not accepted; check false
        // (deducing form): sets the dtype where the mode determines it.
        using OutputChecker = std::function<void(DType& dtype, bool check)>;

        uint32_t arity = 0;
        // one per input position; empty beyond the arity
        InputChecker check_inp[MAX_ARITY];
        OutputChecker check_out;
        // the output's scale and zero point cannot be deduced
        bool need_specify_out_dtype = false;
        const char* name = nullptr;

        // The row of a process-wide table built on first use; fails for a
        // value beyond the table.
        static const ModeTrait& from_mode(Mode mode);
    };

    Param& param() { return m_param; }
    const Param& param() const { return m_param; }
    const ModeTrait& mode_trait() const { return ModeTrait::from_mode(m_param.mode); }

    // Runs the mode's dtype checkers and replaces every input layout by its
    // broadcast to dst's shape.
    void check_layouts_for_exec(const TensorLayoutPtrArray& src, const TensorLayout& dst) const {
        check_layouts_for_exec(m_param.mode, src, dst);
    }
    static void check_layouts_for_exec(Mode mode, const TensorLayoutPtrArray& src,
                                       const TensorLayout& dst);

    // Computes dst from src; the data must stay alive until the handle's
    // dispatcher has run the work. Kernel levels override it; the base
    // fails as not built.
    virtual void exec(const TensorNDArray& src, const TensorRef& dst);

protected:
    explicit ElemwiseMultiType(Handle* handle) : OperatorBase(handle) {}

private:
    Param m_param;
};

}  // namespace dnn
