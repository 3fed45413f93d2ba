#pragma once
// Reduction of a var over one axis or to a target shape. The library
// reduce folds one axis per call, so a reduction to an arbitrary shape runs
// as a plan of single-axis steps whose intermediates live in the node's
// workspace; identities are forwarded read-only (or squared / converted).
#include <memory>
#include <vector>

#include "dnn/oprs/elemwise.h"
#include "dnn/oprs/reduce.h"
#include "dnn/oprs/type_cvt.h"
#include "opr/dnn_frame.h"

namespace engine {
namespace opr {

// The single-axis steps that reduce one shape to another.
class ReducePlan {
public:
    using Param = dnn::param::Reduce;

    struct Step {
        TensorLayout input, output;
        Param param;
        size_t workspace = 0;
    };

    // Aligns oshp to ishp's dimension count (leading 1s), per the output
    // rule; fails when oshp has more dimensions.
    static TensorShape align_oshp(const TensorShape& ishp, const TensorShape& oshp);

    // Plans for src shape ishp and (unaligned) dst shape oshp; kept when the
    // shapes equal the last ones. handle makes the identity operators.
    void update(dnn::Reduce* opr, dnn::Handle* handle, size_t alignment,
                const TensorShape& ishp, const TensorShape& oshp, dnn::DType src_dtype,
                dnn::DType dst_dtype, Param::Mode mode, Param::DataType data_type);

    bool has_work() const { return !m_steps.empty() || m_square || m_typecvt; }
    bool made_for(const TensorShape& ishp, const TensorShape& oshp) const {
        return m_computed && m_prev_ishp.eq_shape(ishp) && m_prev_oshp.eq_shape(oshp);
    }
    const std::vector<Step>& steps() const { return m_steps; }
    size_t workspace_size() const { return m_total; }
    // Byte offsets and sizes of intermediate buffers 0, 1 and the library
    // workspace.
    size_t offset(size_t chunk) const { return m_offset[chunk]; }
    size_t chunk_size(size_t chunk) const { return m_size[chunk]; }
    bool squares() const { return static_cast<bool>(m_square); }
    bool converts() const { return static_cast<bool>(m_typecvt); }

    // Runs the plan: src (contiguous) into dst, whose element counts match
    // the planned ones.
    void exec(dnn::Reduce* opr, const DeviceTensor& src, const DeviceTensor& dst,
              const dnn::Workspace& workspace);

    // What a replaying function keeps alive.
    void keep_alive(std::vector<std::shared_ptr<void>>& out) const;

private:
    bool m_computed = false;
    TensorShape m_prev_ishp, m_prev_oshp;
    std::vector<Step> m_steps;
    size_t m_offset[3] = {}, m_size[3] = {}, m_total = 0;
    std::shared_ptr<dnn::Elemwise> m_square;
    std::shared_ptr<dnn::TypeCvt> m_typecvt;
    std::shared_ptr<DeviceTensor> m_f32_tmp;
};

class Reduce final : public LibraryBackedOpr<dnn::Reduce>, private ShapeFromVarMixin {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    using Param = dnn::param::Reduce;
    using Mode = Param::Mode;

    Reduce(VarNode* inp, VarNode* target_shape, const Param& param,
           const OprPlacementConfig& config);
    // axis in -7..6 reduces that axis; any other value needs target_shape.
    static VarNode* make(VarNode* src, Param param, VarNode* target_shape = nullptr,
                         const OprPlacementConfig& config = OprPlacementConfig());

    const Param& param() const { return m_param; }
    const ReducePlan& plan() const { return *m_plan; }
    bool readonly_forwarded() const { return m_mem_fwd_success; }

    void record_execute_deps(ExecDependencyArray& deps) override;

    // Reads the mode of an Elemwise graph node (null: none known); used to
    // see SUM over POW(x, 2) as SUM_SQR of x. Set by the registration of
    // the elementwise graph operator.
    using ElemwiseModeReader = bool (*)(OperatorNodeBase* opr, int32_t* mode);
    static void set_elemwise_mode_reader(ElemwiseModeReader reader);

private:
    void add_input_layout_checks() override;
    void plan_readonly_forwarding() override;
    void init_output_static_infer_desc() override;
    void build_node_prop(NodeProp& prop) override;
    void execute_kernel() override;
    std::unique_ptr<dnn::Reduce> create_kernel_opr() override;
    size_t get_workspace_size(const dnn::TensorShapeArray& inp,
                              const dnn::TensorShapeArray& out) override;
    void output_shape(TensorShape& dest, const dnn::TensorShapeArray& shapes,
                      const HostValueArray& values) override;

    void update_plan(const TensorShape& ishp, const TensorShape& oshp);

    Param m_param;
    bool m_has_target_shape;
    bool m_mem_fwd_success = false;
    std::unique_ptr<ReducePlan> m_plan;
};

}  // namespace opr
}  // namespace engine
