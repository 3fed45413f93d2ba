#include "dnn/operator.h"

#include <exception>

#include "dnn/errors.h"
#include "dnn/handle.h"

namespace dnn {

namespace {
constexpr const char* kDestructionOrderMessage =
        "Handle is destructed before opr gets destructed. Please fix the destruction order "
        "as this would cause undefined memory access. Abort now to avoid further problems.";
}  // namespace

OperatorBase::OperatorBase(Handle* handle)
        : m_handle(handle), m_handle_alive(handle ? &handle->alive_marker_word() : nullptr) {}

OperatorBase::~OperatorBase() {
    if (!m_handle_alive) return;
    // A destroyed handle has a cleared marker; it is not touched further.
    // A destructor must not raise and the process must go on, so the fault
    // is only logged.
    if (m_handle_alive->load(std::memory_order_acquire) != Handle::kAliveMagic) {
        dnn_log_error("%s", kDestructionOrderMessage);
        return;
    }
    const auto callback = m_handle->opr_destruct_callback();
    if (!callback) return;
    try {
        callback(this);
    } catch (const std::exception& e) {
        dnn_log_error("operator destruct callback failed: %s", e.what());
    } catch (...) {
        dnn_log_error("operator destruct callback failed");
    }
}

}  // namespace dnn
