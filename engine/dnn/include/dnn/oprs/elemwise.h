#pragma once
// The elementwise operator: one arithmetic, logical or activation function
// per element of one to six inputs whose shapes broadcast to the output.
// This header holds the mode traits, the broadcast rule and the checks run
// before execution; kernels derive from Elemwise.
#include <cstdint>

#include "dnn/basic_types.h"
#include "dnn/dtype.h"
#include "dnn/inline_vector.h"
#include "dnn/operator.h"
#include "dnn/param/elemwise.h"
#include "dnn/tensor.h"

namespace dnn {

// Input lists of the polyadic operators (at most six inputs).
using TensorShapeArray = InlineVector<TensorShape, 6>;
using TensorLayoutPtrArray = InlineVector<TensorLayout*, 6>;
// Source tensors of an exec.
using TensorNDArray = InlineVector<TensorRef, 4>;

class Elemwise : public OperatorBase {
public:
    static constexpr OprKind kKind = OprKind::Elemwise;
    using Param = param::Elemwise;
    using Mode = Param::Mode;

    struct ModeTrait {
        uint32_t arity = 0;
        // the two inputs of a binary mode may be swapped
        bool commutable = false;
        bool allow_int = false;
        bool allow_float = false;
        bool allow_bool = false;
        const char* name = nullptr;

        // The row of a process-wide table built on first use; fails for a
        // value beyond the table.
        static const ModeTrait& from_mode(Mode mode);
    };

    Param& param() { return m_param; }
    const Param& param() const { return m_param; }
    const ModeTrait& mode_trait() const { return ModeTrait::from_mode(m_param.mode); }

    // Broadcast of all input shapes, innermost axes aligned; a size 0 wins
    // over any other size. Fails "bad input shape for polyadic operator: ...".
    static TensorShape deduce_shape(const TensorShapeArray& shapes);

    // The mode must accept the dtype's category.
    static void check_dtype(Mode mode, DType dtype);

    // Checks arity and dtypes, and replaces every input layout by its
    // broadcast to dst's shape, which the kernels then read.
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
    explicit Elemwise(Handle* handle) : OperatorBase(handle) {}

private:
    Param m_param;
};

}  // namespace dnn
