#pragma once
// The frame of graph operators that run one operator-library operator: the
// library operator is made on the node's comp node while the node is
// inserted (so a kind this system does not build fails in make), output
// shapes follow the inputs, the workspace is the last output, inputs are
// contiguous unless a class takes strides, and the library operator moves
// into a replaying compiled function.
#include <memory>
#include <string>

#include "dnn/handle.h"
#include "dnn/operator.h"
#include "opr/internal/scaffold.h"

namespace engine {
namespace opr {

// Keeps a library operator alive for a compiled function.
class KernelOprExecDep final : public ExecDependency {
public:
    explicit KernelOprExecDep(std::shared_ptr<dnn::OperatorBase> opr) : m_opr(std::move(opr)) {}

private:
    std::shared_ptr<dnn::OperatorBase> m_opr;
};

template <class DnnOpr>
class LibraryBackedOpr : public SingleCNOperatorNodeBase,
                         protected static_infer::OutputLayoutFromInputMixin,
                         public ExecDepRecorder {
public:
    // Null before comp-node assignment and after the hand-over.
    DnnOpr* dnn_opr() const { return m_dnn_opr.get(); }

    // The library operator moves out of the node into the compiled
    // function. The node keeps a share: its kernel still runs it, also for
    // functions compiled later (each of which gets a share too), and the
    // first function may go before them.
    void record_execute_deps(ExecDependencyArray& deps) override {
        if (m_dnn_opr)
            m_handed_over = std::shared_ptr<DnnOpr>(std::move(m_dnn_opr));
        if (m_handed_over)
            deps.push_back(std::make_unique<KernelOprExecDep>(m_handed_over));
    }
    // The library operator the kernel runs: the held one, or the one
    // handed over.
    DnnOpr* kernel_opr() const {
        engine_assert(m_kernel_opr);
        return m_kernel_opr;
    }
    void keep_alive_for_replay(std::vector<std::shared_ptr<void>>& out) override {
        keep_deps_alive(*this, out);
    }

protected:
    LibraryBackedOpr(ComputingGraph* graph, const OprPlacementConfig& config,
                     const std::string& default_name, bool has_workspace)
            : SingleCNOperatorNodeBase(graph, config, default_name),
              m_has_workspace(has_workspace) {}

    // The library operator of the node's kind on its comp node's handle;
    // classes copy their parameter into it.
    virtual std::unique_ptr<DnnOpr> create_kernel_opr() {
        return get_dnn_handle(comp_node())->template create_operator<DnnOpr>();
    }
    virtual size_t get_workspace_size(const dnn::TensorShapeArray&, const dnn::TensorShapeArray&) {
        return 0;
    }
    // Runs kernel_opr() on the vars' device tensors.
    virtual void execute_kernel() = 0;

    void on_output_comp_node_changed() override {
        SingleCNOperatorNodeBase::on_output_comp_node_changed();
        recreate_kernel_opr();
    }
    void assign_output_comp_nodes() override {
        SingleCNOperatorNodeBase::assign_output_comp_nodes();
        recreate_kernel_opr();
    }
    void init_output_static_infer_desc() override {
        if (m_has_workspace)
            set_managed_output_count(*this, output().size() - 1);
        register_output_shape_infer(*this);
        if (m_has_workspace)
            init_output_static_infer_desc_workspace(
                    *this, [this](const dnn::TensorShapeArray& i, const dnn::TensorShapeArray& o) {
                        return get_workspace_size(i, o);
                    });
    }
    void scn_do_execute() override { execute_kernel(); }
    // Library operators read dense inputs unless their class says it takes
    // strides; the memory planner copies a view into a dense var.
    void add_input_layout_checks() override {
        for (VarNode* v : input())
            v->require_contiguous_layout();
    }

    std::unique_ptr<DnnOpr> m_dnn_opr;

private:
    void recreate_kernel_opr() {
        m_kernel_opr = nullptr;
        m_handed_over.reset();
        m_dnn_opr.reset();
        m_dnn_opr = create_kernel_opr();
        engine_assert(m_dnn_opr);
        m_dnn_opr->set_error_tracker(static_cast<OperatorNodeBase*>(this));
        m_kernel_opr = m_dnn_opr.get();
    }

    bool m_has_workspace;
    DnnOpr* m_kernel_opr = nullptr;
    std::shared_ptr<DnnOpr> m_handed_over;
};

}  // namespace opr
}  // namespace engine
