#pragma once
// Graph passes that prepare a model graph for inference, and the setting of
// the algorithm strategy of a graph's algorithm-choosing operators. Their
// rules name graph operators, so they live here and are plugged into the
// optimizer at engine initialisation.
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graph/optimizer.h"

namespace engine {
namespace gopt {

// A tree that matches an operator and the producers of its inputs.
struct OprPattern {
    const TypeInfo* type = nullptr;  // null: any type
    std::vector<OprPattern> children;
    // may store the operator it accepts into a capture of its rule
    std::function<bool(OperatorNodeBase*)> predicate;

    bool match(OperatorNodeBase* opr) const;
};

// The operators the pre-processing fusion needs that the shape library
// brings: concatenation, whose type it matches, and the relayout operator
// it builds (NCHW to NCHW4 with the given output dtype). Null slots: the
// pass matches nothing and only copies.
struct PreProcessFuseOprs {
    const TypeInfo* concat_type = nullptr;
    int32_t (*concat_axis)(OperatorNodeBase* concat) = nullptr;
    const TypeInfo* relayout_format_type = nullptr;
    // a relayout operator's mode (24: NCHW to NCHW4)
    int32_t (*relayout_format_mode)(OperatorNodeBase* relayout) = nullptr;
    VarNode* (*relayout_format_nchw_nchw4)(VarNode* src, const OprPlacementConfig& config) =
            nullptr;
};
void register_pre_process_fuse_oprs(const PreProcessFuseOprs& oprs);

// "fuse_pre_process_pass": the arithmetic that turns an 8-bit image into a
// quantized four-channel-packed input becomes one relayout operator.
class FusePreProcessPass final : public GraphPass {
public:
    // reader operator and its dependency type bits on the operator's output
    using ReaderMap =
            std::unordered_map<OperatorNodeBase*, std::vector<std::pair<OperatorNodeBase*, uint32_t>>>;
    using ReplaceFn = std::function<OperatorNodeBase*(OperatorNodeBase*, const VarNodeArray&,
                                                      SubGraph::Rewriter&, const ReaderMap&)>;

    FusePreProcessPass();
    static std::unique_ptr<FusePreProcessPass> make() {
        return std::make_unique<FusePreProcessPass>();
    }
    const char* name() const override { return "fuse_pre_process_pass"; }
    void apply(OptState& opt) const override;

private:
    std::unordered_map<const TypeInfo*, ReplaceFn> m_replace;
};

// "Fuse warp perspective dimshuffle pass": a layout change or type
// conversion right after a perspective warp of 8-bit data becomes part of
// the warp.
class WarpDimshuffleFusePass final : public GraphPass {
public:
    const char* name() const override { return "Fuse warp perspective dimshuffle pass"; }
    void apply(OptState& opt) const override;
};

// "convert_f32_to_f16": float16 storage of float32 graphs; its rewriting
// is not built in this system, so applying it fails.
class ConvertF32ToF16Pass final : public GraphPass {
public:
    using ReplaceFn = std::function<OperatorNodeBase*(OperatorNodeBase*, const VarNodeArray&)>;

    explicit ConvertF32ToF16Pass(bool float32_compute);
    static std::unique_ptr<ConvertF32ToF16Pass> make(bool float32_compute) {
        return std::make_unique<ConvertF32ToF16Pass>(float32_compute);
    }
    const char* name() const override { return "convert_f32_to_f16"; }
    void apply(OptState& opt) const override;
    bool float32_compute() const { return m_float32_compute; }
    // every check but dtype
    static constexpr uint8_t kVarReplaceCheckMask = 253;
    uint8_t var_replace_checks_mask() const { return kVarReplaceCheckMask; }
    // The per-operator rule for opr on its mapped inputs; null for a type
    // without one.
    OperatorNodeBase* replace_opr(OperatorNodeBase* opr, const VarNodeArray& new_inp) const;

private:
    bool m_float32_compute;
    std::unordered_map<const TypeInfo*, ReplaceFn> m_replace;
};

// Sets the strategy of every algorithm-choosing operator vars depend on,
// keeping each one's workspace limit; fails once a policy was read.
void set_oprs_execution_strategy(const VarNodeArray& vars, uint32_t strategy);

// Plugs the passes above into the optimizer's makers.
void register_inference_passes();

}  // namespace gopt
}  // namespace engine
