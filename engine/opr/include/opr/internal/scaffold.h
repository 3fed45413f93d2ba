#pragma once
// Pieces every graph operator is built from: output helpers, the operator-
// library handle of a comp node and the operators kept per comp node, the
// execution dependencies a replaying compiled function keeps, the shape
// mixins and the read-only forwarding helper.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dnn/basic_types.h"
#include "dnn/oprs/elemwise.h"
#include "dnn/tensor.h"
#include "engine/tensor.h"
#include "graph/graph.h"
#include "graph/graph_opr_functions.h"
#include "graph/operator_node.h"
#include "graph/static_infer.h"

namespace dnn {
class Handle;
class OperatorBase;
class RelayoutForward;
}  // namespace dnn

namespace engine {
namespace opr {

using dnn::TensorLayout;
using dnn::TensorShape;

/* ---------------- execution dependencies ---------------- */

// What a compiled function that replays its recorded kernels keeps of an
// operator, and the checks it runs before every replay.
class ExecDependency {
public:
    virtual ~ExecDependency() = default;
    virtual bool has_runtime_check() const { return false; }
    virtual void do_runtime_check() {}
};
using ExecDependencyArray = std::vector<std::unique_ptr<ExecDependency>>;

// Operators that hand execution dependencies over.
class ExecDepRecorder {
public:
    virtual void record_execute_deps(ExecDependencyArray& deps) = 0;

protected:
    ~ExecDepRecorder() = default;
};

// Keeps one shared object alive.
class KeepAliveDep final : public ExecDependency {
public:
    explicit KeepAliveDep(std::shared_ptr<void> obj) : m_obj(std::move(obj)) {}

private:
    std::shared_ptr<void> m_obj;
};

// The registered graph hook: everything opr hands over, as kept objects and
// run-time checks. Operators that record nothing add nothing.
void collect_replay_deps(OperatorNodeBase* opr, ReplayDeps& deps);
// For keep_alive_for_replay overrides: the recorder's dependencies as kept
// objects (their run-time checks are reachable only through
// collect_replay_deps).
void keep_deps_alive(ExecDepRecorder& rec, std::vector<std::shared_ptr<void>>& out);

/* ---------------- handles and per-comp-node operators ---------------- */

// The operator-library handle of the comp node's environment.
dnn::Handle* get_dnn_handle(CompNode cn);
// The comp node's shared strided-copy operator (thread-safe).
dnn::RelayoutForward* get_comp_node_relayout_opr(CompNode cn);
// Not offered by this system's operator library: they fail when asked.
dnn::OperatorBase* get_comp_node_add_update_opr(CompNode cn);
dnn::OperatorBase* get_comp_node_checksum_opr(CompNode cn);
// The workspace limit of algorithm queries: the limit itself.
size_t workspace_limit(ComputingGraph* graph, CompNode cn, size_t limit);

// Objects kept per comp node until comp-node finalisation, one per key; make
// runs under the store's lock when the key is absent.
std::shared_ptr<void> get_comp_node_object(CompNode cn, const void* key,
                                           const std::function<std::shared_ptr<void>()>& make);

// A scratch tensor of the layout. Tensors of one (graph, comp node) share
// one growing storage and overlap.
DeviceTensor alloc_shared_scratch_tensor(ComputingGraph* graph, CompNode cn,
                                         const TensorLayout& layout);

// Handed to a library operator whose output sizes are known only while it
// runs.
class OprOutputAllocator {
public:
    OprOutputAllocator(OperatorNodeBase& opr, CompNode cn) : m_opr(opr), m_comp_node(cn) {}
    virtual ~OprOutputAllocator() = default;
    // Dynamic memory of the shape for output idx (a NO_SYS_MEM_ALLOC var).
    virtual TensorLayout alloc_output(size_t idx, dnn::DType dtype, const TensorShape& shape,
                                      void** ptr);
    virtual void* alloc_workspace(size_t size) { return m_comp_node.alloc_device(size); }
    virtual void free_workspace(void* ptr) { m_comp_node.free_device(ptr); }

private:
    OperatorNodeBase& m_opr;
    CompNode m_comp_node;
};

/* ---------------- outputs ---------------- */

// nr_output outputs (unnamed when one, else "o%zu"), then the workspace.
void add_output_vars(OperatorNodeBase& opr, size_t nr_output, bool add_workspace);
// The workspace of a library call from a Byte var: empty when it holds no
// memory.
dnn::Workspace kernel_workspace_of(VarNode* var);

// Protected OperatorNodeBase services reached from helpers.
VarNode* opr_add_output(OperatorNodeBase& opr, const Maybe<std::string>& name);
VarNode* opr_append_workspace_output(OperatorNodeBase& opr);

using WorkspaceSizeGetter =
        std::function<size_t(const dnn::TensorShapeArray& inp, const dnn::TensorShapeArray& out)>;
// Shape inference of the last output (the workspace) as {bytes}.
void init_output_static_infer_desc_workspace(OperatorNodeBase& opr,
                                             WorkspaceSizeGetter getter);

bool has_value_infer(VarNode* var);

/* ---------------- shape mixins ---------------- */

// Output 0's shape computed from the shapes of the first inputs and the host
// values of the last ones.
class ShapeFromVarMixin {
public:
    virtual ~ShapeFromVarMixin() = default;

protected:
    using HostValueArray = std::vector<const DeviceTensor*>;

    void enable_shape_from_var(OperatorNodeBase& opr, size_t nr_shape_inp,
                               size_t hostval_inp_start);
    void register_shape_from_var_infer(OperatorNodeBase& opr);
    void shape_from_var_node_prop(OperatorNodeBase& opr, NodeProp& prop);

    virtual void output_shape(TensorShape& dest, const dnn::TensorShapeArray& shapes,
                              const HostValueArray& values) = 0;

private:
    bool m_enable_out_shape_by_symbol_var = false;
    size_t m_nr_shape_inp = 0, m_hostval_inp_start = 0;
};

// Output 0 takes the shape and dtype of one input (gradient-like
// operators); the operator has output 0 and the workspace.
class ShapeFromInputMixin {
public:
    static constexpr size_t BAD_OSHP_IDX = static_cast<size_t>(-1);

protected:
    // BAD_OSHP_IDX: no input designated; input 0 is used and every input
    // keeps the default dependency kinds.
    explicit ShapeFromInputMixin(size_t oshp_idx)
            : m_oshp_idx(oshp_idx == BAD_OSHP_IDX ? 0 : oshp_idx),
              m_default_deps(oshp_idx == BAD_OSHP_IDX) {}
    virtual ~ShapeFromInputMixin() = default;

    void shape_from_input_dtypes(OperatorNodeBase& opr);
    // Output 0's shape, then the workspace's from the getter.
    void shape_from_input_infer(OperatorNodeBase& opr, WorkspaceSizeGetter getter);
    void shape_from_input_node_prop(OperatorNodeBase& opr, NodeProp& prop);

    size_t m_oshp_idx;
    bool m_default_deps;
};

// Output 0 is a read-only view into input 0 when the planner allows it.
class ReadonlyFwdHelper {
protected:
    void plan_readonly_fwd(OperatorNodeBase& opr);
    void readonly_fwd_execute(OperatorNodeBase& opr);
    void set_rofwd_subspec(const SubTensorView& spec) { m_rofwd_subspec = spec; }
    bool mem_fwd_success() const { return m_mem_fwd_success; }

    bool m_mem_fwd_success = false;
    SubTensorView m_rofwd_subspec;
};

// Single-comp-node operators whose outputs take input 0's shape.
class OutputShapeFromInputOprBase : public SingleCNOperatorNodeBase,
                                    protected static_infer::OutputLayoutFromInputMixin {
protected:
    using SingleCNOperatorNodeBase::SingleCNOperatorNodeBase;
    void init_output_static_infer_desc() override;
};

// Insertion of a freshly built operator; returns the node the graph kept
// (an equal node, or what folding put in its place).
template <class Opr, class... Args>
OperatorNodeBase* insert_opr_of(ComputingGraph* graph, Args&&... args) {
    auto opr = std::make_unique<Opr>(std::forward<Args>(args)...);
    return graph->insert_opr(std::move(opr));
}
// The same for classes the graph never folds: the kept node must be an Opr.
template <class Opr, class... Args>
Opr* insert_opr_cast(ComputingGraph* graph, Args&&... args) {
    return &insert_opr_of<Opr>(graph, std::forward<Args>(args)...)->template cast_final_safe<Opr>();
}

}  // namespace opr
}  // namespace engine
