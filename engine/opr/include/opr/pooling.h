#pragma once
// Pooling and the other neural-network graph operators. Pooling runs the
// library pooling of the CPU handle; the library operators of the other
// classes (normalisation, correlation, patch extraction, locally connected
// convolution, region pooling, quantisation thresholds, adaptive pooling,
// batch normalisation and every backward class) are not built in this
// system, so their make fails when the node is inserted, after the checks
// that construction runs first.
#include <array>
#include <cstdint>

#include "dnn/oprs/pooling.h"
#include "opr/dnn_frame.h"

namespace engine {
namespace opr {

class Pooling final : public LibraryBackedOpr<dnn::Pooling> {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    using Param = dnn::param::Pooling;

    Pooling(VarNode* src, const Param& param, const OprPlacementConfig& config);
    static VarNode* make(VarNode* src, const Param& param,
                         const OprPlacementConfig& config = OprPlacementConfig());
    const Param& param() const { return m_param; }

private:
    std::unique_ptr<dnn::Pooling> create_kernel_opr() override;
    void get_output_var_shape(const std::vector<TensorShape>& inp_shape,
                              std::vector<TensorShape>& out_shape) override;
    size_t get_workspace_size(const dnn::TensorShapeArray& inp,
                              const dnn::TensorShapeArray& out) override;
    void execute_kernel() override;

    Param m_param;
};

// Records of the classes below that only store, compare and hand on their
// bytes.
template <size_t N>
using OpaqueRecord = std::array<uint8_t, N>;

struct BatchNormParam {
    enum class FwdMode : uint32_t { TRAINING = 0, INFERENCE = 1 };
    uint32_t param_dim = 0;
    FwdMode forward_mode = FwdMode::TRAINING;
    double epsilon = 1e-4;
    double avg_factor = 1.;
    float scale = 1.f;
    float bias = 0.f;
};
static_assert(sizeof(BatchNormParam) == 32, "stored record");

struct AdaptivePoolingParam {
    dnn::param::Pooling::Mode mode = dnn::param::Pooling::Mode::MAX;
    dnn::param::Pooling::Format format = dnn::param::Pooling::Format::NCHW;
};
static_assert(sizeof(AdaptivePoolingParam) == 8, "stored record");

// A class whose library operator this system does not build: the node
// keeps its record as dedup key, and inserting it fails while its comp
// node is assigned.
struct UnbuiltNnKind {
    const char* default_name;
    const char* kind_name;
    size_t nr_input;   // 0: any count of at least one
    size_t nr_output;  // before the workspace
};

class UnbuiltNnOpr final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    UnbuiltNnOpr(const UnbuiltNnKind& kind, const VarNodeArray& inputs, const void* param,
                 size_t param_size, const OprPlacementConfig& config);
    // All outputs of the node that the graph kept (it never does).
    static VarNodeArray make(const UnbuiltNnKind& kind, const VarNodeArray& inputs,
                             const void* param, size_t param_size,
                             const OprPlacementConfig& config);
    const UnbuiltNnKind& kind() const { return m_kind; }

private:
    void assign_output_comp_nodes() override;
    void init_output_static_infer_desc() override {}
    void scn_do_execute() override {}

    UnbuiltNnKind m_kind;
};

// The classes: each make checks what construction checks and returns
// output 0 (or every output where noted), failing at insertion.
#define VYN_UNBUILT_NN_CLASS(cls, N)                                                          \
    struct cls {                                                                             \
        using Param = OpaqueRecord<N>;                                                       \
        static const UnbuiltNnKind& kind();                                                  \
        static VarNode* make(const VarNodeArray& inputs, const Param& param,                 \
                             const OprPlacementConfig& config = OprPlacementConfig());       \
    };

VYN_UNBUILT_NN_CLASS(PoolingBackward, 32)
VYN_UNBUILT_NN_CLASS(LRN, 16)
VYN_UNBUILT_NN_CLASS(LRNBackward, 16)
VYN_UNBUILT_NN_CLASS(Correlation, 28)
VYN_UNBUILT_NN_CLASS(CorrelationBackwardData1, 28)
VYN_UNBUILT_NN_CLASS(CorrelationBackwardData2, 28)
VYN_UNBUILT_NN_CLASS(Images2Neibs, 32)
VYN_UNBUILT_NN_CLASS(Images2NeibsBackward, 32)
VYN_UNBUILT_NN_CLASS(Local, 40)
VYN_UNBUILT_NN_CLASS(LocalBackwardData, 40)
VYN_UNBUILT_NN_CLASS(LocalBackwardFilter, 40)
VYN_UNBUILT_NN_CLASS(GLocal, 40)
VYN_UNBUILT_NN_CLASS(GLocalBackwardData, 40)
VYN_UNBUILT_NN_CLASS(GLocalBackwardFilter, 40)
VYN_UNBUILT_NN_CLASS(ROIAlign, 32)
VYN_UNBUILT_NN_CLASS(ROIAlignBackward, 32)
VYN_UNBUILT_NN_CLASS(ROIPooling, 8)
VYN_UNBUILT_NN_CLASS(ROIPoolingBackward, 8)
VYN_UNBUILT_NN_CLASS(DeformablePSROIPooling, 28)
VYN_UNBUILT_NN_CLASS(DeformablePSROIPoolingBackward, 28)
VYN_UNBUILT_NN_CLASS(FakeQuant, 8)
VYN_UNBUILT_NN_CLASS(FakeQuantBackward, 8)
VYN_UNBUILT_NN_CLASS(TQT, 8)
VYN_UNBUILT_NN_CLASS(TQTBackward, 8)
#undef VYN_UNBUILT_NN_CLASS

struct AdaptivePooling {
    using Param = AdaptivePoolingParam;
    static VarNode* make(VarNode* src, VarNode* out_shape, const Param& param,
                         const OprPlacementConfig& config = OprPlacementConfig());
};
struct AdaptivePoolingBackward {
    using Param = AdaptivePoolingParam;
    static VarNode* make(VarNode* src, VarNode* out_shape, VarNode* dst, VarNode* diff,
                         const Param& param,
                         const OprPlacementConfig& config = OprPlacementConfig());
};
struct BatchNorm {
    using Param = BatchNormParam;
    // x, scale, bias, optionally mean and variance; every output.
    static VarNodeArray make(const VarNodeArray& inputs, const Param& param,
                             const OprPlacementConfig& config = OprPlacementConfig());
};
struct BatchNormBackward {
    using Param = BatchNormParam;
    static VarNodeArray make(const VarNodeArray& inputs, const Param& param,
                             const OprPlacementConfig& config = OprPlacementConfig());
};

}  // namespace opr
}  // namespace engine
