#pragma once
// The graph operator that runs operators supplied by plug-ins through the
// extern-C interface, and the engine's registry of plug-in loaders.
#include <cstdint>
#include <memory>
#include <string>

#include "dnn/dtype.h"
#include "opr/internal/scaffold.h"
#include "serialization/extern_c_opr.h"
#include "serialization/opr_registry.h"

namespace engine {
namespace serialization {

class OprLoadContext;
class OprDumpContext;

// The API tables of versions 36 and 35 (the getter handed to a plug-in's
// entry); null for any other version.
const ExternCOprApi* get_extern_c_opr_api(int version);

// The engine's own type name of placeholder descriptors, compared by address.
extern const char PLACEHOLDER_TYPE_NAME[];

// The user_data of a placeholder descriptor: what its runner dumps.
struct ExternCOprPlaceholderData {
    const char* name;  // zero-terminated loader name text
    const void* param;
    uint32_t param_len;
};

// Fails "unsupported dtype for extern C API: %s" outside the code table.
ExternCOprDType to_extern_dtype(dnn::DType dtype);

class ExternCOprRunner final : public opr::OutputShapeFromInputOprBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL

public:
    ExternCOprRunner(std::string name_text, const VarNodeArray& inputs,
                     std::shared_ptr<OprDesc> desc, const OprPlacementConfig& config);
    ~ExternCOprRunner() override;

    static ExternCOprRunner* make(std::string name_text, const VarNodeArray& inputs,
                                  std::shared_ptr<OprDesc> desc,
                                  const OprPlacementConfig& config);
    static OperatorNodeBase* load(OprLoadContext& ctx, const VarNodeArray& inputs,
                                  const OprPlacementConfig& config);
    static void dump(OprDumpContext& ctx, const OperatorNodeBase& opr);
    static OperatorNodeBase* shallow_copy(const ShallowCopyEnv& env, const OperatorNodeBase& opr,
                                          const VarNodeArray& inputs,
                                          const OprPlacementConfig& config);

    const std::shared_ptr<OprDesc>& desc() const { return m_desc; }
    const std::string& name_text() const { return m_name_text; }

    // The per-comp-node step: on a CPU node it dispatches the plug-in call
    // and returns; elsewhere it runs it through host copies.
    void execute_on_comp_node();

    // Nothing in the engine sets the dynamic parameter block; tests do.
    void set_dynamic_param_for_test(std::shared_ptr<ExternCOprParam> param) {
        m_dynamic_param = std::move(param);
    }

private:
    void assign_output_dtypes() override;
    void add_input_layout_checks() override;
    void get_output_var_shape(const std::vector<dnn::TensorShape>& inp_shape,
                              std::vector<dnn::TensorShape>& out_shape) override;
    void scn_do_execute() override { execute_on_comp_node(); }
    void check_dynamic_param(const char* kind, size_t nr_config_tensor,
                             const ExternDeviceTensor* e_tensor, const VarNodeArray& vars) const;
    void execute_with_host_copies();

    // destroyed in reverse: the block, the text, then the descriptor
    std::shared_ptr<OprDesc> m_desc;
    std::string m_name_text;
    std::shared_ptr<ExternCOprParam> m_dynamic_param;
    bool m_has_param_field;
};

}  // namespace serialization
}  // namespace engine
