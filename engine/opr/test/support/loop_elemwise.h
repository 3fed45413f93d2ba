/*
 * Wraps the elementwise operator by swapping its creator in the operator registry. The scope takes
 * the current creator and registers one that builds that creator's operator and hands it to a
 * ComparisonElemwise, which picks between its own loop and the wrapped operator on each exec, by
 * mode and output type. Destroying the scope puts the earlier creator back.
 */
#pragma once
// The operator library of this system has no comparison kernels, which loop
// conditions are built from. While a ComparisonElemwiseScope lives, the
// Elemwise kind computes LT, LEQ and SWITCH_GT0 (Float32 and Int32) itself,
// on the handle's dispatcher, and hands every other mode to the registered
// kernels.
#include <memory>

#include "dnn/dispatcher.h"
#include "dnn/handle.h"
#include "dnn/oprs/elemwise.h"
#include "opr/registration.h"

namespace engine {
namespace test {

class ComparisonElemwise final : public dnn::Elemwise {
public:
    // Takes ownership of inner, which must really be a dnn::Elemwise because the cast is
    // unchecked.
    ComparisonElemwise(dnn::Handle* h, std::unique_ptr<dnn::OperatorBase> inner)
            : dnn::Elemwise(h), m_inner(static_cast<dnn::Elemwise*>(inner.release())) {}

    void exec(const dnn::TensorNDArray& src, const dnn::TensorRef& dst) override {
        Mode mode = param().mode;
        bool own = mode == Mode::LT || mode == Mode::LEQ || mode == Mode::SWITCH_GT0;
        dnn::DTypeEnum e = dst.layout.dtype.enumv();
        if (!own || (e != dnn::DTypeEnum::Float32 && e != dnn::DTypeEnum::Int32)) {
            // Callers set the mode on this wrapper, so it is copied to the inner operator before
            // every forwarded call.
            m_inner->param() = param();
            m_inner->exec(src, dst);
            return;
        }
        dnn::TensorRef a = src[0], b = src[1];
        dnn::TensorLayoutPtrArray ls{&a.layout, &b.layout};
        // Must precede the capture below: the loop walks the strides of a and b by dst's
        // dimensions, and the task copies the layouts as they stand after this call.
        check_layouts_for_exec(ls, dst.layout);
        // Captured by value because the dispatcher may run the task after exec has returned.
        auto task = [a, b, dst, mode, e]() {
            size_t n = dst.layout.total_nr_elems();
            for (size_t i = 0; i < n; ++i) {
                ptrdiff_t oa = 0, ob = 0;
                size_t rest = i;
                // Splits the flat index into coordinates, last dimension first. For dst shape {2,
                // 3} and i = 4 they are 1 and 1; strides {3, 1} give offset 4, while strides {0,
                // 1}, a repeated row, give 1. dst itself is indexed by i and so has to be
                // contiguous.
                for (size_t d = dst.layout.ndim; d-- > 0;) {
                    size_t k = rest % dst.layout.shape[d];
                    rest /= dst.layout.shape[d];
                    oa += ptrdiff_t(k) * a.layout.stride[d];
                    ob += ptrdiff_t(k) * b.layout.stride[d];
                }
                if (e == dnn::DTypeEnum::Float32)
                    apply(static_cast<float*>(dst.raw_ptr)[i], static_cast<float*>(a.raw_ptr)[oa],
                          static_cast<float*>(b.raw_ptr)[ob], mode);
                else
                    apply(static_cast<int32_t*>(dst.raw_ptr)[i],
                          static_cast<int32_t*>(a.raw_ptr)[oa],
                          static_cast<int32_t*>(b.raw_ptr)[ob], mode);
            }
        };
        static_cast<dnn::CpuHandle*>(handle())->dispatcher()->dispatch(task);
    }

private:
    template <typename T>
    static void apply(T& out, T x, T y, Mode mode) {
        // The last branch stands for SWITCH_GT0, as exec lets no other mode through: x = 2, y = 5
        // gives 5, and x = 0 gives 0.
        if (mode == Mode::LT)
            out = x < y ? T(1) : T(0);
        else if (mode == Mode::LEQ)
            out = x <= y ? T(1) : T(0);
        else
            out = x > T(0) ? y : T(0);
    }

    std::unique_ptr<dnn::Elemwise> m_inner;
};

class ComparisonElemwiseScope {
public:
    ComparisonElemwiseScope() {
        init_engine();
        // Registering null is a way to get the current creator back, which the wrapping creator
        // needs before it can be registered.
        m_prev = dnn::register_creator(dnn::OprKind::Elemwise, nullptr);
        dnn::OperatorCreator inner = m_prev;
        dnn::register_creator(dnn::OprKind::Elemwise,
                              [inner](dnn::Handle* h) -> std::unique_ptr<dnn::OperatorBase> {
                                  return std::make_unique<ComparisonElemwise>(h, inner(h));
                              });
    }
    // Nested scopes must end in reverse order, since each one restores what it found.
    ~ComparisonElemwiseScope() { dnn::register_creator(dnn::OprKind::Elemwise, m_prev); }
    // A copy's destructor would restore the creator while the original scope was still alive.
    ComparisonElemwiseScope(const ComparisonElemwiseScope&) = delete;
    ComparisonElemwiseScope& operator=(const ComparisonElemwiseScope&) = delete;

private:
    dnn::OperatorCreator m_prev;
};

}  // namespace test
}  // namespace engine
