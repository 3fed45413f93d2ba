// Loaders of older stored forms of the dnn and image operators: each reads
// the older record, turns it into the current one and builds the operator.
#include <cstring>

#include "opr/dnn_conv.h"
#include "opr/imgproc.h"
#include "opr/pooling.h"
#include "param_serializers.h"
#include "registration.h"
#include "serialization/param_records.h"

namespace engine {
namespace serialization {

namespace legacy {

// The stored strategy number goes through execution_strategy_from_stored and the workspace limit
// is carried over unchanged. Nothing else is assigned, so whatever more ExecutionPolicyParam holds
// keeps its default.
ExecutionPolicyParam upgrade_execution_policy(const ExecutionPolicyV0& old) {
    ExecutionPolicyParam p;
    // fails "This exection policy is not support." from 5 on
    p.strategy = execution_strategy_from_stored(old.strategy);
    p.workspace_limit = old.workspace_limit;
    return p;
}

// Maps a stored format number to the current numbering, which closes the gap left by the old 9, 10
// and 11. Numbers 0 to 8 stay, and 12 to 18 move down by 3, so 12 becomes 9 and 18 becomes 15. The
// old 9 to 11 and numbers above 18 throw.
uint32_t renumber_format(uint32_t old) {
    if (old <= 8)
        return old;
    if (old >= 12 && old <= 18)
        return old - 3;
    engine_throw("not support NCHW_WINOGRAD NCHW44_WINOGRAD NCHW88_WINOGRAD now");
}

// Works on a copy, so the caller's config stays as it was. With data type 1 the copy asks for an
// Int16 output; other values, including the 0 reported for records without such a word, change
// nothing.
OprPlacementConfig config_of_data_type(const OprPlacementConfig& config, uint32_t data_type) {
    OprPlacementConfig ret = config;
    if (data_type == 1)
        ret.output_dtype(dnn::dtype::Int16());
    return ret;
}

}  // namespace legacy

namespace {

using namespace opr;
using detail::check_arity;
using detail::check_at_least;
using detail::fail_no_form;
using detail::PolicyMaker;
using legacy::renumber_format;
namespace mk = detail::makers;

// The tag makes records of equal length distinct types. ConvV0 and ConvV1 both hold ten words, and
// this distinction lets the upgrade() overloads pick the right conversion inside the shared loader
// templates. N counts four-byte words, not bytes.
template <uint32_t Tag, size_t N>
struct OldRecord : WordRecord<N> {
    static constexpr uint32_t TAG = Tag;
};

using ConvV0 = OldRecord<0xabe1467bu, 10>;
using ConvV1 = OldRecord<0xcac3ca63u, 10>;
using ConvBiasV0 = OldRecord<0xb89cfe57u, 11>;
using ConvBiasV1 = OldRecord<0xe66db977u, 11>;
using ConvBiasV2 = OldRecord<0x259edbbau, 12>;
using LocalShareOld = OldRecord<0xa8f02dddu, 12>;
using BatchConvBiasOld = OldRecord<0x5a315ddau, 11>;
using PoolingOld = OldRecord<0x22aa5cc9u, 8>;
using AdaptivePoolingOld = OldRecord<0xb443e6acu, 2>;
using ROIAlignOld = OldRecord<0xa084df05u, 8>;
using WarpPerspectiveOld = OldRecord<0xc011227eu, 4>;
using RemapOld = OldRecord<0xba8d7b0du, 4>;
using DctOld = OldRecord<0xa74efb2au, 3>;
using WarpAffineV0 = OldRecord<0x59d8975du, 3>;
using WarpAffineV1 = OldRecord<0xd9c3b946u, 4>;
using ResizeV0 = OldRecord<0x2956e06au, 1>;
using ResizeV1 = OldRecord<0x1e51e1eu, 2>;

using ConvP = dnn::param::Convolution;

// The current record and the older data-type word (0 where there is none).
template <class P>
struct Upgraded {
    P param;
    // Used by load_policy_old when its Int16 argument is true; load_local_old and
    // load_mask_conv_old take param and drop this.
    uint32_t data_type;
};

// The old word 7 was the data type, which the current record lacks. Words 0 to 6 stay, old 8 moves
// to 7 and the format moves from 9 to 8; the freed word 9 gets a compute mode derived from the
// data type. An old format of 13 thus ends up as 10 in word 8.
Upgraded<ConvP> upgrade_conv_record_v0(const ConvV0& old) {
    WordRecord<10> w{};
    for (size_t i = 0; i < 7; ++i)
        w.w[i] = old.w[i];
    w.w[7] = old.w[8];
    w.w[8] = renumber_format(old.w[9]);
    w.w[9] = legacy::compute_mode_of_data_type(old.w[7]);
    return {from_words<ConvP>(w), old.w[7]};
}

// This form has no data-type word, so words 0 to 7 keep their places and the format is already in
// word 8. The last word is set to 0 rather than copied, and the returned data type of 0 leaves the
// output type to the config.
Upgraded<ConvP> upgrade_conv_record_v1(const ConvV1& old) {
    WordRecord<10> w{};
    for (size_t i = 0; i < 8; ++i)
        w.w[i] = old.w[i];
    w.w[8] = renumber_format(old.w[8]);
    w.w[9] = 0;
    return {from_words<ConvP>(w), 0};
}

// The shared name lets load_policy_old, load_local_old and load_mask_conv_old choose the
// conversion from the record type alone. Another older form used with them needs its own overload.
Upgraded<ConvP> upgrade(const ConvV0& old) {
    return upgrade_conv_record_v0(old);
}
Upgraded<ConvP> upgrade(const ConvV1& old) {
    return upgrade_conv_record_v1(old);
}

// The data type sat in word 2 here, so what follows it moves down by one: old 3 goes to 2, the
// format from 4 to 3, and old 5 to 10 to words 4 to 9. The compute mode worked out from the data
// type fills word 10.
Upgraded<dnn::param::ConvBias> upgrade(const ConvBiasV0& old) {
    WordRecord<11> w{};
    w.w[0] = old.w[0];
    w.w[1] = old.w[1];
    w.w[2] = old.w[3];
    w.w[3] = renumber_format(old.w[4]);
    for (size_t i = 4; i < 10; ++i)
        w.w[i] = old.w[i + 1];
    w.w[10] = legacy::compute_mode_of_data_type(old.w[2]);
    return {from_words<dnn::param::ConvBias>(w), old.w[2]};
}

// The records whose only change is the renumbered format word.
template <class P, class Old>
P renumbered(const Old& old, size_t format_word) {
    // P must not have more words than Old, because the memcpy below takes as many bytes as P has.
    // Words keep their positions, so format_word is the same index in both forms. For Pooling it
    // is 7: a stored 14 there becomes 11 and the other words are untouched.
    auto w = old;
    w.w[format_word] = renumber_format(old.w[format_word]);
    WordRecord<sizeof(P) / 4> cur;
    std::memcpy(cur.w, w.w, sizeof(cur.w));
    return from_words<P>(cur);
}

Upgraded<dnn::param::ConvBias> upgrade(const ConvBiasV1& old) {
    return {renumbered<dnn::param::ConvBias>(old, 3), 0};
}

// Twelve words become eleven: 0 to 9 keep their places, with the format in word 3 renumbered, old
// word 10 is dropped, and old word 11 moves into word 10.
Upgraded<dnn::param::ConvBias> upgrade(const ConvBiasV2& old) {
    WordRecord<11> w{};
    for (size_t i = 0; i < 10; ++i)
        w.w[i] = old.w[i];
    w.w[3] = renumber_format(old.w[3]);
    w.w[10] = old.w[11];
    return {from_words<dnn::param::ConvBias>(w), 0};
}

// The format is at index 10 of twelve words. The data type is given as 0 because this record has
// none.
Upgraded<dnn::param::LocalShare> upgrade(const LocalShareOld& old) {
    return {renumbered<dnn::param::LocalShare>(old, 10), 0};
}

Upgraded<dnn::param::BatchConvBias> upgrade(const BatchConvBiasOld& old) {
    return {renumbered<dnn::param::BatchConvBias>(old, 9), 0};
}

// Reads from the context's current position, so the caller must already have read the operator's
// parameter record, which is stored ahead of the policy.
ExecutionPolicy read_old_policy(OprLoadContext& ctx) {
    auto old = read_param_record<legacy::ExecutionPolicyV0>(ctx);
    return legacy::upgrade_execution_policy(old).policy();
}

// Older record, older policy, then the current make chosen by input count;
// with Int16 the older data-type word 1 gives an Int16 output.
template <class Old, class P, PolicyMaker<P> Make, bool Int16>
OperatorNodeBase* load_policy_old(OprLoadContext& ctx, const VarNodeArray& inputs,
                                  const OprPlacementConfig& config) {
    Old old = read_param_record<Old>(ctx);
    ExecutionPolicy policy = read_old_policy(ctx);
    Upgraded<P> cur = upgrade(old);
    // Int16 is fixed at registration and is true for ConvV0 and ConvBiasV0, the two records that
    // carry a data type. For a ConvV0 whose word 7 is 1, the make gets a copied config with an
    // Int16 output; with word 7 at 0 it gets an unchanged copy.
    if (Int16)
        return Make(inputs, cur.param, policy,
                    legacy::config_of_data_type(config, cur.data_type));
    return Make(inputs, cur.param, policy, config);
}

VarNodeArray first(const VarNodeArray& inputs, size_t n) {
    // The count is checked before the iterators are formed, since inputs.begin() + n must not pass
    // the end. Inputs beyond n are dropped: with n = 2 and three inputs, the third is ignored.
    check_at_least(inputs, n);
    return VarNodeArray(inputs.begin(), inputs.begin() + n);
}

// Local, GLocal and MaskConvolution: no policy, compute_mode rule only.
template <class Cls, class Old, size_t N>
OperatorNodeBase* load_local_old(OprLoadContext& ctx, const VarNodeArray& inputs,
                                 const OprPlacementConfig& config) {
    Old old = read_param_record<Old>(ctx);
    // Just the parameters are kept. The data type of a ConvV0 record feeds the compute mode during
    // the upgrade but is not turned into an output type here, unlike in load_policy_old.
    ConvP p = upgrade(old).param;
    VarNodeArray in = first(inputs, N);
    typename Cls::Param raw;
    // Cls::Param is a separate type from ConvP, so the bytes are copied across. The assertion
    // stops the build if the sizes ever differ, as the memcpy would then overrun raw or leave part
    // of it unset.
    static_assert(sizeof(raw) == sizeof(p), "stored record");
    std::memcpy(raw.data(), &p, sizeof(p));
    return Cls::make(in, raw, config)->owner_opr();
}

template <class Old>
OperatorNodeBase* load_mask_conv_old(OprLoadContext& ctx, const VarNodeArray& inputs,
                                     const OprPlacementConfig& config) {
    // One parameter record is read and no policy after it, so this loader cannot stand in for
    // load_policy_old or the other way round: the stream position would be wrong for what follows.
    Old old = read_param_record<Old>(ctx);
    ConvP p = upgrade(old).param;
    VarNodeArray in = first(inputs, 3);
    return conv_unbuilt::mask_conv(in[0], in[1], in[2], p, config)->owner_opr();
}

OperatorNodeBase* load_pooling_old(OprLoadContext& ctx, const VarNodeArray& inputs,
                                   const OprPlacementConfig& config) {
    // The format is the last of the eight words, index 7. Unlike first(), the check below wants an
    // exact count, so a surplus input is refused instead of dropped.
    auto p = renumbered<dnn::param::Pooling>(read_param_record<PoolingOld>(ctx), 7);
    if (inputs.size() != 1)
        fail_no_form();
    return Pooling::make(inputs[0], p, config)->owner_opr();
}

OperatorNodeBase* load_pooling_bwd_old(OprLoadContext& ctx, const VarNodeArray& inputs,
                                       const OprPlacementConfig& config) {
    auto p = renumbered<dnn::param::Pooling>(read_param_record<PoolingOld>(ctx), 7);
    if (inputs.size() != 3)
        fail_no_form();
    // PoolingBackward has its own parameter type, so the upgraded Pooling words are copied in as
    // bytes. Both pooling loaders read the same record; they differ in the input count, 1 against
    // 3, and in the make they call.
    PoolingBackward::Param raw;
    std::memcpy(raw.data(), &p, sizeof(p));
    return PoolingBackward::make(inputs, raw, config)->owner_opr();
}

OperatorNodeBase* load_adaptive_pooling_old(OprLoadContext& ctx, const VarNodeArray& inputs,
                                            const OprPlacementConfig& config) {
    auto p = renumbered<AdaptivePoolingParam>(read_param_record<AdaptivePoolingOld>(ctx), 1);
    if (inputs.size() != 2)
        fail_no_form();
    return AdaptivePooling::make(inputs[0], inputs[1], p, config)->owner_opr();
}

OperatorNodeBase* load_adaptive_pooling_bwd_old(OprLoadContext& ctx, const VarNodeArray& inputs,
                                                const OprPlacementConfig& config) {
    // Shares the two-word record of the forward loader, with the format in word 1. What sets the
    // backward form apart is its four inputs, handed to make in stored order.
    auto p = renumbered<AdaptivePoolingParam>(read_param_record<AdaptivePoolingOld>(ctx), 1);
    if (inputs.size() != 4)
        fail_no_form();
    return AdaptivePoolingBackward::make(inputs[0], inputs[1], inputs[2], inputs[3], p, config)
            ->owner_opr();
}

OperatorNodeBase* load_roi_align_old(OprLoadContext& ctx, const VarNodeArray& inputs,
                                     const OprPlacementConfig& config) {
    // The format sits in word 1 here, not at the end as in PoolingOld. A wrong index would
    // renumber some other field, and that could go unnoticed because values 0 to 8 pass through
    // unchanged.
    auto p = renumbered<dnn::param::ROIAlign>(read_param_record<ROIAlignOld>(ctx), 1);
    if (inputs.size() != 2)
        fail_no_form();
    ROIAlign::Param raw;
    std::memcpy(raw.data(), &p, sizeof(p));
    return ROIAlign::make(inputs, raw, config)->owner_opr();
}

/* ---------------- image operators ---------------- */

using WarpP = dnn::param::WarpPerspective;

// Three inputs pass without a further test; otherwise four are demanded. The failure text
// therefore names 4 alone although 3 is accepted too.
void check_warp_count(const VarNodeArray& inputs) {
    if (inputs.size() != 3)
        engine_assert_expr("inputs.size() == 4", inputs.size() == 4);
}

OperatorNodeBase* load_warp_perspective_old(OprLoadContext& ctx, const VarNodeArray& in,
                                            const OprPlacementConfig& config) {
    auto p = renumbered<WarpP>(read_param_record<WarpPerspectiveOld>(ctx), 2);
    check_warp_count(in);
    // The optional input sits third, so with three inputs a null takes its place and in[2] moves
    // to the fourth argument. With four, in[2] fills the optional slot and in[3] comes last.
    if (in.size() == 3)
        return WarpPerspective::make(in[0], in[1], nullptr, in[2], p, config)->owner_opr();
    return WarpPerspective::make(in[0], in[1], in[2], in[3], p, config)->owner_opr();
}

OperatorNodeBase* load_warp_perspective_bwd_data_old(OprLoadContext& ctx, const VarNodeArray& in,
                                                     const OprPlacementConfig& config) {
    auto p = renumbered<WarpP>(read_param_record<WarpPerspectiveOld>(ctx), 2);
    check_warp_count(in);
    // This make has overloads for three and for four inputs, so no null stands in for the absent
    // one, unlike in the other two warp perspective loaders.
    if (in.size() == 3)
        return WarpPerspectiveBackwardData::make(in[0], in[1], in[2], p, config)->owner_opr();
    return WarpPerspectiveBackwardData::make(in[0], in[1], in[2], in[3], p, config)
            ->owner_opr();
}

OperatorNodeBase* load_warp_perspective_bwd_mat_old(OprLoadContext& ctx, const VarNodeArray& in,
                                                    const OprPlacementConfig& config) {
    auto p = renumbered<WarpP>(read_param_record<WarpPerspectiveOld>(ctx), 2);
    check_warp_count(in);
    // As in load_warp_perspective_old, the optional third argument is null when three inputs were
    // stored, and the last stored input still goes last.
    if (in.size() == 3)
        return WarpPerspectiveBackwardMat::make(in[0], in[1], nullptr, in[2], p, config)
                ->owner_opr();
    return WarpPerspectiveBackwardMat::make(in[0], in[1], in[2], in[3], p, config)->owner_opr();
}

// The older Remap loaders take only their own count.
void check_remap_count(const VarNodeArray& in, size_t n) {
    engine_assert_expr("inputs.size() == nr_inputs", in.size() == n,
                       "legacy Remap record needs %zu inputs, got %zu", n, in.size());
}

OperatorNodeBase* load_remap_old(OprLoadContext& ctx, const VarNodeArray& in,
                                 const OprPlacementConfig& config) {
    // The three Remap loaders share this record, with the format in word 2. They differ in the
    // count they accept: 2 here, 3 for both backward forms.
    auto p = renumbered<dnn::param::Remap>(read_param_record<RemapOld>(ctx), 2);
    check_remap_count(in, 2);
    return Remap::make(in[0], in[1], p, config)->owner_opr();
}

OperatorNodeBase* load_remap_bwd_mat_old(OprLoadContext& ctx, const VarNodeArray& in,
                                         const OprPlacementConfig& config) {
    auto p = renumbered<dnn::param::Remap>(read_param_record<RemapOld>(ctx), 2);
    check_remap_count(in, 3);
    return RemapBackwardMat::make(in[0], in[1], in[2], p, config)->owner_opr();
}

OperatorNodeBase* load_remap_bwd_data_old(OprLoadContext& ctx, const VarNodeArray& in,
                                          const OprPlacementConfig& config) {
    auto p = renumbered<dnn::param::Remap>(read_param_record<RemapOld>(ctx), 2);
    check_remap_count(in, 3);
    return RemapBackwardData::make(in[0], in[1], in[2], p, config)->owner_opr();
}

OperatorNodeBase* load_dct_old(OprLoadContext& ctx, const VarNodeArray& in,
                               const OprPlacementConfig& config) {
    auto p = renumbered<DctChannelSelectParam>(read_param_record<DctOld>(ctx), 0);
    // One input or three are valid. The case of three returns first, so the assertion has to allow
    // just 1, and a count of two fails there.
    if (in.size() == 3)
        return DctChannelSelect::make(in[0], in[1], in[2], p, config)->owner_opr();
    engine_assert_expr("inputs.size() == 1", in.size() == 1);
    return DctChannelSelect::make(in[0], p, config)->owner_opr();
}

OperatorNodeBase* load_warp_affine_v0(OprLoadContext& ctx, const VarNodeArray& inputs,
                                      const OprPlacementConfig& config) {
    auto old = read_param_record<WarpAffineV0>(ctx);
    // The version-0 record has three words and no format, so they fill words 0 to 2 and the format
    // is set by hand. That constant is already in the current numbering and must not go through
    // renumber_format's mapping of old values.
    WordRecord<4> w{};
    for (size_t i = 0; i < 3; ++i)
        w.w[i] = old.w[i];
    w.w[3] = 1;  // NHWC
    VarNodeArray in = first(inputs, 3);
    return WarpAffine::make(in[0], in[1], in[2], from_words<WarpAffine::Param>(w), config)
            ->owner_opr();
}

OperatorNodeBase* load_warp_affine_v1(OprLoadContext& ctx, const VarNodeArray& inputs,
                                      const OprPlacementConfig& config) {
    // This form already has the four-word layout, so renumbering the format in word 3 is the whole
    // upgrade.
    auto p = renumbered<WarpAffine::Param>(read_param_record<WarpAffineV1>(ctx), 3);
    VarNodeArray in = first(inputs, 3);
    return WarpAffine::make(in[0], in[1], in[2], p, config)->owner_opr();
}

// Files of runtime version 702100 stored the current record under the
// version-0 id.
constexpr uint32_t kResizeCompatVersion = 702100;

OperatorNodeBase* load_resize_v0(OprLoadContext& ctx, const VarNodeArray& inputs,
                                 const OprPlacementConfig& config) {
    WordRecord<2> w{};
    // The same id covers two layouts: two words under this model version, one word otherwise. The
    // choice has to be made before the first read, since reading the wrong length would misplace
    // what comes after it.
    if (ctx.model_version() == kResizeCompatVersion) {
        w = to_words(read_param_record<Resize::Param>(ctx));
        // These words are taken as current ones and skip renumber_format. The format must be 0 or
        // 1 here; 2 or more stops the load.
        if (w.w[1] >= 2)
            engine_throw("corrupted model (resize compat hack)");
    } else {
        // Other versions stored one word, which becomes word 0; the format they lack is filled in.
        w.w[0] = read_param_record<ResizeV0>(ctx).w[0];
        w.w[1] = 1;  // NHWC
    }
    VarNodeArray in = first(inputs, 2);
    return Resize::make(in[0], in[1], from_words<Resize::Param>(w), config)->owner_opr();
}

OperatorNodeBase* load_resize_v1(OprLoadContext& ctx, const VarNodeArray& inputs,
                                 const OprPlacementConfig& config) {
    // The format is word 1 here, and unlike load_resize_v0 this loader does not depend on the
    // model version.
    auto p = renumbered<Resize::Param>(read_param_record<ResizeV1>(ctx), 1);
    VarNodeArray in = first(inputs, 2);
    return Resize::make(in[0], in[1], p, config)->owner_opr();
}

}  // namespace

namespace detail {

// Ties stored operator ids to the loaders for their record forms. An id must stay paired with its
// own form: exchanging ConvV0 and ConvV1 would still compile, as both have ten words and an
// upgrade() overload, so the compiler gives no help here.
void register_steps_67_102() {
    using CB = dnn::param::ConvBias;
    using LS = dnn::param::LocalShare;
    add_legacy(0xbc193eef48c27b7eULL, load_policy_old<ConvV0, ConvP, mk::convolution, true>);
    add_legacy(0xd60b7d998d3d0dffULL, load_policy_old<ConvV1, ConvP, mk::convolution, false>);
    add_legacy(0xb9c1f1df5155061eULL, load_policy_old<ConvV0, ConvP, mk::conv_bwd_data, true>);
    add_legacy(0xb1b87e381228d93aULL, load_policy_old<ConvV0, ConvP, mk::conv_bwd_filter, true>);
    add_legacy(0xd183a56ce5409df6ULL, load_policy_old<ConvV1, ConvP, mk::conv_bwd_data, false>);
    add_legacy(0x4d0bcbca7afba6ccULL,
               load_policy_old<ConvV1, ConvP, mk::conv_bwd_filter, false>);
    // The last template argument is the number of inputs kept: 2 for the forward Local and GLocal
    // operators, 3 for their backward forms.
    add_legacy(0x9edd650ec3be561cULL, load_local_old<Local, ConvV0, 2>);
    add_legacy(0xa2f0c1ec34498d62ULL, load_local_old<LocalBackwardData, ConvV0, 3>);
    add_legacy(0xf55948a65984977cULL, load_local_old<LocalBackwardFilter, ConvV0, 3>);
    add_legacy(0xca129bf55b596b2aULL, load_local_old<Local, ConvV1, 2>);
    add_legacy(0x451c35081323f63dULL, load_local_old<LocalBackwardData, ConvV1, 3>);
    add_legacy(0x3a8fe0f16071d68aULL, load_local_old<LocalBackwardFilter, ConvV1, 3>);
    add_legacy(0xa96490c473be6219ULL, load_local_old<GLocal, ConvV0, 2>);
    add_legacy(0x9109fc366e00475bULL, load_local_old<GLocalBackwardData, ConvV0, 3>);
    add_legacy(0xed3eb39bf898cd54ULL, load_local_old<GLocalBackwardFilter, ConvV0, 3>);
    add_legacy(0x25a5b2cfdfa8f9faULL, load_local_old<GLocal, ConvV1, 2>);
    add_legacy(0x84046d7c34a29670ULL, load_local_old<GLocalBackwardData, ConvV1, 3>);
    add_legacy(0xce0f4bab87841d89ULL, load_local_old<GLocalBackwardFilter, ConvV1, 3>);
    add_legacy(0x2e983067975c0ac3ULL, load_mask_conv_old<ConvV0>);
    add_legacy(0x1e37e1c3914723e3ULL, load_mask_conv_old<ConvV1>);
    // Three older ConvBias forms lead to the same make. The first passes true for Int16 because
    // its record carries a data type; the upgrades of the other two return 0 for it.
    add_legacy(0xc2910e49be9f970aULL, load_policy_old<ConvBiasV0, CB, mk::conv_bias, true>);
    add_legacy(0x72fcd1b0e79a1c40ULL, load_policy_old<ConvBiasV1, CB, mk::conv_bias, false>);
    add_legacy(0xeb0f748da3ccf259ULL, load_policy_old<ConvBiasV2, CB, mk::conv_bias, false>);
    add_legacy(0x9ebd41362e7886e1ULL, load_policy_old<LocalShareOld, LS, mk::local_share, false>);
    add_legacy(0xe728f569480884ceULL,
               load_policy_old<LocalShareOld, LS, mk::local_share_bwd_data, false>);
    add_legacy(0x3a69accccc629473ULL,
               load_policy_old<LocalShareOld, LS, mk::local_share_bwd_filter, false>);
    add_legacy(0x3884d15b4f1d8239ULL,
               load_policy_old<BatchConvBiasOld, dnn::param::BatchConvBias, mk::batch_conv_bias,
                               false>);
    add_legacy(0x498add8cddd348feULL, load_pooling_old);
    add_legacy(0x99f3dfbdc3b10b7dULL, load_pooling_bwd_old);
    add_legacy(0x12f2a9785c578e97ULL, load_adaptive_pooling_old);
    add_legacy(0xe390984faec0733bULL, load_adaptive_pooling_bwd_old);
    add_legacy(0x3eb8c55d036c1a33ULL, load_roi_align_old);
    add_legacy(0xd7746bb8318da933ULL, load_roi_align_old);
    // Deformable convolution is stored with the ConvV1 record, so it shares the upgrade and policy
    // read of plain convolution and differs in the make.
    add_legacy(0x94471fb781fb1949ULL, load_policy_old<ConvV1, ConvP, mk::deformable_conv, false>);
    add_legacy(0x9d0b58b8858b3195ULL,
               load_policy_old<ConvV1, ConvP, mk::deformable_conv_bwd_data, false>);
    add_legacy(0x46abae23f4950457ULL,
               load_policy_old<ConvV1, ConvP, mk::deformable_conv_bwd_filter, false>);
}

}  // namespace detail

// Warp affine and resize have one id for each of their two older forms, so the id alone selects
// the v0 or v1 loader. The model version matters within load_resize_v0 alone.
void register_steps_118_128() {
    add_legacy(0xd15bcf46293e429eULL, load_warp_affine_v0);
    add_legacy(0x583ff4cb5287fa47ULL, load_warp_affine_v1);
    add_legacy(0xc634d0ea0b9e64eeULL, load_resize_v0);
    add_legacy(0xc36034e42c7cf1f1ULL, load_resize_v1);
    add_legacy(0x1ae9ebf552e8d977ULL, load_warp_perspective_old);
    add_legacy(0x36479744a43898ebULL, load_warp_perspective_bwd_data_old);
    add_legacy(0x116c5fe73157ec02ULL, load_warp_perspective_bwd_mat_old);
    add_legacy(0x94b2cad9b16bd36cULL, load_dct_old);
    add_legacy(0x20f510b863029c07ULL, load_remap_old);
    add_legacy(0x36f9a374378ac476ULL, load_remap_bwd_mat_old);
    add_legacy(0x3a6311e85f4583a1ULL, load_remap_bwd_data_old);
}

}  // namespace serialization
}  // namespace engine
