/*
 * Rewrites computing graphs for faster inference. One pass replaces chains that pad and pack 8-bit
 * images by a single relayout, another folds layout and dtype changes into the warp before them,
 * and a table of functions rebuilds operators for Float16. The two fusing passes walk the graph,
 * look up already rewritten inputs through a rewriter, register replacements and commit them
 * together at the end. The relayout and concat operators are reached through hooks kept in a
 * mutex-guarded global, which have to be registered before a pass runs to have an effect. Further
 * functions set the execution strategy of operators and register the makers of the passes.
 */
#include "opr/inference_passes.h"

#include <mutex>
#include <unordered_set>

#include "opr/basic_arith.h"
#include "opr/blas.h"
#include "opr/dnn_conv.h"
#include "opr/imgproc.h"
#include "opr/io.h"
#include "opr/reduce.h"
#include "opr/tensor_gen.h"
#include "opr/tensor_manip.h"

namespace engine {
namespace gopt {

namespace {

using dnn::DTypeEnum;

std::mutex g_pre_mtx;  // guards g_pre
PreProcessFuseOprs g_pre;

// Returns a copy, so the lock is held only while copying and a pass keeps one consistent set of
// hooks even if another thread registers new ones.
PreProcessFuseOprs pre_process_fuse_oprs() {
    std::lock_guard<std::mutex> lk(g_pre_mtx);
    return g_pre;
}

// Validity is tested first because an unset dtype has no enum value to compare.
bool dtype_is(VarNode* var, DTypeEnum e) {
    return var->dtype().valid() && var->dtype().enumv() == e;
}

// The host value of an ImmutableTensor, dense.
const HostTensor& immutable_value(OperatorNodeBase* opr) {
    return opr->cast_final_safe<opr::ImmutableTensor>().mutable_value().host_value();
}

// Compares the whole byte span of the layout, so the tensor has to be dense; gaps between elements
// would be examined as well. An empty tensor counts as zero.
bool all_bytes_zero(const HostTensor& v) {
    const uint8_t* p = v.raw_ptr();
    size_t n = v.layout().span().dist_byte();
    for (size_t i = 0; i < n; ++i)
        if (p[i])
            return false;
    return true;
}

// An ImmutableTensor, or a Broadcast of one, holding zeros only.
bool is_zero_const(OperatorNodeBase* opr, bool allow_qs8) {
    // One Broadcast is looked through, since zeros are often a small constant stretched to the
    // padding shape.
    if (opr->same_type<opr::Broadcast>())
        opr = opr->input(0)->owner_opr();
    if (!opr->same_type<opr::ImmutableTensor>())
        return false;
    const HostTensor& v = immutable_value(opr);
    switch (v.dtype().enumv()) {
        case DTypeEnum::Float32: {
            // Floats are compared by value and not by bytes, so -0.0 also counts as zero although
            // its sign bit is set.
            const float* p = v.ptr<float>();
            for (size_t i = 0, n = v.shape().total_nr_elems(); i < n; ++i)
                if (p[i] != 0.f)
                    return false;
            return true;
        }
        case DTypeEnum::Int32:
            return all_bytes_zero(v);
        // Quantized zeros count only where the caller asks for them, that is where the padding
        // joins data already converted from Quantized8Asymm.
        case DTypeEnum::QuantizedS8:
            return allow_qs8 && all_bytes_zero(v);
        default:
            return false;
    }
}

// What one match captured.
struct Captures {
    // The operator whose output feeds the fused relayout; the matched operators above it are
    // replaced.
    OperatorNodeBase* source = nullptr;
    // Both constants are remembered because collect_matched accepts them as ends of the chain,
    // even when they are not plain ImmutableTensors.
    OperatorNodeBase* zero = nullptr;
    OperatorNodeBase* minus128 = nullptr;
};

// An empty pattern has no type, predicate or children, so it matches whatever operator is there.
OprPattern any_opr() {
    return {};
}

// Dimshuffle (0,1,3,4,2) over Reshape over Concat(sub, zeros) on axis 1.
OprPattern nchw4_pack_pattern(const PreProcessFuseOprs& oprs, OprPattern sub, bool allow_qs8,
                              Captures* cap) {
    // Taking three channels as an example, {N, 3, H, W} joined with {N, 1, H, W} of zeros gives
    // four channels, Reshape makes {N, 1, 4, H, W}, and the Dimshuffle moves the 4 to the end: {N,
    // 1, H, W, 4}. The patterns are built from the innermost operator outwards.
    OprPattern zero;
    zero.predicate = [cap, allow_qs8](OperatorNodeBase* opr) {
        if (!is_zero_const(opr, allow_qs8))
            return false;
        // Keeps the operator as found, so for broadcast zeros this is the Broadcast and not the
        // constant beneath it.
        cap->zero = opr;
        return true;
    };
    OprPattern concat;
    concat.type = oprs.concat_type;
    // The order matters: the image comes first and the zeros second, so the padding forms the last
    // channels.
    concat.children = {std::move(sub), std::move(zero)};
    // Captured by value so the predicate does not depend on the lifetime of oprs. When no axis
    // hook is registered the predicate is false and nothing matches.
    auto axis = oprs.concat_axis;
    concat.predicate = [axis](OperatorNodeBase* opr) { return axis && axis(opr) == 1; };
    OprPattern reshape;
    reshape.type = opr::Reshape::typeinfo();
    // The second input of Reshape is its target shape; it may come from anywhere, as the
    // Dimshuffle predicate checks the resulting shape.
    reshape.children = {std::move(concat), any_opr()};
    reshape.predicate = [](OperatorNodeBase* opr) { return opr->input(0)->shape().ndim == 4; };
    OprPattern dims;
    dims.type = opr::Dimshuffle::typeinfo();
    dims.children = {std::move(reshape)};
    dims.predicate = [](OperatorNodeBase* opr) {
        const auto& shp = opr->input(0)->shape();
        const auto& pat = opr->cast_final_safe<opr::Dimshuffle>().pattern();
        // Requires groups of exactly four channels at axis 2 and the permutation that moves them
        // last.
        return shp.ndim == 5 && shp.shape[2] == 4 && pat == std::vector<int32_t>{0, 1, 3, 4, 2};
    };
    return dims;
}

// Operators reached from root through all inputs, stopping at source (root
// excluded); false when a reached operator without inputs is neither an
// ImmutableTensor nor captured.
bool collect_matched(OperatorNodeBase* root, const Captures& cap,
                     std::unordered_set<OperatorNodeBase*>& reached) {
    std::vector<OperatorNodeBase*> stack{root};
    while (!stack.empty()) {
        OperatorNodeBase* cur = stack.back();
        stack.pop_back();
        for (VarNode* i : cur->input()) {
            OperatorNodeBase* p = i->owner_opr();
            // The set doubles as the visited mark, so an operator reached along two paths is
            // handled once.
            if (p == root || !reached.insert(p).second)
                continue;
            // The source is already in the set at this point, but its inputs are not followed. Its
            // readers are therefore checked by only_matched_readers like those of the other
            // operators.
            if (p == cap.source)
                continue;
            // An unknown operator without inputs means the chain depends on something the pattern
            // did not account for, so the fusion is given up.
            if (p->input().empty() && !p->same_type<opr::ImmutableTensor>() && p != cap.zero &&
                p != cap.minus128)
                return false;
            stack.push_back(p);
        }
    }
    return true;
}

// If something outside the match needs the data of an intermediate operator, that operator has to
// run anyway and fusing would only add work. Readers that need just a shape do not count.
bool only_matched_readers(OperatorNodeBase* root, const std::unordered_set<OperatorNodeBase*>& m,
                          const FusePreProcessPass::ReaderMap& readers) {
    // this library's readers add ALLOW_EMPTY_VALUE to DEV_VALUE, so any
    // device-value reader counts
    for (OperatorNodeBase* opr : m) {
        auto it = readers.find(opr);
        if (it == readers.end())
            continue;
        for (auto& r : it->second)
            if (r.first != root && !m.count(r.first) && NodeProp::is_device_value_dep(r.second))
                return false;
    }
    return true;
}

OperatorNodeBase* copy_unchanged(OperatorNodeBase* opr, const VarNodeArray& new_inp) {
    return shallow_copy_opr(*opr, new_inp, opr->config());
}

// Shared tail of both entries: the conditions, then the relayout of the
// captured source.
OperatorNodeBase* fuse_if_isolated(OperatorNodeBase* root, const VarNodeArray& new_inp,
                                   const Captures& cap, SubGraph::Rewriter& rw,
                                   const FusePreProcessPass::ReaderMap& readers,
                                   const PreProcessFuseOprs& oprs) {
    std::unordered_set<OperatorNodeBase*> m;
    // The order matters: collect_matched fills m, which only_matched_readers then examines.
    // Without a relayout hook there is nothing to build, and the root is merely copied.
    if (!collect_matched(root, cap, m) || !only_matched_readers(root, m, readers) ||
        !oprs.relayout_format_nchw_nchw4)
        return copy_unchanged(root, new_inp);
    OprPlacementConfig config;
    // The relayout takes over the dtype of the root, so the conversion inside the chain is
    // absorbed as well.
    config.output_dtype(root->output(0)->dtype());
    // The source may itself have been replaced earlier in the walk, so its current var is asked
    // from the rewriter.
    VarNode* src = rw.get_var(cap.source->output(0)).second;
    try {
        return oprs.relayout_format_nchw_nchw4(src, config)->owner_opr();
    } catch (const EngineError&) {
        // the relayout kind is not built here (its node fails at insertion):
        // the matched operators compute the same values, so they stay
        return copy_unchanged(root, new_inp);
    }
}

}  // namespace

// Checks an operator from the root towards its inputs and stops at the first mismatch. A predicate
// runs before the children are tried, so it may fill a capture although the whole match fails
// later; captures are meaningful only after the root returned true.
bool OprPattern::match(OperatorNodeBase* opr) const {
    if (!opr)
        return false;
    if (type && opr->dyn_typeinfo() != type)
        return false;
    if (predicate && !predicate(opr))
        return false;
    // Children are compared with the leading inputs only. Further inputs are ignored here, so a
    // pattern that cares about them has to look at them in its predicate.
    if (opr->input().size() < children.size())
        return false;
    for (size_t i = 0; i < children.size(); ++i)
        if (!children[i].match(opr->input(i)->owner_opr()))
            return false;
    return true;
}

// Replaces all hooks at once; those not set in the new table are gone. Running passes keep working
// with the copies they took.
void register_pre_process_fuse_oprs(const PreProcessFuseOprs& oprs) {
    std::lock_guard<std::mutex> lk(g_pre_mtx);
    g_pre = oprs;
}

/* ---------------- fuse_pre_process_pass ---------------- */

FusePreProcessPass::FusePreProcessPass() {
    // TypeCvt of a Quantized8Asymm var, padded and packed
    m_replace[opr::Dimshuffle::typeinfo()] = [](OperatorNodeBase* opr, const VarNodeArray& new_inp,
                                                SubGraph::Rewriter& rw, const ReaderMap& readers) {
        PreProcessFuseOprs oprs = pre_process_fuse_oprs();
        // The predicates keep pointers and references to this object, so it has to outlive the
        // pattern; both live only for this one operator.
        Captures cap;
        OprPattern cvt;
        cvt.type = opr::TypeCvt::typeinfo();
        cvt.predicate = [&cap](OperatorNodeBase* o) {
            OperatorNodeBase* p = o->input(0)->owner_opr();
            // The dtype of the source is what identifies the chain. The target dtype is not tested
            // here, since the relayout receives the dtype of the root.
            if (!dtype_is(p->output(0), DTypeEnum::Quantized8Asymm))
                return false;
            cap.source = p;
            return true;
        };
        OprPattern root = nchw4_pack_pattern(oprs, std::move(cvt), true, &cap);
        // A null type in a pattern means any type. Without this test an unregistered concat would
        // let an arbitrary operator pass as the Concat.
        if (!oprs.concat_type || !root.match(opr))
            return copy_unchanged(opr, new_inp);
        return fuse_if_isolated(opr, new_inp, cap, rw, readers, oprs);
    };
    // TypeCvt of (Uint8 to Float32, plus -128), padded and packed
    m_replace[opr::TypeCvt::typeinfo()] = [](OperatorNodeBase* opr, const VarNodeArray& new_inp,
                                             SubGraph::Rewriter& rw, const ReaderMap& readers) {
        PreProcessFuseOprs oprs = pre_process_fuse_oprs();
        Captures cap;
        OprPattern u8_cvt;
        u8_cvt.type = opr::TypeCvt::typeinfo();
        // Accepts a conversion to Float32 whose input is Uint8, and captures the producer of that
        // input as the start of the chain.
        u8_cvt.predicate = [&cap](OperatorNodeBase* o) {
            if (!dtype_is(o->output(0), DTypeEnum::Float32))
                return false;
            OperatorNodeBase* p = o->input(0)->owner_opr();
            if (!dtype_is(p->output(0), DTypeEnum::Uint8))
                return false;
            cap.source = p;
            return true;
        };
        OprPattern add;
        add.type = opr::Elemwise::typeinfo();
        // Only the first input is described as a child. The constant is the second input and is
        // examined in the predicate, so a constant in the first position does not match.
        add.children = {std::move(u8_cvt)};
        add.predicate = [&cap](OperatorNodeBase* o) {
            auto& e = o->cast_final_safe<opr::Elemwise>();
            if (static_cast<int32_t>(e.param().mode) != 16 || o->input().size() < 2)
                return false;
            OperatorNodeBase* k = o->input(1)->owner_opr();
            if (!k->same_type<opr::ImmutableTensor>())
                return false;
            const HostTensor& v = immutable_value(k);
            // The constant has to be a single Float32 element equal to -128; the element count is
            // tested before the value is read.
            if (v.dtype().enumv() != DTypeEnum::Float32 || v.shape().total_nr_elems() != 1 ||
                v.ptr<float>()[0] != -128.f)
                return false;
            cap.minus128 = k;
            return true;
        };
        OprPattern root;
        root.type = opr::TypeCvt::typeinfo();
        // The root here is the conversion after the packing, so the padding is still in the
        // unquantized type and quantized zeros are not accepted.
        root.children = {nchw4_pack_pattern(oprs, std::move(add), false, &cap)};
        if (!oprs.concat_type || !root.match(opr))
            return copy_unchanged(opr, new_inp);
        return fuse_if_isolated(opr, new_inp, cap, rw, readers, oprs);
    };
}

void FusePreProcessPass::apply(OptState& opt) const {
    // A replacement has to keep dtype and shape, so a wrong fusion is reported when it is
    // registered and not by a later reader.
    opt.set_var_replace_checks(OptState::CHECK_DTYPE | OptState::CHECK_SHAPE);
    // Maps each operator to those that depend on its outputs and to the kind of dependency. It is
    // filled in a separate walk first, because the match needs readers that come later in the
    // order.
    ReaderMap readers;
    opt.graph().iter([&](OperatorNodeBase* opr) {
        for (auto& kv : opr->node_prop().dep_map())
            readers[kv.first->owner_opr()].emplace_back(opr, kv.second);
    });
    const TypeInfo* relayout_type = pre_process_fuse_oprs().relayout_format_type;
    auto rw = opt.graph().make_rewriter();
    VarNodeArray new_inp;
    opt.graph().iter([&](OperatorNodeBase* opr) {
        auto it = m_replace.find(opr->dyn_typeinfo());
        // Operators without a replacement function are rebuilt on their rewritten inputs, so
        // changes further up still reach them.
        if (it == m_replace.end()) {
            rw.rewrite_opr(opr);
            return;
        }
        new_inp.clear();
        for (VarNode* i : opr->input())
            new_inp.push_back(rw.get_var(i).second);
        OperatorNodeBase* cur = it->second(opr, new_inp, rw, readers);
        // A fused relayout takes the place of the result alone. Its outputs need not correspond in
        // number to those of the old root, so it skips the one-to-one mapping below.
        if (relayout_type && cur->dyn_typeinfo() == relayout_type) {
            rw.replace_var(opr->output(0), cur->output(0));
            return;
        }
        const VarNodeArray& origin_out = opr->output();
        const VarNodeArray& cur_out = cur->output();
        // A plain copy must offer the same number of outputs, otherwise some reader of the old
        // operator would be left without a counterpart.
        engine_assert_expr("origin_out.size() == cur_out.size()",
                           origin_out.size() == cur_out.size(),
                           "bad opr replace: src=%s{%s} dst=%s{%s}, %zu != %zu", opr->cname(),
                           opr->dyn_typeinfo()->name, cur->cname(), cur->dyn_typeinfo()->name,
                           origin_out.size(), cur_out.size());
        for (size_t i = 0; i < origin_out.size(); ++i)
            rw.replace_var(origin_out[i], cur_out[i]);
    });
    // Until here the replacements were only recorded in the rewriter; this puts them into the
    // graph.
    rw.apply_inplace();
}

/* ---------------- Fuse warp perspective dimshuffle pass ---------------- */

namespace {

using WarpFormat = opr::WarpPerspective::Param::Format;

bool is_8bit_image(VarNode* var) {
    return dtype_is(var, DTypeEnum::Quantized8Asymm) || dtype_is(var, DTypeEnum::Uint8);
}

// The warp of 8-bit data in format that produces var, or null.
opr::WarpPerspective* warp_of(VarNode* var, WarpFormat format) {
    OperatorNodeBase* o = var->owner_opr();
    if (!o->same_type<opr::WarpPerspective>())
        return nullptr;
    // The exact format and an 8-bit input are both required, because the combined formats chosen
    // below are meant for such images only.
    auto& warp = o->cast_final_safe<opr::WarpPerspective>();
    if (warp.param().format != format || !is_8bit_image(warp.input(0)))
        return nullptr;
    return &warp;
}

}  // namespace

void WarpDimshuffleFusePass::apply(OptState& opt) const {
    // Counts are taken on the graph before any rewriting, and the conditions below look at the
    // original vars too.
    auto cnt = opt.graph().count_var_receivers();
    auto single_reader = [&cnt](VarNode* v) {
        auto it = cnt.find(v);
        // A var missing from the map has no counted reader. With two or more, the intermediate
        // result would still be needed and the old warp would run besides the fused one.
        return it == cnt.end() || it->second <= 1;
    };
    // NHWC warp -> Dimshuffle (0, 3, 1, 2) -> v, each read once
    auto warp_dimshuffle_source = [&](VarNode* v) -> opr::WarpPerspective* {
        if (!single_reader(v) || !v->owner_opr()->same_type<opr::Dimshuffle>())
            return nullptr;
        OperatorNodeBase* d = v->owner_opr();
        // This permutation turns NHWC into NCHW: {2, 10, 20, 3} becomes {2, 3, 10, 20}.
        if (d->cast_final_safe<opr::Dimshuffle>().pattern() != std::vector<int32_t>{0, 3, 1, 2})
            return nullptr;
        if (!single_reader(d->input(0)))
            return nullptr;
        return warp_of(d->input(0), WarpFormat::NHWC);
    };
    // an NCHW warp whose output and source are each read once
    auto nchw_warp = [&](VarNode* v) -> opr::WarpPerspective* {
        if (!single_reader(v))
            return nullptr;
        opr::WarpPerspective* w = warp_of(v, WarpFormat::NCHW);
        // The image going into the warp must also have a single reader, a condition the NHWC route
        // does not impose.
        return w && single_reader(w->input(0)) ? w : nullptr;
    };
    PreProcessFuseOprs oprs = pre_process_fuse_oprs();
    auto is_nchw4_relayout_to_qs8 = [&oprs](OperatorNodeBase* o) {
        // The hooks are tested before use, so without registration no operator is taken for a
        // relayout.
        return oprs.relayout_format_type && oprs.relayout_format_mode &&
               o->dyn_typeinfo() == oprs.relayout_format_type && oprs.relayout_format_mode(o) == 24 &&
               dtype_is(o->output(0), DTypeEnum::QuantizedS8);
    };
    auto is_typecvt_to_f32 = [](OperatorNodeBase* o) {
        return o->same_type<opr::TypeCvt>() && dtype_is(o->output(0), DTypeEnum::Float32);
    };

    auto rw = opt.graph().make_rewriter();
    // Rebuilds the warp with another output format and with the dtype of the var it replaces,
    // which is how the following conversion disappears. All its inputs are taken in their
    // rewritten form.
    auto fused_warp = [&rw](opr::WarpPerspective* warp, WarpFormat format, VarNode* replaced) {
        size_t n = warp->input().size();
        engine_assert_expr("warp->input().size() == 4", n == 3 || n == 4);
        auto in = [&](size_t i) { return rw.get_var(warp->input(i)).second; };
        opr::WarpPerspective::Param param = warp->param();
        param.format = format;
        OprPlacementConfig config = warp->config();
        config.output_dtype(replaced->dtype());
        // With three inputs they are image, matrix and output shape. With four, the matrix index
        // sits at position 2 and the shape moves to 3, so the shape is always read from the last
        // position.
        VarNode* mat_idx = n == 4 ? in(2) : nullptr;
        return opr::WarpPerspective::make(in(0), in(1), mat_idx, in(n - 1), param, config);
    };
    opt.graph().iter([&](OperatorNodeBase* opr) {
        VarNode* out = opr->output(0);
        if (is_nchw4_relayout_to_qs8(opr)) {
            opr::WarpPerspective* w = warp_dimshuffle_source(opr->input(0));
            // At most three channels are allowed for this format. In NHWC they are at axis 3; the
            // ndim test ahead of it makes that axis exist.
            if (w && w->input(0)->shape().ndim == 4 && w->input(0)->shape().shape[3] <= 3) {
                rw.replace_var(out, fused_warp(w, WarpFormat::NHWC_NCHW4_IC_SMALL, out),
                               "replace warp + dimshuffle + relayout(NCHW_NCHW4)to "
                               "warp_dimshuffle(NHWC_NCHW4_IC_SMALL)");
                return;
            }
            // The second route is tried only when the first failed. The channels are at axis 1
            // here because the warp works in NCHW.
            w = nchw_warp(opr->input(0));
            if (w && w->input(0)->shape().ndim == 4 && w->input(0)->shape().shape[1] <= 3) {
                rw.replace_var(out, fused_warp(w, WarpFormat::NCHW_NCHW4_IC_SMALL, out),
                               "replace warp + relayout(NCHW_NCHW4)to "
                               "warp_dimshuffle(NCHW_NCHW4_IC_SMALL)");
                return;
            }
        }
        if (is_typecvt_to_f32(opr)) {
            // The two routes to Float32 exclude each other: the input comes either straight from a
            // warp or from a Dimshuffle. This one keeps the NCHW format and changes only the
            // output dtype.
            if (opr::WarpPerspective* w = nchw_warp(opr->input(0))) {
                rw.replace_var(out, fused_warp(w, WarpFormat::NCHW, out),
                               "replace warp + typecvtfuse warp_dimshuffle(NCHW)");
                return;
            }
            if (opr::WarpPerspective* w = warp_dimshuffle_source(opr->input(0))) {
                rw.replace_var(out, fused_warp(w, WarpFormat::NHWC_NCHW, out),
                               "replace conv_bias + dimshuffle + typecvt to "
                               "warp_dimshuffle(NHWC_NCHW)");
                return;
            }
        }
        // Reached when no fusion applied, so the operator is kept and only its inputs are updated.
        // The fused cases return before this, as their output is already replaced.
        rw.rewrite_opr(opr);
    });
    rw.apply_inplace();
}

/* ---------------- convert_f32_to_f16 ---------------- */

namespace {

using F16Fn = ConvertF32ToF16Pass::ReplaceFn;

void check_same_nr_inputs(OperatorNodeBase* opr, const VarNodeArray& new_inp) {
    engine_assert_expr("opr->input().size() == new_inp.size()",
                       opr->input().size() == new_inp.size());
}

// Stops when an input was not converted, naming the var and its producer so that the operator
// responsible can be found.
void check_f16_input(const VarNodeArray& new_inp, size_t i, const char* expr) {
    VarNode* v = new_inp[i];
    engine_assert_expr(expr, v->dtype() == dnn::dtype::Float16(), "inp %s:%s, owner_opr:%s",
                       v->dtype().valid() ? v->dtype().name() : "invalid", v->cname(),
                       v->owner_opr()->cname());
}

// Looks at the first two inputs only, so callers must have at least two.
void check_f16_inputs(const VarNodeArray& new_inp) {
    check_f16_input(new_inp, 0, "new_inp[0]->dtype() == dtype::Float16()");
    check_f16_input(new_inp, 1, "new_inp[1]->dtype() == dtype::Float16()");
}

OprPlacementConfig inserted_config() {
    return OprPlacementConfig();
}

// A source's output 0 in Float16 when it is Float32.
OperatorNodeBase* source_to_f16(OperatorNodeBase* opr) {
    // The source itself stays as it is and a conversion is placed behind it. Outputs of other
    // dtypes, such as Int32, pass through without one.
    VarNode* out = opr->output(0);
    if (out->dtype() != dnn::dtype::Float32())
        return opr;
    return opr::TypeCvt::make(out, dnn::dtype::Float16(), inserted_config())->owner_opr();
}

// Matrices and maps stay Float32: a conversion from Float32 is skipped,
// anything else converted back.
VarNode* keep_f32(VarNode* v) {
    if (v->dtype() == dnn::dtype::Float32())
        return v;
    // Going through Float16 and back would lose precision: 2049 becomes 2048, as Float16 holds 11
    // significant bits. Taking the input of the conversion avoids the round trip.
    OperatorNodeBase* o = v->owner_opr();
    if (o->same_type<opr::TypeCvt>() && o->input(0)->dtype() == dnn::dtype::Float32())
        return o->input(0);
    return opr::TypeCvt::make(v, dnn::dtype::Float32(), inserted_config());
}

// The old policy; reading it freezes the old operator's.
template <class T>
ExecutionPolicy policy_of(OperatorNodeBase* opr) {
    auto& state = opr->cast_final_safe<T>();
    state.mark_accessed();
    return state.execution_policy();
}

}  // namespace

ConvertF32ToF16Pass::ConvertF32ToF16Pass(bool float32_compute)
        : m_float32_compute(float32_compute) {
    // A local copy is captured by the functions below, so they do not hold a pointer to the pass
    // object.
    bool f32 = float32_compute;
    F16Fn source = [](OperatorNodeBase* opr, const VarNodeArray& new_inp) {
        check_same_nr_inputs(opr, new_inp);
        return source_to_f16(opr);
    };
    m_replace[opr::Linspace::typeinfo()] = [](OperatorNodeBase* opr, const VarNodeArray& new_inp) {
        engine_assert_expr("opr->same_type<opr::Linspace>()", opr->same_type<opr::Linspace>());
        check_same_nr_inputs(opr, new_inp);
        return source_to_f16(opr);
    };
    m_replace[opr::HostToDeviceCopy::typeinfo()] = source;
    m_replace[opr::SharedDeviceTensor::typeinfo()] = source;
    m_replace[opr::ImmutableTensor::typeinfo()] = [](OperatorNodeBase* opr,
                                                     const VarNodeArray& new_inp) {
        engine_assert_expr("opr->same_type<opr::ImmutableTensor>()",
                           opr->same_type<opr::ImmutableTensor>());
        check_same_nr_inputs(opr, new_inp);
        return source_to_f16(opr);
    };
    m_replace[opr::TypeCvt::typeinfo()] = [](OperatorNodeBase* opr, const VarNodeArray& new_inp) {
        // The parameter is the target dtype. Only a target of Float32 is changed to Float16;
        // conversions to integer or quantized types keep their target.
        dnn::DType to = opr->cast_final_safe<opr::TypeCvt>().param();
        if (to == dnn::dtype::Float32())
            to = dnn::dtype::Float16();
        return opr::TypeCvt::make(new_inp[0], to, opr->config())->owner_opr();
    };
    m_replace[opr::Convolution::typeinfo()] = [f32](OperatorNodeBase* opr,
                                                    const VarNodeArray& new_inp) {
        check_same_nr_inputs(opr, new_inp);
        check_f16_inputs(new_inp);
        auto param = opr->cast_final_safe<opr::Convolution>().param();
        // The inputs are Float16 either way; the flag only selects the compute mode of the
        // operator.
        if (f32)
            param.compute_mode = opr::Convolution::Param::ComputeMode::FLOAT32;
        return opr::Convolution::make(new_inp[0], new_inp[1], param,
                                      policy_of<opr::Convolution>(opr), opr->config())
                ->owner_opr();
    };
    m_replace[opr::ConvBias::typeinfo()] = [f32](OperatorNodeBase* opr,
                                                 const VarNodeArray& new_inp) {
        check_f16_inputs(new_inp);
        auto param = opr->cast_final_safe<opr::ConvBias>().param();
        if (f32)
            param.compute_mode = opr::ConvBias::Param::ComputeMode::FLOAT32;
        // Read before the new node is made, so the replacement starts with the algorithm choices
        // of the old one.
        ExecutionPolicy policy = policy_of<opr::ConvBias>(opr);
        const OprPlacementConfig& config = opr->config();
        // Two to four inputs are possible because the trailing ones are optional. Each count has
        // its own make overload, so an absent input is left out and not passed as null.
        size_t n = opr->input().size();
        engine_assert_expr("opr->input().size() == 4", n >= 2 && n <= 4, "invalid input size %zu",
                           n);
        if (n == 2)
            return opr::ConvBias::make(new_inp[0], new_inp[1], param, policy, config)->owner_opr();
        if (n == 3)
            return opr::ConvBias::make(new_inp[0], new_inp[1], new_inp[2], param, policy, config)
                    ->owner_opr();
        return opr::ConvBias::make(new_inp[0], new_inp[1], new_inp[2], new_inp[3], param, policy,
                                   config)
                ->owner_opr();
    };
    m_replace[opr::MatrixMul::typeinfo()] = [f32](OperatorNodeBase* opr,
                                                  const VarNodeArray& new_inp) {
        check_same_nr_inputs(opr, new_inp);
        auto param = opr->cast_final_safe<opr::MatrixMul>().param();
        if (f32)
            param.compute_mode = opr::MatrixMul::Param::ComputeMode::FLOAT32;
        return opr::MatrixMul::make(new_inp[0], new_inp[1], param, policy_of<opr::MatrixMul>(opr),
                                    opr->config())
                ->owner_opr();
    };
    m_replace[opr::BatchedMatrixMul::typeinfo()] = [f32](OperatorNodeBase* opr,
                                                         const VarNodeArray& new_inp) {
        check_same_nr_inputs(opr, new_inp);
        check_f16_inputs(new_inp);
        auto param = opr->cast_final_safe<opr::BatchedMatrixMul>().param();
        if (f32)
            param.compute_mode = opr::BatchedMatrixMul::Param::ComputeMode::FLOAT32;
        return opr::BatchedMatrixMul::make(new_inp[0], new_inp[1], param,
                                           policy_of<opr::BatchedMatrixMul>(opr), opr->config())
                ->owner_opr();
    };
    m_replace[opr::Reduce::typeinfo()] = [f32](OperatorNodeBase* opr, const VarNodeArray& new_inp) {
        size_t n = opr->input().size();
        engine_assert_expr("opr->input().size() == 2", n == 1 || n == 2, "invalid input size %zu",
                           n);
        auto param = opr->cast_final_safe<opr::Reduce>().param();
        if (f32)
            param.data_type = opr::Reduce::Param::DataType::FLOAT_O16xC32;
        // The target shape is an optional second input; null tells make to rely on the axis in the
        // parameters.
        VarNode* tshp = n == 2 ? new_inp[1] : nullptr;
        return opr::Reduce::make(new_inp[0], param, tshp, opr->config())->owner_opr();
    };
    m_replace[opr::WarpPerspective::typeinfo()] = [](OperatorNodeBase* opr,
                                                     const VarNodeArray& new_inp) {
        engine_assert_expr(
                "opr->input().size() == new_inp.size() && (new_inp.size() == 3 || "
                "new_inp.size() == 4)",
                opr->input().size() == new_inp.size() &&
                        (new_inp.size() == 3 || new_inp.size() == 4));
        auto& warp = opr->cast_final_safe<opr::WarpPerspective>();
        // The matrix is brought back to Float32 because sampling positions need more precision
        // than pixel values do.
        VarNode* mat = keep_f32(new_inp[1]);
        // Three inputs mean there is no matrix index. The output shape is the last input in both
        // cases, hence back().
        VarNode* mat_idx = new_inp.size() == 4 ? new_inp[2] : nullptr;
        return opr::WarpPerspective::make(new_inp[0], mat, mat_idx, new_inp.back(), warp.param(),
                                          opr->config())
                ->owner_opr();
    };
}

OperatorNodeBase* ConvertF32ToF16Pass::replace_opr(OperatorNodeBase* opr,
                                                   const VarNodeArray& new_inp) const {
    // The lookup uses the exact operator type. Null means that no replacement is known, so the
    // caller has to handle the operator itself and must not use the result unchecked.
    auto it = m_replace.find(opr->dyn_typeinfo());
    return it == m_replace.end() ? nullptr : it->second(opr, new_inp);
}

void ConvertF32ToF16Pass::apply(OptState&) const {
    engine_throw("optimization pass %s is not built in this system", name());
}

/* ---------------- execution strategy ---------------- */

void set_oprs_execution_strategy(const VarNodeArray& vars, uint32_t strategy) {
    auto on_opr = [strategy](OperatorNodeBase* opr) {
        // Points to the policy part common to the four kinds, so the update below is written once.
        // It stays null for other operators, which are left alone.
        ExecutionPolicyState* state = nullptr;
        if (opr->same_type<opr::Convolution>())
            state = &opr->cast_final_safe<opr::Convolution>();
        else if (opr->same_type<opr::ConvBias>())
            state = &opr->cast_final_safe<opr::ConvBias>();
        else if (opr->same_type<opr::MatrixMul>())
            state = &opr->cast_final_safe<opr::MatrixMul>();
        else if (opr->same_type<opr::BatchedMatrixMul>())
            state = &opr->cast_final_safe<opr::BatchedMatrixMul>();
        // the other algorithm-choosing kinds cannot be made in this system
        if (!state)
            return;
        // The policy is read, changed in one field and stored again, so its other settings
        // survive.
        ExecutionPolicy policy = state->execution_policy();
        policy.strategy = strategy;
        state->set_execution_policy(policy);
    };
    // The traversal walks from the given vars to the operators they depend on, so operators deep
    // in the graph are reached although only the end vars are named.
    OprDepTraversal trav(nullptr, on_opr);
    for (VarNode* v : vars)
        trav.add(v);
}

void register_inference_passes() {
    // Starts from the makers registered so far and replaces three of them, so makers set elsewhere
    // are kept.
    InferencePassMakers makers = inference_pass_makers();
    makers.fuse_pre_process = []() -> std::unique_ptr<GraphPass> {
        return FusePreProcessPass::make();
    };
    makers.warp_dimshuffle_fuse = []() -> std::unique_ptr<GraphPass> {
        return std::make_unique<WarpDimshuffleFusePass>();
    };
    // The flag is passed on when the pass is created, so one registration serves both compute
    // modes.
    makers.convert_f32_to_f16 = [](bool float32_compute) -> std::unique_ptr<GraphPass> {
        return ConvertF32ToF16Pass::make(float32_compute);
    };
    register_inference_pass_makers(makers);
}

}  // namespace gopt
}  // namespace engine
