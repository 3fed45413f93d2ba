#pragma once
// Nodes of operations run by the DSP neural-network library: NnlibOperator
// declares its outputs from output-tensor descriptions and carries an opaque
// value; NnlibEmptyConst gives an empty Byte tensor that an NnlibOperator
// input may take. This system has no DSP, so executing either fails; they
// can still be made, inferred, compiled and their parameter serialized.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "opr/internal/scaffold.h"

namespace engine {
namespace opr {

namespace hvx {
constexpr uint32_t NNLIB_MAX_DIM = 4;
}  // namespace hvx

struct NnlibTensorInfo {
    uint32_t rank = 0;
    uint32_t dims[4] = {};
    uint32_t elementsize = 0;
    uint32_t nbytes = 0;
};
static_assert(sizeof(NnlibTensorInfo) == 28, "seven words");

struct NnlibOutputLayout {
    uint8_t flag = 0;
    dnn::DType dtype;
    TensorShape shape;
};

// The dtype in parameter bytes: the int32 enumerator, then scale and zero
// point (8 bytes) for the asymmetric quantized dtypes or the scale (4
// bytes) for the symmetric ones.
void serialize_dtype(std::string& out, dnn::DType dtype);
// Reads what serialize_dtype wrote at pos, advancing it.
dnn::DType deserialize_dtype(const std::string& buf, size_t& pos);

class NnlibOperator final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    struct SerializationHeader {
        static constexpr uint8_t CUR_VERSION = 0;
    };
    struct Param {
        uint64_t op_data = 0;
        std::vector<NnlibTensorInfo> output_tensor_info;
        std::unique_ptr<NnlibOutputLayout> output0_layout;
    };

    NnlibOperator(const VarNodeArray& inputs, Param param, const OprPlacementConfig& config);
    // Every output var, in order.
    static VarNodeArray make(const VarNodeArray& inputs, Param param,
                             const OprPlacementConfig& config = OprPlacementConfig());

    static std::string dump_param(const Param& param);
    static Param load_param(const std::string& buf);

    const Param& param() const { return m_param; }

private:
    void assign_output_dtypes() override;
    void init_output_static_infer_desc() override;
    void build_node_prop(NodeProp& prop) override;
    void scn_do_execute() override;

    Param m_param;
};

class NnlibEmptyConst final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    // Stored, compared and serialized unchanged.
    using Param = std::array<uint8_t, 16>;

    NnlibEmptyConst(ComputingGraph& graph, const Param& param, const OprPlacementConfig& config);
    static VarNode* make(ComputingGraph& graph, const Param& param,
                         const OprPlacementConfig& config = OprPlacementConfig());
    const Param& param() const { return m_param; }

private:
    void init_output_static_infer_desc() override;
    void scn_do_execute() override;

    Param m_param;
};

}  // namespace opr
}  // namespace engine
