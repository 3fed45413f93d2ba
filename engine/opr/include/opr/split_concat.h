#pragma once
// Cutting a tensor into parts along an axis and joining tensors along one:
// Split (parts are views of the input where the planner allows), Concat,
// and the parameter packs that view one packed buffer as several tensors
// (ParamPackSplit) or pack tensors into one (ParamPackConcat).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "opr/internal/scaffold.h"

namespace engine {
namespace opr {

class Split final : public OperatorNodeBase, protected ShapeFromVarMixin {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    struct Options {
        enum class Method : int32_t {
            SPECIFY = 0,   // sizes from the scalar partition vars
            CALLBACK = 1,  // sizes from the callback
        };
        using Callback = std::function<std::vector<size_t>(size_t size)>;

        Method method = Method::SPECIFY;
        size_t nr_part = 0;
        int32_t axis = 0;
        Callback callback;
        VarNodeArray partition;

        static Options make_partition(int32_t axis, const VarNodeArray& partition);
        static Options make_callback(int32_t axis, size_t nr_part, Callback callback);
    };

    Split(VarNode* inp, const Options& opt, const OprPlacementConfig& config);
    static VarNodeArray make(VarNode* inp, const Options& opt,
                             const OprPlacementConfig& config = OprPlacementConfig());
    const Options& options() const { return m_opt; }
    // Whether output i is a view of input 0 after the latest planning.
    bool mem_fwd_success(size_t i) const { return m_records.at(i).mem_fwd_success; }

private:
    struct PartRecord {
        TensorShape shape;
        bool mem_fwd_success = false;
        SubTensorView subspec;
    };

    void on_output_comp_node_changed() override {}
    void assign_output_comp_nodes() override;
    void add_input_layout_checks() override;
    void plan_readonly_forwarding() override;
    void add_dynamic_alloc_chains() override;
    void init_output_static_infer_desc() override;
    void build_node_prop(NodeProp& prop) override;
    void do_execute(ExecEnv& env) override;
    void output_shape(TensorShape&, const dnn::TensorShapeArray&, const HostValueArray&) override;

    // The part sizes of the latest inference run, for input shape ishp.
    void update_records(const TensorShape& ishp, const static_infer::InferInput& inp);
    size_t axis_of(size_t ndim) const;
    size_t part_start(size_t i) const;
    SubTensorView part_spec(const TensorLayout& layout, size_t i) const;
    void execute_part(size_t i);

    Options m_opt;
    std::vector<PartRecord> m_records;
    uint64_t m_records_run_id = 0;
    bool m_records_valid = false;
    bool m_readonly_fwd_called = false;
};

class Concat final : public OutputShapeFromInputOprBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    Concat(const VarNodeArray& inp, int32_t axis, const OprPlacementConfig& config);
    // A single var is returned itself; differing dtypes are promoted first.
    static VarNode* make(const VarNodeArray& inp, int32_t axis,
                         const OprPlacementConfig& config = OprPlacementConfig());
    int32_t axis() const { return m_axis; }

private:
    void get_output_var_shape(const std::vector<TensorShape>& inp_shape,
                              std::vector<TensorShape>& out_shape) override;
    void assign_output_comp_nodes() override;
    void add_input_layout_checks() override;
    void init_output_static_infer_desc() override;
    void build_node_prop(NodeProp& prop) override;
    void scn_do_execute() override;

    int32_t m_axis;
};

// Views of one contiguous 1-dim buffer: output i has shapes[i] and starts at
// element offsets[2i]; the last offset is the buffer's element count.
class ParamPackSplit final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    ParamPackSplit(VarNode* src, const std::vector<int32_t>& offsets,
                   const std::vector<TensorShape>& shapes, const OprPlacementConfig& config);
    static VarNodeArray make(VarNode* src, const std::vector<int32_t>& offsets,
                             const std::vector<TensorShape>& shapes,
                             const OprPlacementConfig& config = OprPlacementConfig());
    const std::vector<int32_t>& offsets() const { return m_offsets; }
    const std::vector<TensorShape>& shapes() const { return m_shapes; }

private:
    void assign_output_dtypes() override {}
    void add_input_layout_checks() override;
    void plan_readonly_forwarding() override;
    void add_dynamic_alloc_chains() override;
    void init_output_static_infer_desc() override;
    void scn_do_execute() override;
    void check_input_size(size_t inp_size) const;

    std::vector<TensorShape> m_shapes;
    std::vector<int32_t> m_offsets;
};

// Packs parameters through a library operator this system does not build:
// making one fails in its construction.
class ParamPackConcat final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    ParamPackConcat(const VarNodeArray& params, VarNode* offsets_var,
                    const std::vector<int32_t>& offsets, const OprPlacementConfig& config);
    static VarNode* make(const VarNodeArray& params, VarNode* offsets_var,
                         const std::vector<int32_t>& offsets,
                         const OprPlacementConfig& config = OprPlacementConfig());
    const std::vector<int32_t>& offsets() const { return m_offsets; }

private:
    void init_output_static_infer_desc() override;
    void scn_do_execute() override;

    std::vector<int32_t> m_offsets;
};

}  // namespace opr
}  // namespace engine
