#pragma once
// Random-number graph operators. Their output shape is the value of the
// shape input; the library operators that would fill them are not built in
// this system, so the workspace inference that asks for one fails.
#include <array>
#include <cstdint>
#include <memory>

#include "dnn/operator.h"
#include "opr/internal/scaffold.h"

namespace engine {
namespace opr {

// Parameter records: stored in model files as they are and handed to the
// library operators uninterpreted.
struct GaussianRNGParam {
    std::array<uint8_t, 16> bytes{};
};
static_assert(sizeof(GaussianRNGParam) == 16, "stored record");
struct UniformRNGParam {
    std::array<uint8_t, 8> bytes{};
};
static_assert(sizeof(UniformRNGParam) == 8, "stored record");

class RNGBase : public SingleCNOperatorNodeBase {
public:
    // The library kind's name, as its creator would report it.
    virtual const char* kind_name() const = 0;

protected:
    RNGBase(VarNode* shape, const OprPlacementConfig& config, const char* default_name);

private:
    void assign_output_dtypes() override;
    void init_output_static_infer_desc() override;
    void build_node_prop(NodeProp& prop) override;
    void scn_do_execute() override;
    // Fails: no handle type offers the kind.
    void ensure_kernel_opr();

    CompNode m_kernel_cn;
};

class GaussianRNG final : public RNGBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    using Param = GaussianRNGParam;
    GaussianRNG(VarNode* shape, const Param& param, const OprPlacementConfig& config);
    static VarNode* make(VarNode* shape, const Param& param = {},
                         const OprPlacementConfig& config = OprPlacementConfig());
    const Param& param() const { return m_param; }
    const char* kind_name() const override { return "GaussianRNG"; }

private:
    Param m_param;
};

class UniformRNG final : public RNGBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    using Param = UniformRNGParam;
    UniformRNG(VarNode* shape, const Param& param, const OprPlacementConfig& config);
    static VarNode* make(VarNode* shape, const Param& param = {},
                         const OprPlacementConfig& config = OprPlacementConfig());
    const Param& param() const { return m_param; }
    const char* kind_name() const override { return "UniformRNG"; }

private:
    Param m_param;
};

}  // namespace opr
}  // namespace engine
