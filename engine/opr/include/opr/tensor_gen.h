#pragma once
// Tensors whose shape comes from a shape-valued input and whose content
// depends on no input's elements: Alloc (uninitialised memory), Linspace
// (evenly spaced Float32 values), Eye (an identity-like matrix; the library
// operator it needs is not built in this system, so it fails when run).
#include <cstdint>
#include <memory>

#include "dnn/oprs/linspace.h"
#include "opr/internal/scaffold.h"

namespace engine {
namespace opr {

struct LinspaceParam {
    bool endpoint = true;  // stop is the last value
};

struct EyeParam {
    int32_t k = 0;                                                  // handed to the library
    int32_t dtype = static_cast<int32_t>(dnn::DTypeEnum::Float32);  // a DTypeEnum value
};
static_assert(sizeof(EyeParam) == 8, "two int32 fields");

class Alloc final : public SingleCNOperatorNodeBase, protected ShapeFromVarMixin {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    Alloc(VarNode* shape, dnn::DType dtype, const OprPlacementConfig& config);
    static VarNode* make(VarNode* shape, dnn::DType dtype,
                         const OprPlacementConfig& config = OprPlacementConfig());

private:
    void output_shape(TensorShape& dest, const dnn::TensorShapeArray& shapes,
                      const HostValueArray& values) override;
    void assign_output_dtypes() override {}
    void init_output_static_infer_desc() override;
    void build_node_prop(NodeProp& prop) override;
    void scn_do_execute() override {}
};

class Linspace final : public SingleCNOperatorNodeBase, public ExecDepRecorder {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    using Param = LinspaceParam;

    Linspace(VarNode* start, VarNode* stop, VarNode* num, const Param& param,
             const OprPlacementConfig& config);
    static VarNode* make(VarNode* start, VarNode* stop, VarNode* num, const Param& param = {},
                         const OprPlacementConfig& config = OprPlacementConfig());
    const Param& param() const { return m_param; }

    void record_execute_deps(ExecDependencyArray& deps) override;
    void keep_alive_for_replay(std::vector<std::shared_ptr<void>>& out) override {
        keep_deps_alive(*this, out);
    }

private:
    void assign_output_dtypes() override {}
    void init_output_static_infer_desc() override;
    void build_node_prop(NodeProp& prop) override;
    void scn_do_execute() override;

    Param m_param;
    std::shared_ptr<dnn::Linspace> m_dnn_opr;
    CompNode m_dnn_opr_cn;
};

class Eye final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    using Param = EyeParam;

    Eye(VarNode* shape, const Param& param, const OprPlacementConfig& config);
    static VarNode* make(VarNode* shape, const Param& param = {},
                         const OprPlacementConfig& config = OprPlacementConfig());
    const Param& param() const { return m_param; }

private:
    void assign_output_dtypes() override {}
    void init_output_static_infer_desc() override;
    void build_node_prop(NodeProp& prop) override;
    void scn_do_execute() override;

    Param m_param;
};

}  // namespace opr
}  // namespace engine
