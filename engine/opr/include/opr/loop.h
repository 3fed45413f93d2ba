#pragma once
// The loop operator: runs a sub-graph (the body) repeatedly inside its owner
// graph. Callers describe the body through a descriptor handed to their
// maker callback: inputs from the owner graph, loop states with their
// assignments, the iteration counter, the outputs with their recording mode
// and the condition, read on the host after every run of the body.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "graph/graph.h"
#include "graph/operator_node.h"

namespace engine {
namespace opr {

class LoopDescImpl;
class MutableStateSaver;
class LoopDumpContext;
class LoopLoadContext;

// How the values of one body var over the iterations become one output.
enum class LoopOutputMode : uint8_t { LAST = 0, ALL = 1, SUM = 2 };

struct LoopParam {
    // values per saved bucket of the state saver
    int32_t swap_interval = 5;
};

// Common base of the forward loop and its gradient.
class LoopBase : public SingleCNOperatorNodeBase {
public:
    ~LoopBase() override;

    LoopDescImpl& desc() const { return *m_desc; }
    MutableStateSaver* state_saver() const { return m_state_saver.get(); }
    uint64_t nr_scn_do_execute_run() const { return m_nr_scn_do_execute_run; }
    // Whether the number of body runs is known before running.
    bool has_static_loop_count() const { return static_cast<bool>(m_static_loop_count); }

protected:
    LoopBase(ComputingGraph* owner, const OprPlacementConfig& config,
             const std::string& default_name, std::unique_ptr<LoopDescImpl> desc);

    void add_input_layout_checks() override { on_graph_compile(); }
    void build_node_prop(NodeProp& prop) override;
    void scn_do_execute() override { run_loop(); }

    // The owner graph compiles a new sequence.
    virtual void on_graph_compile();
    void ensure_compiled();
    void run_loop();

    std::unique_ptr<LoopDescImpl> m_desc;
    std::unique_ptr<MutableStateSaver> m_state_saver;
    std::function<size_t()> m_static_loop_count;
    uint64_t m_nr_scn_do_execute_run = 0;
    std::unique_ptr<AsyncExecutable> m_compiled;

    friend class LoopGrad;
};

class Loop final : public LoopBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    using Param = LoopParam;
    using OutputMode = LoopOutputMode;

    // What the maker callback fills; valid only during Loop::make.
    class Desc {
    public:
        using OutputMode = LoopOutputMode;
        virtual ~Desc() = default;
        // The body var standing for an owner-graph var; with has_assign a
        // loop state whose later values come from assign.
        virtual VarNode* add_input(VarNode* var, bool has_assign = false) = 0;
        virtual Desc& assign(VarNode* dest, VarNode* val) = 0;
        // The index of the Loop output recording var in mode.
        virtual size_t add_output(VarNode* var, OutputMode mode) = 0;
        // Int32 scalar of the body: 0 in the first run.
        virtual VarNode* get_counter_var() = 0;
        // The body runs again while this scalar is nonzero.
        virtual void set_loop_condition(VarNode* var) = 0;
    };
    using DescMaker = std::function<void(Desc&)>;

    Loop(std::unique_ptr<LoopDescImpl> desc, const Param& param, const OprPlacementConfig& config);
    ~Loop() override;

    // One output var per add_output call, in call order.
    static VarNodeArray make(const DescMaker& desc_maker, const Param& param = {},
                             const OprPlacementConfig& config = {});

    const Param& param() const { return m_param; }
    VarNode* counter_output() const { return m_counter_output; }
    // The counter bound t of a "counter < t" condition, or null.
    VarNode* counter_bound() const { return m_counter_bound; }

    // A copy on new inputs; its swap interval is -5.
    static OperatorNodeBase* shallow_copy(const OperatorNodeBase& opr, const VarNodeArray& inputs,
                                          const OprPlacementConfig& config);
    static void dump(LoopDumpContext& ctx, const OperatorNodeBase& opr);
    static OperatorNodeBase* load(LoopLoadContext& ctx, const VarNodeArray& inputs,
                                  const OprPlacementConfig& config);

    // The number of counter values n >= 0 with n < t (n <= t when leq);
    // t is a scalar on the default CPU node.
    static size_t count_loop_iterations(const DeviceTensor& t, bool leq);

private:
    void write_counter_output();
    void on_graph_compile() override;
    void init_output_static_infer_desc() override;
    void build_node_prop(NodeProp& prop) override;

    VarNode* m_counter_bound = nullptr;
    std::function<size_t(const DeviceTensor&)> m_count_from_bound;
    Param m_param;
    VarNode* m_counter_output = nullptr;
    HostTensor m_counter_host;

    friend class MutableStateSaver;
    friend class LoopBase;
};

}  // namespace opr
}  // namespace engine
