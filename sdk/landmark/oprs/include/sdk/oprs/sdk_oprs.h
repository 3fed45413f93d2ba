#pragma once
// The SDK's own graph operators for integer landmark networks: "Xor",
// "div2", "conv_affine", "shr", "hardtanh", "pooling", "FC", "fc_affine" and
// "pool2x2_avg". A model stores each under the engine's dynamic-registry
// record (its name, then one sized parameter buffer for the operators with
// parameters); the loaders here build the nodes. Parameter buffers are
// checked against their declared arrays when they are read, and shapes
// against the parameters at shape inference (engine errors).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dnn/dtype.h"
#include "engine/comp_node_env.h"
#include "opr/internal/scaffold.h"
#include "serialization/opr_registry.h"

namespace sdk {
namespace oprs {

// Every operator: one input, one output on one CPU comp node; the kernel
// runs as one task on the node's dispatcher. One final class per operator
// (oprs.cpp), each with its own type identity.
class SdkOprBase : public engine::opr::OutputShapeFromInputOprBase {
public:
    // The parameter buffer as stored (empty for the operators without one).
    const std::string& param_bytes() const { return m_param_bytes; }

protected:
    SdkOprBase(engine::VarNode* input, const engine::OprPlacementConfig& config,
               const char* name, dnn::DType out_dtype, std::string param_bytes);

    void add_input_layout_checks() override;
    void get_output_var_shape(const std::vector<dnn::TensorShape>& inp_shape,
                              std::vector<dnn::TensorShape>& out_shape) override;
    void scn_do_execute() override;

    // The output shape of an input shape; refuses shapes the parameters do
    // not serve.
    virtual dnn::TensorShape output_shape(const dnn::TensorShape& in) const = 0;
    // Hands the kernel over the two tensors to the dispatcher (the typed
    // accessors check the dtypes).
    virtual void dispatch(engine::CompNodeCpuDispatcher& dispatcher,
                          const engine::DeviceTensor& in, const engine::DeviceTensor& out) = 0;

private:
    std::string m_param_bytes;
};

// The nine names in a fixed order, and their loaders (filled once by
// register_sdk_operators at the SDK's start-up).
extern const char* const kSdkOperatorNames[9];
void register_sdk_operators();
// The loader of an operator name (exact match), or an empty one.
engine::serialization::OprRegistry::Loader find_sdk_opr_loader(const std::string& name);

}  // namespace oprs
}  // namespace sdk
