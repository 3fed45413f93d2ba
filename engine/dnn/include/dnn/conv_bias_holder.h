#pragma once
// A conv-bias operator made once, on first use, on the process-wide level-0
// CPU handle; kept by code that needs the conv-bias algorithm list outside an
// operator of its own. Each holder is a static of its user.
#include <atomic>
#include <memory>
#include <mutex>

#include "dnn/errors.h"
#include "dnn/handle.h"

namespace dnn {

// ConvBias is the conv-bias kind class (dnn/oprs/convolution.h); it must be
// complete where get_opr is instantiated.
template <class ConvBiasOpr>
class ConvBiasOprHolderT {
public:
    using Param = typename ConvBiasOpr::Param;

    ConvBiasOprHolderT() = default;
    ConvBiasOprHolderT(const ConvBiasOprHolderT&) = delete;
    ConvBiasOprHolderT& operator=(const ConvBiasOprHolderT&) = delete;

    // The operator, made on the first call with that call's parameter; later
    // parameters are not compared.
    static ConvBiasOpr* get_opr(ConvBiasOprHolderT& holder, const Param& param) {
        return holder.get_opr(param);
    }

    ConvBiasOpr* get_opr(const Param& param) {
        if (ConvBiasOpr* opr = m_opr.load(std::memory_order_acquire)) return opr;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (ConvBiasOpr* opr = m_opr.load(std::memory_order_acquire)) return opr;
        if (!m_handle) m_handle = inplace_cpu_handle(0);
        std::unique_ptr<ConvBiasOpr> opr = m_handle->create_operator<ConvBiasOpr>();
        dnn_assert(opr->is_thread_safe());
        opr->param() = param;
        m_owned = std::move(opr);
        m_opr.store(m_owned.get(), std::memory_order_release);
        return m_owned.get();
    }

    // The handle used when none was set (tests set their own).
    void set_handle(std::shared_ptr<Handle> handle) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_handle = std::move(handle);
    }

private:
    std::mutex m_mutex;  // guards the creation
    // Declared before the operator so that it outlives it.
    std::shared_ptr<Handle> m_handle;
    std::unique_ptr<ConvBiasOpr> m_owned;
    std::atomic<ConvBiasOpr*> m_opr{nullptr};
};

class ConvBias;
using ConvBiasOprHolder = ConvBiasOprHolderT<ConvBias>;

}  // namespace dnn
