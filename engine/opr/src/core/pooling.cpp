/*
 * Puts pooling into the compute graph as a node backed by the operator library, and gives a family
 * of further neural network operators graph nodes that throw when their comp nodes are assigned.
 * Pooling gets its output shape, workspace size and execution from dnn::Pooling, with the node's
 * param as the shared setting. The other classes describe themselves with a static UnbuiltNnKind,
 * check their inputs and pass their param as raw bytes to one common node class, UnbuiltNnOpr.
 * Such a node has inputs, outputs and a dedup key but no kernel behind it.
 */
#include "opr/pooling.h"

#include <algorithm>
#include <cstring>

#include "opr/io.h"

namespace engine {
namespace opr {

namespace {
// Records enter the dedup key in 16-byte pieces (keys are stored in place).
using RecordChunk = std::array<uint8_t, 16>;
}  // namespace

/* ---------------- Pooling ---------------- */

Pooling::Pooling(VarNode* src, const Param& param, const OprPlacementConfig& config)
        : LibraryBackedOpr(src->owner_graph(), config, "pooling", true), m_param(param) {
    add_input({src});
    // The one requested output is followed by a workspace var, which execute_kernel picks up as
    // output().back().
    add_output_vars(*this, 1, true);
    // The param enters the key as its bytes 0 to 15 and 16 to 31. Param must therefore be at least
    // 32 bytes long, and a field placed beyond them would not tell two nodes apart.
    RecordChunk a{}, b{};
    std::memcpy(a.data(), &m_param, 16);
    std::memcpy(b.data(), reinterpret_cast<const uint8_t*>(&m_param) + 16, 16);
    add_dedup_key<PODHash<RecordChunk>>(a);
    add_dedup_key<PODHash<RecordChunk>>(b);
}

VarNode* Pooling::make(VarNode* src, const Param& param, const OprPlacementConfig& config) {
    return insert_opr_of<Pooling>(src->owner_graph(), src, param, config)->output(0);
}

// Sets the param right after creation, because the workspace query and exec read it from the
// kernel operator instead of taking it as an argument.
std::unique_ptr<dnn::Pooling> Pooling::create_kernel_opr() {
    auto opr = LibraryBackedOpr::create_kernel_opr();
    opr->param() = m_param;
    return opr;
}

void Pooling::get_output_var_shape(const std::vector<TensorShape>& inp_shape,
                                   std::vector<TensorShape>& out_shape) {
    // The deduction needs dtype and format besides the shape, so a full layout is put together
    // from the input var. Of the deduced dst only the shape part is kept.
    TensorLayout src(inp_shape.at(0), input(0)->dtype());
    src.format = input(0)->format();
    TensorLayout dst;
    dnn::Pooling::deduce_layout(m_param, src, dst);
    out_shape.assign(1, dst);
}

size_t Pooling::get_workspace_size(const dnn::TensorShapeArray& inp,
                                   const dnn::TensorShapeArray& out) {
    TensorLayout src(inp.at(0), input(0)->dtype()), dst(out.at(0), output(0)->dtype());
    src.format = input(0)->format();
    dst.format = output(0)->format();
    return kernel_opr()->get_workspace_in_bytes(src, dst);
}

void Pooling::execute_kernel() {
    const DeviceTensor& i = input(0)->dev_tensor();
    const DeviceTensor& o = output(0)->dev_tensor();
    kernel_opr()->exec({i.raw_ptr(), i.layout()}, {o.raw_ptr(), o.layout()},
                       kernel_workspace_of(output().back()));
}

/* ---------------- classes without a library operator ---------------- */


UnbuiltNnOpr::UnbuiltNnOpr(const UnbuiltNnKind& kind, const VarNodeArray& inputs,
                           const void* param, size_t param_size,
                           const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(inputs.at(0)->owner_graph(), config, kind.default_name),
          m_kind(kind) {
    add_output_vars(*this, kind.nr_output, true);
    // The size is keyed as well because the last chunk is padded with zeros. Without it, a 20-byte
    // param and a 32-byte one ending in twelve zero bytes would yield the same chunks.
    add_dedup_key<PODHash<size_t>>(param_size);
    // A 20-byte param takes two rounds: offset 0 copies 16 bytes, offset 16 copies min(16, 4) = 4
    // and leaves the other 12 zero. A size of 0 takes none, so param is not read.
    for (size_t off = 0; off < param_size; off += sizeof(RecordChunk)) {
        RecordChunk chunk{};
        std::memcpy(chunk.data(), static_cast<const uint8_t*>(param) + off,
                    std::min(sizeof(RecordChunk), param_size - off));
        add_dedup_key<PODHash<RecordChunk>>(chunk);
    }
    for (VarNode* i : inputs)
        add_input({i});
}

// Common entry of the make functions below. It returns the whole output array, and callers with a
// single result take element 0.
VarNodeArray UnbuiltNnOpr::make(const UnbuiltNnKind& kind, const VarNodeArray& inputs,
                                const void* param, size_t param_size,
                                const OprPlacementConfig& config) {
    // The empty check comes first because inputs[0] supplies the graph. An nr_input of 0 lifts the
    // exact count, which BatchNorm uses for its 3 or 5 inputs.
    engine_assert(!inputs.empty() && (!kind.nr_input || inputs.size() == kind.nr_input));
    auto* opr = insert_opr_of<UnbuiltNnOpr>(inputs[0]->owner_graph(), kind, inputs, param,
                                            param_size, config);
    return opr->output();
}

void UnbuiltNnOpr::assign_output_comp_nodes() {
    // The base call has to run first, as it settles the comp node that comp_node() reads next.
    SingleCNOperatorNodeBase::assign_output_comp_nodes();
    // creating the library operator: refused on every handle type
    int type = static_cast<int>(get_dnn_handle(comp_node())->type());
    // Every path throws. The listed types name the operator in the message, and any other value is
    // reported as a bad handle type.
    switch (type) {
        case 0:
        case 1:
        case 3:
        case 5:
        case 7:
            engine_throw("operator %s is not built for handle type %d in this system",
                         m_kind.kind_name, type);
        default:
            engine_throw("bad handle type");
    }
}

namespace {

// Runs inside make, so a source of another dtype is refused before a node is inserted.
void check_float32_src(VarNode* src) {
    engine_assert_expr("src->dtype() == dtype::Float32()",
                       src->dtype() == dnn::dtype::Float32());
}

}  // namespace

// Defines kind() and make() for one class. kind() returns a function-local static, built on first
// use and alive until program exit. The input count is asserted before check is expanded, since
// check may index inputs. make() returns output 0 even where nout is 2, and param has to offer
// data() and size() for its raw bytes.
#define VYN_UNBUILT_NN_DEFINE(cls, name, nin, nout, check)                                    \
    const UnbuiltNnKind& cls::kind() {                                                       \
        static const UnbuiltNnKind k{name, #cls, nin, nout};                                 \
        return k;                                                                            \
    }                                                                                        \
    VarNode* cls::make(const VarNodeArray& inputs, const Param& param,                       \
                       const OprPlacementConfig& config) {                                   \
        engine_assert(inputs.size() == (nin));                                               \
        check;                                                                               \
        return UnbuiltNnOpr::make(kind(), inputs, param.data(), param.size(), config)[0];    \
    }

// The arguments are class, name, input count, output count and an extra check, with (void)0 where
// there is none. Correlation wraps its two assertions in a statement expression, a GNU extension,
// so that several statements fit into one macro argument.
VYN_UNBUILT_NN_DEFINE(PoolingBackward, "pooling_bwd", 3, 1, (void)0)
VYN_UNBUILT_NN_DEFINE(LRN, "lrn", 1, 1, (void)0)
VYN_UNBUILT_NN_DEFINE(LRNBackward, "lrn_bwd", 3, 1, (void)0)
VYN_UNBUILT_NN_DEFINE(Correlation, "correlation", 2, 1, ({
                          engine_assert_expr("data1->dtype() == data2->dtype()",
                                             inputs[0]->dtype() == inputs[1]->dtype());
                          engine_assert_expr(
                                  "data1->dtype().category() == DTypeCategory::FLOAT",
                                  inputs[0]->dtype().category() == dnn::DTypeCategory::FLOAT);
                      }))
VYN_UNBUILT_NN_DEFINE(CorrelationBackwardData1, "correlation_backward_data1", 3, 1, (void)0)
VYN_UNBUILT_NN_DEFINE(CorrelationBackwardData2, "correlation_backward_data2", 3, 1, (void)0)
VYN_UNBUILT_NN_DEFINE(Images2Neibs, "images2neibs", 1, 1, (void)0)
VYN_UNBUILT_NN_DEFINE(Images2NeibsBackward, "images2neibs_grad", 2, 1, (void)0)
VYN_UNBUILT_NN_DEFINE(Local, "local", 2, 1, (void)0)
VYN_UNBUILT_NN_DEFINE(LocalBackwardData, "local_bwd_data", 3, 1, (void)0)
VYN_UNBUILT_NN_DEFINE(LocalBackwardFilter, "local_bwd_filter", 3, 1, (void)0)
VYN_UNBUILT_NN_DEFINE(GLocal, "glocal", 2, 1, (void)0)
VYN_UNBUILT_NN_DEFINE(GLocalBackwardData, "glocal_bwd_data", 3, 1, (void)0)
VYN_UNBUILT_NN_DEFINE(GLocalBackwardFilter, "glocal_bwd_filter", 3, 1, (void)0)
VYN_UNBUILT_NN_DEFINE(ROIAlign, "roi_align", 2, 2, check_float32_src(inputs[0]))
VYN_UNBUILT_NN_DEFINE(ROIAlignBackward, "roi_align_backward", 4, 1, (void)0)
VYN_UNBUILT_NN_DEFINE(ROIPooling, "roi_pooling", 3, 2, check_float32_src(inputs[0]))
VYN_UNBUILT_NN_DEFINE(ROIPoolingBackward, "roi_pooling_backward", 4, 1, (void)0)
VYN_UNBUILT_NN_DEFINE(DeformablePSROIPooling, "deformable_ps_roi_pooling", 3, 2,
                      check_float32_src(inputs[0]))
VYN_UNBUILT_NN_DEFINE(DeformablePSROIPoolingBackward, "deformable_ps_roi_pooling_backward", 5,
                      2, check_float32_src(inputs[0]))
VYN_UNBUILT_NN_DEFINE(FakeQuant, "fakequant_fwd", 3, 1, (void)0)
VYN_UNBUILT_NN_DEFINE(FakeQuantBackward, "fakequant_bwd", 4, 1, (void)0)
VYN_UNBUILT_NN_DEFINE(TQT, "tqt_fwd", 2, 1, (void)0)
VYN_UNBUILT_NN_DEFINE(TQTBackward, "tqt_bwd", 3, 2, (void)0)
#undef VYN_UNBUILT_NN_DEFINE

VarNode* AdaptivePooling::make(VarNode* src, VarNode* out_shape, const Param& param,
                               const OprPlacementConfig& config) {
    // Written out instead of using the macro, because the operands arrive as separate arguments
    // and the param is passed by address and size.
    static const UnbuiltNnKind k{"adaptive_pooling", "AdaptivePooling", 2, 1};
    return UnbuiltNnOpr::make(k, {src, out_shape}, &param, sizeof(param), config)[0];
}

VarNode* AdaptivePoolingBackward::make(VarNode* src, VarNode* out_shape, VarNode* dst,
                                       VarNode* diff, const Param& param,
                                       const OprPlacementConfig& config) {
    // The braced list below fixes the input order of the node: src, out_shape, dst, diff.
    static const UnbuiltNnKind k{"adaptive_pooling_bwd", "AdaptivePoolingBackward", 4, 1};
    return UnbuiltNnOpr::make(k, {src, out_shape, dst, diff}, &param, sizeof(param), config)[0];
}

VarNodeArray BatchNorm::make(const VarNodeArray& inputs, const Param& param,
                             const OprPlacementConfig& config) {
    // The count is checked here because k has an nr_input of 0, which UnbuiltNnOpr::make accepts
    // as any number of inputs.
    engine_assert(inputs.size() == 3 || inputs.size() == 5);
    // this system has no option that lifts forced in-place statistics
    if (inputs.size() == 5 && param.forward_mode == Param::FwdMode::TRAINING) {
        // Inputs 3 and 4 are the mean and variance statistics. Typeinfo pointers are compared for
        // identity, so only these two node classes pass as producers. With three inputs, or
        // outside training, nothing is checked.
        for (size_t i : {size_t(3), size_t(4)}) {
            OperatorNodeBase* producer = inputs[i]->owner_opr();
            const TypeInfo* t = producer->dyn_typeinfo();
            if (t != SharedDeviceTensor::typeinfo() &&
                t != VolatileSharedDeviceTensor::typeinfo())
                engine_throw(
                        "mean and variance in training mode BatchNorm must be"
                        "SharedDeviceTensor or VolatileSharedDeviceTensor;got %s{%s} actually",
                        producer->cname(), t->name);
        }
    }
    static const UnbuiltNnKind k{"batch_norm", "BatchNorm", 0, 5};
    return UnbuiltNnOpr::make(k, inputs, &param, sizeof(param), config);
}

VarNodeArray BatchNormBackward::make(const VarNodeArray& inputs, const Param& param,
                                     const OprPlacementConfig& config) {
    // Unlike the forward form this has a fixed count, so the assertion in UnbuiltNnOpr::make
    // enforces the five inputs.
    static const UnbuiltNnKind k{"batch_norm_bwd", "BatchNormBackward", 5, 3};
    return UnbuiltNnOpr::make(k, inputs, &param, sizeof(param), config);
}

}  // namespace opr
}  // namespace engine
