// The standard pass lists and the passes the framework itself holds.
#include <mutex>

#include "graph/optimizer.h"

namespace engine {
namespace gopt {

namespace {

std::mutex g_makers_mtx;  // guards g_makers
InferencePassMakers g_makers;

std::unique_ptr<GraphPass> unbuilt(const char* name) {
    return std::make_unique<UnbuiltPass>(name);
}

// A null maker gives a placeholder carrying this name, so the pass list keeps its length and order
// whichever makers are registered.
std::unique_ptr<GraphPass> make_or_unbuilt(std::unique_ptr<GraphPass> (*maker)(),
                                           const char* name) {
    return maker ? maker() : unbuilt(name);
}

}  // namespace

// Throws when the pass runs, not when it is added: a list holding placeholders can be built, and
// the error names the first one reached.
void UnbuiltPass::apply(OptState&) const {
    engine_throw("optimization pass %s is not built in this system", m_name);
}

// Replaces the whole set instead of merging, so a maker left null in the argument also drops the
// one registered before.
void register_inference_pass_makers(const InferencePassMakers& makers) {
    std::lock_guard<std::mutex> lk(g_makers_mtx);
    g_makers = makers;
}

InferencePassMakers inference_pass_makers() {
    std::lock_guard<std::mutex> lk(g_makers_mtx);
    return g_makers;
}

// Appends in a fixed order: preprocess fusing, f16 conversion, layout, conv-bias merging, then the
// parameter fusing. With reset, each flag that was on is cleared as it is read, so a second call
// with the same options does not add its passes again.
GraphOptimizer& GraphOptimizer::add_passes_for_options(InferenceOptions& options, bool reset) {
    // One copy is taken under the lock and used throughout, so a registration on another thread
    // cannot mix two sets of makers in one list.
    InferencePassMakers makers = inference_pass_makers();
    bool need_param_fuse = false;
    auto use = [&](bool& flag) {
        if (!flag)
            return false;
        need_param_fuse = true;
        if (reset)
            flag = false;
        return true;
    };
    if (use(options.fuse_input_preprocess)) {
        add_pass(make_or_unbuilt(makers.fuse_pre_process, "fuse_pre_process_pass"));
        add_pass(make_or_unbuilt(makers.warp_dimshuffle_fuse,
                                 "Fuse warp perspective dimshuffle pass"));
    }
    auto f16 = [&](bool float32_compute) {
        add_pass(makers.convert_f32_to_f16 ? makers.convert_f32_to_f16(float32_compute)
                                           : unbuilt("convert_f32_to_f16"));
    };
    if (use(options.half_io_half_compute))
        f16(false);
    if (use(options.half_io_float_compute))
        f16(true);
    // Values 1 to 7 end in a throw. By then the passes above have been added and, with reset,
    // their flags cleared; the merge flags below have not been read.
    int32_t target = options.layout_target;
    if (target == 1 || target == 6 || target == 7) {
        add_pass(unbuilt("combine_conv_bias_and_relu"));
        add_pass(unbuilt("combine_conv_bias_and_z"));
        engine_throw("layout conversion %d is not built in this system", target);
    }
    if (target >= 2 && target <= 5) {
        add_pass(unbuilt("combine_conv_bias_and_relu"));
        engine_throw("layout conversion %d is not built in this system", target);
    }
    if (use(options.merge_conv_bias_activation))
        add_pass(unbuilt("combine_conv_bias_and_relu"));
    if (use(options.merge_conv_bias_residual)) {
        add_pass(unbuilt("combine_conv_bias_and_relu"));
        add_pass(unbuilt("combine_conv_bias_and_z"));
    }
    // One pass is enough however many options were on; it comes after them all.
    if (need_param_fuse)
        add_pass<ParamFusePass>();
    return *this;
}

// Given options, builds the inference list and does not look at remove_non_computing; without them
// that argument picks between two passes for the first place.
GraphOptimizer& GraphOptimizer::add_default_passes(bool remove_non_computing,
                                                   InferenceOptions* options) {
    if (options) {
        add_pass(unbuilt("convert_batch_norm"));
        add_pass<CondExecConstPredicateFolding>();
        add_pass(unbuilt("remove_non_computing_opr"));
        add_pass(unbuilt("delay_broadcast"));
        add_pass(unbuilt("expand_fused_arith"));
        add_pass(unbuilt("normalize_arith_expr"));
        add_pass(unbuilt("param_redistribute"));
        add_pass<ParamFusePass>();
        add_pass(unbuilt("mul_distribute"));
        add_pass<ReorderArithChainPass>(1);
        add_pass(unbuilt("arith_fuse"));
        add_pass<ReorderArithChainPass>(1);
        add_pass(unbuilt("final_arith_transform"));
        add_pass(unbuilt("remove_redundant_typecvt"));
        add_pass(unbuilt("remove_redundant_copy"));
        add_pass(unbuilt("combine_astype_and_reduce"));
        add_pass<ParamFusePass>();
        // Passing false leaves the caller's flags as they were. A throw from the layout choice
        // also leaves the three passes below unadded.
        add_passes_for_options(*options, false);
        add_pass(unbuilt("param_merge"));
        add_pass(unbuilt("combine_deconv_and_typecvt"));
        add_pass(unbuilt("remove_shape_hint"));
        return *this;
    }
    if (remove_non_computing)
        add_pass(unbuilt("remove_non_computing_opr"));
    else
        add_pass<CondExecConstPredicateFolding>();
    add_pass(unbuilt("delay_broadcast"));
    add_pass(unbuilt("expand_fused_arith"));
    add_pass(unbuilt("normalize_arith_expr"));
    add_pass(unbuilt("mul_distribute"));
    add_pass<ReorderArithChainPass>(0);
    add_pass(unbuilt("arith_fuse"));
    add_pass<ReorderArithChainPass>(0);
    add_pass(unbuilt("final_arith_transform"));
    add_pass(unbuilt("remove_redundant_typecvt"));
    add_pass(unbuilt("remove_redundant_copy"));
    add_pass(unbuilt("combine_astype_and_reduce"));
    return *this;
}

}  // namespace gopt
}  // namespace engine
