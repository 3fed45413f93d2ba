#pragma once
// Graph operators whose library operator this system does not build: the
// frame creates it while the node is inserted, so their make fails there,
// as the operator library's handle reports it.
#include <cstring>
#include <string>

#include "opr/dnn_frame.h"
#include "opr/internal/param_key.h"

namespace engine {
namespace opr {

// Stands for a library kind that has no operator class here; never made.
template <dnn::OprKind K>
struct UnbuiltKind final : dnn::OperatorBase {
    static constexpr dnn::OprKind kKind = K;
};

template <dnn::OprKind K, class Param>
class UnbuiltLibraryOpr final : public LibraryBackedOpr<UnbuiltKind<K>> {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    UnbuiltLibraryOpr(const VarNodeArray& inputs, const Param& param, size_t nr_output,
                      const OprPlacementConfig& config, const char* name)
            : LibraryBackedOpr<UnbuiltKind<K>>(inputs.at(0)->owner_graph(), config, name, true),
              m_param(param) {
        add_output_vars(*this, nr_output, true);
        this->template add_dedup_key<ParamBytesKey>(m_param);
        this->add_input(inputs);
    }
    static VarNode* make(const VarNodeArray& inputs, const Param& param, size_t nr_output,
                         const OprPlacementConfig& config, const char* name) {
        return insert_opr_of<UnbuiltLibraryOpr>(inputs.at(0)->owner_graph(), inputs, param,
                                                nr_output, config, name)
                ->output(0);
    }

private:
    void execute_kernel() override {
        engine_throw("operator kind %s is not built in this system", dnn::opr_kind_name(K));
    }
    Param m_param;
};

}  // namespace opr
}  // namespace engine
